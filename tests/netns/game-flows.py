#!/usr/bin/env python3
"""Long-lived UDP flows and TCP sessions to a server that says which path they took.

  game-flows.py serve ADDRESSES PORTS
    On each address and port (comma-separated lists), a UDP echo and a TCP echo that keeps
    its sessions. Every answer starts with the address the packet came from, so a client
    sees whether it reached the server directly or through a relay's translation.

  game-flows.py flows
    Reads commands from standard input, one a line: "udp NAME HOST PORT [LOCAL]" or
    "tcp NAME HOST PORT" opens a flow that sends every 20 ms (LOCAL: "PORT" or
    "ADDRESS:PORT" to bind first; a flow bound to an address starts each datagram with
    it, as the server's answers do). "listen NAME PORT" counts what any sender sends to
    a UDP port, and never sends; "listen6 NAME PORT" does so on an IPv6-only socket.
    "talk NAME HOST PORT LOCALPORT" sends from an unconnected socket on LOCALPORT and
    counts what any sender sends to it, its path the sender's ADDRESS:PORT. "pause NAME"
    and "resume NAME" stop and restart a flow's sending; "close NAME" closes its socket. Every 100 ms it prints one line per flow, then "tick":
      flow NAME answered=N errors=N path=ADDR paths=ADDR,ADDR gap_ms=N closed=TEXT
    (path: where the last answer says it came from; gap_ms: the longest wait between two
    answers; closed: "-" while the flow lives). It ends at end of input.
"""
import errno
import os
import selectors
import socket
import sys
import time

SEND_EVERY = 0.02
REPORT_EVERY = 0.1
MAX_OUTSTANDING = 50  # a stalled TCP session does not fill its buffers


def serve(addresses, ports):
    selector = selectors.DefaultSelector()
    for address in addresses:
        for port in ports:
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            udp.bind((address, port))
            selector.register(udp, selectors.EVENT_READ, ("udp", None))
            tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            tcp.bind((address, port))
            tcp.listen(64)
            selector.register(tcp, selectors.EVENT_READ, ("listen", None))
    print("game-flows: serving", flush=True)
    while True:
        for key, _ in selector.select():
            kind, state = key.data
            sock = key.fileobj
            try:
                if kind == "udp":
                    data, peer = sock.recvfrom(65535)
                    sock.sendto(peer[0].encode() + b" " + data, peer)
                elif kind == "listen":
                    conn, peer = sock.accept()
                    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                    selector.register(conn, selectors.EVENT_READ, ("tcp", [peer[0].encode(), b""]))
                else:
                    data = sock.recv(65536)
                    if not data:
                        raise ConnectionError("closed")
                    state[1] += data
                    *lines, state[1] = state[1].split(b"\n")
                    sock.sendall(b"".join(state[0] + b" " + line + b"\n" for line in lines))
            except OSError:
                if kind == "tcp":
                    selector.unregister(sock)
                    sock.close()


class Flow:
    def __init__(self, kind, name, host=None, port=None, local=None):
        self.kind, self.name = kind, name
        self.answered = self.errors = self.sent = 0
        self.path, self.paths, self.closed = "-", [], "-"
        self.last_answer = time.monotonic()
        self.gap = 0.0
        self.buffer = b""
        self.paused = kind in ("listen", "listen6")
        self.tag = b""
        self.peer = None
        family = socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM
        self.sock = socket.socket(socket.AF_INET6 if kind == "listen6" else socket.AF_INET, family)
        if kind == "listen":
            self.sock.bind(("0.0.0.0", int(host)))
        elif kind == "listen6":
            self.sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            self.sock.bind(("::", int(host)))
        elif kind == "talk":
            self.sock.bind(("0.0.0.0", int(local)))
            self.peer = (host, int(port))
        elif local:
            address, _, local_port = local.rpartition(":")
            self.sock.bind((address or "0.0.0.0", int(local_port)))
            self.tag = address.encode() + b" " if address else b""
        if kind == "tcp":
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.sock.settimeout(10)
        if kind in ("udp", "tcp"):
            self.sock.connect((host, int(port)))
        self.sock.setblocking(False)

    def send(self):
        if self.paused or self.closed != "-" or (self.kind == "tcp" and self.sent - self.answered > MAX_OUTSTANDING):
            return
        self.sent += 1
        payload = self.tag + b"%d" % self.sent
        try:
            if self.peer:
                self.sock.sendto(payload, self.peer)
            else:
                self.sock.send(payload + (b"\n" if self.kind == "tcp" else b""))
        except BlockingIOError:
            pass
        except OSError as error:
            self.fail(error)

    def receive(self):
        try:
            data, peer = self.sock.recvfrom(65536)
        except BlockingIOError:
            return
        except OSError as error:
            self.fail(error)
            return
        if self.kind in ("listen", "listen6"):
            self.answer(peer[0].encode())
            return
        if self.kind == "talk":
            self.answer(b"%s:%d" % (peer[0].encode(), peer[1]))
            return
        if self.kind == "udp":
            self.answer(data)
            return
        if not data:
            self.closed = "closed-by-peer"
            return
        self.buffer += data
        *lines, self.buffer = self.buffer.split(b"\n")
        for line in lines:
            self.answer(line)

    def answer(self, data):
        now = time.monotonic()
        self.gap = max(self.gap, now - self.last_answer)
        self.last_answer = now
        self.answered += 1
        self.path = data.split(b" ", 1)[0].decode("ascii", "replace")
        if self.path not in self.paths:
            self.paths.append(self.path)

    def fail(self, error):
        # An ICMP error a UDP socket holds fails one call; a TCP session ends with its error.
        if self.kind == "udp":
            self.errors += 1
        else:
            self.closed = errno.errorcode.get(error.errno, "error") if error.errno else type(error).__name__

    def report(self):
        return "flow %s answered=%d errors=%d path=%s paths=%s gap_ms=%d closed=%s" % (
            self.name, self.answered, self.errors, self.path, ",".join(self.paths) or "-",
            int(self.gap * 1000), self.closed)


def run_flows():
    selector = selectors.DefaultSelector()
    selector.register(0, selectors.EVENT_READ, None)
    flows, pending = [], b""
    next_send = next_report = time.monotonic()
    while True:
        now = time.monotonic()
        if now >= next_send:
            for flow in flows:
                flow.send()
            next_send = now + SEND_EVERY
        if now >= next_report:
            for flow in flows:
                print(flow.report())
            print("tick", flush=True)
            next_report = now + REPORT_EVERY
        for key, _ in selector.select(max(0.0, min(next_send, next_report) - time.monotonic())):
            flow = key.data
            if flow is not None:
                flow.receive()
                if flow.closed != "-":
                    selector.unregister(flow.sock)
                continue
            data = os.read(0, 4096)
            if not data:
                return
            *lines, pending = (pending + data).split(b"\n")
            for line in lines:
                words = line.decode().split()
                if len(words) == 2 and words[0] in ("pause", "resume"):
                    for flow in flows:
                        if flow.name == words[1]:
                            flow.paused = words[0] == "pause"
                    continue
                if len(words) == 2 and words[0] == "close":
                    for flow in [f for f in flows if f.name == words[1]]:
                        if flow.closed == "-":
                            selector.unregister(flow.sock)
                        flow.sock.close()
                        flows.remove(flow)
                    continue
                opened = open_flow(words)
                if opened:
                    flows.append(opened)
                    selector.register(opened.sock, selectors.EVENT_READ, opened)


def open_flow(words):
    shapes = {"udp": (4, 5), "tcp": (4,), "listen": (3,), "listen6": (3,), "talk": (5,)}
    if not words or len(words) not in shapes.get(words[0], ()):
        return None
    try:
        return Flow(*words)
    except OSError as error:
        print("game-flows: %s: %s" % (words[1], error), file=sys.stderr, flush=True)
        return None


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "serve":
        serve(sys.argv[2].split(","), [int(p) for p in sys.argv[3].split(",")])
    elif len(sys.argv) == 2 and sys.argv[1] == "flows":
        run_flows()
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
