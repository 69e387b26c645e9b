# shellcheck shell=bash disable=SC2154 # root and build_dir come from the script that sources this
# Sourced by run.sh, run-web.sh and install.sh: builds the local cloud and learns its anonymous
# key, starts it on the user's data folder unless one of this user already listens on its port
# (stopping it when the caller ends; another user's listener there is refused), tells which
# backend the front end is to be built against, and builds the desktop program against it.
# Sourcing it makes what the caller builds private (private_build_output).
# Needs: root (the repository), build_dir (the CMake build folder).

cloud="$build_dir/localcloud/tavrel-localcloud"
cloud_port=${TAVREL_CLOUD_PORT:-54321}
if ! [[ $cloud_port =~ ^[0-9]{1,5}$ ]] || ((10#$cloud_port < 1 || 10#$cloud_port > 65535)); then
  echo "make: TAVREL_CLOUD_PORT must be a port number from 1 to 65535, not \"$cloud_port\"" >&2
  exit 2
fi
cloud_port=$((10#$cloud_port))
cloud_url="http://127.0.0.1:$cloud_port"
cloud_data="${XDG_DATA_HOME:-$HOME/.local/share}/kr.brinsek.tavrel/localcloud"

# What these scripts build is this user's alone: the front end is built with the local cloud's
# anonymous key (dist/), and the host packs it into its executable (the build folder). Files
# made from here on are private (umask 077), and folders made earlier are closed to others.
private_build_output() {
  umask 077
  mkdir -p "$build_dir" "$root/dist"
  chmod go-rwx "$build_dir"
  chmod -R go-rwx "$root/dist"
}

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

build_local_cloud() {
  # Only the local cloud is built from this configuration: the callers build the front end
  # afterwards (and configure again) or do not need the desktop program at all.
  TAVREL_FRONT_END_LATER=1 configure
  cmake --build "$build_dir" --target tavrel-localcloud
  # The key belongs to the data folder; a server already on the port is taken to use the same one.
  cloud_key=$("$cloud" --data "$cloud_data" --print-anon-key)
}

# The uids of the programs listening where a connection to 127.0.0.1:port arrives (on that
# address, on any address, or on their IPv6 forms), from the kernel's socket tables.
listener_uids() {
  awk -v port="$(printf '%04X' "$1")" '
    FNR > 1 && $4 == "0A" {
      split($2, at, ":")
      if (at[2] == port && (at[1] == "0100007F" || at[1] == "00000000" ||
          at[1] == "00000000000000000000000000000000" ||
          at[1] == "0000000000000000FFFF00000100007F" ||
          at[1] == "0000000000000000FFFF000000000000")) print $8
    }' /proc/net/tcp /proc/net/tcp6 2>/dev/null | sort -u
}

# A program of another user on the local cloud's port would be sent the app's sign-ins, tokens
# and rows as if it were the local cloud: it is never taken for one.
refuse_another_users_listener() {
  local others
  others=$(listener_uids "$cloud_port" | grep -vx "$(id -u)" | paste -sd, -) || true
  if [[ -n $others ]]; then
    echo "make: a program of another user (uid $others) listens on 127.0.0.1:$cloud_port, where" \
      "the app would find its local cloud; choose another port with TAVREL_CLOUD_PORT." >&2
    exit 1
  fi
}

start_local_cloud() {
  build_local_cloud
  refuse_another_users_listener
  if (exec 3<>"/dev/tcp/127.0.0.1/$cloud_port") 2>/dev/null; then
    echo "make: a local cloud is already listening on 127.0.0.1:$cloud_port; using it."
    return
  fi
  local log_dir="${XDG_STATE_HOME:-$HOME/.local/state}/kr.brinsek.tavrel"
  local log="$log_dir/localcloud.log"
  mkdir -p "$log_dir"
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
  echo "make: local cloud on 127.0.0.1:$cloud_port (log: $log)"
}

# Exports the backend settings of the front end: the local cloud's, unless web/.env names a
# backend of its own (Vite prefers the process's environment to its env files). A front end
# built against the local cloud is marked with its port (build-web.sh), and the desktop program
# that packs it keeps a local cloud answering there.
use_backend_settings() {
  if env_file_sets VITE_SUPABASE_URL && env_file_sets VITE_SUPABASE_ANON_KEY; then
    echo "make: the front end uses the backend that web/.env names."
    unset TAVREL_LOCAL_CLOUD_PORT
  else
    export VITE_SUPABASE_URL="$cloud_url" VITE_SUPABASE_ANON_KEY="$cloud_key" \
      TAVREL_LOCAL_CLOUD_PORT="$cloud_port"
  fi
}

# Builds the front end with the settings of use_backend_settings, then configures again so the
# host finds it, and builds (the given cmake --build arguments, such as targets).
build_desktop_program() {
  bash "$root/scripts/build-web.sh"
  configure
  cmake --build "$build_dir" "$@"
}

private_build_output
