#!/usr/bin/env python3
"""A sign-in link opened through the desktop's own xdg-open reaches the window: the running
window takes it; with no window running, one starts and takes it.

Usage: link_open_test.py TRELVO_EXE SCREENSHOT_DIR

Runs under tests/netns/private-net.sh (the signed-in window pings on its own): the window as an
ordinary user (nobody), with a private home, XDG folders and session bus, under Xvfb, against the
stand-in account service on loopback. The window registers its own desktop entry, as on a desktop;
the entry must pass desktop-file-validate. Needs root; skips (77) without it.
"""
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import urllib.request

from live_kit import kill_all, processes_with
from sign_in_test import Service
from xwin import Fail, Window, XServer, check, wait_for

USER = 65534
EMAIL = "ana@example.com"
DEEP = (0x0e, 0x13, 0x1c)
NO_HELPER = "/usr/lib/trelvo-test-missing/pkexec"  # no start-up prompt, no helper


def as_user():
    return ["setpriv", f"--reuid={USER}", f"--regid={USER}", "--clear-groups", "--"]


class Desktop:
    """The user's private home with its XDG folders, and a session bus of the user's own."""

    def __init__(self, base, x, svc):
        self.home = os.path.join(base, "home")
        self.data = os.path.join(self.home, "data")
        self.config = os.path.join(self.home, "config")
        os.makedirs(self.home, mode=0o700)
        os.chown(self.home, USER, USER)
        self.bus = subprocess.Popen(as_user() + ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                                 "--print-address=1"], stdout=subprocess.PIPE, text=True)
        address = self.bus.stdout.readline().strip()
        check(address, "the session bus did not start")
        self.env = dict(svc.env(), PATH="/usr/bin:/bin", DISPLAY=x.display, HOME=self.home,
                        XDG_DATA_HOME=self.data, XDG_CONFIG_HOME=self.config, XDG_RUNTIME_DIR=self.home,
                        TMPDIR=self.home, DBUS_SESSION_BUS_ADDRESS=address, LIBGL_ALWAYS_SOFTWARE="1",
                        TRELVOHQ_ELEVATION_HELPER=NO_HELPER)

    def entry(self):
        return os.path.join(self.data, "applications", "trelvohq.desktop")

    def registered(self):
        try:
            with open(os.path.join(self.config, "mimeapps.list")) as f:
                return "x-scheme-handler/trelvohq=trelvohq.desktop" in f.read()
        except OSError:
            return False

    def close(self):
        self.bus.terminate()
        self.bus.wait(10)


class FoundWindow(Window):
    """The trelvo window on the display, whoever started it; closed through its own process id."""

    def __init__(self, x, shots, desktop, argv=None):
        self.x, self.shots, self.home, self.env = x, shots, desktop.home, desktop.env
        self.proc = subprocess.Popen(argv, env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL) if argv else None
        self.wait_shown()
        self.pid = int(self.tool("getwindowpid", self.wid).strip())

    def signed_in(self):
        self.wait_pixel(100, 400, DEEP, "the signed-in sidebar", deadline=60)

    def close(self):
        try:
            os.kill(self.pid, signal.SIGTERM)
        except OSError:
            return
        wait_for(lambda: not os.path.exists(f"/proc/{self.pid}") or _zombie(self.pid), "the window to end", 30)
        if self.proc:
            self.proc.wait(10)


def _zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def link(svc):
    req = urllib.request.Request(svc.base + "/__issue", data=json.dumps({"email": EMAIL}).encode(),
                                 headers={"Content-Type": "application/json"}, method="POST")
    t = json.loads(urllib.request.urlopen(req, context=svc.ctx, timeout=10).read())
    return f"trelvohq://auth#access_token={t['access_token']}&refresh_token={t['refresh_token']}&expires_in=3600"


def xdg_open(desktop, url, wait):
    """xdg-open as the user; its exit status, or the running process when wait is False."""
    argv = as_user() + ["xdg-open", url]
    if not wait:
        return subprocess.Popen(argv, env=desktop.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    r = subprocess.run(argv, env=desktop.env, capture_output=True, text=True, timeout=60)
    check(r.returncode == 0, f"xdg-open ended with {r.returncode}: {r.stderr.strip()}")
    return r.returncode


def mark_mail_sent(desktop):
    """What a sign-up from this window leaves: a link of that account then signs in without asking first."""
    path = os.path.join(desktop.data, "TrelvoHQ", "link-asked.json")
    with open(path, "w") as f:
        json.dump({"sent_at": int(time.time()), "email": EMAIL}, f)
    os.chmod(path, 0o600)
    os.chown(path, USER, USER)


def sign_out(desktop):
    path = os.path.join(desktop.data, "TrelvoHQ", "account.json")
    if os.path.exists(path):
        os.unlink(path)


def test_links(exe, x, shots, base):
    svc = Service()
    os.chmod(svc.dir, 0o755)  # the window's user reads the test CA there
    desktop, w = None, None
    try:
        svc.control({"reset": True, "users": [{"email": EMAIL, "password": "unused pass", "confirmed": True}]})
        desktop = Desktop(base, x, svc)
        w = FoundWindow(x, shots, desktop, as_user() + [exe])
        wait_for(desktop.registered, "the window to register its desktop entry with xdg-mime", deadline=30)
        r = subprocess.run(["desktop-file-validate", desktop.entry()], capture_output=True, text=True)
        check(r.returncode == 0 and not r.stdout.strip(), f"desktop-file-validate: {r.stdout}{r.stderr}")
        with open(desktop.entry()) as f:
            print(next(line for line in f if line.startswith("Exec=")).strip(), flush=True)

        # The running window takes the link: the second start hands it over and ends.
        asked = len(svc.requests("/auth/v1/user"))
        mark_mail_sent(desktop)
        xdg_open(desktop, link(svc), wait=True)
        w.signed_in()
        check(len(svc.requests("/auth/v1/user")) > asked, "the window did not ask who the link signs in")
        w.shot("link-open-running")
        w.close()
        w = None

        # No window: xdg-open starts one, which takes the link.
        sign_out(desktop)
        mark_mail_sent(desktop)
        asked = len(svc.requests("/auth/v1/user"))
        opener = xdg_open(desktop, link(svc), wait=False)
        w = FoundWindow(x, shots, desktop)
        w.proc = opener
        w.signed_in()
        check(len(svc.requests("/auth/v1/user")) > asked, "the started window did not ask who the link signs in")
        w.shot("link-open-started")
    except Fail:
        if w:
            print("\n".join(w.log().splitlines()[-30:]))
        print("requests:", [r["path"] for r in svc.requests("/")])
        raise
    finally:
        if w:
            w.close()
        if desktop:
            desktop.close()
        svc.close()


def main():
    exe, shots = sys.argv[1], sys.argv[2]
    if os.geteuid() != 0:
        print("skipped: needs root to run the window as an ordinary user")
        return 77
    for tool in ("xdg-open", "desktop-file-validate"):
        if not shutil.which(tool):
            print(f"skipped: {tool} is missing (run scripts/setup)")
            return 77
    os.makedirs(shots, exist_ok=True)
    base = tempfile.mkdtemp(prefix="trelvo-link-")
    os.chmod(base, 0o755)
    try:
        copy = os.path.join(base, "trelvo")  # where the user can run it
        shutil.copy(exe, copy)
        os.chmod(copy, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
        x = XServer()
        try:
            test_links(copy, x, shots, base)
            print("ok   test_links")
            print("1 passed, 0 failed")
            return 0
        except Fail as e:
            print("FAIL test_links -", e)
            print("0 passed, 1 failed")
            return 1
        finally:
            x.close()
    finally:
        kill_all(processes_with(base))  # a window left by a failed run, started by xdg-open
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
