#!/usr/bin/env python3
"""A stand-in for the daemon's control port.

    control_server.py PORT TOKEN_FILE SCRIPT_FILE RECORD_FILE

Listens on 127.0.0.1:PORT, one connection at a time. A request whose token differs from the
token file's gets "ERR bad token"; otherwise the reply is the script file's entry for the word
(a JSON object word -> reply text, read anew for every request; "ERR unknown command" when
absent); the reply "HANG" holds the connection for a minute without an answer. Connections are
served each on a thread of its own. Every request is appended to the record file as one JSON
line {"ok", "word", "arg"}. Prints "ready" once it listens."""

import json
import socket
import sys
import threading
import time

record_lock = threading.Lock()


def serve(c, token_file, script_file, record_file):
    c.settimeout(3)
    data = b""
    try:
        while b"\n" not in data and len(data) < 1 << 20:
            chunk = c.recv(65536)
            if not chunk:
                break
            data += chunk
    except OSError:
        c.close()
        return
    line = data.split(b"\n", 1)[0].decode("utf-8", "replace").strip()
    tok, _, rest = line.partition(" ")
    word, _, arg = rest.partition(" ")
    with open(token_file) as f:
        good = tok == f.read().strip()
    if not good:
        reply = "ERR bad token"
    else:
        with open(script_file) as f:
            reply = json.load(f).get(word, "ERR unknown command")
    with record_lock, open(record_file, "a") as f:
        f.write(json.dumps({"ok": good, "word": word, "arg": arg}) + "\n")
    if reply == "HANG":
        time.sleep(60)
    try:
        c.sendall(reply.encode() + b"\n")
    except OSError:
        pass
    c.close()


def main():
    port, token_file, script_file, record_file = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(16)
    print("ready", flush=True)
    while True:
        c, _ = s.accept()
        threading.Thread(target=serve, args=(c, token_file, script_file, record_file), daemon=True).start()

if __name__ == "__main__":
    main()
