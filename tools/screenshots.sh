#!/usr/bin/env bash
# Saves a picture of each page of the window: docs/page1.png ("Расчет
# погрешностей"), docs/page2.png ("Отчет") and docs/page3.png ("Архив"). Runs the program under Xvfb
# at 96 dpi with Russian number settings (comma separator).
# Usage: tools/screenshots.sh [build-dir]    (default: build)
# xwininfo reads the Cyrillic caption only in a UTF-8 locale, hence C.UTF-8.
# POVERKA_SHOW_PAGE=2 (3) makes the program open on its second (third) page;
# it exists for this script only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
exe=$build/ui/poverka
[ -x "$exe" ] || { echo "screenshots: $exe not built" >&2; exit 1; }

if [ -z "${POVERKA_SCREENSHOT_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" \
    env POVERKA_SCREENSHOT_DISPLAY=1 "$0" "$build"
fi

# The caption, whatever version it names.
title="Поверка RK371_2005 v"
state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
shoot() {
  local page=$1 out=$2 id="" pid
  # A journal folder and records of its own: the killed runs leave nothing in the user's.
  XDG_STATE_HOME=$state XDG_DATA_HOME=$state POVERKA_SHOW_PAGE=$page LC_NUMERIC=ru_RU.UTF-8 QT_QPA_PLATFORM=xcb "$exe" &
  pid=$!
  for _ in $(seq 100); do
    id=$(LC_ALL=C.UTF-8 xwininfo -root -tree | awk -v t="\"$title" 'index($0, t) { print $1; exit }')
    [ -n "$id" ] && break
    sleep 0.1
  done
  [ -n "$id" ] || { echo "screenshots: window did not appear" >&2; kill "$pid"; exit 1; }
  # Let the first ticks replace the start texts of the result fields.
  sleep 1.5
  import -window "$id" "$out"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "saved $out ($(identify -format '%wx%h' "$out"))"
}
shoot 1 "$root/docs/page1.png"
shoot 2 "$root/docs/page2.png"
shoot 3 "$root/docs/page3.png"
