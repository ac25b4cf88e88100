#!/usr/bin/env python3
"""The relay forwarder's CPU per datagram, for one or more forwarder files in one run.

Usage: python3 bench/forwarder_cost.py FORWARDER.py [FORWARDER.py ...] [--rounds N]
       e.g. git show main:assets/relay/multipath_forwarder.py > /tmp/old.py
            python3 bench/forwarder_cost.py /tmp/old.py assets/relay/multipath_forwarder.py

On loopback only. Each forwarder serves 20 sessions of 3 paths; every client data message goes
out once on each path, a stand-in WireGuard answers its first copy with 1,000 bytes, and the
forwarder sends that answer back on the 3 paths. The forwarders take turns, round after round,
so a machine busy with other work weighs on all of them alike. The figure is the forwarder
process's own CPU time from /proc/PID/stat divided by the datagrams it read (client copies
and WireGuard's answers).
"""
import os
import selectors
import socket
import subprocess
import sys
import time

SESSIONS = 20
PORTS = 3
BATCH = 16  # messages in flight per session and batch
MESSAGES = 3000  # per round and forwarder
REPLY = 1000


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def answer(data):
    if data[:1] == b"\x01":
        return b"\x02\x00\x00\x00resp" + data[4:8] + b"r" * 80
    return data[:16] + b"s" * (REPLY - 16)


class Bench:
    def __init__(self, path):
        self.wg = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.wg.bind(("127.0.0.1", 0))
        self.wg.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        env = dict(os.environ, DUSKWARP_WG_PORT=str(self.wg.getsockname()[1]))
        self.process = subprocess.Popen([sys.executable, "-u", path, "0", "0", "0"], env=env,
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        self.ports = [int(p) for p in line.split("[", 1)[1].rstrip("]\n").split(",")]
        self.clients = []
        for n in range(SESSIONS):
            header = b"DWM1" + n.to_bytes(8, "little")
            paths = []
            for port in self.ports[:PORTS]:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind(("127.0.0.1", 0))
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
                s.connect(("127.0.0.1", port))
                s.setblocking(False)
                paths.append(s)
            self.clients.append((header, paths))
        self.wg.setblocking(False)
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.wg, selectors.EVENT_READ)
        for _, paths in self.clients:
            for s in paths:
                self.selector.register(s, selectors.EVENT_READ)
        self.seen = set()
        self.counter = 0
        self.datagrams = 0
        self.cpu = 0.0
        self.handshake()
        self.exchange(1)  # sessions and paths exist before anything is measured

    def handshake(self):
        for n, (header, paths) in enumerate(self.clients):
            index = n.to_bytes(4, "little")
            initiation = b"\x01\x00\x00\x00" + index + index * 8 + b"i" * 108  # its own ephemeral key
            for s in paths:
                s.send(header + initiation)
        time.sleep(0.2)  # every copy is there before the answers
        self.collect(SESSIONS * PORTS)

    def exchange(self, batches):
        for _ in range(batches):
            expected = 0
            for header, paths in self.clients:
                for _ in range(BATCH):
                    self.counter += 1
                    payload = b"\x04\x00\x00\x00srvr" + self.counter.to_bytes(8, "little") + b"c" * 36
                    for s in paths:
                        s.send(header + payload)
                    expected += len(paths)
            self.datagrams += expected + SESSIONS * BATCH
            self.collect(expected)

    def collect(self, expected):
        deadline = time.monotonic() + 5
        while expected > 0 and time.monotonic() < deadline:
            for key, _ in self.selector.select(0.5):
                sock = key.fileobj
                while True:
                    try:
                        data, source = sock.recvfrom(4096)
                    except BlockingIOError:
                        break
                    if sock is not self.wg:
                        expected -= 1
                    elif data not in self.seen:
                        self.seen.add(data)  # a replayed copy gets no answer
                        self.wg.sendto(answer(data), source)
        if expected > 0:
            sys.exit(f"replies lost: {expected}")

    def round(self):
        self.seen.clear()
        before, datagrams = cpu_seconds(self.process.pid), self.datagrams
        self.exchange(MESSAGES // (SESSIONS * BATCH))
        self.cpu += cpu_seconds(self.process.pid) - before
        return self.datagrams - datagrams

    def close(self):
        self.process.terminate()
        self.process.wait()


def main():
    args = sys.argv[1:]
    rounds = 10
    if "--rounds" in args:
        at = args.index("--rounds")
        rounds = int(args[at + 1])
        del args[at:at + 2]
    if not args:
        sys.exit(__doc__)
    benches = []
    counted = [0] * len(args)
    try:
        for path in args:
            benches.append(Bench(path))
        for _ in range(rounds):
            for i, bench in enumerate(benches):
                counted[i] += bench.round()
    finally:
        for bench in benches:
            bench.close()
    for path, bench, n in zip(args, benches, counted):
        print(f"{path}: {bench.cpu * 1e6 / n:.2f} us CPU per datagram over {n} datagrams")


if __name__ == "__main__":
    main()
