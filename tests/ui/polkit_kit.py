"""The real elevation parts in the test's own mount namespace: a private system bus with
polkitd on it, polkit rules and actions of the test's own, and a throwaway user in a private
copy of the user database. Nothing of the host changes: every folder is mounted over."""
import os
import re
import shutil
import subprocess
import tempfile
import time

from xwin import Fail, wait_for

USER, UID, GID, EXTRA_GROUP, EXTRA_GID = "trelvotest", 4242, 4242, "trelvotestextra", 4243
POLKITD = "/usr/lib/polkit-1/polkitd"
EXEC_ACTION = "org.freedesktop.policykit.exec"
OWN_ACTION = "com.trelvohq.trelvo.network-helper"
E2E_ACTION = "com.trelvohq.trelvo.e2e"  # each elevated mode has an action of its own
PRIVATE_ETC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "core", "private-etc.sh")

BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
"""


def available():
    return all(os.path.exists(p) for p in (POLKITD, "/usr/bin/pkexec", "/usr/bin/dbus-daemon", "/usr/bin/pkaction"))


def rule(result, action, program=None):
    """A rule answering `result` (YES, NO) for the throwaway user asking for `action` (for
    `program` only, when given)."""
    test = f'action.id == "{action}"' + (f' && action.lookup("program") == "{program}"' if program else "")
    return (f'polkit.addRule(function(action, subject) {{\n'
            f'  polkit.log("asked: " + action.id + " program " + action.lookup("program") + " by " + subject.user);\n'
            f'  if (subject.user == "{USER}" && {test}) return polkit.Result.{result};\n'
            f'}});\n')


class Polkit:
    def __init__(self, policy=None):
        """policy: the text of an action file put beside the system's own actions."""
        self.dir = tempfile.mkdtemp(prefix="trelvo-polkit-")
        os.chmod(self.dir, 0o755)
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.home)
        os.chown(self.home, UID, GID)
        os.chmod(self.home, 0o700)
        self.procs = []
        self._users()
        self.rules = self._over("/etc/polkit-1/rules.d", "rules")
        if policy:
            actions = self._over("/usr/share/polkit-1/actions", "actions", copy=True)
            with open(os.path.join(actions, "com.trelvohq.trelvo.policy"), "w") as f:
                f.write(policy)
        self._over("/run/dbus", "dbus")
        conf = os.path.join(self.dir, "bus.conf")
        with open(conf, "w") as f:
            f.write(BUS_CONF)
        self.log_path = os.path.join(self.dir, "polkitd.log")
        self.procs.append(subprocess.Popen(["dbus-daemon", "--nofork", f"--config-file={conf}"],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_for(lambda: os.path.exists("/run/dbus/system_bus_socket"), "the private system bus", deadline=30)
        with open(self.log_path, "w") as log:
            self.procs.append(subprocess.Popen([POLKITD], stdout=log, stderr=subprocess.STDOUT))
        wait_for(lambda: subprocess.run(["pkaction", "--action-id", EXEC_ACTION], capture_output=True).returncode == 0,
                 "polkitd on the private bus", deadline=30, step=0.3)
        loaded = wait_for(lambda: re.search(r"Finished loading, compiling and executing (\d+) rules", self.log()),
                          "polkitd's first reading of the rules", deadline=30)
        self.base_rules = int(loaded.group(1))  # the system's own, before any of the test's

    def _over(self, target, name, copy=False):
        """A private folder of the test mounted over target (a copy of it when asked)."""
        path = os.path.join(self.dir, name)
        if copy:
            shutil.copytree(target, path)
        else:
            os.makedirs(path)
        os.chmod(path, 0o755)
        subprocess.run(["mount", "--bind", path, target], check=True)
        return path

    def _users(self):
        """The throwaway user in a private /etc, which no rename of the host's files reaches."""
        files = []
        for name, line in (("passwd", f"{USER}:x:{UID}:{GID}::{self.home}:/bin/sh\n"),
                           ("group", f"{USER}:x:{GID}:\n{EXTRA_GROUP}:x:{EXTRA_GID}:{USER}\n")):
            path = os.path.join(self.dir, name)
            with open(f"/etc/{name}") as src, open(path, "w") as dst:
                dst.write(src.read() + line)
            files.append(f"{name}={path}")
        subprocess.run([PRIVATE_ETC, *files], check=True)

    def set_rules(self, text):
        """Replaces the test's rules in one step, and returns once polkitd has read them: it
        reloads on a change notification, and a pkexec that asks before gets the old rules'
        answer (no agent, for a rule not read yet), whatever pause was guessed for it."""
        path = os.path.join(self.rules, "50-trelvo-test.rules")
        seen = len(self.log())
        if text:
            staged = os.path.join(self.dir, "staged.rules")
            with open(staged, "w") as f:
                f.write(text)
            os.chmod(staged, 0o644)
            os.replace(staged, path)
        elif os.path.exists(path):
            os.remove(path)
        else:
            return
        done = f"Finished loading, compiling and executing {self.base_rules + (1 if text else 0)} rules"
        wait_for(lambda: done in self.log()[seen:], "polkitd to load the test's rules", deadline=120, step=0.2)

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def close(self):
        for p in reversed(self.procs):
            p.kill()
            p.wait()
        for target in ("/run/dbus", "/usr/share/polkit-1/actions", "/etc/polkit-1/rules.d", "/etc"):
            subprocess.run(["umount", target], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)


def as_test_user(groups=True):
    """Becomes the throwaway user: with its groups as a login gives them, or none."""
    def drop():
        os.setgroups([GID, EXTRA_GID] if groups else [])
        os.setgid(GID)
        os.setuid(UID)
    return drop


def user_env(pk, display):
    """The throwaway user's environment on the test's display."""
    return {"PATH": "/usr/bin:/bin", "DISPLAY": display, "HOME": pk.home, "TRELVOHQ_HOME": pk.home,
            "XDG_RUNTIME_DIR": pk.home, "XDG_DATA_HOME": os.path.join(pk.home, "data"),
            "XDG_CONFIG_HOME": os.path.join(pk.home, "config"), "LIBGL_ALWAYS_SOFTWARE": "1", "USER": USER,
            "LOGNAME": USER}


def creds(pid):
    """(uid, gid, supplementary groups) of a process."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.split()
    return int(out["Uid"][0]), int(out["Gid"][0]), sorted(int(g) for g in out.get("Groups", []))


def descends_from(pid, ancestor):
    """Whether that process was started, at any depth, by `ancestor`: another test may show
    the same box, as the same throwaway user, on a display of the same number."""
    while pid > 1:
        if pid == ancestor:
            return True
        try:
            with open(f"/proc/{pid}/stat") as f:
                pid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            return False
    return False


def zenity_boxes(ancestor):
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv and argv[0].endswith(b"zenity") and b"--title=Trelvo" in argv and descends_from(int(pid), ancestor):
            found.append((int(pid), [a.decode(errors="replace") for a in argv if a]))
    return found


def box_state(display, pid):
    """What a box that never showed its window was doing, for the failure's report."""
    env = {"DISPLAY": display, "PATH": "/usr/bin:/bin"}
    lines = [f"--- the box {pid} ---"]
    for f in ("stat", "wchan"):
        try:
            with open(f"/proc/{pid}/{f}") as fh:
                lines.append(f"{f}: {fh.read().strip()}")
        except OSError as e:
            lines.append(f"{f}: {e}")
    for argv in (["xdotool", "search", "--pid", str(pid)], ["xwininfo", "-root", "-tree"]):
        try:
            r = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=30)
            lines.append(" ".join(argv) + ":\n" + (r.stdout + r.stderr)[-3000:])
        except (OSError, subprocess.TimeoutExpired) as e:
            lines.append(" ".join(argv) + f": {e}")
    return "\n".join(lines)


def take_box(display, shots, name, text, mode):
    """Waits for the one Trelvo box showing `text` that the process `mode` started, saves its
    picture, closes it; gives the creds of its process."""
    env = {"DISPLAY": display, "PATH": "/usr/bin:/bin"}
    box = wait_for(lambda: [b for b in zenity_boxes(mode) if any(text in a for a in b[1])], f"the box \"{text}\"", deadline=120)[0]

    def window():
        try:
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(box[0])], env=env,
                               capture_output=True, text=True, timeout=15)
        except subprocess.TimeoutExpired:  # a loaded X server; asked again
            return None
        ids = r.stdout.split()
        return ids[-1] if ids else None
    try:
        wid = wait_for(window, "the box's window", deadline=180, step=0.5)
    except Fail:
        print(box_state(display, box[0]), flush=True)
        raise
    time.sleep(1.0)  # its first frame
    os.makedirs(shots, exist_ok=True)
    r = subprocess.run(["import", "-window", wid, os.path.join(shots, name + ".png")], env=env, capture_output=True,
                       timeout=30)
    if r.returncode != 0:
        raise Fail(f"the picture of the box {name}: {r.stderr.decode(errors='replace')}")
    who = creds(box[0])
    os.kill(box[0], 15)
    print(f"box {name}: pid {box[0]} shown", flush=True)
    return who
