#!/usr/bin/env bash
# `make install` as a new user runs it, in a fresh copy of the sources with no web/.env, into a
# fresh prefix and home; then the installed program, started with no local cloud running, starts
# the one installed beside it (once another user's program has left its address, which it never
# takes for the local cloud), shows the sign-in screen, and a sign-in through its sign-in window
# completes against that cloud; quitting ends the cloud with the program, and `make uninstall`
# leaves the prefix as it was.
# Usage: installed_app_test.sh install SOURCE_DIR WORK_DIR EXCLUDED_BUILD_DIR
#        installed_app_test.sh run WORK_DIR  (inside scripts/session.sh: a display and a keyring)
# The two steps share WORK_DIR; `run` removes it when it passes.
set -euo pipefail

fail() {
  echo "$*"
  exit 1
}

# Waits for a condition (a command) while the program it depends on runs; the limit only keeps
# a broken run from hanging, it is not a measure of speed.
wait_for() {
  local what=$1 limit=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || fail "timed out waiting for $what"
    sleep 0.2
  done
}

answers() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

# The user's folders of a new account: everything under HOME, as a desktop session leaves it.
use_fresh_home() {
  export HOME=$work/home XDG_RUNTIME_DIR=$work/run
  unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME TAVREL_ROOT
  unset VITE_SUPABASE_URL VITE_SUPABASE_ANON_KEY TAVREL_LOCAL_CLOUD_PORT
}

install_step() {
  local source=$1 excluded=$2
  rm -rf "$work"
  mkdir -p "$work/src" "$work/home" "$work/prefix"
  mkdir -m 700 "$work/run"
  # The sources as a clone has them: no build, no built front end, no backend settings.
  local exclude=(--exclude=./.git --exclude=./build --exclude=./dist --exclude=./.dist-fingerprint
    --exclude=./web/node_modules --exclude=./web/.vite --exclude='./web/.env'
    --exclude='./web/.env.local' --exclude='./web/.env.production'
    --exclude='./web/.env.production.local')
  if [[ $excluded == "$source"/* ]]; then exclude+=("--exclude=./${excluded#"$source"/}"); fi
  tar -C "$source" "${exclude[@]}" -cf - . | tar -C "$work/src" -xf -
  ln -s "$(readlink -f "$source/web/node_modules")" "$work/src/web/node_modules"

  # A port of its own below the ephemeral range, with nothing listening on it.
  for _ in $(seq 1 100); do
    port=$((20000 + RANDOM % 12000))
    answers || break
  done
  echo "$port" >"$work/port"

  use_fresh_home
  echo "make install into $work/prefix (local cloud port $port)"
  if ! TAVREL_CLOUD_PORT=$port CMAKE_BUILD_PARALLEL_LEVEL=3 \
    make -C "$work/src" install PREFIX="$work/prefix" >"$work/install.log" 2>&1; then
    tail -n 40 "$work/install.log"
    fail "make install failed"
  fi

  grep -q "connect-src 'self' http://127.0.0.1:$port ws://127.0.0.1:$port" "$work/src/dist/index.html" ||
    fail "the installed front end is not built against the local cloud on port $port"
  local id=kr.brinsek.tavrel prefix=$work/prefix
  local expected="./bin/tavrel
./bin/tavrel-localcloud
./share/applications/$id.desktop
./share/icons/hicolor/128x128/apps/$id.png
./share/icons/hicolor/128x128@2/apps/$id.png
./share/icons/hicolor/32x32/apps/$id.png"
  local actual
  actual=$(cd "$prefix" && find . -type f | LC_ALL=C sort)
  [[ $actual == "$expected" ]] || fail "installed files differ from the expected list:
$(diff <(echo "$expected") <(echo "$actual"))"
  # The program carries the key of this user's data folder.
  [[ $(stat -c %a "$prefix/bin/tavrel") == 700 ]] ||
    fail "the installed program is mode $(stat -c %a "$prefix/bin/tavrel"), not 700"
  [[ -f $HOME/.local/share/$id/localcloud/jwt-secret ]] ||
    fail "the install did not make the local cloud's secret in the user's data folder"
  echo "installed: the program, the local cloud beside it, the menu entry and the icons"
}

# The window named exactly so, shown and wider than a tray icon's tooltip.
window_named() {
  local window
  for window in $(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null); do
    local width
    width=$(xdotool getwindowgeometry --shell "$window" | sed -n 's/^WIDTH=//p')
    if ((width > 300)); then
      echo "$window"
      return
    fi
  done
}

shows() { [[ -n $(window_named "$1") ]]; }
gone() { ! shows "$1"; }

# The pointer to a share of the window's width and height.
point_at() {
  local window=$1 fx=$2 fy=$3 X Y WIDTH HEIGHT
  eval "$(xdotool getwindowgeometry --shell "$window" | grep -E '^(X|Y|WIDTH|HEIGHT)=')"
  xdotool mousemove "$(awk "BEGIN { print int($X + $WIDTH * $fx) }")" \
    "$(awk "BEGIN { print int($Y + $HEIGHT * $fy) }")"
}

# On the sign-in screen "Google(으)로 계속", then the local cloud's development sign-in page in
# the sign-in window, filled in with the keyboard as a user would; the page then holds a session
# of the local cloud.
sign_in() {
  local email=installed@example.com main signin=""
  wait_for "the main window" 120 shows Tavrel
  main=$(window_named Tavrel)
  local deadline=$((SECONDS + 120))
  # The page may still be loading: the button is clicked until the sign-in window opens.
  until [[ -n $signin ]]; do
    ((SECONDS < deadline)) || fail "no sign-in window: the sign-in screen did not show its button"
    point_at "$main" 0.5 0.5
    xdotool click 1
    for _ in $(seq 1 25); do
      signin=$(window_named "Tavrel 로그인")
      [[ -n $signin ]] && break
      sleep 0.2
    done
  done
  # Keys go to the window under the pointer: there is no window manager.
  point_at "$signin" 0.98 0.98
  xdotool windowfocus --sync "$signin" 2>/dev/null || true
  sleep 1
  xdotool key Tab type --delay 30 "$email"
  xdotool key Tab type --delay 30 "Installed User"
  xdotool key Return
  wait_for "the sign-in window to close" 120 gone "Tavrel 로그인"
  local query="SELECT count(*) FROM auth_sessions s JOIN auth_users u ON u.id = s.user_id
    WHERE u.email = '$email' AND s.ended = 0"
  signed_in() { (($(sqlite3 -readonly "$data/localcloud.db" "$query") >= 1)); }
  wait_for "a session of $email in the local cloud" 60 signed_in
}

# The installed program's children that run the local cloud installed beside it.
cloud_of() {
  local child
  for child in $(pgrep -P "$1" || true); do
    if [[ $(readlink "/proc/$child/exe" 2>/dev/null) == "$work/prefix/bin/tavrel-localcloud" ]]; then
      echo "$child"
    fi
  done
}

has_cloud() { [[ -n $(cloud_of "$pid") ]]; }

run_step() {
  [[ -n ${DISPLAY:-} ]] || fail "needs a display: run inside scripts/session.sh"
  [[ -f $work/port ]] || fail "nothing installed in $work: run the install step first"
  port=$(cat "$work/port")
  use_fresh_home
  local id=kr.brinsek.tavrel program=$work/prefix/bin/tavrel
  local data=$HOME/.local/share/$id/localcloud log=$HOME/.local/state/$id/localcloud.log
  ! answers || fail "something already listens on 127.0.0.1:$port"

  pid="" foreign=""
  trap 'for child in $pid $foreign; do kill "$child" 2>/dev/null; done' EXIT

  # Another user's program on the address first, where the machine lets this test be another
  # user: the program starts no cloud beside it and says why.
  if [[ $(id -u) == 0 ]]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups node -e \
      "require('net').createServer(s => s.destroy()).listen($port, '127.0.0.1')" &
    foreign=$!
    wait_for "the other user's listener" 30 answers
  fi

  mkdir -p "$work/elsewhere"
  (cd "$work/elsewhere" && exec "$program") >"$work/host.log" 2>&1 &
  pid=$!
  if [[ -n $foreign ]]; then
    wait_for "the word that another user holds the address" 120 \
      grep -q "127.0.0.1:$port 주소를 다른 사용자의 프로그램이 쓰고 있어" "$work/host.log"
    [[ -z $(cloud_of "$pid") ]] || fail "a local cloud started beside another user's listener"
    kill "$foreign"
    wait "$foreign" 2>/dev/null || true
    foreign=""
  fi

  # The address is free: the program's own local cloud starts, as its child.
  wait_for "the local cloud beside the program" 120 has_cloud
  local cloud
  cloud=$(cloud_of "$pid")
  wait_for "the local cloud to answer" 60 answers
  [[ $(stat -c %a "$log") == 600 ]] || fail "the local cloud's log is mode $(stat -c %a "$log")"
  # The cloud listens before it writes its first line, so the line may come after the answer.
  wait_for "the local cloud's first line in its log" 60 grep -q "listening on http://127.0.0.1:$port" "$log"
  # Nothing of the program's own is held open by the cloud (the single-instance lock above all).
  local held
  held=$(find "/proc/$cloud/fd" -mindepth 1 -printf '%l\n' 2>/dev/null | grep -F "$XDG_RUNTIME_DIR" || true)
  [[ -z $held ]] || fail "the local cloud holds the program's files: $held"

  sign_in
  # The page's first run turned start at login on, for the installed program.
  local entry=$HOME/.config/autostart/$id.desktop
  wait_for "the start-at-login entry" 60 test -f "$entry"
  grep -qFx "Exec=\"$program\" \"--minimized\"" "$entry" ||
    fail "the start-at-login entry does not start the installed program: $(grep '^Exec=' "$entry")"

  kill -TERM "$pid"
  local status=0
  wait "$pid" || status=$?
  pid=""
  [[ $status -eq 0 ]] || fail "the program ended with $status on SIGTERM"
  wait_for "the local cloud to end with the program" 60 test ! -e "/proc/$cloud"

  make -C "$work/src" uninstall >/dev/null
  [[ -z $(cd "$work/prefix" && find . -mindepth 1) ]] || fail "uninstall left files behind"
  [[ ! -e $entry ]] ||
    fail "uninstall left the start-at-login entry of the program it removed"
  [[ -f $data/localcloud.db ]] || fail "uninstall took the local cloud's data along"
  rm -rf "$work"
  echo "the installed program started its local cloud, signed in, and left nothing behind"
}

case ${1:-} in
  install)
    (($# == 4)) || fail "usage: installed_app_test.sh install SOURCE_DIR WORK_DIR BUILD_DIR"
    work=$3
    install_step "$2" "$4"
    ;;
  run)
    (($# == 2)) || fail "usage: installed_app_test.sh run WORK_DIR"
    work=$2
    run_step
    ;;
  *) fail "usage: installed_app_test.sh install SOURCE_DIR WORK_DIR BUILD_DIR | run WORK_DIR" ;;
esac
