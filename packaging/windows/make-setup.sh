#!/usr/bin/env bash
# Packs a Windows release build into the setup program (setup.nsi) with
# Debian's NSIS:
#
#   packaging/windows/make-setup.sh BUILD_DIR OUTPUT [--version VERSION]
#   packaging/windows/make-setup.sh BUILD_DIR --list    the files it installs
#
# The version is the project's (from BUILD_DIR's CMake cache); --version
# gives the setup another one and changes nothing else (the upgrade test
# builds an older setup of the same programs with it).
#
# Signing, with a code-signing key as PEM files (the key may be given only
# together with the certificate):
#   TALVOR_WINDOWS_SIGNING_KEY      the private key
#   TALVOR_WINDOWS_SIGNING_CERT     the certificate chain, signer first
#   TALVOR_WINDOWS_TIMESTAMP_URL    optional: an RFC 3161 time-stamp server
# signs the programs, the uninstaller and the setup (sign.sh). Without a key
# nothing is signed, and this says so in one line.
#
# Two runs on one commit give the same bytes when unsigned: the files' dates
# are SOURCE_DATE_EPOCH (the commit's time when unset), and nothing of the
# machine (folders, user, time) goes in.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

# What the setup installs, one file a line, each into the installation
# folder under its own name: a path in the build folder, source:PATH for a
# file of the source tree, or licences.txt (written here, below).
FILES=(
  talvor-launcher.exe
  talvor-launcher.com
  WebView2Loader.dll
  WebView2Loader.LICENSE.txt
  WebView2Loader.NOTICE.txt
  licences.txt
)

# The Debian packages whose code the programs hold (statically linked or
# compiled in), whose copyright files licences.txt carries whole after the
# launcher's own (packaging/copyright, which names the page's libraries).
LINKED_PACKAGES=(
  libcurl4-openssl-dev
  libz-mingw-w64-dev
  mingw-w64-x86-64-dev
  gcc-mingw-w64-base
  libasio-dev
  rapidjson-dev
  libbrotli-dev
)

log() { printf '==> %s\n' "$*" >&2; }
die() { printf 'make-setup.sh: %s\n' "$*" >&2; exit 1; }

source_of() { # entry of FILES -> the file it names
  case $1 in
    licences.txt) printf '%s\n' "$stage/licences.txt" ;;
    *) printf '%s\n' "$build_dir/$1" ;;
  esac
}

[ $# -ge 2 ] || die "usage: make-setup.sh BUILD_DIR OUTPUT [--version VERSION] | BUILD_DIR --list"
build_dir=$(cd "$1" && pwd)
# The tests check an installation against this: each file's name in the
# installation folder and where it comes from, separated by a tab.
if [ "$2" = --list ]; then
  stage="(written by make-setup.sh)"
  for entry in "${FILES[@]}"; do
    printf '%s\t%s\n' "$(basename "$entry")" "$(source_of "$entry")"
  done
  exit 0
fi
output=$2
shift 2
version=
while [ $# -gt 0 ]; do
  case $1 in
    --version) version=${2:?}; shift 2 ;;
    *) die "unknown argument $1" ;;
  esac
done
if [ -z "$version" ]; then
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
fi
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "the version is MAJOR.MINOR.PATCH, not '$version'"

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null) ||
    die "SOURCE_DATE_EPOCH is not set and $source_dir is no git checkout"
fi
export SOURCE_DATE_EPOCH

signing=
if [ -n "${TALVOR_WINDOWS_SIGNING_KEY:-}${TALVOR_WINDOWS_SIGNING_CERT:-}" ]; then
  [ -f "${TALVOR_WINDOWS_SIGNING_KEY:-}" ] && [ -f "${TALVOR_WINDOWS_SIGNING_CERT:-}" ] ||
    die "TALVOR_WINDOWS_SIGNING_KEY and TALVOR_WINDOWS_SIGNING_CERT must both name PEM files"
  signing=1
fi

stage=$(mktemp -d "${TMPDIR:-/tmp}/talvor-setup.XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/files"

{
  printf 'Talvor Launcher %s: copyright and licences\n\n' "$version"
  cat "$source_dir/packaging/copyright"
  for package in "${LINKED_PACKAGES[@]}"; do
    copyright=/usr/share/doc/$package/copyright
    [ -f "$copyright" ] || die "$copyright is missing (is $package installed?)"
    printf '\n\n%s\n%s %s, as Debian ships it\n%s\n\n' \
      ================================================================================ \
      "$package" "$(dpkg-query -W -f='${Version}' "$package")" \
      ================================================================================
    cat "$copyright"
  done
} | sed 's/$/\r/' >"$stage/licences.txt"

install_lines=
delete_lines=
in_use_lines=
for entry in "${FILES[@]}"; do
  from=$(source_of "$entry")
  name=$(basename "$entry")
  [ -f "$from" ] || die "$from is missing (build the windows-release preset first)"
  cp "$from" "$stage/files/$name"
  case $name in
    *.exe | *.com | *.dll)
      # The programs are signed before they are packed; the loader DLL comes
      # signed by its maker and keeps that signature.
      if [ -n "$signing" ] && [[ $name != *.dll ]]; then
        "$here/sign.sh" "$stage/files/$name"
      fi
      in_use_lines+="  !insertmacro TalvorInUse \"$name\""$'\n'
      ;;
  esac
  install_lines+="  File \"$stage/files/$name\""$'\n'
  delete_lines+="  Delete \"\$INSTDIR\\$name\""$'\n'
done
touch -d "@$SOURCE_DATE_EPOCH" "$stage/files/"*

cat >"$stage/files.nsh" <<NSH
!macro TalvorInstallFiles
$install_lines!macroend
!macro TalvorDeleteFiles
$delete_lines!macroend
!macro TalvorProgramsInUse
$in_use_lines!macroend
NSH

defines=(-DVERSION="$version" -DOUTFILE="$stage/setup.exe" -DICON="$source_dir/icons/icon.ico"
  -DFILES="$stage/files.nsh")
if [ -n "$signing" ]; then
  defines+=(-DSIGN="$here/sign.sh")
else
  log "no TALVOR_WINDOWS_SIGNING_KEY: the setup and its programs are not signed"
fi
# makensis reads no configuration of the machine's (-NOCONFIG) and says only
# what went wrong.
if ! makensis -NOCD -NOCONFIG -V2 -INPUTCHARSET UTF8 "${defines[@]}" "$here/setup.nsi" \
  >"$stage/makensis.log" 2>&1; then
  cat "$stage/makensis.log" >&2
  die "makensis failed"
fi
mkdir -p "$(dirname "$output")"
mv "$stage/setup.exe" "$output"
touch -d "@$SOURCE_DATE_EPOCH" "$output"
