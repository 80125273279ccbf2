"""Persistent connections of the real webagent (--keep-alive): pipelined
requests answered in order with their lengths, HTTP/1.0 keep-alive, the
idle limit, the cap on requests, and the answers that still close."""
import os
import re
import shutil
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ektest import Agent, connect, read_all  # noqa: E402

AGENT = None
HOST = b"Host: k.test\r\n"


def get(path, proto=b"HTTP/1.1", extra=b"", method=b"GET"):
    return method + b" " + path + b" " + proto + b"\r\n" + HOST + extra + b"\r\n"


def read_answer(s, buf, is_head=False):
    """One answer framed by its Content-length (or by the close): (status,
    headers as a dict of lower-case names, body, rest of buf)."""
    # Some of the agent's own headers end their lines with a bare LF.
    while not re.search(b"\n\r?\n", buf):
        b = s.recv(65536)
        if not b:
            raise AssertionError("closed before a header: %r" % buf)
        buf += b
    end = re.search(b"\n\r?\n", buf)
    head, buf = buf[:end.start()], buf[end.end():]
    lines = head.decode("latin-1").replace("\r\n", "\n").split("\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    if "content-length" in headers:
        need = 0 if is_head else int(headers["content-length"])
        while len(buf) < need:
            b = s.recv(65536)
            if not b:
                raise AssertionError("closed inside a body")
            buf += b
        return lines[0], headers, buf[:need], buf[need:]
    return lines[0], headers, buf + read_all(s), b""


def closed(s, timeout):
    s.settimeout(timeout)
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


class KeepAliveTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.web = os.path.join(cls.tmp.name, "web")
        os.makedirs(os.path.join(cls.web, "sub"))
        cls.big = os.urandom(1 << 20)
        files = {"a.txt": b"hello\n", "empty.html": b"", "big.bin": cls.big,
                 "page.asp": b"<p><% write(QUERY_STRING); %></p>\n",
                 # Pages that end their request from a page function (its
                 # error page) and have more to play after it.
                 "halt.asp": b'<p>A<% aspTest("only"); %>B<% write("C"); %></p>\n',
                 "halt2.asp": b'<% write("A"); aspTest(); write("B"); %>C\n'}
        for name, content in files.items():
            with open(os.path.join(cls.web, name), "wb") as f:
                f.write(content)
        # Small documents old enough to be kept in memory (a file unchanged
        # for a second is): their answers come from the copy.
        cls.kept_since = time.monotonic()
        cls.kept = os.urandom(4000)
        with open(os.path.join(cls.web, "kept.bin"), "wb") as f:
            f.write(cls.kept)
        cls.agents = []

    @classmethod
    def tearDownClass(cls):
        try:
            for a in cls.agents:
                a.stop_cleanly()
        finally:
            cls.tmp.cleanup()

    def agent(self, *extra):
        data = tempfile.mkdtemp(dir=self.tmp.name)
        a = Agent(AGENT, self.web, data, extra=list(extra))
        self.agents.append(a)
        return a.port

    def test_pipelined_requests_answered_in_order_with_lengths(self):
        port = self.agent("--keep-alive")
        with connect(port) as s:
            s.sendall(get(b"/a.txt") + get(b"/page.asp?x=1") + get(b"/missing.txt") +
                      get(b"/sub") + get(b"/empty.html") + get(b"/big.bin") +
                      get(b"/a.txt", method=b"HEAD") +
                      b"POST /goform/formTest HTTP/1.1\r\n" + HOST +
                      b"Content-Length: 7\r\n\r\nname=Bo" + get(b"/page.asp?y=2"))
            buf = b""
            want = [("200", b"hello\n"), ("200", b"<p>x=1</p>\n"), ("400", None),
                    ("302", None), ("200", b""), ("200", self.big), ("200", b"head"),
                    ("200", None), ("200", b"<p>y=2</p>\n")]
            for code, body in want:
                status, headers, got, buf = read_answer(s, buf, is_head=body == b"head")
                self.assertEqual(status.split()[1], code, status)
                self.assertIn("content-length", headers, status)
                self.assertEqual(headers.get("connection"), "keep-alive")
                if body == b"head":
                    self.assertEqual((headers["content-length"], got), ("6", b""))
                elif body is not None:
                    self.assertEqual(got, body)
            self.assertEqual(buf, b"")
            # Still open; a request that asks for the close gets it.
            s.sendall(get(b"/a.txt", extra=b"Connection: close\r\n"))
            status, headers, got, buf = read_answer(s, buf)
            self.assertEqual(headers.get("connection"), "close")
            self.assertEqual(got, b"hello\n")
            self.assertTrue(closed(s, 5))

    def test_request_ended_by_its_page_leaves_the_next_alone(self):
        # The record of a kept connection carries its next request: what the
        # finished page would still have played, or the document handler's
        # own end of it, must not land on that one.
        port = self.agent("--keep-alive")
        for page in (b"/halt.asp", b"/halt2.asp"):
            with self.subTest(page=page), connect(port) as s:
                s.sendall(get(page) + get(b"/a.txt") + get(b"/kept.bin") + get(page))
                buf = b""
                for want in (None, b"hello\n", self.kept, None):
                    status, headers, body, buf = read_answer(s, buf)
                    self.assertEqual(status.split()[1], "200", (status, body))
                    self.assertEqual(headers.get("connection"), "keep-alive", status)
                    if want is None:
                        self.assertIn(b"Insufficient args", body)
                        self.assertNotIn(b"B", body.split(b"Insufficient args")[1])
                    else:
                        self.assertEqual(body, want)
                self.assertEqual(buf, b"")
                s.sendall(get(b"/a.txt", extra=b"Connection: close\r\n"))
                status, headers, body, buf = read_answer(s, buf)
                self.assertEqual((status.split()[1], body), ("200", b"hello\n"))
                self.assertTrue(closed(s, 5))

    def test_pipelined_requests_served_without_a_poll(self):
        # Requests already read are answered one after the other: no poll
        # (nor epoll_wait) between the first answer and the last.
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        data = tempfile.mkdtemp(dir=self.tmp.name)
        trace = os.path.join(data, "trace")
        a = Agent(AGENT, self.web, data, extra=["--keep-alive"],
                  wrapper=["strace", "-f", "-qq", "-o", trace, "-e",
                           "trace=poll,ppoll,epoll_wait,epoll_pwait,sendto,sendmsg,write,writev"])
        try:
            n = 8
            with connect(a.port) as s:
                s.sendall(get(b"/a.txt") * n)
                buf = b""
                for _ in range(n):
                    status, _, body, buf = read_answer(s, buf)
                    self.assertEqual((status.split()[1], body), ("200", b"hello\n"))
        finally:
            a.stop_cleanly()
        with open(trace) as f:
            calls = [line for line in f if "resumed>" not in line or "poll" in line]
        answers = [i for i, line in enumerate(calls) if "HTTP/1.0 200" in line]
        self.assertEqual(len(answers), n, "".join(calls))
        between = calls[answers[0]:answers[-1]]
        self.assertFalse([c for c in between if "poll" in c or "epoll_wait" in c], "".join(between))

    def test_kept_documents_answer_like_the_file(self):
        # An answer from memory has the header of one from the file: dated
        # now (not when the copy was made), framed for its own request.
        time.sleep(max(0.0, self.kept_since + 2.2 - time.monotonic()))
        port = self.agent("--keep-alive")
        mtime = time.ctime(os.stat(os.path.join(self.web, "kept.bin")).st_mtime)
        names = ["date", "server", "last-modified", "content-length", "content-type",
                 "connection"]
        cases = [(b"GET", b"", "keep-alive", self.kept),
                 (b"HEAD", b"", "keep-alive", b""),
                 (b"GET", b"", "keep-alive", self.kept),
                 (b"GET", b"Connection: close\r\n", "close", self.kept)]
        with connect(port) as s:
            buf = b""
            for i, (method, extra, conn, body) in enumerate(cases):
                if i == 2:
                    time.sleep(1.1)  # a new second: a new Date line
                before = time.time()
                s.sendall(get(b"/kept.bin", extra=extra, method=method))
                status, headers, got, buf = read_answer(s, buf, is_head=method == b"HEAD")
                after = time.time()
                with self.subTest(i=i):
                    self.assertEqual(status, "HTTP/1.0 200 OK")
                    self.assertEqual(list(headers), names)
                    self.assertIn(headers["date"], {time.ctime(t) for t in (before, after)})
                    self.assertEqual((headers["last-modified"], headers["content-length"],
                                      headers["connection"]), (mtime, "4000", conn))
                    self.assertEqual(got, body)
            self.assertTrue(closed(s, 5))

    def test_kept_documents_to_a_peer_that_reads_late(self):
        # Pipelined requests for a document in memory while the peer reads
        # nothing: the output backs up past its queue, and every answer
        # still arrives whole and in order once the peer reads.
        time.sleep(max(0.0, self.kept_since + 2.2 - time.monotonic()))
        port = self.agent("--keep-alive", "--keep-alive-requests", "10000")
        n = 4000
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(20)
        with s:
            s.connect(("127.0.0.1", port))
            s.sendall((get(b"/kept.bin") + get(b"/kept.bin", method=b"HEAD")) * (n // 2))
            time.sleep(1)
            buf = b""
            for i in range(n):
                status, headers, got, buf = read_answer(s, buf, is_head=i % 2 == 1)
                self.assertEqual((status, headers["content-length"]), ("HTTP/1.0 200 OK", "4000"))
                self.assertEqual(got, self.kept if i % 2 == 0 else b"", i)
            s.sendall(get(b"/a.txt", extra=b"Connection: close\r\n"))
            _, _, got, buf = read_answer(s, buf)
            self.assertEqual(got + buf, b"hello\n")

    def test_sent_files_on_either_side_of_the_uncorked_size(self):
        # Files sent from the descriptor on kept connections, up to and past
        # the size that goes without the cork, pipelined with small answers
        # to a peer that reads late: each arrives whole, in order, and the
        # connection still carries the next request.
        sizes = [5000, 40000, 65536, 65537, 300000]
        for n in sizes:
            with open(os.path.join(self.web, "s%d.bin" % n), "wb") as f:
                f.write(self.big[:n])
        port = self.agent("--keep-alive", "--keep-alive-requests", "1000")
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(20)
        with s:
            s.connect(("127.0.0.1", port))
            for rounds in range(2):
                if rounds:
                    time.sleep(1.1)  # settled now: sent from kept descriptors
                s.sendall(b"".join(get(b"/s%d.bin" % n) + get(b"/a.txt") for n in sizes))
                time.sleep(0.3)
                buf = b""
                for n in sizes:
                    for want in (self.big[:n], b"hello\n"):
                        status, headers, got, buf = read_answer(s, buf)
                        with self.subTest(rounds=rounds, size=n):
                            self.assertEqual((status, headers.get("connection")),
                                             ("HTTP/1.0 200 OK", "keep-alive"))
                            self.assertEqual(got, want)
                self.assertEqual(buf, b"")

    def test_http10_keeps_only_when_asked(self):
        port = self.agent("--keep-alive")
        with connect(port) as s:
            s.sendall(get(b"/a.txt", b"HTTP/1.0", b"Connection: keep-alive\r\n"))
            status, headers, body, buf = read_answer(s, b"")
            self.assertEqual((headers.get("connection"), body), ("keep-alive", b"hello\n"))
            s.sendall(get(b"/a.txt", b"HTTP/1.0"))
            status, headers, body, buf = read_answer(s, buf)
            self.assertEqual(headers.get("connection"), "close")
            self.assertTrue(closed(s, 5))

    def test_idle_limit_and_request_cap(self):
        port = self.agent("--keep-alive", "--keep-alive-idle", "1", "--keep-alive-requests", "3")
        with connect(port) as s:
            s.sendall(get(b"/a.txt"))
            read_answer(s, b"")
            start = time.monotonic()
            self.assertTrue(closed(s, 10))
            self.assertLess(time.monotonic() - start, 8)  # generous bound
        with connect(port) as s:
            s.sendall(get(b"/a.txt") * 4)
            buf = b""
            seen = []
            for _ in range(3):
                _, headers, body, buf = read_answer(s, buf)
                seen.append(headers.get("connection"))
            self.assertEqual(seen, ["keep-alive", "keep-alive", "close"])
            self.assertEqual(buf + read_all(s), b"")  # the fourth is not answered

    def test_unknown_lengths_close(self):
        port = self.agent("--keep-alive")
        # A CGI request, and a body without a length that ends with the input.
        with connect(port) as s:
            s.sendall(get(b"/cgi-bin/x") + get(b"/a.txt"))
            answer = read_all(s)
            self.assertEqual(answer.count(b"HTTP/1."), 1)
        with connect(port) as s:
            s.sendall(b"POST /goform/formTest HTTP/1.1\r\n" + HOST + b"\r\nname=Line\r\n")
            s.shutdown(socket.SHUT_WR)
            answer = read_all(s)
            self.assertIn(b"Name: Line", answer)
            self.assertIn(b"Connection: close", answer)

    def test_off_by_default(self):
        port = self.agent()
        with connect(port) as s:
            s.sendall(get(b"/a.txt") + get(b"/a.txt"))
            answer = read_all(s)
        self.assertEqual(answer.count(b"HTTP/1.0 200"), 1)
        self.assertNotIn(b"Connection:", answer)


if __name__ == "__main__":
    AGENT = sys.argv.pop(1)
    unittest.main()
