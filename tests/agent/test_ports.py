"""The port the real webagent listens on: a stored value that is no port,
and a range where no port can be opened."""
import os
import random
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ektest import free_port, open_log  # noqa: E402

AGENT = None


def store_port(path, text):
    # Written by hand, as the maker's other programs leave it.
    with open(path, "wb") as f:
        f.write(b"\r\n[SOFTWARE\\Ekvaldt\\Brindlecap]\r\nportnum=c(%d)%s\r\n" % (len(text), text))


class PortTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.web = os.path.join(self.dir, "web")
        os.mkdir(self.web)
        self.registry = os.path.join(self.dir, "registry.ini")

    def tearDown(self):
        self.tmp.cleanup()

    def start(self, extra=()):
        log, out = open_log(os.path.join(self.dir, "agent.log"))
        with out:
            proc = subprocess.Popen([AGENT, "--foreground", "--web-root", self.web, "--data-dir",
                                     self.dir, "--registry", self.registry, *extra],
                                    stdout=out, stderr=out)
        return proc, log

    def wait_start(self, proc, log):
        """(listening port or None, exit status or None, log text)."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            log.seek(0)
            text = log.read()
            m = re.search(r"Listening for HTTP requests at address \S*:(\d+)", text)
            if m:
                return int(m.group(1)), None, text
            if proc.poll() is not None:
                log.seek(0)
                return None, proc.returncode, log.read()
            time.sleep(0.05)
        self.fail("agent neither listened nor ended")

    def stop(self, proc, log):
        if proc.poll() is None:
            proc.terminate()
            proc.wait(timeout=30)
        log.close()

    def test_stored_value_that_is_no_port_counts_as_none(self):
        for value in (b"abcde", b"99999", b"0", b"12ab", b"-80", b"123456"):
            with self.subTest(value=value):
                store_port(self.registry, value)
                proc, log = self.start()
                try:
                    port, status, text = self.wait_start(proc, log)
                    shown = value[:6].decode()
                    self.assertIn('webs: stored port "%s" is not a port number from 1 to 65535; '
                                  'using 280' % shown, text)
                    # The default range, which a test may not be allowed to
                    # open (or another program may hold): never a random port.
                    if port is not None:
                        self.assertIn(port, range(280, 286), text)
                    else:
                        self.assertNotEqual(status, 0)
                        self.assertIn("Couldn't open a socket on ports 280 - 285", text)
                finally:
                    self.stop(proc, log)

    def test_stored_port_is_used_without_a_trace(self):
        # The free port may be taken by another test before the agent binds
        # it (it then moves to the next): such a round is tried again.
        for _ in range(5):
            port = free_port()
            store_port(self.registry, str(port).encode())
            proc, log = self.start()
            try:
                listening, _, text = self.wait_start(proc, log)
                self.assertNotIn("stored port", text)
                if listening != port and listening in range(port + 1, port + 6):
                    continue
                self.assertEqual(listening, port, text)
                return
            finally:
                self.stop(proc, log)
        self.fail("the stored port was taken in every round")

    def test_no_port_to_listen_on_ends_with_failure(self):
        # Six ports in a row, below the range the kernel hands out to
        # outgoing connections: there, a busy machine's connections in
        # TIME_WAIT leave few runs of six free. SO_REUSEADDR lets a blocker
        # bind past such leftovers; a listening socket still blocks the agent.
        blockers = []
        rng = random.Random()
        for _ in range(50):
            base = rng.randrange(20000, 32000)
            try:
                for p in range(base, base + 6):
                    s = socket.socket()
                    blockers.append(s)
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    s.bind(("0.0.0.0", p))
                    s.listen(1)
                break
            except OSError:
                for s in blockers:
                    s.close()
                blockers = []
        self.assertEqual(len(blockers), 6, "no six consecutive free ports")
        try:
            proc, log = self.start(["--port", str(base)])
            try:
                port, status, text = self.wait_start(proc, log)
                self.assertIsNone(port, text)
                self.assertEqual(status, 255, text)
                self.assertIn("Couldn't open a socket on ports %d - %d" % (base, base + 5), text)
                self.assertNotIn("runtime error:", text)
                self.assertNotIn("Sanitizer", text)
            finally:
                self.stop(proc, log)
        finally:
            for s in blockers:
                s.close()


if __name__ == "__main__":
    AGENT = sys.argv.pop(1)
    unittest.main(verbosity=2)
