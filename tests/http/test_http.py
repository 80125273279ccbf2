"""The real webagent serving a temporary document tree to curl and raw sockets."""
import hashlib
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
from ektest import Agent, AgentTestCase, connect, exchange, read_all  # noqa: E402

AGENT = None
BIG = 10 * 1024 * 1024
KEPT = ["k-inplace.txt", "k-times.txt", "k-renamed.txt", "k-deleted.txt", "k-shorter.txt"]
KEPT_BIG = 1500  # times the small text: past what is copied, so its descriptor is kept
FLIGHT = 6 * 1024 * 1024
FLIGHT_CASES = ["f-shorter.bin", "f-renamed.bin", "f-deleted.bin"]


def split(response):
    head, _, body = response.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    return lines[0], lines[1:], body


def header(lines, name):
    for line in lines:
        k, _, v = line.partition(": ")
        if k.lower() == name.lower():
            return v
    return None


class HttpTest(AgentTestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        root = cls.tmp.name
        cls.web = os.path.join(root, "web")
        cls.data = os.path.join(root, "data")
        os.makedirs(os.path.join(cls.web, "sub"))
        os.makedirs(os.path.join(cls.web, "etc"))
        os.makedirs(cls.data)
        files = {
            "a.txt": b"hello\n",
            "home.asp": b"<html>home</html>\n",
            "sub/home.asp": b"<html>sub</html>\n",
            "etc/passwd": b"inside\n",
            "empty.html": b"",
            "x.gif": b"GIF89a",
            "pic.GIF": b"GIF89a",
            "data.xml": b"<x/>",
        }
        for name, content in files.items():
            with open(os.path.join(cls.web, name), "wb") as f:
                f.write(content)
        with open(os.path.join(root, "secret.txt"), "wb") as f:
            f.write(b"SECRET\n")
        # Small documents the agent may keep in memory once they have been
        # unchanged for a second (see test_kept_documents_follow_every_change).
        cls.kept_since = time.monotonic()
        for name in KEPT:
            with open(os.path.join(cls.web, name), "wb") as f:
                f.write(b"first version\n")
            with open(os.path.join(cls.web, "big-" + name), "wb") as f:
                f.write(b"first version\n" * KEPT_BIG)
        cls.flight = {name: os.urandom(FLIGHT) for name in FLIGHT_CASES}
        for name, content in cls.flight.items():
            with open(os.path.join(cls.web, name), "wb") as f:
                f.write(content)
        cls.big = os.urandom(BIG)
        with open(os.path.join(cls.web, "big.bin"), "wb") as f:
            f.write(cls.big)
        # Thousands of connections at once come from one address.
        cls.start_agent(AGENT, cls.web, cls.data, ["--max-connections-per-address", "0"])

    # ---- documents ---------------------------------------------------------

    def test_document_header_and_body(self):
        status, lines, body = split(self.get(b"/a.txt"))
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual([l.split(": ")[0] for l in lines],
                         ["Date", "Server", "Last-modified", "Content-length", "Content-type"])
        self.assertEqual(header(lines, "Server"), "Velmora-Webs")
        self.assertEqual(header(lines, "Content-length"), "6")
        self.assertEqual(header(lines, "Content-type"), "text/plain")
        mtime = os.stat(os.path.join(self.web, "a.txt")).st_mtime
        self.assertEqual(header(lines, "Last-modified"), time.ctime(mtime))
        self.assertEqual(body, b"hello\n")

    def test_head_and_empty_file(self):
        status, lines, body = split(exchange(self.port, b"HEAD /a.txt HTTP/1.0\r\n\r\n"))
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual(header(lines, "Content-length"), "6")
        self.assertEqual(body, b"")
        status, lines, body = split(self.get(b"/empty.html"))
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertIsNone(header(lines, "Content-length"))
        self.assertEqual(header(lines, "Content-type"), "text/html")
        self.assertEqual(body, b"")

    def held(self):
        """The names of the documents the agent has open."""
        fds = "/proc/%d/fd" % self.agent.proc.pid
        names = set()
        for fd in os.listdir(fds):
            try:
                target = os.readlink(os.path.join(fds, fd))
            except OSError:
                continue
            if target.startswith(self.web + "/"):
                names.add(target[len(self.web) + 1:].removesuffix(" (deleted)"))
        return names

    def test_kept_documents_follow_every_change(self):
        # Old enough to be kept: each is asked twice so the second answer
        # comes from memory (small) or the kept descriptor (big), then
        # changed in its own way, every change within the same second, and
        # must be answered as it is now.
        time.sleep(max(0.0, self.kept_since + 2.2 - time.monotonic()))
        for name in KEPT:
            for prefix, times in (("", 1), ("big-", KEPT_BIG)):
                for _ in range(2):
                    self.assertEqual(split(self.get(b"/" + (prefix + name).encode()))[2],
                                     b"first version\n" * times)
        self.assertTrue({"big-" + name for name in KEPT} <= self.held())

        def rewrite(path, text):
            with open(path, "r+b") as f:
                f.write(text)

        def rewrite_keeping_times(path, text):
            st = os.stat(path)
            rewrite(path, text)
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))

        def replace(path, text):
            with open(path + ".new", "wb") as f:
                f.write(text)
            os.rename(path + ".new", path)

        def shorten(path, text):
            with open(path, "wb") as f:
                f.write(text)

        cases = [("k-inplace.txt", rewrite, b"other version\n"),
                 ("k-times.txt", rewrite_keeping_times, b"third version\n"),
                 ("k-renamed.txt", replace, b"fifth version\n"),
                 ("k-shorter.txt", shorten, b"short\n"),
                 ("k-deleted.txt", lambda path, _: os.unlink(path), None)]
        # The same changes to the big ones; the shortened one becomes small.
        cases += [("big-" + name, change,
                   text if text is None or name == "k-shorter.txt" else text * KEPT_BIG)
                  for name, change, text in cases]
        for name, change, text in cases:
            change(os.path.join(self.web, name), text)
        for name, _, text in cases:
            with self.subTest(name=name):
                status, lines, body = split(self.get(b"/" + name.encode()))
                if text is None:
                    self.assertEqual(status, "HTTP/1.1 400 Page not found")
                else:
                    self.assertEqual(status, "HTTP/1.0 200 OK")
                    self.assertEqual(header(lines, "Content-length"), str(len(text)))
                    self.assertEqual(body, text)

    def test_kept_document_changed_under_a_slow_reader(self):
        # A reader takes an answer slowly from a kept descriptor while its
        # file is changed. Its answer is never new bytes: changed in place,
        # a part of the old version and the close; replaced by rename or
        # deleted, the old version whole (its bytes are still there). A new
        # request gets the new version, and once unused no descriptor of any
        # of them stays open.
        time.sleep(max(0.0, self.kept_since + 2.2 - time.monotonic()))

        def shorten(path):
            with open(path, "wb") as f:
                f.write(b"n" * (FLIGHT - 1024 * 1024))

        def replace(path):
            with open(path + ".new", "wb") as f:
                f.write(b"n" * FLIGHT)
            os.rename(path + ".new", path)

        cases = [("f-shorter.bin", shorten, b"n" * (FLIGHT - 1024 * 1024)),
                 ("f-renamed.bin", replace, b"n" * FLIGHT),
                 ("f-deleted.bin", os.unlink, None)]
        for name, change, new in cases:
            with self.subTest(name=name):
                old = self.flight[name]
                target = b"/" + name.encode()
                self.assertEqual(split(self.get(target))[2], old)  # now kept
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
                s.settimeout(20)
                with s:
                    s.connect(("127.0.0.1", self.port))
                    s.sendall(b"GET " + target + b" HTTP/1.0\r\n\r\n")
                    got = s.recv(16384)
                    while b"\r\n\r\n" not in got:
                        got += s.recv(16384)
                    time.sleep(0.3)  # the agent has filled what the connection holds
                    change(os.path.join(self.web, name))
                    status, lines, body = split(self.get(target))
                    if new is None:
                        self.assertEqual(status, "HTTP/1.1 400 Page not found")
                    else:
                        self.assertEqual((status, body), ("HTTP/1.0 200 OK", new))
                    status, lines, body = split(got + read_all(s))
                self.assertEqual(header(lines, "Content-length"), str(FLIGHT))
                self.assertLessEqual(len(body), FLIGHT)
                self.assertTrue(body == old[:len(body)], "new bytes in the old answer")
                if change is not shorten:
                    self.assertEqual(len(body), FLIGHT, "the old version cut short")
        started = time.monotonic()
        while set(FLIGHT_CASES) & self.held():
            self.assertLess(time.monotonic() - started, 15, self.held())  # generous bound
            time.sleep(0.2)

    def test_mime_types_by_extension(self):
        for path, mime in [(b"/x.gif", "image/gif"), (b"/pic.GIF", "image/gif"),
                           (b"/a.txt", "text/plain"), (b"/data.xml", "text/plain")]:
            with self.subTest(path=path):
                _, lines, _ = split(self.get(path))
                self.assertEqual(header(lines, "Content-type"), mime)

    def test_missing_file_error_page(self):
        response = self.get(b"/nope.html")
        status, lines, body = split(response)
        self.assertEqual(status, "HTTP/1.1 400 Page not found")
        self.assertEqual([l.split(": ")[0] for l in lines],
                         ["Server", "Date", "Pragma", "Cache-Control", "Content-Type"])
        self.assertEqual(body,
                         b"<html><head><title>Document Error: Page not found</title></head>\r\n"
                         b"\t\t<body><h2>Access Error: Page not found</h2>\r\n"
                         b"\t\twhen trying to obtain <b>/nope.html</b><br><p>Cannot open URL "
                         b"<b>/nope.html</b></p></body></html>\r\n\r\n")
        status, _, body = split(exchange(self.port, b"HEAD /nope.html HTTP/1.0\r\n\r\n"))
        self.assertEqual(status, "HTTP/1.1 400 Page not found")
        self.assertEqual(body, b"")

    def test_bad_requests(self):
        cases = [
            (b"get /a.txt HTTP/1.0\r\n\r\n", "HTTP/1.1 400 Page not found", b"Bad request type"),
            (b"PUT /a.txt HTTP/1.0\r\n\r\n", "HTTP/1.1 400 Page not found", b"Bad request type"),
            (b"GET\r\n\r\n", "HTTP/1.1 400 Page not found", b"Bad HTTP request"),
            (b"GET /.. HTTP/1.0\r\n\r\n", "HTTP/1.1 500 Web Error", b"Invalid URL /.."),
            (b"GET /sub/.. HTTP/1.0\r\n\r\n", "HTTP/1.1 500 Web Error", b"Invalid URL"),
            (b"GET /a.txt%00.html HTTP/1.0\r\n\r\n", "HTTP/1.1 500 Web Error", b"Invalid URL"),
            (b"GET /" + b"a/" * 65 + b"a.txt HTTP/1.0\r\n\r\n", "HTTP/1.1 500 Web Error",
             b"Invalid URL"),
        ]
        for request, want_status, want_text in cases:
            with self.subTest(request=request[:40]):
                status, _, body = split(exchange(self.port, request))
                self.assertEqual(status, want_status)
                self.assertIn(want_text, body)
        # A bad request line is answered before the URL is known.
        _, _, body = split(exchange(self.port, b"GET\r\n\r\n"))
        self.assertIn(b"<b>(null)</b>", body)

    # ---- redirects ---------------------------------------------------------

    def test_root_and_directory_redirects(self):
        cases = [
            (b"/", b"Host: 10.1.2.3:8080\r\n", "http://10.1.2.3:8080/home.asp"),
            (b"/sub", b"Host: h\r\n", "http://h/sub/home.asp"),
            (b"/sub/", b"Host: h\r\n", "http://h/sub/home.asp"),
            (b"/./sub/./", b"Host: h\r\n", "http://h/sub/home.asp"),
        ]
        for path, extra, location in cases:
            with self.subTest(path=path):
                status, lines, body = split(self.get(path, extra))
                self.assertEqual(status, "HTTP/1.0 302 Redirect")
                self.assertEqual(header(lines, "Location"), location)
                self.assertIn(('<a href="%s">location</a>' % location).encode(), body)
        # Without a Host header the server's own host URL stands in.
        status, lines, _ = split(self.get(b"/"))
        self.assertTrue(header(lines, "Location").endswith(":%d/home.asp" % self.port))

    def test_curl_follows_root_redirect(self):
        out = subprocess.run(["curl", "-s", "-L", "-o", "/dev/null", "-w",
                              "%{http_code} %{num_redirects} %{url_effective}",
                              "http://127.0.0.1:%d/" % self.port],
                             capture_output=True, timeout=30, text=True)
        self.assertEqual(out.stdout, "200 1 http://127.0.0.1:%d/home.asp" % self.port)

    # ---- one path for every decision ------------------------------------------

    def test_path_normalisation(self):
        for path in [b"/a/../a.txt", b"/../../a.txt", b"/%2e%2e/a.txt", b"/%61.txt",
                     b"/./a.txt", b"//a.txt", b"/sub/../a.txt", b"/sub%2f..%2fa.txt"]:
            with self.subTest(path=path):
                status, _, body = split(self.get(path))
                self.assertEqual(status, "HTTP/1.0 200 OK")
                self.assertEqual(body, b"hello\n")
        # Climbing stops at the document directory.
        _, _, body = split(self.get(b"/../../etc/passwd"))
        self.assertEqual(body, b"inside\n")

    def test_traversal_never_leaves_the_tree(self):
        for path in [b"/../secret.txt", b"/%2e%2e/secret.txt", b"/%2e%2e%2fsecret.txt",
                     b"/..%2fsecret.txt", b"/sub/..%2f..%2fsecret.txt",
                     b"/%252e%252e/secret.txt", b"/%252e%252e%252fsecret.txt",
                     b"/..\\secret.txt", b"http://x/../secret.txt"]:
            with self.subTest(path=path):
                response = self.get(path)
                self.assertNotIn(b"SECRET", response)
        # Decoded once only: "%252e" is the literal name "%2e".
        status, _, _ = split(self.get(b"/%252e%252e/a.txt"))
        self.assertEqual(status, "HTTP/1.1 400 Page not found")

    def test_request_text_is_escaped_in_pages(self):
        _, _, body = split(self.get(b"/<script>alert(1)</script>'x\".html"))
        self.assertNotIn(b"<script>", body)
        self.assertIn(b"&lt;script&gt;alert(1)&lt;/script&gt;&#39;x&quot;.html", body)
        # A Host that names no host does not reach the answer at all.
        _, lines, body = split(self.get(b"/sub", b'Host: a"><script>x</script>\r\n'))
        self.assertNotIn(b"<script>", body)
        self.assertNotIn("script", header(lines, "Location"))

    # ---- input in pieces, limits, incomplete bodies ---------------------------

    def test_request_sent_byte_by_byte(self):
        request = b"GET /a.txt HTTP/1.0\r\nHost: x\r\nUser-Agent: typist\r\n\r\n"
        with connect(self.port) as s:
            for i in range(len(request)):
                s.send(request[i:i + 1])
                time.sleep(0.01)
            response = read_all(s)
        self.assertEqual(split(response)[2], b"hello\n")

    def test_post_body_in_pieces(self):
        with connect(self.port) as s:
            s.sendall(b"POST /a.txt HTTP/1.0\r\nContent-Length: 7\r\n\r\na=1")
            time.sleep(0.2)
            s.sendall(b"&b=2")
            status, _, body = split(read_all(s))
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual(body, b"hello\n")

    def test_limits(self):
        bad = "HTTP/1.1 400 Page not found"
        cases = [
            (b"GET /" + b"a" * 9000 + b" HTTP/1.0\r\n\r\n", bad, b"Request line or header too long"),
            (b"GET /a.txt HTTP/1.0\r\nX-Long: " + b"b" * 9000 + b"\r\n\r\n", bad,
             b"Request line or header too long"),
            (b"GET /a.txt HTTP/1.0\r\n" +
             b"".join(b"X-H%d: %s\r\n" % (i, b"d" * 100) for i in range(80)) + b"\r\n", bad,
             b"Request header too large"),
            (b"POST /a.txt HTTP/1.0\r\nContent-Length: 70000\r\n\r\n",
             "HTTP/1.1 413 Request Entity Too Large", b"Request body too large"),
        ]
        for request, want, text in cases:
            with self.subTest(text=text):
                status, _, body = split(exchange(self.port, request))
                self.assertEqual(status, want)
                self.assertIn(text, body)

    def test_peer_closing_before_the_body_ends(self):
        with connect(self.port, timeout=10) as s:
            s.sendall(b"POST /a.txt HTTP/1.0\r\nContent-Length: 100\r\n\r\n0123456789")
            s.shutdown(socket.SHUT_WR)
            started = time.monotonic()
            status, _, body = split(read_all(s))
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(status, "HTTP/1.1 400 Page not found")
        self.assertIn(b"Incomplete request body", body)

    # ---- large documents and slow or stalled readers --------------------------

    def test_big_document_read_slowly_arrives_intact(self):
        with connect(self.port, timeout=60) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
            s.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
            chunks = []
            while True:
                b = s.recv(16384)
                if not b:
                    break
                chunks.append(b)
                if len(chunks) % 64 == 0:
                    time.sleep(0.02)
        status, lines, body = split(b"".join(chunks))
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual(header(lines, "Content-length"), str(BIG))
        self.assertEqual(hashlib.sha256(body).digest(), hashlib.sha256(self.big).digest())

    def test_curl_download(self):
        out = os.path.join(self.data, "download.bin")
        subprocess.run(["curl", "-s", "-o", out, "http://127.0.0.1:%d/big.bin" % self.port],
                       check=True, timeout=60)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), self.big)

    def test_client_that_never_reads_does_not_stall_others(self):
        stalled = []
        for _ in range(3):
            s = connect(self.port)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
            stalled.append(s)
        try:
            time.sleep(0.3)
            for _ in range(5):
                started = time.monotonic()
                self.assertEqual(split(self.get(b"/a.txt"))[2], b"hello\n")
                self.assertLess(time.monotonic() - started, 2)
        finally:
            for s in stalled:
                s.close()

    def test_many_concurrent_connections(self):
        n = 2000
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < n + 100:
            self.skipTest("descriptor limit too low")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, n + 100), hard))
        socks = []
        try:
            for _ in range(n):
                s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
                socks.append(s)
            for s in socks:
                s.sendall(b"GET /a.txt HTTP/1.0\r\n\r\n")
            ok = 0
            for s in socks:
                if split(read_all(s))[2] == b"hello\n":
                    ok += 1
            self.assertEqual(ok, n)
        finally:
            for s in socks:
                s.close()
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

    def test_one_request_per_connection(self):
        with connect(self.port) as s:
            s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"
                      b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n")
            response = read_all(s)
        self.assertEqual(response.count(b"HTTP/1.0 200 OK"), 1)


class TimeoutTest(unittest.TestCase):
    """An idle connection is dropped after 60 seconds without an answer."""

    def test_idle_connections_are_closed_without_answer(self):
        if os.environ.get("EK_HTTP_SKIP_SLOW"):
            self.skipTest("slow test skipped")
        # Many at once, silent ones among them: each is dropped on time, not
        # one per second of idling.
        count = 40
        with tempfile.TemporaryDirectory() as root:
            web = os.path.join(root, "web")
            os.mkdir(web)
            agent = Agent(AGENT, web, root, ["--max-connections-per-address", "0"])
            socks = []
            try:
                for i in range(count):
                    s = connect(agent.port, timeout=120)
                    if i % 2:
                        s.sendall(b"GET /a.txt HTTP/1.0\r\n")  # never completed
                    # the others never send a byte
                    socks.append(s)
                started = time.monotonic()
                closed = {}
                while len(closed) < count and time.monotonic() - started < 150:
                    ready, _, _ = select.select([s for s in socks if s not in closed], [], [], 1)
                    for s in ready:
                        data = s.recv(4096)
                        self.assertEqual(data, b"")
                        closed[s] = time.monotonic() - started
                self.assertEqual(len(closed), count)
                self.assertGreater(min(closed.values()), 55)
                self.assertLess(max(closed.values()), 75)
            finally:
                for s in socks:
                    s.close()
                self.assertEqual(agent.stop(), 0)

if __name__ == "__main__":
    AGENT = sys.argv.pop(1)
    unittest.main()
