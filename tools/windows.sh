#!/usr/bin/env bash
# Cross-builds poverka for 64-bit Windows with MinGW-w64 and runs its tests
# under Wine, in stages:
#   core tests     the core's tests (calc_tests), built for Windows, under Wine
#   platform calls the atomic writer and the records' folder, file and rename
#                  calls of Windows (atomic_file_tests, local_disk_tests)
#   journal        the report journal and the report session with Windows'
#                  file calls (journal_tests), kill tests by TerminateProcess;
#                  the tests that need POSIX are named, not run
#   same digits    the core's number texts for a fixed set of inputs
#                  (calc_golden), Linux build against Windows build: no line
#                  may differ
#   records        the records, their damage and the Fund's upload file
#                  (records_tests, records_damage_tests, fund_tests)
#   window         the window tests on Qt's offscreen platform, and the
#                  report's pages and files (tests/ui, tests/records,
#                  tests/fund, tests/print)
#   installer      the NSIS installer (packaging/windows/poverka.nsi) of the
#                  program with its Qt, installed and uninstalled silently
#                  under Wine, the installed program started in between
# The tests that cannot run under Wine are named, with the reason, in the
# output of the stage they belong to (not_run below).
# Needs the Windows libraries in the cache folder (POVERKA_MINGW_CACHE,
# default /var/cache/poverka-mingw); builds them when missing with
# tools/build-qt-mingw.sh, which takes hours the first time. With --core
# only GoogleTest is needed: the core, the journal and the platform calls
# are built and tested without Qt, and the installer carries a stand-in
# program (the core's calc_golden).
# The run ends with each stage's result and "N passed, M failed"; the exit
# status is 0 only if every stage passed.
# tools/windows.sh --measure builds the program and a plain Qt window for
# Windows and times their start-up under Wine instead (no stages).
# Usage: tools/windows.sh [--core | --measure] [-jN]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
cache=${POVERKA_MINGW_CACHE:-/var/cache/poverka-mingw}
export POVERKA_MINGW_CACHE=$cache
jobs=-j$(nproc)
core=0
measure=0
for a in "$@"; do
  case $a in
  --core) core=1 ;;
  --measure) measure=1 ;;
  -j*) jobs=$a ;;
  *) echo "usage: $0 [--core | --measure] [-jN]" >&2; exit 2 ;;
  esac
done

bash tools/deps.sh windows
if ((core)); then
  [ -f "$cache/googletest/lib/libgtest.a" ] || tools/build-qt-mingw.sh --only googletest "$jobs"
else
  [ -f "$cache/qt6/lib/cmake/Qt6/Qt6Config.cmake" ] &&
    [ -f "$cache/qt6/lib/cmake/Qt6Network/Qt6NetworkConfig.cmake" ] || tools/build-qt-mingw.sh "$jobs"
fi

# A Wine prefix of its own beside the cache: no dialogs, no Mono or Gecko,
# MinGW's runtime DLLs (libstdc++, libgcc, winpthread) found on WINEPATH.
export WINEPREFIX=${POVERKA_WINEPREFIX:-$cache/wine} WINEARCH=win64 WINEDEBUG=-all
# A crash ends the program at once: no debugger waits for a console.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d"
runtime=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")
winepath="$runtime;/usr/x86_64-w64-mingw32/lib"
[ -d "$cache/qt6/bin" ] && winepath="$cache/qt6/bin;$cache/libpq/bin;$winepath"
export WINEPATH=$winepath
[ -f "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1 || true

logs=build-logs/windows
mkdir -p "$logs"
names=() results=() times=()
stage() {
  local name=$1 status=0 started
  shift
  started=$(date +%s)
  echo "== $name"
  "$@" 2>&1 | tee "$logs/${name// /-}.log" || status=$?
  names+=("$name")
  times+=($(($(date +%s) - started)))
  if ((status == 0)); then results+=(passed); else results+=(FAILED); fi
  echo "== $name: ${results[-1]} (${times[-1]} s)"
}

win=build-win/poverka
native=build-win/native
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

core_only=OFF
((core)) && core_only=ON
build_windows() {
  cmake -S . -B "$win" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_PREFIX_PATH="$cache/googletest;$cache/qt6;$cache/libxml2;$cache/libpq" \
    -DQT_HOST_PATH=/usr -DPostgreSQL_ROOT="$cache/libpq" \
    -DPOVERKA_CORE_ONLY=$core_only -DPOVERKA_BUILD_TESTS=ON -DPOVERKA_WERROR=ON "${launcher[@]}" \
    >/dev/null &&
    cmake --build "$win" "$jobs" --target "$@"
}

# Runs each test program under Wine, on Qt's offscreen platform; every one
# runs, and the stage fails if any failed. "name arg..." passes arguments
# (a QTest program's test functions, say); QT_VAR=value before it sets Qt's
# variable for that one run.
# Wine keeps the host's QT_* variables from Windows programs; WINEQT_* ones
# reach them as QT_*. The offscreen platform reads its fonts from a folder:
# the Liberation fonts the window and the report ask for.
fonts=/usr/share/fonts/truetype/liberation
run_under_wine() {
  local status=0 entry env words exe
  for entry in "$@"; do
    read -ra words <<<"$entry"
    env=(WINEQT_QPA_PLATFORM=offscreen "WINEQT_QPA_FONTDIR=$fonts")
    while [[ ${words[0]} == *=* ]]; do env+=("WINE${words[0]}"); words=("${words[@]:1}"); done
    exe=$win/tests/${words[0]}.exe
    [ -f "$exe" ] || exe=$(find "$win/tests" -name "${words[0]}.exe" -print -quit)
    echo "-- ${entry}"
    local log=$logs/wine-${words[0]}.log rc=0 args=("${words[@]:1}")
    # A QTest program's console output is lost under Wine when it is not a
    # console; it writes its log to a file instead.
    [[ ${words[0]} == tst_* || ${words[0]} == test_report_* ]] && args+=(-o "$root/$log,txt")
    rm -f "$log"
    env "${env[@]}" wine "$exe" "${args[@]}" >"$log.out" 2>&1 || rc=$?
    [ -s "$log" ] || mv "$log.out" "$log"
    rm -f "$log.out"
    # Wine writes the console's line ends as CR LF.
    tr -d '\r' <"$log" | grep -v '^QWARN\|^QDEBUG\|^QINFO' | tail -n 25 || true
    ((rc == 0)) || { echo "-- ${words[0]}: FAILED (exit status $rc)"; status=1; }
  done
  return $status
}

# Tests that do not run under Wine, each with why; printed by the stage they
# belong to, so that none is skipped silently.
not_run() {
  local name=$1
  shift
  printf '   not run under Wine: %s: %s\n' "$name" "$*"
}

records() {
  build_windows records_tests records_damage_tests fund_tests || return
  not_run RecordStore.OpensPrivateAndRefusesNetworkDisks "POSIX file modes and Linux's file system kinds; Windows' private folder and network drives are local_disk_tests'"
  not_run RecordStore.RefusesAFolderOfAnotherUser "gives a folder to another user with chown, as root"
  not_run "PrivateMounts.ReadOnlyFolderQueuesUntilWritable, PrivateMounts.FullDiskQueuesUntilThereIsRoom" "a read-only remount and a full tmpfs in a private mount namespace of Linux"
  not_run RecordStore.TheReportTheJournalsAndTheRecordsAgreeThroughEveryFailure "benches in forked child processes killed mid-write, two of them started together through pipes; not yet ported to CreateProcess"
  not_run "RecordStore.KilledAtAnyMomentEveryRecoveredBlockHasOneRecord, its row \"journal failed, then killed\"" "the journal's writes are failed by swapping its descriptor through /proc/self/fd; the test has no Windows way to fail one open file's writes (the other rows run, the bench a child process killed with TerminateProcess)"
  not_run "fund_tests' second schema check (xmllint)" "no xmllint for Windows; the program's own schema check runs, and POVERKA_TEST_OUTPUT keeps the files for xmllint on Linux"
  not_run "tst_records_window anUnwritableDatabaseShowsOneBoxAndTheRecordsArriveLater" "a read-only remount of the records' folder in a private mount namespace of Linux; Windows has no such remount"
  run_under_wine records_tests records_damage_tests fund_tests
}

window_tests=(tst_layout tst_input tst_block tst_journal tst_archive tst_records_window
  tst_fund_ui tst_fund_window test_page_flow test_report_box test_report_saver)
window() {
  build_windows "${window_tests[@]}" || return
  local status=0
  run_under_wine "${window_tests[@]}" \
    "QT_SCALE_FACTOR=2 tst_block resultsKeepTheirMagnitude" \
    "QT_SCALE_FACTOR=2 tst_archive annulNeedsAReasonAndStrikesTheRowThrough everyButtonAndLabelShowsItsTextWhole" ||
    status=1
  not_run test_print "prints to a private CUPS scheduler; Windows prints through its own spooler, which Wine does not provide"
  not_run print_no_queue "the same CUPS scheduler without a queue"
  not_run print_no_scheduler "libcups' failure without a scheduler: there is no libcups on Windows"
  not_run "test_lab_server, tst_server_window" "the private PostgreSQL server listens on a Unix socket only, which Windows' libpq under Wine cannot reach"
  not_run tst_soak "the hour-long soak run of the window; its code is the same on both systems and it runs on Linux"
  not_run "tst_translations, packaging, scripts" "they check the Debian package, its desktop files and the shell scripts"
  return $status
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

# The journal's tests that need POSIX are built only on Linux
# (tests/test_journal_posix.cpp): each is named here with its reason, and a
# test added there without a reason here fails the stage.
journal_tests() {
  local -A reasons=(
    [TheFolderAndTheJournalAreTheUsersAlone]="POSIX modes 0700/0600; Windows' access list is checked by local_disk_tests"
    [ARunWithoutABlockLeavesNoFileEvenWhenKilled]="fork and SIGKILL; under Wine: SessionKill.AKilledRunWithoutABlockLeavesOnlyTheNameItHeld"
    [AFailedJournalStaysPartialAndIsOfferedAsFarAsItGoes]="RLIMIT_FSIZE makes the write fail; Windows has no file size limit"
    [AFailedWriteBesideTheEntryIsToldOnce]="RLIMIT_FSIZE makes the entry's or the journal's write fail; Windows has no file size limit"
    [AKillAtAnyMomentOfTakingOverLeavesTheReportOfferedOnce]="fork and SIGKILL; under Wine: SessionKill.AKillAtAnyStepOfTakingOverLeavesTheReportOfferedOnce"
    [HostileFoldersAndFilesAreRefusedAndLeftAlone]="chown, chmod, mkfifo and symlinks"
  )
  build_windows journal_tests || return
  local name status=0
  echo "journal_tests: not run under Wine (POSIX only):"
  for name in $(sed -n 's/^TEST_F(SessionTest, \([A-Za-z0-9_]*\)).*/\1/p' tests/test_journal_posix.cpp); do
    if [ -n "${reasons[$name]:-}" ]; then
      echo "  SessionTest.$name: ${reasons[$name]}"
    else
      echo "  SessionTest.$name: no reason given in tools/windows.sh"
      status=1
    fi
  done
  wine "$win/tests/journal_tests.exe" --gtest_brief=1 | tr -d '\r' || status=1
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

# The uninstaller's list of the files in $1: each file, then each folder,
# deepest first, so that it removes exactly what was installed.
uninstall_list() {
  local stage=$1 path
  (cd "$stage" && find . -type f | sort) | while read -r path; do
    path=${path#./}
    printf 'Delete "$INSTDIR\\%s"\n' "${path//\//\\}"
  done
  (cd "$stage" && find . -mindepth 1 -type d | sort -r) | while read -r path; do
    path=${path#./}
    printf 'RMDir "$INSTDIR\\%s"\n' "${path//\//\\}"
  done
}

# Builds the installer of the files in $1 as $2.
make_installer() {
  local stage=$1 out=$2
  uninstall_list "$stage" >"$win/uninstall-files.nsh"
  mkdir -p "$(dirname "$out")"
  makensis -V2 -DSTAGE="$root/$stage" -DFILES="$root/$win/uninstall-files.nsh" \
    -DOUTFILE="$root/$out" packaging/windows/poverka.nsi
}

version=$(sed -n 's/^project(poverka VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# Copies $1 into folder $2, stripped of its symbols.
put() {
  mkdir -p "$2"
  x86_64-w64-mingw32-strip --strip-unneeded -o "$2/$(basename "$1")" "$1"
}

# MinGW's runtime DLLs, which every program built here needs.
put_runtime() {
  local dll
  for dll in "$runtime/libstdc++-6.dll" "$runtime/libgcc_s_seh-1.dll" \
    /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll; do
    put "$dll" "$1"
  done
}

# The program and all it loads, as the installer lays them out: Qt's DLLs
# beside the program, Qt's plugins under plugins\, Qt's Russian texts under
# translations\, the window's fonts under fonts\, and qt.conf naming that
# layout.
stage_program() {
  local stage=$1 qt=$cache/qt6 lib plugin
  put "$win/ui/poverka.exe" "$stage"
  for lib in Core Gui Widgets PrintSupport Sql Network; do put "$qt/bin/Qt6$lib.dll" "$stage"; done
  for plugin in platforms/qwindows.dll styles/qwindowsvistastyle.dll sqldrivers/qsqlite.dll; do
    put "$qt/plugins/$plugin" "$stage/plugins/$(dirname "$plugin")"
  done
  # No import names libpq: the lab server loads it beside the program at its
  # first connection (labserver/libpq.h), so it is listed here by hand.
  put "$cache/libpq/bin/libpq.dll" "$stage"
  put_runtime "$stage"
  mkdir -p "$stage/translations" "$stage/fonts"
  cp /usr/share/qt6/translations/qtbase_ru.qm "$stage/translations/"
  # The window's Liberation Sans and its narrow face (SIL Open Font License),
  # which Windows lacks; the report's Courier New is Windows' own.
  cp "$fonts"/LiberationSans-{Regular,Bold}.ttf "$fonts"/LiberationSansNarrow-{Regular,Bold}.ttf \
    "$stage/fonts/"
  cp /usr/share/doc/fonts-liberation/copyright "$stage/fonts/Liberation-license.txt"
  printf '[Paths]\r\nPrefix = .\r\n' >"$stage/qt.conf"
}

# Builds the installer, installs it silently under Wine, starts the installed
# program on what the installer carries alone, and uninstalls it silently.
# With --core the program is a stand-in: the core's calc_golden.
installer() {
  local stage=build-win/stage setup
  local user_dir="$WINEPREFIX/drive_c/users/${USER:-$(id -un)}"
  local dir="$user_dir/AppData/Local/Programs/poverka"
  local menu="$user_dir/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/poverka.lnk"
  local key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\poverka'
  rm -rf "$stage" && mkdir -p "$stage"
  if ((core)); then
    setup=build-win/installer-check-setup.exe
    build_windows calc_golden || return
    put "$win/tests/calc_golden.exe" "$stage"
    mv "$stage/calc_golden.exe" "$stage/poverka.exe"
    put_runtime "$stage"
  else
    setup=dist/poverka-$version-setup-x64.exe
    build_windows poverka_app || return
    stage_program "$stage"
  fi
  make_installer "$stage" "$setup" || return
  rm -rf "$dir"
  wine "$setup" /S && wineserver -w
  local failed=0
  check() { "$@" || { echo "installer: failed: $*"; failed=1; }; }
  check test -f "$dir/poverka.exe"
  check test -f "$dir/uninstall.exe"
  check test -f "$menu"
  check wine reg query "$key" /v QuietUninstallString >/dev/null 2>&1
  # The installed program runs on what the installer carries alone.
  if ((core)); then
    check test "$(WINEPATH= wine "$dir/poverka.exe" | head -c 300 | tr -d '\r' | head -n 1)" = \
      "$(head -n 1 "$logs/golden-linux.txt" 2>/dev/null || "$native/tests/calc_golden" | head -n 1)"
  else
    check started_alone "$dir"
  fi
  echo "installer: $setup: $(stat -c %s "$setup") bytes; installed $(du -sb "$dir" | cut -f1) bytes"
  echo "kept" >"$dir/notes.txt"
  wine "$dir/uninstall.exe" /S && wineserver -w
  check test ! -e "$dir/poverka.exe"
  check test ! -e "$dir/uninstall.exe"
  check test ! -e "$dir/plugins"
  check test ! -e "$menu"
  check test -f "$dir/notes.txt"  # the user's own file stays
  check test "$(wine reg query "$key" 2>/dev/null | tr -d '\r' | grep -c QuietUninstall)" = 0
  rm -rf "$dir"
  return $failed
}

# The installed program shows its window on Windows' own platform plugin
# (under Xvfb), with no DLL found outside its folder, and quits.
started_alone() {
  local dir=$1 rc=0
  # A window that never shows fails the check rather than stopping the run.
  WINEPATH= POVERKA_QUIT_AFTER_SHOW=1 timeout -k 10 120 xvfb-run -a -s "-screen 0 1280x1024x24" \
    wine "$dir/poverka.exe" >"$logs/installed-start.log" 2>&1 || rc=$?
  ((rc == 0)) || { tr -d '\r' <"$logs/installed-start.log" | tail -n 20; return 1; }
}

# Start-up to the window on screen under Wine (Xvfb, Windows' own platform
# plugin), the program as installed against a plain Qt window beside it:
# median of 9 runs of each, alternating, after 2 warm-up runs. Each quits at
# its window's first expose (POVERKA_QUIT_AFTER_SHOW=1 for the program).
measure_startup() {
  local stage=build-win/measure
  build_windows poverka_app minimal_window || return
  rm -rf "$stage" && stage_program "$stage" && put "$win/bench/minimal_window.exe" "$stage"
  wineserver -p 60  # one Wine server for every run: its start is not timed
  WINEPATH= xvfb-run -a -s "-screen 0 1280x1024x24" python3 - "$stage" <<'PY'
import os, statistics, subprocess, sys, time
stage = sys.argv[1]
env = dict(os.environ, POVERKA_QUIT_AFTER_SHOW="1")
env.pop("QT_QPA_PLATFORM", None)
def run(exe):
    start = time.perf_counter()
    subprocess.run(["wine", os.path.join(stage, exe)], env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start
app, floor = "poverka.exe", "minimal_window.exe"
for _ in range(2):
    run(app), run(floor)
times = {app: [], floor: []}
for _ in range(9):
    for exe in (app, floor):
        times[exe].append(run(exe))
a, f = statistics.median(times[app]), statistics.median(times[floor])
print(f"STARTUP under Wine: median {a * 1000:.0f} ms, minimal Qt window {f * 1000:.0f} ms: {a / f:.2f}x")
PY
}
if ((measure)); then
  status=0
  measure_startup || status=$?
  # The server kept for the timing would hold every later "wineserver -w".
  wineserver -k 2>/dev/null || true
  exit $status
fi

stage "core tests" core_tests
stage "platform calls" platform_calls
stage journal journal_tests
stage "same digits" same_digits
if ((!core)); then
  stage records records
  stage window window
fi
stage installer installer

echo
echo "== Windows summary"
passed=0 failed=0
for i in "${!names[@]}"; do
  printf '  %-16s %-7s %4d s\n' "${names[$i]}" "${results[$i]}" "${times[$i]}"
  if [ "${results[$i]}" = passed ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
echo "$passed passed, $failed failed"
((failed == 0))
