#!/usr/bin/env python3
"""The isp namespace's services: a DNS stub on 1.1.1.1:53 and a UDP echo on port 7.

Arguments are NAME=IPV4 pairs; A queries for those names get that address, every other
name gets NXDOMAIN. The echo answers from the address it was sent to, so every address of
the "internet" on isp's loopback answers UDP.
"""
import selectors
import socket
import struct
import sys

IP_PKTINFO = 8  # Linux value; the socket module does not export it


def parse_question(query):
    """Returns (name, qtype, end offset) of the first question, or None."""
    pos, labels = 12, []
    while pos < len(query):
        length = query[pos]
        pos += 1
        if length == 0:
            if pos + 4 > len(query):
                return None
            qtype = struct.unpack("!H", query[pos:pos + 2])[0]
            return ".".join(labels).lower(), qtype, pos + 4
        if length > 63 or pos + length > len(query):
            return None
        labels.append(query[pos:pos + length].decode("ascii", "replace"))
        pos += length
    return None


def dns_answer(query, names):
    if len(query) < 12:
        return None
    ident, flags, qdcount = struct.unpack("!HHH", query[:6])
    if flags & 0x8000 or qdcount != 1:
        return None
    question = parse_question(query)
    if question is None:
        return None
    name, qtype, end = question
    address = names.get(name.rstrip("."))
    rcode = 0 if address else 3
    answers = []
    if address and qtype == 1:
        answers.append(struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(address))
    reply_flags = 0x8000 | (flags & 0x7900) | 0x0400 | 0x0080 | rcode
    header = struct.pack("!HHHHHH", ident, reply_flags, 1, len(answers), 0, 0)
    return header + query[12:end] + b"".join(answers)


def serve_dns(sock, names):
    query, peer = sock.recvfrom(512)
    reply = dns_answer(query, names)
    if reply:
        sock.sendto(reply, peer)


def serve_echo(sock):
    data, ancillary, _, peer = sock.recvmsg(65535, socket.CMSG_SPACE(12))
    source = b""
    for level, kind, value in ancillary:
        if level == socket.IPPROTO_IP and kind == IP_PKTINFO and len(value) >= 12:
            source = struct.pack("i4s4s", 0, value[8:12], b"\0" * 4)
    control = [(socket.IPPROTO_IP, IP_PKTINFO, source)] if source else []
    sock.sendmsg([data], control, 0, peer)


def main():
    names = {}
    for pair in sys.argv[1:]:
        name, _, address = pair.partition("=")
        names[name.lower()] = address
    dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    dns.bind(("1.1.1.1", 53))
    echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    echo.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    echo.bind(("0.0.0.0", 7))
    selector = selectors.DefaultSelector()
    selector.register(dns, selectors.EVENT_READ, lambda: serve_dns(dns, names))
    selector.register(echo, selectors.EVENT_READ, lambda: serve_echo(echo))
    print("isp-services: ready", flush=True)
    while True:
        for key, _ in selector.select():
            try:
                key.data()
            except OSError:
                pass


if __name__ == "__main__":
    main()
