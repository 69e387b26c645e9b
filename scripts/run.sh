#!/usr/bin/env bash
# Starts the desktop application: the host that `make build` built, with the packed front end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
host="$root/build/host/tavrel"

if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "make run: there is no display here (neither DISPLAY nor WAYLAND_DISPLAY is set), so the" >&2
  echo "desktop window cannot open. Run \`make run-web\` to use the same front end in a browser." >&2
  exit 1
fi
if [[ ! -x $host ]]; then
  echo "make run: $host is missing; \`make build\` builds it (it needs the front end in dist/)." >&2
  exit 1
fi
exec "$host" "$@"
