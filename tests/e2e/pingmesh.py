"""Pings every target once a second (or every --interval=S seconds) over the virtual network
and, optionally, sends and counts broadcast and multicast datagrams; runs inside a device's
namespace until SIGTERM, then writes what it saw as JSON.

    pingmesh.py OUT IFACE OWN_IP [--send] [--interval=S] TARGET...

OUT gets {"pings": {target: [[sent_unix_time, rtt_ms or null], ...]},
          "broadcast": {source: count}, "multicast": {source: count}, "sent": n}.
A reply later than 2 s counts as lost. With --send, one broadcast (255.255.255.255) and one
multicast (239.77.1.1) datagram leave IFACE each second.
"""
import json
import os
import select
import signal
import socket
import struct
import sys
import time

from vlanframes import csum

INTERVAL = 1.0
LATE = 2.0
BCAST_PORT, MCAST_PORT, GROUP = 5701, 5702, "239.77.1.1"


def echo(ident, seq):
    body = struct.pack("!d", time.time())
    head = struct.pack("!BBHHH", 8, 0, 0, ident, seq)
    return struct.pack("!BBHHH", 8, 0, csum(head + body), ident, seq) + body


def main(argv):
    out, iface, own = argv[1], argv[2], argv[3]
    rest = argv[4:]
    send = "--send" in rest
    interval = INTERVAL
    for a in rest:
        if a.startswith("--interval="):
            interval = float(a.split("=", 1)[1])
    targets = [t for t in rest if not t.startswith("--")]
    ident = os.getpid() & 0xFFFF
    icmp = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    bc = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    bc.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    bc.bind(("", BCAST_PORT))
    mc = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    mc.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    mc.bind(("", MCAST_PORT))
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tx.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    pings = {t: [] for t in targets}
    pending = {}  # (target, seq) -> index in pings[target]
    seen = {"broadcast": {}, "multicast": {}}
    sent = 0
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    seq = 0
    next_round = time.time()
    next_join = 0.0
    while not stop:
        now = time.time()
        if now >= next_join:
            # The adapter comes and goes with its network: join again, and send through it.
            next_join = now + 2
            try:
                mc.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                              struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(own)))
            except OSError:
                pass
            for opt, val in ((socket.SO_BINDTODEVICE, iface.encode()),):
                try:
                    tx.setsockopt(socket.SOL_SOCKET, opt, val)
                except OSError:
                    pass
            try:
                tx.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(own))
            except OSError:
                pass
        if now >= next_round:
            seq = (seq + 1) & 0xFFFF
            for t in targets:
                pings[t].append([round(now, 3), None])
                pending[(t, seq)] = len(pings[t]) - 1
                try:
                    icmp.sendto(echo(ident, seq), (t, 0))
                except OSError:
                    pass
            if send:
                sent += 1
                for addr, port in (("255.255.255.255", BCAST_PORT), (GROUP, MCAST_PORT)):
                    try:
                        tx.sendto(f"soak {sent}".encode(), (addr, port))
                    except OSError:
                        pass
            next_round += interval
            if next_round < now:
                next_round = now + interval
            # Forget what is too late now.
            for key in [k for k in pending if pings[k[0]][pending[k]][0] < now - LATE]:
                del pending[key]
        try:
            ready, _, _ = select.select([icmp, bc, mc], [], [], max(0.0, min(next_round, next_join) - time.time()))
        except InterruptedError:
            continue
        for s in ready:
            data, src = s.recvfrom(2048)
            if s is icmp:
                ihl = (data[0] & 0x0F) * 4
                if len(data) < ihl + 8:
                    continue
                typ, _, _, rid, rseq = struct.unpack("!BBHHH", data[ihl:ihl + 8])
                key = (src[0], rseq)
                if typ != 0 or rid != ident or key not in pending:
                    continue
                rec = pings[src[0]][pending.pop(key)]
                rtt = time.time() - rec[0]
                if rtt <= LATE:
                    rec[1] = round(rtt * 1000, 1)
            else:
                kind = "broadcast" if s is bc else "multicast"
                if src[0] != own:
                    seen[kind][src[0]] = seen[kind].get(src[0], 0) + 1
    with open(out + ".tmp", "w") as f:
        json.dump({"pings": pings, **seen, "sent": sent}, f)
    os.replace(out + ".tmp", out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
