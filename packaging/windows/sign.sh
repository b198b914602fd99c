#!/usr/bin/env bash
# Signs one Windows program in place with SHA-256 Authenticode (osslsigncode),
# with the key and certificate chain that TALVOR_WINDOWS_SIGNING_KEY and
# TALVOR_WINDOWS_SIGNING_CERT name (PEM files), and a time stamp from
# TALVOR_WINDOWS_TIMESTAMP_URL when that is set. make-setup.sh runs it on the
# programs, and makensis on the uninstaller and the setup.
set -euo pipefail

file=${1:?usage: sign.sh FILE}
key=${TALVOR_WINDOWS_SIGNING_KEY:?no TALVOR_WINDOWS_SIGNING_KEY}
cert=${TALVOR_WINDOWS_SIGNING_CERT:?no TALVOR_WINDOWS_SIGNING_CERT}
timestamp=()
[ -n "${TALVOR_WINDOWS_TIMESTAMP_URL:-}" ] && timestamp=(-ts "$TALVOR_WINDOWS_TIMESTAMP_URL")

work=$(mktemp -d "${TMPDIR:-/tmp}/talvor-sign.XXXXXX")
trap 'rm -rf "$work"' EXIT
signed=$work/signed
if ! out=$(osslsigncode sign -h sha256 -certs "$cert" -key "$key" -n "Talvor Launcher" \
  "${timestamp[@]}" -in "$file" -out "$signed" 2>&1 </dev/null); then
  printf 'sign.sh: signing %s failed:\n%s\n' "$(basename "$file")" "$out" >&2
  exit 1
fi
cat "$signed" >"$file"
