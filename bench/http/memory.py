"""Idle memory of a server and whether it stays flat over cycles of connections.

    memory.py PID PORT CYCLES N  ->  "pss_idle rss_first rss_last rss_max anon_first anon_max"

pss_idle: the server's proportional set size (bytes) before any cycle;
each cycle opens N connections, sends a request for /f1k.bin on each and
reads its answer, closes them all and lets the server settle; rss_first is
its resident size after the first cycle, rss_last after the last, rss_max
the largest after any cycle; anon_first and anon_max the same for its
anonymous pages alone (heap and stacks: what a leak or a kept free list
grows), as the resident size also counts code first run in a later cycle
(all in bytes). A cycle is bounded in time.
"""
import socket
import sys
import time


def field(pid, name, path="status"):
    with open("/proc/%d/%s" % (pid, path)) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1]) * 1024
    return 0


def cycle(port, n, deadline):
    conns = []
    req = b"GET /f1k.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    for _ in range(n):
        if time.monotonic() > deadline:
            break
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError:
            break
        conns.append(s)
    for s in conns:
        try:
            s.sendall(req)
        except OSError:
            pass
    for s in conns:
        try:
            while s.recv(65536):
                pass
        except OSError:
            pass
        s.close()


def main():
    pid, port, cycles, n = (int(a) for a in sys.argv[1:5])
    time.sleep(1.0)
    pss = field(pid, "Pss", "smaps_rollup")
    after = []
    anon = []
    for _ in range(cycles):
        cycle(port, n, time.monotonic() + 120)
        time.sleep(1.0)
        after.append(field(pid, "VmRSS"))
        anon.append(field(pid, "RssAnon"))
    print(pss, after[0], after[-1], max(after), anon[0], max(anon))


main()
