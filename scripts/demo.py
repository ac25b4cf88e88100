#!/usr/bin/env python3
"""The whole product on this machine and nothing outside it.

Usage (as root; scripts/run --demo builds and calls it): demo.py TRELVO_EXE ELEVATION_STAND_IN

Brings up the test topology in network namespaces (a wireguard-go relay with the multipath
forwarder), the stand-in account service with a demo account and a network document naming
that relay, and a process named as a game that sends traffic; then opens the real window as
the invoking user, signed in, with its network side in the topology's pc namespace. Closing
the window takes all of it down.
"""
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "ui"))
from live_kit import (GameTraffic, Fixture, Service, account_json, as_user, in_private_mounts,  # noqa: E402
                      kill_all, prepare_service, processes_with, service_env, user_reaches)
from xwin import Fail, XServer, wait_for  # noqa: E402

EMAIL = "demo@trelvo.test"
PASSWORD = "demo"
NOBODY = 65534


def say(text):
    print("demo:", text, flush=True)


def invoking_user():
    """The user who ran sudo or pkexec; the window never runs as root, so root alone gives nobody."""
    for var in ("SUDO_UID", "PKEXEC_UID"):
        v = os.environ.get(var, "")
        if v.isdigit() and int(v) != 0:
            uid = int(v)
            try:
                gid = pwd.getpwuid(uid).pw_gid
            except KeyError:
                gid = uid
            return uid, int(os.environ.get("SUDO_GID", gid)) if var == "SUDO_UID" else gid
    say("no invoking user (run it through sudo as yourself); the window runs as nobody")
    return NOBODY, NOBODY


def the_display(drop, xauth):
    display = os.environ.get("DISPLAY", "")
    extra = {"XAUTHORITY": xauth} if xauth else {}
    if display and user_reaches(display, drop, extra):
        say(f"the window opens on {display}")
        return display, None
    x = XServer()
    say(f"no display the user can open{' (' + display + ')' if display else ''}: "
        f"the window runs under Xvfb on {x.display}, where nothing is shown")
    wait_for(lambda: user_reaches(x.display, drop), "the X server to take the user's connections", deadline=30, step=1)
    return x.display, x


def end_helpers(window_pid):
    """The helper ends by itself once its window is gone; after a generous wait it is ended."""
    mine = f"TrelvoHQ-{window_pid}-"
    try:
        wait_for(lambda: not processes_with(mine), "the network helper to end", deadline=30, step=0.2)
    except Fail:
        kill_all(processes_with(mine))


def keep_log_place(uid):
    """Where the log stays once the demo's home folder is gone: a fresh folder of root's, so the
    user cannot plant a link where root writes."""
    folder = tempfile.mkdtemp(prefix="trelvo-demo-log-", dir="/tmp")
    os.chmod(folder, 0o755)
    return os.path.join(folder, "trelvo.log")


def keep_log(src, dst, uid, gid):
    """Copies the user's log without following a link the user may have put in its place."""
    try:
        fd = os.open(src, os.O_RDONLY | os.O_NOFOLLOW)
    except OSError as e:
        # Ended before the window wrote a line, say: its folder goes too.
        say(f"the log could not be kept: {e.strerror}")
        os.rmdir(os.path.dirname(dst))
        return
    with os.fdopen(fd, "rb") as f, os.fdopen(os.open(dst, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW,
                                                     0o600), "wb") as out:
        shutil.copyfileobj(f, out)
        os.fchown(out.fileno(), uid, gid)
    say(f"the log stays at {dst}")


def run(exe, pkexec):
    uid, gid = invoking_user()
    drop = as_user(uid, gid)
    if subprocess.run(["test", "-x", exe], preexec_fn=drop).returncode != 0:
        say(f"the window's user (uid {uid}) cannot run {exe}: build in a folder that user can reach")
        return 1
    xauth = os.environ.get("XAUTHORITY", "")
    if not xauth:
        try:
            cookie = os.path.join(pwd.getpwuid(uid).pw_dir, ".Xauthority")
            xauth = cookie if os.path.exists(cookie) else ""
        except KeyError:
            pass
    fx = Fixture(pkexec, uid, gid, prefix="trelvo-demo-", exe=exe)
    # The namespace's own setting (the host's stays): the window's direct ping of the game's
    # servers needs an ICMP socket for the user's group.
    subprocess.run(["sysctl", "-qw", f"net.ipv4.ping_group_range={gid} {gid}"], check=False)
    svc = window = traffic = x = kept = None
    try:
        display, x = the_display(drop, xauth)
        svc = Service()
        prepare_service(svc, EMAIL, PASSWORD, first_game="valorant", peer_delay=1)
        fx.put("account.json", account_json(svc, EMAIL))
        env = dict(fx.window_env(display), **service_env(svc, fx))
        if xauth:
            env["XAUTHORITY"] = xauth
        say("the network helper starts through a stand-in for pkexec that says yes at once: the demo's "
            "network exists only inside its namespaces, and no polkit agent is asked")
        window = subprocess.Popen([exe], env=env, cwd=fx.home, preexec_fn=drop,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        traffic = GameTraffic(preexec_fn=drop)
        say(f"signed in as {EMAIL} (password {PASSWORD}); the game VALORANT is running")
        kept = keep_log_place(uid)
        say(f"the log: {fx.log_path()} while it runs; when the demo ends it stays at {kept}")
        say("press the power button to turn on; " +
            ("Ctrl-C ends the demo, since nothing shows the window" if x else "close the window to end the demo"))
        rc = window.wait()
        say(f"the window closed (exit status {rc}); taking everything down")
        end_helpers(window.pid)
        return 0
    finally:
        if window and window.poll() is None:
            window.terminate()
            try:
                window.wait(15)
            except subprocess.TimeoutExpired:
                window.kill()
                window.wait()
        if traffic:
            traffic.stop()
        if svc:
            svc.close()
        if x:
            x.close()
        if kept:
            keep_log(fx.log_path(), kept, uid, gid)
        fx.close()


def in_topology(argv):
    """Re-runs this script inside the topology's pc namespace; the topology goes with it."""
    netns = os.path.join(ROOT, "tests", "netns", "with-topo.sh")
    made = not os.path.exists("/run/trelvo")
    child = subprocess.Popen([netns, "--relays", "1", "--", sys.executable, os.path.abspath(__file__), *argv])
    # Ctrl-C reaches the whole process group; the topology's script ends its command and cleans up.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, lambda *_: child.terminate())
    rc = child.wait()
    if made:
        try:
            os.rmdir("/run/trelvo")
        except OSError:
            pass
    return rc


def ended(*_):
    """Ctrl-C or a termination: the demo takes everything down as a closed window does. The
    topology's script passes its own on, and a second one must not cut that short (a handler
    that does nothing, not SIG_IGN, for one already on its way)."""
    for s in (signal.SIGTERM, signal.SIGINT):
        signal.signal(s, lambda *_: None)
    say("ended; taking everything down")
    sys.exit(130)


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("demo: needs root for its network namespaces (scripts/run --demo asks through sudo)", file=sys.stderr)
        return 2
    programs = [os.path.abspath(p) for p in sys.argv[1:3]]
    if "TOPO_ID" not in os.environ:
        return in_topology(programs)
    rc = in_private_mounts("TRELVO_DEMO_MOUNTS")
    if rc is not None:
        return rc
    for s in (signal.SIGTERM, signal.SIGINT):
        signal.signal(s, ended)
    try:
        return run(*programs)
    except Fail as e:
        say(f"failed: {e}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
