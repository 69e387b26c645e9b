#!/usr/bin/env bash
# The shipped host with the packed front end, end to end: on its first start the page's desktop
# start-up step turns start at login on through the host's bindings (an autostart entry that
# passes "--minimized" appears), and SIGTERM ends the host with exit code 0.
# Usage: app_first_start_test.sh HOST  (inside scripts/session.sh: it needs a display)
set -euo pipefail
host=$1
[[ -n ${DISPLAY:-} ]] || { echo "needs a display: run inside scripts/session.sh"; exit 1; }

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache \
  XDG_RUNTIME_DIR=$home/run
mkdir -m 700 "$XDG_RUNTIME_DIR"

"$host" --minimized &
pid=$!
entry=$XDG_CONFIG_HOME/autostart/kr.brinsek.tavrel.desktop
for _ in $(seq 1 600); do
  [[ -f $entry ]] && break
  kill -0 "$pid" 2>/dev/null || { echo "the host ended before the page turned start at login on"; exit 1; }
  sleep 0.1
done
if [[ ! -f $entry ]]; then
  kill "$pid"
  echo "no autostart entry after 60 s: the page's desktop start-up step did not reach the host"
  exit 1
fi
grep -q -- '"--minimized"' "$entry" || { echo "the autostart entry does not pass --minimized:"; cat "$entry"; exit 1; }

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[[ $status -eq 0 ]] || { echo "the host ended with $status on SIGTERM"; exit 1; }
echo "first start turned start at login on; SIGTERM ended the host with 0"
