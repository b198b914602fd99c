#!/usr/bin/env bash
# Whole update of a ~1 GiB / 3000-file game, side by side with the tools a
# power user would chain for the same work:
#   ours       talvor-launcher update   (manifest, grant, download, verify, unpack, switch)
#   pipeline   curl -s -o ARCHIVE URL && openssl dgst -sha256 ARCHIVE &&
#              bsdtar -xf ARCHIVE -C DIR && sync -f DIR
# Both fetch the same archive from the same local nginx; the launcher is
# pointed at the development gate server, whose grants name nginx's URL.
# The two alternate; each round starts from an empty installation and a
# warm page cache for the served file. Prints each side's median and best
# time and the ratio of the medians ours/pipeline (goal: at most 1.0).
#
# usage: bench/update/run.sh [BUILD_DIR] [ROUNDS]      (default build/release, 3)
# BENCH_WORK holds the generated archive (shared with bench/install/run.sh).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build/release}
ROUNDS=${2:-3}
WORK=${BENCH_WORK:-${TMPDIR:-/tmp}/talvor-bench-install}
launcher=$BUILD/talvor-launcher
gate=$BUILD/tools/gate_server/talvor-gate-server
for file in "$launcher" "$gate"; do
  [ -x "$file" ] || { echo "missing $file: build it first (cmake --build --preset release)" >&2; exit 1; }
done
log() { printf '==> %s\n' "$*" >&2; }

mkdir -p "$WORK"
zip=$WORK/game.zip
if [ ! -f "$zip" ]; then
  log "generating the game archive (takes a minute)"
  python3 "$ROOT/bench/install/make_game_zip.py" "$zip"
fi

run=$(mktemp -d "$WORK/update.XXXXXX")
nginx_pid= gate_pid=
cleanup() {
  for pid in $gate_pid $nginx_pid; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$run"
}
trap cleanup EXIT

mkdir -p "$run/builds" "$run/nginx" "$run/home/xdg"
ln "$zip" "$run/builds/Talvor-1.0.zip" 2>/dev/null || cp "$zip" "$run/builds/Talvor-1.0.zip"
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
cat >"$run/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $run/nginx/nginx.pid;
error_log $run/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $run/nginx/body;
  proxy_temp_path $run/nginx/proxy;
  fastcgi_temp_path $run/nginx/fastcgi;
  uwsgi_temp_path $run/nginx/uwsgi;
  scgi_temp_path $run/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    location /builds/ { alias $run/builds/; }
  }
}
CONF
if [[ $(id -u) == 0 ]]; then sed -i '1i user root;' "$run/nginx/nginx.conf"; fi
nginx -p "$run/nginx" -c "$run/nginx/nginx.conf" &
nginx_pid=$!
url=http://127.0.0.1:$port/builds/Talvor-1.0.zip
for _ in $(seq 100); do curl -s -o /dev/null -r 0-0 "$url" && break; sleep 0.1; done

key=k-$(openssl rand -hex 12)
"$gate" --builds "$run/builds" --key "$key" --public-url "http://127.0.0.1:$port" --quiet \
  >"$run/gate.out" 2>"$run/gate.log" &
gate_pid=$!
gate_url=
for _ in $(seq 200); do
  gate_url=$(head -n 1 "$run/gate.out" 2>/dev/null || true)
  [ -n "$gate_url" ] && break
  kill -0 "$gate_pid" 2>/dev/null || break
  sleep 0.05
done
[ -n "$gate_url" ] || { echo "the development gate server did not start:" >&2; cat "$run/gate.log" >&2; exit 1; }

# A home of its own: no session bus, so the key goes to a private file.
launch() {
  env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY \
    HOME="$run/home" XDG_DATA_HOME="$run/home/xdg" DBUS_SESSION_BUS_ADDRESS="unix:path=$run/no-bus" \
    TALVOR_GATE_URL="$gate_url" "$launcher" "$@"
}
printf '%s\n' "$key" | launch set-invite-key >/dev/null
data=$run/home/xdg/com.kestrelworks.talvor-launcher
reset_data() { find "$data" -mindepth 1 -maxdepth 1 ! -name invite_key -exec rm -rf {} +; }

sha=$(openssl dgst -sha256 -r "$zip" | cut -d' ' -f1)
cat "$zip" >/dev/null
# Untimed: the gate server computes the archive's digest on its first grant.
launch update >/dev/null
reset_data
sync

pipeline() {
  curl -s -o "$run/pipe/archive.zip" "$url"
  openssl dgst -sha256 -r "$run/pipe/archive.zip" >"$run/pipe.sha"
  mkdir "$run/pipe/game"
  bsdtar -xf "$run/pipe/archive.zip" -C "$run/pipe/game"
  sync -f "$run/pipe/game"
}

# seconds OUT CMD...: runs CMD with its output in OUT, prints the wall time.
seconds() {
  local out=$1 s e
  shift
  s=$(date +%s.%N)
  "$@" >"$out" 2>&1 || { echo "failed: $*" >&2; cat "$out" >&2; exit 1; }
  e=$(date +%s.%N)
  awk -v s="$s" -v e="$e" 'BEGIN { printf "%.3f", e - s }'
}
ours=() pipe=()
for round in $(seq "$ROUNDS"); do
  rm -rf "$run/pipe"; mkdir "$run/pipe"; reset_data; sync
  t_pipe=$(seconds "$run/pipe.out" pipeline)
  [ "$(cut -d' ' -f1 "$run/pipe.sha")" = "$sha" ] || { echo "pipeline: digest mismatch" >&2; exit 1; }
  rm -rf "$run/pipe"; mkdir "$run/pipe"; sync
  t_ours=$(seconds "$run/update.out" launch update)
  [ -d "$data/versions/1.0" ] || { echo "update did not install 1.0:" >&2; cat "$run/update.out" >&2; exit 1; }
  printf 'round %d: pipeline %.3f s, talvor-launcher update %.3f s, ratio %.3f\n' \
    "$round" "$t_pipe" "$t_ours" "$(awk -v a="$t_ours" -v b="$t_pipe" 'BEGIN { print a / b }')"
  pipe+=("$t_pipe") ours+=("$t_ours")
done
python3 - "$ROUNDS" "${pipe[*]}" "${ours[*]}" <<'PY'
import statistics, sys
rounds, pipe, ours = sys.argv[1], [float(x) for x in sys.argv[2].split()], [float(x) for x in sys.argv[3].split()]
print(f"pipeline (curl, openssl, bsdtar, sync): median {statistics.median(pipe):.3f} s, best {min(pipe):.3f} s ({rounds} rounds)")
print(f"talvor-launcher update:                 median {statistics.median(ours):.3f} s, best {min(ours):.3f} s ({rounds} rounds)")
print(f"ratio ours/pipeline (medians): {statistics.median(ours) / statistics.median(pipe):.3f} (goal <= 1.0)")
PY
