#!/usr/bin/env python3
"""Start-up to the mapped window, as a window manager sees it.

Usage: mapped_startup.py APP MINIMAL_WINDOW   (DISPLAY set, no window manager)

An observer (xev on the root window's substructure) reports each top-level
window's MapNotify, the event a window manager acts on; a run's time is from
the process's start to the first MapNotify of a window not override-redirect
after it. The real program and the minimal Qt window run in turn, median of 9
each, after two warm-up runs; each quits at its first expose
(POVERKA_QUIT_AFTER_SHOW=1), so every start is a normal one.
"""
import os
import queue
import statistics
import subprocess
import sys
import threading
import time

app, floor = sys.argv[1], sys.argv[2]
env = dict(os.environ, POVERKA_QUIT_AFTER_SHOW="1")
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


def run(exe):
    while not maps.empty():
        maps.get_nowait()
    start = time.perf_counter()
    process = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        mapped = maps.get(timeout=30)
    finally:
        process.wait(timeout=30)
    return mapped - start


try:
    for _ in range(2):  # warm-up: the page cache and the font cache
        run(app), run(floor)
    times = {app: [], floor: []}
    for _ in range(9):
        for exe in (app, floor):
            times[exe].append(run(exe))
finally:
    observer.kill()
a, f = statistics.median(times[app]), statistics.median(times[floor])
print(f"MAPPED median {a * 1000:.1f} ms, minimal Qt window {f * 1000:.1f} ms: "
      f"{a / f:.2f}x (target <= 1.25x): " + ("met" if a / f <= 1.25 else "MISSED"))
