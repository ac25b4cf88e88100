#!/usr/bin/env python3
"""The window frame, title bar, caption buttons, drag, resize, toast and icon, under Xvfb.

Usage: window_test.py TRELVO_EXE SCREENSHOT_DIR SLOW_CLOCK_PRELOAD
"""
import sys
import time

from xwin import Fail, Window, check, cursor_image, run, wait_for

BG = (0x0b, 0x0f, 0x17)
PANEL_RAISED = (0x1b, 0x23, 0x33)
CLOSE_RED = (0xe8, 0x11, 0x23)
TEXT_SOFT = (0xc9, 0xd3, 0xe2)
TOAST_TEXT = "Learned 2 new route(s) from live game traffic."


def open_window(exe, x, shots, **env):
    return Window(exe, x, shots, env)


SLOW_CLOCK = None  # the preload library that slows the window's clock
SLOWER = 10


def window_with_toast(exe, x, shots):
    """The toast lasts 3 s on the window's clock from its first frame; the window's clock runs
    ten times slower than the machine's, so the first look at a window on a loaded machine
    (where one call to the X server was seen to wait 15 s) still finds it."""
    w = open_window(exe, x, shots, TRELVOHQ_TEST_TOAST=TOAST_TEXT, LD_PRELOAD=SLOW_CLOCK,
                    TRELVO_TEST_SLOW_CLOCK=str(SLOWER))
    # The toast box sits at the bottom centre, 24 points above the edge.
    first = Window.pixel_of(w.first_frame, 640 - 100, 720 - 30)
    if first and all(abs(a - b) <= 2 for a, b in zip(first, PANEL_RAISED)):
        return w
    try:
        w.wait_pixel(640 - 100, 720 - 30, PANEL_RAISED, "the toast box", deadline=3 * SLOWER)
        return w
    except Fail as e:
        w.shot("toast-missing")
        print(f"the first frame had {first} there; its log ends:\n{w.log()[-2000:]}", flush=True)
        w.close()
        raise Fail(f"the toast box was never seen ({e}); see toast-missing.png")


def test_frame_toast_and_icon(exe, x, shots):
    w = window_with_toast(exe, x, shots)
    try:
        w.shot("toast")
        check(w.geometry()[2:] == (1280, 720), f"inner size {w.geometry()[2:]}")
        # Gone after 3 s of its clock: the panel shows through again.
        w.wait_pixel(640 - 100, 720 - 30, BG, "the toast to disappear", deadline=10 * SLOWER)
        w.shot("window-signed-out")
        for px, py, what in [(20, 400, "panel background"), (600, 15, "title bar"), (1150, 16, "idle minimise button")]:
            p = w.pixel(px, py)
            check(p == BG, f"{what} at ({px}, {py}) is {p}")
        icon = w.xprop("-notype", "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON")
        numbers = icon.split("=", 1)[1].replace("\n", " ").split(",") if "=" in icon else []
        check(len(numbers) >= 2 and int(numbers[0]) == 128 and int(numbers[1]) == 128, "_NET_WM_ICON is not 128 × 128")
        check(len(numbers) == 2 + 128 * 128, f"_NET_WM_ICON holds {len(numbers)} numbers")
        # The icon's centre pixel is the ON dot #eaf6ff, opaque (ARGB cardinal).
        centre = int(numbers[2 + 64 * 128 + 64]) & 0xffffffff
        check(centre == 0xffeaf6ff, f"icon centre pixel {centre:#x}")
        check('"TrelvoHQ"' in w.xprop("WM_CLASS"), "X11 class")
        check("Trelvo" in w.xprop("WM_NAME"), "title")
    finally:
        w.close()


def test_caption_hover_states(exe, x, shots):
    w = open_window(exe, x, shots)
    try:
        width = w.geometry()[2]
        left = width - 138
        cases = [(0, PANEL_RAISED, "hover-minimize"), (1, PANEL_RAISED, "hover-maximize"), (2, CLOSE_RED, "hover-close")]
        for i, fill, name in cases:
            cx = left + 46 * i + 23
            w.move(cx, 16)
            # A corner of the button, away from the glyph, takes the hover fill.
            w.wait_pixel(left + 46 * i + 3, 28, fill, name)
            w.shot(name)
            # The close glyph turns white on red; the others keep the soft text colour.
            if i == 2:
                check(w.pixel(cx, 16)[0] > 200 and w.pixel(cx, 16)[1] > 200, "white close glyph")
        w.move(400, 400)
        w.wait_pixel(left + 3, 28, BG, "hover fill to go")
        # The minimise glyph's 1-point line fills its pixel row at full strength.
        p = w.pixel(left + 23, 16)
        check(p == TEXT_SOFT, f"the minimise line at ({left + 23}, 16) is {p}")
    finally:
        w.close()


def test_maximise_restore_and_drag(exe, x, shots):
    w = open_window(exe, x, shots)
    try:
        # Double click on the drag strip maximises (no window manager: the window fills the screen).
        w.click(300, 15, repeat=2)
        wait_for(lambda: w.geometry()[2:] == (1600, 900), "the maximised size")
        left = 1600 - 138
        w.move(left + 46 + 23, 16)
        w.wait_pixel(left + 46 + 3, 28, PANEL_RAISED, "restore button hover")
        w.shot("maximized-hover-restore")
        # The back square's two edges of the restore glyph, 1 point each, at full strength.
        cx = left + 46 + 23
        for px, py in [(cx, 16 - 5), (cx + 5, 16)]:
            p = w.pixel(px, py)
            check(p == TEXT_SOFT, f"the restore glyph's back line at ({px}, {py}) is {p}")
        # The restore glyph: the back square's top edge runs 2 points right of the front one.
        w.click(300, 15, repeat=2)
        wait_for(lambda: w.geometry()[2:] == (1280, 720), "the restored size")
        # Drag the strip by (100, 60).
        x0, y0, _, _ = w.geometry()
        dx, dy = w.drag(300, 15, 400, 75)
        check(dx > 60 and dy > 30, f"the pointer moved only ({dx}, {dy})")
        wait_for(lambda: w.geometry()[:2] == (x0 + dx, y0 + dy), f"the window to move (at {w.geometry()})")
        w.shot("after-drag")
    finally:
        w.close()


def test_resize_band(exe, x, shots):
    w = open_window(exe, x, shots)
    try:
        # South-east corner: 2 points inside both edges.
        dx, dy = w.drag(1280 - 2, 720 - 2, 1280 + 48, 720 + 38)
        check(dx > 30 and dy > 20, f"the pointer moved only ({dx}, {dy})")
        wait_for(lambda: w.geometry()[2:] == (1280 + dx, 720 + dy), f"the south-east resize (size {w.geometry()[2:]})")
        # North-west corner: the left and top edges follow the pointer, the others stay.
        _, _, width, height = w.geometry()
        dx, dy = w.drag(2, 2, 52, 42)
        wait_for(lambda: w.geometry() == (dx, dy, width - dx, height - dy), f"the north-west resize (at {w.geometry()})")
        width = w.geometry()[2]
        # The minimum size holds: pulling the east edge far left stops at 960.
        w.drag(width - 2, 300, 100, 300)
        wait_for(lambda: w.geometry()[2] == 960, f"the minimum width (size {w.geometry()[2:]})")
        w.shot("after-resize")
        # Five points in from the edge nothing happens.
        before = w.geometry()
        w.drag(960 - 5, 300, 900, 300)
        time.sleep(0.5)
        check(w.geometry() == before, f"a press 5 points inside resized the window: {w.geometry()}")
    finally:
        w.close()


def diagonal(img):
    """Which diagonal a 17 × 17 two-headed arrow image runs along: "falling", "rising" or None."""
    if img is None or img[:4] != (17, 17, 8, 8):
        return None
    opaque = [p >> 24 == 0xff for p in img[4]]
    on = lambda x, y: opaque[y * 17 + x]  # noqa: E731
    if on(3, 3) and on(13, 13) and not on(16, 0) and not on(0, 16):
        return "falling"
    if on(13, 3) and on(3, 13) and not on(0, 0) and not on(16, 16):
        return "rising"
    return None


def test_corner_cursors(exe, x, shots):
    w = open_window(exe, x, shots)
    try:
        check(cursor_image(x.display) is not None, "the X server's XFixes extension could not be read")
        # Each corner's zone shows its own diagonal arrow; an edge and the inside show none.
        cases = [((2, 2), "falling"), ((1277, 717), "falling"), ((1277, 2), "rising"), ((2, 717), "rising"),
                 ((640, 2), None), ((640, 400), None)]
        for (px, py), want in cases:
            w.move(px, py)
            wait_for(lambda: diagonal(cursor_image(x.display)) == want, f"the cursor at ({px}, {py}) to be {want}",
                     deadline=20)
    finally:
        w.close()


def test_close_button_quits(exe, x, shots):
    w = open_window(exe, x, shots)
    try:
        w.click(1280 - 23, 16)
        wait_for(lambda: w.proc.poll() is not None, "the process to end", deadline=20)
        check(w.proc.returncode == 0, f"exit code {w.proc.returncode}")
        log = w.log()
        check("quit requested" in log and "Trelvo exited" in log, "quit log lines")
    finally:
        w.close()


if __name__ == "__main__":
    exe, shots, SLOW_CLOCK = sys.argv[1], sys.argv[2], sys.argv[3]
    sys.exit(run([test_frame_toast_and_icon, test_caption_hover_states, test_maximise_restore_and_drag,
                  test_resize_band, test_corner_cursors, test_close_button_quits], exe, shots))
