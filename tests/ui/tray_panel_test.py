#!/usr/bin/env python3
"""The notification-area icon of the real window in a real StatusNotifierItem host: xfce4-panel
with only its systray plugin, under Xvfb, on a private session bus, driven with xdotool clicks.

Usage: tray_panel_test.py TRELVO_EXE FAKE_PKEXEC SCREENSHOT_DIR

Runs inside the pc namespace of tests/netns/with-topo.sh, like tray_window_test.py: the window
and the panel as an ordinary user (nobody), the network helper as root through a stand-in for
the system's prompt. The panel's settings live in a private XDG_CONFIG_HOME. Needs root; skips
(77) without it or without xfce4-panel.
"""
import os
import re
import shutil
import signal
import subprocess
import sys

from live_kit import StandIn
from sign_in_test import Service
from tray_window_test import (DEEP, USER, as_user, close_to_tray, mapped, one_test, prepare_home, run_live,
                              serve_relay_one, write_prompt)
from xwin import SCREEN_H, SCREEN_W, Fail, Window, check, wait_for

PANEL_H = 40
PANEL_XML = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=10;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="{size}"/>
      <property name="icon-size" type="uint" value="32"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray">
      <property name="square-icons" type="bool" value="true"/>
    </property>
  </property>
</channel>
""".format(size=PANEL_H)
WATCHER = "org.kde.StatusNotifierWatcher"


def owned_dirs(*paths):
    for p in paths:
        os.makedirs(p, mode=0o700, exist_ok=True)
        os.chown(p, USER, USER)


class Panel:
    """A session bus of the window's user with xfce4-panel on it: the real watcher and host."""

    def __init__(self, x, base):
        home = os.path.join(base, "panel")
        config = os.path.join(home, "config")
        xml_dir = os.path.join(config, "xfce4", "xfconf", "xfce-perchannel-xml")
        owned_dirs(home, config, os.path.join(config, "xfce4"), os.path.dirname(xml_dir), xml_dir)
        xml = os.path.join(xml_dir, "xfce4-panel.xml")
        with open(xml, "w") as f:
            f.write(PANEL_XML)
        os.chown(xml, USER, USER)
        # Its settings come from this folder alone, for the panel and for the xfconfd the bus
        # starts for it; no accessibility bus, no window manager.
        self.env = {"PATH": "/usr/bin:/bin", "DISPLAY": x.display, "HOME": home, "XDG_CONFIG_HOME": config,
                    "XDG_CONFIG_DIRS": config, "XDG_DATA_HOME": os.path.join(home, "data"),
                    "XDG_CACHE_HOME": os.path.join(home, "cache"), "XDG_RUNTIME_DIR": home, "NO_AT_BRIDGE": "1",
                    "LANG": "C.UTF-8"}  # gdbus prints the tooltip's "·" as it is
        self.daemon = subprocess.Popen(as_user() + ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                                    "--print-address=1"], env=self.env, stdout=subprocess.PIPE,
                                       text=True)
        self.address = self.daemon.stdout.readline().strip()
        check(self.address, "the session bus did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.address
        self.proc = subprocess.Popen(as_user() + ["xfce4-panel", "--disable-wm-check"], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: "true" in self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus.NameHasOwner", WATCHER),
                 "the panel's systray to own the watcher name", deadline=60)

    def call(self, dest, path, method, *args):
        r = subprocess.run(as_user() + ["gdbus", "call", "--session", "--dest", dest, "--object-path", path,
                                        "--method", method, *args], env=self.env, capture_output=True, text=True,
                           timeout=15)
        return r.stdout if r.returncode == 0 else ""

    def prop(self, dest, path, iface, name):
        return self.call(dest, path, "org.freedesktop.DBus.Properties.Get", iface, name)

    def items(self):
        return re.findall(r"'([^']+)'", self.prop(WATCHER, "/StatusNotifierWatcher", WATCHER,
                                                  "RegisteredStatusNotifierItems"))

    def close(self):
        # xfconfd was started by this bus for the panel; it ends with it.
        pid = re.search(r"uint32 (\d+)", self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                                   "org.xfce.Xfconf"))
        self.proc.terminate()
        self.proc.wait(10)
        if pid:
            try:
                os.kill(int(pid.group(1)), signal.SIGTERM)
            except OSError:
                pass
        self.daemon.terminate()
        self.daemon.wait(10)


class Screen:
    """The root window's pixels, and the panel's strip at the bottom of the screen."""

    def __init__(self, x):
        self.env = {"DISPLAY": x.display, "PATH": "/usr/bin:/bin"}

    def grab(self, x0=0, y0=0, w=SCREEN_W, h=SCREEN_H):
        r = subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x0}+{y0}", "-depth", "8", "rgb:-"],
                           env=self.env, capture_output=True, timeout=30)
        check(r.returncode == 0 and len(r.stdout) == w * h * 3, "a grab of the screen")
        return r.stdout

    def shot(self, path, x0, y0, w, h, scale=3):
        grab = subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x0}+{y0}", "miff:-"],
                              env=self.env, capture_output=True, timeout=30)
        r = subprocess.run(["convert", "miff:-", "+repage", "-scale", f"{scale * 100}%", path], input=grab.stdout,
                           capture_output=True, timeout=30)
        check(grab.returncode == 0 and r.returncode == 0, f"the screenshot {path}: {r.stderr[-200:]}")

    def click(self, x, y, button):
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "sleep", "0.3", "click", str(button)],
                       env=self.env, check=True, timeout=15)

    def visible_windows(self):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", ""], env=self.env,
                             capture_output=True, text=True, timeout=15).stdout
        return set(out.split())

    def geometry(self, wid):
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], env=self.env,
                             capture_output=True, text=True, timeout=15).stdout
        v = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(v["X"]), int(v["Y"]), int(v["WIDTH"]), int(v["HEIGHT"])


class RealTray:
    """The item as the panel shows it: its icon's pixels in the panel, its menu, its clicks."""

    def __init__(self, panel, screen):
        self.panel, self.screen = panel, screen
        self.y0 = SCREEN_H - PANEL_H
        self.item = wait_for(lambda: (panel.items() or [None])[0], "the item to register with the panel")
        self.box = wait_for(self._icon_box, "the icon drawn in the panel", deadline=60)

    def _icon_box(self):
        """The bounding box of what differs from the panel's own background in its strip."""
        strip = self.screen.grab(0, self.y0, SCREEN_W, PANEL_H)
        bg = strip[(PANEL_H // 2 * SCREEN_W + SCREEN_W - 4) * 3:][:3]  # the far right of the panel
        xs, ys = [], []
        for y in range(2, PANEL_H - 2):
            for x in range(0, 400):
                i = (y * SCREEN_W + x) * 3
                if sum(abs(a - b) for a, b in zip(strip[i:i + 3], bg)) > 60:
                    xs.append(x)
                    ys.append(y)
        if len(xs) < 50:
            return None
        return min(xs), self.y0 + min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1

    def centre(self):
        x, y, w, h = self.box
        return x + w // 2, y + h // 2

    def icon(self):
        return self.screen.grab(*self.box)

    def tooltip(self):
        out = self.panel.prop(self.item.split("/")[0], "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ToolTip")
        m = re.search(r"'(Trelvo[^']*)'", out)
        return m.group(1) if m else None

    def wait_state(self, tooltip, before, what, deadline=60):
        """The icon's pixels once the tooltip reads tooltip and the panel draws something else than before."""
        wait_for(lambda: self.tooltip() == tooltip, f"the tooltip {tooltip!r} ({what})", deadline=deadline, step=0.1)
        return wait_for(lambda: (lambda p: p if p not in before else None)(self.icon()),
                        f"the panel to draw the {what} icon", deadline=30, step=0.1)

    def shot(self, shots, name, icon=None):
        """The panel around the icon; with icon, a grab in which the panel draws that (a blink
        shows two icons by turns)."""
        bx, by, bw, bh = self.box
        x0, w = max(0, bx - 40), 160

        def grab():
            px = self.screen.grab(x0, self.y0, w, PANEL_H)
            seen = b"".join(px[((by - self.y0 + r) * w + bx - x0) * 3:][:bw * 3] for r in range(bh))
            return px if icon is None or seen == icon else None
        px = wait_for(grab, f"a grab of the {name} icon", deadline=30, step=0.02)
        r = subprocess.run(["convert", "-size", f"{w}x{PANEL_H}", "-depth", "8", "rgb:-", "-scale", "300%",
                            os.path.join(shots, name + ".png")], input=px, capture_output=True, timeout=30)
        check(r.returncode == 0, f"the screenshot {name}: {r.stderr[-200:]}")

    def open_menu(self):
        """Right-clicks the icon; the menu's window (x, y, w, h)."""
        before = self.screen.visible_windows()
        self.screen.click(*self.centre(), 3)
        new = wait_for(lambda: self.screen.visible_windows() - before, "the panel's menu to open", deadline=20)
        wid = max(new, key=lambda w: (lambda b: b[2] * b[3])(self.screen.geometry(w)))
        return wid, self.screen.geometry(wid)

    def rows(self, menu):
        """The menu's rows of text, top to bottom, as (y from, y to) in screen terms."""
        x0, y0, w, h = menu
        px = self.screen.grab(x0, y0, w, h)
        bg = px[(h // 2 * w + 2) * 3:][:3]
        dark = [any(sum(abs(a - b) for a, b in zip(px[(y * w + x) * 3:(y * w + x) * 3 + 3], bg)) > 200
                    for x in range(8, w - 8)) for y in range(h)]
        rows, start = [], None
        for y, d in enumerate(dark + [False]):
            if d and start is None:
                start = y
            elif not d and start is not None:
                if y - start >= 5:  # a separator line is thinner than text
                    rows.append((y0 + start, y0 + y))
                start = None
        return rows

    def choose(self, index, shots=None, name=None):
        """Opens the menu and clicks its index-th row of text (0 Open, 1 the toggle, 2 Quit)."""
        wid, menu = self.open_menu()
        rows = wait_for(lambda: (lambda r: r if len(r) == 3 else None)(self.rows(menu)), "the menu's three rows",
                        deadline=10)
        if shots:
            x0, y0, w, h = menu
            self.screen.shot(os.path.join(shots, name + ".png"), max(0, x0 - 20), y0 - 10, w + 200,
                             h + PANEL_H + 20, scale=2)
        x0, _, w, _ = menu
        self.screen.click(x0 + w // 2, (rows[index][0] + rows[index][1]) // 2, 1)
        wait_for(lambda: wid not in self.screen.visible_windows(), "the menu to close", deadline=10)


def test_real_panel(exe, fake_pkexec, x, shots, base):
    svc, panel, w, stand_in = Service(), None, None, None
    os.chmod(svc.dir, 0o755)  # the window's user reads the test CA there
    try:
        serve_relay_one(svc)
        helper = write_prompt(base)
        stand_in = StandIn(fake_pkexec, os.path.join(base, "elevate"), USER, USER, exe)
        for name in ("say-no", "prompt-open"):
            open(os.path.join(base, name), "w").close()
        panel = Panel(x, base)
        screen = Screen(x)
        env = dict(svc.env(), DBUS_SESSION_BUS_ADDRESS=panel.address, TRELVOHQ_ELEVATION_HELPER=helper)
        w = Window(exe, x, shots, env, user=USER, prepare=lambda home: prepare_home(home, svc))
        tray = RealTray(panel, screen)
        w.wait_pixel(100, 400, DEEP, "the signed-in sidebar")
        wait_for(lambda: svc.requests("/rest/v1/app_config"), "the account data load")
        off = tray.wait_state("Trelvo · OFF", [], "Off")
        tray.shot(shots, "tray-panel-off")

        # Closing hides the window; the panel's menu item "Open Trelvo" brings it back.
        close_to_tray(w)
        tray.choose(0, shots, "tray-panel-menu")
        wait_for(lambda: mapped(w), "Open Trelvo to show the window", deadline=20)

        # Turn ON from the panel's menu; while the system's prompt is open the icon shows
        # Connecting (blinking with Off); a no ends in Off.
        tray.choose(1)
        connecting = tray.wait_state("Trelvo · Connecting…", [off], "Connecting", deadline=60)
        tray.shot(shots, "tray-panel-connecting", connecting)
        os.unlink(os.path.join(base, "prompt-open"))
        tray.wait_state("Trelvo · OFF", [connecting], "Off again")
        wait_for(lambda: tray.icon() == off, "the Off icon again", deadline=30)

        # Yes to the prompt: Active.
        os.unlink(os.path.join(base, "say-no"))
        tray.choose(1)
        active = tray.wait_state("Trelvo · ON · Rift Arena", [off, connecting], "Active", deadline=90)
        tray.shot(shots, "tray-panel-active")
        tray.choose(1)  # Turn OFF
        tray.wait_state("Trelvo · OFF", [active], "Off after Turn OFF")

        # The service cannot start a session: Turn ON ends in the problem state.
        svc.control({"overrides": [{"path": "/rest/v1/rpc/start_session", "status": 200, "body": "{}"}]})
        tray.choose(1)
        tray.wait_state("Trelvo · Problem, click to see", [off, connecting, active], "Problem")
        tray.shot(shots, "tray-panel-problem")

        tray.choose(2)  # Quit Trelvo
        wait_for(lambda: w.proc.poll() is not None, "Quit to end the process", deadline=30)
        check(w.proc.returncode == 0, f"exit code {w.proc.returncode}")
    except Fail:
        if w:
            print("\n".join(w.log().splitlines()[-40:]))
        raise
    finally:
        if w:
            w.close()
        if panel:
            panel.close()
        if stand_in:
            stand_in.close()
        svc.close()


def main():
    exe, fake_pkexec, shots = sys.argv[1], sys.argv[2], sys.argv[3]
    if os.geteuid() != 0 or "TOPO_RELAY1_ENDPOINT" not in os.environ:
        print("skipped: needs root and a topology of tests/netns/with-topo.sh")
        return 77
    if not shutil.which("xfce4-panel"):
        print("skipped: xfce4-panel is missing (run scripts/setup)")
        return 77

    def body(exe, x, base):
        os.makedirs(shots, exist_ok=True)
        return one_test("test_real_panel", lambda: test_real_panel(exe, fake_pkexec, x, shots, base))
    return run_live("TRELVO_TRAY_TEST_MOUNTS", "trelvo-panel-", exe, body)


if __name__ == "__main__":
    sys.exit(main())
