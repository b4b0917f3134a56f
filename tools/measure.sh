#!/usr/bin/env bash
# Whole-process figures of the real program, with public tools only:
#   start-up to the window on screen under Xvfb, against a minimal Qt window
#     (median of 9 runs of each, alternating; POVERKA_QUIT_AFTER_SHOW=1 makes
#     the program quit at its window's first expose, for this measurement),
#   start-up to the mapped window as a window manager sees it (its MapNotify,
#     tools/mapped_startup.py), against the same minimal window,
#   CPU use of the idle window over 30 s (/proc/<pid>/stat),
#   peak RSS after 10,000 report blocks appended through the window
#     (/usr/bin/time -v on the soak test's 10,000-block case, offscreen).
# Usage: tools/measure.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
build=build-bench

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOVERKA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target poverka_app minimal_window tst_soak
app="$PWD/$build/ui/poverka"
out="$PWD/$build/measure"
mkdir -p "$out"

# A private X server for the whole script, stopped on exit. Xvfb picks a free
# display itself and writes its number to the file once it accepts clients.
rm -f "$out/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$out/display" >"$out/xvfb.log" 2>&1 &
xvfb=$!
app_pid=""
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
    kill "$xvfb" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 1 100); do
    [ -s "$out/display" ] && break
    kill -0 "$xvfb" 2>/dev/null || { cat "$out/xvfb.log" >&2; exit 1; }
    sleep 0.1
done
[ -s "$out/display" ] || { echo "measure: Xvfb did not come up; see $out/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$out/display")"
unset QT_QPA_PLATFORM
# The program's journals and records live in this run's own folders, fresh
# each time: no measured start reads or writes the user's own records, and
# every run starts from the same empty state.
rm -rf "$out/state" "$out/data"
export XDG_RUNTIME_DIR="$out/runtime" XDG_STATE_HOME="$out/state" XDG_DATA_HOME="$out/data"
mkdir -p -m 700 "$XDG_RUNTIME_DIR"

echo "== start-up to the window on screen, against a minimal Qt window (Xvfb, median of 9, alternating)"
# Each process quits at its window's first expose; the two run in turn, so
# that a busy moment of the machine weighs on both alike. Each time runs to
# the process's exit, so the program's own ending (its records' thread, its
# widgets) is in it as well: the mapped figure below is the start alone.
python3 - "$app" "$PWD/$build/bench/minimal_window" <<'PY'
import os, statistics, subprocess, sys, time
app, floor = sys.argv[1], sys.argv[2]
env = dict(os.environ, POVERKA_QUIT_AFTER_SHOW="1")
def run(exe):
    start = time.perf_counter()
    subprocess.run([exe], env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start
for _ in range(2):  # warm-up: the page cache and the font cache
    run(app), run(floor)
times = {app: [], floor: []}
for _ in range(9):
    for exe in (app, floor):
        times[exe].append(run(exe))
a, f = statistics.median(times[app]), statistics.median(times[floor])
print(f"STARTUP median {a * 1000:.0f} ms, minimal Qt window {f * 1000:.0f} ms: "
      f"{a / f:.2f}x (target <= 1.25x): " + ("met" if a / f <= 1.25 else "MISSED"))
PY

echo "== start-up to the mapped window (MapNotify, as a window manager sees it), against a minimal Qt window"
python3 tools/mapped_startup.py "$app" "$PWD/$build/bench/minimal_window"

echo "== CPU use of the idle window over 30 s"
"$app" >"$out/idle.log" 2>&1 &
app_pid=$!
sleep 3  # past start-up and the first ticks
ticks() { awk '{print $14 + $15}' "/proc/$app_pid/stat"; }
hz=$(getconf CLK_TCK)
t0=$(ticks)
sleep 30
t1=$(ticks)
kill "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=""
python3 -c "
used = ($t1 - $t0) / $hz
pct = used / 30 * 100
print(f'IDLE CPU {used:.2f} s of 30 s = {pct:.2f} % of a core (target <= 1 %): ' + ('met' if pct <= 1 else 'MISSED'))"

echo "== peak RSS after 10,000 report blocks"
QT_QPA_PLATFORM=offscreen /usr/bin/time -v -o "$out/rss.txt" \
    "$build/tests/soak/tst_soak" tenThousandBlocks >"$out/rss-test.log" 2>&1 || {
    cat "$out/rss-test.log"
    exit 1
}
kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$out/rss.txt")
python3 -c "
mb = $kb / 1024
print(f'PEAK RSS {mb:.0f} MB (target <= 200 MB): ' + ('met' if mb <= 200 else 'MISSED'))"
