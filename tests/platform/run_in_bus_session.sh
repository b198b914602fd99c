#!/usr/bin/env bash
# Runs a command on a private D-Bus session bus of its own, with a real secret
# store behind it or a hung one, and a throwaway HOME:
#   run_in_bus_session.sh keyring STALL_HELPER COMMAND...   gnome-keyring, unlocked
#   run_in_bus_session.sh stalled STALL_HELPER COMMAND...   a Secret Service that never answers
#   run_in_bus_session.sh absent STALL_HELPER COMMAND...    nothing serves secrets on the bus
# The command sees TALVOR_TEST_BUS_MODE set to the mode. Nothing from the
# user's own session (bus, keyring) is touched.
set -euo pipefail

if [ "${1:-}" = --inside ]; then
  shift
  mode=$1 helper=$2
  shift 2
  case $mode in
    keyring)
      # A fresh login keyring; the password exists only for this throwaway
      # keyring (gnome-keyring does not create one with an empty password).
      printf 'throwaway-test-keyring\n' |
        gnome-keyring-daemon --unlock --components=secrets >/dev/null
      # The daemon may take its bus name only after the command has returned.
      gdbus wait --session --timeout 20 org.freedesktop.secrets
      ;;
    stalled)
      mkfifo "$WORK/ready"
      "$helper" >"$WORK/ready" &
      helper_pid=$!
      read -r line <"$WORK/ready"
      [ "$line" = ready ] || { echo "stall helper did not start" >&2; exit 1; }
      ;;
    absent) ;;
    *) echo "unknown mode $mode" >&2; exit 2 ;;
  esac
  status=0
  TALVOR_TEST_BUS_MODE=$mode "$@" || status=$?
  if [ "$mode" = keyring ]; then
    # The daemon forked away from us; its id comes from the bus.
    pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets |
          awk '/uint32/ {print $2}') || true
    [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null || true
  elif [ "$mode" = stalled ]; then
    kill "$helper_pid" 2>/dev/null || true
    wait "$helper_pid" 2>/dev/null || true
  fi
  exit $status
fi

mode=$1 helper=$2
shift 2
WORK=$(mktemp -d "${TMPDIR:-/tmp}/talvor-bus-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -m 700 "$WORK/home" "$WORK/run"
# No service directories: nothing is activated behind the test's back.
cat >"$WORK/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=$WORK/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
export WORK HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/run"
unset XDG_DATA_HOME GNOME_KEYRING_CONTROL
status=0
# dbus-daemon complains when it may not raise its file limit; that is noise.
dbus-run-session --config-file="$WORK/bus.conf" -- "$0" --inside "$mode" "$helper" "$@" \
  2> >(grep -v 'Failed to set fd limit' >&2) || status=$?
exit $status
