"""Memory per idle connection: the server's resident memory with N idle
connections open (each connected, nothing sent), less the memory before,
divided by N; and what is left of it once they are closed.

    idle.py PID PORT N   ->  "per_conn_bytes after_close_bytes"
"""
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


def main():
    pid, port, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    before = settle(pid)
    conns = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        conns.append(s)
    # Let the server accept them all.
    held = settle(pid)
    for s in conns:
        s.close()
    after = settle(pid)
    print("%d %d" % ((held - before) // n, after - before))


if __name__ == "__main__":
    main()
