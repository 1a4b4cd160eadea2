"""UDP probes run inside a namespace by the end-to-end tests.

    udpcheck.py recv PORT SECONDS [GROUP IFADDR]   prints "SOURCE PAYLOAD" per datagram
    udpcheck.py send ADDR PORT PAYLOAD [IFADDR]    broadcast allowed; IFADDR picks the multicast interface
    udpcheck.py burst ADDR PORT COUNT SIZE         COUNT numbered datagrams of SIZE bytes, in quick runs
    udpcheck.py tally PORT SECONDS                 prints "GOT INORDER INTACT" for a burst
"""
import socket
import struct
import sys
import time


def recv(port, seconds, group=None, ifaddr=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", port))
    if group:
        mreq = struct.pack("4s4s", socket.inet_aton(group), socket.inet_aton(ifaddr))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    print("ready", flush=True)
    end = time.time() + seconds
    while time.time() < end:
        s.settimeout(max(0.05, end - time.time()))
        try:
            data, src = s.recvfrom(65535)
        except socket.timeout:
            break
        print(src[0], data.decode(errors="replace"), flush=True)


def send(addr, port, payload, ifaddr=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    if ifaddr:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ifaddr))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    s.sendto(payload.encode(), (addr, port))


def pattern(i, size):
    head = struct.pack("!I", i)
    return head + bytes((i * 7 + k) & 0xFF for k in range(size - len(head)))


def burst(addr, port, count, size):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for i in range(count):
        s.sendto(pattern(i, size), (addr, port))
        if i % 50 == 49:
            time.sleep(0.002)  # runs of 50, so that a loaded machine does not overflow a queue


def tally(port, seconds):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    s.bind(("", port))
    print("ready", flush=True)
    got, last, in_order, intact = 0, -1, True, True
    end = time.time() + seconds
    while time.time() < end:
        s.settimeout(max(0.05, end - time.time()))
        try:
            data = s.recv(65535)
        except socket.timeout:
            break
        i = struct.unpack("!I", data[:4])[0] if len(data) >= 4 else -1
        intact = intact and data == pattern(i, len(data))
        in_order = in_order and i > last
        last = max(last, i)
        got += 1
    print(got, int(in_order), int(intact), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "burst":
        burst(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    elif sys.argv[1] == "tally":
        tally(int(sys.argv[2]), float(sys.argv[3]))
    elif sys.argv[1] == "recv":
        recv(int(sys.argv[2]), float(sys.argv[3]), *(sys.argv[4:6]))
    else:
        send(sys.argv[2], int(sys.argv[3]), sys.argv[4], *(sys.argv[5:6]))
