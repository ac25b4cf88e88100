#!/usr/bin/env python3
"""Elevation through Debian's real pkexec and polkitd, on a private system bus of the test's
own mount namespace, for a throwaway user; polkit rules of the test answer in place of a
person at an authentication agent.

Usage (as root):
  real_pkexec_test.py window TRELVO_EXE SCREENSHOT_DIR  (inside tests/netns/with-topo.sh, one relay)
    With no rule and no agent, Turn ON ends in the no-agent sentence; with a rule that allows
    pkexec to run the trelvo executable (and nothing else), the window reaches Active.
  real_pkexec_test.py modes TRELVO_EXE SCREENSHOT_DIR   (in a network namespace of its own)
    --e2e refused (a rule says no) and with no agent: each says so in a box shown as the user;
    with Trelvo's own polkit action allowed, --e2e passes and its closing box is the user's.
"""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from live_kit import Fixture, Service, account_json, in_private_mounts, prepare_service, service_env  # noqa: E402
from live_test import Layout, UserWindow, toast_showing  # noqa: E402
from polkit_kit import (E2E_ACTION, EXEC_ACTION, EXTRA_GID, GID, OWN_ACTION, UID, Polkit, as_test_user, available,  # noqa: E402
                        rule, take_box, user_env)
from xwin import Fail, Window, XServer, check, display_windows, log_tail, process_tree, wait_for, watch  # noqa: E402

NO_AGENT = "No password prompt could be shown: no authentication agent is running on this desktop."
EMAIL = "ana@example.com"
SOURCE = os.path.dirname(os.path.dirname(HERE))
GREEN, AMBER = (0x3d, 0xdc, 0x97), (0xff, 0xc3, 0x4d)


def shows(w, box, rgb):
    """Whether that part of the window holds some 30 pixels of that colour: the log tells of a
    state a frame or more before the window shows it."""
    g = w.grab()
    if g is None:
        return False
    x0, y0, x1, y1 = (int(v) for v in box)
    near = sum(1 for y in range(y0, y1) for x in range(x0, x1)
               if all(abs(a - b) <= 40 for a, b in zip(w.pixel_of(g, x, y) or (0, 0, 0), rgb)))
    return near >= 30


def banner(lay):
    """The top of the central panel, where the amber banner of a failed start shows."""
    return 228, 30, lay.W - 28, 130


def state_badge(lay):
    """Where the game card's state badge is, green when On, and lower by as much as a banner
    above moves it; the card's picture is darkest there."""
    return lay.x0 + 28, lay.y0 + 205 + 33, lay.x0 + 328, lay.y0 + 205 + 33 + 100


class PkWindow(UserWindow):
    """The real window as the throwaway user, with the system's own pkexec as its helper."""

    def __init__(self, exe, xserver, shots, fixture, env_extra):
        self.x, self.shots, self.home, self.exe = xserver, shots, fixture.home, exe
        env = fixture.window_env(xserver.display)
        for k in ("TRELVOHQ_ELEVATION_HELPER", "TRELVO_FAKE_PKEXEC_ONLY"):
            env.pop(k)
        env.update(env_extra)
        self.env = env
        self.proc = subprocess.Popen([exe], env=env, cwd=fixture.home, preexec_fn=as_test_user(False),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_shown_or_close()


def window_case(exe, shots):
    pk = Polkit()
    fx = Fixture(None, UID, GID, prefix="trelvo-realpk-")
    svc, x, w = Service(), XServer(), None
    try:
        prepare_service(svc, EMAIL, peer_delay=0)
        fx.put("account.json", account_json(svc, EMAIL))
        w = PkWindow(exe, x, shots, fx, service_env(svc, fx))
        lay = Layout(w)
        wait_for(lambda: fx.exists("network.json"), "the account data")
        w.click(*lay.power)
        wait_for(lambda: NO_AGENT in fx.log(), "the no-agent sentence", deadline=90)
        check("authentication agent" in fx.log().split(NO_AGENT)[0], "pkexec's own message is not in the log")
        wait_for(lambda: shows(w, banner(lay), AMBER), "the no-agent banner on the screen", deadline=60, step=0.3)
        w.shot("real-pkexec-no-agent")
        check(not toast_showing(w.grab()), "a password toast where no prompt could be shown; see real-pkexec-no-agent.png")
        check("administrator permission was refused" not in fx.log(), "no agent was reported as a refusal")
        # Only pkexec's generic action for this very executable is allowed: a call through
        # anything in between (env, a shell) is not.
        pk.set_rules(rule("YES", EXEC_ACTION, os.path.abspath(exe)))
        w.click(*lay.power)
        wait_for(lambda: "Trelvo ON:" in fx.log(), "Active through the real pkexec", deadline=120)
        wait_for(lambda: shows(w, state_badge(lay), GREEN), "Active on the screen", deadline=60, step=0.3)
        time.sleep(0.6)  # a frame after Active
        w.shot("real-pkexec-active")
        # The earlier try's banner went with this session; a rule said yes, so nobody was asked.
        check(not shows(w, banner(lay), AMBER), "the no-agent banner is still shown at Active; see real-pkexec-active.png")
        check(not toast_showing(w.grab()), "a toast is still shown at Active; see real-pkexec-active.png")
        check(f"program {os.path.abspath(exe)} by" in pk.log(), "polkit was not asked for the trelvo executable")
        w.click(*lay.power)
        wait_for(lambda: "Trelvo OFF: all routes removed" in fx.log(), "Off", deadline=60)
    except Fail:
        print("--- window log (end) ---\n" + fx.log()[-5000:] + "\n--- polkitd ---\n" + pk.log()[-3000:], flush=True)
        raise
    finally:
        if w:
            w.close()
        x.close()
        svc.close()
        fx.close()
        pk.close()


def own_policy(exe):
    """Trelvo's action file as installed, naming this build's executable."""
    with open(os.path.join(SOURCE, "assets", "desktop", "com.trelvohq.trelvo.policy.in")) as f:
        return f.read().replace("@TRELVO_INSTALLED_EXE@", os.path.abspath(exe))


def e2e_as_user(pk, exe, display):
    """The mode as the user; a wait that gives up describes it, its boxes and its log."""
    # Its standard error, and the boxes' it hands down, for the failure's report.
    err_path = os.path.join(pk.home, "e2e-stderr.txt")
    with open(err_path, "ab") as err:
        p = subprocess.Popen([exe, "--e2e"], env=user_env(pk, display), cwd=pk.home, preexec_fn=as_test_user(),
                             stdout=subprocess.DEVNULL, stderr=err)

    def describe():
        return "\n".join([process_tree(p.pid, "the mode", p), display_windows(user_env(pk, display)),
                          log_tail(read(err_path), "its standard error"),
                          log_tail(read(os.path.join(pk.home, "trelvo.log")), "its log", lines=40)])
    watch("the mode", describe)
    return p


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def mode_ends(p, what, deadline):
    wait_for(lambda: p.poll() is not None, what, deadline=deadline, step=0.2)
    return p.returncode


def modes_case(exe, shots):
    pk = Polkit(policy=own_policy(exe))
    x = XServer()
    try:
        described = subprocess.run(["pkaction", "--verbose", "--action-id", OWN_ACTION], capture_output=True, text=True)
        check("implicit active:   auth_admin_keep" in described.stdout, "the own action: " + described.stdout)
        check(f"org.freedesktop.policykit.exec.path -> {os.path.abspath(exe)}" in described.stdout,
              "the own action names another program: " + described.stdout)
        user = (UID, GID, sorted([GID, EXTRA_GID]))
        for name, rules, text in (("box-e2e-refused", rule("NO", E2E_ACTION), "The end-to-end test needs administrator rights."),
                                  ("box-no-agent", None, NO_AGENT)):
            pk.set_rules(rules)
            p = e2e_as_user(pk, exe, x.display)
            who = take_box(x.display, shots, name, text, p.pid)
            check(who == user, f"{name}: the box ran as {who}, not as the user {user}")
            check(mode_ends(p, f"{name}: the refused mode to end", 60) == 0,
                  f"{name}: the refused mode ended with {p.returncode}")
        pk.set_rules(rule("YES", E2E_ACTION))
        p = e2e_as_user(pk, exe, x.display)
        who = take_box(x.display, shots, "box-e2e-result", "End-to-end test", p.pid)
        check(who == user, f"the closing box ran as {who}, not as the user {user}")
        mode_ends(p, "the mode to end after its closing box", 120)
        result = read(os.path.join(pk.home, "e2e-result.txt"))
        phases = [line for line in read(os.path.join(pk.home, "trelvo.log")).splitlines() if "e2e:" in line]
        print(result + "\n" + "\n".join(phases), flush=True)
        check("FAIL" not in result and "PASS" in result, "the end-to-end test through pkexec did not pass")
    except Fail:
        print("--- polkitd ---\n" + pk.log()[-3000:], flush=True)
        for name, path in (("standard error", "e2e-stderr.txt"), ("log", "trelvo.log")):
            print(log_tail(read(os.path.join(pk.home, path)), "the mode's " + name, lines=60), flush=True)
        raise
    finally:
        x.close()
        pk.close()


def main():
    case, exe, shots = sys.argv[1:4]
    if os.geteuid() != 0 or (case == "window" and "TOPO_ID" not in os.environ):
        print("SKIP: needs root (and for the window, tests/netns/with-topo.sh)")
        return 77
    if not available():
        print("SKIP: polkitd, pkexec or dbus-daemon is not installed (scripts/setup installs them)")
        return 77
    rc = in_private_mounts("TRELVO_REAL_PKEXEC_MOUNTS")
    if rc is not None:
        return rc
    try:
        (window_case if case == "window" else modes_case)(exe, shots)
    except Fail as e:
        print("FAIL", e, flush=True)
        return 1
    print("ok", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
