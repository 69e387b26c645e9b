#!/usr/bin/env bash
# Builds the desktop program to install, installs it into a prefix (CMake's install), and removes
# exactly what that install put there. The record of an install is CMake's install manifest plus
# the folders the install created, kept in RECORD (a folder), so that removing leaves every file
# and folder that was there before.
# The program is built as `make run` builds it: against the local cloud on this machine (its
# address and the anonymous key of the user's data folder), unless web/.env names a backend of
# its own; the local cloud is installed beside it, and the program starts it when nothing answers
# at its address. A start-at-login entry that starts the program `make run` runs from this build
# passes to the installed program, and gets back what it was when the install is removed.
# Usage: install.sh build BUILD_DIR
#        install.sh install BUILD_DIR PREFIX RECORD
#        install.sh uninstall RECORD
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

fail() {
  echo "install: $*" >&2
  exit 1
}

# One argument of a desktop entry's Exec line as the program writes it: quoted, with \ " ` $
# escaped and % doubled, then with every backslash doubled as any string value of the file.
exec_arg() {
  local text=$1
  text=${text//\\/\\\\}
  text=${text//\"/\\\"}
  text=${text//\`/\\\`}
  text=${text//\$/\\\$}
  text=${text//%/%%}
  text="\"$text\""
  printf '%s' "${text//\\/\\\\}"
}

start_at_login_entry() {
  echo "${XDG_CONFIG_HOME:-$HOME/.config}/autostart/$1"
}

# Whether the entry starts `program`, its Exec written as the program writes its own.
entry_starts() {
  local entry=$1 program=$2
  [[ -f $entry ]] || return 1
  local line quoted
  line=$(sed -n 's/^Exec=//p' "$entry" | head -n 1)
  quoted=$(exec_arg "$program")
  [[ $line == "$quoted" || $line == "$quoted "* ]]
}

# The start-at-login entry of the program that `make run` runs from this build passes to the
# installed program (the same program, installed): its Exec starts the installed one, everything
# else in it stays. The entry as it was, and the program it started, are kept in the record.
take_over_start_at_login() {
  local build_program=$1 installed=$2 name=$3 record=$4
  local entry
  entry=$(start_at_login_entry "$name")
  entry_starts "$entry" "$build_program" || return 0
  cp -p -- "$entry" "$record/start-at-login"
  printf '%s\n' "$build_program" >"$record/start-at-login-program"
  local from to line rewritten=""
  from="Exec=$(exec_arg "$build_program")"
  to="Exec=$(exec_arg "$installed")"
  local next
  next=$(mktemp "$entry.XXXXXX")
  while IFS= read -r line || [[ -n $line ]]; do
    if [[ -z $rewritten && ($line == "$from" || $line == "$from "*) ]]; then
      line="$to${line#"$from"}"
      rewritten=yes
    fi
    printf '%s\n' "$line"
  done <"$entry" >"$next"
  chmod --reference="$entry" -- "$next"
  mv -- "$next" "$entry"
  echo "start at login now starts $installed"
}

# The start-at-login entry, when it starts the program being removed: left behind, it would
# start a program that is gone at every login. It gets back what it was before the install took
# it over, while the program it started then is still there; otherwise it goes. An entry that
# starts another copy of the program stays.
restore_start_at_login() {
  local program=$1 name=$2 record=$3
  local entry
  entry=$(start_at_login_entry "$name")
  entry_starts "$entry" "$program" || return 0
  if [[ -f $record/start-at-login && -x $(cat "$record/start-at-login-program") ]]; then
    cp -p -- "$record/start-at-login" "$entry"
    echo "start at login starts $(cat "$record/start-at-login-program") again"
  else
    rm -f -- "$entry"
    echo "removed $entry"
  fi
}

# From the record: the installed program and the file name of its entries (the menu entry and
# the start-at-login entry share the identifier's file name).
read_record() {
  local record=$1 path
  program="" entry_name=""
  while IFS= read -r path; do
    if [[ $path == */share/applications/*.desktop ]]; then entry_name=$(basename -- "$path"); fi
    if [[ $path == */bin/tavrel ]]; then program=$path; fi
  done <"$record/files"
}

uninstall() {
  local record=$1
  [[ -f $record/files ]] || fail "nothing is recorded as installed in $record"
  local path program entry_name
  read_record "$record"
  while IFS= read -r path; do
    [[ -n $path ]] || continue
    if [[ -f $path || -L $path ]]; then
      rm -f -- "$path"
      echo "removed $path"
    fi
  done <"$record/files"
  if [[ -n $program && -n $entry_name ]]; then
    restore_start_at_login "$program" "$entry_name" "$record"
  fi
  # Deepest first, and only when empty: a folder someone has since put a file in stays.
  if [[ -f $record/folders ]]; then
    while IFS= read -r path; do
      if [[ -n $path ]]; then rmdir -- "$path" 2>/dev/null || true; fi
    done < <(sort -r "$record/folders")
  fi
  rm -f -- "$record/files" "$record/folders" "$record/start-at-login" \
    "$record/start-at-login-program"
  rmdir -- "$record" 2>/dev/null || true
}

build() {
  build_dir=$1
  [[ $build_dir == /* ]] || build_dir="$root/$build_dir"
  # shellcheck source=scripts/localcloud-env.sh
  source "$root/scripts/localcloud-env.sh"
  build_local_cloud
  use_backend_settings
  build_desktop_program --target tavrel tavrel-localcloud
}

install() {
  local build=$1 prefix=$2 record=$3
  [[ $prefix == /* ]] || fail "the prefix must be an absolute path: $prefix"
  [[ -f $build/cmake_install.cmake ]] || fail "no build in $build: run make build first"
  [[ -x $build/host/tavrel ]] || fail "no desktop program in $build: the front end was not built"
  if [[ -f $record/files ]]; then
    echo "install: removing the previous install first"
    uninstall "$record"
  fi

  before=$(mktemp)
  trap 'rm -f "$before"' EXIT
  if [[ -d $prefix ]]; then find "$prefix" -type d >"$before" 2>/dev/null || true; fi

  cmake --install "$build" --prefix "$prefix" --strip

  mkdir -p "$record"
  # CMake ends its manifest without a line break; the record gets one, so every line is read.
  awk 1 "$build/install_manifest.txt" >"$record/files"
  # The folders the install created: every parent of an installed file up to the prefix, and
  # the prefix itself, that did not exist before.
  local file dir
  while IFS= read -r file; do
    dir=$(dirname -- "$file")
    while [[ $dir == "$prefix"/* ]]; do
      echo "$dir"
      dir=$(dirname -- "$dir")
    done
    echo "$prefix"
  done <"$record/files" | sort -u | comm -23 - <(sort -u "$before") >"$record/folders"

  local program entry_name
  read_record "$record"
  if [[ -n $program && -n $entry_name ]]; then
    take_over_start_at_login "$(realpath -- "$build/host/tavrel")" "$program" "$entry_name" \
      "$record"
  fi
}

case ${1:-} in
  build)
    (($# == 2)) || fail "usage: install.sh build BUILD_DIR"
    build "$2"
    ;;
  install)
    (($# == 4)) || fail "usage: install.sh install BUILD_DIR PREFIX RECORD"
    install "$2" "${3%/}" "$4"
    ;;
  uninstall)
    (($# == 2)) || fail "usage: install.sh uninstall RECORD"
    uninstall "$2"
    ;;
  *) fail "usage: install.sh build BUILD_DIR | install.sh install BUILD_DIR PREFIX RECORD | install.sh uninstall RECORD" ;;
esac
