#!/usr/bin/env bash
# Peak memory of unpacking an archive of many empty files, against the size
# of its central directory and against two standard tools listing the same
# archive (`unzip -l`, `bsdtar -tf`), each run under /usr/bin/time -v.
#
#   1,000,000 entries   install_archive into a fresh data folder on this disk
#                       (every file written), and again into a small tmpfs
#                       whose free inodes refuse the archive once its
#                       directory has been read, before anything is written
#   10,000,000 entries  the tmpfs run only: writing them would take ten
#                       million inodes of this machine's disk
#
# The tmpfs runs need root (mount). Each line prints the peak resident set
# of ours and of each tool in MiB, the directory's size, and the ratios.
#
# usage: bench/install/directory_memory.sh [ENTRIES...]   (default: 1000000 10000000)
# BENCH_WORK holds the generated archives (default ${TMPDIR:-/tmp}/talvor-bench-install;
# about 1.1 GiB for ten million entries); the driver comes from the release preset.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
WORK=${BENCH_WORK:-${TMPDIR:-/tmp}/talvor-bench-install}
BUILD=$ROOT/build/release
DRIVER=$BUILD/bench/install/talvor_bench_install_driver
mkdir -p "$WORK"
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1000000 10000000)

log() { printf '==> %s\n' "$*" >&2; }

log "building talvor_bench_install_driver (release)"
(cd "$ROOT" && cmake --preset release >/dev/null &&
  cmake --build --preset release --target talvor_bench_install_driver >/dev/null)

# peak_kib CMD... : runs CMD under /usr/bin/time -v, prints its peak RSS in KiB
# (the command's own exit status is ignored: a refused install is expected).
peak_kib() {
  /usr/bin/time -v -o "$WORK/time.txt" "$@" >/dev/null 2>"$WORK/stderr.txt" || true
  awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }' "$WORK/time.txt"
}
mib() { awk "BEGIN { printf \"%.1f\", $1 / 1024 }"; }
ratio() { awk "BEGIN { printf \"%.2f\", $1 / $2 }"; }

# The central directory's size in bytes, from the ZIP64 end record.
directory_bytes() {
  python3 - "$1" <<'PY'
import struct, sys
with open(sys.argv[1], "rb") as f:
    f.seek(-22 - 20 - 56, 2)
    record = f.read(56)
print(struct.unpack("<Q", record[40:48])[0])
PY
}

TMPFS=$WORK/small-disk
cleanup() { if mountpoint -q "$TMPFS" 2>/dev/null; then umount "$TMPFS"; fi; }
trap cleanup EXIT

for n in "${counts[@]}"; do
  zip=$WORK/many-entries-$n.zip
  if [ ! -f "$zip" ]; then
    log "generating the archive of $n empty files"
    python3 "$ROOT/bench/install/make_many_entries_zip.py" "$zip.part" "$n" && mv "$zip.part" "$zip"
  fi
  sha=$(openssl dgst -sha256 -r "$zip" | cut -d' ' -f1)
  dir_bytes=$(directory_bytes "$zip")
  dir_kib=$((dir_bytes / 1024))
  unzip_kib=$(peak_kib unzip -l "$zip")
  bsdtar_kib=$(peak_kib bsdtar -tf "$zip")

  if [ "$n" -le 1000000 ]; then
    rm -rf "$WORK/data"
    mkdir -p "$WORK/data"
    full_kib=$(peak_kib "$DRIVER" "$WORK/data" "$zip" "$sha" 1.0)
    if [ ! -f "$WORK/data/current.json" ]; then
      echo "the install of $n entries failed: $(tail -1 "$WORK/stderr.txt")" >&2
      exit 1
    fi
    rm -rf "$WORK/data"
    printf '%9s entries  written   ours %8s MiB  directory %7s MiB  ours/directory %s  ours/bsdtar -tf %s\n' \
      "$n" "$(mib "$full_kib")" "$(mib "$dir_kib")" "$(ratio "$full_kib" "$dir_kib")" \
      "$(ratio "$full_kib" "$bsdtar_kib")"
  fi

  mkdir -p "$TMPFS"
  if mount -t tmpfs -o size=64m,nr_inodes=4096 tmpfs "$TMPFS" 2>/dev/null; then
    refused_kib=$(peak_kib "$DRIVER" "$TMPFS/data" "$zip" "$sha" 1.0)
    if ! grep -q "not enough disk space: needs $n inodes" "$WORK/stderr.txt"; then
      echo "expected the inode refusal, got: $(tail -1 "$WORK/stderr.txt")" >&2
      exit 1
    fi
    umount "$TMPFS"
    printf '%9s entries  refused   ours %8s MiB  directory %7s MiB  ours/directory %s  ours/bsdtar -tf %s\n' \
      "$n" "$(mib "$refused_kib")" "$(mib "$dir_kib")" "$(ratio "$refused_kib" "$dir_kib")" \
      "$(ratio "$refused_kib" "$bsdtar_kib")"
  else
    log "cannot mount a tmpfs (not root?): the run refused before writing is left out"
  fi
  printf '%9s entries  tools     unzip -l %s MiB, bsdtar -tf %s MiB\n' \
    "$n" "$(mib "$unzip_kib")" "$(mib "$bsdtar_kib")"
done
