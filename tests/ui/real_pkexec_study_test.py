#!/usr/bin/env python3
"""A user's study through Debian's real pkexec and polkitd sees the user's own game alone.

Usage (as root, inside tests/netns/with-topo.sh --relays 0):
  real_pkexec_study_test.py TRELVO_EXE
    Another local user (nobody) runs a program named as the game's process and a plain
    python3, which the user's own user-games.json gives the game; both send to game servers
    in isp. Two more of his exchange datagrams with servers, one from a fixed port and one
    from an ephemeral port. The throwaway user runs `trelvo --study cs2`, pkexec starts its
    root copy (a rule of the test allows the study's action), and the user's own game sends
    to a third server while holding an IPv6-only socket on each of those two ports. The
    report names the user's server and none of the other user's.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from live_kit import as_user, in_private_mounts  # noqa: E402
from polkit_kit import GID, UID, USER, Polkit, as_test_user, available, rule  # noqa: E402
from real_pkexec_test import own_policy, read  # noqa: E402
from xwin import Fail, check, wait_for  # noqa: E402

STUDY_ACTION = "com.trelvohq.trelvo.study"
NOBODY = 65534
USERS_SERVER, OTHERS_GAME, OTHERS_PLAIN = ("203.0.113.77", 27015), ("203.0.113.9", 27015), ("203.0.113.10", 27016)
# The other user's flows from a fixed port and from an ephemeral one, on which the user's game
# holds IPv6-only sockets; port 7 of isp echoes, so both ways pass.
OTHERS_FIXED, OTHERS_EPHEMERAL, FIXED_PORT = ("203.0.113.11", 7), ("203.0.113.12", 7), 6881

# Datagrams to HOST:PORT, 50 a second, for SECONDS (0: until ended), from 0.0.0.0:BIND (0: any);
# it also holds an IPv6-only socket on [::] and each port V6ONLY, and prints the port it sends from.
SENDER = """import socket, sys, time
host, port, seconds, bind = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", bind))
held = []
for p in sys.argv[5:]:
    h = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    h.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    h.bind(("::", int(p)))
    held.append(h)
print(s.getsockname()[1], flush=True)
end = time.monotonic() + seconds
while seconds == 0 or time.monotonic() < end:
    s.sendto(b"x" * 64, (host, port))
    time.sleep(0.02)
"""


def sender(program, name, server, seconds, uid, gid, bind=0, v6_only=()):
    """A sender running `program` under the process name `name`, as that user, once its
    sockets are bound; its `port` is the one it sends from."""
    p = subprocess.Popen([name, "-c", SENDER, server[0], str(server[1]), str(seconds), str(bind)]
                         + [str(v) for v in v6_only], executable=program, preexec_fn=as_user(uid, gid),
                         env={"PATH": "/usr/bin:/bin"}, cwd="/", stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = p.stdout.readline().strip()
    p.stdout.close()
    if not line.isdigit():
        p.wait()
        raise Fail(f"a sender as {uid} could not bind its sockets")
    p.port = int(line)
    return p


def user_games(pk):
    """The user's own catalog: the game's processes include a plain name."""
    path = os.path.join(pk.home, "user-games.json")
    with open(path, "w") as f:
        json.dump({"version": 2, "regions": [],
                   "games": [{"id": "cs2", "name": "Counter-Strike 2", "processes": ["cs2.exe", "python3"]}]}, f)
    os.chown(path, UID, GID)
    os.chmod(path, 0o600)


def study_case(exe):
    pk = Polkit(policy=own_policy(exe))
    bins = tempfile.mkdtemp(prefix="trelvo-study-bins-")
    os.chmod(bins, 0o755)
    game = os.path.join(bins, "cs2.exe")
    shutil.copy(os.path.realpath("/usr/bin/python3"), game)
    os.chmod(game, 0o755)
    others, study, own = [], None, None
    try:
        user_games(pk)
        pk.set_rules(rule("YES", STUDY_ACTION))
        others.append(sender(game, game, OTHERS_GAME, 0, NOBODY, NOBODY))
        for server, bind in ((OTHERS_PLAIN, 0), (OTHERS_FIXED, FIXED_PORT), (OTHERS_EPHEMERAL, 0)):
            others.append(sender("/usr/bin/python3", "python3", server, 0, NOBODY, NOBODY, bind=bind))
        decoys = [p.port for p in others[2:]]
        env = {"PATH": "/usr/bin:/bin", "HOME": pk.home, "TRELVOHQ_HOME": pk.home, "XDG_RUNTIME_DIR": pk.home,
               "USER": USER, "LOGNAME": USER}
        with open(os.path.join(pk.home, "study-stderr.txt"), "ab") as err:
            study = subprocess.Popen([exe, "--study", "cs2", "--minutes", "1", "--quiet"], env=env, cwd=pk.home,
                                     preexec_fn=as_test_user(), stdout=subprocess.DEVNULL, stderr=err)
        log = os.path.join(pk.home, "trelvo.log")
        wait_for(lambda: "study: watching Counter-Strike 2" in read(log), "the root study to start", deadline=60)
        own = sender(game, game, USERS_SERVER, 8, UID, GID, v6_only=decoys)
        wait_for(lambda: own.poll() is not None, "the user's game to end", deadline=60)
        wait_for(lambda: study.poll() is not None, "the study to end", deadline=150, step=0.5)
        check(study.returncode == 0, f"the study ended with {study.returncode}")
        report = json.loads(read(os.path.join(pk.home, "study-cs2.json")) or "{}")
        flows = {(f["server"], f["port"]): f for f in report.get("flows", [])}
        print(json.dumps(report, indent=1)[:3000], flush=True)
        check(report.get("game_process_seen") is True, "the user's game was not seen")
        check(USERS_SERVER in flows and flows[USERS_SERVER]["process"] == "cs2.exe",
              "the user's own game server is not in the report")
        for server in (OTHERS_GAME, OTHERS_PLAIN, OTHERS_FIXED, OTHERS_EPHEMERAL):
            check(not any(s == server[0] for s, _ in flows), f"the other user's flow to {server[0]} is in the report")
        checked = {c["server"] for c in report.get("checks", [])}
        check(checked == {USERS_SERVER[0]}, f"servers checked: {sorted(checked)}")
    except Fail:
        print("--- polkitd ---\n" + pk.log()[-3000:], flush=True)
        for name in ("study-stderr.txt", "trelvo.log"):
            print(f"--- {name} ---\n" + read(os.path.join(pk.home, name))[-4000:], flush=True)
        raise
    finally:
        for p in others + [own, study]:
            if p and p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(bins, ignore_errors=True)
        pk.close()


def main():
    exe = sys.argv[1]
    if os.geteuid() != 0 or "TOPO_ID" not in os.environ:
        print("SKIP: needs root and tests/netns/with-topo.sh")
        return 77
    if not available():
        print("SKIP: polkitd, pkexec or dbus-daemon is not installed (scripts/setup installs them)")
        return 77
    rc = in_private_mounts("TRELVO_REAL_PKEXEC_MOUNTS")
    if rc is not None:
        return rc
    try:
        study_case(exe)
    except Fail as e:
        print("FAIL", e, flush=True)
        return 1
    print("ok", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
