"""What the live window test and the demo share: a user's home folder with a stand-in for the
elevation helper that serves that user alone, the stand-in service's demo account and network document naming the
topology's relay, a process named as a game that sends traffic, and the private mounts."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from sign_in_test import Service  # noqa: E402,F401

GAME_PROCESS = "VALORANT-Win64-Shipping.exe"
LISTED_ROUTE = "8.8.8.0/24"
GAME_SERVER = "203.0.113.77"
LEARNED_ROUTE = "203.0.113.0/24"


def as_user(uid, gid):
    def drop():
        os.setgroups([])
        os.setgid(gid)
        os.setuid(uid)
    return drop


class StandIn:
    """The elevation stand-in's root server for one user and one trelvo executable, and its
    client in a folder only that user can enter (`pkexec`, the window's elevation helper)."""

    def __init__(self, program, folder, uid, gid, exe):
        os.makedirs(folder, mode=0o700)
        self.pkexec = os.path.join(folder, "pkexec")
        self.socket = os.path.join(folder, "pkexec.sock")
        shutil.copy(program, self.pkexec)
        os.chmod(self.pkexec, 0o755)
        os.chown(folder, uid, gid)
        self.server = subprocess.Popen([self.pkexec, "--serve", self.socket, str(uid), os.path.abspath(exe)],
                                       stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        if self.server.stdout.readline().strip() != "ready":
            raise RuntimeError("the elevation stand-in did not start")

    def close(self):
        self.server.kill()
        self.server.wait()


class Fixture:
    """A home folder owned by uid, beside the elevation stand-in for uid (when given)."""

    def __init__(self, pkexec, uid, gid, prefix="trelvo-live-", exe=None):
        self.uid, self.gid = uid, gid
        self.dir = tempfile.mkdtemp(prefix=f"{prefix}{os.environ.get('TOPO_ID', os.getpid())}-")
        os.chmod(self.dir, 0o755)
        self.home = os.path.join(self.dir, "home")
        self.runtime = os.path.join(self.home, "run")
        for d in (self.home, self.runtime):
            os.makedirs(d)
            os.chown(d, uid, gid)
            os.chmod(d, 0o700)
        self.stand_in = StandIn(pkexec, os.path.join(self.dir, "elevate"), uid, gid, exe) if pkexec else None
        self.pkexec = self.stand_in.pkexec if pkexec else os.path.join(self.dir, "pkexec")

    def put(self, name, value):
        path = os.path.join(self.home, name)
        with open(path, "w") as f:
            f.write(value if isinstance(value, str) else json.dumps(value))
        os.chown(path, self.uid, self.gid)
        os.chmod(path, 0o600)

    def exists(self, name):
        return os.path.exists(os.path.join(self.home, name))

    def log_path(self):
        return os.path.join(self.home, "trelvo.log")

    def log(self):
        try:
            with open(self.log_path(), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def window_env(self, display):
        """The window's environment: this home folder, its own XDG folders, no session bus (so
        closing the window quits it), the stand-in helper that says no to the start-up prompt."""
        return {"PATH": "/usr/bin:/bin", "DISPLAY": display, "HOME": self.home, "TRELVOHQ_HOME": self.home,
                "XDG_RUNTIME_DIR": self.runtime, "XDG_DATA_HOME": os.path.join(self.home, "data"),
                "XDG_CONFIG_HOME": os.path.join(self.home, "config"), "LIBGL_ALWAYS_SOFTWARE": "1",
                "TRELVOHQ_ELEVATION_HELPER": self.pkexec, "TRELVO_FAKE_PKEXEC_ONLY": "--worker"}

    def prompts(self):
        """The stand-in's prompts now open (its client processes, not its server)."""
        return [p for p in processes_with(self.pkexec) if argv_of(p)[:1] == [self.pkexec] and "--serve" not in argv_of(p)]

    def close(self):
        """Ends what still runs from this folder (the stand-in, a helper), then removes it."""
        if self.stand_in:
            self.stand_in.close()
        kill_all(processes_with(self.dir))
        shutil.rmtree(self.dir, ignore_errors=True)


def processes_with(text):
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if text.encode() in f.read():
                    out.append(int(pid))
        except OSError:
            pass
    return out


def argv_of(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0")[:-1]]
    except OSError:
        return []


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def uid_of(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("Uid:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def network_document(topo, first_game="rl"):
    relay = {"label": "Frankfurt 1", "region": "eu-west", "endpoint": topo["TOPO_RELAY1_ENDPOINT"],
             "server_public": topo["TOPO_RELAY1_PUBLIC"], "probe_ip": topo["TOPO_RELAY1_TUNNEL_IP"],
             "multipath": [443, 51005, 4500]}
    games = [{"id": "rl", "name": "Rocket League", "processes": ["RocketLeague.exe"],
              "routes": {"eu-west": [LISTED_ROUTE]}},
             {"id": "valorant", "name": "VALORANT", "processes": [GAME_PROCESS],
              "routes": {"eu-west": [LISTED_ROUTE]}}]
    games.sort(key=lambda g: g["id"] != first_game)
    return {"version": 1, "updated": "2026-12-16", "regions": [{"id": "eu-west", "name": "Europe West"}],
            "games": games, "relays": [relay]}


def prepare_service(svc, email, password="x", first_game="rl", peer_delay=4):
    """One confirmed account; the network document; start_session adds the device's key to relay 1."""
    peer = os.path.join(os.environ["TOPO_NETNS_DIR"], "relay-peer.sh")
    svc.control({"reset": True, "users": [{"email": email, "password": password, "confirmed": True}],
                 "network": network_document(os.environ, first_game), "session": {"tunnel_ip": "10.66.0.9", "prefix": 24},
                 "peer_cmd": [peer, "1", "add", "{key}", "{ip}/32"], "peer_delay": peer_delay})


def account_json(svc, email):
    """A signed-in account document for the window's home folder."""
    req = urllib.request.Request(svc.base + "/__issue", data=json.dumps({"email": email}).encode(),
                                 headers={"Content-Type": "application/json"}, method="POST")
    t = json.loads(urllib.request.urlopen(req, context=svc.ctx, timeout=10).read())
    return {"access_token": t["access_token"], "refresh_token": t["refresh_token"],
            "expires_at": int(time.time()) + 3600, "email": email}


def service_env(svc, fx):
    """The variables that point the window at the stand-in service; its CA copied where the user reads it."""
    ca = os.path.join(fx.dir, "ca.pem")
    shutil.copy(os.path.join(svc.dir, "ca.pem"), ca)
    os.chmod(ca, 0o644)
    return dict(svc.env(), TRELVOHQ_SERVICE_CA=ca)


class GameTraffic:
    """A process named as the game's, sending to an unlisted server and to an echo server."""

    def __init__(self, preexec_fn=None):
        code = ("import socket,time\n"
                "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                "i=0\n"
                "while True:\n"
                f"  s.sendto(b'x'*64,('{GAME_SERVER}',27015))\n"
                "  if i%10==0: s.sendto(b'y'*64,('203.0.113.7',7))\n"
                "  i+=1; time.sleep(0.012)\n")
        self.proc = subprocess.Popen(["bash", "-c", f'exec -a "{GAME_PROCESS}" python3 -c "$0"', code],
                                     env={"PATH": "/usr/bin:/bin"}, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, preexec_fn=preexec_fn)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def user_reaches(display, preexec_fn, env_extra=None):
    env = dict({"DISPLAY": display, "PATH": "/usr/bin:/bin"}, **(env_extra or {}))
    r = subprocess.run(["xdpyinfo"], env=env, preexec_fn=preexec_fn, capture_output=True, text=True, timeout=15)
    if r.returncode != 0:
        print("the user cannot open the display yet:", r.stderr.strip()[:200], flush=True)
    return r.returncode == 0


def in_private_mounts(flag):
    """Re-runs this script in its own mount namespace with an empty root-owned /run/trelvo
    (the helper's state folder); None inside it, else the inner run's exit status."""
    if os.environ.get(flag) == "1":
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run/trelvo"], check=True)
        return None
    os.makedirs("/run/trelvo", exist_ok=True)
    env = dict(os.environ, **{flag: "1"})
    child = subprocess.Popen(["unshare", "--mount", "--propagation", "private", sys.executable, *sys.argv], env=env)
    # Ctrl-C reaches the inner run too, which cleans up; a termination is passed on to it.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, lambda *_: child.terminate())
    return child.wait()


ASK = """import os, socket, sys
s = socket.socket(socket.AF_UNIX)
try:
    s.connect(sys.argv[1])
except OSError as e:
    print("unreachable", e.errno)
    sys.exit()
socket.send_fds(s, [b"\\0".join(a.encode() for a in sys.argv[2:]) + b"\\0"], [0, 1, 2])
print(s.recv(1).decode() or "closed")
"""


def ask_stand_in(folder, argv, uid=None, gid=None):
    """What the stand-in's server at folder answers a caller of uid (None: root) asking for argv."""
    drop = as_user(uid, gid) if uid is not None else None
    r = subprocess.run(["/usr/bin/python3", "-c", ASK, os.path.join(folder, "pkexec.sock"), *argv], preexec_fn=drop,
                       capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
    return r.stdout.strip()


def stand_in_refusals(folder, exe, uid, gid, other=4243):
    """The faults of the stand-in at folder serving uid: each as a text; none when it refuses
    every caller but uid, every program but exe --worker, and leaves no setuid file around."""
    faults = []
    root = os.path.dirname(folder)
    for dirpath, _, files in os.walk(root):
        for name in files:
            mode = os.lstat(os.path.join(dirpath, name)).st_mode
            if mode & 0o6000:
                faults.append(f"a setuid or setgid file: {os.path.join(dirpath, name)}")
    pkexec = os.path.join(folder, "pkexec")
    try:
        r = subprocess.run([pkexec, "/usr/bin/id", "-u"], preexec_fn=as_user(other, other), capture_output=True,
                           text=True, timeout=30, stdin=subprocess.DEVNULL).stdout.strip()
    except PermissionError:
        r = "unreachable"
    if r == "0":
        faults.append(f"uid {other} ran a command as root through the stand-in")
    if not ask_stand_in(folder, [exe, "--worker"], other, other).startswith("unreachable"):
        faults.append(f"uid {other} reaches the stand-in's socket")
    worker = [exe, "--worker", "--pipe", "TrelvoHQ-1-000000000000", "--sid", f"S-1-22-1-{uid}"]
    for who, argv, what in ((None, worker, "root, another caller than its user"),
                            (uid, ["/usr/bin/id"], "another program"),
                            (uid, ["/bin/sh", "-c", "id"], "a shell"),
                            (uid, [exe, "--e2e"], "another mode"),
                            (uid, worker + ["--token", "x"], "other arguments"),
                            (uid, [exe + "x", *worker[1:]], "another executable")):
        answer = ask_stand_in(folder, argv, who, gid if who is not None else None)
        if answer != "N":
            faults.append(f"the stand-in answered {answer!r} to {what}")
    return faults
