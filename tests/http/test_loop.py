"""The event loop under clients that send half a request, stop reading, or
hold every descriptor: the real webagent keeps answering everyone else."""
import os
import resource
import select
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ektest import Agent, AgentTestCase, connect, exchange, free_port, open_log, read_all  # noqa: E402

AGENT = None
TIMEOUT = 6  # --request-timeout of the agents here, seconds
PAGE_BYTES = 30 * 1024 * 100
# A server page that writes 3 MB: a 30 KB string, 100 times.
BIG_PAGE = (b'<% s = "abcdefghijklmnopqrstuvwxyz0123";\n'
            b'for (i = 0; i < 10; i++) s = s + s;\n'
            b'for (i = 0; i < 100; i++) write(s); %>')


def body(response):
    return response.partition(b"\r\n\r\n")[2]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_over(pid, seconds):
    before = cpu_seconds(pid)
    time.sleep(seconds)
    return cpu_seconds(pid) - before


def read_log(log):
    log.seek(0)
    return log.read()


def tree(root):
    web = os.path.join(root, "web")
    os.mkdir(web)
    with open(os.path.join(web, "a.txt"), "wb") as f:
        f.write(b"hello\n")
    with open(os.path.join(web, "big.asp"), "wb") as f:
        f.write(BIG_PAGE)
    # 12 MB: more than the system's send buffer holds besides the bound.
    with open(os.path.join(web, "huge.asp"), "wb") as f:
        f.write(BIG_PAGE.replace(b"i < 100", b"i < 400"))
    return web


class LoopTest(AgentTestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.web = tree(cls.tmp.name)
        # The clients here, slow or not, share one address: no cap per
        # address, so that what is tested is the loop alone.
        cls.start_agent(AGENT, cls.web, cls.tmp.name, extra=["--request-timeout", str(TIMEOUT),
                                                             "--max-connections-per-address",
                                                             "0"])

    def test_partial_lines_neither_spin_nor_block_and_time_out_from_the_accept(self):
        partials = [b"G", b"GET /a.txt HTT", b"GET /a.txt HTTP/1.0\r\nHost: x"]
        held = []
        try:
            for i in range(200):
                s = connect(self.port, timeout=60)
                s.sendall(partials[i % len(partials)])
                held.append((s, time.monotonic()))
            # One client drips its request a byte at a time: each byte must
            # not buy it more time.
            drip = connect(self.port, timeout=60)
            drip_started = time.monotonic()
            time.sleep(0.3)
            self.assertLess(cpu_over(self.agent.proc.pid, 1.5), 0.5, "the loop spins")
            for _ in range(3):
                started = time.monotonic()
                self.assertEqual(body(self.get(b"/a.txt")), b"hello\n")
                self.assertLess(time.monotonic() - started, 2)

            open_socks = {s: t for s, t in held}
            open_socks[drip] = drip_started
            closed = {}
            text = b"GET /a.txt HTTP/1.0\r\n" + b"X-Drip: " + b"d" * 200
            sent = 0
            deadline = time.monotonic() + TIMEOUT + 20
            while open_socks and time.monotonic() < deadline:
                if drip in open_socks and sent < len(text):
                    try:
                        drip.send(text[sent:sent + 1])
                        sent += 1
                    except OSError:
                        pass
                ready, _, _ = select.select(list(open_socks), [], [], 0.25)
                for s in ready:
                    try:
                        data = s.recv(4096)
                    except ConnectionResetError:
                        data = b""
                    self.assertEqual(data, b"", "a half request got an answer")
                    closed[s] = time.monotonic() - open_socks.pop(s)
            self.assertEqual(open_socks, {}, "connections outlived the request time-out")
            self.assertIn(drip, closed)
            self.assertGreater(min(closed.values()), TIMEOUT - 1.5)
            self.assertLess(max(closed.values()), TIMEOUT + 5)
        finally:
            for s, _ in held:
                s.close()
            drip.close()
        self.assertEqual(body(self.get(b"/a.txt")), b"hello\n")

    def test_big_page_arrives_whole(self):
        with connect(self.port, timeout=60) as s:
            s.sendall(b"GET /big.asp HTTP/1.0\r\n\r\n")
            got = body(read_all(s))
        self.assertEqual(len(got), PAGE_BYTES)
        self.assertTrue(got.startswith(b"abcdefghijklmnopqrstuvwxyz0123abcdef"))

    def test_clients_that_stop_reading_a_page_do_not_stall_others(self):
        stalled = []
        try:
            for _ in range(20):
                s = connect(self.port, timeout=60)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.sendall(b"GET /big.asp HTTP/1.0\r\n\r\n")
                stalled.append(s)
            time.sleep(0.3)
            for _ in range(5):
                started = time.monotonic()
                self.assertEqual(body(self.get(b"/a.txt")), b"hello\n")
                self.assertLess(time.monotonic() - started, 2)
        finally:
            for s in stalled:
                s.close()


class OutputBoundTest(unittest.TestCase):
    def test_connection_past_its_output_bound_alone_is_dropped(self):
        with tempfile.TemporaryDirectory() as root:
            agent = Agent(AGENT, tree(root), root, extra=["--max-output", "1048576"])
            try:
                s = connect(agent.port, timeout=30)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
                s.sendall(b"GET /huge.asp HTTP/1.0\r\n\r\n")
                time.sleep(1)
                self.assertEqual(body(exchange(agent.port, b"GET /a.txt HTTP/1.0\r\n\r\n")),
                                 b"hello\n")
                got = read_all(s)  # what was sent before the drop, then the end
                s.close()
                self.assertLess(len(got), 4 * PAGE_BYTES)
            finally:
                agent.stop_cleanly()


class DescriptorLimitTest(unittest.TestCase):
    """With few descriptors and many idle clients the loop waits, not spins."""

    def run_case(self, extra):
        with tempfile.TemporaryDirectory() as root:
            web = tree(root)
            log, out = open_log(os.path.join(root, "agent.log"))
            port = free_port()
            limit = 24

            def few_descriptors():
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

            with out:
                proc = subprocess.Popen(
                    [AGENT, "--foreground", "--port", str(port), "--web-root", web, "--data-dir",
                     root, "--registry", os.path.join(root, "registry.ini"),
                     "--max-connections-per-address", "0", *extra],
                    stdout=out, stderr=out, preexec_fn=few_descriptors)
            idle = []
            try:
                deadline = time.monotonic() + 30
                while "Listening" not in read_log(log):
                    self.assertIsNone(proc.poll(), read_log(log))
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.05)
                self.assertEqual(body(exchange(port, b"GET /a.txt HTTP/1.0\r\n\r\n")), b"hello\n")
                for _ in range(40):
                    idle.append(socket.create_connection(("127.0.0.1", port), timeout=30))
                time.sleep(0.5)
                self.assertLess(cpu_over(proc.pid, 2), 0.5, "the loop spins at the limit")
                for s in idle:
                    s.close()
                idle = []
                # Until the agent has seen every idle client go, a request
                # may find no descriptor for its file: that is a 503, and
                # the next attempt is answered.
                started = time.monotonic()
                while True:
                    got = exchange(port, b"GET /a.txt HTTP/1.0\r\n\r\n", timeout=30)
                    if body(got) == b"hello\n":
                        break
                    self.assertIn(b" 503 ", got.split(b"\r\n", 1)[0], got[:200])
                    self.assertLess(time.monotonic() - started, 10)
                    time.sleep(0.1)
            finally:
                for s in idle:
                    s.close()
                proc.terminate()
                rc = proc.wait(timeout=30)
                log.seek(0)
                text = log.read()
                log.close()
            self.assertEqual(rc, 0, text)
            self.assertNotIn("AddressSanitizer", text)

    def test_kept_descriptors_go_first_when_descriptors_run_out(self):
        # Two big documents keep their descriptors; then the agent may open
        # no descriptor more than it holds (cases: or one more). The next
        # connection and the document it asks for are opened in place of
        # the kept ones, at once.
        with tempfile.TemporaryDirectory() as root:
            web = tree(root)
            for name in ("k1.bin", "k2.bin"):
                with open(os.path.join(web, name), "wb") as f:
                    f.write(b"k" * 65536)
            time.sleep(2.2)  # unchanged long enough to be kept
            agent = Agent(AGENT, web, root, ["--max-connections-per-address", "0"])
            fds = "/proc/%d/fd" % agent.proc.pid

            def held():
                return {os.path.basename(os.readlink(os.path.join(fds, fd)))
                        for fd in os.listdir(fds)}

            def settled_fds():
                # The agent's descriptors once they stop changing: a
                # connection just answered may still be open for a moment,
                # and an idle client just connected may not be accepted yet.
                last, deadline = None, time.monotonic() + 10
                while time.monotonic() < deadline:
                    now = sorted(map(int, os.listdir(fds)))
                    if now == last:
                        return now
                    last = now
                    time.sleep(0.2)
                self.fail("the agent's descriptors never settled")

            _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            idle = []
            try:
                for spare in (1, 0):
                    with self.subTest(spare=spare):
                        resource.prlimit(agent.proc.pid, resource.RLIMIT_NOFILE, (hard, hard))
                        for name in (b"k1.bin", b"k2.bin"):
                            got = exchange(agent.port, b"GET /" + name + b" HTTP/1.0\r\n\r\n")
                            self.assertEqual(body(got), b"k" * 65536)
                        self.assertTrue({"k1.bin", "k2.bin"} <= held())
                        # Idle clients fill the gaps below the highest
                        # descriptor, so that exactly `spare` are free.
                        for _ in range(2 * len(os.listdir(fds))):
                            used = settled_fds()
                            if max(used) + 1 == len(used):
                                break
                            idle.append(socket.create_connection(("127.0.0.1", agent.port)))
                        resource.prlimit(agent.proc.pid, resource.RLIMIT_NOFILE,
                                         (max(used) + 1 + spare, hard))
                        started = time.monotonic()
                        got = exchange(agent.port, b"GET /a.txt HTTP/1.0\r\n\r\n")
                        self.assertEqual(body(got), b"hello\n")
                        # Not after the idle kept ones close by themselves.
                        self.assertLess(time.monotonic() - started, 3)  # generous bound
                        self.assertFalse({"k1.bin", "k2.bin"} & held())
            finally:
                for s in idle:
                    s.close()
                agent.stop_cleanly()

    def test_capped_by_default_below_the_descriptor_limit(self):
        self.run_case([])

    def test_accept_out_of_descriptors(self):
        # A cap above what the descriptors allow: accept itself fails.
        self.run_case(["--max-connections", "1000"])


if __name__ == "__main__":
    AGENT = sys.argv.pop(1)
    unittest.main(verbosity=2)
