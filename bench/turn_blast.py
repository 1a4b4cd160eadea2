#!/usr/bin/env python3
"""One side of a UDP blaster through a TURN server: two of these, each with its own allocation,
bind a channel to each other's relayed address; then the sender pushes 1,200-byte ChannelData
datagrams through its allocation to the receiver's for SECONDS. Line protocol on stdin/stdout:

    turn_blast.py SERVER:PORT USER PASSWORD     prints "relayed IP:PORT"
    stdin "peer IP:PORT"                        binds channel 0x4000, prints "bound"
    stdin "send SECONDS" | "recv SECONDS"       prints "bytes N" when done
"""
import hashlib
import hmac
import os
import socket
import struct
import sys
import time

COOKIE = 0x2112A442


def attr(t, v):
    return struct.pack("!HH", t, len(v)) + v + b"\0" * (-len(v) % 4)


def xor_addr(ip, port):
    return struct.pack("!BBH", 0, 1, port ^ 0x2112) + struct.pack("!I", struct.unpack("!I", socket.inet_aton(ip))[0] ^ COOKIE)


def parse(data):
    t, n = struct.unpack("!HH", data[:4])
    out, i = {}, 20
    while i + 4 <= 20 + n:
        at, ln = struct.unpack("!HH", data[i:i + 4])
        out.setdefault(at, data[i + 4:i + 4 + ln])
        i += 4 + ln + (-ln % 4)
    return t, data[8:20], out


class Turn:
    def __init__(self, server, user, password):
        host, port = server.rsplit(":", 1)
        self.server = (host, int(port))
        self.user, self.password = user.encode(), password.encode()
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
        self.s.settimeout(2)
        self.realm = self.nonce = None

    def request(self, method, attrs):
        for _ in range(4):
            tid = os.urandom(12)
            body = b"".join(attr(t, v) for t, v in attrs)
            if self.nonce:
                body += attr(0x0006, self.user) + attr(0x0014, self.realm) + attr(0x0015, self.nonce)
                key = hashlib.md5(self.user + b":" + self.realm + b":" + self.password).digest()
                head = struct.pack("!HHI", method, len(body) + 24, COOKIE) + tid
                body += attr(0x0008, hmac.new(key, head + body, hashlib.sha1).digest())
            msg = struct.pack("!HHI", method, len(body), COOKIE) + tid + body
            self.s.sendto(msg, self.server)
            while True:
                data = self.s.recv(2048)
                t, rtid, a = parse(data)
                if rtid == tid:
                    break
            if t & 0x0110 == 0x0110:
                code = a.get(0x0009, b"\0\0\0\0")
                if code[2] * 100 + code[3] in (401, 438):
                    self.realm, self.nonce = a.get(0x0014, self.realm), a.get(0x0015, self.nonce)
                    continue
                raise SystemExit(f"TURN error {code[2] * 100 + code[3]}")
            return a
        raise SystemExit("TURN: no success")


def main():
    t = Turn(*sys.argv[1:4])
    a = t.request(0x0003, [(0x0019, b"\x11\0\0\0"), (0x000D, struct.pack("!I", 600))])
    v = a[0x0016]
    port = struct.unpack("!H", v[2:4])[0] ^ 0x2112
    ip = socket.inet_ntoa(struct.pack("!I", struct.unpack("!I", v[4:8])[0] ^ COOKIE))
    print(f"relayed {ip}:{port}", flush=True)
    pip, pport = sys.stdin.readline().split()[1].rsplit(":", 1)
    t.request(0x0009, [(0x000C, b"\x40\x00\0\0"), (0x0012, xor_addr(pip, int(pport)))])
    print("bound", flush=True)
    role, seconds = sys.stdin.readline().split()
    seconds = float(seconds)
    total = 0
    if role == "send":
        frame = struct.pack("!HH", 0x4000, 1200) + b"\xa5" * 1200
        end = time.time() + seconds
        while time.time() < end:
            for _ in range(256):
                t.s.sendto(frame, t.server)
            total += 256 * 1200
    else:
        t.s.settimeout(0.5)
        end = time.time() + seconds
        while time.time() < end:
            try:
                d = t.s.recv(2048)
            except socket.timeout:
                continue
            if d[:2] == b"\x40\x00":
                total += len(d) - 4
    print(f"bytes {total}", flush=True)


if __name__ == "__main__":
    main()
