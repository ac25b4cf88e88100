#!/usr/bin/env python3
"""Start to first frame of the window: from starting the program (fresh home folder, signed out)
until the window shows its first drawn pixel, under Xvfb with the software renderer. Each run
starts every program given once, the order turning each run.

Usage: bench/first_frame.py PROGRAM [PROGRAM ...] [--runs N]
"""
import ctypes
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "ui"))
from xwin import XServer  # noqa: E402

X = ctypes.CDLL("libX11.so.6")
X.XOpenDisplay.restype = ctypes.c_void_p
X.XDefaultRootWindow.restype = ctypes.c_ulong
X.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
X.XGetImage.restype = ctypes.c_void_p
X.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                        ctypes.c_ulong, ctypes.c_int]
X.XGetPixel.restype = ctypes.c_ulong
X.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
X.XDestroyImage.argtypes = [ctypes.c_void_p]
ZPIXMAP, ALL_PLANES = 2, 0xffffffff
BG = 0x0b0f17  # the frame's clear colour


def root_pixel(dpy, x, y):
    img = X.XGetImage(dpy, X.XDefaultRootWindow(dpy), x, y, 1, 1, ALL_PLANES, ZPIXMAP)
    if not img:
        return None
    p = X.XGetPixel(img, 0, 0) & 0xffffff
    X.XDestroyImage(img)
    return p


def first_frame(exe, display):
    home = tempfile.mkdtemp(prefix="trelvo-start-")
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_DATA_HOME=home, XDG_RUNTIME_DIR=home,
               LIBGL_ALWAYS_SOFTWARE="1")
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    dpy = X.XOpenDisplay(display.encode())
    # The window opens at the screen's top left without a window manager; a point of the
    # central panel away from any text turns the clear colour at the first frame.
    t0 = time.monotonic()
    proc = subprocess.Popen([exe], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while time.monotonic() - t0 < 60:
            p = root_pixel(dpy, 1200, 690)
            if p is not None and abs((p >> 16) - (BG >> 16)) <= 2 and abs((p >> 8 & 255) - (BG >> 8 & 255)) <= 2:
                return time.monotonic() - t0
            time.sleep(0.002)
        return None
    finally:
        proc.terminate()
        proc.wait(10)
        shutil.rmtree(home, ignore_errors=True)


def main():
    args, runs = sys.argv[1:], 5
    if "--runs" in args:
        i = args.index("--runs")
        runs = int(args[i + 1])
        del args[i:i + 2]
    exes = [os.path.realpath(a) for a in args]
    x = XServer()
    times = {e: [] for e in exes}
    try:
        for r in range(runs):
            for e in (exes if r % 2 == 0 else exes[::-1]):
                t = first_frame(e, x.display)
                times[e].append(t)
                time.sleep(0.3)
    finally:
        x.close()
    for e in exes:
        got = [t for t in times[e] if t is not None]
        print(f"{e}: start to first frame, median {1000 * statistics.median(got):.0f} ms "
              f"(runs: {', '.join(f'{1000 * t:.0f}' for t in got)}; {runs - len(got)} without a frame)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
