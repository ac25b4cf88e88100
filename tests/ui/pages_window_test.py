#!/usr/bin/env python3
"""The Settings and Support pages of the real window under Xvfb, signed in from a prepared
account.json against the stand-in account service, which also serves the update manifest.

Usage: pages_window_test.py TRELVO_EXE SCREENSHOT_DIR

As root the whole test runs in a network namespace of its own (only loopback), so the
report's adapter list is fixed and nothing reaches the host's network.
"""
import faulthandler
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from sign_in_test import Service  # noqa: E402
from xwin import Fail, Window, check, run, wait_for  # noqa: E402

DEEP = (0x0e, 0x13, 0x1c)
ACCENT = (0x4d, 0xa3, 0xff)
EMAIL = "ana@example.com"
DISCORD = "https://discord.gg/trelvo-test"
FIXTURE = os.path.join(HERE, "pages_report.fixture")
# Keys written into the relay profile of the settings document; the report must show neither.
PRIVATE_KEY = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA="
PRESHARED_KEY = "ycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+g="
RELAY_CONF = ("[Interface]\nPrivateKey = " + PRIVATE_KEY + "\nAddress = 10.66.0.2/24\n\n[Peer]\n"
              "PublicKey = ZWZnaGlqa2xtbm9wcXJzdHV2d3h5ent8fX5/gIGCg4Q=\nPresharedKey = " + PRESHARED_KEY +
              "\nEndpoint = 198.51.100.7:51820\nAllowedIPs = 0.0.0.0/0\n")


class PagesWindow(Window):
    """trelvo with a home folder prepared before it starts: account.json and user-settings.json."""

    def __init__(self, exe, xserver, shots, svc, tab, settings, user=None, path_extra=None, games=None):
        self.x = xserver
        self.shots = shots
        self.home = tempfile.mkdtemp(prefix="trelvo-pages-")
        self.data = os.path.join(self.home, "TrelvoHQ")
        os.makedirs(self.data, mode=0o700)
        tokens = svc.issue(EMAIL)
        self.tokens = (tokens["access_token"], tokens["refresh_token"])
        write_json(os.path.join(self.data, "account.json"),
                   {"access_token": tokens["access_token"], "refresh_token": tokens["refresh_token"],
                    "expires_at": int(time.time()) + 3600, "email": EMAIL})
        write_json(self.settings_path(), settings)
        if games is not None:  # the window starts from this catalog as it stands
            write_json(os.path.join(self.data, "user-games.json"), games)
        env = dict(os.environ, DISPLAY=xserver.display, HOME=self.home, XDG_DATA_HOME=self.home,
                   XDG_RUNTIME_DIR=self.home, TRELVOHQ_HOME=self.data, LIBGL_ALWAYS_SOFTWARE="1",
                   TMPDIR=self.home)  # a window ended mid-download leaves its download's folder
        env.update(svc.env())
        if path_extra:
            env["PATH"] = path_extra + os.pathsep + env.get("PATH", "")
        self.env = env
        cmd = [exe, "--screenshot-tab", tab]
        if user is not None:
            for root, dirs, files in os.walk(self.home):
                for n in [root] + [os.path.join(root, f) for f in files]:
                    os.chown(n, user, user)
            cmd = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", "--"] + cmd
        self.proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_shown_or_close()
        self.wait_pixel(100, 400, DEEP, "the signed-in sidebar")

    def settings_path(self):
        return os.path.join(self.data, "user-settings.json")

    def saved_settings(self):
        with open(self.settings_path()) as f:
            return json.load(f)

    def shot_after(self, name, pause=1.0):
        time.sleep(pause)
        print(f"  {time.monotonic() - STARTED:6.1f}s {name}", flush=True)
        return self.shot(name)

    def clipboard(self):
        try:
            r = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.env, capture_output=True,
                               timeout=10)
        except subprocess.TimeoutExpired:
            return ""
        return r.stdout.decode("utf-8", "replace") if r.returncode == 0 else ""


def write_json(path, value):
    with open(path, "w") as f:
        json.dump(value, f, indent=2)
    os.chmod(path, 0o600)


class PagesService(Service):
    def issue(self, email):
        """A fresh token pair for a user, as a mailed sign-in link carries."""
        req = urllib.request.Request(self.base + "/__issue", data=json.dumps({"email": email}).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
        return json.loads(urllib.request.urlopen(req, context=self.ctx, timeout=10).read())


def start_service(manifest=None):
    svc = PagesService()
    overrides = []
    if manifest is not None:
        overrides.append(dict({"path": "/updates/manifest.json"}, **manifest))
    svc.control({"reset": True, "users": [{"email": EMAIL, "password": "unused pw", "confirmed": True}],
                 "links": {"discord_url": DISCORD, "site_url": "https://example.com"},
                 "overrides": overrides})
    return svc


def settings_doc(update_url, **more):
    doc = {"update_url": update_url, "relays": [], "close_to_tray": True, "duplicate": True}
    doc.update(more)
    return doc


def manifest_body(version, url="https://127.0.0.1:9/none", notes="Smoother pings."):
    return json.dumps({"version": version, "url": url, "sha256": "ab" * 32, "notes": notes})


STARTED = time.monotonic()
BG = (0x0b, 0x0f, 0x17)
PANEL = (0x14, 0x1a, 0x26)
# Points of the 1280 × 720 window.
SWITCH_TRAY, SWITCH_DUPLICATE = (693, 171), (693, 236)
UPDATE_BUTTON = (1173, 420)
SPINNER_BOX = (1080, 404, 1112, 436)
FIX_ROWS = [(480, 185), (480, 240), (480, 295)]
BELOW_FIXES = (480, 345)  # inside the quick-fix card only while an answer is open
MANIFEST = "/updates/manifest.json"
DOWNLOAD = "/updates/trelvo-0.2.0"


def near(p, rgb, tolerance):
    return p is not None and all(abs(a - b) <= tolerance for a, b in zip(p, rgb))


def region_has(w, box, rgb, tolerance=40):
    g = w.grab()
    if g is None:
        return False
    width, _, data = g
    x0, y0, x1, y1 = box
    for y in range(y0, y1):
        for x in range(x0, x1):
            i = (y * width + x) * 3
            if near(tuple(data[i:i + 3]), rgb, tolerance):
                return True
    return False


def manifest_calls(svc):
    return len(svc.requests(MANIFEST))


def set_manifest(svc, reply, download_delay=None):
    overrides = [dict({"path": MANIFEST}, **reply)]
    if download_delay is not None:
        overrides.append({"path": DOWNLOAD, "status": 200, "body": "not the update", "delay": download_delay})
    svc.control({"overrides": overrides})


def check_now(w, svc, what, text):
    """Clicks the Updates button and waits until the answer is shown (the spinner has gone);
    the window logs the text its Updates row shows."""
    calls = manifest_calls(svc)
    w.click(*UPDATE_BUTTON)
    wait_for(lambda: manifest_calls(svc) > calls, "the manifest request for " + what)
    wait_for(lambda: not region_has(w, SPINNER_BOX, ACCENT), "the answer to " + what)
    w.move(640, 600)
    check_row_text(w, text)


def check_row_text(w, text):
    def last_row():
        rows = re.findall(r"update row: (.*)", w.log())
        return rows[-1] if rows else None
    try:
        wait_for(lambda: last_row() == text, "the Updates row's text", deadline=20)
    except Fail:
        raise Fail(f"the Updates row says {last_row()!r}, expected {text!r}")


def test_settings_without_update_address_and_switches(exe, x, shots):
    svc = start_service()
    w = None
    try:
        w = PagesWindow(exe, x, shots, svc, "settings", settings_doc("   "))
        w.shot_after("pages-settings-none-set")
        # A blank address leaves the Updates row out: the About box ends above it.
        check(near(w.pixel(1000, UPDATE_BUTTON[1]), BG, 2), "the Updates row is shown without an address")
        before = w.saved_settings()
        for point, key, want in [(SWITCH_DUPLICATE, "duplicate", False), (SWITCH_TRAY, "close_to_tray", False),
                                 (SWITCH_DUPLICATE, "duplicate", True)]:
            w.click(*point)
            wait_for(lambda: w.saved_settings().get(key) is want, f"{key} saved as {want}")
        after = w.saved_settings()
        check(after["update_url"] == before["update_url"] and after["relays"] == before["relays"],
              "a switch changed other settings")
        w.move(640, 600)
        w.shot_after("pages-settings-switches")
    finally:
        if w:
            w.close()
        svc.close()


def test_settings_update_states(exe, x, shots):
    svc = start_service({"status": 200, "body": manifest_body("0.1.0"), "delay": 8})
    w = None
    try:
        w = PagesWindow(exe, x, shots, svc, "settings", settings_doc("  " + svc.base + MANIFEST + " "))
        w.move(640, 600)
        w.shot_after("pages-settings-idle", 0.5)
        w.click(*UPDATE_BUTTON, repeat=2)  # the second click meets a disabled button
        wait_for(lambda: region_has(w, SPINNER_BOX, ACCENT), "the spinner while checking")
        w.move(640, 600)
        w.shot_after("pages-settings-checking", 0.3)
        wait_for(lambda: manifest_calls(svc) >= 1, "the manifest request")
        wait_for(lambda: not region_has(w, SPINNER_BOX, ACCENT), "the end of the check")
        check(manifest_calls(svc) == 1, f"a double click made {manifest_calls(svc)} checks")
        check_row_text(w, "You have the latest version (0.1.0).")
        w.shot_after("pages-settings-latest", 0.5)

        set_manifest(svc, {"status": 404, "body": "gone"})
        check_now(w, svc, "a missing manifest", "update request failed: HTTP status 404")
        w.shot_after("pages-settings-error-404", 0.5)
        set_manifest(svc, {"status": 200, "body": json.dumps({"version": 2, "url": "x"})})
        check_now(w, svc, "a bad manifest",
                  "bad update manifest: field `version`: invalid type: integer, expected a string")
        w.shot_after("pages-settings-error-manifest", 0.5)

        set_manifest(svc, {"status": 200, "body": manifest_body("0.2.0", svc.base + DOWNLOAD)}, download_delay=30)
        check_now(w, svc, "a newer version", "Version 0.2.0 is available. Smoother pings.")
        # "Install 0.2.0" is a primary (accent) button.
        check(region_has(w, (1120, 405, 1130, 435), ACCENT, 60), "the Install button is not the primary one")
        w.shot_after("pages-settings-available", 0.5)
        w.click(*UPDATE_BUTTON)
        wait_for(lambda: svc.requests(DOWNLOAD), "the download request")
        wait_for(lambda: region_has(w, SPINNER_BOX, ACCENT), "the spinner while downloading")
        w.move(640, 600)
        w.shot_after("pages-settings-installing", 0.3)
        check(manifest_calls(svc) == 4, f"{manifest_calls(svc)} manifest requests")
        ua = svc.requests(DOWNLOAD)[0]["headers"].get("user-agent")
        check(ua == "TrelvoHQ-updater", f"download user agent {ua!r}")
        # Closed from its title bar mid-download, the window takes the download's folder with it.
        folders = lambda: glob.glob(os.path.join(w.home, "trelvo-update-*"))  # noqa: E731
        check(folders(), "no download folder while downloading")
        w.click(1280 - 23, 16)
        wait_for(lambda: w.proc.poll() is not None, "the window to close", deadline=30)
        check(not folders(), f"the window closed and left {folders()}")
        check("an unfinished update download was removed as the window closed" in w.log(),
              "the window's log does not say the download was removed")
    finally:
        if w:
            w.close()
        svc.close()


class GameProcess:
    """A process the window takes for the game: argv[0] "cs2.exe", two UDP sockets on loopback."""

    def __init__(self):
        code = ("import socket, time\n"
                "s = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]\n"
                "[x.bind(('127.0.0.1', 0)) for x in s]\n"
                "time.sleep(300)\n")
        self.proc = subprocess.Popen(["bash", "-c", 'exec -a cs2.exe "$0" -c "$1"', sys.executable, code])

    def close(self):
        self.proc.kill()
        self.proc.wait()


def report_masks():
    with open(FIXTURE + ".masks") as f:
        rules = [json.loads(line) for line in f if line.strip() and not line.startswith("#")]
    return [(re.compile(r["match"]), r["mask"]) for r in rules]


def masked(text, rules):
    for rx, mask in rules:
        text = rx.sub(mask, text)
    return text


def compare_with_fixture(report):
    """The report's parts against the fixture, line by line; the recent log is checked for its shape."""
    with open(FIXTURE) as f:
        want = f.read().split("\n")
    got = masked(report, report_masks()).split("\n")
    head = got.index("recent log:") + 1
    check(want[-2:] == ["<LOG LINES>", ""] and want[:-2] == got[:head],
          "report differs from the fixture:\n" + "\n".join(
              f"  line {i + 1}: got {g!r}, want {e!r}" for i, (g, e) in enumerate(zip(got[:head], want))
              if g != e))
    log = got[head:]
    check(log[-1] == "" and 0 < len(log) - 1 <= 60, f"{len(log) - 1} log lines")
    for line in log[:-1]:
        check(re.match(r"^<TIME> (TRACE|DEBUG|INFO|WARN|ERROR) ", line), f"log line {line!r}")
    check("<TIME> INFO  Trelvo 0.1.0 starting (elevated: true)" in log, "the start-up line is not in the recent log")


def copy_report(w):
    wait_for(lambda: subprocess.run(["xclip", "-selection", "clipboard", "-i", "/dev/null"], env=w.env,
                                    timeout=15).returncode == 0, "an empty clipboard")
    w.click(997, 464)
    return wait_for(lambda: w.clipboard() if w.clipboard().startswith("Trelvo ") else None, "the report on the clipboard")


def test_support_quick_fixes_and_report(exe, x, shots):
    game = GameProcess()
    svc = start_service()
    w = None
    try:
        relays = [{"label": "Frankfurt 1", "region": "eu-west", "conf": RELAY_CONF},
                  {"label": "Broken", "region": "eu-west", "conf": "[Interface]\nPrivateKey = " + PRIVATE_KEY[:20]}]
        w = PagesWindow(exe, x, shots, svc, "log", settings_doc("", relays=relays), games=GAMES)
        w.move(640, 650)
        w.shot_after("pages-support")
        for i, point in enumerate(FIX_ROWS):
            w.click(*point)
            wait_for(lambda: near(w.pixel(*BELOW_FIXES), PANEL, 2), f"quick fix {i + 1} to open")
            w.move(640, 650)
            w.shot_after(f"pages-support-fix-{i + 1}", 0.5)
            w.click(*point)
            wait_for(lambda: near(w.pixel(*BELOW_FIXES), BG, 2), f"quick fix {i + 1} to close")
        # A root window offers the Discord address to copy instead of starting a browser.
        w.shot_after("pages-support-discord-root", 0.2)
        w.click(997, 272)
        wait_for(lambda: w.clipboard() == DISCORD, "the Discord address on the clipboard")

        # The game watch looks every 2 s: copy until the report has seen the game.
        def report_with_game():
            r = copy_report(w)
            return r if 'game process: Some((' in r else None
        report = wait_for(report_with_game, "a report that shows the game process", step=1.0)
        w.shot_after("pages-support-copied", 0.2)
        check(f"game process: Some(({game.proc.pid}, \"cs2.exe\")), udp sockets: 2\n" in report,
              "the game process line: " + next(l for l in report.split("\n") if l.startswith("game process")))
        for secret in (PRIVATE_KEY, PRESHARED_KEY, PRIVATE_KEY[:20], *w.tokens):
            check(secret not in report, "a secret reached the report")
        os.makedirs(shots, exist_ok=True)
        with open(os.path.join(shots, "pages-support-report.txt"), "w") as f:
            f.write(report)
        compare_with_fixture(report)
    finally:
        if w:
            w.close()
        svc.close()
        game.close()


def test_support_discord_opens_in_the_browser(exe, x, shots):
    if os.geteuid() != 0:
        print("skip: the window must run as another user to start a browser, which needs root here")
        return
    svc = start_service()
    w = None
    bin_dir = tempfile.mkdtemp(prefix="trelvo-xdg-")
    try:
        out = os.path.join(bin_dir, "args")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\nfor a in "$@"; do printf "%s\\n" "$a"; done > ' + out + ".tmp\nmv " + out + ".tmp " + out + "\n")
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        os.chmod(bin_dir, 0o777)
        os.chmod(svc.dir, 0o755)  # the other user reads the test CA there
        w = PagesWindow(exe, x, shots, svc, "log", settings_doc(""), user=65534, path_extra=bin_dir)
        w.move(640, 650)
        w.shot_after("pages-support-discord")
        w.click(*OPEN_DISCORD)
        wait_for(lambda: os.path.exists(out), "the browser to be started")
        with open(out) as f:
            check(f.read() == DISCORD + "\n", "xdg-open did not get the address as its one argument")
    finally:
        if w:
            w.close()
        svc.close()
        shutil.rmtree(bin_dir, ignore_errors=True)


OPEN_DISCORD = (997, 240)
GAMES = {"version": 2, "regions": [{"id": "eu-west", "name": "Europe West"}],
         "games": [{"id": "cs2", "name": "Counter-Strike 2", "processes": ["cs2.exe"], "routes": {}}]}
TESTS = [test_settings_without_update_address_and_switches, test_settings_update_states,
         test_support_quick_fixes_and_report, test_support_discord_opens_in_the_browser]


if __name__ == "__main__":
    # Where it hung, should it ever hang (before CTest's own time-out ends it silently).
    faulthandler.dump_traceback_later(560, exit=True)
    exe, shots = sys.argv[1], sys.argv[2]
    names = sys.argv[3:]
    tests = [t for t in TESTS if not names or t.__name__ in names]
    sys.exit(run(tests, exe, shots))
