"""HTTPS on the real webagent: certificates (its own and given ones), real
TLS clients (curl, Python's ssl, openssl s_client, headless Chromium), the
protocols and suites it refuses, clients that stall or send garbage in the
handshake, a large document, and the https-only redirect.

usage: test_tls.py path/to/webagent path/to/umadmin [TestClass]
"""
import base64
import hashlib
import os
import re
import shutil
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ektest import Agent, exchange, free_port, read_all  # noqa: E402

AGENT = UMADMIN = None
TIMEOUT = 6  # --request-timeout of the agents here, seconds
BIG = 10 * 1024 * 1024
ENV_PAGE = b"<% write(HTTPS + '|' + SERVER_PORT + '|' + SERVER_URL); %>"
PLAIN_ENV_PAGE = b"<% write(SERVER_PORT + '|' + SERVER_URL); %>"


def make_tree(root):
    web = os.path.join(root, "web")
    data = os.path.join(root, "data")
    os.mkdir(web)
    os.mkdir(data)
    files = {"a.txt": b"hello\n", "env.asp": ENV_PAGE, "plainenv.asp": PLAIN_ENV_PAGE,
             "home.asp": b"<html><body><h1 id='t'>Management</h1></body></html>",
             "big.bin": os.urandom(BIG)}
    os.mkdir(os.path.join(web, "sub"))
    for name, content in files.items():
        with open(os.path.join(web, name), "wb") as f:
            f.write(content)
    return web, data


def start(root, extra=()):
    """An agent on root's tree with HTTPS on a free port; (agent, tls port)."""
    web, data = os.path.join(root, "web"), os.path.join(root, "data")
    for _ in range(3):
        tls_port = free_port()
        agent = Agent(AGENT, web, data, ["--tls-port", str(tls_port), "--request-timeout",
                                         str(TIMEOUT), *extra])
        deadline = time.monotonic() + 20
        while "Listening for HTTPS" not in log_text(agent) and time.monotonic() < deadline:
            if agent.proc.poll() is not None:
                break
            time.sleep(0.05)
        # The free port may have been taken by another test before the agent
        # bound it: then it ends, and a new port is tried.
        if agent.proc.poll() is None or "Couldn't open a TLS socket" not in log_text(agent):
            break
        agent.stop()
    return agent, tls_port


def log_text(agent):
    agent.log.seek(0)
    return agent.log.read()


def run(args, data=b"", env=None, timeout=60):
    return subprocess.run(args, input=data, capture_output=True, timeout=timeout, env=env)


def openssl(*args, data=b""):
    return run(["openssl", *args], data)


def der_of(pem_file):
    return run(["openssl", "x509", "-in", pem_file, "-outform", "DER"]).stdout


def fingerprint(pem_file):
    digest = hashlib.sha256(der_of(pem_file)).hexdigest().upper()
    return ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))


def curl(url, *args):
    r = run(["curl", "-sS", "--max-time", "30", "-o", "-", "-w", "\n%{http_code}", *args, url])
    body, _, code = r.stdout.rpartition(b"\n")
    return int(code or 0), body, r.stderr.decode(errors="replace")


def client_hello():
    """The first flight of a real TLS client, produced without a network."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(inc, out, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return out.read()


class TlsTest(unittest.TestCase):
    """One agent with its own certificate, made at its first start."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tls")
        make_tree(cls.tmp)
        cls.data = os.path.join(cls.tmp, "data")
        cls.cert = os.path.join(cls.data, "webagent-tls.crt")
        cls.key = os.path.join(cls.data, "webagent-tls.key")
        # The stalled handshakes come from the address the tests' own
        # requests come from: no cap per address here.
        cls.agent, cls.tls = start(cls.tmp, ["--max-connections-per-address", "0"])
        cls.port = cls.agent.port

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop_cleanly()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def context(self, **kw):
        ctx = ssl.create_default_context(cafile=self.cert)
        for k, v in kw.items():
            setattr(ctx, k, v)
        return ctx

    def get(self, path, ctx=None, host="localhost"):
        url = "https://%s:%d%s" % (host, self.tls, path)
        with urllib.request.urlopen(url, context=ctx or self.context(), timeout=30) as r:
            return r.status, r.read()

    def test_own_certificate(self):
        self.assertEqual(stat.S_IMODE(os.stat(self.key).st_mode), 0o600)
        key = openssl("pkey", "-in", self.key, "-noout", "-text").stdout.decode()
        self.assertIn("prime256v1", key)
        names = openssl("x509", "-in", self.cert, "-noout", "-ext", "subjectAltName")
        text = names.stdout.decode()
        for name in ("DNS:" + socket.gethostname(), "DNS:localhost", "IP Address:127.0.0.1",
                     "IP Address:0:0:0:0:0:0:0:1"):
            self.assertIn(name, text)
        self.assertIn("SHA-256 fingerprint " + fingerprint(self.cert), log_text(self.agent))

    def test_curl_trusts_own_certificate(self):
        for host in ("localhost", "127.0.0.1"):
            code, body, err = curl("https://%s:%d/a.txt" % (host, self.tls), "--cacert", self.cert)
            self.assertEqual((code, body), (200, b"hello\n"), err)
        # Without the certificate as its CA, curl refuses the server.
        code, _, _ = curl("https://localhost:%d/a.txt" % self.tls)
        self.assertEqual(code, 0)

    def test_plain_http_unchanged(self):
        r = exchange(self.port, b"GET /a.txt HTTP/1.0\r\n\r\n")
        self.assertTrue(r.startswith(b"HTTP/1.0 200 OK\r\n"), r)
        self.assertTrue(r.endswith(b"\r\n\r\nhello\n"))
        r = exchange(self.port, b"GET /plainenv.asp HTTP/1.0\r\n\r\n")
        host = socket.gethostname()
        self.assertTrue(r.endswith(("%d|%s:%d" % (self.port, host, self.port)).encode()), r)
        r = exchange(self.port, b"GET / HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n\r\n" % self.port)
        self.assertIn(b"\r\nLocation: http://127.0.0.1:%d/home.asp\r\n" % self.port, r)

    def test_request_variables_name_tls_listener(self):
        status, body = self.get("/env.asp")
        host = socket.gethostname()
        self.assertEqual((status, body), (200, ("on|%d|%s:%d" % (self.tls, host, self.tls)).encode()))

    def test_redirects_stay_on_https(self):
        for host_header, expect in ((b"127.0.0.1:%d" % self.tls, b"https://127.0.0.1:%d/" % self.tls),
                                    (None, b"https://%s:%d/" % (socket.gethostname().encode(),
                                                                self.tls))):
            with socket.create_connection(("127.0.0.1", self.tls), timeout=20) as raw:
                with self.context(check_hostname=False).wrap_socket(raw) as s:
                    req = b"GET /sub HTTP/1.0\r\n"
                    if host_header:
                        req += b"Host: " + host_header + b"\r\n"
                    s.sendall(req + b"\r\n")
                    r = read_all(s)
            self.assertIn(b"\r\nLocation: " + expect + b"sub/home.asp\r\n", r)

    def test_python_ssl_versions_and_suites(self):
        cases = [(ssl.TLSVersion.TLSv1_3, "TLSv1.3"), (ssl.TLSVersion.TLSv1_2, "TLSv1.2")]
        for version, name in cases:
            ctx = self.context(minimum_version=version, maximum_version=version)
            with socket.create_connection(("127.0.0.1", self.tls), timeout=20) as raw:
                with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                    self.assertEqual(s.version(), name)
                    suite = s.cipher()[0]
                    self.assertRegex(suite, "GCM|CHACHA20")
                    if name == "TLSv1.2":
                        self.assertTrue(suite.startswith("ECDHE-"), suite)
                    self.assertIsNone(s.compression())
                    s.sendall(b"GET /a.txt HTTP/1.0\r\n\r\n")
                    self.assertTrue(read_all(s).endswith(b"\r\n\r\nhello\n"))

    def test_s_client_accepted(self):
        for flag, name in (("-tls1_3", "TLSv1.3"), ("-tls1_2", "TLSv1.2")):
            r = openssl("s_client", "-connect", "127.0.0.1:%d" % self.tls, flag, "-CAfile",
                        self.cert, "-verify_return_error", "-brief", data=b"")
            out = (r.stdout + r.stderr).decode(errors="replace")
            self.assertEqual(r.returncode, 0, out)
            self.assertIn("Protocol version: " + name, out)

    def test_s_client_refused_by_server_alert(self):
        # An empty configuration and security level 0 let the client offer
        # the old protocols and the null suites; the refusal must be the
        # server's alert, not the client's own inability.
        env = dict(os.environ, OPENSSL_CONF="/dev/null")
        cases = [(["-tls1"], "DEFAULT@SECLEVEL=0", "alert protocol version", 70),
                 (["-tls1_1"], "DEFAULT@SECLEVEL=0", "alert protocol version", 70),
                 (["-tls1_2"], "eNULL@SECLEVEL=0", "alert handshake failure", 40)]
        for flags, cipher, alert, number in cases:
            r = run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % self.tls, *flags,
                     "-cipher", cipher], b"", env=env)
            out = (r.stdout + r.stderr).decode(errors="replace")
            self.assertNotEqual(r.returncode, 0, out)
            self.assertIn(alert, out, flags)
            self.assertIn("SSL alert number %d" % number, out, flags)

    def test_big_document_intact(self):
        with open(os.path.join(self.tmp, "web", "big.bin"), "rb") as f:
            want = hashlib.sha256(f.read()).digest()
        # A reader that pauses now and then: the agent's writes are refused
        # and resumed from the loop.
        with socket.create_connection(("127.0.0.1", self.tls), timeout=30) as raw:
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
            with self.context().wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
                chunks, got = [], 0
                while True:
                    b = s.recv(65536)
                    if not b:
                        break
                    chunks.append(b)
                    got += len(b)
                    if got < 2 * 1024 * 1024 and len(chunks) % 16 == 0:
                        time.sleep(0.01)
        head, _, body = b"".join(chunks).partition(b"\r\n\r\n")
        self.assertIn(b"Content-length: %d" % BIG, head)
        self.assertEqual(len(body), BIG)
        self.assertEqual(hashlib.sha256(body).digest(), want)

    def test_garbage_instead_of_client_hello(self):
        for junk in (b"GET / HTTP/1.0\r\n\r\n", b"\x16\x03\x01\x00\x05hello" + b"\x00" * 64,
                     os.urandom(600)):
            with socket.create_connection(("127.0.0.1", self.tls), timeout=20) as s:
                s.sendall(junk)
                answer = read_all(s)
            # Nothing but a TLS alert record, if anything, and the close.
            self.assertTrue(answer == b"" or answer[:1] == b"\x15", answer[:40])
        self.assertEqual(self.get("/a.txt"), (200, b"hello\n"))

    def test_stalled_handshakes_stall_no_one(self):
        hello = client_hello()
        stalled = []
        try:
            for i in range(200):
                s = socket.create_connection(("127.0.0.1", self.tls), timeout=20)
                if i % 3 == 1:
                    s.sendall(hello[:len(hello) // 2])  # half a ClientHello
                elif i % 3 == 2:
                    s.sendall(hello)  # a whole one, never the rest
                stalled.append(s)
            started = time.monotonic()
            self.assertEqual(self.get("/a.txt"), (200, b"hello\n"))
            code, body, err = curl("https://localhost:%d/a.txt" % self.tls, "--cacert", self.cert)
            self.assertEqual((code, body), (200, b"hello\n"), err)
            self.assertLess(time.monotonic() - started, 5.0)  # generous
            # The request time-out covers the handshake: all are dropped.
            deadline = time.monotonic() + TIMEOUT + 10
            for s in stalled:
                s.settimeout(max(0.1, deadline - time.monotonic()))
                read_all(s)
            self.assertLess(time.monotonic(), deadline)
        finally:
            for s in stalled:
                s.close()


class CertificateFileTest(unittest.TestCase):
    """Given certificates and keys: a chain, a key that does not match, a
    file that cannot be read; and the agent's own certificate kept."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tlscert")
        make_tree(self.tmp)
        self.data = os.path.join(self.tmp, "data")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.tmp, name)

    def make_key(self, name):
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-out", self.path(name))
        return self.path(name)

    def make_chain(self):
        """A CA, a server certificate it signed, and the chain file."""
        ca_key, key = self.make_key("ca.key"), self.make_key("server.key")
        ca = self.path("ca.crt")
        openssl("req", "-x509", "-new", "-key", ca_key, "-subj", "/CN=Test CA", "-days", "2",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign", "-out", ca)
        openssl("req", "-new", "-key", key, "-subj", "/CN=localhost", "-out", self.path("s.csr"))
        with open(self.path("ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        openssl("x509", "-req", "-in", self.path("s.csr"), "-CA", ca, "-CAkey", ca_key,
                "-CAcreateserial", "-days", "2", "-extfile", self.path("ext"),
                "-out", self.path("server.crt"))
        chain = self.path("chain.pem")
        with open(chain, "wb") as out:
            for name in ("server.crt", "ca.crt"):
                with open(self.path(name), "rb") as f:
                    out.write(f.read())
        return ca, chain, key

    def test_given_chain(self):
        ca, chain, key = self.make_chain()
        agent, tls = start(self.tmp, ["--tls-cert", chain, "--tls-key", key])
        try:
            code, body, err = curl("https://localhost:%d/a.txt" % tls, "--cacert", ca)
            self.assertEqual((code, body), (200, b"hello\n"), err)
            self.assertIn("SHA-256 fingerprint " + fingerprint(self.path("server.crt")),
                          log_text(agent))
            self.assertFalse(os.path.exists(os.path.join(self.data, "webagent-tls.key")))
        finally:
            agent.stop_cleanly()

    def test_key_in_certificate_file(self):
        key = self.make_key("both.pem")
        cert = self.path("c.crt")
        openssl("req", "-x509", "-new", "-key", key, "-subj", "/CN=localhost", "-days", "2",
                "-addext", "subjectAltName=DNS:localhost", "-out", cert)
        with open(cert, "rb") as f, open(key, "ab") as out:
            out.write(f.read())
        agent, tls = start(self.tmp, ["--tls-cert", key])
        try:
            code, body, err = curl("https://localhost:%d/a.txt" % tls, "--cacert", cert)
            self.assertEqual((code, body), (200, b"hello\n"), err)
        finally:
            agent.stop_cleanly()

    def refused(self, args):
        """Runs an agent that must not start; its output."""
        r = run([AGENT, "--foreground", "--port", str(free_port()), "--tls-port",
                 str(free_port()), "--web-root", os.path.join(self.tmp, "web"), "--data-dir",
                 self.data, "--registry", os.path.join(self.data, "registry.ini"), *args],
                timeout=60)
        out = (r.stdout + r.stderr).decode(errors="replace")
        self.assertEqual((r.returncode, r.stdout), (255, b""), out)
        self.assertNotIn("AddressSanitizer", out)
        # One line on standard error, and nothing else.
        self.assertEqual(out.count("\n"), 1, out)
        return out

    def test_bad_files_stop_start_up(self):
        _, chain, _ = self.make_chain()
        other = self.make_key("other.key")
        out = self.refused(["--tls-cert", chain, "--tls-key", other])
        self.assertEqual("webagent: the TLS key %s does not match the certificate %s\n"
                         % (other, chain), out)
        # The cause in words, not a library's code.
        missing = self.path("missing.crt")
        out = self.refused(["--tls-cert", missing])
        self.assertEqual("webagent: cannot read the TLS certificate %s: No such file or directory\n"
                         % missing, out)
        out = self.refused(["--tls-cert", self.tmp])
        self.assertEqual("webagent: cannot read the TLS certificate %s: Is a directory\n"
                         % self.tmp, out)
        junk = self.path("junk.key")
        with open(junk, "w") as f:
            f.write("not a key\n")
        out = self.refused(["--tls-cert", chain, "--tls-key", junk])
        self.assertEqual("webagent: the TLS key %s is not a PEM private key\n" % junk, out)
        out = self.refused(["--tls-cert", junk])
        self.assertEqual("webagent: the TLS certificate %s is not a PEM certificate\n" % junk, out)

    def test_own_certificate_kept(self):
        prints = []
        for _ in range(2):
            agent, tls = start(self.tmp)
            code, _, err = curl("https://localhost:%d/a.txt" % tls, "--cacert",
                                os.path.join(self.data, "webagent-tls.crt"))
            self.assertEqual(code, 200, err)
            agent.stop_cleanly()
            prints.append(re.findall(r"SHA-256 fingerprint (\S+)", agent.text))
            made = agent.text.count("made a self-signed TLS certificate")
            self.assertEqual(made, 1 if len(prints) == 1 else 0, agent.text)
        self.assertEqual(prints[0], prints[1])


class HttpsOnlyTest(unittest.TestCase):
    # A real user behind a real Basic limit, provisioned with umadmin.
    USER, PASSWORD = "alice", "alice-pw-7"

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tlsonly")
        web, data = make_tree(cls.tmp)
        os.mkdir(os.path.join(web, "basic"))
        with open(os.path.join(web, "basic", "a.html"), "wb") as f:
            f.write(b"basic page\n")
        for args, password in [(["add-group", "staff", "--priv", "7", "--method", "2"], None),
                               (["add-user", cls.USER, "--group", "staff"], cls.PASSWORD + "\n"),
                               (["add-limit", "/basic/", "--method", "2", "--group", "staff"],
                                None)]:
            subprocess.run([UMADMIN, "--data-dir", data, *args], input=password, text=True,
                           capture_output=True, check=True)
        cls.agent, cls.tls = start(cls.tmp, ["--https-only"])
        cls.port = cls.agent.port

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop_cleanly()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def location(self, request):
        r = exchange(self.port, request)
        self.assertTrue(r.startswith(b"HTTP/1.0 302 "), r)
        return re.search(rb"\r\nLocation: (\S+)\r\n", r).group(1).decode()

    def test_plain_requests_redirected(self):
        host = socket.gethostname()
        cases = [
            (b"GET /a.txt?x=1&y=2 HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n\r\n" % self.port,
             "https://127.0.0.1:%d/a.txt?x=1&y=2" % self.tls),
            (b"GET /sub/ HTTP/1.0\r\nHost: example.test\r\n\r\n",
             "https://example.test:%d/sub/" % self.tls),
            (b"GET /a.txt HTTP/1.0\r\nHost: [::1]:80\r\n\r\n", "https://[::1]:%d/a.txt" % self.tls),
            # No Host, or one that is no host: the server's own name.
            (b"GET /a.txt HTTP/1.0\r\n\r\n", "https://%s:%d/a.txt" % (host, self.tls)),
            (b"GET /a.txt HTTP/1.0\r\nHost: x\"y\r\n\r\n", "https://%s:%d/a.txt" % (host, self.tls)),
            (b"POST /goform/formTest HTTP/1.0\r\nContent-Length: 3\r\n\r\na=b",
             "https://%s:%d/goform/formTest" % (host, self.tls)),
        ]
        for request, want in cases:
            self.assertEqual(self.location(request), want, request)

    def test_tls_served(self):
        ctx = ssl.create_default_context(
            cafile=os.path.join(self.tmp, "data", "webagent-tls.crt"))
        url = "https://localhost:%d/a.txt" % self.tls
        with urllib.request.urlopen(url, context=ctx, timeout=30) as r:
            self.assertEqual(r.read(), b"hello\n")

    def test_no_basic_password_over_plain_http(self):
        # Correct credentials for a real Basic limit are never looked at over
        # plain HTTP: the answer is the redirect, before any handler; over
        # HTTPS the same credentials open the page.
        good = b"Authorization: Basic " + base64.b64encode(
            ("%s:%s" % (self.USER, self.PASSWORD)).encode()) + b"\r\n"
        for target in (b"/basic/a.html", b"/a.txt"):
            r = exchange(self.port, b"GET " + target + b" HTTP/1.0\r\nHost: 127.0.0.1\r\n" +
                         good + b"\r\n")
            self.assertTrue(r.startswith(b"HTTP/1.0 302 "), r)
            self.assertIn(b"\r\nLocation: https://127.0.0.1:%d%s\r\n" % (self.tls, target), r)
            self.assertNotIn(b"basic page", r)
            self.assertNotIn(b"hello", r)
        ctx = ssl.create_default_context(
            cafile=os.path.join(self.tmp, "data", "webagent-tls.crt"))
        with socket.create_connection(("127.0.0.1", self.tls), timeout=30) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(b"GET /basic/a.html HTTP/1.0\r\nHost: localhost\r\n" + good +
                          b"\r\n")
                r = read_all(s)
        self.assertTrue(r.startswith(b"HTTP/1.0 200 "), r)
        self.assertTrue(r.endswith(b"\r\n\r\nbasic page\n"), r)
        # The limit is real: without credentials, or with a wrong password,
        # HTTPS asks for Basic.
        for auth in (b"", b"Authorization: Basic " + base64.b64encode(b"alice:wrong") + b"\r\n"):
            with socket.create_connection(("127.0.0.1", self.tls), timeout=30) as raw:
                with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                    s.sendall(b"GET /basic/a.html HTTP/1.0\r\n" + auth + b"\r\n")
                    r = read_all(s)
            self.assertRegex(r, rb"^HTTP/1\.[01] 401 ")
            self.assertIn(b"WWW-Authenticate: Basic realm=", r)
            self.assertNotIn(b"basic page", r)


class KeptTlsTest(unittest.TestCase):
    """Kept TLS connections: --keep-alive with the default limits."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tlskept")
        make_tree(cls.tmp)
        cls.cert = os.path.join(cls.tmp, "data", "webagent-tls.crt")
        cls.agent, cls.tls = start(cls.tmp, ["--keep-alive"])

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop_cleanly()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def connection(self):
        ctx = ssl.create_default_context(cafile=self.cert)
        raw = socket.create_connection(("127.0.0.1", self.tls), timeout=30)
        return ctx.wrap_socket(raw, server_hostname="localhost")

    @staticmethod
    def answer(s, pending):
        """One answer read off s (bytes already read in pending[0]):
        (head, body); the rest stays in pending."""
        buf = pending[0]
        while b"\r\n\r\n" not in buf:
            chunk = s.recv(65536)
            if not chunk:
                raise AssertionError("connection closed after %r" % buf)
            buf += chunk
        head, buf = buf.split(b"\r\n\r\n", 1)
        length = int(re.search(rb"\r\nContent-Length: (\d+)", head, re.I).group(1))
        while len(buf) < length:
            chunk = s.recv(65536)
            if not chunk:
                raise AssertionError("connection closed in a body")
            buf += chunk
        pending[0] = buf[length:]
        return head, buf[:length]

    def test_later_requests_still_secure(self):
        # Every request on the connection came over TLS, and each says so.
        host = socket.gethostname()
        want = ("on|%d|%s:%d" % (self.tls, host, self.tls)).encode()
        with self.connection() as s:
            pending = [b""]
            for i in range(3):
                s.sendall(b"GET /env.asp HTTP/1.1\r\nHost: localhost\r\n\r\n")
                head, body = self.answer(s, pending)
                self.assertTrue(head.startswith(b"HTTP/1.0 200 "), (i, head))
                self.assertEqual(body, want, i)

    def test_many_requests_on_one_tls_connection(self):
        # Past the plain cap of 100: a TLS connection is kept for more by
        # default, since a new one costs a full handshake.
        with self.connection() as s:
            pending = [b""]
            for i in range(150):
                s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
                head, body = self.answer(s, pending)
                self.assertIn(b"\r\nConnection: keep-alive\r\n", head + b"\r\n", i)
                self.assertEqual(body, b"hello\n", i)

    def test_plain_cap_unchanged(self):
        # Plain HTTP keeps its cap of 100 requests a connection.
        s = socket.create_connection(("127.0.0.1", self.agent.port), timeout=30)
        with s:
            pending = [b""]
            heads = []
            for _ in range(100):
                s.sendall(b"GET /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n")
                heads.append(self.answer(s, pending)[0])
        self.assertTrue(all(b"Connection: keep-alive" in h for h in heads[:99]))
        self.assertIn(b"\r\nConnection: close", heads[99])


class SlowReaderTest(unittest.TestCase):
    """Readers that take a large document steadily but more slowly than the
    kernel's send buffer is large: the loop then finds no room to write for
    longer than the request time-out, while the kernel goes on sending.
    Over TLS and over plain HTTP at once, each answer comes whole."""

    SIZE = 6 * 1024 * 1024
    TIMEOUT = 3  # --request-timeout here, seconds

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="tlsslow")
        web, _ = make_tree(cls.tmp)
        cls.doc = os.urandom(cls.SIZE)
        with open(os.path.join(web, "slow.bin"), "wb") as f:
            f.write(cls.doc)
        cls.cert = os.path.join(cls.tmp, "data", "webagent-tls.crt")
        cls.agent, cls.tls = start(cls.tmp, ["--request-timeout", str(cls.TIMEOUT)])

    @classmethod
    def tearDownClass(cls):
        cls.agent.stop_cleanly()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def fetch(self, tls, results):
        raw = socket.create_connection(("127.0.0.1", self.tls if tls else self.agent.port),
                                       timeout=30)
        # A receive buffer well above the loopback segment size, so that
        # the pace is the reader's own.
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 * 1024)
        s = (ssl.create_default_context(cafile=self.cert)
             .wrap_socket(raw, server_hostname="localhost") if tls else raw)
        chunks = []
        with s:
            s.sendall(b"GET /slow.bin HTTP/1.0\r\n\r\n")
            while True:
                # 24 KiB each tenth of a second at most: the kernel holds
                # megabytes, so the loop waits several seconds for room.
                got, want = 0, 24 * 1024
                while got < want:
                    b = s.recv(want - got)
                    if not b:
                        break
                    chunks.append(b)
                    got += len(b)
                if got < want:
                    break
                time.sleep(0.1)
        results[tls] = b"".join(chunks)

    def test_slow_steady_readers_get_the_whole_document(self):
        results = {}
        readers = [threading.Thread(target=self.fetch, args=(tls, results)) for tls in (True, False)]
        for r in readers:
            r.start()
        for r in readers:
            r.join()
        for tls in (True, False):
            with self.subTest(tls=tls):
                head, _, body = results.get(tls, b"").partition(b"\r\n\r\n")
                self.assertIn(b"Content-length: %d" % self.SIZE, head)
                self.assertEqual(len(body), self.SIZE)
                self.assertEqual(hashlib.sha256(body).digest(),
                                 hashlib.sha256(self.doc).digest())


class HandshakeCallsTest(unittest.TestCase):
    """The system calls of TLS 1.2 and 1.3 handshakes (strace): no write
    before TCP_NODELAY, each server flight in one write, and no kernel TLS
    set-up on a connection when the kernel has no TLS."""

    def calls(self, version):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        tmp = tempfile.mkdtemp(prefix="tlscalls")
        try:
            make_tree(tmp)
            data = os.path.join(tmp, "data")
            trace = os.path.join(tmp, "trace")
            tls_port = free_port()
            agent = Agent(AGENT, os.path.join(tmp, "web"), data,
                          ["--tls-port", str(tls_port)],
                          wrapper=["strace", "-f", "-qq", "-xx", "-s", "65536", "-o", trace,
                                   "-e", "trace=accept4,setsockopt,read,write,sendto,recvfrom"])
            try:
                deadline = time.monotonic() + 20
                while "Listening for HTTPS" not in log_text(agent) and time.monotonic() < deadline:
                    time.sleep(0.05)
                ctx = ssl.create_default_context(cafile=os.path.join(data, "webagent-tls.crt"))
                ctx.minimum_version = ctx.maximum_version = version
                with socket.create_connection(("127.0.0.1", tls_port), timeout=30) as raw:
                    with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                        s.sendall(b"GET /a.txt HTTP/1.0\r\n\r\n")
                        self.assertTrue(read_all(s).endswith(b"hello\n"))
            finally:
                agent.stop_cleanly()
            with open(trace) as f:
                lines = f.read().splitlines()
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        # The calls on the accepted connection's descriptor, in order.
        start = next(i for i, l in enumerate(lines) if re.search(r"accept4\(.*\) = \d+$", l))
        fd = lines[start].rsplit("= ", 1)[1]
        mine = [l for l in lines[start + 1:] if re.search(r"\b(setsockopt|read|write|sendto|"
                                                          r"recvfrom)\(%s," % fd, l)]
        return mine

    @staticmethod
    def records(call):
        """The TLS record types a write carries."""
        data = bytes.fromhex(re.search(r'"((?:\\x[0-9a-f]{2})*)"', call).group(1)
                             .replace("\\x", ""))
        types = []
        while len(data) >= 5:
            types.append(data[0])
            data = data[5 + int.from_bytes(data[3:5], "big"):]
        return types

    def check(self, version, flights):
        mine = self.calls(version)
        writes = [i for i, l in enumerate(mine) if re.match(r"\d+\s+(write|sendto)\(", l)]
        nodelay = [i for i, l in enumerate(mine) if "TCP_NODELAY" in l]
        self.assertTrue(nodelay and nodelay[0] < writes[0], "\n".join(mine))
        self.assertFalse([l for l in mine if "TCP_ULP" in l and self.no_ktls], "\n".join(mine))
        got = [self.records(mine[i]) for i in writes[:len(flights)]]
        self.assertEqual(got, flights, "\n".join(mine))

    no_ktls = True

    @classmethod
    def setUpClass(cls):
        try:
            with open("/proc/sys/net/ipv4/tcp_available_ulp") as f:
                cls.no_ktls = "tls" not in f.read().split()
        except OSError:
            pass

    def test_tls12(self):
        # ServerHello, Certificate, ServerKeyExchange, ServerHelloDone; then
        # the ticket, ChangeCipherSpec and Finished together.
        self.check(ssl.TLSVersion.TLSv1_2, [[22, 22, 22, 22], [22, 20, 22]])

    def test_tls13(self):
        # ServerHello, ChangeCipherSpec, then the encrypted rest, in one write.
        self.check(ssl.TLSVersion.TLSv1_3, [[22, 20, 23, 23, 23, 23]])


class BrowserTest(unittest.TestCase):
    """Headless Chromium renders the management pages over HTTPS, trusting
    only the agent's own certificate by its key's fingerprint."""

    def test_management_page(self):
        chromium = shutil.which("chromium")
        if chromium is None:
            self.skipTest("chromium is not installed")
        tmp = tempfile.mkdtemp(prefix="tlsbrowser")
        make_tree(tmp)
        agent, tls = start(tmp)
        try:
            cert = os.path.join(tmp, "data", "webagent-tls.crt")
            spki = run(["openssl", "x509", "-in", cert, "-noout", "-pubkey"]).stdout
            der = run(["openssl", "pkey", "-pubin", "-outform", "DER"], spki).stdout
            pin = base64.b64encode(hashlib.sha256(der).digest()).decode()
            profile = tempfile.mkdtemp(prefix="chr", dir=tmp)
            args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--user-data-dir=" + profile,
                    "--ignore-certificate-errors-spki-list=" + pin, "--dump-dom"]
            if os.geteuid() == 0:
                args.append("--no-sandbox")
            args.append("https://127.0.0.1:%d/" % tls)
            r = run(args, timeout=120)
            self.assertIn(b"<h1 id=\"t\">Management</h1>", r.stdout,
                          r.stderr.decode(errors="replace")[-2000:])
        finally:
            agent.stop_cleanly()
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    AGENT, UMADMIN = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main(verbosity=2)
