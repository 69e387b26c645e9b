#!/usr/bin/env bash
# Serves the front end in a browser from Vite's development server (on the port TAVREL_WEB_PORT
# names, 5173 by default: web/vite.config.ts), against the local cloud on this machine (started
# as `make run` starts it, on TAVREL_CLOUD_PORT) unless web/.env names a backend of its own. The
# local cloud stops when the server ends.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-build}
[[ $build_dir == /* ]] || build_dir="$root/$build_dir"

# shellcheck source=scripts/localcloud-env.sh
source "$root/scripts/localcloud-env.sh"
start_local_cloud
use_backend_settings
# Vite shows the address to open.
cd "$root/web" && npx vite
