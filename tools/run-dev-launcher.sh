#!/usr/bin/env bash
# Opens the launcher against the development gate server:
#   tools/run-dev-launcher.sh BUILD_DIR
# Starts talvor-gate-server with the sample game builds of BUILD_DIR and a
# freshly generated invite key, prints the key to type into the launcher,
# runs the launcher pointed at the server (TALVOR_GATE_URL) and stops the
# server when the launcher closes.
#
# The launcher's data lives in a throwaway folder (XDG_DATA_HOME in a temp
# directory, deleted afterwards), so a run never touches the data of a real
# installation. Set TALVOR_DEV_DATA_HOME=DIR to keep it in DIR across runs
# instead (the data directory is DIR/com.kestrelworks.talvor-launcher).
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR}
build=$(cd "$build" && pwd)
launcher=$build/talvor-launcher
gate=$build/tools/gate_server/talvor-gate-server
builds=$build/sample-builds

for file in "$launcher" "$gate"; do
  [ -x "$file" ] || { echo "missing $file: build first (./dev build release)" >&2; exit 1; }
done
# The sample builds are Windows programs, as a real gate serves them; Play
# starts them through Wine.
if [ -z "${TALVOR_WINE:-}" ] && ! command -v wine >/dev/null; then
  echo "note: no wine on PATH, so Play will fail; install it with ./dev deps" >&2
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat >&2 <<MSG
No display: neither DISPLAY nor WAYLAND_DISPLAY is set, so the launcher has
nowhere to open its window. On a machine without a desktop, run it under a
virtual X server:

  xvfb-run -a ./dev run
MSG
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/talvor-dev-run.XXXXXX")
gate_pid=
cleanup() {
  if [ -n "$gate_pid" ]; then
    kill "$gate_pid" 2>/dev/null || true
    wait "$gate_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

key=k-$(openssl rand -hex 12)
"$gate" --builds "$builds" --key "$key" --port 0 >"$work/gate.out" 2>"$work/gate.log" &
gate_pid=$!
url=
for _ in $(seq 200); do
  url=$(head -n 1 "$work/gate.out" 2>/dev/null || true)
  [ -n "$url" ] && break
  kill -0 "$gate_pid" 2>/dev/null || break
  sleep 0.05
done
if [ -z "$url" ]; then
  echo "the development gate server did not start:" >&2
  cat "$work/gate.log" >&2
  exit 1
fi

data_home=${TALVOR_DEV_DATA_HOME:-$work/data}
mkdir -p "$data_home"
cat <<MSG
Development gate server: $url (builds from $builds)
Invite key to type:      $key
Launcher data directory: $data_home/com.kestrelworks.talvor-launcher$([ -z "${TALVOR_DEV_DATA_HOME:-}" ] && echo " (throwaway)")
The game builds are Windows programs: the first Play sets up a Wine prefix in
the data directory (5 to 20 s); Wine's output goes to wine.log there.
MSG

status=0
TALVOR_GATE_URL=$url XDG_DATA_HOME=$data_home "$launcher" "${@:2}" || status=$?
exit "$status"
