#!/usr/bin/env bash
# Renders the hicolor PNGs from the window's SVG icon (ui/resources/poverka.svg). Run it after
# the SVG changes and commit the PNGs, so that building and packaging need no SVG renderer.
# Usage: packaging/icons/render.sh [icon.svg]   (needs rsvg-convert from librsvg2-bin)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
# The window's icon is the one source: the menu and the window show the same picture.
src=${1:-$root/ui/resources/poverka.svg}
for size in 16 32 48 256; do
  rsvg-convert --width "$size" --height "$size" --keep-aspect-ratio "$src" -o "$here/poverka-$size.png"
done
echo "rendered from $src"
