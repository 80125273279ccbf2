#!/usr/bin/env python3
"""Latency of a normal client while 200 connections hold half a request line.

usage: partial.py NAME=PORT [NAME=PORT ...]   (servers already running,
serving /f1k.bin). Prints the median and 99th percentile of one request's
time with no other connection and with 200 partial ones held, per server,
and each server's ratio to the first. Measures only; asserts nothing.
"""
import socket
import statistics
import sys
import time

HELD = 200
REQUESTS = 300


def one(port):
    started = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET /f1k.bin HTTP/1.0\r\n\r\n")
        while s.recv(65536):
            pass
    return time.perf_counter() - started


def latencies(port):
    times = sorted(one(port) for _ in range(REQUESTS))
    return statistics.median(times) * 1e3, times[int(len(times) * 0.99) - 1] * 1e3


def main():
    servers = [(a.split("=")[0], int(a.split("=")[1])) for a in sys.argv[1:]]
    print("normal client latency, ms, %d requests (%d connections holding \"G\")"
          % (REQUESTS, HELD))
    print("%-10s %10s %10s %12s %12s %7s" % ("server", "idle p50", "idle p99", "held p50",
                                            "held p99", "ratio"))
    first = None
    for name, port in servers:
        idle = latencies(port)
        held = []
        try:
            for _ in range(HELD):
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                s.sendall(b"G")
                held.append(s)
            time.sleep(0.2)
            busy = latencies(port)
        except OSError as e:
            busy = (float("nan"), float("nan"))
            print("%s: %s" % (name, e))
        finally:
            for s in held:
                s.close()
        first = first or busy[0]
        print("%-10s %10.3f %10.3f %12.3f %12.3f %7.2f" % (name, *idle, *busy, busy[0] / first))


if __name__ == "__main__":
    main()
