#!/usr/bin/env bash
# Cross-builds poverka for 64-bit Windows with MinGW-w64 and runs its tests
# under Wine, in stages:
#   core tests     the core's tests (calc_tests), built for Windows, under Wine
#   platform calls the atomic writer and the records' folder, file and rename
#                  calls of Windows (atomic_file_tests, local_disk_tests)
#   same digits    the core's number texts for a fixed set of inputs
#                  (calc_golden), Linux build against Windows build: no line
#                  may differ
# Needs the Windows libraries in the cache folder (POVERKA_MINGW_CACHE,
# default /var/cache/poverka-mingw); builds them when missing with
# tools/build-qt-mingw.sh, which takes hours the first time. With --core
# only GoogleTest is built and Qt is not needed.
# The run ends with each stage's result and "N passed, M failed"; the exit
# status is 0 only if every stage passed.
# Usage: tools/windows.sh [--core] [-jN]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cache=${POVERKA_MINGW_CACHE:-/var/cache/poverka-mingw}
export POVERKA_MINGW_CACHE=$cache
jobs=-j$(nproc)
core=0
for a in "$@"; do
  case $a in
  --core) core=1 ;;
  -j*) jobs=$a ;;
  *) echo "usage: $0 [--core] [-jN]" >&2; exit 2 ;;
  esac
done

bash tools/deps.sh windows
if ((core)); then
  [ -f "$cache/googletest/lib/libgtest.a" ] || tools/build-qt-mingw.sh --googletest-only "$jobs"
else
  [ -f "$cache/qt6/lib/cmake/Qt6/Qt6Config.cmake" ] || tools/build-qt-mingw.sh "$jobs"
fi

# A Wine prefix of its own beside the cache: no dialogs, no Mono or Gecko,
# MinGW's runtime DLLs (libstdc++, libgcc, winpthread) found on WINEPATH.
export WINEPREFIX=${POVERKA_WINEPREFIX:-$cache/wine} WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
runtime=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")
winepath="$runtime;/usr/x86_64-w64-mingw32/lib"
[ -d "$cache/qt6/bin" ] && winepath="$cache/qt6/bin;$winepath"
export WINEPATH=$winepath
[ -f "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1 || true

logs=build-logs/windows
mkdir -p "$logs"
names=() results=()
stage() {
  local name=$1 status=0
  shift
  echo "== $name"
  "$@" 2>&1 | tee "$logs/${name// /-}.log" || status=$?
  names+=("$name")
  if ((status == 0)); then results+=(passed); else results+=(FAILED); fi
  echo "== $name: ${results[-1]}"
}

win=build-win/poverka
native=build-win/native
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

build_windows() {
  cmake -S . -B "$win" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_PREFIX_PATH="$cache/googletest;$cache/qt6" -DQT_HOST_PATH=/usr \
    -DPOVERKA_CORE_ONLY=ON -DPOVERKA_BUILD_TESTS=ON -DPOVERKA_WERROR=ON "${launcher[@]}" \
    >/dev/null &&
    cmake --build "$win" "$jobs" --target "$@"
}

# One Wine process for the whole program: each Wine start costs seconds, so
# CTest's process per test would take minutes.
core_tests() {
  build_windows calc_tests && wine "$win/tests/calc_tests.exe" --gtest_brief=1 | tr -d '\r'
}

platform_calls() {
  build_windows atomic_file_tests local_disk_tests || return
  local status=0 test
  for test in atomic_file_tests local_disk_tests; do
    wine "$win/tests/$test.exe" --gtest_brief=1 | tr -d '\r' || status=1
  done
  return $status
}

same_digits() {
  cmake -S . -B "$native" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOVERKA_CORE_ONLY=ON \
    -DPOVERKA_BUILD_TESTS=ON -DPOVERKA_WERROR=ON "${launcher[@]}" >/dev/null &&
    cmake --build "$native" "$jobs" --target calc_golden &&
    build_windows calc_golden || return
  "$native/tests/calc_golden" >"$logs/golden-linux.txt"
  # Wine writes the console's line ends as CR LF.
  wine "$win/tests/calc_golden.exe" | tr -d '\r' >"$logs/golden-windows.txt"
  if diff -u "$logs/golden-linux.txt" "$logs/golden-windows.txt" >"$logs/golden.diff"; then
    echo "calc_golden: $(wc -l <"$logs/golden-linux.txt") lines, the same on Linux and under Wine"
  else
    head -n 40 "$logs/golden.diff"
    echo "calc_golden: the Windows build writes other texts ($logs/golden.diff)"
    return 1
  fi
}

stage "core tests" core_tests
stage "platform calls" platform_calls
stage "same digits" same_digits

echo
echo "== Windows summary"
passed=0 failed=0
for i in "${!names[@]}"; do
  printf '  %-16s %s\n' "${names[$i]}" "${results[$i]}"
  if [ "${results[$i]}" = passed ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
echo "$passed passed, $failed failed"
((failed == 0))
