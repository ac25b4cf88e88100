#!/usr/bin/env python3
"""duskwarp-mp: the relay's multipath forwarder.

A client sends every WireGuard datagram once on each of several UDP ports, each copy
prefixed with "DWM1" and an 8-byte session id. A path is one relay port and one client
address. Each path hands its copies to the local WireGuard server over an upstream socket of
its own, and every reply goes back, without a header, once on each path of the session heard
in the last 30 s.

The session id travels in clear, so anyone may claim a path with a forged source address.
Only WireGuard tells a forged copy from the client's: it roams to the source of the latest
datagram that passed its authentication and replay check, so the upstream socket on which a
handshake response or data comes back names the path whose copy it accepted last. That path
is proven and gets every reply. So do the client's other paths: those from the proven path's
address that carry copies of more than every other datagram the proven path carries, or of
the initiation WireGuard answered on it; a reply that overtakes the copy which makes a path
one of them waits for that copy. Any other path gets replies only while they stay
within twice the bytes it sent, so a forged source, at whatever address, is never sent more
than double what was forged in its name unless it copies more than every other datagram of
the client as the client sends it. A cookie reply proves and answers nothing: WireGuard
sends it under load before it authenticates anything, so it goes back only to its own path,
within that path's share.

A handshake initiation is handed to WireGuard once, on the path it first came in on; a copy
of it under another session id is a replay and is dropped before it costs a session.

A session keeps at most 8 paths, so at most 16000 upstream sockets exist. The path heard
longest ago makes room for a new one, those outside the proof first, never the proven one
nor the one whose handshake initiation awaits WireGuard's answer. A session WireGuard has
never answered is closed after 10 s. A full table makes room for a new session: the oldest
session WireGuard has never answered goes, else the one heard longest ago. So does a process
out of descriptors: the oldest session never answered gives its sockets up; a path that finds
no socket all the same is logged and refused, and the rest are served on.

Usage: duskwarp-mp.py [PORT...]   (default 443 51005 4500)
Environment: DUSKWARP_WG_PORT (WireGuard server port on 127.0.0.1, default 51820);
DUSKWARP_MP_TIME_SCALE (tests only: multiplies the path and session idle times, default 1);
DUSKWARP_MP_ANSWER_WAIT (tests only: seconds an unanswered session lives, default 10);
DUSKWARP_MP_MAX_SESSIONS (tests only: the session cap, default 2000).
A port of 0 (tests only) takes any free port; the ports bound are logged.
"""
import collections
import errno
import os
import resource
import selectors
import socket
import sys
import time

MAGIC = b"DWM1"
# WireGuard's message types, each 4 bytes at the start of a message
INITIATION = b"\x01\x00\x00\x00"  # the initiator's ephemeral key at bytes 8 to 39
RESPONSE = b"\x02\x00\x00\x00"  # sender index at 4, the initiator's index at 8
DATA = b"\x04\x00\x00\x00"  # receiver index at 4, counter at 8, authentication tag at the end
HEADER_SIZE = 12
MAX_PATHS = 8  # a client has one path per relay port, and as many again while its NAT moves
READ_SIZE = 2048
UNPROVEN_SHARE = 2  # an unproven path may receive this many times the bytes it sent
UNPROVEN_CREDIT_CAP = 1 << 20
BURST = 64  # datagrams read per wake-up of one socket, so one busy socket cannot starve the rest
# Each copy a path shares with the proven path earns it two of the proven path's datagrams,
# up to OWN_SPAN ahead; it is the client's own while it is more than OWN_MARGIN ahead. So it
# must carry more than every other datagram the client sends, and stops being the client's
# soon after it no longer does.
OWN_SPAN = 64
OWN_MARGIN = 2
HELD_REPLIES = 4  # replies held for a path one copy short of the client's own, until that copy
COPIES_KEPT = 64  # data datagrams per session whose copies are matched, twice over
INITIATIONS_KEPT = 8192  # handed-over initiations remembered, for as long as:
INITIATION_MEMORY = 180.0  # seconds; a client makes a new initiation at least every 2 minutes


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
OUT_OF_DESCRIPTORS = (errno.EMFILE, errno.ENFILE, errno.ENOBUFS, errno.ENOMEM)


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
    __slots__ = ("session", "listener", "client", "sock", "heard", "credit", "own_until", "held")

    def __init__(self, session, listener, client, sock, now):
        self.session = session
        self.listener = listener
        self.client = client
        self.sock = sock  # towards WireGuard; None once closed
        self.heard = now
        self.credit = 0  # bytes an unproven path may still receive
        self.own_until = 0  # the proven path's datagram count its copies earned it
        self.held = []  # replies that went out before the copy that makes it the client's


class Session:
    __slots__ = ("id", "paths", "heard", "opened", "proven", "carried", "copies", "older_copies",
                 "initiation", "initiator", "initiation_copies", "answer")

    def __init__(self, session_id, now):
        self.id = session_id
        self.paths = {}  # (listening socket, client address) -> Path
        self.heard = now
        self.opened = now
        self.proven = None  # the path WireGuard sent its latest response or data to
        self.carried = 0  # data datagrams that came in on the proven path
        # data datagrams by receiver and counter -> [tag, paths that carried a copy...]
        self.copies = {}
        self.older_copies = {}
        self.initiation = b""  # the last handshake initiation handed to WireGuard
        self.initiator = None  # the path that handed it over, where WireGuard answers it
        # the paths that carried copies of it: before the answer those it vouches for, after
        # it those a late copy vouched for
        self.initiation_copies = []
        self.answer = (b"", b"")  # the initiator index WireGuard last answered, and its answer

    def vouch(self, path):
        """The path carried a copy of a datagram that the proven path carried too."""
        carried = self.carried
        until = path.own_until
        until = (until if until > carried else carried) + 2
        path.own_until = until if until < carried + OWN_SPAN else carried + OWN_SPAN

    def is_own(self, path):
        proven = self.proven
        return (proven is not None and self.carried + OWN_MARGIN < path.own_until
                and path.client[0] == proven.client[0])


class Forwarder:
    def __init__(self, ports, wg_port):
        self.wg_address = ("127.0.0.1", wg_port)
        self.selector = selectors.DefaultSelector()
        self.sessions = {}
        self.unanswered = collections.OrderedDict()  # session id -> session, oldest first
        # the ephemeral key of each initiation handed over -> (session id, when)
        self.initiations = collections.OrderedDict()
        self.last_cleanup = time.monotonic()
        self.open_failures = 0  # refused since the last clean-up, logged once
        self.evicted = 0  # unanswered sessions closed since then for want of a descriptor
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
        session_id = data[4:12]
        payload = data[HEADER_SIZE:]
        kind = payload[:4]
        if kind == INITIATION:
            # Its ephemeral key makes it this initiation: the index and the MACs can be
            # rewritten by anyone who knows the relay's public key.
            ephemeral = payload[8:40]
            handed = self.initiations.get(ephemeral)
            if handed is not None and handed[0] != session_id:
                return
        now = time.monotonic()
        session = self.sessions.get(session_id) or self.open_session(session_id, now)
        if session is None:
            return
        path = session.paths.get((listener, client)) or self.add_path(session, listener, client, now)
        if path is None:
            if not session.paths:
                self.close_session(session_id)
            return
        path.heard = now
        path.credit = min(path.credit + UNPROVEN_SHARE * len(data), UNPROVEN_CREDIT_CAP)
        session.heard = now
        if kind == DATA:
            self.note_copy(session, path, data)
        elif kind == INITIATION:
            # One hand-over only: WireGuard may consume two copies of one initiation at once
            # and answer both; the client keeps one answer, the server the other, and no
            # data flows.
            if handed is not None:
                if payload != session.initiation:
                    return
                if payload[4:8] == session.answer[0]:
                    # a copy held up past the answer: its sender gets the answer, within its share,
                    # and counts as having carried it once, however often it comes
                    copies = session.initiation_copies
                    if (session.proven is session.initiator and path not in copies
                            and len(copies) < MAX_PATHS):
                        copies.append(path)
                        self.vouch(session, path)
                    self.send_to_path(path, session.answer[1])
                elif len(session.initiation_copies) < MAX_PATHS and path not in session.initiation_copies:
                    session.initiation_copies.append(path)
                return
            self.initiations[ephemeral] = (session_id, now)
            if len(self.initiations) > INITIATIONS_KEPT:
                self.initiations.popitem(last=False)
            session.initiation = payload
            session.initiator = path
            session.initiation_copies = []
        try:
            path.sock.send(payload)
        except OSError:
            pass  # WireGuard restarting: the client retries

    def note_copy(self, session, path, data):
        """Matches the copies of one data datagram across paths by its receiver, counter and
        authentication tag, which only someone who saw the datagram can copy."""
        proven = session.proven
        if path is proven:
            session.carried += 1
        key = data[16:28]
        tag = data[-16:]
        entry = session.copies.get(key) or session.older_copies.get(key)
        if entry is None:
            copies = session.copies
            copies[key] = [tag, path]
            if len(copies) >= COPIES_KEPT:
                session.older_copies = copies
                session.copies = {}
            return
        if entry[0] != tag:  # another datagram under the same counter: one of them is forged
            if path is proven:
                entry[:] = [tag, path]
            return
        if path in entry or len(entry) > MAX_PATHS:
            return
        if path is proven:
            for other in entry[1:]:
                self.vouch(session, other)
        elif entry[1] is proven or proven in entry:
            self.vouch(session, path)
        entry.append(path)

    def vouch(self, session, path):
        """A reply may overtake the copy of the datagram it answers: the replies held for the
        path go out once the copy makes it the client's, else they are dropped."""
        session.vouch(path)
        held = path.held
        if held:
            path.held = []
            if session.is_own(path):
                for data in held:
                    self.send_to_path(path, data)

    def open_session(self, session_id, now):
        if len(self.sessions) >= MAX_SESSIONS:
            # Junk with the magic opens sessions too: those WireGuard never answered go first.
            if self.unanswered:
                self.close_session(next(iter(self.unanswered)))
            else:
                self.close_session(min(self.sessions.values(), key=heard_at).id)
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
        sock = self.open_upstream(session, client)
        if sock is None:
            return None
        path = Path(session, listener, client, sock, now)
        try:
            self.selector.register(sock, selectors.EVENT_READ, path)
        except (OSError, ValueError) as error:
            sock.close()
            self.refuse(client, error)
            return None
        session.paths[(listener, client)] = path
        return path

    def open_upstream(self, session, client):
        """A socket towards WireGuard. Out of descriptors, the oldest session WireGuard never
        answered gives its sockets up, once the replies already waiting have been read: junk
        that holds every descriptor locks no client out, and the relay goes on serving."""
        try:
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        except OSError as error:
            if error.errno not in OUT_OF_DESCRIPTORS or not self.make_room(session):
                self.refuse(client, error)
                return None
            try:
                sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            except OSError as error:
                self.refuse(client, error)
                return None
        try:
            sock.bind(("127.0.0.1", 0))
            sock.connect(self.wg_address)
            sock.setblocking(False)
        except OSError as error:
            sock.close()
            self.refuse(client, error)
            return None
        return sock

    def make_room(self, keep):
        self.read_wireguard_replies()
        for session_id, session in self.unanswered.items():
            if session is not keep and session.paths:
                if not self.evicted:
                    log("out of descriptors: the sessions WireGuard never answered make room, oldest first")
                self.close_session(session_id)
                self.evicted += 1
                return True
        return False

    def read_wireguard_replies(self):
        try:
            ready = self.selector.select(0)
        except OSError:
            return
        for key, _ in ready:
            if key.data is not None and key.data.sock is not None:
                self.on_wireguard_readable(key.data)

    def refuse(self, client, error):
        self.open_failures += 1
        if self.open_failures == 1:
            log(f"cannot open a socket for a path from {client[0]}:{client[1]}: {error}; refused")

    def forget_path(self, path):
        session = path.session
        del session.paths[(path.listener, path.client)]
        if session.proven is path:
            session.proven = None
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
            kind = data[:4]
            if kind != DATA and kind != RESPONSE:
                self.send_to_path(path, data)  # a cookie reply answers its own path only
                continue
            if session.proven is not path:
                self.prove(session, path)
            if kind == RESPONSE:
                session.answer = (data[8:12], data)
                if path is session.initiator:
                    for other in session.initiation_copies:
                        session.vouch(other)
                    session.initiation_copies = []
            if session.id in self.unanswered:
                del self.unanswered[session.id]
            self.send_to_paths(session, data)

    def prove(self, session, path):
        before = session.proven
        if before is not None:
            if session.is_own(path):
                # WireGuard took a copy of another of the client's paths first: the path it
                # took them from until now stays the client's
                before.own_until = session.carried + OWN_SPAN
            elif before.own_until <= session.carried:
                # one copy short: its copy of the datagram WireGuard took on the other path
                # makes it the client's again, with the replies held till then
                before.own_until = session.carried + 1
        session.proven = path

    def send_to_paths(self, session, data):
        now = time.monotonic()
        proven = session.proven
        address = proven.client[0]
        bar = session.carried + OWN_MARGIN
        size = len(data)
        for path in list(session.paths.values()):
            if now - path.heard > PATH_IDLE:
                self.forget_path(path)
                continue
            if path is not proven and (bar >= path.own_until or path.client[0] != address):
                if path.credit < size:
                    self.hold(session, path, data, address)
                    continue
                path.credit -= size
            try:
                path.listener.sendto(data, path.client)
            except OSError:
                pass

    def hold(self, session, path, data, address):
        """Keeps a reply for a path of the client's address one copy short of the client's own:
        the copy of the datagram the reply answers may be on its way. The address is the proven
        path's when the reply came: a fan-out that forgot that path as quiet goes on without it."""
        if path.own_until <= session.carried or path.client[0] != address:
            path.held = []
        elif len(path.held) < HELD_REPLIES:
            path.held.append(data)

    def send_to_path(self, path, data):
        session = path.session
        if path is not session.proven and not session.is_own(path):
            if path.credit < len(data):
                return
            path.credit -= len(data)
        try:
            path.listener.sendto(data, path.client)
        except OSError:
            pass

    def clean_up(self, now):
        self.last_cleanup = now
        if self.open_failures > 1 or self.evicted:
            log(f"out of sockets since the last clean-up: refused {self.open_failures}, "
                f"closed {self.evicted} unanswered session(s) to make room")
        self.open_failures = self.evicted = 0
        for session_id, session in list(self.unanswered.items()):
            if now - session.opened <= UNANSWERED_LIMIT:
                break  # oldest first: the rest are younger
            self.close_session(session_id)
        for session_id, session in list(self.sessions.items()):
            if now - session.heard > SESSION_IDLE:
                self.close_session(session_id)
        initiations = self.initiations
        while initiations and now - next(iter(initiations.values()))[1] > INITIATION_MEMORY:
            initiations.popitem(last=False)


def heard_at(session):
    return session.heard


def eviction_order(session, path):
    """Smallest goes first: paths outside the proof before the client's own, the one heard
    longest ago first. The proven path and the one awaiting a handshake answer stay."""
    if path is session.proven or path is session.initiator:
        return (2, 0)
    return (1 if session.is_own(path) else 0, path.heard)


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
