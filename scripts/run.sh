#!/usr/bin/env bash
# Builds and starts the desktop application against the local cloud on this machine:
#   1. builds the local cloud, asks it for the anonymous key of the user's data folder, and starts
#      it on that folder unless one is already listening on its port;
#   2. builds the front end with that server's address and anonymous key, unless web/.env (or
#      .env.local, .env.production, .env.production.local) names a backend of its own;
#   3. builds the host, which packs that front end, and runs it.
# The local cloud stops when the host ends.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-build}
[[ $build_dir == /* ]] || build_dir="$root/$build_dir"
host="$build_dir/host/tavrel"
cloud="$build_dir/localcloud/tavrel-localcloud"
cloud_port=${TAVREL_CLOUD_PORT:-54321}
cloud_url="http://127.0.0.1:$cloud_port"
cloud_data="${XDG_DATA_HOME:-$HOME/.local/share}/kr.brinsek.tavrel/localcloud"

if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
  echo "make run: there is no display here (neither DISPLAY nor WAYLAND_DISPLAY is set), so the" >&2
  echo "desktop window cannot open. Run \`make run-web\` to use the same front end in a browser." >&2
  exit 1
fi

configure() {
  # shellcheck disable=SC2086 # CMAKE_FLAGS holds several flags
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_FLAGS:-} >/dev/null
}

# Whether the front end's own env files set a non-empty value for this setting.
env_file_sets() {
  local name=$1 file
  for file in .env .env.local .env.production .env.production.local; do
    [[ -f "$root/web/$file" ]] &&
      grep -Eq "^[[:space:]]*(export[[:space:]]+)?${name}[[:space:]]*=[[:space:]]*[^[:space:]#]" "$root/web/$file" &&
      return 0
  done
  return 1
}

configure
cmake --build "$build_dir" --target tavrel-localcloud

# The key belongs to the data folder; a server already on the port is taken to use the same one.
cloud_key=$("$cloud" --data "$cloud_data" --print-anon-key)
cloud_pid=""
if (exec 3<>"/dev/tcp/127.0.0.1/$cloud_port") 2>/dev/null; then
  echo "make run: a local cloud is already listening on 127.0.0.1:$cloud_port; using it."
else
  log_dir="${XDG_STATE_HOME:-$HOME/.local/state}/kr.brinsek.tavrel"
  mkdir -p "$log_dir"
  log="$log_dir/localcloud.log"
  # The server prints its key at start: the log is for this user only.
  (umask 077 && : >"$log") && chmod 600 "$log"
  "$cloud" --data "$cloud_data" --port "$cloud_port" >"$log" 2>&1 &
  cloud_pid=$!
  trap 'kill "$cloud_pid" 2>/dev/null; wait "$cloud_pid" 2>/dev/null' EXIT
  for _ in $(seq 1 100); do
    grep -q 'listening on' "$log" 2>/dev/null && break
    kill -0 "$cloud_pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
    sleep 0.1
  done
  echo "make run: local cloud on 127.0.0.1:$cloud_port (log: $log)"
fi

if env_file_sets VITE_SUPABASE_URL && env_file_sets VITE_SUPABASE_ANON_KEY; then
  echo "make run: building the front end against the backend that web/.env names."
  (cd "$root/web" && npm run build)
else
  (cd "$root/web" && VITE_SUPABASE_URL="$cloud_url" VITE_SUPABASE_ANON_KEY="$cloud_key" npm run build)
fi

# Configure again so the host finds the front end just built, then build everything.
configure
cmake --build "$build_dir"

"$host" "$@"
