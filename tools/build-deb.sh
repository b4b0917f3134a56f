#!/usr/bin/env bash
# Builds the Debian package from a Release configuration and prints its path (alone on stdout).
# Usage: tools/build-deb.sh        (run tools/deps.sh once before)
# Install the result with: sudo apt-get install ./build-deb/poverka_1.0.0_<arch>.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${POVERKA_DEB_BUILD_DIR:-$root/build-deb}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPOVERKA_BUILD_TESTS=OFF -DPOVERKA_BUILD_BENCH=OFF -DPOVERKA_BUILD_FUZZ=OFF -DPOVERKA_SANITIZE=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >&2
# A stale package of an earlier run must not be mistaken for this one.
rm -f "$build"/poverka_*.deb
(cd "$build" && cpack -G DEB >&2)
deb=$(ls "$build"/poverka_*.deb)
echo "$deb"
