#!/usr/bin/env python3
"""The real window of an ordinary user driven by the keyboard alone under Xvfb: Tab moves
between the sidebar and the page, arrows within them, Space and Enter press the focused item,
Escape closes the All games list, and the focused item shows its accent ring.

Usage: keyboard_window_test.py TRELVO_EXE SCREENSHOT_DIR

Signed in, the window pings its game's servers: run it in a network namespace of its own.
"""
import faulthandler
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from pages_window_test import PagesWindow, settings_doc, start_service  # noqa: E402
from xwin import Fail, check, run, wait_for  # noqa: E402

ACCENT = (0x4f, 0xd8, 0xff)
SIDEBAR = (0, 0, 200, 720)
NETWORK = {
    "version": 1, "updated": "2026-12-16", "regions": [{"id": "eu-west", "name": "Europe West"}],
    "games": [{"id": "rl", "name": "Rocket League", "processes": ["RocketLeague.exe"],
               "routes": {"eu-west": ["203.0.113.0/24"]}},
              {"id": "cs2", "name": "Counter-Strike 2", "processes": ["cs2"],
               "routes": {"eu-west": ["198.51.100.0/24"]}}],
    "relays": [{"label": "Frankfurt 1", "region": "eu-west", "endpoint": "192.0.2.1:51820",
                "server_public": "ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGCg4Q=", "probe_ip": "10.66.0.1",
                "multipath": []}],
}


def accent_count(w, box):
    """How many pixels inside box (x0, y0, x1, y1) have the accent colour."""
    g = w.grab()
    if g is None:
        return 0
    width, height, data = g
    x0, y0, x1, y1 = box
    n = 0
    for y in range(max(0, y0), min(height, y1)):
        row = data[(y * width) * 3:(y * width + width) * 3]
        for x in range(max(0, x0), min(width, x1)):
            p = row[x * 3:x * 3 + 3]
            if abs(p[0] - ACCENT[0]) <= 8 and abs(p[1] - ACCENT[1]) <= 8 and abs(p[2] - ACCENT[2]) <= 8:
                n += 1
    return n


def changed_pixels(a, b):
    """How many pixels differ between two grabs of the same size (all of them when either is missing)."""
    if a is None or b is None or a[:2] != b[:2]:
        return 1 << 30
    row, pa, pb, n = a[0] * 3, a[2], b[2], 0
    for y in range(0, len(pa), row):
        if pa[y:y + row] != pb[y:y + row]:
            n += sum(1 for i in range(y, y + row, 3) if pa[i:i + 3] != pb[i:i + 3])
    return n


def press(w, key, pause=0.4):
    w.key(key)
    time.sleep(pause)


def ring_moves(w, key, box, what, more=40):
    """Presses key and waits until the box holds more accent pixels than before."""
    before = accent_count(w, box)
    w.key(key)
    wait_for(lambda: accent_count(w, box) >= before + more, what, deadline=30, step=0.3)


def test_keyboard_alone(exe, x, shots):
    svc = start_service()
    svc.control({"network": NETWORK})
    os.chmod(svc.dir, 0o755)  # the other user reads the test CA there
    w = None
    try:
        w = PagesWindow(exe, x, shots, svc, "home", settings_doc("  "), user=65534)
        wait_for(lambda: os.path.exists(os.path.join(w.data, "network.json")), "the account data")
        w.move(1270, 710)  # the pointer rests in a corner: keyboard focus is what shows
        time.sleep(1.5)
        _, _, width, height = w.geometry()
        page = (200, 0, width, height)

        ring_moves(w, "Tab", SIDEBAR, "the focus ring on the sidebar's first item")
        w.shot("keys-sidebar-home")
        press(w, "Down")
        w.key("Return")  # Enter presses: the Settings page
        # Only the switches: the account data, landing late on a loaded machine, saves too.
        switches = lambda: {k: w.saved_settings().get(k) for k in ("close_to_tray", "duplicate")}  # noqa: E731
        before = switches()
        time.sleep(1.0)
        ring_moves(w, "Tab", page, "the focus ring on the Settings page")
        w.shot("keys-settings-switch")
        w.key("space")
        wait_for(lambda: switches() != before, "Space on the focused switch to save the settings")
        changed = [k for k in before if switches()[k] != before[k]]
        flipped_back = lambda: all(switches()[k] == before[k] for k in changed)  # noqa: E731
        # At once: the window may still be in the frame that took Space.
        w.key("Return")
        wait_for(flipped_back, "Enter on the focused switch to flip it back", deadline=30)

        # Back to Home by the sidebar, then the page's items.
        ring_moves(w, "Tab", SIDEBAR, "the focus ring back on the sidebar")
        press(w, "Up")
        w.key("Return")
        time.sleep(1.0)
        ring_moves(w, "Tab", page, "the focus ring on the Home page")
        w.shot("keys-home-first-item")
        # Right along the picker to its More tile, then Space opens the list.
        for _ in range(6):
            press(w, "Right", 0.3)
        w.shot("keys-home-more")
        shown = accent_count(w, (width - 420, 0, width, height))
        closed = w.grab()
        w.key("space")
        # The list covers a 380-point-wide box below the picker.
        wait_for(lambda: changed_pixels(closed, w.grab()) > 20000, "Space on More to open the All games list")
        w.shot("keys-all-games-open")
        w.key("Escape")
        wait_for(lambda: changed_pixels(closed, w.grab()) < 2000, "Escape to close the All games list")
        w.shot("keys-all-games-closed")
        check(abs(accent_count(w, (width - 420, 0, width, height)) - shown) < 40,
              "Escape did not bring the page back as it was")
        press(w, "Down", 1.0)
        w.shot("keys-power-focus")
        # A 1-pt circle of radius 75: about 60 pixels take the full accent colour.
        check(accent_count(w, (width - 400, 200, width, height - 200)) > 30,
              "no focus ring around the power button")
    except Fail:
        if w:  # what the window said, for the failure's reader
            print("\n".join(w.log().splitlines()[-30:]), flush=True)
        raise
    finally:
        if w:
            w.close()
        svc.close()


TESTS = [test_keyboard_alone]


if __name__ == "__main__":
    faulthandler.dump_traceback_later(280, exit=True)
    if os.geteuid() != 0:
        print("skipped: needs root for its own network namespace and the other user")
        sys.exit(77)
    sys.exit(run(TESTS, sys.argv[1], sys.argv[2]))
