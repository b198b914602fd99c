#!/usr/bin/env bash
# Install-store benchmarks, each run side by side with a standard tool on the
# same input, page cache warm for both:
#   verify    verify_archive_digest of a 1 GiB file        vs  openssl dgst -sha256
#   install   install_archive of a ~1 GiB game-like ZIP    vs  bsdtar -xf into a fresh directory,
#             then sync -f on it: the install makes its tree durable before
#             switching the record, so the tool pays for the same flush
#   download  download_archive of a 1 GiB file from nginx  vs  curl -s -o
#   entries   install_archive of 1,000,000 empty files   vs  bsdtar -xf, then sync -f:
#             how unpacking grows with the central directory alone
# Each line prints both times and the ratio tool/ours (above 1: we are faster).
#
# usage: bench/install/run.sh [verify] [install] [download] [entries]   (default: all four)
# BENCH_WORK holds the generated inputs (default ${TMPDIR:-/tmp}/talvor-bench-install,
# about 3.5 GiB while running); the drivers come from the release preset.
# BENCH_REPEAT=N runs each pair N times, alternating, and keeps each side's
# best time (default 1); worth it on a machine that is busy with other work.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
WORK=${BENCH_WORK:-${TMPDIR:-/tmp}/talvor-bench-install}
REPEAT=${BENCH_REPEAT:-1}
BUILD=$ROOT/build/release
mkdir -p "$WORK"
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(verify install download entries)

log() { printf '==> %s\n' "$*" >&2; }

targets=()
for c in "${cases[@]}"; do
  case $c in
    entries) targets+=(talvor_bench_install_driver) ;;
    *) targets+=("talvor_bench_${c}_driver") ;;
  esac
done
log "building ${targets[*]} (release)"
(cd "$ROOT" && cmake --preset release >/dev/null && cmake --build --preset release --target "${targets[@]}" >/dev/null)

# measure NAME CMD... : wall seconds in T_<NAME> (the best so far when
# repeated), peak RSS (KiB) of that run in M_<NAME>
measure() {
  local name=$1
  shift
  local start end took best
  start=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$WORK/rss" "$@"
  end=$(date +%s.%N)
  took=$(calc "$end - $start")
  best=T_$name
  IMPROVED=0
  if [ -z "${!best:-}" ] || [ "$(calc "$took < ${!best}")" = 1.000 ]; then
    printf -v "T_$name" '%s' "$took"
    printf -v "M_$name" '%s' "$(tail -1 "$WORK/rss")"
    IMPROVED=1
  fi
}

calc() { awk "BEGIN { printf \"%.3f\", ($*) }"; }
ratio() { calc "$1 / $2"; }

report() {  # label tool-name tool-seconds our-seconds goal
  printf '%-9s %-22s %8.3f s   ours %8.3f s   ratio %6.3f   (goal >= %s)\n' \
    "$1" "$2" "$3" "$4" "$(ratio "$3" "$4")" "$5"
}

bench_verify() {
  local file=$WORK/verify-1GiB.bin
  if [ ! -f "$file" ]; then
    log "writing 1 GiB of random bytes"
    head -c 1073741824 /dev/urandom >"$file.part" && mv "$file.part" "$file"
  fi
  cat "$file" >/dev/null
  local sha
  sha=$(openssl dgst -sha256 -r "$file" | cut -d' ' -f1)
  T_tool= T_ours=
  for _ in $(seq "$REPEAT"); do
    measure tool openssl dgst -sha256 "$file" >/dev/null
    measure ours "$BUILD/bench/install/talvor_bench_verify_driver" "$file" "$sha"
  done
  report verify "openssl dgst -sha256" "$T_tool" "$T_ours" 0.95
}

bench_install() {
  local zip=$WORK/game.zip
  if [ ! -f "$zip" ]; then
    log "generating the game archive (takes a minute)"
    python3 "$ROOT/bench/install/make_game_zip.py" "$zip"
  fi
  local size entries sha
  size=$(stat -c %s "$zip")
  entries=$(python3 -c 'import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))' "$zip")
  log "archive: $((size / 1048576)) MiB, $entries entries"
  cat "$zip" >/dev/null
  sha=$(openssl dgst -sha256 -r "$zip" | cut -d' ' -f1)
  T_tool= T_ours= T_digest=
  for _ in $(seq "$REPEAT"); do
    rm -rf "$WORK/bsdtar-out" "$WORK/data"
    sync
    mkdir "$WORK/bsdtar-out"
    measure tool sh -c 'bsdtar -xf "$1" -C "$2" && sync -f "$2"' sh "$zip" "$WORK/bsdtar-out"
    sync
    mkdir -p "$WORK/data"
    measure ours "$BUILD/bench/install/talvor_bench_install_driver" "$WORK/data" "$zip" "$sha" 1.0
    sync
    # The digest is part of install_archive and bounds it from below.
    measure digest "$BUILD/bench/install/talvor_bench_verify_driver" "$zip" "$sha"
  done
  # Same tree, same bytes.
  if ! diff -r "$WORK/bsdtar-out" "$WORK/data/versions/1.0" >/dev/null; then
    echo "install: the unpacked trees differ" >&2
    exit 1
  fi
  report install "bsdtar -xf; sync -f" "$T_tool" "$T_ours" 1.0
  printf '          (of which the digest alone: %.3f s; unpacking alone: %.3f s, ratio %s against bsdtar)\n' \
    "$T_digest" "$(calc "$T_ours - $T_digest")" "$(ratio "$T_tool" "$(calc "$T_ours - $T_digest")")"
  rm -rf "$WORK/bsdtar-out" "$WORK/data"
}

bench_entries() {
  local zip=$WORK/many-entries.zip
  if [ ! -f "$zip" ]; then
    log "generating the archive of 1,000,000 empty files"
    python3 "$ROOT/bench/install/make_many_entries_zip.py" "$zip.part" && mv "$zip.part" "$zip"
  fi
  cat "$zip" >/dev/null
  local sha
  sha=$(openssl dgst -sha256 -r "$zip" | cut -d' ' -f1)
  T_tool= T_ours=
  for _ in $(seq "$REPEAT"); do
    rm -rf "$WORK/bsdtar-out" "$WORK/data"
    sync
    mkdir "$WORK/bsdtar-out"
    measure tool sh -c 'bsdtar -xf "$1" -C "$2" && sync -f "$2"' sh "$zip" "$WORK/bsdtar-out"
    sync
    mkdir -p "$WORK/data"
    measure ours "$BUILD/bench/install/talvor_bench_install_driver" "$WORK/data" "$zip" "$sha" 1.0
  done
  report entries "bsdtar -xf; sync -f" "$T_tool" "$T_ours" 1.0
  printf '          peak RSS: bsdtar %s KiB, ours %s KiB\n' "$M_tool" "$M_ours"
  rm -rf "$WORK/bsdtar-out" "$WORK/data"
}

NGINX_PID=
stop_nginx() {
  if [ -n "$NGINX_PID" ]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PID=
  fi
}
trap stop_nginx EXIT

bench_download() {
  local www=$WORK/www file=$WORK/www/archive.zip
  mkdir -p "$www" "$WORK/nginx"
  if [ ! -f "$file" ]; then
    log "writing the 1 GiB archive to serve"
    head -c 1073741824 /dev/urandom >"$file.part" && mv "$file.part" "$file"
  fi
  local port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    root $www;
  }
}
CONF
  nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
  NGINX_PID=$!
  local url=http://127.0.0.1:$port/archive.zip
  for _ in $(seq 100); do
    curl -s -o /dev/null -r 0-0 "$url" && break
    sleep 0.1
  done
  cat "$file" >/dev/null
  rm -rf "$WORK/curl-out" "$WORK/data"
  mkdir -p "$WORK/curl-out" "$WORK/data"
  T_tool= T_ours=
  for _ in $(seq "$REPEAT"); do
    measure tool curl -s -o "$WORK/curl-out/archive.zip" "$url"
    measure ours "$BUILD/bench/install/talvor_bench_download_driver" "$WORK/data" "$url" >"$WORK/download.run"
    # The callback count and memory figures of the fastest run.
    [ "$IMPROVED" = 0 ] || mv "$WORK/download.run" "$WORK/download.out"
  done
  cmp "$file" "$WORK/data/tmp/Talvor-bench.zip"
  report download "curl -s -o" "$T_tool" "$T_ours" 1.0
  cat "$WORK/download.out"
  rm -f "$WORK/download.out" "$WORK/download.run"
  printf '          peak RSS: curl %s KiB, ours %s KiB\n' "$M_tool" "$M_ours"
  stop_nginx
  rm -rf "$WORK/curl-out" "$WORK/data"
}

for c in "${cases[@]}"; do "bench_$c"; done
