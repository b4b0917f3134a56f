#!/usr/bin/env bash
# Builds poverka and starts the window.
# Usage: tools/start.sh [--xvfb] [program arguments]
#   --xvfb   start it on a virtual display (Xvfb, installed if missing), to
#            check on a machine without a desktop that it builds and opens its
#            window; nothing is visible, Ctrl+C stops it
# Installs only what building and running need (tools/deps.sh build), so the
# first run downloads packages; later runs only rebuild what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

xvfb=no
if [ "${1:-}" = --xvfb ]; then
  xvfb=yes
  shift
fi

# Before anything is installed or built: without a display there is nothing
# to start the window on.
if [ $xvfb = no ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] &&
  [ -z "${QT_QPA_PLATFORM:-}" ]; then
  cat >&2 <<'EOF'
start: no display (DISPLAY and WAYLAND_DISPLAY are not set), so the window
cannot open. Run tools/start.sh in a terminal of your desktop session, or, to
check that the program builds and opens its window on a virtual display:
  tools/start.sh --xvfb
EOF
  exit 1
fi

if [ $xvfb = yes ]; then
  bash tools/deps.sh build xvfb
else
  bash tools/deps.sh build
fi
# The tests' packages are not installed here, so their targets stay out.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOVERKA_BUILD_TESTS=OFF \
  -DPOVERKA_WERROR=OFF >/dev/null
cmake --build build -j"$(nproc)" --target poverka_app

if [ $xvfb = yes ]; then
  echo "start: the window opens on a virtual display; nothing is visible. Ctrl+C stops it." >&2
  unset WAYLAND_DISPLAY QT_QPA_PLATFORM
  exec xvfb-run -a -s "-screen 0 1280x1024x24" ./build/ui/poverka "$@"
fi
exec ./build/ui/poverka "$@"
