#!/usr/bin/env python3
"""Holds N keep-alive connections open, each after one completed request.

Usage: idle_conns.py HOST PORT PATH N READY_FILE RELEASE_FILE [MAX_SECONDS]
Writes READY_FILE once all are open, holds them until RELEASE_FILE exists (or
MAX_SECONDS pass), then prints how many the server had closed meanwhile.
"""
import http.client
import os
import resource
import select
import sys
import time


def main():
    host, port, path, n = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    ready, release = sys.argv[5], sys.argv[6]
    max_seconds = float(sys.argv[7]) if len(sys.argv) > 7 else 120.0

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < n + 64:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, n + 64), hard))

    conns = []
    for i in range(n):
        c = http.client.HTTPConnection(host, port, timeout=10)
        c.request("GET", path)
        r = c.getresponse()
        r.read()
        if r.status != 200 or r.will_close:
            sys.exit(f"connection {i}: status {r.status}, will_close={r.will_close}")
        conns.append(c)

    with open(ready, "w") as f:
        f.write(f"{n}\n")

    deadline = time.monotonic() + max_seconds
    while not os.path.exists(release) and time.monotonic() < deadline:
        time.sleep(0.1)

    # An idle keep-alive socket that is readable has been closed by the server.
    closed = 0
    for c in conns:
        r, _, _ = select.select([c.sock], [], [], 0)
        if r:
            closed += 1
    print(f"held={n} closed_by_server={closed}")
    for c in conns:
        c.close()


if __name__ == "__main__":
    main()
