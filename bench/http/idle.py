"""Idle connections against a server.

Memory per idle connection: the server's resident memory with N idle
connections open (each connected, nothing sent), less the memory before,
divided by N; and what is left of it once they are closed.

    idle.py PID PORT N        ->  "per_conn_bytes after_close_bytes"

Holding them while something else runs: opens N idle connections, prints
"held N" once the server has them (its descriptor count has grown by N, or
PID 0: at once), and keeps them open until its standard input closes; then
prints "closed K MS", K the connections the server refused or had dropped
meanwhile, MS the CPU time in milliseconds the holder itself used while it
held them (about 0: it waits, and takes nothing from the clients).

    idle.py --hold PID PORT N
"""
import os
import socket
import sys
import time


def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def settle(pid):
    time.sleep(1.0)
    return rss(pid)


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def connect_all(port, n):
    """Up to n connections: a server that stops accepting ends the count."""
    conns = []
    for _ in range(n):
        try:
            conns.append(socket.create_connection(("127.0.0.1", port), timeout=2))
        except OSError:
            break
    return conns


def dropped(conns):
    """Connections the server has closed: readable at once with nothing."""
    n = 0
    for s in conns:
        s.setblocking(False)
        try:
            if s.recv(1) == b"":
                n += 1
        except BlockingIOError:
            pass
        except OSError:
            n += 1
    return n


def hold(pid, port, n):
    before = open_fds(pid) if pid else 0
    conns = connect_all(port, n)
    deadline = time.time() + 30
    while pid and open_fds(pid) < before + n and time.time() < deadline:
        time.sleep(0.1)
    print("held %d" % len(conns), flush=True)
    t0 = os.times()
    sys.stdin.read()
    t1 = os.times()
    cpu = (t1.user + t1.system - t0.user - t0.system) * 1000
    print("closed %d %d" % (n - len(conns) + dropped(conns), cpu), flush=True)
    for s in conns:
        s.close()


def main():
    if sys.argv[1] == "--hold":
        hold(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
        return
    pid, port, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    before = settle(pid)
    conns = connect_all(port, n)
    # Let the server accept them all.
    held = settle(pid)
    for s in conns:
        s.close()
    after = settle(pid)
    print("%d %d" % ((held - before) // n, after - before))


if __name__ == "__main__":
    main()
