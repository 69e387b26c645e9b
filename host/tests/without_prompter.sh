#!/usr/bin/env bash
# Runs a command on a session bus of its own, with a fresh keyring unlocked by
# $TAVREL_KEYRING_PASSWORD whose unlock prompt can never be shown: the bus and the services it
# starts have no display, so the prompter fails at once, as a dismissed prompt does. The command
# itself keeps the display.
# Usage: without_prompter.sh COMMAND [ARGS...]
set -euo pipefail
dir=$(mktemp -d /tmp/tavrel-keyring.XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir -m 700 "$dir/run" "$dir/data"
export TAVREL_KEYRING_PASSWORD=${TAVREL_KEYRING_PASSWORD:-tavrel-locked-test}
env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$dir/run" XDG_DATA_HOME="$dir/data" \
  dbus-run-session -- bash -c '
    printf %s "$TAVREL_KEYRING_PASSWORD" |
      gnome-keyring-daemon --unlock --components=secrets >/dev/null
    export DISPLAY="$0"
    exec "$@"' "${DISPLAY:-}" "$@"
