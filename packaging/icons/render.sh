#!/usr/bin/env bash
# Renders the hicolor PNGs from the program's SVG icon. Run after changing the SVG and commit the
# PNGs, so that building and packaging need no SVG renderer.
# Usage: packaging/icons/render.sh [icon.svg]   (needs rsvg-convert from librsvg2-bin)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
src=${1:-}
if [ -z "$src" ]; then
  # The window's own icon is the one source when it exists; the menu must show the same picture.
  if [ -f "$root/ui/resources/poverka.svg" ]; then src=$root/ui/resources/poverka.svg; else src=$here/poverka.svg; fi
fi
if [ "$(realpath "$src")" != "$here/poverka.svg" ]; then cp "$src" "$here/poverka.svg"; fi
for size in 16 32 48 256; do
  rsvg-convert --width "$size" --height "$size" --keep-aspect-ratio "$here/poverka.svg" -o "$here/poverka-$size.png"
done
echo "rendered from $src"
