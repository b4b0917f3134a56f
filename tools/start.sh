#!/usr/bin/env bash
# Builds poverka and starts the window. Usage: tools/start.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target poverka_app
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "poverka: no display available. Run this from a desktop session, or try:" >&2
  echo "  xvfb-run -a tools/start.sh    (virtual display, for checking only)" >&2
  exit 1
fi
exec ./build/ui/poverka "$@"
