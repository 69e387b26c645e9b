#!/usr/bin/env bash
# Builds and starts the desktop application against the local cloud on this machine:
#   1. builds the local cloud, asks it for the anonymous key of the user's data folder, and starts
#      it on that folder unless one is already listening on its port;
#   2. builds the front end with that server's address and anonymous key, unless web/.env (or
#      .env.local, .env.production, .env.production.local) names a backend of its own, and only
#      when its sources or settings changed since the last build;
#   3. builds the host, which packs that front end, and runs it.
# The local cloud stops when the host ends.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-build}
[[ $build_dir == /* ]] || build_dir="$root/$build_dir"
host="$build_dir/host/tavrel"

if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "make run: there is no display here (neither DISPLAY nor WAYLAND_DISPLAY is set), so the" >&2
  echo "desktop window cannot open. Run \`make run-web\` to use the same front end in a browser." >&2
  exit 1
fi

# shellcheck source=scripts/localcloud-env.sh
source "$root/scripts/localcloud-env.sh"
start_local_cloud
use_backend_settings
# shellcheck disable=SC2119 # everything is built: no arguments for cmake --build
build_desktop_program

"$host" "$@"
