#!/usr/bin/env python3
"""scripts/demo.py with no display: the window under Xvfb, Turn ON to Active with a learned
route, Turn OFF, close; then nothing of the demo is left on the host.

Usage (as root): demo_test.py TRELVO_EXE ELEVATION_STAND_IN SCREENSHOT_DIR [ctrl-c at-start|window-up]
  ctrl-c: `scripts/run --demo` ended with Ctrl-C in its terminal, as the README says of a demo
  with no display, as soon as it says so or once its window is up: it takes everything down and
  prints nothing a failure would.
"""
import glob
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "ui"))
from live_kit import processes_with, stand_in_refusals  # noqa: E402
from live_test import Layout  # noqa: E402
from xwin import Fail, Window, check, wait_for  # noqa: E402


DEEP = (0x0e, 0x13, 0x1c)


class Lines:
    """The demo's output lines as they come, from both its streams."""

    def __init__(self, proc):
        self.q, self.seen = queue.Queue(), []
        for stream in (proc.stdout, proc.stderr):
            threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for line in stream:
            print(line.rstrip(), flush=True)
            self.q.put(line)

    def wait(self, pattern, what, deadline=180):
        def got():
            while not self.q.empty():
                self.seen.append(self.q.get())
            for line in self.seen:
                m = re.search(pattern, line)
                if m:
                    return m
            return None
        return wait_for(got, what, deadline=deadline, step=0.2)


class LastSeen:
    """A file's text as last read, kept after the file has gone."""

    def __init__(self, path):
        self.path, self.text = path, ""
        threading.Thread(target=self._follow, daemon=True).start()

    def _follow(self):
        while True:
            self.text = read(self.path) or self.text
            time.sleep(0.5)


class DemoWindow(Window):
    """The window the demo opened, looked at from its namespace: an X server's abstract socket
    belongs to the network namespace it was opened in."""

    def __init__(self, display, shots, netns, demo):
        self.shots = shots
        self.env = {"DISPLAY": display, "PATH": "/usr/bin:/bin"}
        self.netns = netns
        self.demo = demo
        self.wait_shown()

    def _find(self):
        check(self.demo.poll() is None, f"the demo ended ({self.demo.returncode}) before its window was seen")
        return super()._find()


    def _run(self, argv, what, **kw):
        return super()._run(["ip", "netns", "exec", self.netns, *argv], what, **kw)


def host_state():
    run = lambda c: subprocess.run(c, shell=True, capture_output=True, text=True).stdout  # noqa: E731
    return {"routes": run("ip -4 route show table all"), "links": run("ip -o link show | cut -d: -f2"),
            "/run/trelvo": os.path.exists("/run/trelvo")}


def read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def demo_processes(folder):
    """What runs from the demo's folder (its working folder or its command line), with state and wait channel."""
    rows = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            cwd = os.readlink(f"/proc/{pid}/cwd")
        except OSError:
            cwd = ""
        cmd = read(f"/proc/{pid}/cmdline").replace("\0", " ").strip()
        if not (cwd.startswith(folder) or folder in cmd):
            continue
        state = read(f"/proc/{pid}/stat").rsplit(")", 1)[-1].split()[:1]
        rows.append(f"  {pid} {''.join(state)} {read(f'/proc/{pid}/wchan') or '-'} {cmd[:160]}")
    return "\n".join(rows) or "  (none)"


def x_windows(display, netns):
    r = subprocess.run(["ip", "netns", "exec", netns, "xwininfo", "-root", "-tree"], capture_output=True, text=True,
                       env={"DISPLAY": display, "PATH": "/usr/bin:/bin"}, timeout=30)
    return (r.stdout + r.stderr)[-3000:]


def window_cost(exe, home, seconds=10.0):
    """The window's CPU share while ON, for the reader (not checked: the machine's load decides it).
    Its window is the one working in its home folder: another demo may run the same program."""
    def window():
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    args = f.read().split(b"\0")
                if (os.path.realpath(args[0].decode()) == os.path.realpath(exe) and b"--worker" not in args
                        and os.readlink(f"/proc/{pid}/cwd") == home):
                    return pid
            except (OSError, UnicodeDecodeError):
                pass
        return None

    def ticks(pid):
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    pid = window()
    try:
        t0, c0 = time.monotonic(), ticks(pid)
        time.sleep(seconds)
        share = (ticks(pid) - c0) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - t0)
    except (OSError, TypeError):
        return "the window's process was not found"
    return f"the window while ON, on Home: {100 * share:.1f} % of a core"


def start_demo(exe, pkexec):
    """The demo as `sudo scripts/run --demo` of a user with no display starts it, in a process
    group of its own as a terminal's foreground job."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "XAUTHORITY", "PKEXEC_UID")}
    env.update(SUDO_UID="65534", SUDO_GID="65534")
    return subprocess.Popen([sys.executable, os.path.join(ROOT, "scripts", "demo.py"), exe, pkexec], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)


def nothing_left(before, out, topo, log, logged=True):
    """Of the demo that ended, only the log it named is left, where it said; its text. A window
    ended as it starts may have logged nothing yet (not logged)."""
    said = out.wait(r"the log stays at (\S+)|the log could not be kept", "the kept log's path", deadline=10)
    kept = said.group(1) or out.wait(r"when the demo ends it stays at (\S+)", "the log's place").group(1)
    check(said.group(1) or not logged, "the log was not kept")
    text = read(kept)
    check(os.path.isfile(kept) or not said.group(1), f"the kept log {kept} is not there")
    check(text or not logged, f"the kept log {kept} is empty")
    if said.group(1):
        shutil.rmtree(os.path.dirname(kept), ignore_errors=True)
    check(not os.path.exists(os.path.dirname(kept)), f"the folder of a log not kept is left: {kept}")
    check(not subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.count(f"trelvo-{topo}-"),
          "a namespace of the demo is left")
    check(not processes_with(os.path.dirname(os.path.dirname(log))), "a process of the demo is left")
    check(not os.path.exists(f"/run/trelvo-topo/{topo}"), "the topology's state folder is left")
    left = glob.glob(os.path.join(tempfile.gettempdir(), f"trelvo-demo-{topo}-*"))
    check(not left, f"the demo's folder is left: {left}")
    after = host_state()
    for k in before:
        check(before[k] == after[k], f"{k} changed:\n{before[k]}\n---\n{after[k]}")
    return text


def start_run_demo(exe):
    """`scripts/run --demo` as a user with no display starts it from a terminal, in a process
    group of its own; the build the test was given is run as it is."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "XAUTHORITY", "PKEXEC_UID")}
    env.update(SUDO_UID="65534", SUDO_GID="65534", TRELVO_PREBUILT=os.path.dirname(exe))
    return subprocess.Popen([os.path.join(ROOT, "scripts", "run"), "--demo"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)


def ended_with_ctrl_c(exe, shots, when):
    before = host_state()
    demo = start_run_demo(exe)
    out = Lines(demo)
    try:
        topo = out.wait(r"topology (\w+) up", "the topology").group(1)
        display = out.wait(r"under Xvfb on (:\d+)", "the Xvfb display").group(1)
        log = out.wait(r"the log: (\S+)", "the log's path").group(1)
        out.wait(r"Ctrl-C ends the demo", "the demo's last start line")
        if when == "window-up":
            DemoWindow(display, shots, f"trelvo-{topo}-pc", demo)
        os.killpg(demo.pid, signal.SIGINT)  # what Ctrl-C in its terminal sends
        rc = demo.wait(90)
        nothing_left(before, out, topo, log, logged=when == "window-up")
        time.sleep(0.5)  # the rest of both streams, already closed
        said = "".join(out.seen + list(out.q.queue))
        check("demo: ended; taking everything down" in said, "the demo did not say it was ending")
        for sign in ("with-topo: end of", "duskwarp-mp:", "Traceback", "demo: failed"):
            check(sign not in said, f"after Ctrl-C the demo printed {sign!r}, as a failure does")
        check(rc == 130, f"the demo ended with {rc}, not as one ended by Ctrl-C")
    except Fail as e:
        print("FAIL", e, flush=True)
        return 1
    finally:
        if demo.poll() is None:
            os.killpg(demo.pid, signal.SIGTERM)
            demo.wait(60)
    print("ok", flush=True)
    return 0


def main():
    if os.geteuid() != 0:
        print("SKIP: needs root and network namespaces")
        return 77
    exe, pkexec, shots = sys.argv[1:4]
    if sys.argv[4:5] == ["ctrl-c"]:
        return ended_with_ctrl_c(exe, shots, sys.argv[5])
    before = host_state()
    demo = start_demo(exe, pkexec)
    out = Lines(demo)
    ok = False
    log = topo = display = ""
    seen_log = None
    try:
        topo = out.wait(r"topology (\w+) up", "the topology").group(1)
        display = out.wait(r"under Xvfb on (:\d+)", "the Xvfb display").group(1)
        log = out.wait(r"the log: (\S+)", "the log's path").group(1)
        seen_log = LastSeen(log)
        faults = stand_in_refusals(os.path.join(os.path.dirname(os.path.dirname(log)), "elevate"), exe, 65534, 65534)
        check(not faults, "the elevation stand-in: " + "; ".join(faults))
        w = DemoWindow(display, shots, f"trelvo-{topo}-pc", demo)
        lay = Layout(w)
        wait_for(lambda: "network.json" in os.listdir(os.path.dirname(log)), "the account data")
        w.wait_pixel(100, 400, DEEP, "the signed-in sidebar")
        w.shot("demo-off")
        w.click(*lay.power)
        wait_for(lambda: "Trelvo ON:" in read(log), "Active", deadline=120)
        wait_for(lambda: "Added 1 learned game route(s)" in read(log), "the learned route", deadline=120)
        w.shot("demo-on")
        print(window_cost(exe, os.path.dirname(log)), flush=True)
        w.click(*lay.power)
        wait_for(lambda: "Trelvo OFF: all routes removed" in read(log), "Off", deadline=60)
        w.shot("demo-off-again")
        check("is not measured" not in read(log), "the window's direct ping has no ICMP socket")
        # The demo takes its X server down with the window, maybe before xdotool has closed
        # its own connection: what the click said then is not looked at.
        w.move(*lay.close)
        time.sleep(0.2)
        w.tool("click", "1", check=False)
        rc = demo.wait(90)
        check(rc == 0, f"the demo ended with {rc}")
        check("Trelvo ON:" in nothing_left(before, out, topo, log), "the kept log lacks the session")
        ok = True
    except Fail as e:
        print("FAIL", e, flush=True)
        if log:  # the demo removes its folder as it ends: the log as last seen
            print("--- window log (end) ---\n" + (read(log) or seen_log.text)[-4000:], flush=True)
        if log:
            print("--- what runs from the demo's folder ---\n" + demo_processes(os.path.dirname(os.path.dirname(log))),
                  flush=True)
        if display:
            try:
                print("--- the X server's windows ---\n" + x_windows(display, f"trelvo-{topo}-pc"), flush=True)
            except (OSError, subprocess.TimeoutExpired) as e:
                print("the X server's windows could not be listed:", e, flush=True)
    finally:
        if demo.poll() is None:
            demo.terminate()
            demo.wait(60)
    print("ok" if ok else "failed", flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
