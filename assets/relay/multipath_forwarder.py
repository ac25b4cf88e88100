#!/usr/bin/env python3
"""duskwarp-mp: the relay's multipath forwarder.

A client sends every WireGuard datagram once on each of several UDP ports, each copy
prefixed with "DWM1" and an 8-byte session id. Each copy is handed to the local WireGuard
server over one socket per session (WireGuard's replay protection keeps the first copy;
copies of a handshake initiation are handed over once), and every reply goes back, without
a header, once on each path heard in the last 30 s.

The session id travels in clear, so anyone may claim a path with a forged source address.
Proven paths get every reply; a session has at most one per relay port, since a client
sends from one socket per port. When WireGuard answers a handshake initiation (only the
holder of a peer key makes one), the answer replaces the proven set: on each relay port
the path that carried that initiation becomes proven, or stays so, unless several paths
carried it there and none of them was proven already, for then a forger copied it and the
port keeps none; a copy held up past the answer is sent the answer. An unproven path gets replies only while they stay within twice the bytes
it sent, so a forged source is never sent more than double what was forged in its name.
A client whose NAT mapping changed falls silent on its proven path: a new path on that
port, when it is the only one heard there, takes the proof over until the old path is
heard again or the next handshake decides. A session keeps at most 16 paths, the unproven
path heard longest ago making room for a new one; a session WireGuard has not answered
within 10 s is closed, and when the table is full such sessions make room first.

Usage: duskwarp-mp.py [PORT...]   (default 443 51005 4500)
Environment: DUSKWARP_WG_PORT (WireGuard server port on 127.0.0.1, default 51820);
DUSKWARP_MP_TIME_SCALE (tests only: multiplies the path, move and session idle times, default 1);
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
HEADER_SIZE = 12
MAX_PATHS = 16  # far above the largest port list a relay offers
READ_SIZE = 2048
UNPROVEN_SHARE = 2  # an unproven path may receive this many times the bytes it sent
UNPROVEN_CREDIT_CAP = 1 << 20
RECENT_INITIATIONS = 8  # initiations awaiting WireGuard's answer, per session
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
# A client sends every datagram on all its paths at once: this long without its proven path
# while another path on the same port carries its traffic means its NAT mapping changed.
MOVE_SILENCE = 1 * SCALE
SESSION_IDLE = 180 * SCALE
# A real client's handshake is answered within milliseconds.
UNANSWERED_LIMIT = env_number("DUSKWARP_MP_ANSWER_WAIT", 10.0)
CLEANUP_EVERY = min(5 * SCALE, UNANSWERED_LIMIT / 2)
WAIT = CLEANUP_EVERY


def log(*parts):
    print("duskwarp-mp:", *parts, flush=True)


def raise_file_limit(needed):
    """Each session holds a socket: make room for all of them beyond the usual 1024."""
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
    def __init__(self, now):
        self.heard = now
        self.credit = 0  # bytes an unproven path may still receive


class Session:
    def __init__(self, sock, now):
        self.sock = sock
        self.paths = {}  # (listening socket, client address) -> Path, oldest first
        self.heard = now
        self.opened = now
        self.answered = False  # WireGuard has sent something back
        self.initiation = b""  # the last handshake initiation handed to WireGuard
        # sender index of a recent initiation -> {listener: paths that carried it}, until answered
        self.initiations = {}
        self.proven = {}  # listener -> the key of its proven path
        self.moved_from = {}  # listener -> the proven key a move took over from
        self.answer = (b"", b"")  # sender index of the last answered initiation, WireGuard's answer

    def is_proven(self, key):
        return self.proven.get(key[0]) == key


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
                    self.on_wireguard_readable(*key.data)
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
        key = (listener, client)
        path = session.paths.get(key) or add_path(session, key, now)
        if not session.is_proven(key):
            note_move(session, key, now)
        path.heard = now
        path.credit = min(path.credit + UNPROVEN_SHARE * len(data), UNPROVEN_CREDIT_CAP)
        session.heard = now
        payload = data[HEADER_SIZE:]
        if payload[:4] == INITIATION:
            note_initiation(session, payload[4:8], key)
            # WireGuard may consume two copies of one initiation at once and answer both;
            # the client keeps one answer, the server the other, and no data flows.
            if payload == session.initiation:
                if payload[4:8] == session.answer[0]:
                    # a copy held up past the answer: its sender gets the answer, within its share
                    self.send_to_path(session, key, session.answer[1])
                return
            session.initiation = payload
        try:
            session.sock.send(payload)
        except OSError:
            pass  # WireGuard restarting: the client retries

    def open_session(self, session_id, now):
        if len(self.sessions) >= MAX_SESSIONS:
            if not self.unanswered:
                return None
            # Junk with the magic opens sessions too: those WireGuard never answered go first.
            self.close_session(next(iter(self.unanswered)))
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            sock.bind(("127.0.0.1", 0))
            sock.connect(self.wg_address)
            sock.setblocking(False)
        except OSError as error:
            sock.close()
            self.open_failures += 1
            if self.open_failures == 1:
                log("cannot open a session socket:", error)
            return None
        session = Session(sock, now)
        self.sessions[session_id] = session
        self.unanswered[session_id] = session
        self.selector.register(sock, selectors.EVENT_READ, (session_id, session))
        return session

    def close_session(self, session_id):
        session = self.sessions.pop(session_id)
        self.unanswered.pop(session_id, None)
        self.selector.unregister(session.sock)
        session.sock.close()

    def on_wireguard_readable(self, session_id, session):
        for _ in range(BURST):
            try:
                data = session.sock.recv(READ_SIZE)
            except BlockingIOError:
                return
            except OSError:
                continue  # e.g. connection refused while WireGuard restarts
            if not session.answered:
                session.answered = True
                self.unanswered.pop(session_id, None)
            if data[:4] == RESPONSE and prove_paths(session, data[8:12], time.monotonic()):
                session.answer = (data[8:12], data)
            self.send_to_paths(session, data)

    def send_to_paths(self, session, data):
        forget_idle_paths(session, time.monotonic())
        for key in list(session.paths):
            self.send_to_path(session, key, data)

    def send_to_path(self, session, key, data):
        path = session.paths.get(key)
        if path is None:
            return
        if not session.is_proven(key):
            if path.credit < len(data):
                return
            path.credit -= len(data)
        try:
            key[0].sendto(data, key[1])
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


def forget_idle_paths(session, now):
    for key, path in list(session.paths.items()):
        if now - path.heard > PATH_IDLE:
            del session.paths[key]


def add_path(session, key, now):
    """The new path; proven paths (one per relay port) are never pushed out."""
    if len(session.paths) >= MAX_PATHS:
        forget_idle_paths(session, now)
    if len(session.paths) >= MAX_PATHS:
        unproven = [(p.heard, k) for k, p in session.paths.items() if not session.is_proven(k)]
        del session.paths[min(unproven, key=lambda entry: entry[0])[1]]
    path = Path(now)
    session.paths[key] = path
    return path


def note_move(session, key, now):
    """An unproven path takes over its port's proof when the proven path there fell silent
    and no other path on that port is heard; the old path, heard again, takes it back."""
    listener = key[0]
    if session.moved_from.get(listener) == key:
        session.proven[listener] = key
        del session.moved_from[listener]
        return
    holder = session.proven.get(listener)
    if holder is None:
        return
    held = session.paths.get(holder)
    if held is not None and now - held.heard <= MOVE_SILENCE:
        return
    for other, path in session.paths.items():
        if other[0] == listener and other != key and now - path.heard <= MOVE_SILENCE:
            return
    session.moved_from[listener] = holder
    session.proven[listener] = key


def note_initiation(session, sender_index, key):
    carried = session.initiations.get(sender_index)
    if carried is None:
        if len(session.initiations) >= RECENT_INITIATIONS:
            del session.initiations[next(iter(session.initiations))]
        carried = session.initiations[sender_index] = {}
    on_port = carried.setdefault(key[0], set())
    if len(on_port) < MAX_PATHS:
        on_port.add(key)


def prove_paths(session, initiator_index, now):
    """WireGuard answered that initiation: on each port, the path that carried it reaches the
    client, also one pushed out of the table meanwhile. False for an answer to nothing noted."""
    carried = session.initiations.pop(initiator_index, None)
    if carried is None:
        return False
    proven = {}
    for listener, keys in carried.items():
        holder = session.proven.get(listener)
        if holder in keys:
            proven[listener] = holder
        elif len(keys) == 1:
            proven[listener] = next(iter(keys))
    session.proven = proven
    session.moved_from = {}
    for key in proven.values():
        if key not in session.paths:
            add_path(session, key, now)
    return True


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
    raise_file_limit(MAX_SESSIONS + len(ports) + 64)
    forwarder = Forwarder(ports, wg_port)
    log("listening on UDP", forwarder.ports)
    try:
        forwarder.run()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
