"""Start-up, refusal, detaching and orderly shutdown of the real webagent."""
import os
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ektest import (Agent, HomeTreeTestCase, connect, exchange, free_port,  # noqa: E402
                    pids_with_arg, wait_listening)

AGENT = None


class StartupTest(HomeTreeTestCase):
    def setUp(self):
        super().setUp()
        self.port = free_port()
        self.args = [AGENT, "--port", str(self.port), "--web-root", self.web,
                     "--data-dir", self.dir, "--registry", os.path.join(self.dir, "registry.ini")]

    def tearDown(self):
        for pid in pids_with_arg(self.dir):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        super().tearDown()

    def test_unsupported_platform_is_refused(self):
        env = dict(os.environ, EK_PLATFORM_SUPPORTED="0")
        r = subprocess.run(self.args + ["--foreground"], env=env, capture_output=True, timeout=30)
        self.assertEqual((r.returncode, r.stdout), (255, b""))
        self.assertEqual(r.stderr,
                         b"webagent: This system is either not an EK system or not an EK Ostrane.\n")
        self.assertFalse(wait_listening(self.port, timeout=0.5))

    def test_detaches_and_serves(self):
        started = time.monotonic()
        r = subprocess.run(self.args, capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0)
        self.assertLess(time.monotonic() - started, 10)
        self.assertTrue(wait_listening(self.port), "daemon is not listening")
        pids = pids_with_arg(self.dir)
        self.assertEqual(len(pids), 1)
        # The daemon leads a session of its own, away from the test's terminal.
        self.assertEqual(os.getsid(pids[0]), pids[0])
        os.kill(pids[0], signal.SIGTERM)
        deadline = time.monotonic() + 20
        while pids_with_arg(self.dir) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(pids_with_arg(self.dir), [])

    def test_refused_daemon_launcher_exits_with_the_refusal(self):
        # The refusal comes after the fork: the parent waits for the child's
        # outcome and exits with it and its line, on standard error only.
        env = dict(os.environ, EK_PLATFORM_SUPPORTED="0")
        r = subprocess.run(self.args + ["--log-socket", os.path.join(self.dir, "log")], env=env,
                           capture_output=True, timeout=30)
        self.assertEqual((r.returncode, r.stdout), (255, b""))
        self.assertEqual(r.stderr,
                         b"webagent: This system is either not an EK system or not an EK Ostrane.\n")
        self.assertFalse(wait_listening(self.port, timeout=1.0))

    def test_detached_agent_reports_a_port_range_in_use(self):
        # Every port of the range the agent tries (the port and the five
        # after it) is taken; the parent must say so and exit 255.
        held = []
        for base in range(20000 + os.getpid() % 20000, 65000, 17):
            for s in held:
                s.close()
            held = []
            try:
                for p in range(base, base + 6):
                    s = socket.socket()
                    held.append(s)
                    s.bind(("127.0.0.1", p))
                    s.listen(1)
                break
            except OSError:
                continue
        self.addCleanup(lambda: [s.close() for s in held])
        args = [a for a in self.args]
        args[args.index("--port") + 1] = str(base)
        r = subprocess.run(args + ["--address", "127.0.0.1", "--log-socket", os.path.join(self.dir, "log")],
                           capture_output=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout), (255, b""), r.stderr)
        self.assertEqual(r.stderr, b"webagent: Couldn't open a socket on ports %d - %d\n"
                         % (base, base + 5))
        # The launcher exits once the daemon reported; the daemon's own exit
        # (a sanitizer's leak check, on a loaded machine) may take a moment.
        deadline = time.monotonic() + 20
        while pids_with_arg(self.dir) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(pids_with_arg(self.dir), [])

    def test_stop_signals_end_foreground_agent_with_zero(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                p = subprocess.Popen(self.args + ["--foreground"], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
                try:
                    self.assertTrue(wait_listening(self.port), "agent is not listening")
                    p.send_signal(sig)
                    out, err = p.communicate(timeout=20)
                    self.assertEqual(p.returncode, 0, err.decode(errors="replace"))
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()

    def test_stop_after_serving_documents_ends_cleanly(self):
        """Documents of every kind the agent keeps between requests (a small
        copy, a kept descriptor with its sweep callback), then SIGTERM: the
        exit status is 0, also when the sanitizers look for leaks at exit.
        The sweep's entry must come from the heap for a leak to show (what
        the allocator's arena holds goes with it), so a page first uses the
        arena up and idle connections hold the spare entries."""
        with open(os.path.join(self.web, "small.html"), "w") as f:
            f.write("small\n")
        with open(os.path.join(self.web, "large.html"), "w") as f:
            f.write("x" * 20000 + "\n")
        with open(os.path.join(self.web, "big.asp"), "w") as f:
            f.write('<% s = "' + "x" * 70 + '"; '
                    'for (i = 0; i < 3000; i = i + 1) { write(s); } %>\n')
        # Only a file left alone for a while is kept: a fresh one may still
        # be being written.
        time.sleep(2.5)
        agent = Agent(AGENT, self.web, self.dir)
        idle = []
        try:
            response = exchange(agent.port, b"GET /big.asp HTTP/1.0\r\n\r\n")
            self.assertEqual(response.count(b"x" * 70), 3000)
            idle = [connect(agent.port) for _ in range(8)]
            time.sleep(0.3)
            for target in (b"/large.html", b"/small.html", b"/home.asp") * 2:
                response = exchange(agent.port, b"GET " + target + b" HTTP/1.0\r\n\r\n")
                self.assertRegex(response[:20], rb"^HTTP/1\.[01] 200 ", response[:200])
        finally:
            for s in idle:
                s.close()
            agent.stop_cleanly()

    def test_port_comes_from_the_registry(self):
        # Written by hand, as the maker's other programs leave it.
        registry = os.path.join(self.dir, "registry.ini")
        text = str(self.port).encode()
        with open(registry, "wb") as f:
            f.write(b"\r\n[SOFTWARE\\Ekvaldt\\Brindlecap]\r\nportnum=c(%d)%s\r\n" % (len(text), text))
        args = [a for a in self.args]
        i = args.index("--port")
        del args[i:i + 2]
        p = subprocess.Popen(args + ["--foreground"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_listening(self.port), "agent is not listening on the stored port")
        finally:
            p.terminate()
            p.wait(timeout=20)

    def test_bad_options(self):
        cases = [
            (["--help"], 0),
            (["--version"], 0),
            (["--no-such-option"], 2),
            (["--port", "0"], 2),
            (["--port", "12x"], 2),
            (["--trace-level"], 2),
            (["--script-steps", "0"], 2),
            (["--script-steps", "many"], 2),
            (["--script-memory", "0"], 2),
            (["--script-memory", "16M"], 2),
            (["extra"], 2),
        ]
        for extra, status in cases:
            with self.subTest(args=extra):
                r = subprocess.run([AGENT] + extra, capture_output=True, timeout=30)
                self.assertEqual(r.returncode, status, r.stderr)
                if status == 2:
                    self.assertRegex(r.stderr, rb"^webagent: [^\n]+\nTry 'webagent --help'\n$")


if __name__ == "__main__":
    AGENT = sys.argv.pop(1)
    unittest.main(verbosity=2)
