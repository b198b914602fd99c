#!/usr/bin/env bash
# Publishes Debian packages in a signed APT repository folder, ready to be
# served as it is over HTTPS:
#
#   packaging/apt-repository.sh --key FINGERPRINT [--valid-days N] REPOSITORY [PACKAGE.deb...]
#
# FINGERPRINT is the full fingerprint (40 or 64 hex digits, spaces allowed) of
# a secret primary key in the GnuPG keyring ($GNUPGHOME, else ~/.gnupg); a key
# id or user id is refused, since it may name more than one key. A key with a
# passphrase is unlocked by gpg-agent as usual. Exactly that key signs the
# indexes and is exported for players.
#
# The signed Release file carries Valid-Until, N days (default 30) after it
# was signed: apt refuses it after that, so a stale index cannot be replayed
# to players forever. Without packages the script only signs the indexes
# again; run it that way on a schedule (weekly) so that they never expire.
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
VALID_DAYS=30

usage() {
  sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
fail() {
  printf 'apt-repository: %s\n' "$*" >&2
  exit 1
}

key=
valid_days=$VALID_DAYS
while [ $# -gt 0 ]; do
  case "$1" in
    --key) [ $# -ge 2 ] || usage; key=$2; shift 2 ;;
    --key=*) key=${1#--key=}; shift ;;
    --valid-days) [ $# -ge 2 ] || usage; valid_days=$2; shift 2 ;;
    --valid-days=*) valid_days=${1#--valid-days=}; shift ;;
    -h|--help) usage ;;
    --) shift; break ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ -n "$key" ] && [ $# -ge 1 ] || usage
repo=$1
shift
case "$valid_days" in
  '' | *[!0-9]* | 0*) fail "--valid-days takes a whole number of days from 1 to 3650" ;;
esac
[ "$valid_days" -le 3650 ] || fail "--valid-days takes a whole number of days from 1 to 3650"

for tool in apt-ftparchive gpg dpkg-deb gzip; do
  command -v "$tool" >/dev/null || fail "$tool is missing (apt-get install apt-utils gnupg dpkg)"
done

# The key by its full fingerprint only: a key id or a user id can match
# several keys in the keyring (a colleague's, an old one, an attacker's
# imported look-alike), and every one of them would be exported and trusted.
fingerprint=$(printf '%s' "$key" | tr -d ' ' | tr '[:lower:]' '[:upper:]')
fingerprint=${fingerprint#0X}
case "$fingerprint" in
  *[!0-9A-F]*) fingerprint= ;;
esac
[ ${#fingerprint} -eq 40 ] || [ ${#fingerprint} -eq 64 ] ||
  fail "--key takes the signing key's full fingerprint (40 or 64 hex digits), not \"$key\""
# The fingerprint of each secret primary key, with its capabilities.
primary=$(gpg --batch --with-colons --list-secret-keys -- "$fingerprint" 2>/dev/null |
  awk -F: '$1 == "sec" { caps = $12; want = 1; next }
           $1 == "fpr" && want { print $10 ":" caps; want = 0 }
           $1 != "fpr" { want = 0 }' || true)
case "$primary" in
  "$fingerprint":*) ;;
  "") fail "no secret key with the fingerprint $fingerprint in the GnuPG keyring${GNUPGHOME:+ $GNUPGHOME}" ;;
  *) fail "$fingerprint is not the fingerprint of a primary key (give the primary key's, not a subkey's)" ;;
esac
case "${primary#*:}" in
  *S*) ;;
  *) fail "the key $fingerprint cannot sign (it is expired, revoked or has no signing key)" ;;
esac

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
[ -d pool ] || fail "nothing published in $repo yet: give a package"
dist=dists/$SUITE
archs=$(find pool -name '*.deb' -print0 | xargs -0 -r -n1 dpkg-deb --field | awk '$1 == "Architecture:" {print $2}' | sort -u)
for arch in $archs; do
  index=$dist/$COMPONENT/binary-$arch
  mkdir -p "$index"
  apt-ftparchive --arch "$arch" packages pool >"$index/Packages.part"
  mv "$index/Packages.part" "$index/Packages"
  gzip -9nc "$index/Packages" >"$index/Packages.gz"
done

[ -n "$archs" ] || fail "nothing published in $repo yet: give a package"

# The signed release file that names every index with its checksums, dated
# now (not at the build's SOURCE_DATE_EPOCH) and valid for valid_days from
# now. Old release files go first so that none lists itself.
rm -f "$dist/Release" "$dist/InRelease" "$dist/Release.gpg"
env -u SOURCE_DATE_EPOCH apt-ftparchive \
  -o APT::FTPArchive::Release::ValidTime="$((valid_days * 86400))" \
  -o APT::FTPArchive::Release::Origin="Kestrel Works" \
  -o APT::FTPArchive::Release::Label="Talvor Launcher" \
  -o APT::FTPArchive::Release::Suite="$SUITE" \
  -o APT::FTPArchive::Release::Codename="$SUITE" \
  -o APT::FTPArchive::Release::Architectures="$(echo $archs)" \
  -o APT::FTPArchive::Release::Components="$COMPONENT" \
  -o APT::FTPArchive::Release::Description="Talvor Launcher releases" \
  release "$dist" >"$dist/Release.part"
mv "$dist/Release.part" "$dist/Release"
grep -q '^Valid-Until: ' "$dist/Release" || fail "apt-ftparchive wrote no Valid-Until"
gpg --batch --yes --local-user "$fingerprint" --digest-algo SHA512 --clearsign \
  --output "$dist/InRelease" "$dist/Release"
gpg --batch --yes --local-user "$fingerprint" --digest-algo SHA512 --armor --detach-sign \
  --output "$dist/Release.gpg" "$dist/Release"
# Exactly this key, without third-party signatures on it; checked, because
# the file is what players trust for this repository.
gpg --batch --yes --export --export-options export-minimal -- "$fingerprint" >"$KEYRING_NAME.part"
exported=$(gpg --batch --with-colons --show-keys "$KEYRING_NAME.part" 2>/dev/null |
  awk -F: '$1 == "pub" { want = 1; next } $1 == "fpr" && want { print $10; want = 0 }' || true)
[ "$exported" = "$fingerprint" ] || {
  rm -f "$KEYRING_NAME.part"
  fail "the exported keyring does not hold exactly the key $fingerprint"
}
mv "$KEYRING_NAME.part" "$KEYRING_NAME"
chmod 644 "$KEYRING_NAME" "$dist/Release" "$dist/InRelease" "$dist/Release.gpg"

printf 'APT repository %s (suite %s): %s\n' "$repo" "$SUITE" \
  "$(find pool -name '*.deb' | sort | xargs -r -n1 basename | paste -sd ' ')"
