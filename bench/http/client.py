"""Sends N requests for one path, each on its own connection ("Connection:
close") or all on one (--keep-alive), one after the other, and reads every
answer whole.

    client.py PORT PATH N [--keep-alive]
"""
import socket
import sys


def length_of(head):
    for line in head.split(b"\r\n"):
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            return int(v)
    return None


def main():
    port, path, n = int(sys.argv[1]), sys.argv[2].encode(), int(sys.argv[3])
    keep = "--keep-alive" in sys.argv
    req = b"GET " + path + b" HTTP/1.1\r\nHost: bench\r\n" + \
        (b"" if keep else b"Connection: close\r\n") + b"\r\n"
    if not keep:
        for _ in range(n):
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall(req)
                while s.recv(65536):
                    pass
        return
    with socket.create_connection(("127.0.0.1", port)) as s:
        buf = b""
        for _ in range(n):
            s.sendall(req)
            while b"\r\n\r\n" not in buf:
                buf += s.recv(65536)
            head, _, buf = buf.partition(b"\r\n\r\n")
            need = length_of(head)
            while len(buf) < need:
                buf += s.recv(65536)
            buf = buf[need:]


if __name__ == "__main__":
    main()
