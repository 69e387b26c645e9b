#!/usr/bin/env bash
# Installs the built desktop program into a prefix (CMake's install), and removes exactly what
# that install put there. The record of an install is CMake's install manifest plus the folders
# the install created, kept in RECORD (a folder), so that removing leaves every file and folder
# that was there before.
# Usage: install.sh install BUILD_DIR PREFIX RECORD
#        install.sh uninstall RECORD
set -euo pipefail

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

# The start-at-login entry the installed program wrote for itself, when it starts `program`:
# left behind, it would start a program that is gone at every login. An entry that starts
# another copy of the program stays.
remove_start_at_login() {
  local program=$1 name=$2
  local entry=${XDG_CONFIG_HOME:-$HOME/.config}/autostart/$name
  [[ -f $entry ]] || return 0
  local line quoted
  line=$(sed -n 's/^Exec=//p' "$entry" | head -n 1)
  quoted=$(exec_arg "$program")
  if [[ $line == "$quoted" || $line == "$quoted "* ]]; then
    rm -f -- "$entry"
    echo "removed $entry"
  fi
}

uninstall() {
  local record=$1
  [[ -f $record/files ]] || fail "nothing is recorded as installed in $record"
  local path entry_name=""
  # The menu entry and the start-at-login entry share the identifier's file name.
  while IFS= read -r path; do
    if [[ $path == */share/applications/*.desktop ]]; then entry_name=$(basename -- "$path"); fi
  done <"$record/files"
  while IFS= read -r path; do
    [[ -n $path ]] || continue
    if [[ -f $path || -L $path ]]; then
      rm -f -- "$path"
      echo "removed $path"
    fi
    if [[ -n $entry_name ]]; then remove_start_at_login "$path" "$entry_name"; fi
  done <"$record/files"
  # Deepest first, and only when empty: a folder someone has since put a file in stays.
  if [[ -f $record/folders ]]; then
    while IFS= read -r path; do
      if [[ -n $path ]]; then rmdir -- "$path" 2>/dev/null || true; fi
    done < <(sort -r "$record/folders")
  fi
  rm -f -- "$record/files" "$record/folders"
  rmdir -- "$record" 2>/dev/null || true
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
}

case ${1:-} in
  install)
    (($# == 4)) || fail "usage: install.sh install BUILD_DIR PREFIX RECORD"
    install "$2" "${3%/}" "$4"
    ;;
  uninstall)
    (($# == 2)) || fail "usage: install.sh uninstall RECORD"
    uninstall "$2"
    ;;
  *) fail "usage: install.sh install BUILD_DIR PREFIX RECORD | install.sh uninstall RECORD" ;;
esac
