#!/usr/bin/env python3
"""Start-up to the mapped window, as a window manager sees it.

Usage: mapped_startup.py APP MINIMAL_WINDOW   (DISPLAY set, no window manager)

An observer (xev on the root window's substructure) reports each top-level
window's MapNotify, the event a window manager acts on; a run's time is from
the process's start to the first MapNotify of a window not override-redirect
after it. The real program and the minimal Qt window run in turn, median of 9
each, after two warm-up runs; each quits at its first expose
(POVERKA_QUIT_AFTER_SHOW=1), so every start is a normal one. All run with one
environment, their data and state in one private folder, so the program never
opens the user's own records.

The figure is against the plain window. Alongside it, the same window with one
text field in the program's face (minimal_window --line-edit), timed in the
same turns: a field reads the font database before its window is mapped, the
plain window only at its first paint, so this line shows how much of the gap
any window with a field has.
"""
import os
import queue
import statistics
import subprocess
import sys
import tempfile
import threading
import time

app, floor = sys.argv[1], sys.argv[2]
field = (floor, "--line-edit")
home = tempfile.TemporaryDirectory(prefix="mapped-startup-")
env = dict(os.environ, POVERKA_QUIT_AFTER_SHOW="1",
           XDG_DATA_HOME=os.path.join(home.name, "data"),
           XDG_STATE_HOME=os.path.join(home.name, "state"))
observer = subprocess.Popen(["stdbuf", "-oL", "xev", "-root", "-event", "substructure"],
                            stdout=subprocess.PIPE, text=True)
maps = queue.Queue()


def read():
    for line in observer.stdout:
        if line.startswith("MapNotify"):
            block = [line]
            for more in observer.stdout:
                block.append(more)
                if "override" in more:
                    break
            if "override NO" in "".join(block):
                maps.put(time.perf_counter())


threading.Thread(target=read, daemon=True).start()
time.sleep(0.5)  # the observer has selected its events


def run(command):
    while not maps.empty():
        maps.get_nowait()
    start = time.perf_counter()
    process = subprocess.Popen(list(command) if isinstance(command, tuple) else [command], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        mapped = maps.get(timeout=30)
    finally:
        process.wait(timeout=30)
    return mapped - start


try:
    for _ in range(2):  # warm-up: the page cache and the font cache
        run(app), run(floor), run(field)
    times = {app: [], floor: [], field: []}
    for _ in range(9):
        for command in (app, floor, field):
            times[command].append(run(command))
finally:
    observer.kill()
    home.cleanup()
a, f, t = (statistics.median(times[c]) for c in (app, floor, field))
print(f"MAPPED median {a * 1000:.1f} ms, minimal Qt window {f * 1000:.1f} ms: "
      f"{a / f:.2f}x (target <= 1.25x): " + ("met" if a / f <= 1.25 else "MISSED"))
print(f"  the minimal window with one text field {t * 1000:.1f} ms: "
      f"the program {a / t:.2f}x of it")
