"""Requests built to split answers, confuse framing, read page sources or
fill the disk, sent to the real webagent over raw sockets and curl."""
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ektest import AgentTestCase, connect, exchange, read_all  # noqa: E402
from test_http import header, split  # noqa: E402

AGENT = None
MIB = 1024 * 1024
INJECTED_DIR = "a\r\nX-Injected: yes"


class HostileRequestTest(AgentTestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        root = cls.tmp.name
        cls.web = os.path.join(root, "web")
        cls.data = os.path.join(root, "data")
        cls.tmpdir = os.path.join(root, "tmp")
        for d in ["web/sub", "data", "tmp", "web/" + INJECTED_DIR, "web/sp ace", "web/q?a#b%c",
                  "web/q&a"]:
            os.makedirs(os.path.join(root, d))
        files = {
            "a.txt": b"hello\n",
            "home.asp": b"<html>home</html>\n",
            "page.asp": b"<p><% write('made'); %></p>\n",
            "sp ace/home.asp": b"<html>spaced</html>\n",
        }
        for name, content in files.items():
            with open(os.path.join(cls.web, name), "wb") as f:
                f.write(content)
        # Where the agent keeps request bodies for CGI programs.
        cls.start_agent(AGENT, cls.web, cls.data, tmpdir=cls.tmpdir)
        # The agent's own address, as a request without a Host header gets it.
        _, lines, _ = split(exchange(cls.port, b"GET / HTTP/1.0\r\n\r\n"))
        cls.own = header(lines, "Location")[:-len("/home.asp")]

    def assert_clean_head(self, response):
        head = response.partition(b"\r\n\r\n")[0]
        for line in head.split(b"\r\n"):
            self.assertFalse(any(c < 0x20 or c == 0x7F for c in line), line)

    def temp_files(self):
        # Files anywhere below, the CGI handler's private directory included
        # (whose owner marker is no temporary file).
        return [name for _, _, files in os.walk(self.tmpdir) for name in files
                if name != ".owner"]

    def assert_no_temp_files(self):
        # The agent removes the file when it frees the request, which may be
        # a moment after the client saw the connection close.
        deadline = time.monotonic() + 5
        while self.temp_files() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.temp_files(), [])

    # ---- answers cannot be split or redirected ------------------------------

    def test_location_path_is_encoded(self):
        cases = [
            (b"/a%0d%0aX-Injected:%20yes", "http://h/a%0D%0AX-Injected:%20yes/home.asp"),
            (b"/sp%20ace", "http://h/sp%20ace/home.asp"),
            (b"/q%3fa%23b%25c/", "http://h/q%3Fa%23b%25c/home.asp"),
            (b"/sub/", "http://h/sub/home.asp"),
        ]
        for path, location in cases:
            with self.subTest(path=path):
                response = self.get(path, b"Host: h\r\n")
                self.assert_clean_head(response)
                status, lines, _ = split(response)
                self.assertEqual(status, "HTTP/1.0 302 Redirect")
                self.assertEqual(header(lines, "Location"), location)
                self.assertIsNone(header(lines, "X-Injected"))
        # The encoded Location leads a real client to the directory's page.
        out = subprocess.run(["curl", "-s", "-L", "http://127.0.0.1:%d/sp%%20ace" % self.port],
                             capture_output=True, timeout=30)
        self.assertEqual(out.stdout, b"<html>spaced</html>\n")

    def test_host_that_is_no_host_is_ignored(self):
        # A CR inside the line is no line end, and no reader may guess at it.
        response = self.get(b"/sub", b"Host: h\rX-Injected: yes\r\n")
        self.assert_clean_head(response)
        status, lines, body = split(response)
        self.assertEqual(status, "HTTP/1.1 400 Page not found")
        self.assertIn(b"Bad header line", body)
        self.assertIsNone(header(lines, "X-Injected"))
        for host in [b"h\x01", b"h\x7f", b"evil.example/path",
                     b'a"><script>x</script>', b"h:99999", b"h:80:80", b"h:8o", b"[::1",
                     b"h h", b"", b"\xc3\xa9.example"]:
            with self.subTest(host=host):
                response = self.get(b"/sub", b"Host: " + host + b"\r\n")
                self.assert_clean_head(response)
                status, lines, body = split(response)
                self.assertEqual(status, "HTTP/1.0 302 Redirect")
                self.assertEqual(header(lines, "Location"), self.own + "/sub/home.asp")
                self.assertNotIn(b"<script>", body)
        for host, base in [(b"10.1.2.3:8080", "10.1.2.3:8080"), (b"[::1]:280", "[::1]:280"),
                           (b"my-host.example", "my-host.example"),
                           (b"my_host:65535", "my_host:65535"), (b"h \t", "h")]:
            with self.subTest(host=host):
                _, lines, _ = split(self.get(b"/sub", b"Host: " + host + b"\r\n"))
                self.assertEqual(header(lines, "Location"), "http://%s/sub/home.asp" % base)

    def test_redirect_page_escapes_the_location(self):
        _, lines, body = split(self.get(b"/q&a", b"Host: h\r\n"))
        self.assertEqual(header(lines, "Location"), "http://h/q&a/home.asp")
        self.assertIn(b'<a href="http://h/q&amp;a/home.asp">location</a>', body)

    # ---- framing that is not beyond doubt is refused ----------------------------

    def test_ambiguous_framing_is_refused(self):
        form = b"POST /goform/formTest HTTP/1.0\r\n"
        cases = [
            (form + b"Content-Length: 9\r\nContent-Length: 30\r\n\r\nname=evil", b"Content-Length"),
            (form + b"Content-Length: 30\r\nContent-Length: 9\r\n\r\nname=evil", b"Content-Length"),
            (form + b"Content-Length: 9\r\nContent-Length: 0\r\n\r\nname=evil", b"Content-Length"),
            (form + b"Transfer-Encoding: chunked\r\n\r\n9\r\nname=evil\r\n0\r\n\r\n",
             b"Transfer-Encoding"),
            (form + b"Content-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\nname=evil",
             b"Transfer-Encoding"),
            (b"GET /a.txt HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", b"Transfer-Encoding"),
            (b"GET /a.txt HTTP/1.0\r\nX-No-Colon here\r\n\r\n", b"Bad header line"),
            (b"GET /a.txt HTTP/1.0\r\nHost : h\r\n\r\n", b"Bad header line"),
            (form + b"Content-Length : 9\r\n\r\nname=evil", b"Bad header line"),
            (form + b"X-A: 1\r\n Content-Length: 9\r\n\r\nname=evil", b"Bad header line"),
            (b"GET /a.txt HTTP/1.0\r\n: value\r\n\r\n", b"Bad header line"),
        ]
        for request, text in cases:
            with self.subTest(request=request):
                started = time.monotonic()
                with connect(self.port, timeout=10) as s:
                    s.sendall(request)
                    response = read_all(s)  # the agent closes the connection
                self.assertLess(time.monotonic() - started, 5)
                status, _, body = split(response)
                self.assertEqual(status, "HTTP/1.1 400 Page not found")
                self.assertIn(text, body)
                self.assertNotIn(b"evil", body)

    def test_well_framed_requests_still_served(self):
        body = b"name=Bo&address=Here"
        for extra in [b"Content-Length: %d\r\n" % len(body),
                      b"Content-Length: %d\r\nContent-Length: %d\r\n" % (len(body), len(body))]:
            with self.subTest(extra=extra):
                response = exchange(self.port, b"POST /goform/formTest HTTP/1.0\r\n" + extra +
                                    b"Content-Type: application/x-www-form-urlencoded\r\n\r\n" +
                                    body)
                self.assertIn(b"Name: Bo, Address: Here", response)

    # ---- a page's source cannot be read -----------------------------------------

    def test_path_past_a_document_name_is_missing(self):
        for path in [b"/page.asp/", b"/page.asp/.", b"/page.asp/./", b"/page.asp%2f",
                     b"/page.asp%2f.", b"/page.asp\\", b"/page.asp%5c", b"/a.txt/", b"/a.txt/."]:
            with self.subTest(path=path):
                response = self.get(path)
                status, _, body = split(response)
                self.assertEqual(status, "HTTP/1.1 400 Page not found")
                self.assertIn(b"Cannot open URL", body)
                self.assertNotIn(b"write(", response)
                self.assertNotIn(b"hello", body)
        status, _, body = split(self.get(b"/page.asp"))
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual(body, b"<p>made</p>\n")
        status, lines, _ = split(self.get(b"/sub/.", b"Host: h\r\n"))
        self.assertEqual(header(lines, "Location"), "http://h/sub/home.asp")

    # ---- request bodies are not left on disk ------------------------------------

    def test_form_post_mentioning_cgi_bin_reaches_the_form(self):
        body = b"name=Bo&address=" + b"x" * 20
        for url in [b"/goform/formTest?x=cgi-bin", b"/goform/formTest?x=/cgi-bin/",
                    b"/goform/cgi-bin/../formTest", b"/goform/formTest/cgi-bin"]:
            with self.subTest(url=url):
                response = exchange(self.port, b"POST " + url + b" HTTP/1.0\r\n"
                                    b"Content-Length: %d\r\n\r\n" % len(body) + body)
                self.assertIn(b"Name: Bo, Address: " + b"x" * 20, response)
                self.assertEqual(self.temp_files(), [])

    def test_cgi_body_file_goes_with_its_request(self):
        big = b"v=" + b"z" * (MIB - 2)
        for _ in range(3):
            response = exchange(self.port, b"POST /cgi-bin/x HTTP/1.0\r\n"
                                b"Content-Length: %d\r\n\r\n" % len(big) + big, timeout=30)
            self.assertTrue(response.startswith(b"HTTP/1.1 404 "), response[:80])
            self.assertIn(b"CGI process file does not exist", response)
            self.assert_no_temp_files()
        # A client that goes away in the middle of its body, or that posts
        # to a CGI path the agent refuses, leaves nothing either.
        with connect(self.port) as s:
            s.sendall(b"POST /cgi-bin/x HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % len(big) +
                      big[:len(big) // 2])
            time.sleep(0.3)
        self.assert_no_temp_files()
        with connect(self.port) as s:
            s.sendall(b"POST /cgi-bin/x HTTP/1.0\r\nContent-Length: 100\r\n\r\n0123456789")
            s.shutdown(socket.SHUT_WR)
            self.assertIn(b"Incomplete request body", read_all(s))
        self.assert_no_temp_files()
        response = exchange(self.port, b"POST /cgi-bin/x HTTP/1.0\r\nContent-Length: 4\r\n"
                            b"Transfer-Encoding: chunked\r\n\r\nv=1\n")
        self.assertIn(b"Transfer-Encoding", response)
        self.assert_no_temp_files()


if __name__ == "__main__":
    AGENT = sys.argv.pop(1)
    unittest.main()
