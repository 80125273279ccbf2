"""Request bodies against the real webagent: a body whose length is not
beyond doubt is refused and ends the connection, so that a request hidden in
it never runs; a body dripped below the minimum rate ends with 408, while a
slow but steady one is read whole and everyone else is served meanwhile."""
import os
import select
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ektest import Agent, AgentTestCase, connect, exchange, read_all  # noqa: E402

AGENT = None
GRACE = 2  # --request-timeout of the agent here, seconds
WINDOW = 10  # the span the minimum body rate is measured over, seconds
HIDDEN = b"GET /hidden.txt HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"
HIDDEN_TEXT = b"hidden request ran"


def post(target, length_lines, body, proto=b"HTTP/1.1", extra=b""):
    return (b"POST " + target + b" " + proto + b"\r\nHost: h\r\n" + extra + length_lines +
            b"\r\n" + body)


class RequestBodyTest(AgentTestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        web = os.path.join(cls.tmp.name, "web")
        os.mkdir(web)
        for name, content in {"a.txt": b"hello\n", "hidden.txt": HIDDEN_TEXT + b"\n"}.items():
            with open(os.path.join(web, name), "wb") as f:
                f.write(content)
        cls.start_agent(AGENT, web, cls.tmp.name,
                        extra=["--keep-alive", "--request-timeout", str(GRACE)])

    def answers_to_the_close(self, request):
        """Everything the agent sends until it closes, and the seconds it took."""
        started = time.monotonic()
        with connect(self.port, timeout=20) as s:
            s.sendall(request)
            return read_all(s), time.monotonic() - started

    # ---- a body of unclear length never smuggles a request ---------------------

    def test_unclear_lengths_are_refused_and_close(self):
        # Each body starts with as many bytes as a reader taking the value
        # as far as it looks like a number would take, then a request.
        cases = [
            (b"Content-Length: -1\r\n", 0, b"400"),
            (b"Content-Length: -0\r\n", 0, b"400"),
            (b"Content-Length: +0\r\n", 0, b"400"),
            (b"Content-Length: 0x10\r\n", 0, b"400"),
            (b"Content-Length: 12abc\r\n", 12, b"400"),
            (b"Content-Length: 5, 500\r\n", 5, b"400"),
            (b"Content-Length: 5 5\r\n", 5, b"400"),
            (b"Content-Length:\r\n", 0, b"400"),
            (b"Content-Length: \r\n", 0, b"400"),
            (b"Content-Length: 5\r\nContent-Length: 5x\r\n", 5, b"400"),
            (b"Content-Length: 70000\r\n", 0, b"413"),
            (b"Content-Length: 99999999999999999999999\r\n", 0, b"413"),
            (b"Content-\rLength: 5\r\n", 5, b"400"),
            (b"Content-Length: 5\r\x000\r\n", 5, b"400"),
            (b"Content-Length: 5\x000\r\n", 5, b"400"),
            (b"X-Pad: a\x00b\r\nContent-Length: 5\r\n", 5, b"400"),
            (b"X-Pad: a\rb\r\nContent-Length: 5\r\n", 5, b"400"),
        ]
        ways = [(b"HTTP/1.1", b""), (b"HTTP/1.1", b"Connection: close\r\n"),
                (b"HTTP/1.0", b"Connection: keep-alive\r\n"), (b"HTTP/1.0", b"")]
        for lines, pad, code in cases:
            for proto, extra in ways:
                with self.subTest(lines=lines, proto=proto, extra=extra):
                    request = post(b"/a.txt", lines, b"p" * pad + HIDDEN, proto, extra)
                    answer, took = self.answers_to_the_close(request)
                    self.assertLess(took, 10)
                    self.assertEqual(answer.count(b"HTTP/1."), 1, answer)
                    self.assertNotIn(HIDDEN_TEXT, answer)
                    self.assertTrue(answer.startswith(b"HTTP/1.1 " + code + b" "), answer[:60])
                    self.assertIn(b"\r\nConnection: close\r\n", answer)

    def test_cgi_body_past_its_own_limit(self):
        # A CGI program may be posted far more than a form, but not more
        # than its limit (16 MiB).
        for length, code in [(16 * 1024 * 1024 + 1, b"413"), (70000, b"404")]:
            with self.subTest(length=length):
                request = post(b"/cgi-bin/x", b"Content-Length: %d\r\n" % length,
                               b"" if code == b"413" else b"v" * length + HIDDEN)
                answer, _ = self.answers_to_the_close(request)
                self.assertTrue(answer.startswith(b"HTTP/1.1 " + code + b" "), answer[:60])
                self.assertEqual(answer.count(b"HTTP/1."), 1)

    def test_plain_lengths_keep_the_connection(self):
        # Digits with optional blanks around them, and repeated equal values,
        # frame the body: the request after it is the connection's next one.
        for lines in [b"Content-Length: 5\r\n", b"Content-Length:5\r\n",
                      b"Content-Length: \t5 \t\r\n", b"Content-Length: 005\r\n",
                      b"Content-Length: 5\r\nContent-Length: 5\r\n",
                      b"Content-Length: 5\r\ncontent-length: 05\r\n"]:
            with self.subTest(lines=lines):
                answer, _ = self.answers_to_the_close(post(b"/a.txt", lines, b"a=1&b" + HIDDEN))
                self.assertEqual(answer.count(b"HTTP/1.0 200 OK"), 2, answer)
                self.assertIn(HIDDEN_TEXT, answer)

    # ---- a dripped body is bounded by a minimum rate ---------------------------

    def drip(self, s, piece, every, length, limit):
        """Sends piece every `every` seconds until length bytes went or the
        agent closes; (what it answered, seconds from the header, bytes sent)."""
        started = time.monotonic()
        sent = 0
        answer = b""
        next_at = started
        while time.monotonic() - started < limit:
            if sent < length and time.monotonic() >= next_at:
                try:
                    s.sendall(piece[:length - sent])
                    sent += min(len(piece), length - sent)
                except OSError:
                    sent = length  # the agent closed its end
                next_at += every
            ready, _, _ = select.select([s], [], [], 0.05)
            if ready:
                try:
                    b = s.recv(65536)
                except ConnectionResetError:
                    b = b""
                if not b:
                    return answer, time.monotonic() - started, sent
                answer += b
        self.fail("the connection was still open after %d s (%d bytes sent)" % (limit, sent))

    def test_dripped_body_ends_with_408(self):
        slack = 8
        for proto in [b"HTTP/1.1", b"HTTP/1.0"]:
            with self.subTest(proto=proto):
                with connect(self.port, timeout=60) as s:
                    s.sendall(post(b"/a.txt", b"Content-Length: 1000\r\n", b"", proto))
                    answer, took, sent = self.drip(s, b"x", 0.5, 1000, GRACE + WINDOW + slack)
                self.assertTrue(answer.startswith(b"HTTP/1.1 408 "), answer[:60])
                self.assertIn(b"Request body too slow", answer)
                self.assertIn(b"\r\nConnection: close\r\n", answer)
                self.assertEqual(answer.count(b"HTTP/1."), 1)
                self.assertGreater(took, GRACE - 0.5)
                self.assertLess(took, GRACE + WINDOW + slack)

    def test_slow_steady_body_is_read_whole(self):
        # 2000 bytes a second for 6 s, three times the grace: never cut.
        length = 12000
        with connect(self.port, timeout=60) as s:
            s.sendall(post(b"/a.txt", b"Content-Length: %d\r\n" % length, b"",
                           extra=b"Connection: close\r\n"))
            answer, took, sent = self.drip(s, b"y" * 200, 0.1, length, 60)
        self.assertEqual(sent, length)
        self.assertGreater(took, 3 * GRACE - 1)
        self.assertTrue(answer.startswith(b"HTTP/1.0 200 OK"), answer[:60])
        self.assertTrue(answer.endswith(b"\r\n\r\nhello\n"), answer[-60:])

    def test_others_are_served_while_a_body_drips(self):
        # Another client is answered at once, all the while a body drips and
        # until the agent ends it.
        served = 0
        with connect(self.port, timeout=60) as s:
            s.sendall(post(b"/a.txt", b"Content-Length: 1000\r\n", b"x"))
            started = time.monotonic()
            answer = b""
            while time.monotonic() - started < GRACE + WINDOW + 8:
                ready, _, _ = select.select([s], [], [], 0)
                if ready:
                    answer = read_all(s)
                    break
                try:
                    s.send(b"x")
                except OSError:
                    pass  # closed: read at the next turn
                begun = time.monotonic()
                got = exchange(self.port, b"GET /a.txt HTTP/1.0\r\n\r\n")
                self.assertLess(time.monotonic() - begun, 2)
                self.assertTrue(got.endswith(b"\r\n\r\nhello\n"), got)
                served += 1
                time.sleep(0.3)
        self.assertTrue(answer.startswith(b"HTTP/1.1 408 "), answer[:60])
        self.assertGreater(served, 3)

    def test_no_minimum_rate_when_asked(self):
        # --min-body-rate 0: a body that keeps coming, however slowly, is
        # bounded by the idle time alone.
        data = tempfile.mkdtemp(dir=self.tmp.name)
        agent = Agent(AGENT, os.path.join(self.tmp.name, "web"), data,
                      extra=["--request-timeout", str(GRACE), "--min-body-rate", "0"])
        try:
            with connect(agent.port, timeout=60) as s:
                s.sendall(post(b"/a.txt", b"Content-Length: 12\r\n", b""))
                answer, took, sent = self.drip(s, b"z", 0.5, 12, 30)
            self.assertEqual(sent, 12)
            self.assertGreater(took, GRACE + 2)
            self.assertTrue(answer.endswith(b"\r\n\r\nhello\n"), answer[-60:])
        finally:
            agent.stop_cleanly()
        for bad in ["-1", "x", "5k", ""]:
            with self.subTest(bad=bad):
                r = subprocess.run([AGENT, "--foreground", "--min-body-rate", bad],
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual(r.returncode, 2, r.stderr)

if __name__ == "__main__":
    AGENT = sys.argv.pop(1)
    unittest.main()
