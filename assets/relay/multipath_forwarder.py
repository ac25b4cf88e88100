#!/usr/bin/env python3
"""duskwarp-mp: the relay's multipath forwarder.

A client sends every WireGuard datagram once on each of several UDP ports, each copy
prefixed with "DWM1" and an 8-byte session id. A path is one relay port and one client
address. Each path hands its copies to the local WireGuard server over an upstream socket of
its own (copies of a handshake initiation are handed over once), and every reply goes back,
without a header, once on each path of the session heard in the last 30 s.

The session id travels in clear, so anyone may claim a path with a forged source address.
Only WireGuard tells a forged copy from the client's: it roams to the source of the latest
datagram that passed its authentication and replay check, so the upstream socket on which a
reply comes back names the path whose copy it accepted last. That path is proven, and so is
every path from the same client address (a client sends from one socket per relay port),
unless the reply is a handshake response: an attacker on the path may hold an initiation
back and send it first from a forged source. Proven paths get every reply. Empty or forged
datagrams and late copies never pass WireGuard, so they never prove a path. Any other path
gets replies only while they stay within twice the bytes it sent, so a forged source is
never sent more than double what was forged in its name. A cookie reply answers the datagram
of its own path only, and proves nothing: WireGuard sends it under load before it
authenticates anything.

A session keeps at most 8 paths, so at most 16000 upstream sockets exist. The path heard
longest ago makes room for a new one, those outside the proof first, never the proven one
nor the one whose handshake initiation awaits WireGuard's answer. A session WireGuard has
not answered within 10 s is closed, and when the table is full such sessions make room
first.

Usage: duskwarp-mp.py [PORT...]   (default 443 51005 4500)
Environment: DUSKWARP_WG_PORT (WireGuard server port on 127.0.0.1, default 51820);
DUSKWARP_MP_TIME_SCALE (tests only: multiplies the path and session idle times, default 1);
DUSKWARP_MP_ANSWER_WAIT (tests only: seconds an unanswered session lives, default 10);
DUSKWARP_MP_MAX_SESSIONS (tests only: the session cap, default 2000).
A port of 0 (tests only) takes any free port; the ports bound are logged.
"""
import os
import resource
import selectors
import socket
import sys
import time

MAGIC = b"DWM1"
INITIATION = b"\x01\x00\x00\x00"  # WireGuard message type 1
RESPONSE = b"\x02\x00\x00\x00"  # type 2: sender index at 4, the initiator's index at 8
COOKIE_REPLY = b"\x03\x00\x00\x00"
HEADER_SIZE = 12
MAX_PATHS = 8  # a client has one path per relay port, and as many again while its NAT moves
READ_SIZE = 2048
UNPROVEN_SHARE = 2  # an unproven path may receive this many times the bytes it sent
UNPROVEN_CREDIT_CAP = 1 << 20
BURST = 64  # datagrams read per wake-up of one socket, so one busy socket cannot starve the rest


def env_number(name, default, kind=float):
    # Only tests set these, to run the time rules in a fraction of the time.
    try:
        value = kind(os.environ.get(name, str(default)))
    except ValueError:
        return default
    return value if value > 0 else default


SCALE = env_number("DUSKWARP_MP_TIME_SCALE", 1.0)
MAX_SESSIONS = env_number("DUSKWARP_MP_MAX_SESSIONS", 2000, int)
PATH_IDLE = 30 * SCALE
SESSION_IDLE = 180 * SCALE
# A real client's handshake is answered within milliseconds.
UNANSWERED_LIMIT = env_number("DUSKWARP_MP_ANSWER_WAIT", 10.0)
CLEANUP_EVERY = min(5 * SCALE, UNANSWERED_LIMIT / 2)
WAIT = CLEANUP_EVERY


def log(*parts):
    print("duskwarp-mp:", *parts, flush=True)


def raise_file_limit(needed):
    """Each path holds a socket: make room for all of them beyond the usual 1024."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY or soft >= needed:
        return
    if hard != resource.RLIM_INFINITY and hard < needed:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (needed, needed))
            return
        except (ValueError, OSError):
            needed = hard
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
    except (ValueError, OSError):
        pass
    if resource.getrlimit(resource.RLIMIT_NOFILE)[0] < needed:
        log("open-file limit stays at", resource.getrlimit(resource.RLIMIT_NOFILE)[0])


class Path:
    __slots__ = ("session", "listener", "client", "sock", "heard", "credit")

    def __init__(self, session, listener, client, sock, now):
        self.session = session
        self.listener = listener
        self.client = client
        self.sock = sock  # towards WireGuard; None once closed
        self.heard = now
        self.credit = 0  # bytes an unproven path may still receive


class Session:
    def __init__(self, session_id, now):
        self.id = session_id
        self.paths = {}  # (listening socket, client address) -> Path
        self.heard = now
        self.opened = now
        self.answered = False  # WireGuard has sent something back
        self.proven = None  # the path WireGuard sent its latest datagram to
        # The proven path's address is proven too, except by a handshake response, which may
        # answer an initiation held back and sent first from a forged source.
        self.proven_address = None
        self.initiation = b""  # the last handshake initiation handed to WireGuard
        self.initiator = None  # the path that handed it over, where WireGuard answers it
        self.answer = (b"", b"")  # the initiator index WireGuard last answered, and its answer


class Forwarder:
    def __init__(self, ports, wg_port):
        self.wg_address = ("127.0.0.1", wg_port)
        self.selector = selectors.DefaultSelector()
        self.sessions = {}
        self.unanswered = {}  # session id -> session, oldest first
        self.last_cleanup = time.monotonic()
        self.open_failures = 0
        self.ports = []
        for port in ports:
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            sock.bind(("0.0.0.0", port))
            sock.setblocking(False)
            self.selector.register(sock, selectors.EVENT_READ, None)
            self.ports.append(sock.getsockname()[1])

    def run(self):
        while True:
            for key, _ in self.selector.select(WAIT):
                if key.data is None:
                    self.on_client_readable(key.fileobj)
                else:
                    self.on_wireguard_readable(key.data)
            now = time.monotonic()
            if now - self.last_cleanup > CLEANUP_EVERY:
                self.clean_up(now)

    def on_client_readable(self, listener):
        for _ in range(BURST):
            try:
                data, client = listener.recvfrom(READ_SIZE)
            except BlockingIOError:
                return
            except OSError:
                continue  # an error queued on the socket; the next read goes on
            self.on_client_datagram(listener, client, data)

    def on_client_datagram(self, listener, client, data):
        if len(data) < HEADER_SIZE or data[:4] != MAGIC:
            return
        now = time.monotonic()
        session = self.sessions.get(data[4:12]) or self.open_session(data[4:12], now)
        if session is None:
            return
        path = session.paths.get((listener, client)) or self.add_path(session, listener, client, now)
        if path is None:
            return
        path.heard = now
        path.credit = min(path.credit + UNPROVEN_SHARE * len(data), UNPROVEN_CREDIT_CAP)
        session.heard = now
        payload = data[HEADER_SIZE:]
        if payload[:4] == INITIATION:
            # WireGuard may consume two copies of one initiation at once and answer both;
            # the client keeps one answer, the server the other, and no data flows.
            if payload == session.initiation:
                if payload[4:8] == session.answer[0]:
                    # a copy held up past the answer: its sender gets the answer, within its share
                    self.send_to_path(path, session.answer[1])
                return
            session.initiation = payload
            session.initiator = path
        try:
            path.sock.send(payload)
        except OSError:
            pass  # WireGuard restarting: the client retries

    def open_session(self, session_id, now):
        if len(self.sessions) >= MAX_SESSIONS:
            if not self.unanswered:
                return None
            # Junk with the magic opens sessions too: those WireGuard never answered go first.
            self.close_session(next(iter(self.unanswered)))
        session = Session(session_id, now)
        self.sessions[session_id] = session
        self.unanswered[session_id] = session
        return session

    def close_session(self, session_id):
        session = self.sessions.pop(session_id)
        self.unanswered.pop(session_id, None)
        for path in list(session.paths.values()):
            self.forget_path(path)

    def add_path(self, session, listener, client, now):
        if len(session.paths) >= MAX_PATHS:
            self.forget_idle_paths(session, now)
        if len(session.paths) >= MAX_PATHS:
            self.forget_path(min(session.paths.values(), key=lambda p: eviction_order(session, p)))
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            sock.bind(("127.0.0.1", 0))
            sock.connect(self.wg_address)
            sock.setblocking(False)
        except OSError as error:
            sock.close()
            self.open_failures += 1
            if self.open_failures == 1:
                log("cannot open a path socket:", error)
            return None
        path = Path(session, listener, client, sock, now)
        session.paths[(listener, client)] = path
        self.selector.register(sock, selectors.EVENT_READ, path)
        return path

    def forget_path(self, path):
        session = path.session
        del session.paths[(path.listener, path.client)]
        if session.proven is path:
            session.proven = session.proven_address = None
        if session.initiator is path:
            session.initiator = None
        self.selector.unregister(path.sock)
        path.sock.close()
        path.sock = None

    def forget_idle_paths(self, session, now):
        for path in list(session.paths.values()):
            if now - path.heard > PATH_IDLE:
                self.forget_path(path)

    def on_wireguard_readable(self, path):
        session = path.session
        for _ in range(BURST):
            if path.sock is None:
                return  # forgotten while its replies went out
            try:
                data = path.sock.recv(READ_SIZE)
            except BlockingIOError:
                return
            except OSError:
                continue  # e.g. connection refused while WireGuard restarts
            if not session.answered:
                session.answered = True
                self.unanswered.pop(session.id, None)
            if data[:4] == COOKIE_REPLY:
                self.send_to_path(path, data)
                continue
            session.proven = path
            if data[:4] == RESPONSE:
                session.answer = (data[8:12], data)
                session.proven_address = None
            else:
                session.proven_address = path.client[0]
            self.send_to_paths(session, data)

    def send_to_paths(self, session, data):
        self.forget_idle_paths(session, time.monotonic())
        for path in list(session.paths.values()):
            self.send_to_path(path, data)

    def send_to_path(self, path, data):
        session = path.session
        if path is not session.proven and path.client[0] != session.proven_address:
            if path.credit < len(data):
                return
            path.credit -= len(data)
        try:
            path.listener.sendto(data, path.client)
        except OSError:
            pass

    def clean_up(self, now):
        self.last_cleanup = now
        self.open_failures = 0
        for session_id, session in list(self.unanswered.items()):
            if now - session.opened <= UNANSWERED_LIMIT:
                break  # oldest first: the rest are younger
            self.close_session(session_id)
        for session_id, session in list(self.sessions.items()):
            if now - session.heard > SESSION_IDLE:
                self.close_session(session_id)


def eviction_order(session, path):
    """Smallest goes first: paths outside the proof before the client's own, the one heard
    longest ago first. The proven path and the one awaiting a handshake answer stay."""
    if path is session.proven or path is session.initiator:
        return (2, 0)
    return (1 if path.client[0] == session.proven_address else 0, path.heard)


def parse_ports(args):
    if not args:
        return [443, 51005, 4500]
    ports = []
    for arg in args:
        if not arg.isdigit() or not 0 <= int(arg) < 65536:
            sys.exit(f"duskwarp-mp: not a port: {arg}")
        ports.append(int(arg))
    return ports


def main():
    ports = parse_ports(sys.argv[1:])
    try:
        wg_port = int(os.environ.get("DUSKWARP_WG_PORT", "51820"))
    except ValueError:
        sys.exit("duskwarp-mp: DUSKWARP_WG_PORT is not a port")
    raise_file_limit(MAX_SESSIONS * MAX_PATHS + len(ports) + 64)
    forwarder = Forwarder(ports, wg_port)
    log("listening on UDP", forwarder.ports)
    try:
        forwarder.run()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
