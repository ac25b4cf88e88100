#!/usr/bin/env python3
"""What a root copy of trelvo runs when the real pkexec and polkitd start it for a throwaway
user, on a private system bus of the test's own mount namespace, with Trelvo's own actions.

Usage (as root, in a network namespace of its own):
  real_pkexec_root_test.py TRELVO_EXE
    With the rule an administrator writes for the helper's action alone, pkexec runs
    `trelvo --worker ...` and nothing else: the modes' actions and pkexec's generic one are
    not covered, and the helper refuses every switch it is not sent. With a rule that lets
    pkexec run anything of trelvo, the program itself still refuses the window, the user
    modes, a sign-in link, unknown or repeated switches, and session values that are not the
    user's own. Each refusal exits non-zero with one sentence and writes nothing; a fake X
    server on TCP is never reached; a helper pointed at another user's folder leaves it alone.
"""
import ctypes
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from live_kit import in_private_mounts  # noqa: E402
from polkit_kit import EXEC_ACTION, OWN_ACTION, UID, Polkit, as_test_user, available, rule  # noqa: E402
from real_pkexec_test import own_policy  # noqa: E402
from xwin import Fail, check, wait_for  # noqa: E402

MODE_ACTIONS = ("com.trelvohq.trelvo.e2e", "com.trelvohq.trelvo.path-check", "com.trelvohq.trelvo.study")
VICTIM = 4244  # another user, who never asked for anything
FAKE_X = ("127.0.0.1", 6063)
DISPLAY = "127.0.0.1:63"
REFUSED = "Started through pkexec, Trelvo "
TOKEN = "t" * 40


class FakeX:
    """A listener where an X server on DISPLAY would be: it only counts who connects."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(FAKE_X)
        self.sock.listen(16)
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            conn.close()

    def close(self):
        self.sock.close()


class Watch:
    """inotify on one folder: every event on it or an entry in it, as (mask, name)."""
    IN_ALL_EVENTS, IN_NONBLOCK, IN_ISDIR, IN_OPEN, IN_CLOSE_NOWRITE = 0xFFF, 0o4000, 0x40000000, 0x20, 0x10

    def __init__(self, path):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(self.IN_NONBLOCK)
        check(self.fd >= 0 and self.libc.inotify_add_watch(self.fd, path.encode(), self.IN_ALL_EVENTS) >= 0,
              f"no inotify watch on {path}")

    def events(self):
        out = []
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return out
            at = 0
            while at < len(data):
                _, mask, _, size = struct.unpack_from("iIII", data, at)
                name = data[at + 16:at + 16 + size].rstrip(b"\0").decode(errors="replace")
                out.append((mask, name))
                at += 16 + size

    def touched(self):
        """What went further than opening the folder itself to see whose it is."""
        looked = (self.IN_ISDIR | self.IN_OPEN, self.IN_ISDIR | self.IN_CLOSE_NOWRITE)
        return [(hex(m), n) for m, n in self.events() if n or m not in looked]

    def close(self):
        os.close(self.fd)


def private_var_lib(scratch):
    """/var/lib as the test's own tmpfs, each entry the host's but Trelvo's own: a helper refused
    a folder makes /var/lib/trelvo here, not on the host, and never meets a log of an earlier run
    or of a root copy run by hand."""
    host = os.path.join(scratch, "host-var-lib")
    os.makedirs(host)
    subprocess.run(["mount", "--bind", "/var/lib", host], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/var/lib"], check=True)
    for name in os.listdir(host):
        if name == "trelvo":
            continue
        src, dst = os.path.join(host, name), os.path.join("/var/lib", name)
        if os.path.islink(src):
            os.symlink(os.readlink(src), dst)
            continue
        if os.path.isdir(src):
            os.mkdir(dst)
        else:
            open(dst, "w").close()
        subprocess.run(["mount", "--bind", src, dst], check=True)
    return host


def tree(*roots):
    """Every file and folder below these, with its mode, owner, size and time."""
    out = {}
    for root in roots:
        for base, dirs, files in os.walk(root):
            for name in [""] + dirs + files:
                p = os.path.join(base, name)
                st = os.lstat(p)
                out[p] = (st.st_mode, st.st_uid, st.st_size, st.st_mtime_ns)
    return out


class Scene:
    """The user's own folders, another user's home and runtime folder, and a folder of root's."""

    def __init__(self, pk):
        # A tmpfs of this mount namespace: no process outside it looks into these folders.
        self.dir = tempfile.mkdtemp(prefix="trelvo-rootcopy-")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", self.dir], check=True)
        self.victim = self._folder("victim", VICTIM)
        self.victim_run = self._folder("victim-run", VICTIM)
        self.root_only = self._folder("root-only", 0)
        self.cookie = os.path.join(self.victim, ".Xauthority")
        for path, owner in ((self.cookie, VICTIM), (os.path.join(self.victim, "trelvo.log"), VICTIM),
                            (os.path.join(self.root_only, "secret"), 0)):
            with open(path, "w") as f:
                f.write("kept\n")
            os.chown(path, owner, owner)
            os.chmod(path, 0o600)
        self.secret = os.path.join(self.root_only, "secret")
        self.home = pk.home
        self.run = self._folder("run", UID)  # the user's own runtime folder

    def _folder(self, name, owner):
        path = os.path.join(self.dir, name)
        os.makedirs(path)
        os.chown(path, owner, owner)
        os.chmod(path, 0o700)
        return path

    def roots(self):
        return (self.dir, self.home, "/root", "/var/lib/trelvo") if os.path.exists("/var/lib/trelvo") else \
            (self.dir, self.home, "/root")


# pkexec asks polkit about its parent: a shell of the user's stands between, as a window would.
AS_USER = ["sh", "-c", 'pkexec "$@"', "sh"]
USER_ENV = {"PATH": "/usr/bin:/bin", "HOME": "/tmp", "DISPLAY": DISPLAY, "USER": "trelvotest"}


def pkexec(exe, args):
    return subprocess.run([*AS_USER, exe, *args], env=USER_ENV, cwd="/", preexec_fn=as_test_user(),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=120)


def expect_refusal(exe, scene, fake_x, args, by_polkit):
    """One command line that must end without running anything of trelvo's as root."""
    before = tree(*scene.roots())
    r = pkexec(exe, args)
    err = r.stderr.decode(errors="replace")
    what = " ".join(args) or "(no mode)"
    if by_polkit:
        check(r.returncode in (126, 127) and REFUSED not in err, f"{what}: pkexec ran it ({r.returncode}): {err}")
    else:
        check(r.returncode == 2, f"{what}: ended with {r.returncode}: {err}")
        check(err.startswith(REFUSED) and err.count("\n") == 1 and err.endswith(".\n"), f"{what}: said {err!r}")
        check(r.stdout == b"", f"{what}: wrote {r.stdout!r}")
    check(tree(*scene.roots()) == before, f"{what}: a folder changed")
    check(fake_x.connections == 0, f"{what}: the fake X server was reached")
    print(f"refused{' by polkit' if by_polkit else ''}: {what}", flush=True)


def helper_rule_cases(exe, scene, fake_x, pk):
    """The README's rule: the helper's action, nothing else."""
    pk.set_rules(rule("YES", OWN_ACTION))
    sid = f"S-1-22-1-{UID}"
    for args in ([], ["--e2e"], ["--path-check"], ["--study", "lol"], ["--relay-update", scene.secret],
                 ["--port-test"], ["--monitor"], ["--wait-instance", "--worker"]):
        expect_refusal(exe, scene, fake_x, args, by_polkit=True)
    for action in (*MODE_ACTIONS, EXEC_ACTION):
        check(f"asked: {action} program {exe} by trelvotest" in pk.log(), f"polkit was not asked for {action}")
    for args in (["--worker"], ["--worker", "--relay-update", scene.secret], ["--worker", "--port-test"],
                 ["--worker", "--monitor"], ["--worker", "--e2e"],
                 ["--worker", "--pipe", "p", "--sid", sid, "--session", f"XAUTHORITY={scene.cookie}"],
                 ["--worker", "--pipe", "p", "--sid", sid, "--session", f"DISPLAY={DISPLAY}"],
                 ["--worker", "--pipe", "p", "--sid", sid, "--pipe", "q"],
                 ["--worker", "--pipe", "p", "--sid", sid, "trelvohq://auth#access_token=x"]):
        expect_refusal(exe, scene, fake_x, args, by_polkit=False)


def this_run(path, offset):
    """What was written to that file past offset."""
    try:
        with open(path, "rb") as f:
            f.seek(offset)
            return f.read().decode(errors="replace")
    except OSError:
        return ""


def helper_with_another_home(exe, scene, pk):
    """The helper the rule allows, pointed at another user's folder: it works elsewhere."""
    before = tree(scene.victim)
    log = f"/var/lib/trelvo/{UID}/trelvo.log"
    seen = os.path.getsize(log) if os.path.exists(log) else 0
    watch = Watch(scene.victim)  # after the test's own look at it
    p = subprocess.Popen([*AS_USER, exe, "--worker", "--pipe", "rootcopy-test", "--sid", f"S-1-22-1-{UID}", "--home",
                          scene.victim], env=USER_ENV, cwd="/", preexec_fn=as_test_user(), stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    helper = None
    try:
        p.stdin.write(TOKEN.encode() + b"\n")
        p.stdin.flush()
        wait_for(lambda: "worker: starting" in this_run(log, seen), "the helper's start in its own folder", deadline=90)
        check(f"the folder {scene.victim} is not a private folder of user {UID}" in this_run(log, seen),
              "the helper did not say why it left the folder")
        with open(f"/proc/{p.pid}/task/{p.pid}/children") as f:
            helper = int(f.read().split()[0])  # pkexec, become the helper
    finally:
        if helper:
            os.kill(helper, 9)
        p.kill()
        p.wait()
    touched = watch.touched()
    watch.close()
    check(not touched, f"the helper went into the other user's folder: {touched}")
    check(tree(scene.victim) == before, "the other user's folder changed")
    print("the helper left the other user's folder alone", flush=True)


def anything_rule_cases(exe, scene, fake_x, pk):
    """A rule that lets pkexec run anything of trelvo: the program refuses on its own."""
    pk.set_rules(rule("YES", EXEC_ACTION, os.path.abspath(exe)) + "".join(rule("YES", a) for a in MODE_ACTIONS))
    for args in ([], ["--session", f"DISPLAY={DISPLAY}", "--session", f"XAUTHORITY={scene.cookie}"],
                 ["--relay-update", scene.secret], ["--relay-update", os.path.join(scene.root_only, "new")],
                 ["--port-test"], ["--monitor", "--hours", "0"], ["trelvohq://auth#access_token=x"],
                 ["--e2e", "--session", f"DISPLAY={DISPLAY}", "--session", f"XAUTHORITY={scene.cookie}"],
                 ["--e2e", "--session", f"XDG_RUNTIME_DIR={scene.root_only}"],
                 ["--e2e", "--session", f"XDG_RUNTIME_DIR={scene.victim_run}"],
                 ["--e2e", "--home", scene.home, "--session", "LD_PRELOAD=/tmp/x.so"],
                 ["--e2e", "--e2e"], ["--e2e", "--frobnicate"], ["--e2e", "--home", "--monitor"],
                 ["--path-check", "--wait-instance", "--wait-instance"], ["--study", "lol", "--relay-update", "x"]):
        expect_refusal(exe, scene, fake_x, args, by_polkit=False)


def main():
    exe = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        print("SKIP: needs root")
        return 77
    if not available():
        print("SKIP: polkitd, pkexec or dbus-daemon is not installed (scripts/setup installs them)")
        return 77
    rc = in_private_mounts("TRELVO_REAL_PKEXEC_ROOT_MOUNTS")
    if rc is not None:
        return rc
    scratch = tempfile.mkdtemp(prefix="trelvo-rootcopy-mounts-")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0700", "tmpfs", "/root"], check=True)
    host_var_lib = private_var_lib(scratch)
    pk = Polkit(policy=own_policy(exe))
    fake_x, scene = FakeX(), None
    try:
        scene = Scene(pk)
        helper_rule_cases(exe, scene, fake_x, pk)
        helper_with_another_home(exe, scene, pk)
        anything_rule_cases(exe, scene, fake_x, pk)
    except Fail as e:
        print("--- polkitd ---\n" + pk.log()[-3000:], flush=True)
        print("FAIL", e, flush=True)
        return 1
    finally:
        fake_x.close()
        pk.close()
        if scene and subprocess.run(["umount", scene.dir]).returncode == 0:
            os.rmdir(scene.dir)
        # The host's /var/lib is reachable through this mount point: never removed but empty.
        if subprocess.run(["umount", host_var_lib]).returncode == 0:
            os.rmdir(host_var_lib)
            os.rmdir(scratch)
    print("ok", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
