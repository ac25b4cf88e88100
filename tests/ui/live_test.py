#!/usr/bin/env python3
"""The real window of an ordinary user against the real network helper and a wireguard-go relay.

Usage (inside tests/netns/with-topo.sh, one relay, as root):
  live_test.py TRELVO_EXE FAKE_PKEXEC SCREENSHOT_DIR SLOW_CLOCK_PRELOAD

The window runs as uid 65534 with its own home folder, signed in from a prepared account.json
against the stand-in account service; its helper starts through a setuid stand-in for the
system's elevation helper, in a private mount namespace with its own /run/trelvo.
"""
import json
import os
import subprocess
import sys
import time

from xwin import Fail, Window, XServer, check, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
USER = 65534
FALL_BACK = "did not answer; trying plain WireGuard"
EMAIL = "ana@example.com"

sys.path.insert(0, HERE)
from live_kit import (LEARNED_ROUTE, LISTED_ROUTE, Fixture, GameTraffic, Service, account_json,  # noqa: E402
                      in_private_mounts, network_document, prepare_service, processes_with, service_env,
                      stand_in_refusals, uid_of, user_reaches)


def sh(cmd, check_rc=True):
    r = subprocess.run(cmd, shell=True, capture_output=True, text=True)
    if check_rc and r.returncode != 0:
        raise Fail(f"{cmd}: {r.stderr.strip()}")
    return r.stdout


def relay_state():
    """What the relay and the PC hold at a failure: which side stopped answering. The relay's
    and forwarder's own logs come from with-topo.sh."""
    relay, wgif = os.environ["TOPO_RELAY1"], os.environ["TOPO_RELAY1_WG"]
    parts = [("processes on the relay", f"for p in $(ip netns pids {relay}); do tr '\\0' ' ' </proc/$p/cmdline; echo; done"),
             ("the relay's WireGuard", f"ip netns exec {relay} wg show {wgif} | grep -v 'private key'"),
             ("the relay's UDP sockets", f"ip netns exec {relay} ss -uan"),
             ("the relay's rules", f"ip netns exec {relay} nft list ruleset"),
             ("the PC's rules", "ip rule; nft list ruleset"),
             ("the PC to the relay", f"ping -c 2 -W 1 {os.environ['TOPO_RELAY1_IP']}")]
    return "\n".join(f"- {what}:\n{sh(cmd + ' 2>&1', check_rc=False).rstrip()}" for what, cmd in parts)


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


def argv0(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0", 1)[0].decode(errors="replace")
    except OSError:
        return ""


def exe_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return ""


def helpers(w):
    """The network helpers this window launched (their pipe names carry its pid), not the
    elevation stand-in's process that carries a helper's name while it runs."""
    return [p for p in processes_with(f"TrelvoHQ-{w.proc.pid}-") if argv0(p) == w.exe and exe_of(p) == w.exe]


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


PANEL_RAISED = (0x1b, 0x23, 0x33)


def toast_showing(frame):
    """True when the toast box (its raised fill) stands at the bottom centre of the window."""
    width, height, data = frame
    lit = 0
    for y in range(height - 80, height - 20):
        for x in range(width // 2 - 110, width // 2 + 110):
            i = (y * width + x) * 3
            lit += all(abs(a - b) <= 2 for a, b in zip(data[i:i + 3], PANEL_RAISED))
    return lit > 2000


def toast_width(frame):
    """The toast box's width: its widest run of plain fill through the middle, in the rows
    above and below its text."""
    width, height, data = frame
    mid, best = width // 2, 0

    def raised(x, y):
        i = (y * width + x) * 3
        return all(abs(a - b) <= 2 for a, b in zip(data[i:i + 3], PANEL_RAISED))
    for y in range(height - 90, height - 10):
        if not raised(mid, y):
            continue
        left = right = mid
        while left > 0 and raised(left - 1, y):
            left -= 1
        while right < width - 1 and raised(right + 1, y):
            right += 1
        best = max(best, right - left + 1)
    return best


def save_frame(w, name, frame):
    width, height, data = frame
    write_png(os.path.join(w.shots, name + ".png"), width, height, data)


def frames_until(w, done, deadline):
    """Frames grabbed one after another until `done()`; all of them, the last after `done`."""
    frames, end = [], time.monotonic() + deadline
    while time.monotonic() < end:
        finished = done()
        frame = w.grab()
        if frame:
            frames.append(frame)
        if finished:
            return frames
    raise Fail(f"no end within {deadline} s")


def write_png(path, width, height, rgb):
    import struct
    import zlib

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    rows = b"".join(b"\0" + rgb[y * width * 3:(y + 1) * width * 3] for y in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))


def wait_until(pred, deadline):
    """pred's value once true, or None after `deadline` seconds."""
    try:
        return wait_for(pred, "", deadline=deadline, report=False)
    except Fail:
        return None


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


class UserWindow(Window):
    """The real trelvo as uid 65534 (the parent's Window starts it as the caller)."""

    def __init__(self, exe, xserver, shots, fixture, env_extra):
        self.x = xserver
        self.shots = shots
        self.home = fixture.home
        env = dict(fixture.window_env(xserver.display), TRELVO_FAKE_PKEXEC="slow", TRELVO_FAKE_PKEXEC_SECONDS="5")
        env.update(env_extra)
        self.env = env

        self.exe = exe
        self.proc = subprocess.Popen([exe], env=env, cwd=fixture.home, preexec_fn=become_user,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_shown_or_close()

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
        w.proc.wait(90)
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
        # Repair sits left of Dismiss at the banner's right end; on a loaded machine the banner
        # may come a frame after the click, so the click is given again until the helper starts.
        def repair_started():
            w.click(int(lay.x1 - 146), 66)
            return wait_until(lambda: fx.prompts() or helpers(w), 15)
        wait_for(repair_started, "Repair to start the helper", deadline=120)
        wait_for(lambda: not tunnel_exists() and not fx.exists("routes-owned.json"), "the leftover routes to go")
        check(not routes_on_tunnel().strip(), "routes are left after Repair")
        time.sleep(1.0)
        w.shot("live-repaired")
        quit_window(w, lay, fx)
        nothing_left(fx, "after Repair and quit")
    finally:
        w.close()


def run_instant_yes(exe, x, shots, fx, env):
    step("turn on through a stand-in that says yes at once, as the demo's")
    w = UserWindow(exe, x, shots, fx, dict(env, TRELVO_FAKE_PKEXEC="yes"))
    try:
        lay = Layout(w)
        wait_for(lambda: fx.exists("network.json"), "the account data")
        time.sleep(1.5)
        ons = fx.log().count("Trelvo ON:")
        w.click(*lay.power)
        frames = frames_until(w, lambda: fx.log().count("Trelvo ON:") > ons, deadline=90)
        time.sleep(0.6)  # the helper's next status line
        save_frame(w, "live-instant-connecting", frames[len(frames) // 2])
        w.shot("live-instant-active")
        shown = [i for i, f in enumerate(frames) if toast_showing(f)]
        if shown:
            save_frame(w, "live-instant-toast", frames[shown[0]])
        check(not shown, f"a password toast where nothing asks ({len(shown)} of {len(frames)} frames); "
              "see live-instant-toast.png")
        check(not toast_showing(w.grab()), "a toast at Active")
        quit_window(w, lay, fx)
        nothing_left(fx, "after the quit")
    finally:
        w.close()


SKIPPED_ROUTES = ["10.0.0.0/8", "1.0.0.0/4"]
TOAST_SECONDS = 3
SLOW_CLOCK_FACTOR = 5


def toast_kind(frame):
    """None, "skipped" for the wide skipped-ranges toast, or "password" for the short one."""
    if not toast_showing(frame):
        return None
    return "skipped" if toast_width(frame) > 420 else "password"


def run_skipped_ranges(exe, x, shots, fx, env, slow_clock):
    step("turn on with route texts the window skips, while the prompt is open")
    doc = network_document(os.environ)
    doc["games"][0]["routes"]["eu-west"] = [LISTED_ROUTE, *SKIPPED_ROUTES]  # the first game, the one chosen
    SERVICE.control({"network": doc})
    os.remove(os.path.join(fx.home, "network.json"))
    # On a clock five times slower the toast lasts 15 s, so a loaded machine's grabs still see
    # its whole time; the prompt outlasts it.
    seconds = TOAST_SECONDS * SLOW_CLOCK_FACTOR
    w = UserWindow(exe, x, shots, fx, dict(env, TRELVO_FAKE_PKEXEC_SECONDS=str(seconds + 5), LD_PRELOAD=slow_clock,
                                           TRELVO_TEST_SLOW_CLOCK=str(SLOW_CLOCK_FACTOR)))
    try:
        lay = Layout(w)
        wait_for(lambda: fx.exists("network.json"), "the account data")
        time.sleep(1.5)
        ons = fx.log().count("Trelvo ON:")
        clicked = time.monotonic()
        w.click(*lay.power)
        # The toast is set after the click, so until `seconds` after it, it is still due.
        seen = []
        while time.monotonic() - clicked < seconds:
            asking, frame, still_asking = fx.prompts(), w.grab(), fx.prompts()
            if frame:
                seen.append((toast_kind(frame), bool(asking and still_asking), frame))
        beside = [f for kind, asking, f in seen if kind == "skipped" and asking]
        check(beside, "no skipped-ranges toast beside the open prompt: " + str([(k, a) for k, a, _ in seen]))
        save_frame(w, "live-skipped-ranges", beside[-1])
        first = next(i for i, (kind, _, _) in enumerate(seen) if kind == "skipped")
        later = [kind for kind, _, _ in seen[first:]]
        if later.count("skipped") != len(later):
            save_frame(w, "live-skipped-ranges-replaced", next(f for k, _, f in seen[first:] if k != "skipped"))
        check(later.count("skipped") == len(later),
              f"the skipped-ranges toast did not last its time: {later}; see live-skipped-ranges-replaced.png")
        wait_for(lambda: fx.log().count("Trelvo ON:") > ons, "Active with the accepted route", deadline=120)
        check(LISTED_ROUTE in routes_on_tunnel(), f"the accepted route is not on the tunnel: {routes_on_tunnel()}")
        quit_window(w, lay, fx)
        nothing_left(fx, "after the quit")
    finally:
        w.close()
        SERVICE.control({"network": network_document(os.environ)})
        if fx.exists("user-games.json"):  # the skipped texts go with the catalog
            os.remove(os.path.join(fx.home, "user-games.json"))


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
        picked = lambda: (read_json(os.path.join(fx.home, "user-settings.json")).get("recent_games")  # noqa: E731
                          or [""])[0] == "valorant"
        # Each click waits for the frame it changes; a pick that a slow frame swallowed is made again.
        def pick():
            w.click_and_wait_change(*lay.more, "the all-games list")
            w.shot("live-all-games")
            w.click_and_wait_change(*lay.more, "the strip again")
            w.click(*lay.second_card)
            time.sleep(1.2)
            w.shot("live-picker-glide")
            return wait_until(picked, 15)
        wait_for(pick, "the picked game in the settings", deadline=180)
        time.sleep(4.0)

        step("turn on")
        w.click(*lay.power)
        wait_for(lambda: svc_requests("/rest/v1/rpc/start_session"), "the session start")
        time.sleep(1.0)
        w.shot("live-connecting")
        # The stand-in's prompt lasts a few seconds; a slow scan may first see the helper itself.
        wait_for(lambda: fx.prompts() or helpers(w), "the elevation stand-in")
        time.sleep(1.5)
        asking, frame, still_asking = fx.prompts(), w.grab(), fx.prompts()
        save_frame(w, "live-waiting", frame)
        if asking and still_asking:
            check(toast_showing(frame), "no password toast while the prompt is open; see live-waiting.png")
        t0 = time.monotonic()
        wait_for(lambda: helpers(w), "the helper")
        wait_for(lambda: tunnel_exists(), "the tunnel device", deadline=60)
        time.sleep(0.6)  # the helper's next status line
        w.shot("live-connecting-engine")
        wait_for(lambda: "Trelvo ON:" in fx.log(), "Active", deadline=90)
        figures["helper start to Active"] = time.monotonic() - t0
        time.sleep(0.6)  # the helper's next status line
        frame = w.grab()
        save_frame(w, "live-active", frame)
        check(not toast_showing(frame), "the password toast is still up at Active; see live-active.png")
        check(LISTED_ROUTE in routes_on_tunnel(), f"the game route is not on the tunnel: {routes_on_tunnel()}")
        check(helpers(w) and all(uid_of(p) == 0 for p in helpers(w)), "the helper is not root")
        check(uid_of(w.proc.pid) == USER, "the window is not the ordinary user")

        step("discovery: live game traffic toward an unlisted server")
        traffic = GameTraffic(preexec_fn=become_user)  # a game of the window's user: the helper traces no one else's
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
        t1 = time.monotonic()
        w.click(*lay.power)
        # The helper runs already: nothing asks, and no frame on the way says so.
        frames = frames_until(w, lambda: fx.log().count("Trelvo ON:") > ons, deadline=90)
        figures["second Turn ON to Active"] = time.monotonic() - t1
        save_frame(w, "live-on-again-connecting", frames[len(frames) // 2])
        check(not any(toast_showing(f) for f in frames), "a password toast with the helper running")
        # Both Turn ONs kept multipath: the helper that already ran took the second at once.
        check(FALL_BACK not in fx.log(), "a Turn ON fell back to plain WireGuard: " +
              next((line for line in fx.log().splitlines() if FALL_BACK in line), ""))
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


SERVICE = None


def svc_requests(path):
    return SERVICE.requests(path)


def become_user():
    os.setgroups([])
    os.setgid(USER)
    os.setuid(USER)


def main():
    global SERVICE
    if os.geteuid() != 0 or "TOPO_ID" not in os.environ:
        print("SKIP: needs root inside tests/netns/with-topo.sh")
        return 77
    rc = in_private_mounts("TRELVO_LIVE_MOUNTS")
    if rc is not None:
        return rc
    exe, pkexec, shots, slow_clock = sys.argv[1:5]
    fx = Fixture(pkexec, USER, USER, exe=exe)
    SERVICE = Service()
    x = XServer()
    ok = False
    try:
        wait_for(lambda: user_reaches(x.display, become_user), "the X server to take the user's connections", deadline=30, step=1)
        faults = stand_in_refusals(os.path.dirname(fx.pkexec), exe, USER, USER)
        check(not faults, "the elevation stand-in: " + "; ".join(faults))
        prepare_service(SERVICE, EMAIL)
        env = service_env(SERVICE, fx)
        fx.put("account.json", account_json(SERVICE, EMAIL))
        run_repair(exe, x, shots, fx, env)
        run_instant_yes(exe, x, shots, fx, env)
        run_skipped_ranges(exe, x, shots, fx, env, slow_clock)
        figures = run_session(exe, x, shots, fx, env, os.environ)
        notes = [line for line in fx.log().splitlines() if " WARN " in line or " ERROR " in line]
        print("--- warnings and errors in the shared log ---\n" + "\n".join(notes[-40:]), flush=True)
        for k, v in figures.items():
            print(f"[ figures ] {k}: {v:.2f}", flush=True)
        ok = True
    except Exception as e:  # noqa: BLE001 - any failure ends the run with the log
        print("FAIL", type(e).__name__ if not isinstance(e, Fail) else "", e, flush=True)
        print("--- window log (end) ---\n" + fx.log()[-6000:], flush=True)
        print("--- the relay and the PC now ---\n" + relay_state(), flush=True)
    finally:
        x.close()
        SERVICE.close()
        fx.close()
    print("ok" if ok else "failed", flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
