#!/usr/bin/env bash
# Builds poverka and runs every test. Usage: tools/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
jobs="$(nproc)"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600

# The core and window tests again under AddressSanitizer (leaks included)
# and UndefinedBehaviorSanitizer, in their own build folder.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOVERKA_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan -L 'core|ui' --output-on-failure -j"$jobs" --timeout 900

# Each fuzz target for 30 s, starting from its committed seed corpus; what
# it finds is written to build-fuzz/ and fails the run.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DPOVERKA_BUILD_FUZZ=ON \
    -DPOVERKA_BUILD_UI=OFF -DPOVERKA_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$jobs"
for target in fuzz_parse fuzz_format; do
    work="build-fuzz/corpus-work/$target"
    mkdir -p "$work"
    "build-fuzz/fuzz/$target" -max_total_time=30 -max_len=12000 -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix=build-fuzz/ -print_final_stats=1 "$work" "fuzz/corpus/$target"
done
