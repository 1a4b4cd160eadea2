"""Devices on one bridge, each in its own network namespace, and a local mosquitto.

    lab = MeshLab()                  # bridge namespace with the broker address
    lab.start_broker()
    d = lab.add_device("d0")         # namespace, veth to the bridge, default route, TOVMIRA_DIR
    d.run(secret="s", topic="t")     # `tovmira run` with the lab's broker, STUN/TURN off
    d.wait_log("peer joined")
    lab.close()                      # stops everything, deletes the namespaces

Bad links: `MeshLab(delay="20+5")` joins each device to the bridge through VDE switches and a
wirefilter (milliseconds each way, ± jitter) instead of a veth pair; `lab.impair(loss_pct)` drops
that share of the frames each device link carries, each way (nftables in the bridge, so senders
see no error); `lab.cut(device)` / `lab.cut(device, False)` drops all of one device's frames.

Devices behind NAT routers (nftables), with coturn as STUN and TURN server: `nat_lab()`, from
natlab.py beside this file.

Shared by the end-to-end tests, the demo and the benchmark. Needs root; only the namespaces made
here carry traffic.
"""

import atexit
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

IP = shutil.which("ip") or "/usr/sbin/ip"


def sh(*args, check=True, capture=True, timeout=30, input=None, env=None):
    r = subprocess.run(list(args), capture_output=capture, text=True, timeout=timeout, input=input, env=env)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} -> {r.returncode}: {r.stderr.strip()}")
    return r


def is_root():
    return os.geteuid() == 0


def tovmira_bin():
    b = os.environ.get("TOVMIRA_BIN")
    if b:
        return b
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.join(here, "..", "..", "build", "linux", "tovmira")


_shared_dir = None


def copy_for_users(*paths):
    """Copies of these files in one root-owned folder that every user may enter (0755), for
    programs a test runs as another user: the tree they come from may sit in a 0700 folder.
    Returns the copies' paths, in order; files copied together stay beside each other."""
    global _shared_dir
    if _shared_dir is None:
        _shared_dir = tempfile.mkdtemp(prefix="tovmira-shared-")
        os.chmod(_shared_dir, 0o755)
        atexit.register(shutil.rmtree, _shared_dir, True)
    out = []
    for p in paths:
        dst = os.path.join(_shared_dir, os.path.basename(p))
        shutil.copy2(p, dst)
        os.chmod(dst, 0o755)
        out.append(dst)
    return out


def start_mosquitto(ns, addr, port, tmp):
    """mosquitto in the namespace, listening on addr:port; (process, log file) once it answers."""
    conf = os.path.join(tmp, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} {addr}\nallow_anonymous true\npersistence false\n")
    log = open(os.path.join(tmp, "mosquitto.log"), "ab")
    proc = subprocess.Popen([IP, "netns", "exec", ns, "mosquitto", "-c", conf], stdout=log, stderr=subprocess.STDOUT)
    end = time.time() + 10
    while time.time() < end:
        r = sh(IP, "netns", "exec", ns, "mosquitto_pub", "-h", addr, "-p", str(port), "-t", "probe/x", "-n",
               check=False)
        if r.returncode == 0:
            return proc, log
        time.sleep(0.1)
    proc.kill()
    raise RuntimeError("mosquitto did not start")


class Device:
    def __init__(self, lab, name, ns, addr):
        self.lab = lab
        self.name = name
        self.ns = ns
        self.addr = addr  # underlay address on the bridge
        self.dir = tempfile.mkdtemp(prefix=f"tvm-{name}-", dir=lab.tmp)
        self.log_path = os.path.join(self.dir, "run.log")
        self.proc = None
        self.iface = "tvm0"
        self.port = None
        self.vip = None

    def exec(self, *args, **kw):
        return sh(IP, "netns", "exec", self.ns, *args, **kw)

    def popen(self, *args, **kw):
        return subprocess.Popen([IP, "netns", "exec", self.ns, *args], **kw)

    def run(self, secret, topic, port=None, extra=(), wait_started=True, env=None):
        self.port = port if port is not None else 4500 + len(self.lab.devices)
        args = [
            tovmira_bin(), "run",
            "--secret", secret, "--topic", topic,
            "--mqtt", f"{self.lab.broker_addr}:{self.lab.broker_port}", "--mqtt_tls", "false",
            "--stun", "off", "--nat_check", "off", "--turn", "off", "--port_mapping", "false",
            "--voice", "off", "--name", self.name, "--iface", self.iface, "--port", str(self.port),
            *extra,
        ]
        self.last_run = dict(secret=secret, topic=topic, port=self.port, extra=extra, env=env)
        env = dict(os.environ, **(env or {}), TOVMIRA_DIR=self.dir)
        self.logf = open(self.log_path, "ab")
        self.proc = self.popen(*args, stdout=self.logf, stderr=subprocess.STDOUT, env=env)
        if wait_started:
            line = self.wait_log(r"started: .* as ", timeout=20)
            m = re.search(r"\((\d+\.\d+\.\d+\.\d+)\)", line)
            self.vip = m.group(1) if m else None
        return self

    def rerun(self, wait_started=True):
        """`run` again as last time, with the same data folder, once the last one has ended."""
        if self.proc is not None and self.proc.poll() is None:
            raise RuntimeError(f"{self.name} still runs")
        self.logf.close()
        return Device.run(self, **self.last_run, wait_started=wait_started)

    def mac(self):
        """The adapter's MAC address, lower case."""
        return self.exec("cat", f"/sys/class/net/{self.iface}/address").stdout.strip()

    def settings(self, secret, topic, port=None, **extra):
        """The settings text `run` would use, for `setcfg` or config-import."""
        self.port = port if port is not None else 4500 + self.lab.devices.index(self)
        kv = dict(secret=secret, topic=topic, mqtt=f"{self.lab.broker_addr}:{self.lab.broker_port}",
                  mqtt_tls="false", stun="off", nat_check="off", turn="off", port_mapping="false",
                  voice="off", name=self.name, iface=self.iface, port=str(self.port))
        kv.update({k: str(v) for k, v in extra.items()})
        return "".join(f"{k}={v}\n" for k, v in kv.items())

    def daemon(self, word="daemon", env=None, wait_ready=True, wrap=()):
        """`tovmira daemon` (or `service`) in the namespace, logging to run.log; `wrap` goes in
        front (a shell that prepares a mount namespace, say, and execs the rest)."""
        full = dict(os.environ, TOVMIRA_DIR=self.dir, **(env or {}))
        ready = r"service ready \(ipc 127\.0\.0\.1:"
        before = self.count_log(ready)
        self.logf = open(self.log_path, "ab")
        self.proc = self.popen(*wrap, tovmira_bin(), word, stdout=self.logf, stderr=subprocess.STDOUT, env=full)
        if wait_ready:
            self.wait_log(ready, count=before + 1)
        return self

    def ctl(self, *args, mode="send", timeout=30):
        """Runs ctl.py in the namespace: (exit code, reply bytes)."""
        tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ctl.py")
        extra = [os.path.join(self.dir, "ipc.token")] if mode in ("send", "trickle", "then") else []
        r = subprocess.run([IP, "netns", "exec", self.ns, "/usr/bin/python3", tool, mode, *extra, *args],
                           capture_output=True, timeout=timeout)
        return r.returncode, r.stdout

    def request(self, *command):
        """The reply text without its final line feed."""
        code, out = self.ctl(*command)
        assert code == 0, f"{self.name}: no reply to {command} ({code})"
        text = out.decode()
        assert text.endswith("\n"), repr(text)
        return text[:-1]

    def log(self):
        try:
            with open(self.log_path, "r", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, pattern, count=1, timeout=15):
        rx = re.compile(pattern)
        end = time.time() + timeout
        while True:
            lines = [l for l in self.log().splitlines() if rx.search(l)]
            if len(lines) >= count:
                return lines[count - 1]
            if time.time() > end:
                raise AssertionError(f"{self.name}: no {count}x '{pattern}' in log:\n{self.log()}")
            if self.proc is not None and self.proc.poll() is not None and len(lines) < count:
                raise AssertionError(f"{self.name}: exited {self.proc.returncode}:\n{self.log()}")
            time.sleep(0.1)

    def count_log(self, pattern):
        rx = re.compile(pattern)
        return sum(1 for l in self.log().splitlines() if rx.search(l))

    def stop(self, sig=signal.SIGINT, timeout=15):
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.logf.close()
        return self.proc.returncode

    def ping(self, target, count=3, timeout=2):
        r = self.exec("ping", "-c", str(count), "-i", "0.2", "-W", str(timeout), target, check=False)
        return r.returncode == 0, r.stdout

    def rss_kb(self):
        return self.proc_stats()["rss_kb"]

    def proc_stats(self):
        """Resident memory (kB), open file descriptors and threads of the process."""
        out = {"rss_kb": None, "fds": None, "threads": None}
        try:
            with open(f"/proc/{self.pid()}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        out["rss_kb"] = int(line.split()[1])
                    elif line.startswith("Threads:"):
                        out["threads"] = int(line.split()[1])
            out["fds"] = len(os.listdir(f"/proc/{self.pid()}/fd"))
        except OSError:
            pass
        return out

    def pid(self):
        # `ip netns exec` execs the program, so the child is tovmira itself.
        return self.proc.pid


def start_vde_link(tmp, tag, ns_a, name_a, ns_b, name_b, delay):
    """Two TAP interfaces (name_a in ns_a, name_b in ns_b), each on a VDE switch of its own, the
    switches joined by a wirefilter that delays each frame by `delay` ("MS+JITTER") each way.
    Returns the pid files of the three daemons."""
    pids = []
    for ns, name, side in ((ns_a, name_a, "a"), (ns_b, name_b, "b")):
        pid = os.path.join(tmp, f"vde-{tag}{side}.pid")
        sh(IP, "netns", "exec", ns, "vde_switch", "-s", os.path.join(tmp, f"sw-{tag}{side}"), "-t", name, "-d",
           "-p", pid, input="")
        pids.append(pid)
    pid = os.path.join(tmp, f"vde-{tag}w.pid")
    sh("wirefilter", "-v", f"{tmp}/sw-{tag}a:{tmp}/sw-{tag}b", "-d", delay, "--daemon", "--pidfile", pid)
    pids.append(pid)
    end = time.time() + 10
    for ns, name in ((ns_a, name_a), (ns_b, name_b)):
        while sh(IP, "netns", "exec", ns, IP, "link", "show", name, check=False).returncode != 0:
            if time.time() > end:
                raise RuntimeError(f"no VDE interface {name}")
            time.sleep(0.05)
    return pids


def stop_by_pid_files(pid_files, wait=5):
    pids = []
    for path in pid_files:
        try:
            with open(path) as f:
                pid = int(f.read().strip())
            os.kill(pid, signal.SIGTERM)
            pids.append(pid)
        except (OSError, ValueError):
            pass
    end = time.time() + wait
    while pids and time.time() < end:
        pids = [p for p in pids if os.path.exists(f"/proc/{p}") and not _zombie(p)]
        time.sleep(0.05)


def _zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


class MeshLab:
    def __init__(self, subnet_octet=None, delay=None):
        self.id = f"{os.getpid() % 1000}{int(time.time() * 1000) % 100:02d}"
        self.octet = subnet_octet if subnet_octet is not None else 100 + os.getpid() % 100
        self.tmp = tempfile.mkdtemp(prefix="tvm-lab-")
        self.br_ns = f"tvm{self.id}br"
        self.broker_addr = f"192.168.{self.octet}.254"
        self.broker_port = 18830 + os.getpid() % 100
        self.devices = []
        self.broker = None
        self.delay = delay
        self.vde_pids = []
        sh(IP, "netns", "add", self.br_ns)
        self.br(IP, "link", "add", "br0", "type", "bridge")
        self.br(IP, "link", "set", "lo", "up")
        self.br(IP, "link", "set", "br0", "up")
        self.br(IP, "addr", "add", f"{self.broker_addr}/24", "dev", "br0")

    def br(self, *args, **kw):
        return sh(IP, "netns", "exec", self.br_ns, *args, **kw)

    def add_device(self, name):
        i = len(self.devices)
        ns = f"tvm{self.id}d{i}"
        addr = f"192.168.{self.octet}.{i + 1}"
        outer, inner = f"vb{self.id}{i}", f"vd{self.id}{i}"
        sh(IP, "netns", "add", ns)
        if self.delay:
            self.vde_pids += start_vde_link(self.tmp, i, ns, "eth0", self.br_ns, outer, self.delay)
        else:
            sh(IP, "link", "add", outer, "type", "veth", "peer", "name", inner)
            sh(IP, "link", "set", outer, "netns", self.br_ns)
            sh(IP, "link", "set", inner, "netns", ns)
        self.br(IP, "link", "set", outer, "master", "br0")
        self.br(IP, "link", "set", outer, "up")
        d = Device(self, name, ns, addr)
        d.bridge_port = outer
        d.exec(IP, "link", "set", "lo", "up")
        if not self.delay:
            d.exec(IP, "link", "set", inner, "name", "eth0")
        d.exec(IP, "addr", "add", f"{addr}/24", "dev", "eth0")
        d.exec(IP, "link", "set", "eth0", "up")
        # local_ipv4 needs a route toward the Internet; nothing answers behind it.
        d.exec(IP, "route", "add", "default", "via", self.broker_addr)
        self.devices.append(d)
        return d

    def start_broker(self):
        self.broker, self.broker_log = start_mosquitto(self.br_ns, self.broker_addr, self.broker_port, self.tmp)

    def impair(self, loss_pct):
        """Every device link drops `loss_pct` % of its frames each way (the bridge's own address,
        the broker's, included); `cut` drops all of a device's."""
        per_mille = int(round(loss_pct * 10))
        rules = []
        for hook in ("forward", "input", "output"):
            match = {"forward": ("iifname", "oifname"), "input": ("iifname",), "output": ("oifname",)}[hook]
            lines = [f"    {m} @cut drop" for m in match]
            if per_mille:
                lines += [f"    {m} @lossy numgen random mod 1000 < {per_mille} drop" for m in match]
            rules.append(f"  chain {hook} {{\n    type filter hook {hook} priority 0; policy accept;\n"
                         + "\n".join(lines) + "\n  }")
        ports = ", ".join(f'"{d.bridge_port}"' for d in self.devices)
        self.br("nft", "-f", "-", input="table bridge lablink {\n"
                "  set cut { type ifname; }\n"
                f"  set lossy {{ type ifname; elements = {{ {ports} }} }}\n" + "\n".join(rules) + "\n}\n")

    def cut(self, device, on=True):
        self.br("nft", "add" if on else "delete", "element", "bridge", "lablink", "cut",
                f'{{ "{device.bridge_port}" }}')

    def stop_broker(self):
        if self.broker and self.broker.poll() is None:
            self.broker.terminate()
            self.broker.wait(timeout=10)
        self.broker = None

    def mqtt(self, tool, *args, **kw):
        return self.br(tool, "-h", self.broker_addr, "-p", str(self.broker_port), *args, **kw)

    def retained(self, topic_filter, wait=2):
        """Topic and payload length of every retained message under the filter."""
        r = self.mqtt("mosquitto_sub", "-t", topic_filter, "-v", "--retained-only", "-W", str(wait),
                      "-F", "%t %l", check=False)
        out = []
        for line in r.stdout.splitlines():
            parts = line.split()
            if len(parts) == 2:
                out.append((parts[0], int(parts[1])))
        return out

    def close(self):
        for d in self.devices:
            try:
                d.stop(signal.SIGINT, timeout=8)
            except Exception:
                pass
        self.stop_broker()
        stop_by_pid_files(self.vde_pids)
        for d in self.devices:
            sh(IP, "netns", "del", d.ns, check=False)
        sh(IP, "netns", "del", self.br_ns, check=False)
        shutil.rmtree(self.tmp, ignore_errors=True)


def nat_lab():
    """A lab of devices behind NAT routers (natlab.NatLab)."""
    from natlab import NatLab

    return NatLab()


class Desktop:
    """An X server (Xvfb at :77 or above) with a system-tray host (trayer), for the tray.

    The tray runs in a namespace of its own (`tray_namespace`) and reaches the X server through
    its socket file, which namespaces share."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="tvm-desk-")
        self.xvfb = None
        self.host = None
        for n in range(77 + os.getpid() % 60, 400):
            if os.path.exists(f"/tmp/.X{n}-lock") or os.path.exists(f"/tmp/.X11-unix/X{n}"):
                continue
            r, w = os.pipe()
            proc = subprocess.Popen(["Xvfb", f":{n}", "-displayfd", str(w), "-screen", "0", "1280x800x24",
                                     "-nolisten", "tcp"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            os.close(w)
            got = b""
            with os.fdopen(r, "rb") as f:
                got = f.readline()  # written once the server accepts connections
            if got.strip() == str(n).encode():
                self.xvfb, self.display = proc, f":{n}"
                break
            proc.wait(timeout=5)
        if not self.xvfb:
            raise RuntimeError("no free X display")
        self.env = dict(os.environ, DISPLAY=self.display)

    def x(self, *args, check=True, timeout=10):
        return sh(*args, check=check, env=self.env, timeout=timeout)

    def start_tray_host(self):
        """trayer on the top edge; returns once it owns the tray selection."""
        log = os.path.join(self.tmp, "trayer.log")
        self.host = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                      "--width", "200", "--heighttype", "pixel", "--height", "32"],
                                     env=self.env, stdout=subprocess.DEVNULL, stderr=open(log, "ab"))
        end = time.time() + 10
        while time.time() < end and self.host.poll() is None:
            if "trayer" in self.x("xwininfo", "-root", "-tree", check=False).stdout:
                return
            time.sleep(0.05)
        with open(log, errors="replace") as f:
            raise RuntimeError(f"trayer did not start on {self.display} (exit {self.host.poll()}): {f.read()[-500:]}")

    def stop_tray_host(self):
        if self.host and self.host.poll() is None:
            self.host.kill()
            self.host.wait(timeout=10)
        self.host = None

    def close(self):
        self.stop_tray_host()
        if self.xvfb and self.xvfb.poll() is None:
            self.xvfb.terminate()
            try:
                self.xvfb.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)


def tray_namespace():
    """A namespace "tvd…" with only a loopback, for the tray and its control port."""
    name = f"tvd{os.getpid() % 100000}{int(time.time() * 1000) % 1000:03d}"[:15]
    sh(IP, "netns", "add", name)
    sh(IP, "netns", "exec", name, IP, "link", "set", "lo", "up")
    return name
