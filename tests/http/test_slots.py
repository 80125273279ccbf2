"""Slow clients against the connection slots of the real webagent, run with
the descriptor limit a service gets by default (1024) and the default
connection cap derived from it: the cap per client address, and room made
for a new client by closing the connections that wait longest (slow
headers, slow bodies, readers that take nothing), from one address and from
many. Attackers use the loopback addresses 127.0.0.10 and up, the normal
client 127.0.0.1."""
import errno
import os
import re
import resource
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ektest import free_port, open_log, read_all  # noqa: E402

AGENT = None
DESCRIPTORS = 1024
CAP = 32                # the default per-address cap
ATTACKERS = 40          # addresses
PER_ATTACKER = 25       # connections each: under the cap, 1000 in all
PROBE_BOUND = 1.0       # seconds a normal client may wait for its answer
PROBING = 4.0           # seconds of probes while an attack runs
# The document slow readers ask for: more than the kernel's send buffer
# takes (on loopback it grows to 4 MiB for a peer that reads nothing).
BIG = 8 << 20
# Each slow reader holds that send buffer, so the readers run against an
# agent with fewer descriptors (and so fewer slots: 48) than the others,
# lest the attack press on the memory of the machine's TCP as a whole.
READER_DESCRIPTORS = 64
READERS = (10, 10)      # addresses, connections each

SLOW_KINDS = {
    "headers": b"GET /a.txt HTTP/1.0\r\nX-Slow: ",
    "body": b"POST /goform/formTest HTTP/1.0\r\nContent-Length: 60000\r\n\r\nname=",
    "reader": b"GET /big.bin HTTP/1.0\r\n\r\n",
    # Answered, then kept open for a next request that never comes.
    "kept": b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n",
}
# What the agent runs with for a kind (kept connections: idle for an hour).
KIND_OPTIONS = {"kept": ["--keep-alive", "--keep-alive-idle", "3600"]}


def body(response):
    return response.partition(b"\r\n\r\n")[2]


def connect_from(source, port, timeout=10, small_window=False):
    s = socket.socket()
    if small_window:
        # Set before the connect, so that the window the agent sees is small.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.settimeout(timeout)
    # The port is chosen at the connect, as for any client, and leaves a
    # server that binds it with SO_REUSEADDR free to: the thousands held
    # here must not take the ports other tests are about to listen on.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IP, getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24), 1)
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        raise
    return s


def state(s):
    """'closed' (the agent closed it), 'data' (an answer waits) or 'open'."""
    timeout = s.gettimeout()
    s.setblocking(False)
    try:
        b = s.recv(1, socket.MSG_PEEK)
    except BlockingIOError:
        return "open"
    except OSError:
        return "closed"
    finally:
        s.settimeout(timeout)
    return "data" if b else "closed"


class Attack(threading.Thread):
    """Keeps `total` slow connections of one kind open from the addresses
    given, in turn: one the agent closes is opened again, as an attacker
    would; readers, whose close cannot be told without reading, are
    replaced a few at a time instead."""

    def __init__(self, port, kind, sources, total):
        super().__init__(daemon=True)
        self.port, self.kind, self.sources, self.total = port, kind, sources, total
        self.socks = []
        self.stop = threading.Event()
        self.opened = 0
        self.next_source = 0
        self.ready = threading.Event()

    def open_one(self):
        source = self.sources[self.next_source % len(self.sources)]
        self.next_source += 1
        try:
            s = connect_from(source, self.port, small_window=self.kind == "reader")
        except OSError:
            return
        try:
            s.sendall(SLOW_KINDS[self.kind])
        except OSError:
            s.close()
            return
        s.setblocking(False)
        self.socks.append(s)
        self.opened += 1

    def run(self):
        for _ in range(2 * self.total):
            if len(self.socks) >= self.total or self.stop.is_set():
                break
            self.open_one()
        self.ready.set()
        while not self.stop.is_set():
            if self.kind == "reader":
                self.socks.pop(0).close()
                self.open_one()
                time.sleep(0.1)
                continue
            # poll, not select: the descriptors run past select's 1024.
            poller = select.poll()
            by_fd = {}
            for s in self.socks:
                poller.register(s, select.POLLIN)
                by_fd[s.fileno()] = s
            readable = [by_fd[fd] for fd, _ in poller.poll(50)]
            closed = []
            for s in readable:
                try:
                    if s.recv(65536):
                        continue  # an answer: the connection stays
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                self.socks.remove(s)
                s.close()
                closed.append(s)
            # Opened again at a bounded rate (about 200 a second): enough to
            # take the slots made free, without a race with the agent that
            # would take the machine's time from everyone.
            for _ in range(10):
                if len(self.socks) >= self.total:
                    break
                self.open_one()

    def end(self):
        self.stop.set()
        self.join(30)
        for s in self.socks:
            s.close()


class SteadyReader(threading.Thread):
    """A client that takes a large answer slowly but steadily while the
    attack runs (16 KiB each 50 ms, far less than the send buffer holds),
    then the rest at once: it is no slot-holder, and never cut."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.got = b""

    def run(self):
        with connect_from("127.0.0.5", self.port, timeout=30) as s:
            s.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
            chunks = []
            slow_until = time.monotonic() + PROBING
            try:
                while True:
                    slow = time.monotonic() < slow_until
                    b = s.recv(16384 if slow else 65536)
                    if not b:
                        break
                    chunks.append(b)
                    if slow:
                        time.sleep(0.05)
            except OSError:
                pass
            self.got = b"".join(chunks)


class SlotTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 4000:
            raise unittest.SkipTest("the tests need 4000 descriptors")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 4000), hard))
        cls.tmp = tempfile.TemporaryDirectory()
        root = cls.tmp.name
        cls.web = os.path.join(root, "web")
        os.mkdir(cls.web)
        with open(os.path.join(cls.web, "a.txt"), "wb") as f:
            f.write(b"hello\n")
        with open(os.path.join(cls.web, "big.bin"), "wb") as f:
            f.write(b"b" * BIG)
        # Unchanged long enough to be kept: every reader shares one
        # descriptor, and the probe's document costs none.
        time.sleep(2.2)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    starts = 0

    def start(self, extra=(), descriptors=DESCRIPTORS):
        """The agent, limited to that many descriptors; the port it reports
        (the free one asked for may have been taken meanwhile). self.stop
        ends it, as the test's end does."""
        SlotTest.starts += 1
        log, out = open_log(os.path.join(self.tmp.name, "agent%d.log" % SlotTest.starts))
        port = free_port()

        def limited():
            resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))

        with out:
            proc = subprocess.Popen(
                [AGENT, "--foreground", "--port", str(port), "--web-root", self.web,
                 "--data-dir", self.tmp.name, "--registry",
                 os.path.join(self.tmp.name, "registry.ini"), *extra],
                stdout=out, stderr=out, preexec_fn=limited)

        def stop():
            if log.closed:
                return
            proc.terminate()
            rc = proc.wait(timeout=30)
            log.seek(0)
            text = log.read()
            log.close()
            self.assertEqual(rc, 0, text)
            for mark in ("AddressSanitizer", "LeakSanitizer", "runtime error:"):
                self.assertNotIn(mark, text)

        self.addCleanup(stop)
        self.stop = stop
        deadline = time.monotonic() + 30
        while True:
            log.seek(0)
            m = re.search(r"Listening for HTTP requests at address \S*:(\d+)", log.read())
            if m:
                break
            self.assertIsNone(proc.poll())
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)
        self.proc = proc
        return int(m.group(1))

    def probe(self, port, source="127.0.0.1"):
        """A normal request; its time, asserting its answer."""
        started = time.monotonic()
        with connect_from(source, port, timeout=10) as s:
            s.sendall(b"GET /a.txt HTTP/1.0\r\n\r\n")
            got = read_all(s)
        self.assertEqual(body(got), b"hello\n", got[:200])
        return time.monotonic() - started

    def probe_throughout(self, port, seconds):
        """Probes one after another for a while, each answered in time."""
        end = time.monotonic() + seconds
        times = []
        while time.monotonic() < end:
            times.append(self.probe(port))
            time.sleep(0.1)
        self.assertLess(max(times), PROBE_BOUND, times)
        return times

    def agent_sockets(self):
        fds = "/proc/%d/fd" % self.proc.pid
        n = 0
        for fd in os.listdir(fds):
            try:
                n += os.readlink(os.path.join(fds, fd)).startswith("socket:")
            except OSError:
                pass
        return n

    def wait_settled(self, at_most):
        """Until the agent holds at most `at_most` sockets again."""
        deadline = time.monotonic() + 30
        while self.agent_sockets() > at_most:
            self.assertLess(time.monotonic(), deadline, "the agent kept closed connections")
            time.sleep(0.1)

    # ---- the cap per address ------------------------------------------------

    def test_thirty_third_connection_from_one_address_is_closed_unread(self):
        port = self.start()
        held = [connect_from("127.0.0.2", port) for _ in range(CAP)]
        try:
            self.probe(port)  # the loop has taken the 32 by now
            extra = connect_from("127.0.0.2", port)
            extra.sendall(b"GET /a.txt HTTP/1.0\r\n\r\n")
            self.assertEqual(read_all(extra), b"")  # closed, nothing answered
            extra.close()
            self.assertEqual([state(s) for s in held], ["open"] * CAP)
            self.probe(port, "127.0.0.3")  # another address is served
            # A slot given back is a slot to take.
            held.pop().close()
            deadline = time.monotonic() + 10
            while True:
                with connect_from("127.0.0.2", port) as s:
                    s.sendall(b"GET /a.txt HTTP/1.0\r\n\r\n")
                    if body(read_all(s)) == b"hello\n":
                        break
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.1)
        finally:
            for s in held:
                s.close()

    def test_zero_lifts_the_cap(self):
        port = self.start(["--max-connections-per-address", "0"])
        held = [connect_from("127.0.0.2", port) for _ in range(100)]
        try:
            self.probe(port)
            self.probe(port, "127.0.0.2")
            self.assertEqual([state(s) for s in held], ["open"] * 100)
        finally:
            for s in held:
                s.close()

    def test_slow_clients_from_one_address_are_held_to_the_cap(self):
        port = self.start()
        for kind in SLOW_KINDS:
            if kind in KIND_OPTIONS:
                continue
            with self.subTest(kind=kind):
                socks = []
                try:
                    for _ in range(200):
                        s = connect_from("127.0.0.2", port, small_window=kind == "reader")
                        s.sendall(SLOW_KINDS[kind])
                        socks.append(s)
                    self.probe_throughout(port, 1.0)
                    held = "data" if kind == "reader" else "open"
                    deadline = time.monotonic() + 10
                    while True:
                        states = [state(s) for s in socks]
                        if states.count("closed") == 200 - CAP or time.monotonic() > deadline:
                            break
                        time.sleep(0.1)
                    self.assertEqual(states.count(held), CAP, states)
                    self.assertEqual(states.count("closed"), 200 - CAP)
                finally:
                    for s in socks:
                        s.close()
                self.wait_settled(8)

    # ---- room made for a new client -----------------------------------------

    def test_slow_clients_from_many_addresses_leave_room_for_a_new_one(self):
        for kind in SLOW_KINDS:
            with self.subTest(kind=kind):
                reader = kind == "reader"
                descriptors = READER_DESCRIPTORS if reader else DESCRIPTORS
                port = self.start(KIND_OPTIONS.get(kind, ()), descriptors=descriptors)
                addresses, each = READERS if reader else (ATTACKERS, PER_ATTACKER)
                sources = ["127.0.0.%d" % (10 + i) for i in range(addresses)]
                attack = Attack(port, kind, sources, addresses * each)
                attack.start()
                try:
                    self.assertTrue(attack.ready.wait(60))
                    # Readers become room to make once they have taken
                    # nothing for a second.
                    time.sleep(1.5)
                    # The attack does take nearly every slot (the cap is
                    # three quarters of the descriptors).
                    self.assertGreater(self.agent_sockets(), descriptors * 3 // 4 * 8 // 10)
                    steady = SteadyReader(port) if reader else None
                    if steady:
                        steady.start()
                    self.probe_throughout(port, PROBING)
                    self.assertTrue(attack.is_alive())
                    if steady:
                        steady.join(60)
                        self.assertEqual(len(body(steady.got)), BIG)
                finally:
                    attack.end()
                    self.stop()


def loopback_aliases_work():
    try:
        with socket.socket() as s:
            s.bind(("127.0.0.2", 0))
        return True
    except OSError as e:
        return e.errno != errno.EADDRNOTAVAIL


if __name__ == "__main__":
    AGENT = sys.argv.pop(1)
    if not loopback_aliases_work():
        print("loopback addresses beyond 127.0.0.1 cannot be bound here")
        sys.exit(1)
    unittest.main(verbosity=2)
