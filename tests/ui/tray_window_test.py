#!/usr/bin/env python3
"""The notification-area icon of the real window, signed in, under Xvfb, with a private session
bus and a watcher stand-in playing the panel.

Usage: tray_window_test.py TRELVO_EXE FAKE_PKEXEC SCREENSHOT_DIR

Runs inside the pc namespace of tests/netns/with-topo.sh: the window as an ordinary user
(nobody), as on a desktop, its network helper as root through a stand-in for the system's
prompt, connecting through relay 1. Needs root; skips (77) without it.
"""
import base64
import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib

from live_kit import StandIn
from sign_in_test import Service
from xwin import Fail, Window, XServer, check, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
USER = 65534
EMAIL = "ana@example.com"
DEEP = (0x0e, 0x13, 0x1c)
NETWORK = {
    "version": 3, "updated": "today",
    "regions": [{"id": "eu-west", "name": "Europe West"}],
    "games": [{"id": "rift", "name": "Rift Arena", "processes": ["rift.exe"],
               "routes": {"eu-west": ["203.0.113.0/24"]}}],
    "relays": [{"label": "Frankfurt", "region": "eu-west", "endpoint": "RELAY_ENDPOINT",
                "server_public": "RELAY_KEY", "probe_ip": "RELAY_TUNNEL_IP"}],
}
# The system's prompt: refused at start-up (the window stays the user's own); while the file
# "say-no" exists the prompt stays open until the test removes "prompt-open", then says no;
# else the test's stand-in elevates.
PROMPT = """#!/bin/sh
case " $* " in *" --wait-instance "*) exit 126;; esac
if [ -e "{base}/say-no" ]; then
  while [ -e "{base}/prompt-open" ]; do sleep 0.1; done
  exit 126
fi
exec "{base}/elevate/pkexec" "$@"
"""


def as_user():
    return ["setpriv", f"--reuid={USER}", f"--regid={USER}", "--clear-groups", "--"]


def readable_by_user(path):
    return subprocess.run(as_user() + ["test", "-x", path]).returncode == 0


def serve_relay_one(svc):
    """The stand-in service knows the user and names the topology's relay 1, and makes this
    device a peer of that relay, as the real one does."""
    e = os.environ
    text = json.dumps(NETWORK)
    for k in ("ENDPOINT", "PUBLIC", "TUNNEL_IP"):
        text = text.replace("RELAY_" + ("KEY" if k == "PUBLIC" else k), e["TOPO_RELAY1_" + k])
    peer = [os.path.join(e["TOPO_NETNS_DIR"], "relay-peer.sh"), "1", "add", "{key}", "{ip}/32"]
    svc.control({"reset": True, "users": [{"email": EMAIL, "password": "unused pass", "confirmed": True}],
                 "network": json.loads(text), "peer_cmd": peer, "peer_delay": 0})


def write_prompt(base):
    """The system's prompt (PROMPT) in base; its path."""
    helper = os.path.join(base, "prompt")
    with open(helper, "w") as f:
        f.write(PROMPT.replace("{base}", base))
    os.chmod(helper, 0o755)
    return helper


def run_live(flag, prefix, exe, body):
    """Runs body(exe, x, base) in a mount namespace of its own, whose /run/trelvo (the helper's
    sockets) belongs to this run alone, with exe copied where the window's user can run it when
    it cannot already; returns the exit code. The script runs itself again under unshare, with
    the environment variable flag set."""
    if os.environ.get(flag) != "1":
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "--", sys.executable, *sys.argv],
                              env=dict(os.environ, **{flag: "1"})).returncode
    os.makedirs("/run/trelvo", exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run/trelvo"], check=True)
    base = tempfile.mkdtemp(prefix=prefix)
    os.chmod(base, 0o755)
    x = None
    try:
        if not readable_by_user(exe):
            copy = os.path.join(base, "trelvo")
            shutil.copy(exe, copy)
            os.chmod(copy, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
            exe = copy
        x = XServer()
        return body(exe, x, base)
    finally:
        if x:
            x.close()
        shutil.rmtree(base, ignore_errors=True)


def one_test(name, run):
    """Runs one test function and reports it as the test scripts do; its exit code."""
    try:
        run()
        print(f"ok   {name}")
        print("1 passed, 0 failed")
        return 0
    except Fail as e:
        print(f"FAIL {name} -", e)
        print("0 passed, 1 failed")
        return 1


def png(path, width, height, rgba, scale=4):
    """Writes straight RGBA as a PNG, each pixel scale × scale, so it can be looked at."""
    rows = []
    for y in range(height):
        line = bytearray()
        for x in range(width):
            line += rgba[(y * width + x) * 4:(y * width + x) * 4 + 4] * scale
        rows.append(b"\0" + bytes(line))
    raw = b"".join(r for r in rows for _ in range(scale))

    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xffffffff)
    head = struct.pack(">IIBBBBB", width * scale, height * scale, 8, 6, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


class Bus:
    """A session dbus-daemon of the window's user, and the panel on it."""

    def __init__(self):
        self.daemon = subprocess.Popen(as_user() + ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                                    "--print-address=1"], stdout=subprocess.PIPE, text=True)
        self.address = self.daemon.stdout.readline().strip()
        check(self.address, "the session bus did not start")
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        # The stand-in's text goes on the command line: the user may not reach this checkout.
        with open(os.path.join(HERE, "tray_watcher.py")) as f:
            watcher = f.read()
        self.panel = subprocess.Popen(as_user() + ["/usr/bin/python3", "-c", watcher],
                                      env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = json.loads(self.panel.stdout.readline() or "{}")
        check(ready.get("ready") == "org.kde.StatusNotifierWatcher", f"the watcher stand-in: {ready}")

    def ask(self, **req):
        self.panel.stdin.write(json.dumps(req) + "\n")
        self.panel.stdin.flush()
        return json.loads(self.panel.stdout.readline())

    def close(self):
        for p in (self.panel, self.daemon):
            p.terminate()
            p.wait(10)


class Tray:
    """The registered item, seen from the panel."""

    def __init__(self, bus):
        self.bus = bus
        self.item = wait_for(lambda: (bus.ask(op="items")["items"] or [[None]])[0][0], "the item to register")

    def look(self):
        r = self.bus.ask(op="look", item=self.item)
        check("error" not in r, f"reading the icon: {r.get('error')}")
        argb = base64.b64decode(r["argb"])
        rgba = bytearray(len(argb))
        rgba[0::4], rgba[1::4], rgba[2::4], rgba[3::4] = argb[1::4], argb[2::4], argb[3::4], argb[0::4]
        return r["tooltip"], r["width"], bytes(rgba)

    def wait_tooltip(self, text, deadline=60.0):
        """The look once the tooltip reads text: (tooltip, width, rgba)."""
        seen = []

        def has():
            look = self.look()
            if not seen or seen[-1] != look[0]:
                seen.append(look[0])
            return look if look[0] == text else None
        try:
            return wait_for(has, f"the tooltip {text!r}", deadline, step=0.05)
        except Fail:
            raise Fail(f"tooltip {text!r} never shown; seen {seen}")

    def menu(self):
        return {label: cid for cid, label in self.bus.ask(op="menu", item=self.item)["menu"]}

    def choose(self, label):
        r = self.bus.ask(op="event", item=self.item, id=self.menu()[label])
        check("error" not in r, f"choosing {label}: {r.get('error')}")

    def click(self, method):
        r = self.bus.ask(op="click", item=self.item, method=method)
        check("error" not in r, f"{method}: {r.get('error')}")


def mapped(w):
    out = subprocess.run(["xwininfo", "-id", w.wid], env=w.env, capture_output=True, text=True).stdout
    return "IsViewable" in out


def focused(w):
    out = subprocess.run(["xdotool", "getwindowfocus"], env=w.env, capture_output=True, text=True).stdout.strip()
    return out == w.wid


HIDDEN, SHOWN = "window hidden: drawing stops after frame ", "window shown: drawing again after frame "


def frame_marks(w, text):
    """The frame counts the window's log gives after text, oldest first."""
    return [int(line.split(text, 1)[1].split()[0]) for line in w.log().splitlines() if text in line]


def hidden_cost(w, state, seconds=5.0):
    """The hidden window's CPU share over a few seconds, for the reader (not checked: the
    machine's load decides it)."""
    def ticks():
        with open(f"/proc/{w.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    t0, c0 = time.monotonic(), ticks()
    time.sleep(seconds)
    share = (ticks() - c0) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - t0)
    return f"hidden while {state}: {100 * share:.2f} % of a core"


def close_to_tray(w):
    w.click(1280 - 23, 16)
    wait_for(lambda: not mapped(w), "the window to hide", deadline=20)
    time.sleep(0.5)
    check(w.proc.poll() is None, "the process ended instead of hiding")


def prepare_home(home, svc):
    """The signed-in user's folder: a sign-in the stand-in service knows."""
    req = urllib.request.Request(svc.base + "/__issue", data=json.dumps({"email": EMAIL}).encode(),
                                 headers={"Content-Type": "application/json"}, method="POST")
    tokens = json.loads(urllib.request.urlopen(req, context=svc.ctx, timeout=10).read())
    folder = os.path.join(home, "TrelvoHQ")
    os.makedirs(folder, mode=0o700)
    account = {"access_token": tokens["access_token"], "refresh_token": tokens["refresh_token"],
               "expires_at": int(time.time()) + 3600, "email": EMAIL}
    path = os.path.join(folder, "account.json")
    with open(path, "w") as f:
        json.dump(account, f)
    os.chmod(path, 0o600)
    for p in (home, folder, path):
        os.chown(p, USER, USER)


def test_tray(exe, fake_pkexec, x, shots, base):
    svc, bus, w, stand_in = Service(), None, None, None
    os.chmod(svc.dir, 0o755)  # the window's user reads the test CA there
    try:
        serve_relay_one(svc)
        helper = write_prompt(base)
        stand_in = StandIn(fake_pkexec, os.path.join(base, "elevate"), USER, USER, exe)
        for name in ("say-no", "prompt-open"):
            open(os.path.join(base, name), "w").close()
        bus = Bus()
        env = dict(svc.env(), DBUS_SESSION_BUS_ADDRESS=bus.address, TRELVOHQ_ELEVATION_HELPER=helper)
        w = Window(exe, x, shots, env, user=USER, prepare=lambda home: prepare_home(home, svc))
        tray = Tray(bus)
        w.wait_pixel(100, 400, DEEP, "the signed-in sidebar")
        wait_for(lambda: svc.requests("/rest/v1/app_config"), "the account data load")

        tip, size, off = tray.wait_tooltip("Trelvo · OFF")
        check(size == 32, f"icon size {size}")
        png(os.path.join(shots, "tray-live-off.png"), 32, 32, off)
        menu = tray.menu()
        check(list(menu) == ["Open Trelvo", "Turn ON", "-", "Quit Trelvo"], f"menu {list(menu)}")

        # Close keeps it in the tray; the icon's click brings it back, in front.
        close_to_tray(w)
        print(hidden_cost(w, "OFF"), flush=True)
        tray.click("ContextMenu")
        tray.click("SecondaryActivate")
        time.sleep(1.0)
        check(not mapped(w), "a secondary or context click showed the window")
        tray.click("Activate")
        wait_for(lambda: mapped(w), "Activate to show the window", deadline=20)
        wait_for(lambda: focused(w), "the shown window to have the focus", deadline=20)
        w.wait_pixel(100, 400, DEEP, "the window drawn again")
        w.move(640, 500)  # off the close button the window came back under
        time.sleep(0.5)
        w.shot("tray-window-after-activate")

        close_to_tray(w)
        tray.choose("Open Trelvo")
        wait_for(lambda: mapped(w), "Open to show the window", deadline=20)

        # Turn ON from the menu: the session starts, the relay accepts this device, and while the
        # system's prompt is open the icon blinks between Connecting and Off; a no ends in Off.
        tray.choose("Turn ON")
        wait_for(lambda: svc.requests("/rest/v1/rpc/start_session"), "the session start")
        _, _, first = tray.wait_tooltip("Trelvo · Connecting…", deadline=40)
        blink = wait_for(lambda: (lambda t: t[2] if t[0] == "Trelvo · Connecting…" and t[2] != first else None)(
            tray.look()), "the icon to blink", deadline=30, step=0.05)
        if first == off:  # the blink's Off half came first
            first, blink = blink, first
        check(blink == off, "the blink's other half is not the Off icon")
        for name, rgba in (("connecting", first), ("blink", blink)):
            png(os.path.join(shots, f"tray-live-{name}.png"), 32, 32, rgba)
        check(tray.menu().get("Turn ON"), "the toggle item left Turn ON while the engine is Off")
        os.unlink(os.path.join(base, "prompt-open"))  # the user says no
        tray.wait_tooltip("Trelvo · OFF", deadline=30)

        # Yes to the prompt, given while the window is hidden: the helper starts as root and the
        # engine connects through the relay, and the hidden window draws no frame meanwhile; shown
        # again, it draws. Turn OFF takes it back to Off.
        os.unlink(os.path.join(base, "say-no"))
        stops = len(frame_marks(w, HIDDEN))
        close_to_tray(w)
        hidden_at = wait_for(lambda: frame_marks(w, HIDDEN)[stops:], "the log line of the hidden window")[0]
        tray.choose("Turn ON")
        _, _, active = tray.wait_tooltip("Trelvo · ON · Rift Arena", deadline=90)
        png(os.path.join(shots, "tray-live-active.png"), 32, 32, active)
        print(hidden_cost(w, "ON"), flush=True)  # live figures come in meanwhile
        shows = len(frame_marks(w, SHOWN))
        tray.click("Activate")
        wait_for(lambda: mapped(w), "Activate to show the window", deadline=20)
        shown_at = wait_for(lambda: frame_marks(w, SHOWN)[shows:], "the log line of the shown window")[0]
        check(shown_at == hidden_at, f"the hidden window drew frames {hidden_at + 1} to {shown_at}")
        print([line for line in w.log().splitlines() if SHOWN in line][-1], flush=True)
        w.wait_pixel(100, 400, DEEP, "the window drawn again")
        w.move(640, 500)
        time.sleep(1.5)  # a few seconds of live figures on Home
        w.shot("tray-window-active")
        check(tray.menu().get("Turn OFF"), "the toggle item while Active")
        tray.choose("Turn OFF")
        tray.wait_tooltip("Trelvo · OFF", deadline=60)
        check(tray.menu().get("Turn ON"), "the toggle item after turning off")

        # Now the service cannot start a session: Turn ON ends in the problem state.
        svc.control({"overrides": [{"path": "/rest/v1/rpc/start_session", "status": 200, "body": "{}"}]})
        starts = len(svc.requests("/rest/v1/rpc/start_session"))
        tray.choose("Turn ON")
        wait_for(lambda: len(svc.requests("/rest/v1/rpc/start_session")) > starts, "the second session start")
        tray.wait_tooltip("Trelvo · Problem, click to see")
        # A look reads the icon before the tooltip, and the window sets the icon first: the
        # look that saw the new tooltip may hold the icon from before, a blink's Off among them.
        tip, _, rgba = tray.look()
        check(tip == "Trelvo · Problem, click to see", f"the tooltip went on to {tip!r}")
        check(rgba != off, "the problem icon looks like Off")
        png(os.path.join(shots, "tray-live-problem.png"), 32, 32, rgba)
        check(tray.menu().get("Turn ON"), "the toggle item left Turn ON while Off")

        tray.choose("Quit Trelvo")
        wait_for(lambda: w.proc.poll() is not None, "Quit to end the process", deadline=30)
        check(w.proc.returncode == 0, f"exit code {w.proc.returncode}")
        check("quit requested" in w.log(), "the quit log line")
    except Fail:
        if w:  # what the window said, for the failure's reader
            print("\n".join(w.log().splitlines()[-40:]))
        print("requests:", [r["path"] for r in svc.requests("/")])
        raise
    finally:
        if w:
            w.close()
        if bus:
            bus.close()
        if stand_in:
            stand_in.close()
        svc.close()


def main():
    exe, fake_pkexec, shots = sys.argv[1], sys.argv[2], sys.argv[3]
    if os.geteuid() != 0 or "TOPO_RELAY1_ENDPOINT" not in os.environ:
        print("skipped: needs root and a topology of tests/netns/with-topo.sh")
        return 77

    def body(exe, x, base):
        os.makedirs(shots, exist_ok=True)
        return one_test("test_tray", lambda: test_tray(exe, fake_pkexec, x, shots, base))
    return run_live("TRELVO_TRAY_TEST_MOUNTS", "trelvo-tray-", exe, body)


if __name__ == "__main__":
    sys.exit(main())
