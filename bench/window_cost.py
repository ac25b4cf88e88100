#!/usr/bin/env python3
"""The real window's CPU in the states where it shows nothing new, measured in one run:
signed out and idle, hidden in the tray while OFF, hidden while ON, and Home while ON.

Usage (root): tests/netns/with-topo.sh --relays 1 -- python3 bench/window_cost.py \\
                  build/trelvo build/tests/worker/trelvo_fake_pkexec [SECONDS]

Under Xvfb with the software renderer, the window as an ordinary user with a private session
bus and a panel stand-in, its helper as root through the tests' prompt stand-in, connecting
through relay 1 of the topology. Each figure is the window process's own CPU ticks from
/proc/PID/stat over SECONDS (default 60), one core = 100 %: other builds on the machine do
not count, but they slow the window down, so repeat a run that looks off.
"""
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "ui"))
from live_kit import StandIn  # noqa: E402
from sign_in_test import Service  # noqa: E402
from tray_window_test import (USER, Bus, Tray, close_to_tray, mapped, prepare_home, run_live,  # noqa: E402
                              serve_relay_one, write_prompt)
from xwin import Fail, Window, wait_for  # noqa: E402

DEEP = (0x0e, 0x13, 0x1c)


def ticks(path):
    with open(path) as f:
        text = f.read()
    fields = text.rsplit(")", 1)[1].split()
    return text[text.index("(") + 1:text.rindex(")")], int(fields[11]) + int(fields[12])


def threads(pid):
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            name, t = ticks(f"/proc/{pid}/task/{tid}/stat")
            out[tid] = (name, t)
        except OSError:
            pass
    return out


def share(pid, seconds):
    """The process's CPU over the next seconds, in % of one core, and its busiest threads'."""
    t0, c0, th0 = time.monotonic(), ticks(f"/proc/{pid}/stat")[1], threads(pid)
    time.sleep(seconds)
    c1, th1, span = ticks(f"/proc/{pid}/stat")[1], threads(pid), time.monotonic() - t0
    hz = os.sysconf("SC_CLK_TCK")
    busy = sorted(((t - th0.get(tid, (name, 0))[1], name) for tid, (name, t) in th1.items()), reverse=True)
    parts = ", ".join(f"{name} {100 * d / hz / span:.2f}" for d, name in busy[:4] if d > 0)
    return 100 * (c1 - c0) / hz / span, parts


def report(what, measured, goal):
    pct, parts = measured
    print(f"{what:<28} {pct:6.2f} %   (goal: {goal}){'   threads: ' + parts if parts else ''}", flush=True)


def signed_out(exe, x, seconds):
    w = Window(exe, x, tempfile.gettempdir(), user=USER, prepare=lambda home: os.chown(home, USER, USER))
    try:
        w.move(1000, 650)  # away from every widget
        time.sleep(3)
        report("signed out, idle", share(w.proc.pid, seconds), "at most 0.5 %")
    finally:
        w.close()


def signed_in(exe, pkexec, x, base, seconds):
    svc, bus, w, stand_in = Service(), None, None, None
    os.chmod(svc.dir, 0o755)
    try:
        serve_relay_one(svc)
        helper = write_prompt(base)
        stand_in = StandIn(pkexec, os.path.join(base, "elevate"), USER, USER, exe)
        bus = Bus()
        env = dict(svc.env(), DBUS_SESSION_BUS_ADDRESS=bus.address, TRELVOHQ_ELEVATION_HELPER=helper)
        w = Window(exe, x, tempfile.gettempdir(), env, user=USER, prepare=lambda home: prepare_home(home, svc))
        tray = Tray(bus)
        w.wait_pixel(100, 400, DEEP, "the signed-in sidebar")
        wait_for(lambda: svc.requests("/rest/v1/app_config"), "the account data load")
        tray.wait_tooltip("Trelvo · OFF")

        close_to_tray(w)
        time.sleep(2)
        report("hidden in the tray, OFF", share(w.proc.pid, seconds), "at most 0.2 %")

        tray.choose("Turn ON")
        tray.wait_tooltip("Trelvo · ON · Rift Arena", deadline=120)
        time.sleep(3)
        report("hidden in the tray, ON", share(w.proc.pid, seconds), "at most 0.2 %")

        tray.click("Activate")
        wait_for(lambda: mapped(w), "Activate to show the window", deadline=20)
        w.wait_pixel(100, 400, DEEP, "the window drawn again")
        w.move(640, 500)
        time.sleep(3)
        report("Home while ON", share(w.proc.pid, seconds), "no worse than before")
        tray.choose("Turn OFF")
        tray.wait_tooltip("Trelvo · OFF", deadline=60)
        tray.choose("Quit Trelvo")
        wait_for(lambda: w.proc.poll() is not None, "Quit to end the process", deadline=30)
    except Fail:
        if w:
            print("\n".join(w.log().splitlines()[-40:]))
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
    exe, pkexec = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 60.0
    if os.geteuid() != 0 or "TOPO_RELAY1_ENDPOINT" not in os.environ:
        print("needs root and a topology of tests/netns/with-topo.sh --relays 1")
        return 77

    def body(exe, x, base):
        print(f"the window's own CPU over {seconds:.0f} s each, one core = 100 %", flush=True)
        try:
            signed_out(exe, x, seconds)
            signed_in(exe, os.path.abspath(pkexec), x, base, seconds)
            return 0
        except Fail as e:
            print("failed:", e)
            return 1
    return run_live("TRELVO_BENCH_MOUNTS", "trelvo-cost-", exe, body)


if __name__ == "__main__":
    sys.exit(main())
