"""A VLAN-tagged TCP super-frame written into an adapter, and the segments that come out elsewhere.

For kernels without VLAN devices: the frame is written through a packet socket with a virtio-net
header, as the system would hand a VLAN device's segmentation-offloaded frame to the adapter.

    vlanframes.py send IFACE DST_MAC KBYTES   writes one VLAN-tagged TCP super-frame (GSO TCPv4, 1000-byte
                                              segments) into IFACE as its system would, prints its payload SHA256
    vlanframes.py recv IFACE SECONDS          prints "ready", then for the tagged test segments seen on IFACE:
                                              "SEGMENTS VLAN BYTES SHA256" (payload in sequence order)
"""
import hashlib
import socket
import struct
import sys
import time

ETH_P_ALL, ETH_P_8021Q = 0x0003, 0x8100
SOL_PACKET, PACKET_AUXDATA, PACKET_VNET_HDR = 263, 8, 15
VLAN = 7
SPORT, DPORT = 40777, 5207


def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack(f"!{len(b) // 2}H", b))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def send(iface, dst_mac, kbytes):
    payload = bytes((i * 13 + i // 251) & 0xFF for i in range(kbytes * 1000))
    src_mac = open(f"/sys/class/net/{iface}/address").read().strip()
    eth = bytes.fromhex(dst_mac.replace(":", "")) + bytes.fromhex(src_mac.replace(":", "")) + struct.pack(
        "!HHH", 0x8100, VLAN, 0x0800)
    src, dst = socket.inet_aton("10.199.7.1"), socket.inet_aton("10.199.7.2")
    tcp_len = 20 + len(payload)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + tcp_len, 0x1234, 0x4000, 64, 6, 0, src, dst)
    ip = ip[:10] + struct.pack("!H", csum(ip)) + ip[12:]
    # The checksum field holds the pseudo-header sum: the rest is left to whoever cuts it.
    partial = (~csum(src + dst + struct.pack("!BBH", 0, 6, tcp_len))) & 0xFFFF
    tcp = struct.pack("!HHIIBBHHH", SPORT, DPORT, 1, 9, 0x50, 0x18, 512, partial, 0)
    l4 = len(eth) + len(ip)
    vnet = struct.pack("<BBHHHH", 1, 1, l4 + 20, 1000, l4, 16)
    # Sent as the system sends a VLAN device's frames: the skb's protocol is the tag's.
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_8021Q))
    s.setsockopt(SOL_PACKET, PACKET_VNET_HDR, 1)
    s.bind((iface, ETH_P_8021Q))
    s.send(vnet + eth + ip + tcp + payload)
    print(hashlib.sha256(payload).hexdigest(), flush=True)


def recv(iface, seconds):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.setsockopt(SOL_PACKET, PACKET_AUXDATA, 1)
    s.bind((iface, ETH_P_ALL))
    s.settimeout(0.2)
    print("ready", flush=True)
    segs, vlans, end = {}, set(), time.time() + seconds
    while time.time() < end:
        try:
            data, anc, _, _ = s.recvmsg(65536, socket.CMSG_SPACE(32))
        except socket.timeout:
            continue
        tci = None
        for level, kind, val in anc:
            if level == SOL_PACKET and kind == PACKET_AUXDATA and len(val) >= 20:
                status, _, _, _, _, vlan_tci = struct.unpack("IIIHHH", val[:18])
                if status & 0x10:  # TP_STATUS_VLAN_VALID
                    tci = vlan_tci
        if len(data) >= 18 and data[12:14] == b"\x81\x00":  # a tag still in the frame
            tci = struct.unpack("!H", data[14:16])[0]
            data = data[:12] + data[16:]
        if tci is None or len(data) < 54 or data[12:14] != b"\x08\x00" or data[23] != 6:
            continue
        ihl = (data[14] & 15) * 4
        tcp = data[14 + ihl:]
        sport, dport, seq = struct.unpack("!HHI", tcp[:8])
        if (sport, dport) != (SPORT, DPORT):
            continue
        total = struct.unpack("!H", data[16:18])[0]
        doff = (tcp[12] >> 4) * 4
        segs[seq] = data[14 + ihl + doff:14 + total]
        vlans.add(tci & 0xFFF)
    payload = b"".join(segs[k] for k in sorted(segs))
    print(len(segs), ",".join(map(str, sorted(vlans))), len(payload), hashlib.sha256(payload).hexdigest(), flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "send":
        send(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        recv(sys.argv[2], float(sys.argv[3]))
