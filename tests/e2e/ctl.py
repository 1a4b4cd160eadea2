"""A small client of the daemon's control port for the scenarios.

    python3 ctl.py send TOKENFILE COMMAND...   prints the reply as the daemon sent it
    python3 ctl.py then TOKENFILE FIRST SECOND  both connected first; SECOND sent as soon as the
                                               reply to FIRST is in; prints both replies, NUL between
    python3 ctl.py raw HEX                     sends these bytes, prints the reply
    python3 ctl.py trickle TOKENFILE COMMAND SECONDS   one byte every SECONDS
    python3 ctl.py idle N SECONDS              holds N silent connections open
    python3 ctl.py flood BYTES                 that many bytes without a line feed

Runs inside a device's namespace (`ip netns exec`); the port is 47820 unless CTL_PORT says.
Exit code 0 when a reply ended by the daemon closing arrived, 3 when the connection was closed
without any reply, 4 on a time-out.
"""
import binascii
import os
import socket
import sys
import time

PORT = int(os.environ.get("CTL_PORT", "47820"))


def b64(text):
    """A settings text (str, or bytes as they are) as `setcfg` takes it."""
    data = text if isinstance(text, bytes) else text.encode()
    return binascii.b2a_base64(data, newline=False).decode()


def fields(reply):
    """The key=value lines of a `status` reply."""
    return dict(line.split("=", 1) for line in reply.splitlines() if "=" in line)


def wait_state(dev, want, timeout=20):
    """Polls `status` of a meshlab device until its state is `want`; (fields, states seen)."""
    end = time.time() + timeout
    seen = []
    while time.time() < end:
        st = fields(dev.request("status"))
        seen.append(st.get("state"))
        if st.get("state") == want:
            return st, seen
        time.sleep(0.1)
    raise AssertionError(f"{dev.name}: never {want}: {seen[-5:]} {dev.log()[-2000:]}")


def connect(timeout=10):
    return socket.create_connection(("127.0.0.1", PORT), timeout=timeout)


def read_reply(s, timeout=10):
    s.settimeout(timeout)
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk
    except ConnectionResetError:
        return data


def exchange(raw, timeout=10):
    with connect(timeout) as s:
        s.sendall(raw)
        return read_reply(s, timeout)


def token(path):
    try:
        with open(path, "rb") as f:
            return f.read().strip()
    except OSError:
        return b""


def emit(reply):
    sys.stdout.buffer.write(reply)
    sys.stdout.flush()
    return 0 if reply else 3


def main(argv):
    mode = argv[1]
    try:
        if mode == "send":
            return emit(exchange(token(argv[2]) + b" " + " ".join(argv[3:]).encode() + b"\n"))
        if mode == "then":
            # The second connection waits in the backlog, so the daemon takes it on its very
            # next turn: nothing but the first reply lies between the two requests.
            tok = token(argv[2])
            with connect() as first, connect() as second:
                first.sendall(tok + b" " + argv[3].encode() + b"\n")
                one = read_reply(first)
                second.sendall(tok + b" " + argv[4].encode() + b"\n")
                two = read_reply(second)
            return emit(one + b"\0" + two)
        if mode == "raw":
            return emit(exchange(binascii.unhexlify(argv[2])))
        if mode == "trickle":
            line = token(argv[2]) + b" " + argv[3].encode() + b"\n"
            with connect() as s:
                try:
                    for b in line:
                        s.sendall(bytes([b]))
                        time.sleep(float(argv[4]))
                except (BrokenPipeError, ConnectionResetError):
                    pass
                return emit(read_reply(s))
        if mode == "idle":
            conns = [connect() for _ in range(int(argv[2]))]
            print("ready", flush=True)
            time.sleep(float(argv[3]))
            closed = 0
            for c in conns:
                c.settimeout(0.5)
                try:
                    if c.recv(1) == b"":
                        closed += 1
                except (socket.timeout, ConnectionResetError):
                    pass
            print(f"closed {closed}", flush=True)
            return 0
        if mode == "flood":
            with connect() as s:
                try:
                    s.sendall(b"a" * int(argv[2]))
                except (BrokenPipeError, ConnectionResetError):
                    pass
                return emit(read_reply(s))
    except socket.timeout:
        return 4
    raise SystemExit(f"unknown mode {mode}")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
