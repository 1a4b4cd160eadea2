"""UDP probes run inside a namespace by the end-to-end tests.

    udpcheck.py recv PORT SECONDS [GROUP IFADDR]   prints "SOURCE PAYLOAD" per datagram
    udpcheck.py send ADDR PORT PAYLOAD [IFADDR]    broadcast allowed; IFADDR picks the multicast interface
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


if __name__ == "__main__":
    if sys.argv[1] == "recv":
        recv(int(sys.argv[2]), float(sys.argv[3]), *(sys.argv[4:6]))
    else:
        send(sys.argv[2], int(sys.argv[3]), sys.argv[4], *(sys.argv[5:6]))
