#!/usr/bin/env bash
# Publishes Debian packages in a signed APT repository folder, ready to be
# served as it is over HTTPS:
#
#   packaging/apt-repository.sh --key KEY REPOSITORY PACKAGE.deb...
#
# KEY names a secret key in the GnuPG keyring ($GNUPGHOME, else ~/.gnupg):
# its fingerprint, key id or user id. A key with a passphrase is unlocked by
# gpg-agent as usual.
#
# The folder, created when missing, keeps every version published into it:
#   pool/main/<initial>/<package>/<package>_<version>_<arch>.deb
#   dists/stable/main/binary-<arch>/Packages, Packages.gz
#   dists/stable/Release, InRelease (signed inline), Release.gpg (detached)
#   talvor-launcher-archive-keyring.gpg   the public key, for signed-by=
#
# Players add it with
#   deb [signed-by=/etc/apt/keyrings/talvor-launcher.gpg] https://HOST/PATH stable main
# and `apt upgrade` then brings each newly published version.
set -euo pipefail

SUITE=stable
COMPONENT=main
KEYRING_NAME=talvor-launcher-archive-keyring.gpg

usage() {
  sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
fail() {
  printf 'apt-repository: %s\n' "$*" >&2
  exit 1
}

key=
while [ $# -gt 0 ]; do
  case "$1" in
    --key) [ $# -ge 2 ] || usage; key=$2; shift 2 ;;
    --key=*) key=${1#--key=}; shift ;;
    -h|--help) usage ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ -n "$key" ] && [ $# -ge 2 ] || usage
repo=$1
shift

for tool in apt-ftparchive gpg dpkg-deb gzip; do
  command -v "$tool" >/dev/null || fail "$tool is missing (apt-get install apt-utils gnupg dpkg)"
done
gpg --batch --list-secret-keys "$key" >/dev/null 2>&1 ||
  fail "no secret key \"$key\" in the GnuPG keyring${GNUPGHOME:+ $GNUPGHOME}"

mkdir -p "$repo"
repo=$(cd "$repo" && pwd)

# Into the pool. A version once published never changes: clients that
# already fetched it would refuse the new file, so a rebuild needs a new
# version.
for deb in "$@"; do
  [ -f "$deb" ] || fail "no such package: $deb"
  name=$(dpkg-deb --field "$deb" Package)
  version=$(dpkg-deb --field "$deb" Version)
  arch=$(dpkg-deb --field "$deb" Architecture)
  [ -n "$name" ] && [ -n "$version" ] && [ -n "$arch" ] || fail "$deb is not a Debian package"
  case "$name" in lib?*) initial=${name:0:4} ;; *) initial=${name:0:1} ;; esac
  dir=$repo/pool/$COMPONENT/$initial/$name
  target=$dir/${name}_${version//:/%3a}_$arch.deb
  if [ -e "$target" ]; then
    cmp -s "$deb" "$target" ||
      fail "$name $version ($arch) is already published with other contents; publish it under a new version"
    continue
  fi
  mkdir -p "$dir"
  cp "$deb" "$target.part"
  chmod 644 "$target.part"
  mv "$target.part" "$target"
done

# The indexes, for every architecture in the pool.
cd "$repo"
dist=dists/$SUITE
archs=$(find pool -name '*.deb' -print0 | xargs -0 -r -n1 dpkg-deb --field | awk '$1 == "Architecture:" {print $2}' | sort -u)
for arch in $archs; do
  index=$dist/$COMPONENT/binary-$arch
  mkdir -p "$index"
  apt-ftparchive --arch "$arch" packages pool >"$index/Packages.part"
  mv "$index/Packages.part" "$index/Packages"
  gzip -9nc "$index/Packages" >"$index/Packages.gz"
done

# The signed release file that names every index with its checksums. Old
# release files go first so that none lists itself.
rm -f "$dist/Release" "$dist/InRelease" "$dist/Release.gpg"
apt-ftparchive \
  -o APT::FTPArchive::Release::Origin="Kestrel Works" \
  -o APT::FTPArchive::Release::Label="Talvor Launcher" \
  -o APT::FTPArchive::Release::Suite="$SUITE" \
  -o APT::FTPArchive::Release::Codename="$SUITE" \
  -o APT::FTPArchive::Release::Architectures="$(echo $archs)" \
  -o APT::FTPArchive::Release::Components="$COMPONENT" \
  -o APT::FTPArchive::Release::Description="Talvor Launcher releases" \
  release "$dist" >"$dist/Release.part"
mv "$dist/Release.part" "$dist/Release"
gpg --batch --yes --local-user "$key" --digest-algo SHA512 --clearsign \
  --output "$dist/InRelease" "$dist/Release"
gpg --batch --yes --local-user "$key" --digest-algo SHA512 --armor --detach-sign \
  --output "$dist/Release.gpg" "$dist/Release"
gpg --batch --yes --export "$key" >"$KEYRING_NAME.part"
[ -s "$KEYRING_NAME.part" ] || fail "cannot export the public key of \"$key\""
mv "$KEYRING_NAME.part" "$KEYRING_NAME"
chmod 644 "$KEYRING_NAME" "$dist/Release" "$dist/InRelease" "$dist/Release.gpg"

printf 'APT repository %s (suite %s): %s\n' "$repo" "$SUITE" \
  "$(find pool -name '*.deb' | sort | xargs -r -n1 basename | paste -sd ' ')"
