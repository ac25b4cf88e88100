#!/usr/bin/env python3
"""The real window of an ordinary user against the real network helper and a wireguard-go relay.

Usage (inside tests/netns/with-topo.sh, one relay, as root):
  live_test.py TRELVO_EXE FAKE_PKEXEC SCREENSHOT_DIR

The window runs as uid 65534 with its own home folder, signed in from a prepared account.json
against the stand-in account service; its helper starts through a setuid stand-in for the
system's elevation helper, in a private mount namespace with its own /run/trelvo.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from xwin import Fail, Window, XServer, check, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
USER = 65534
GAME_PROCESS = "VALORANT-Win64-Shipping.exe"
LISTED_ROUTE = "8.8.8.0/24"
GAME_SERVER = "203.0.113.77"
LEARNED_ROUTE = "203.0.113.0/24"

sys.path.insert(0, HERE)
from sign_in_test import Service  # noqa: E402


def sh(cmd, check_rc=True):
    r = subprocess.run(cmd, shell=True, capture_output=True, text=True)
    if check_rc and r.returncode != 0:
        raise Fail(f"{cmd}: {r.stderr.strip()}")
    return r.stdout


def step(text):
    print("live:", text, flush=True)


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def network_as_it_is():
    return sh("ip -4 route show table all; ip -o link show | cut -d: -f2")


def routes_on_tunnel():
    return sh("ip -4 route show table all dev TrelvoHQ 2>/dev/null", check_rc=False)


def tunnel_exists():
    return subprocess.run(["ip", "link", "show", "TrelvoHQ"], capture_output=True).returncode == 0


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


def argv0(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0", 1)[0].decode(errors="replace")
    except OSError:
        return ""


def helpers(w):
    """The network helpers this window launched (their pipe names carry its pid)."""
    return [p for p in processes_with(f"TrelvoHQ-{w.proc.pid}-") if argv0(p) == w.exe]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def spinner_showing(frame, centre):
    """True when the power button's ring shows the turning arc (a quarter of it lit), not the
    all-round ring of ON or the plain ring of OFF."""
    import math
    width, height, data = frame
    lit = 0
    for k in range(72):
        x = int(centre[0] + 72 * math.cos(k * math.pi / 36))
        y = int(centre[1] + 72 * math.sin(k * math.pi / 36))
        i = (y * width + x) * 3
        r, g, b = data[i:i + 3]
        lit += b > 170 and b > r + 60
    return 8 <= lit <= 36


def write_png(path, width, height, rgb):
    import struct
    import zlib

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    rows = b"".join(b"\0" + rgb[y * width * 3:(y + 1) * width * 3] for y in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


def shot_when(w, name, pred, deadline=10.0):
    """Grabs frames until `pred(frame)` and saves that frame; False when none matched."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        frame = w.grab()
        if frame and pred(frame):
            width, height, data = frame
            path = os.path.join(w.shots, name + ".png")
            write_png(path, width, height, data)
            return True
    return False


class Fixture:
    def __init__(self, pkexec):
        self.dir = tempfile.mkdtemp(prefix=f"trelvo-live-{os.environ.get('TOPO_ID', os.getpid())}-")
        os.chmod(self.dir, 0o755)
        self.home = os.path.join(self.dir, "home")
        self.runtime = os.path.join(self.home, "run")
        for d in (self.home, self.runtime):
            os.makedirs(d)
            os.chown(d, USER, USER)
            os.chmod(d, 0o700)
        self.pkexec = os.path.join(self.dir, "pkexec")
        shutil.copy(pkexec, self.pkexec)
        os.chmod(self.pkexec, 0o4755)

    def put(self, name, value):
        path = os.path.join(self.home, name)
        with open(path, "w") as f:
            f.write(value if isinstance(value, str) else json.dumps(value))
        os.chown(path, USER, USER)
        os.chmod(path, 0o600)

    def exists(self, name):
        return os.path.exists(os.path.join(self.home, name))

    def log(self):
        try:
            with open(os.path.join(self.home, "trelvo.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class UserWindow(Window):
    """The real trelvo as uid 65534 (the parent's Window starts it as the caller)."""

    def __init__(self, exe, xserver, shots, fixture, env_extra):
        self.x = xserver
        self.shots = shots
        self.home = fixture.home
        env = {"PATH": "/usr/bin:/bin", "DISPLAY": xserver.display, "HOME": fixture.home,
               "TRELVOHQ_HOME": fixture.home, "XDG_RUNTIME_DIR": fixture.runtime, "LIBGL_ALWAYS_SOFTWARE": "1",
               "TRELVOHQ_ELEVATION_HELPER": fixture.pkexec, "TRELVO_FAKE_PKEXEC": "slow",
               "TRELVO_FAKE_PKEXEC_SECONDS": "5",
               # The user says no to the window's own start-up prompt: it stays an ordinary user.
               "TRELVO_FAKE_PKEXEC_ONLY": "--worker"}
        env.update(env_extra)
        self.env = env

        self.exe = exe
        self.proc = subprocess.Popen([exe], env=env, cwd=fixture.home, preexec_fn=become_user,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wid = wait_for(self._find, "the window")
        wait_for(lambda: self.geometry()[2] > 0 and self.pixel(640, 700) is not None, "the first frame")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Layout:
    """Points of the signed-in window, from the layout of src/ui (frame, sidebar, home)."""

    def __init__(self, w):
        _, _, self.W, self.H = w.geometry()
        left, top = 200 + 28, 24 + 16          # sidebar, central padding and its top gap
        width, height = self.W - 200 - 56, self.H - top - 24
        cw = min(width, 1200)
        self.x0 = left + width / 2 - cw / 2
        self.x1 = self.x0 + cw
        lower = min(max(height - 350, 156), 300)
        self.y0 = top + max(0, (height - (350 + lower)) / 2)
        self.power = (int(self.x1 - 103), int(self.y0 + 205))
        self.strip_y = int(self.y0 + 30)
        self.more = (int(self.x1 - 52), self.strip_y)
        # Two playable games: the current card takes 1.6 parts of the room, the other one part.
        room = cw - 104 - 10 - 10
        self.second_card = (int(self.x0 + 1.6 * room / 2.6 + 10 + room / 2.6 / 2), self.strip_y)
        self.close = (self.W - 23, 16)

    @staticmethod
    def nav(i):
        return 100, 20 + 36 + 8 + 20 + 20 + 44 * i   # Home, Settings, Support


def network_document(topo):
    relay = {"label": "Frankfurt 1", "region": "eu-west", "endpoint": topo["TOPO_RELAY1_ENDPOINT"],
             "server_public": topo["TOPO_RELAY1_PUBLIC"], "probe_ip": topo["TOPO_RELAY1_TUNNEL_IP"],
             "multipath": [443, 51005, 4500]}
    games = [{"id": "rl", "name": "Rocket League", "processes": ["RocketLeague.exe"],
              "routes": {"eu-west": [LISTED_ROUTE]}},
             {"id": "valorant", "name": "VALORANT", "processes": [GAME_PROCESS],
              "routes": {"eu-west": [LISTED_ROUTE]}}]
    return {"version": 1, "updated": "2026-12-16", "regions": [{"id": "eu-west", "name": "Europe West"}],
            "games": games, "relays": [relay]}


def prepare_service(svc):
    peer = os.path.join(os.environ["TOPO_NETNS_DIR"], "relay-peer.sh")
    svc.control({"reset": True, "users": [{"email": "ana@example.com", "password": "x", "confirmed": True}],
                 "network": network_document(os.environ), "session": {"tunnel_ip": "10.66.0.9", "prefix": 24},
                 "peer_cmd": [peer, "1", "add", "{key}", "{ip}/32"], "peer_delay": 4})


def account_json(svc):
    import urllib.request
    req = urllib.request.Request(svc.base + "/__issue", data=json.dumps({"email": "ana@example.com"}).encode(),
                                 headers={"Content-Type": "application/json"}, method="POST")
    t = json.loads(urllib.request.urlopen(req, context=svc.ctx, timeout=10).read())
    return {"access_token": t["access_token"], "refresh_token": t["refresh_token"],
            "expires_at": int(time.time()) + 3600, "email": "ana@example.com"}


def leftover_routes(fx):
    """A tunnel device of an earlier run that nobody holds, with a route and its journal."""
    sh("ip tuntap add dev TrelvoHQ mode tun && ip link set TrelvoHQ up && "
       "ip route add 203.0.113.128/25 dev TrelvoHQ && ip route add 9.9.9.9/32 dev TrelvoHQ")
    index = int(open("/sys/class/net/TrelvoHQ/ifindex").read())
    dead = subprocess.Popen(["true"])
    dead.wait()
    fx.put("routes-owned.json", {"pid": dead.pid, "adapter_name": "TrelvoHQ", "adapter_luid": index,
                                 "routes": ["203.0.113.128/25", "9.9.9.9/32"], "created": "2026-12-16T10:00:00Z"})


def quit_window(w, lay, fx):
    w.click(*lay.close)
    try:
        w.proc.wait(40)
    except subprocess.TimeoutExpired:
        raise Fail("closing the window did not quit")
    wait_for(lambda: not processes_with(f"TrelvoHQ-{w.proc.pid}-"), "the helper to end after the quit", deadline=30)


def nothing_left(fx, what):
    check(not tunnel_exists(), f"{what}: the TrelvoHQ device is left")
    check(not routes_on_tunnel().strip(), f"{what}: routes are left: {routes_on_tunnel()}")
    check(not fx.exists("routes-owned.json"), f"{what}: the route journal is left")


def run_repair(exe, x, shots, fx, env):
    step("leftover routes, the banner and Repair")
    leftover_routes(fx)
    w = UserWindow(exe, x, shots, fx, env)
    try:
        lay = Layout(w)
        wait_for(lambda: fx.exists("network.json"), "the account data")
        time.sleep(1.5)
        w.shot("live-banner-repair")
        for i, name in ((1, "settings"), (2, "support"), (0, "home")):
            w.click(*Layout.nav(i))
            time.sleep(1.0)
            w.shot("live-" + name)
        check("203.0.113.128/25" in routes_on_tunnel(), "the leftover route vanished before Repair")
        # Repair sits left of Dismiss at the banner's right end.
        w.click(int(lay.x1 - 146), 66)
        wait_for(lambda: processes_with(fx.pkexec) or helpers(w), "Repair to start the helper")
        wait_for(lambda: not tunnel_exists() and not fx.exists("routes-owned.json"), "the leftover routes to go")
        check(not routes_on_tunnel().strip(), "routes are left after Repair")
        time.sleep(1.0)
        w.shot("live-repaired")
        quit_window(w, lay, fx)
        nothing_left(fx, "after Repair and quit")
    finally:
        w.close()


class GameTraffic:
    """A process named as the game's, sending to an unlisted server and to an echo server."""

    def __init__(self):
        code = ("import socket,time\n"
                "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                "i=0\n"
                "while True:\n"
                f"  s.sendto(b'x'*64,('{GAME_SERVER}',27015))\n"
                "  if i%10==0: s.sendto(b'y'*64,('203.0.113.7',7))\n"
                "  i+=1; time.sleep(0.012)\n")
        self.proc = subprocess.Popen(["bash", "-c", f'exec -a "{GAME_PROCESS}" python3 -c "$0"', code],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def run_session(exe, x, shots, fx, env, topo):
    step("Home: picker, all games, turn on, learned route, turn off, problem, quit")
    os.remove(os.path.join(fx.home, "network.json"))  # written again once this window's load is applied
    w = UserWindow(exe, x, shots, fx, dict(env, TRELVOHQ_TEST_SLOW="1"))
    traffic = None
    figures = {}
    before = network_as_it_is()
    try:
        lay = Layout(w)
        wait_for(lambda: fx.exists("network.json"), "the account data")
        time.sleep(1.5)
        w.shot("live-off")
        w.click(*lay.more)
        time.sleep(1.0)
        w.shot("live-all-games")
        w.click(*lay.more)
        time.sleep(0.5)
        w.click(*lay.second_card)
        time.sleep(1.2)
        w.shot("live-picker-glide")
        wait_for(lambda: (read_json(os.path.join(fx.home, "user-settings.json")).get("recent_games") or [""])[0]
                 == "valorant", "the picked game in the settings")
        time.sleep(4.0)

        step("turn on")
        w.click(*lay.power)
        wait_for(lambda: svc_requests("/rest/v1/rpc/start_session"), "the session start")
        time.sleep(1.0)
        w.shot("live-connecting")
        wait_for(lambda: processes_with(fx.pkexec), "the elevation stand-in")
        time.sleep(1.5)
        w.shot("live-waiting")
        t0 = time.monotonic()
        wait_for(lambda: helpers(w), "the helper")
        wait_for(lambda: tunnel_exists(), "the tunnel device", deadline=60)
        time.sleep(0.6)  # the helper's next status line
        w.shot("live-connecting-engine")
        wait_for(lambda: "Trelvo ON:" in fx.log(), "Active", deadline=90)
        figures["helper start to Active"] = time.monotonic() - t0
        check(LISTED_ROUTE in routes_on_tunnel(), f"the game route is not on the tunnel: {routes_on_tunnel()}")
        check(helpers(w) and all(uid_of(p) == 0 for p in helpers(w)), "the helper is not root")
        check(uid_of(w.proc.pid) == USER, "the window is not the ordinary user")

        step("discovery: live game traffic toward an unlisted server")
        traffic = GameTraffic()
        wait_for(lambda: "Added 1 learned game route(s)" in fx.log(), "the learned route", deadline=90)
        w.shot("live-learned-toast")
        check(LEARNED_ROUTE in routes_on_tunnel(), f"the learned route is not in the session: {routes_on_tunnel()}")
        traffic.stop()
        traffic = None

        step("On for 30 s; the window's CPU over 10 s")
        time.sleep(15)
        c0, m0 = cpu_seconds(w.proc.pid), time.monotonic()
        time.sleep(10)
        figures["window CPU s/s while On"] = (cpu_seconds(w.proc.pid) - c0) / (time.monotonic() - m0)
        time.sleep(6)
        w.shot("live-on")

        step("turn off")
        w.click(*lay.power)
        # Turning off lasts well under a second: the first frame with the turning arc is kept.
        if not shot_when(w, "live-turning-off", lambda f: spinner_showing(f, lay.power), deadline=5):
            print("live: no frame of Turning off was caught (it ended between two grabs)", flush=True)
        wait_for(lambda: fx.log().count("Trelvo OFF: all routes removed") >= 1, "Off", deadline=60)
        wait_for(lambda: not tunnel_exists(), "the tunnel device to go")
        time.sleep(1.0)
        w.shot("live-off-again")
        nothing_left(fx, "after Turn OFF")

        step("on again, then the relay dies")
        ons = fx.log().count("Trelvo ON:")
        w.click(*lay.power)
        wait_for(lambda: fx.log().count("Trelvo ON:") > ons, "Active again", deadline=90)
        time.sleep(2)
        drop = os.path.join(topo["TOPO_NETNS_DIR"], "drop-udp.sh")
        for port in (51820, 443, 51005, 4500):
            sh(f"{drop} relay1 {port}")
        wait_for(lambda: "All relays failed" in fx.log() or "Stayed on your normal connection" in fx.log(),
                 "the engine to give up on the dead relay", deadline=120)
        wait_for(lambda: not tunnel_exists(), "the tunnel device to go after the failure")
        time.sleep(1.5)
        w.shot("live-problem")

        step("quit")
        quit_window(w, lay, fx)
        nothing_left(fx, "after the quit")
        check(network_as_it_is() == before, f"the network changed:\n{before}\n---\n{network_as_it_is()}")
        log = fx.log()
        check("network helper connected" in log, "the window's log does not show the helper")
        device_key = json.load(open(os.path.join(fx.home, "device-key.json"))).get("private", "")
        account = json.load(open(os.path.join(fx.home, "account.json")))
        for what, secret in (("the device key", device_key), ("the access token", account["access_token"]),
                             ("the refresh token", account["refresh_token"])):
            check(secret and secret not in log, f"{what} reached the log")
    finally:
        if traffic:
            traffic.stop()
        w.close()
    return figures


def uid_of(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("Uid:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


SERVICE = None


def svc_requests(path):
    return SERVICE.requests(path)


def become_user():
    os.setgroups([])
    os.setgid(USER)
    os.setuid(USER)


def user_reaches(x):
    r = subprocess.run(["xdpyinfo"], env={"DISPLAY": x.display, "PATH": "/usr/bin:/bin"}, preexec_fn=become_user,
                       capture_output=True, text=True, timeout=15)
    if r.returncode != 0:
        print("live: the user cannot open the display yet:", r.stderr.strip()[:200], flush=True)
    return r.returncode == 0


def in_private_mounts():
    """Re-runs this script in its own mount namespace with an empty root-owned /run/trelvo."""
    if os.environ.get("TRELVO_LIVE_MOUNTS") == "1":
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run/trelvo"], check=True)
        return None
    os.makedirs("/run/trelvo", exist_ok=True)
    env = dict(os.environ, TRELVO_LIVE_MOUNTS="1")
    return subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable, *sys.argv],
                          env=env).returncode


def main():
    global SERVICE
    if os.geteuid() != 0 or "TOPO_ID" not in os.environ:
        print("SKIP: needs root inside tests/netns/with-topo.sh")
        return 77
    rc = in_private_mounts()
    if rc is not None:
        return rc
    exe, pkexec, shots = sys.argv[1:4]
    fx = Fixture(pkexec)
    SERVICE = Service()
    x = XServer()
    ok = False
    try:
        wait_for(lambda: user_reaches(x), "the X server to take the user's connections", deadline=30, step=1)
        prepare_service(SERVICE)
        ca = os.path.join(fx.dir, "ca.pem")
        shutil.copy(os.path.join(SERVICE.dir, "ca.pem"), ca)
        os.chmod(ca, 0o644)
        env = dict(SERVICE.env(), TRELVOHQ_SERVICE_CA=ca)
        fx.put("account.json", account_json(SERVICE))
        run_repair(exe, x, shots, fx, env)
        figures = run_session(exe, x, shots, fx, env, os.environ)
        notes = [line for line in fx.log().splitlines() if " WARN " in line or " ERROR " in line]
        print("--- warnings and errors in the shared log ---\n" + "\n".join(notes[-40:]), flush=True)
        for k, v in figures.items():
            print(f"[ figures ] {k}: {v:.2f}", flush=True)
        ok = True
    except Exception as e:  # noqa: BLE001 - any failure ends the run with the log
        print("FAIL", type(e).__name__ if not isinstance(e, Fail) else "", e, flush=True)
        print("--- window log (end) ---\n" + fx.log()[-6000:], flush=True)
    finally:
        x.close()
        SERVICE.close()
        for pid in processes_with(fx.dir):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        fx.close()
    print("ok" if ok else "failed", flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
