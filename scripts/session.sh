#!/usr/bin/env bash
# Runs a command inside a private headless session: an Xvfb display, a private D-Bus session bus
# with an unlocked gnome-keyring, and throw-away user folders, so that tests and benchmarks never
# touch the real user's keyring, settings or data.
# Usage: session.sh COMMAND [ARGS...]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

session=$(mktemp -d /tmp/tavrel-test.XXXXXX)
mkdir -p "$session/home" "$session/run" "$session/config" "$session/data" "$session/cache"
chmod 700 "$session/run"

display=""
for n in $(seq 91 140); do
  if [[ ! -e /tmp/.X$n-lock && ! -e /tmp/.X11-unix/X$n ]]; then display=$n; break; fi
done
if [[ -z $display ]]; then echo "test: no free X display number" >&2; exit 1; fi
Xvfb ":$display" -screen 0 1920x1080x24 -nolisten tcp >"$session/xvfb.log" 2>&1 &
xvfb_pid=$!
cleanup() {
  kill "$xvfb_pid" 2>/dev/null
  wait "$xvfb_pid" 2>/dev/null
  rm -rf "$session"
}
trap cleanup EXIT
for _ in $(seq 1 100); do [[ -e /tmp/.X11-unix/X$display ]] && break; sleep 0.05; done

export DISPLAY=":$display" HOME="$session/home" XDG_RUNTIME_DIR="$session/run" \
  XDG_CONFIG_HOME="$session/config" XDG_DATA_HOME="$session/data" XDG_CACHE_HOME="$session/cache" \
  TAVREL_ROOT="$root"
unset DBUS_SESSION_BUS_ADDRESS
# The bus and the services it starts (the accessibility bus the web view asks for, among them)
# write to a log, so that the output ends with the test runners' own lines.
cat >"$session/dbus-daemon" <<DAEMON
#!/bin/sh
exec dbus-daemon "\$@" >>"$session/dbus.log" 2>&1
DAEMON
chmod +x "$session/dbus-daemon"
dbus-run-session --dbus-daemon="$session/dbus-daemon" -- bash "$root/scripts/in-session.sh" "$@"
