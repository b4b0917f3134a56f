#!/usr/bin/env bash
# Builds poverka and runs every test, in stages:
#   tests            the build with warnings as errors, then every CTest test,
#                    on a clock ten seconds before a new year
#   sanitizer tests  the core and window tests under ASan (leaks included)
#                    and UBSan, in Berlin's zone before summer time
#   fuzz_parse, fuzz_format
#                    each fuzz target for 30 s from its committed seed corpus;
#                    a finding is written to build-fuzz/ and fails the stage
#   windows          the Windows cross build and its tests under Wine
#                    (tools/windows.sh), only where the machine's Windows Qt
#                    has been built (tools/build-qt-mingw.sh, hours, once);
#                    skipped otherwise
# A failed stage does not stop the later ones. The run ends with one summary:
# each stage with its result and time, and "N passed, M failed". The exit
# status is 0 only if every stage passed or was skipped.
# Usage: tools/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh build test
jobs=$(nproc)
logs=build-logs
mkdir -p "$logs"

# A line on the terminal whenever a stage has been silent for 15 s, so a long
# test or a long compile never looks like a hang.
heartbeat() {
  local stage=$1 log=$2 started=$3 last now quiet
  last=$started
  while sleep 5; do
    now=$(date +%s)
    quiet=$(stat -c %Y "$log" 2>/dev/null || echo "$started")
    ((quiet > last)) && last=$quiet
    if ((now - last >= 15)); then
      echo "   ... $stage: running for $((now - started)) s"
      last=$now
    fi
  done
}

names=() results=() times=()
# Runs one stage; its output goes to the terminal and to build-logs/<stage>.log.
stage() {
  local name=$1
  shift
  local log=$logs/${name// /-}.log started status=0 beat
  started=$(date +%s)
  : >"$log"
  echo "== $name"
  heartbeat "$name" "$log" "$started" &
  beat=$!
  "$@" 2>&1 | tee -a "$log" || status=$?
  kill "$beat" 2>/dev/null
  wait "$beat" 2>/dev/null || true
  names+=("$name")
  times+=($(($(date +%s) - started)))
  if ((status == 0)); then results+=(passed); else results+=(FAILED); fi
  echo "== $name: ${results[-1]} ($log)"
}

# Every test program runs on a clock of its own (tests/clock_for_tests.cpp),
# started at the moment POVERKA_TEST_NOW names. The plain run starts ten
# seconds before a new year; the sanitizer run in Berlin's zone, ten seconds
# before its clocks go forward to summer time.
tests_clock=(POVERKA_TEST_NOW=2026-12-31T23:59:50)
sanitizer_clock=(TZ=Europe/Berlin POVERKA_TEST_NOW=2027-03-28T01:59:50)

tests() {
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOVERKA_BUILD_TESTS=ON \
    -DPOVERKA_WERROR=ON >/dev/null &&
    cmake --build build -j"$jobs" &&
    env "${tests_clock[@]}" ctest --test-dir build --output-on-failure -j"$jobs" --timeout 600
}

sanitizer_tests() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOVERKA_SANITIZE=ON \
    -DPOVERKA_WERROR=ON >/dev/null &&
    cmake --build build-asan -j"$jobs" &&
    env "${sanitizer_clock[@]}" ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir build-asan -L 'core|ui' --output-on-failure -j"$jobs" --timeout 900
}

# libFuzzer's own lines go to the log only; the stage shows its last status
# line and, on a finding, the report.
fuzz() {
  local target=$1 work=build-fuzz/corpus-work/$1 log=$logs/$1.run.log status=0
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DPOVERKA_BUILD_FUZZ=ON \
    -DPOVERKA_BUILD_UI=OFF -DPOVERKA_BUILD_TESTS=OFF -DPOVERKA_WERROR=ON >/dev/null &&
    cmake --build build-fuzz -j"$jobs" --target "$target" || return
  mkdir -p "$work"
  "build-fuzz/fuzz/$target" -max_total_time=30 -max_len=12000 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix=build-fuzz/ -print_final_stats=1 "$work" "fuzz/corpus/$target" >"$log" 2>&1 ||
    status=$?
  if ((status)); then
    tail -n 60 "$log"
  else
    grep -E '^#[0-9]+' "$log" | tail -n 1
    grep -E '^stat::number_of_executed_units' "$log" || true
  fi
  return $status
}

stage "tests" tests
stage "sanitizer tests" sanitizer_tests
stage fuzz_parse fuzz fuzz_parse
stage fuzz_format fuzz fuzz_format
# Qt for Windows is never built here: CI's time limit is this command's.
if [ -f "${POVERKA_MINGW_CACHE:-/var/cache/poverka-mingw}/qt6/lib/cmake/Qt6/Qt6Config.cmake" ]; then
  stage windows bash tools/windows.sh
else
  echo "== windows: skipped, no Qt for Windows on this machine; build it once with tools/build-qt-mingw.sh"
  names+=(windows) results+=(skipped) times+=(0)
fi

echo
echo "== Summary"
passed=0 failed=0 skipped=0
for i in "${!names[@]}"; do
  printf '  %-16s %-7s %4d s\n' "${names[$i]}" "${results[$i]}" "${times[$i]}"
  case ${results[$i]} in
  passed) passed=$((passed + 1)) ;;
  skipped) skipped=$((skipped + 1)) ;;
  *) failed=$((failed + 1)) ;;
  esac
done
if ((skipped)); then
  echo "$passed passed, $failed failed, $skipped skipped"
else
  echo "$passed passed, $failed failed"
fi
((failed == 0))
