"""Network namespaces for the scenario tests.

    from netns import Topology, require_root

    require_root()                      # skips the whole file (exit 77) without root
    with Topology() as topo:
        a = topo.namespace("a")         # fresh namespace, loopback up, own TOVMIRA_DIR
        b = topo.namespace("b")
        topo.veth(a, b, "10.0.0.1/24", "10.0.0.2/24")
        a.run(["ping", "-c1", "10.0.0.2"])
        p = a.popen([tovmira, "run", ...])   # killed when the topology closes
        a.data_dir / "revert.state"
    # namespaces, processes and data folders are gone here, also after a failure

Every namespace name carries the test process id, so scenarios may run side by side.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import itertools
import queue
import threading
from pathlib import Path

IP = next((p for p in ("/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip") if os.path.exists(p)), "ip")
_counter = itertools.count()


def require_root():
    """Ends the test run with exit code 77 (skipped) unless namespaces can be made."""
    import pytest

    if os.geteuid() != 0:
        pytest.exit("network-namespace scenarios need root", returncode=77)
    probe = f"tvprobe{os.getpid()}"
    r = subprocess.run([IP, "netns", "add", probe], capture_output=True)
    if r.returncode != 0:
        pytest.exit("cannot create network namespaces: " + r.stderr.decode(errors="replace"), returncode=77)
    subprocess.run([IP, "netns", "del", probe], capture_output=True)


def _short(tag):
    return f"tv{os.getpid() % 100000}{next(_counter)}{tag}"[:15]


class Namespace:
    """One network namespace with its own data folder (TOVMIRA_DIR)."""

    def __init__(self, tag="ns"):
        self.name = _short(tag)
        subprocess.run([IP, "netns", "add", self.name], check=True)
        self.data_dir = Path(tempfile.mkdtemp(prefix=f"tovmira-{self.name}-"))
        os.chmod(self.data_dir, 0o700)
        self._procs = []
        self.run([IP, "link", "set", "lo", "up"])

    def env(self, extra=None):
        e = dict(os.environ)
        e["TOVMIRA_DIR"] = str(self.data_dir)
        if extra:
            e.update(extra)
        return e

    def _wrap(self, args):
        return [IP, "netns", "exec", self.name] + [str(a) for a in args]

    def run(self, args, check=True, timeout=60, env=None, input=None):
        """Runs a command inside; returns CompletedProcess with text stdout/stderr."""
        r = subprocess.run(self._wrap(args), capture_output=True, text=True, timeout=timeout,
                           env=self.env(env), input=input)
        if check and r.returncode != 0:
            raise AssertionError(f"{args} failed ({r.returncode}): {r.stdout}{r.stderr}")
        return r

    def ip(self, *args, check=True):
        return self.run([IP, *args], check=check)

    def popen(self, args, env=None, **kw):
        """Starts a long-running command inside; stdin/stdout pipes, text mode, line-buffered."""
        kw.setdefault("stdin", subprocess.PIPE)
        kw.setdefault("stdout", subprocess.PIPE)
        kw.setdefault("stderr", subprocess.PIPE)
        p = subprocess.Popen(self._wrap(args), env=self.env(env), text=True, bufsize=1, **kw)
        self._procs.append(p)
        _collect(p)
        return p

    def close(self):
        for p in self._procs:
            if p.poll() is None:
                p.kill()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            if p.stdin:
                try:
                    p.stdin.close()
                except OSError:
                    pass
        subprocess.run([IP, "netns", "del", self.name], capture_output=True)
        shutil.rmtree(self.data_dir, ignore_errors=True)


class Topology:
    """Namespaces, veth pairs and bridges, all removed on exit."""

    def __init__(self):
        self.namespaces = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def namespace(self, tag="ns"):
        ns = Namespace(tag)
        self.namespaces.append(ns)
        return ns

    def veth(self, a, b, addr_a=None, addr_b=None, name_a="veth0", name_b="veth1"):
        """A veth pair between namespaces a and b (b may be a itself with distinct names), links up."""
        tmp_a, tmp_b = _short("va"), _short("vb")
        subprocess.run([IP, "link", "add", tmp_a, "type", "veth", "peer", "name", tmp_b], check=True)
        subprocess.run([IP, "link", "set", tmp_a, "netns", a.name, "name", name_a], check=True)
        subprocess.run([IP, "link", "set", tmp_b, "netns", b.name, "name", name_b], check=True)
        for ns, name, addr in ((a, name_a, addr_a), (b, name_b, addr_b)):
            if addr:
                ns.ip("addr", "add", addr, "dev", name)
            ns.ip("link", "set", name, "up")

    def bridge(self, ns, name, members=()):
        """A bridge inside ns with the given interfaces of ns as its ports."""
        ns.ip("link", "add", name, "type", "bridge")
        for m in members:
            ns.ip("link", "set", m, "master", name)
        ns.ip("link", "set", name, "up")

    def close(self):
        for ns in reversed(self.namespaces):
            ns.close()
        self.namespaces = []


def _collect(proc):
    """Background readers: stdout lines into proc.lines (None at EOF), stderr into proc.err_text."""
    proc.lines = queue.Queue()
    proc.err_lines = []

    def out_reader():
        if proc.stdout:
            for line in proc.stdout:
                proc.lines.put(line.rstrip("\n"))
        proc.lines.put(None)

    def err_reader():
        if proc.stderr:
            for line in proc.stderr:
                proc.err_lines.append(line)

    for fn in (out_reader, err_reader):
        threading.Thread(target=fn, daemon=True).start()


def err_text(proc):
    return "".join(proc.err_lines)


def read_line(proc, timeout=15):
    """The next stdout line of a popen'd process (without its line end), or None after timeout/EOF."""
    try:
        return proc.lines.get(timeout=timeout)
    except queue.Empty:
        return None


def wait_for_line(proc, prefix, timeout=15):
    """Reads lines until one starts with prefix; returns it, or raises with what was read."""
    import time

    seen = []
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        line = read_line(proc, max(0.1, end - time.monotonic()))
        if line is None:
            break
        seen.append(line)
        if line.startswith(prefix):
            return line
    err = err_text(proc)
    raise AssertionError(f"no line starting {prefix!r}; got {seen!r} {err}")


def kill(proc, sig=signal.SIGKILL):
    proc.send_signal(sig)
    proc.wait(timeout=10)
