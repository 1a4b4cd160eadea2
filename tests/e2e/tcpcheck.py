"""TCP bulk transfer helper for the scenarios, run inside a namespace.

    tcpcheck.py recv PORT                 prints "ready", takes one connection, then "BYTES SHA256"
    tcpcheck.py send HOST PORT MEGABYTES  sends that many MiB of varied bytes, prints "BYTES SHA256"
    tcpcheck.py tso IFACE                 prints 1 when TCP segmentation offload is on, else 0
HOST may be an IPv6 link-local address with its %scope.
"""
import array
import fcntl
import hashlib
import random
import socket
import struct
import sys


def recv(port):
    srv = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    srv.bind(("::", port))
    srv.listen(1)
    srv.settimeout(60)
    print("ready", flush=True)
    conn, _ = srv.accept()
    conn.settimeout(60)
    h, total = hashlib.sha256(), 0
    while True:
        data = conn.recv(1 << 16)
        if not data:
            break
        h.update(data)
        total += len(data)
    print(total, h.hexdigest(), flush=True)


def send(host, port, megabytes):
    rng = random.Random(7)
    block = rng.randbytes(1 << 20)
    info = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)[0]
    s = socket.socket(info[0], socket.SOCK_STREAM)
    s.settimeout(60)
    s.connect(info[4])
    h, total = hashlib.sha256(), 0
    for i in range(megabytes):
        # Each MiB differs, so a misplaced segment changes the digest.
        chunk = struct.pack("!I", i) + block[4:]
        s.sendall(chunk)
        h.update(chunk)
        total += len(chunk)
    s.shutdown(socket.SHUT_WR)
    s.recv(1)
    s.close()
    print(total, h.hexdigest(), flush=True)


def tso(iface):
    ETHTOOL_GTSO, SIOCETHTOOL = 0x1E, 0x8946
    val = array.array("I", [ETHTOOL_GTSO, 0])
    addr, _ = val.buffer_info()
    ifr = struct.pack("16sP", iface.encode(), addr)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        fcntl.ioctl(s.fileno(), SIOCETHTOOL, ifr)
    print(1 if val[1] else 0)


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "recv":
        recv(int(sys.argv[2]))
    elif cmd == "send":
        send(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        tso(sys.argv[2])
