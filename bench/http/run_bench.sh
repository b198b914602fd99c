#!/usr/bin/env bash
# Streams a 1 GiB body from a local nginx into a file, once with curl and once
# through the launcher's HTTP client, several rounds each, and prints the
# throughput ratio and the client's peak memory growth.
#
#   bench/http/run_bench.sh [BUILD_DIR] [ROUNDS]     (default build/release, 3)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/release}
rounds=${2:-3}
driver=$build/bench/http/http_stream_bench
if [[ ! -x $driver ]]; then
  echo "build the driver first: cmake --build --preset release --target http_stream_bench" >&2
  exit 1
fi

work=$(mktemp -d /tmp/talvor-http-bench.XXXXXX)
nginx_pid=
cleanup() {
  if [[ -n $nginx_pid ]]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/www" "$work/temp"
truncate -s 1G "$work/www/body.bin"
cat > "$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/temp/body;
  proxy_temp_path $work/temp/proxy;
  fastcgi_temp_path $work/temp/fastcgi;
  uwsgi_temp_path $work/temp/uwsgi;
  scgi_temp_path $work/temp/scgi;
  types { application/octet-stream bin; }
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
CONF
# Run as root, nginx would hand its worker to "nobody"; keep it as is.
if [[ $(id -u) == 0 ]]; then sed -i '1i user root;' "$work/nginx.conf"; fi
nginx -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
url="http://127.0.0.1:$port/body.bin"
for _ in $(seq 50); do
  if curl -s -o /dev/null -r 0-0 "$url"; then break; fi
  sleep 0.1
done

out=$work/out.bin
best_curl=0 best_ours=0 growth_max=0 ratios=""
for round in $(seq "$rounds"); do
  # curl: wall time and peak RSS from GNU time.
  /usr/bin/time -f "%e %M" -o "$work/time.txt" curl -s -o "$out" "$url"
  read -r curl_s curl_kib < "$work/time.txt"
  rm -f "$out"
  line=$("$driver" "$url" "$out")
  rm -f "$out"
  ours_s=$(sed -E 's/.*seconds=([0-9.]+).*/\1/' <<<"$line")
  growth=$(sed -E 's/.*growth_kib=(-?[0-9]+).*/\1/' <<<"$line")
  curl_mibs=$(python3 -c "print(1024/$curl_s if $curl_s>0 else 0)")
  ours_mibs=$(python3 -c "print(1024/$ours_s)")
  ratio=$(python3 -c "print($ours_mibs / $curl_mibs)")
  ratios="$ratios $ratio"
  printf 'round %d: curl %.0f MiB/s (peak RSS %d KiB), client %.0f MiB/s (peak RSS growth %d KiB), ratio %.2f\n' \
    "$round" "$curl_mibs" "$curl_kib" "$ours_mibs" "$growth" "$ratio"
  best_curl=$(python3 -c "print(max($best_curl, $curl_mibs))")
  best_ours=$(python3 -c "print(max($best_ours, $ours_mibs))")
  growth_max=$(( growth > growth_max ? growth : growth_max ))
done
python3 - "$best_curl" "$best_ours" "$growth_max" $ratios <<'PY'
import statistics, sys
curl, ours, growth = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
ratios = [float(r) for r in sys.argv[4:]]
print(f"best of rounds: curl {curl:.0f} MiB/s, client {ours:.0f} MiB/s")
print(f"throughput ratio client/curl: best {ours / curl:.2f}x, "
      f"median of rounds {statistics.median(ratios):.2f}x (goal >= 1.0)")
print(f"client peak RSS growth: {growth / 1024:.1f} MiB (goal < 32 MiB)")
PY
