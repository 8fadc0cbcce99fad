#!/usr/bin/env python3
"""Opens COUNT connections to 127.0.0.1:PORT and sends on each a request
line and one header field of BYTES bytes, never ending the head. Sends as
fast as the server reads, for at most SECONDS; then prints "sent N" (the
bytes the server took in all) and holds the connections until standard
input closes (or HOLD seconds pass).

Usage: slow_heads.py PORT COUNT BYTES SECONDS [HOLD]
"""
import resource
import selectors
import socket
import sys
import time


def main():
    port, count, size, seconds = (int(a) for a in sys.argv[1:5])
    hold = float(sys.argv[5]) if len(sys.argv) > 5 else 600
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 64)), hard))
    head = b"GET / HTTP/1.1\r\nHost: x\r\nX-Filler: "
    sel = selectors.DefaultSelector()
    left = {}
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.setblocking(False)
        left[s] = memoryview(head + b"a" * (size - len(head)))
        sel.register(s, selectors.EVENT_WRITE)
    sent = 0
    deadline = time.monotonic() + seconds
    while left and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            try:
                n = s.send(left[s][:65536])
            except BlockingIOError:
                continue
            sent += n
            left[s] = left[s][n:]
            if not left[s]:
                del left[s]
                sel.unregister(s)
    print("sent", sent, "unfinished", len(left), flush=True)
    # Held until standard input closes.
    sel2 = selectors.DefaultSelector()
    sel2.register(sys.stdin, selectors.EVENT_READ)
    sel2.select(timeout=hold)


main()
