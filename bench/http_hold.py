#!/usr/bin/env python3
"""Opens COUNT connections to 127.0.0.1:PORT, sends one request on each and
reads its answer, then holds them all open and idle.

Prints "held COUNT" once they are all open (or "failed ..." and exits 1),
then holds them until HOLD seconds pass, or sooner when standard input is a
pipe or a terminal and closes (a standard input of /dev/null, as a
background job gets, does not end the hold).
Every wait is bounded: 5 s per socket operation, 120 s in all to open.

Usage: http_hold.py PORT COUNT PATH [HOLD]
"""
import os
import resource
import select
import socket
import stat
import sys
import time


def read_answer(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed before the answer")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed in the body")
        body += chunk
    return head.split(b"\r\n")[0]


def main():
    port, count, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    hold = float(sys.argv[4]) if len(sys.argv) > 4 else 120.0
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode()
    deadline = time.monotonic() + 120
    socks = []
    status = None
    try:
        for _ in range(count):
            if time.monotonic() > deadline:
                raise TimeoutError("opening took longer than 120 s")
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(request)
            status = read_answer(s)
            socks.append(s)
    except Exception as e:  # report and end: the caller reads one line
        print("failed after %d connections: %s" % (len(socks), e), flush=True)
        return 1
    print("held %d %s" % (len(socks), status.decode(errors="replace")), flush=True)
    mode = os.fstat(0).st_mode
    if stat.S_ISFIFO(mode) or os.isatty(0):
        select.select([sys.stdin], [], [], hold)
    else:
        time.sleep(hold)
    return 0


if __name__ == "__main__":
    sys.exit(main())
