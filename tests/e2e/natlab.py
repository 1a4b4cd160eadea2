"""Devices behind NAT routers made of nftables namespaces, with a local broker and coturn.

    lab = NatLab()                          # namespace `inet`: the Internet of this lab
    lab.start_broker()                      # mosquitto on 203.0.113.1
    lab.start_coturn()                      # coturn on 203.0.113.1-3 (relay on .1)
    d = lab.add_device("a", nat="random")   # router namespace + device namespace behind it
    d.run(secret="s", topic="t")            # `tovmira run` with the lab's STUN/NAT-check/TURN
    d.nat_check()                           # `tovmira nat-check` against the three servers
    lab.close()

Build one lab per scenario: conntrack state left by an earlier run changes a NAT's choices.

Topology: `inet` holds 203.0.113.1-3 on its loopback (broker, STUN/TURN) and 198.51.100.254
towards every router; it routes between the routers and drops forwarded packets with a TTL
below 8, as a long path would. Router k has WAN 198.51.100.k (and 198.51.100.(k+100) for the
pool), LAN 192.168.k.1/24; the device behind it is 192.168.k.2. UDP leaving the WAN is
translated by the chosen mapping, everything else is masqueraded. nat="none" puts the device
itself on the WAN address.

Mappings (`NATS`):
  none             no NAT
  full-cone        snat to W:50000, and 50000 forwarded back to the device
  port-changed     snat to W:50000
  port-restricted  snat to W (the local port is kept)
  sequential       snat to W : numgen inc mod 64 map { 0 : 40100, ... } (step +1)
  sequential4      the same with mod 4: a pool of four ports that wraps
  random           snat to W random
  pool             snat to numgen inc mod 2 map { 0 : W1, 1 : W2 }
"""

import os
import re
import shutil
import subprocess
import tempfile
import time

from meshlab import IP, Device, sh, start_mosquitto, tovmira_bin

SERVERS = ["203.0.113.1", "203.0.113.2", "203.0.113.3"]
BROKER = SERVERS[0]
GATEWAY = "198.51.100.254"
# A name server that `inet` holds and never answers: lookups hang until they time out.
DEAD_DNS = "203.0.113.53"
STUN_PORT = 3478
TURN_USERS = {"alice": "pwA", "bob": "pwB"}
NATS = ("none", "full-cone", "port-changed", "port-restricted", "sequential", "sequential4", "random", "pool")
NFT = shutil.which("nft") or "/usr/sbin/nft"


def wan_address(k):
    return f"198.51.100.{k}"


def nat_rules(nat, k, dev_ip, dev_port):
    """The router's nft ruleset for one mapping."""
    w = wan_address(k)
    udp = {
        "full-cone": f"snat to {w}:50000",
        "port-changed": f"snat to {w}:50000",
        "port-restricted": f"snat to {w}",
        "sequential": f"snat to {w} : numgen inc mod 64 map {{ "
                      + ", ".join(f"{i} : {40100 + i}" for i in range(64)) + " }",
        "sequential4": f"snat to {w} : numgen inc mod 4 map {{ "
                       + ", ".join(f"{i} : {40100 + i}" for i in range(4)) + " }",
        "random": f"snat to {w} random",
        "pool": f"snat to numgen inc mod 2 map {{ 0 : {w}, 1 : {wan_address(k + 100)} }}",
    }[nat]
    pre = ""
    if nat == "full-cone":
        pre = f"""
  chain prerouting {{
    type nat hook prerouting priority dstnat; policy accept;
    iifname "wan" udp dport 50000 dnat to {dev_ip}:{dev_port}
  }}"""
    return f"""table ip nat {{{pre}
  chain postrouting {{
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" meta l4proto udp {udp}
    oifname "wan" masquerade
  }}
}}
"""


class NatDevice(Device):
    """A device behind its router; `router` is the router namespace (None without NAT)."""

    def __init__(self, lab, name, ns, addr, k, nat, router, port):
        super().__init__(lab, name, ns, addr)
        self.k = k
        self.nat = nat
        self.router = router
        self.wan = wan_address(k)
        self.port = port

    def run(self, secret, topic, port=None, extra=(), wait_started=True, stun=True, turn=True, user="alice",
            password=None, nat_check=None):
        args = []
        if stun:
            args += ["--stun", f"{SERVERS[0]}:{STUN_PORT}",
                     "--nat_check", nat_check or ",".join(f"{s}:{STUN_PORT}" for s in SERVERS[1:])]
        if turn:
            args += ["--turn", f"{SERVERS[0]}:{STUN_PORT}", "--stun_user", user,
                     "--stun_pass", password if password is not None else TURN_USERS.get(user, "")]
        return super().run(secret, topic, port=port if port is not None else self.port,
                           extra=[*args, *extra], wait_started=wait_started)

    def nat_check(self, servers=None, timeout=30):
        """`tovmira nat-check` from the device; the CompletedProcess."""
        if servers is None:
            servers = ",".join(f"{s}:{STUN_PORT}" for s in SERVERS)
        args = [tovmira_bin(), "nat-check"] + ([servers] if servers else [])
        return self.exec(*args, check=False, timeout=timeout, env=dict(os.environ, TOVMIRA_DIR=self.dir))

    def names(self, hosts="", dns="127.0.0.1"):
        """The device's /etc/hosts and its name server, as `ip netns exec` binds them from
        /etc/netns/NS/; rewritten in place, so a running program sees the change at its next
        lookup. The default name server refuses at once (nothing listens); `lab.DEAD_DNS` never
        answers."""
        folder = f"/etc/netns/{self.ns}"
        os.makedirs(folder, exist_ok=True)
        self.lab.netns_dirs.add(folder)
        for name, text in (("hosts", "127.0.0.1 localhost\n" + hosts), ("resolv.conf", f"nameserver {dns}\n")):
            path = os.path.join(folder, name)
            with open(path, "r+" if os.path.exists(path) else "w") as f:
                f.seek(0)
                f.write(text)
                f.truncate()

    def router_exec(self, *args, **kw):
        return sh(IP, "netns", "exec", self.router, *args, **kw)

    def count_probes(self, far):
        """nft counters in this router: UDP from `far`'s WAN that it forwarded to the device, and
        datagrams that reached its WAN with a TTL below 8."""
        self.router_exec(NFT, "-f", "-", input=f"""table ip probes {{
  chain forward {{
    type filter hook forward priority -10; policy accept;
    iifname "wan" ip saddr {far.wan} meta l4proto udp counter
  }}
  chain low {{
    type filter hook prerouting priority -300; policy accept;
    iifname "wan" ip ttl < 8 counter
  }}
}}
""")

    def probe_counts(self):
        """(forwarded from the far WAN, arrived below TTL 8) since count_probes."""
        out = self.router_exec(NFT, "list", "table", "ip", "probes").stdout
        n = [int(x) for x in re.findall(r"counter packets (\d+)", out)]
        return n[0], n[1]

    def start_miniupnpd(self, conf=""):
        """Debian's miniupnpd (nftables) in the router, NAT-PMP and PCP on its LAN side."""
        lan = f"192.168.{self.k}.0/24"
        self.router_exec(NFT, "-f", "-", input="""table inet filter {
  chain forward {
    type filter hook forward priority 0; policy accept;
    jump miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
""")
        base = os.path.join(self.lab.tmp, f"upnp-{self.name}")
        # With a documentation-range WAN it must find the address itself (and then refuses to map).
        ext_ip = "" if self.wan.startswith("198.51.100.") else f"ext_ip={self.wan}\n"
        with open(base + ".conf", "w") as f:
            f.write(f"ext_ifname=wan\n{ext_ip}listening_ip=lan\nenable_natpmp=yes\nenable_upnp=no\n"
                    f"uuid=3b2f0f3c-1c51-4a43-9a2b-{self.k:012d}\nsecure_mode=yes\n{conf}"
                    f"allow 1024-65535 {lan} 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n")
        self.upnp_log = open(base + ".log", "ab")
        self.upnp = subprocess.Popen([IP, "netns", "exec", self.router, "miniupnpd", "-f", base + ".conf", "-d",
                                      "-P", base + ".pid"], stdout=self.upnp_log, stderr=subprocess.STDOUT)
        end = time.time() + 5
        while time.time() < end:
            r = self.router_exec("ss", "-uln", check=False)
            if ":5351" in r.stdout:
                return
            time.sleep(0.05)
        raise RuntimeError("miniupnpd did not start")

    def stop_miniupnpd(self):
        p = getattr(self, "upnp", None)
        if p and p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=3)
            except subprocess.TimeoutExpired:  # it may ignore SIGTERM
                p.kill()
                p.wait()

    def upnp_rules(self):
        return self.router_exec(NFT, "list", "table", "inet", "filter").stdout

    def drop_rule(self, far, add=True):
        """Cuts (or mends) the direct path between this device's WAN and `far`'s in `inet`."""
        if add:
            for src, dst in ((self.wan, far.wan), (far.wan, self.wan)):
                self.lab.net(NFT, "insert", "rule", "ip", "lab", "forward", "ip", "saddr", src, "ip", "daddr", dst,
                             "drop")
        else:
            self.lab.net(NFT, "flush", "chain", "ip", "lab", "forward")
            self.lab.net(NFT, "add", "rule", "ip", "lab", "forward", "ip", "ttl", "<", "8", "drop")


class NatLab:
    def __init__(self):
        self.id = f"{os.getpid() % 1000}{int(time.time() * 1000) % 100:02d}"
        self.tmp = tempfile.mkdtemp(prefix="tvm-nat-")
        self.inet = f"tvm{self.id}in"
        self.broker_addr = BROKER
        self.broker_port = 1883
        self.devices = []
        self.namespaces = [self.inet]
        self.broker = None
        self.coturn = None
        self.netns_dirs = set()
        sh(IP, "netns", "add", self.inet)
        self.net(IP, "link", "set", "lo", "up")
        for a in SERVERS + [GATEWAY, DEAD_DNS]:
            self.net(IP, "addr", "add", f"{a}/32", "dev", "lo")
        self.net("sysctl", "-qw", "net.ipv4.ip_forward=1")
        # Low-TTL probes must die on the way, not at the far NAT.
        self.nft(self.inet, f"""table ip lab {{
  chain forward {{
    type filter hook forward priority 0; policy accept;
    ip ttl < 8 drop
  }}
  chain input {{
    type filter hook input priority 0; policy accept;
    ip daddr {DEAD_DNS} drop
  }}
}}
""")

    def net(self, *args, **kw):
        return sh(IP, "netns", "exec", self.inet, *args, **kw)

    @staticmethod
    def nft(ns, ruleset):
        sh(IP, "netns", "exec", ns, NFT, "-f", "-", input=ruleset)

    def _link(self, ns_a, name_a, ns_b, name_b):
        tmp_a, tmp_b = f"x{self.id}{len(self.namespaces)}a", f"x{self.id}{len(self.namespaces)}b"
        sh(IP, "link", "add", tmp_a, "type", "veth", "peer", "name", tmp_b)
        sh(IP, "link", "set", tmp_a, "netns", ns_a)
        sh(IP, "link", "set", tmp_b, "netns", ns_b)
        sh(IP, "netns", "exec", ns_a, IP, "link", "set", tmp_a, "name", name_a)
        sh(IP, "netns", "exec", ns_b, IP, "link", "set", tmp_b, "name", name_b)
        sh(IP, "netns", "exec", ns_a, IP, "link", "set", name_a, "up")
        sh(IP, "netns", "exec", ns_b, IP, "link", "set", name_b, "up")

    def _ns(self, tag):
        ns = f"tvm{self.id}{tag}"
        sh(IP, "netns", "add", ns)
        sh(IP, "netns", "exec", ns, IP, "link", "set", "lo", "up")
        self.namespaces.append(ns)
        return ns

    def add_device_behind(self, name, near, port=4500):
        """A second device behind `near`'s router, on a LAN of its own there (192.168.k.0/24)."""
        k = len(self.devices) + 1
        dev_ns = self._ns(f"d{k}")
        self._link(near.router, f"lan{k}", dev_ns, "eth0")
        sh(IP, "netns", "exec", near.router, IP, "addr", "add", f"192.168.{k}.1/24", "dev", f"lan{k}")
        dev_ip = f"192.168.{k}.2"
        sh(IP, "netns", "exec", dev_ns, IP, "addr", "add", f"{dev_ip}/24", "dev", "eth0")
        sh(IP, "netns", "exec", dev_ns, IP, "route", "add", "default", "via", f"192.168.{k}.1")
        d = NatDevice(self, name, dev_ns, dev_ip, k, near.nat, near.router, port)
        d.wan = near.wan
        self.devices.append(d)
        return d

    def add_second_router(self, device, wan, nat="port-restricted"):
        """Another router for `device`, on a second link (eth1, 192.168.k.2/24); the device's
        default route stays with the first until it is moved. Returns the path as a NatDevice
        that shares the device's namespace (for router_exec, start_miniupnpd)."""
        k = len(self.devices) + 1
        router = self._ns(f"r{k}")
        self._link(self.inet, f"w{k}", router, "wan")
        self._link(router, "lan", device.ns, "eth1")
        r = lambda *a: sh(IP, "netns", "exec", router, *a)  # noqa: E731
        r(IP, "addr", "add", f"{wan}/32", "dev", "wan")
        self.net(IP, "route", "add", f"{wan}/32", "dev", f"w{k}")
        r(IP, "route", "add", GATEWAY, "dev", "wan")
        r(IP, "route", "add", "default", "via", GATEWAY)
        r(IP, "addr", "add", f"192.168.{k}.1/24", "dev", "lan")
        r("sysctl", "-qw", "net.ipv4.ip_forward=1")
        dev_ip = f"192.168.{k}.2"
        device.exec(IP, "addr", "add", f"{dev_ip}/24", "dev", "eth1")
        self.nft(router, nat_rules(nat, k, dev_ip, device.port).replace(wan_address(k) + " ", wan + " ")
                 .replace(wan_address(k) + ":", wan + ":"))
        alt = NatDevice(self, f"{device.name}-alt", device.ns, dev_ip, k, nat, router, device.port)
        alt.wan = wan
        self.devices.append(alt)
        return alt

    def add_device(self, name, nat="port-restricted", port=4500, wan=None):
        """`wan` replaces the router's WAN address (miniupnpd refuses documentation ranges)."""
        assert nat in NATS, nat
        k = len(self.devices) + 1
        wan = wan or wan_address(k)
        dev_ns = self._ns(f"d{k}")
        side = f"w{k}"
        if nat == "none":
            self._link(self.inet, side, dev_ns, "eth0")
            sh(IP, "netns", "exec", dev_ns, IP, "addr", "add", f"{wan}/32", "dev", "eth0")
            sh(IP, "netns", "exec", dev_ns, IP, "route", "add", GATEWAY, "dev", "eth0")
            sh(IP, "netns", "exec", dev_ns, IP, "route", "add", "default", "via", GATEWAY)
            self.net(IP, "route", "add", f"{wan}/32", "dev", side)
            d = NatDevice(self, name, dev_ns, wan, k, nat, None, port)
        else:
            router = self._ns(f"r{k}")
            self._link(self.inet, side, router, "wan")
            self._link(router, "lan", dev_ns, "eth0")
            r = lambda *a: sh(IP, "netns", "exec", router, *a)  # noqa: E731
            r(IP, "addr", "add", f"{wan}/32", "dev", "wan")
            self.net(IP, "route", "add", f"{wan}/32", "dev", side)
            if nat == "pool":
                r(IP, "addr", "add", f"{wan_address(k + 100)}/32", "dev", "wan")
                self.net(IP, "route", "add", f"{wan_address(k + 100)}/32", "dev", side)
            r(IP, "route", "add", GATEWAY, "dev", "wan")
            r(IP, "route", "add", "default", "via", GATEWAY)
            r(IP, "addr", "add", f"192.168.{k}.1/24", "dev", "lan")
            r("sysctl", "-qw", "net.ipv4.ip_forward=1")
            dev_ip = f"192.168.{k}.2"
            sh(IP, "netns", "exec", dev_ns, IP, "addr", "add", f"{dev_ip}/24", "dev", "eth0")
            sh(IP, "netns", "exec", dev_ns, IP, "route", "add", "default", "via", f"192.168.{k}.1")
            self.nft(router, nat_rules(nat, k, dev_ip, port).replace(wan_address(k) + " ", wan + " ")
                     .replace(wan_address(k) + ":", wan + ":"))
            d = NatDevice(self, name, dev_ns, dev_ip, k, nat, router, port)
            d.wan = wan
        self.devices.append(d)
        return d

    # --- servers in `inet` ---

    def start_broker(self):
        self.broker, self.broker_log = start_mosquitto(self.inet, self.broker_addr, self.broker_port, self.tmp)

    def stop_broker(self):
        if self.broker and self.broker.poll() is None:
            self.broker.terminate()
            self.broker.wait(timeout=10)
        self.broker = None

    def impair(self, loss_pct):
        """Each device's LAN link drops `loss_pct` % of what it carries each way (in its router,
        so the device sees no send error)."""
        per_mille = int(round(loss_pct * 10))
        for d in self.devices:
            if d.router:
                self.nft(d.router, f"""table inet lablink {{
  chain forward {{
    type filter hook forward priority -5; policy accept;
    iifname "lan" numgen random mod 1000 < {per_mille} drop
    oifname "lan" numgen random mod 1000 < {per_mille} drop
  }}
}}
""")

    def start_coturn(self, extra=(), users=None):
        """coturn as a STUN server on three addresses and a TURN server relaying on the first."""
        self.coturn_args = list(extra)
        users = TURN_USERS if users is None else users
        self.coturn_log_path = os.path.join(self.tmp, "turn.log")
        args = ["turnserver", "-n", "--lt-cred-mech", "--realm=test.example",
                *[f"--user={u}:{p}" for u, p in users.items()],
                *[f"--listening-ip={s}" for s in SERVERS], f"--relay-ip={SERVERS[0]}",
                f"--listening-port={STUN_PORT}", "--min-port=49152", "--max-port=49200",
                "--no-tls", "--no-dtls", "--no-tcp-relay", "--no-cli", "--no-rfc5780",
                f"--pidfile={self.tmp}/turn.pid", "--log-file=stdout", "--simple-log", *extra]
        self.coturn_logf = open(self.coturn_log_path, "ab")
        self.coturn = subprocess.Popen([IP, "netns", "exec", self.inet, *args], stdout=self.coturn_logf,
                                       stderr=subprocess.STDOUT)
        self._users = users
        self.wait_stun()

    def wait_stun(self, timeout=10):
        """Until every server address answers a Binding request."""
        end = time.time() + timeout
        pending = set(SERVERS)
        while pending:
            for s in list(pending):
                r = self.net("/usr/bin/python3", "-c", _STUN_PING, s, str(STUN_PORT), check=False)
                if r.returncode == 0:
                    pending.discard(s)
            if not pending:
                return
            if time.time() > end or (self.coturn and self.coturn.poll() is not None):
                raise RuntimeError(f"coturn does not answer on {sorted(pending)}:\n{self.coturn_log()}")
            time.sleep(0.2)

    def stop_coturn(self):
        if self.coturn and self.coturn.poll() is None:
            self.coturn.terminate()
            try:
                self.coturn.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.coturn.kill()
                self.coturn.wait()
        self.coturn = None

    def restart_coturn(self):
        self.stop_coturn()
        self.start_coturn(self.coturn_args, self._users)

    def coturn_log(self):
        try:
            with open(self.coturn_log_path, errors="replace") as f:
                return f.read()
        except (AttributeError, FileNotFoundError):
            return ""

    # --- faults ---

    def block(self, device, addresses):
        """`inet` drops what the device's router sends to these server addresses."""
        for a in addresses:
            self.net(NFT, "add", "rule", "ip", "lab", "input", "ip", "saddr", device.wan, "ip", "daddr", a, "drop")

    def close(self):
        for d in self.devices:
            try:
                d.stop(timeout=8)
            except Exception:
                pass
            d.stop_miniupnpd()
        self.stop_coturn()
        self.stop_broker()
        for ns in reversed(self.namespaces):
            sh(IP, "netns", "del", ns, check=False)
        for folder in self.netns_dirs:
            shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(self.tmp, ignore_errors=True)


# One Binding request; exit 0 when a Binding success comes back within a second.
_STUN_PING = r"""
import os, socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
tid = os.urandom(12)
s.sendto(struct.pack("!HHI", 1, 0, 0x2112A442) + tid, (sys.argv[1], int(sys.argv[2])))
try:
    d = s.recv(1500)
except OSError:
    sys.exit(1)
sys.exit(0 if d[:2] == b"\x01\x01" and d[8:20] == tid else 1)
"""
