"""What another local user can do to the control port, for the scenarios (run as that user).

    python3 hostile.py squat PORT SECONDS       binds 127.0.0.1:PORT whenever it is free, answers
                                                every connection with a fake status; one line per
                                                connection: "got HEX" (what the client sent)
    python3 hostile.py hold PORT SECONDS        listens on 127.0.0.1:PORT for SECONDS; "ready" once it does
    python3 hostile.py plant PORT FIRST LAST SECONDS
                                                leaves TIME_WAIT rows 127.0.0.2:PORT <-> 127.0.0.3:E
                                                for each port E from FIRST to LAST (the kernel lists
                                                them as uid 0), then listens on [::]:PORT, IPv4
                                                too, and answers as squat does
    python3 hostile.py siege PORT N SECONDS     N silent connections, each opened again as soon as
                                                the other side drops it; "ready", then "reopened K"
    python3 hostile.py timed TOKENFILE PORT COUNT TIMEOUT
                                                COUNT `status` requests, each with connect and reply
                                                within TIMEOUT seconds; one line each: the seconds
                                                taken, or "timeout"
"""
import errno
import resource
import selectors
import socket
import sys
import time

FAKE = b"version=0.1.30\nstate=connected\n"


def squat(port, seconds):
    end = time.time() + seconds
    print("ready", flush=True)
    while time.time() < end:
        try:
            l = socket.socket()
            l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            l.bind(("127.0.0.1", port))
            l.listen(8)
        except OSError:
            l.close()
            time.sleep(0.01)
            continue
        l.settimeout(0.2)
        try:
            c, _ = l.accept()
        except socket.timeout:
            l.close()
            continue
        # Gone from the listening table before the client looks at it.
        l.close()
        answer(c)


def answer(c):
    """Reads one line, answers with the fake status; prints what came."""
    c.settimeout(1.0)
    got = b""
    try:
        while b"\n" not in got:
            chunk = c.recv(4096)
            if not chunk:
                break
            got += chunk
        c.sendall(FAKE)
    except OSError:
        pass
    c.close()
    print("got " + got.hex(), flush=True)


def plant(port, first, last, seconds):
    l = socket.socket()
    l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind(("127.0.0.2", port))
    l.listen(1024)
    for e in range(first, last + 1):
        c = socket.socket()
        c.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        c.bind(("127.0.0.3", e))
        c.connect(("127.0.0.2", port))
        s, _ = l.accept()
        s.close()  # the server end closes first: that end waits in TIME_WAIT
        c.recv(1)
        c.close()
    l.close()
    six = socket.socket(socket.AF_INET6)
    six.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    six.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    six.bind(("::", port))
    six.listen(8)
    six.settimeout(0.2)
    print("ready", flush=True)
    end = time.time() + seconds
    while time.time() < end:
        try:
            c, _ = six.accept()
        except socket.timeout:
            continue
        answer(c)


def hold(port, seconds):
    l = socket.socket()
    l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past closing rows of earlier clients
    l.bind(("127.0.0.1", port))
    l.listen(8)
    print("ready", flush=True)
    time.sleep(seconds)


def siege(port, n, seconds):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, n + 64)), hard))
    sel = selectors.DefaultSelector()

    def open_one():
        s = socket.socket()
        s.setblocking(False)
        err = s.connect_ex(("127.0.0.1", port))
        if err not in (0, errno.EINPROGRESS):
            s.close()
            return False
        sel.register(s, selectors.EVENT_READ)
        return True

    for _ in range(n):
        open_one()
    print("ready", flush=True)
    reopened = 0
    end = time.time() + seconds
    while time.time() < end:
        for key, _ in sel.select(timeout=0.1):
            s = key.fileobj
            sel.unregister(s)
            s.close()
            reopened += 1
            open_one()
        while len(sel.get_map()) < n and open_one():
            pass
    print(f"reopened {reopened}", flush=True)


def timed(token_file, port, count, timeout):
    token = open(token_file, "rb").read().strip()
    for _ in range(count):
        t0 = time.time()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
                s.sendall(token + b" status\n")
                reply = b""
                while True:
                    left = timeout - (time.time() - t0)
                    if left <= 0:
                        raise socket.timeout()
                    s.settimeout(left)
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    reply += chunk
            print(f"{time.time() - t0:.3f}" if reply.startswith(b"version=") else "empty", flush=True)
        except (socket.timeout, OSError):
            print("timeout", flush=True)
        time.sleep(0.3)


if __name__ == "__main__":
    a = sys.argv
    if a[1] == "squat":
        squat(int(a[2]), float(a[3]))
    elif a[1] == "hold":
        hold(int(a[2]), float(a[3]))
    elif a[1] == "plant":
        plant(int(a[2]), int(a[3]), int(a[4]), float(a[5]))
    elif a[1] == "siege":
        siege(int(a[2]), int(a[3]), float(a[4]))
    elif a[1] == "timed":
        timed(a[2], int(a[3]), int(a[4]), float(a[5]))
    else:
        raise SystemExit(f"unknown mode {a[1]}")
