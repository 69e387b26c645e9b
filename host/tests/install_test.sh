#!/usr/bin/env bash
# `make install` into a temporary prefix that already holds the user's own files: exactly the
# program, the local cloud, its desktop entry and its icons arrive; the entry validates; the
# start-at-login entry of the program `make run` runs from this build passes to the installed
# program; the installed program starts from another folder with nothing of the source or build
# tree, its window carries the entry's window class and the start-at-login entry it writes names
# the installed program; uninstalling leaves the prefix as it was, gives the start-at-login entry
# back to the build's program that had it, or takes the installed program's entry along, but
# leaves one that starts another copy. Bad input is refused and changes nothing.
# Usage: install_test.sh SOURCE_DIR BUILD_DIR  (inside scripts/session.sh: it needs a display)
set -euo pipefail
root=$1
build=$2
[[ -n ${DISPLAY:-} ]] || { echo "needs a display: run inside scripts/session.sh"; exit 1; }

work=$(mktemp -d)
pid=""
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "$*"
  exit 1
}
installer() { bash "$root/scripts/install.sh" "$@"; }

id=kr.brinsek.tavrel
prefix="$work/my prefix" # a space: the entry must quote the program's path
record=$work/record
mkdir -p "$prefix/bin" "$prefix/share/applications"
printf '#!/bin/sh\n' >"$prefix/bin/other-tool"
snapshot() { (cd "$prefix" && find . | LC_ALL=C sort); }
before=$(snapshot)

# Refused: a relative prefix, and removing when nothing was installed.
cd "$work"
installer install "$build" "relative/prefix" "$record" 2>"$work/err" && fail "a relative prefix was accepted"
grep -q 'absolute path' "$work/err" || fail "unclear refusal: $(cat "$work/err")"
[[ ! -e relative && ! -e $record ]] || fail "a refused install left something behind"
installer uninstall "$record" 2>"$work/err" && fail "uninstall with nothing installed succeeded"
grep -q 'nothing is recorded' "$work/err" || fail "unclear refusal: $(cat "$work/err")"

# The user's folders, fresh.
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache \
  XDG_RUNTIME_DIR=$work/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
autostart=$XDG_CONFIG_HOME/autostart/$id.desktop
program_exec="\"$prefix/bin/tavrel\""

# Start at login as `make run` left it: the entry starts this build's program.
build_program=$(realpath "$build/host/tavrel")
make_run_entry="[Desktop Entry]
Type=Application
Name=Tavrel
Exec=\"$build_program\" \"--minimized\"
X-GNOME-Autostart-enabled=true
X-Kept-By-The-Install=yes"
mkdir -p "$(dirname "$autostart")"
printf '%s\n' "$make_run_entry" >"$autostart"

# Installing twice (a rebuild reinstalled) gives the same files; the uninstall at the end then
# still restores the prefix.
installer install "$build" "$prefix" "$record" >/dev/null
installer install "$build" "$prefix" "$record" >/dev/null
[[ $(cat "$autostart") == "${make_run_entry/"Exec=\"$build_program\""/"Exec=$program_exec"}" ]] ||
  fail "the start-at-login entry did not pass to the installed program, as it was otherwise:
$(cat "$autostart")"
expected="./bin/other-tool
./bin/tavrel
./bin/tavrel-localcloud
./share/applications/$id.desktop
./share/icons/hicolor/128x128/apps/$id.png
./share/icons/hicolor/128x128@2/apps/$id.png
./share/icons/hicolor/32x32/apps/$id.png"
actual=$(cd "$prefix" && find . -type f | LC_ALL=C sort)
[[ $actual == "$expected" ]] || fail "installed files differ from the expected list:
$(diff <(echo "$expected") <(echo "$actual"))"
for icon in 32x32 128x128 128x128@2x; do
  cmp -s "$root/host/icons/$icon.png" "$prefix/share/icons/hicolor/${icon/@2x/@2}/apps/$id.png" ||
    fail "the installed $icon icon is not the host's"
done

entry=$prefix/share/applications/$id.desktop
desktop-file-validate "$entry" || fail "the desktop entry does not validate"
field() { sed -n "s/^$1=//p" "$entry"; }
[[ $(field Exec) == "$program_exec" ]] || fail "Exec is $(field Exec), not $program_exec"
[[ $(field Icon) == "$id" ]] || fail "Icon is $(field Icon), not $id"

# The installed program, from an unrelated folder, in the fresh user's folders: its page's first
# run turns start at login on, writing the program's own entry.
rm "$autostart"
mkdir "$work/elsewhere"
cd "$work/elsewhere"
env -u TAVREL_ROOT "$prefix/bin/tavrel" --minimized &
pid=$!
for _ in $(seq 1 600); do
  [[ -f $autostart ]] && break
  kill -0 "$pid" 2>/dev/null || fail "the installed program ended before its page turned start at login on"
  sleep 0.1
done
[[ -f $autostart ]] || fail "no start-at-login entry after 60 s: the installed program's page did not run"
grep -qFx "Exec=$program_exec \"--minimized\"" "$autostart" ||
  fail "the start-at-login entry does not start the installed program: $(grep '^Exec=' "$autostart")"

window=$(xdotool search --pid "$pid" --name '^Tavrel$' | head -n 1)
[[ -n $window ]] || fail "no main window of the installed program"
wm_class=$(xprop -id "$window" WM_CLASS | sed -n 's/.*= "[^"]*", "\([^"]*\)"$/\1/p')
[[ $wm_class == "$(field StartupWMClass)" ]] ||
  fail "the window's class $wm_class is not the entry's StartupWMClass $(field StartupWMClass)"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[[ $status -eq 0 ]] || fail "the installed program ended with $status on SIGTERM"

installer uninstall "$record" >/dev/null
[[ $(snapshot) == "$before" ]] || fail "uninstall did not restore the prefix:
$(diff <(echo "$before") <(snapshot))"
[[ ! -e $record ]] || fail "uninstall left its record"
# The entry, which the install took over from the build's program, goes back to it.
[[ $(cat "$autostart") == "$make_run_entry" ]] ||
  fail "uninstall did not give the start-at-login entry back to the build's program:
$(cat "$autostart")"

# With nothing to give back, the installed program's own entry goes with it.
rm "$autostart"
installer install "$build" "$prefix" "$record" >/dev/null
printf '[Desktop Entry]\nType=Application\nName=Tavrel\nExec=%s "--minimized"\n' "$program_exec" \
  >"$autostart"
installer uninstall "$record" >/dev/null
[[ ! -e $autostart ]] || fail "uninstall left the start-at-login entry of the program it removed"

# A start-at-login entry that starts another copy of the program is not the install's to remove.
installer install "$build" "$prefix" "$record" >/dev/null
other_entry="[Desktop Entry]
Type=Application
Name=Tavrel
Exec=\"$work/elsewhere/tavrel\" \"--minimized\""
printf '%s\n' "$other_entry" >"$autostart"
installer uninstall "$record" >/dev/null
[[ -f $autostart && $(cat "$autostart") == "$other_entry" ]] ||
  fail "uninstall removed or changed a start-at-login entry of another copy of the program"
echo "installed, validated, started from another folder and uninstalled without a trace"
