#!/usr/bin/env bash
# Starts the desktop application: the local cloud (data in the user's data folder) unless one is
# already listening on its port, then the host that `make build` built, with the packed front end.
# The local cloud stops when the host ends.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
host="$root/build/host/tavrel"
cloud="$root/build/localcloud/tavrel-localcloud"
cloud_port=${TAVREL_CLOUD_PORT:-54321}

if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "make run: there is no display here (neither DISPLAY nor WAYLAND_DISPLAY is set), so the" >&2
  echo "desktop window cannot open. Run \`make run-web\` to use the same front end in a browser." >&2
  exit 1
fi
for program in "$host" "$cloud"; do
  if [[ ! -x $program ]]; then
    echo "make run: $program is missing; \`make build\` builds it (it needs the front end in dist/)." >&2
    exit 1
  fi
done

cloud_pid=""
if (exec 3<>"/dev/tcp/127.0.0.1/$cloud_port") 2>/dev/null; then
  echo "make run: a local cloud is already listening on 127.0.0.1:$cloud_port; using it."
else
  log_dir="${XDG_STATE_HOME:-$HOME/.local/state}/kr.brinsek.tavrel"
  mkdir -p "$log_dir"
  "$cloud" --port "$cloud_port" >"$log_dir/localcloud.log" 2>&1 &
  cloud_pid=$!
  trap 'kill "$cloud_pid" 2>/dev/null; wait "$cloud_pid" 2>/dev/null' EXIT
  for _ in $(seq 1 100); do
    grep -q 'listening on' "$log_dir/localcloud.log" 2>/dev/null && break
    kill -0 "$cloud_pid" 2>/dev/null || { cat "$log_dir/localcloud.log" >&2; exit 1; }
    sleep 0.1
  done
  echo "make run: local cloud on 127.0.0.1:$cloud_port (log: $log_dir/localcloud.log)"
fi

"$host" "$@"
