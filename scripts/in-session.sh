#!/usr/bin/env bash
# First step inside the private session bus: an unlocked keyring, then the given command.
set -uo pipefail
printf 'tavrel-test' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
exec "$@"
