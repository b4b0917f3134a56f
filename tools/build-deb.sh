#!/usr/bin/env bash
# Builds the Debian package from a Release configuration and prints its path (alone on stdout):
# build-deb/poverka_<version>_<release>_<arch>.deb, where <release> is the system it was built
# on (debian12, debian13). Built on Debian 12 it installs on Debian 12 and 13; built on Debian
# 13, on 13 only. Install it with: sudo apt-get install ./build-deb/poverka_*.deb
# Usage: tools/build-deb.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/deps.sh" build deb >&2
build=${POVERKA_DEB_BUILD_DIR:-$root/build-deb}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPOVERKA_WERROR=OFF \
  -DPOVERKA_BUILD_TESTS=OFF -DPOVERKA_BUILD_BENCH=OFF -DPOVERKA_BUILD_FUZZ=OFF -DPOVERKA_SANITIZE=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >&2
# A stale package of an earlier run must not be mistaken for this one.
rm -f "$build"/poverka_*.deb
(cd "$build" && cpack -G DEB >&2)
deb=$(ls "$build"/poverka_*.deb)
echo "$deb"
