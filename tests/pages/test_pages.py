"""Server pages and form procedures of the real webagent, over raw sockets.

usage: test_pages.py WEBAGENT SHIPPED_WEB_DIR UMADMIN
"""
import base64
import html
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ektest import SANITIZER_MARKS, Agent, AgentTestCase, connect, exchange, read_all  # noqa: E402

AGENT = None
SHIPPED = None
UMADMIN = None

def get(port, target, headers=b""):
    return exchange(port, b"GET " + target.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                    headers + b"\r\n")


def post(port, target, body):
    return exchange(port, b"POST " + target.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    b"Content-Type: application/x-www-form-urlencoded\r\n"
                    b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


def split(response):
    head, sep, body = response.partition(b"\r\n\r\n")
    if not sep:
        raise AssertionError("no end of header in %r" % response[:200])
    return head, body


def error_page(status_text, url, message):
    """The server's error page and its line end, as written once the header is
    already out."""
    return ("<html><head><title>Document Error: %s</title></head>\r\n"
            "\t\t<body><h2>Access Error: %s</h2>\r\n"
            "\t\twhen trying to obtain <b>%s</b><br><p>%s</p></body></html>\r\n\r\n"
            % (status_text, status_text, url, message)).encode()


class AgentCase(AgentTestCase):
    """One agent per class on a private copy of the class's document tree."""

    @classmethod
    def make_tree(cls, web):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="pages-")
        cls.web = os.path.join(cls.tmp.name, "web")
        cls.data = os.path.join(cls.tmp.name, "data")
        os.mkdir(cls.data)
        cls.make_tree(cls.web)
        cls.launch()

    @classmethod
    def launch(cls):
        cls.start_agent(AGENT, cls.web, cls.data)


# Fixture pages: name -> text.
PAGES = {
    "plain.asp": "no blocks <b>here</b>, 100% literal\n",
    "around.asp": "a<% write('b'); %>c",
    "twoargs.asp": "<% write('a', 'b'); %>",
    "shared.asp": "<% x = 5; %><% write(x); %>",
    "language.asp": "<% LANGUAGE=JavaScript write('x'); %>",
    "language-blanks.asp": "<% language = javascript write('x'); %>",
    "empty.asp": "[<%%>|<%   %>]",
    "newline-end.asp": "<% write('n')\n%>",
    "continued.asp": "<% x = 'p' \\\r\n\r\n + 'q'; write(x); %>",
    "query.asp": "<% write(name); %>",
    "escape.asp": "<% write(escapeHtml(name)); %>",
    "failing.asp": "before<% write('ok'); %>mid<% nosuch(); %>after<% write('never'); %>",
    # A block over lines with a loop, failing on its last line.
    "lines.asp": "<% a = 5\nb = a + 1\nfor (i = 0; i < 2; i++) { write(i); }\nwrite(a, b)\nnosuch(); %>tail",
    "no-terminator.asp": "x<% write('a') %>y",
    "undefined.asp": "<% write(nosuchvar); %>rest",
    "unterminated.asp": "text <% write(1);",
    "asptest1.asp": "<p><% aspTest('a'); %></p>after",
    "asptest2.asp": "<p><% aspTest('a', 'b'); %></p>",
    "asptest-escape.asp": "<% aspTest(name, 'x&y'); %>",
    # Far more than one output queue holds, literal text on both sides.
    "big.asp": "x" * 300000 + "<% write('mid'); %>" + "y" * 300000,
    # The page's text ends at a zero byte.
    "zero.asp": "a<% write('b'); %>c\0<% write('d'); %>",
    # Straight-line statements, then ones that are not, an argument that
    # fails and a statement without its terminator, over CRLF lines.
    "mixed.asp": "<% write(escapeHtml(name)); x = name + '!'; %>|<% write(x, x + 1);\r\n"
                 "if (x == 1) { write('no'); } write(aspTest(x));\r\n write(x) %>|"
                 "<% write(nosuchvar); %>rest",
}


class ServerPagesTest(AgentCase):
    @classmethod
    def make_tree(cls, web):
        os.mkdir(web)
        for name, text in PAGES.items():
            with open(os.path.join(web, name), "w", newline="") as f:
                f.write(text)

    def body(self, target):
        head, body = split(get(self.port, target))
        self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), head)
        return body

    def test_rendered_bodies(self):
        cases = [
            ("/plain.asp", b"no blocks <b>here</b>, 100% literal\n"),
            ("/around.asp", b"abc"),
            ("/twoargs.asp", b"a b"),
            ("/shared.asp", b"5"),
            ("/language.asp", b"x"),
            ("/empty.asp", b"[|]"),
            ("/newline-end.asp", b"n"),
            ("/continued.asp", b"pq"),
            ("/query.asp?name=abc", b"abc"),
            ("/query.asp?name=a%20b+c", b"a b c"),
            ("/escape.asp?name=%3Ci%3E%26%22%27", b"&lt;i&gt;&amp;&quot;&#39;"),
            ("/asptest2.asp", b"<p>Name: a, Address b</p>"),
            ("/asptest-escape.asp?name=%3Cb%3E", b"Name: &lt;b&gt;, Address x&amp;y"),
            ("/big.asp", b"x" * 300000 + b"mid" + b"y" * 300000),
            ("/zero.asp", b"abc"),
        ]
        for target, expected in cases:
            with self.subTest(target=target):
                self.assertEqual(self.body(target), expected)

    def test_page_header(self):
        head, _ = split(get(self.port, "/around.asp"))
        lines = head.split(b"\r\n")
        self.assertEqual(lines[0], b"HTTP/1.0 200 OK")
        self.assertIn(b"Pragma: no-cache", lines)
        self.assertIn(b"Cache-Control: no-cache", lines)
        self.assertIn(b"Content-type: text/html", lines)
        self.assertFalse([l for l in lines if l.lower().startswith(b"content-length")])

    def test_failing_block_ends_the_page(self):
        body = self.body("/failing.asp")
        m = re.fullmatch(rb"beforeokmid<h2><b>ASP Error: (.*)</b></h2>\n<pre>nosuch\(\); </pre>"
                         rb"</body></html>\n", body, re.S)
        self.assertIsNotNone(m, body)
        self.assertIn(b"Undefined procedure nosuch", m.group(1))
        self.assertIn(b"At line 1", m.group(1))

    def test_block_errors_in_page(self):
        cases = [
            # The statement lacks its terminator (it has run when that shows).
            ("/no-terminator.asp", b"xa", b"write('a') "),
            # The attribute with blanks is read as script.
            ("/language-blanks.asp", b"", b"language = javascript write('x'); "),
            ("/undefined.asp", b"", b"write(nosuchvar); "),
        ]
        for target, before, block in cases:
            with self.subTest(target=target):
                body = self.body(target)
                self.assertTrue(body.startswith(before + b"<h2><b>ASP Error"), body)
                self.assertTrue(body.endswith(b"<pre>" + block + b"</pre></body></html>\n"),
                                body)
        self.assertIn(b"Undefined variable nosuchvar", self.body("/undefined.asp"))

    def test_unterminated_block(self):
        lpath = os.path.join(self.web, "unterminated.asp")
        body = self.body("/unterminated.asp")
        self.assertEqual(body, b"text " + error_page(
            "Data follows", "/unterminated.asp", "Unterminated script in %s: \n" % lpath))

    def test_page_function_that_answers_with_an_error(self):
        # aspTest with one argument answers 400 after the page header went
        # out: only the error page follows, and nothing of the page after it.
        body = self.body("/asptest1.asp")
        self.assertEqual(body, b"<p>" + error_page("Page not found", "/asptest1.asp",
                                                   "Insufficient args\n"))

    def test_many_requests_reuse_cleanly(self):
        # Each page opens and closes an engine instance on the request's
        # variables; a long run shows leaks or stale handles.
        for i in range(60):
            self.assertEqual(self.body("/query.asp?name=n%d" % i), b"n%d" % i)
            self.assertIn(b"ASP Error", self.body("/failing.asp"))


class PageCacheTest(AgentCase):
    """A page's split is kept between requests: what is served from it is what
    reading the page again would serve, and every change of the file shows."""

    KEPT = ["/plain.asp", "/around.asp", "/shared.asp", "/language.asp", "/empty.asp",
            "/continued.asp", "/query.asp?name=q1", "/failing.asp", "/lines.asp", "/no-terminator.asp",
            "/undefined.asp", "/unterminated.asp", "/zero.asp", "/big.asp", "/asptest1.asp",
            "/mixed.asp?name=%3Cq%3E", "/mixed.asp?name=1"]
    # Pages the tests change, as they are at the start.
    CHANGING = {
        "rewrite.asp": "old <% write('1'); %>",
        "replaced.asp": "one <% write('a'); %>",
        "deleted.asp": "here <% write('x'); %>",
        "turns.asp": "a<% write('ok'); %>b",
    }

    @classmethod
    def make_tree(cls, web):
        os.mkdir(web)
        for name, text in list(PAGES.items()) + list(cls.CHANGING.items()):
            with open(os.path.join(web, name), "w", newline="") as f:
                f.write(text)
        # A page changed within the last second is read again on every
        # request; these must be old enough for their split to be kept.
        time.sleep(2.2)

    def path(self, name):
        return os.path.join(self.web, name)

    def write(self, name, text, keep_mtime=False):
        """Rewrites the page in place (same inode); with keep_mtime its
        access and modification times are put back to what they were."""
        before = os.stat(self.path(name)) if keep_mtime else None
        with open(self.path(name), "w", newline="") as f:
            f.write(text)
        if keep_mtime:
            os.utime(self.path(name), ns=(before.st_atime_ns, before.st_mtime_ns))

    def body(self, target):
        head, body = split(get(self.port, target))
        self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), head)
        return body

    def test_kept_split_serves_the_same_bytes(self):
        for target in self.KEPT:
            with self.subTest(target=target):
                first = get(self.port, target).split(b"\r\n", 2)[2]    # less the Date
                for _ in range(3):
                    self.assertEqual(get(self.port, target).split(b"\r\n", 2)[2], first)
        # Served from the kept tokens, the error names the line it stopped on.
        self.assertIn(b"015 6<h2><b>ASP Error: Undefined procedure nosuch\n At line 5, ",
                      self.body("/lines.asp"))

    def test_rewritten_page_is_served_new(self):
        name = "rewrite.asp"
        self.assertEqual(self.body("/" + name), b"old 1")
        self.assertEqual(self.body("/" + name), b"old 1")
        # The same size and the same modification time: the change time
        # still tells.
        self.write(name, "OLD <% write('2'); %>", keep_mtime=True)
        self.assertEqual(self.body("/" + name), b"OLD 2")
        # Another size.
        self.write(name, "longer <% write('3'); %>!")
        self.assertEqual(self.body("/" + name), b"longer 3!")
        # Changes in quick succession, each within the clock's tick of the
        # last: every one is served.
        for i in range(5):
            self.write(name, "quick %d <%% write('%d'); %%>!" % (i, i), keep_mtime=True)
            self.assertEqual(self.body("/" + name), b"quick %d %d!" % (i, i))

    def test_page_replaced_by_another_file(self):
        name = "replaced.asp"
        self.assertEqual(self.body("/" + name), b"one a")
        st = os.stat(self.path(name))
        tmp = self.path("replaced.tmp")
        with open(tmp, "w") as f:
            f.write("two <% write('b'); %>")
        os.utime(tmp, ns=(st.st_atime_ns, st.st_mtime_ns))
        os.replace(tmp, self.path(name))
        self.assertEqual(self.body("/" + name), b"two b")

    def test_deleted_page(self):
        name = "deleted.asp"
        self.assertEqual(self.body("/" + name), b"here x")
        os.unlink(self.path(name))
        head, body = split(get(self.port, "/" + name))
        self.assertTrue(head.split(b"\r\n")[0].endswith(b" 400 Page not found"), head)
        self.assertIn(b"Cannot open URL <b>/deleted.asp</b>", body)
        self.write(name, "back <% write('y'); %>")
        self.assertEqual(self.body("/" + name), b"back y")

    def test_page_that_turns_into_a_script_error(self):
        name = "turns.asp"
        self.assertEqual(self.body("/" + name), b"aokb")
        self.write(name, "a<% write('ok') %>b", keep_mtime=True)
        body = self.body("/" + name)
        m = re.fullmatch(rb"aok<h2><b>ASP Error: Syntax error\n At line 1, line => \n\n(.*)\n"
                         rb"</b></h2>\n<pre>write\('ok'\) </pre></body></html>\n", body, re.S)
        self.assertIsNotNone(m, body)
        # And back: the good page again.
        self.write(name, "a<% write('ok'); %>b")
        self.assertEqual(self.body("/" + name), b"aokb")



class EndlessPageTest(unittest.TestCase):
    """A page whose script never ends stops at its budget, and meanwhile the
    agent neither forgets other clients nor its stop signal."""

    STEPS = "4000000"
    LOOP = "for (i = 0; 1; i++) { x = i; } "

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="pages-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        web = os.path.join(self.tmp, "web")
        data = os.path.join(self.tmp, "data")
        os.mkdir(web)
        os.mkdir(data)
        pages = {"endless.asp": "before<% " + self.LOOP + "%>after",
                 "plain.asp": PAGES["plain.asp"],
                 "bounded.asp": "<% s = 0; for (i = 0; i < 2000; i++) { s = s + 1; } write(s); %>"}
        for name, text in pages.items():
            with open(os.path.join(web, name), "w") as f:
                f.write(text)
        self.agent = Agent(AGENT, web, data, ("--script-steps", self.STEPS))
        self.addCleanup(self.agent.stop)

    def send(self, target):
        s = connect(self.agent.port, timeout=120)
        s.sendall(b"GET " + target.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        return s

    def test_the_page_shows_the_error_and_others_are_answered(self):
        endless = self.send("/endless.asp")
        time.sleep(0.05)    # the agent is inside the script by now
        other = self.send("/plain.asp")
        with endless, other:
            _, body = split(read_all(endless))
            _, plain = split(read_all(other))
        # The line of the loop, read pass after pass, as far as the error
        # text goes; then the block and the end of the page.
        loop = self.LOOP.encode()
        head = b"before<h2><b>ASP Error: Script ran too long\n At line 1, line => \n\n" + loop
        self.assertTrue(body.startswith(head), body[:200])
        self.assertTrue(body.endswith(b"<pre>" + loop + b"</pre></body></html>\n"), body[-200:])
        self.assertNotIn(b"after", body)
        self.assertEqual(plain, PAGES["plain.asp"].encode())
        # It goes on serving pages, bounded loops included.
        for _ in range(2):
            self.assertEqual(split(get(self.agent.port, "/bounded.asp"))[1], b"2000")
        self.agent.stop_cleanly()

    def test_stop_signal_during_the_page(self):
        endless = self.send("/endless.asp")
        time.sleep(0.05)
        self.assertEqual(self.agent.stop(), 0, self.agent.text)
        with endless:
            self.assertIn(b"Script ran too long", read_all(endless))
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, self.agent.text)


def memory_kib(pid, field):
    """A figure of /proc/PID/status in KiB (VmRSS, VmHWM)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for process %d" % (field, pid))


def reset_peak(pid):
    """Starts VmHWM again from VmRSS, where the system lets the parent."""
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
    except OSError:
        pass


def sanitized(binary):
    with open(binary, "rb") as f:
        return b"__asan_init" in f.read()


class MemoryPageTest(AgentCase):
    """A page that builds ever longer strings fails at the memory budget of
    its scripts, before it holds more than that, and gives it all back."""

    DOUBLING = "s = 'x'; for (i = 0; i < 27; i++) { s = s + s; } write(i); "
    # The same without a loop, which the kept page runs compiled.
    STRAIGHT = "s = 'x';\n" + "s = s + s;\n" * 27 + "write('all');\n"
    # 4 MiB of quotes, six times as long escaped.
    ESCAPING = "s = '\"'; for (i = 0; i < 22; i++) { s = s + s; } write(escapeHtml(s)); "

    @classmethod
    def launch(cls):
        # Under the sanitizers freed blocks wait in a quarantine, still
        # resident: a small one keeps the figures near what the agent holds.
        options = os.environ.get("ASAN_OPTIONS", "")
        env = dict(os.environ, ASAN_OPTIONS=(options + ":" if options else "") +
                   "quarantine_size_mb=16")
        cls.agent = Agent(AGENT, cls.web, cls.data, (), env)
        cls.port = cls.agent.port

    @classmethod
    def make_tree(cls, web):
        os.mkdir(web)
        pages = {"doubling.asp": "before<% " + cls.DOUBLING + "%>after",
                 "straight.asp": "before<% " + cls.STRAIGHT + "%>after",
                 "escaping.asp": "before<% " + cls.ESCAPING + "%>after",
                 "plain.asp": PAGES["plain.asp"],
                 "small.asp": "<% s = 'x'; for (i = 0; i < 20; i++) { s = s + s; } write(i); %>"}
        for name, text in pages.items():
            path = os.path.join(web, name)
            with open(path, "w") as f:
                f.write(text)
            # Old enough for its split to be kept from the first request on.
            os.utime(path, (time.time() - 3600, time.time() - 3600))

    def test_page_fails_at_the_budget_and_gives_the_memory_back(self):
        pid = self.agent.proc.pid
        # Under the sanitizers every block has its shadow and redzones, and
        # freed ones wait in the quarantine.
        slack = 64 if sanitized(AGENT) else 16
        # A page within the budget (1 MiB strings) works.
        self.assertEqual(split(get(self.port, "/small.asp"))[1], b"20")
        before = memory_kib(pid, "VmRSS")
        reset_peak(pid)
        peak_before = memory_kib(pid, "VmHWM")
        # Each twice: lexed, then from the kept page (compiled statements
        # for the straight one).
        pages = (("doubling", self.DOUBLING, b"s = s + s"),
                 ("straight", self.STRAIGHT, b"s = s + s"),
                 ("escaping", self.ESCAPING, b"write(escapeHtml(s)"))
        for page, code, where in pages * 2:
            with self.subTest(page=page):
                body = split(exchange(self.port, b"GET /%s.asp HTTP/1.0\r\n\r\n" % page.encode(),
                                      timeout=120))[1]
                m = re.fullmatch(rb"before<h2><b>ASP Error: Script used too much memory\n"
                                 rb" At line \d+, line => \n\n(.*)\n</b></h2>\n<pre>(.*)</pre>"
                                 rb"</body></html>\n", body, re.S)
                self.assertIsNotNone(m, body[:300])
                self.assertIn(where, m.group(1))
                self.assertEqual(m.group(2), code.encode())
                # Another client is answered right after.
                self.assertEqual(split(get(self.port, "/plain.asp"))[1],
                                 PAGES["plain.asp"].encode())
        after = memory_kib(pid, "VmRSS")
        peak = memory_kib(pid, "VmHWM")
        # At its peak the page holds its budget (16 MiB) and the copies it
        # reads while it makes a string, far below the hundreds of MiB the
        # doubling would take; and it gives them back.
        self.assertLess(peak - peak_before, (32 + slack) * 1024, (before, peak_before, peak))
        self.assertLess(after - before, slack * 1024, (before, after))


class VariableBlocksTest(unittest.TestCase):
    """Blocks that only write a variable, plain or through escapeHtml, are done
    without the engine while nothing can make them end otherwise. An agent
    tracing every token always runs the engine: both must serve the same
    bytes, also where the step or memory budget stops a block and where the
    variable is missing."""

    PAGES = {
        "vars.asp": "A<% write(escapeHtml(v)); %>B<% write(v); %>C"
                    "<% write(escapeHtml(HTTP_X_T)); %>D<% x = v + '<>'; %>"
                    "<% write(escapeHtml(x)); %>E<% write(x);\r\n %>F"
                    "<% write(escapeHtml(null)); %>G<% var y; %><% write(y); %>H",
        "undefined.asp": "a<% write(escapeHtml(nosuch)); %>b",
        "undefined-plain.asp": "a<% write(nosuch); %>b",
        "keyword.asp": "a<% write(if); %>b",
    }
    VALUES = ["<&b", "", "abc", "<'&\"" * 2000, "x" * 5000]

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="pages-vars-")
        cls.web = os.path.join(cls.tmp.name, "web")
        os.mkdir(cls.web)
        for name, text in cls.PAGES.items():
            path = os.path.join(cls.web, name)
            with open(path, "w", newline="") as f:
                f.write(text)
            # Kept from the first request on.
            os.utime(path, (time.time() - 3600, time.time() - 3600))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def bodies(self, extra):
        """Every page with every value, from one agent with the given options."""
        data = tempfile.mkdtemp(dir=self.tmp.name)
        agent = Agent(AGENT, self.web, data, extra)
        try:
            out = []
            for page in sorted(self.PAGES):
                for value in self.VALUES:
                    target = "/%s?v=%s" % (page, urllib.parse.quote(value, safe=""))
                    for _ in range(2):  # read and split, then kept
                        out.append((target, split(get(agent.port, target,
                                                      b"X-T: a\"b<c>\r\n"))[1]))
            return out
        finally:
            agent.stop()

    def test_same_bytes_as_the_engine(self):
        budgets = [(), ("--script-memory", "1"), ("--script-memory", "3"),
                   ("--script-memory", "9"), ("--script-memory", "15"),
                   ("--script-memory", "16"), ("--script-memory", "17"),
                   ("--script-memory", "6000"), ("--script-memory", "24000"),
                   ("--script-steps", "5"), ("--script-steps", "9"), ("--script-steps", "20"),
                   ("--script-steps", "60"), ("--script-steps", "130"), ("--script-steps", "200"),
                   ("--script-steps", "8200")]
        for extra in budgets:
            with self.subTest(options=extra):
                direct = self.bodies(extra)
                engine = self.bodies(extra + ("--trace-level", "9"))
                for (target, got), (_, want) in zip(direct, engine):
                    self.assertEqual(got, want, target)
        # What the default budgets show.
        plain = dict(self.bodies(()))
        self.assertEqual(plain["/vars.asp?v=%3C%26b"],
                         b"A&lt;&amp;bB<&bCa&quot;b&lt;c&gt;D&lt;&amp;b&lt;&gt;E<&b<>FGH")
        self.assertIn(b"Undefined variable nosuch", plain["/undefined.asp?v=abc"])


class FormsTest(AgentCase):
    @classmethod
    def make_tree(cls, web):
        os.mkdir(web)
        with open(os.path.join(web, "home.asp"), "w") as f:
            f.write("home\n")

    @staticmethod
    def form_page(name, address):
        return (b"HTTP/1.0 200 OK\n"
                b"Server: Velmora-Webs\r\n"
                b"Pragma: no-cache\n"
                b"Cache-control: no-cache\n"
                b"Content-Type: text/html\n"
                b"\n"
                b"<html>\n"
                b"<body><h2>Name: " + name + b", Address: " + address + b"</h2>\n"
                b"</html>\n")

    def test_form_test_exact_bytes(self):
        cases = [
            ("GET query", lambda: get(self.port, "/goform/formTest?name=x&address=y"),
             b"x", b"y"),
            ("GET without fields", lambda: get(self.port, "/goform/formTest"),
             b"Ada Example", b"12 Harbour Lane"),
            ("POST fields", lambda: post(self.port, "/goform/formTest",
                                         b"name=Jo+Doe&address=1%20Main%20St"),
             b"Jo Doe", b"1 Main St"),
            ("POST one field", lambda: post(self.port, "/goform/formTest", b"address=here"),
             b"Ada Example", b"here"),
            ("extra path parts", lambda: get(self.port, "/goform/formTest/extra/parts?name=e"),
             b"e", b"12 Harbour Lane"),
            ("markup is text", lambda: post(
                self.port, "/goform/formTest",
                b"name=%3Cscript%3Ealert(1)%3C%2Fscript%3E&address=a%26b%22%27"),
             b"&lt;script&gt;alert(1)&lt;/script&gt;", b"a&amp;b&quot;&#39;"),
        ]
        for what, send, name, address in cases:
            with self.subTest(what):
                self.assertEqual(send(), self.form_page(name, address))

    def test_form_errors(self):
        cases = [
            ("/goform", "Missing form name"),
            ("/goform/", "Form  is not defined"),
            ("/goform/nope", "Form nope is not defined"),
            ("/goform/FORMTEST", "Form FORMTEST is not defined"),
            ("/goform/%3Cb%3E", "Form &lt;b&gt; is not defined"),
        ]
        for target, message in cases:
            with self.subTest(target=target):
                head, body = split(get(self.port, target))
                self.assertTrue(head.startswith(b"HTTP/1.1 200 Data follows\r\n"), head)
                self.assertIn(b"<p>" + message.encode() + b"</p>", body)
        head, body = split(post(self.port, "/goform/nope", b"name=x"))
        self.assertIn(b"<p>Form nope is not defined</p>", body)

    def test_long_path_is_cut_before_the_name_is_taken(self):
        # 253 characters are kept: "/goform/" and 245 of the name.
        name = "a" * 245
        head, body = split(get(self.port, "/goform/" + name + "bcdefghijk"))
        self.assertIn(b"<p>Form " + name.encode() + b" is not defined</p>", body)
        self.assertEqual(get(self.port, "/goform/formTest/" + "z" * 400),
                         self.form_page(b"Ada Example", b"12 Harbour Lane"))


class ShippedPagesTest(AgentCase):
    """The pages of the product's document tree, as a browser would load them."""

    # The management pages under /um/ answer only behind a Basic or Digest
    # limit; every request here brings the credentials of its user.
    AUTH = b"Authorization: Basic " + base64.b64encode(b"viewer:view-pw") + b"\r\n"

    @classmethod
    def make_tree(cls, web):
        shutil.copytree(SHIPPED, web)
        for args, stdin in [(["add-group", "viewers", "--priv", "1", "--method", "2"], ""),
                            (["add-user", "viewer", "--group", "viewers"], "view-pw\n"),
                            (["add-limit", "/um/", "--method", "2", "--group", "viewers"], "")]:
            subprocess.run([UMADMIN, "--data-dir", cls.data, *args], input=stdin, text=True,
                           capture_output=True, check=True)

    def fetch(self, target):
        head, body = split(get(self.port, target, self.AUTH))
        self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), (target, head))
        return body.decode("utf-8")

    def test_management_pages_ask_for_credentials(self):
        head, _ = split(get(self.port, "/um/users.asp"))
        self.assertIn(b" 401 ", head.split(b"\r\n")[0], head)

    def test_every_page_renders_without_error(self):
        pages = sorted(os.path.relpath(os.path.join(d, f), self.web)
                       for d, _, files in os.walk(self.web) for f in files if f.endswith(".asp"))
        self.assertIn("home.asp", pages)
        self.assertIn("um/users.asp", pages)
        for page in pages:
            with self.subTest(page=page):
                body = self.fetch("/" + page)
                self.assertNotIn("ASP Error", body)
                self.assertNotIn("Document Error", body)
                self.assertTrue(body.rstrip().endswith("</html>"), body[-200:])

    def test_home_page_shows_the_agent_and_the_request(self):
        body = self.fetch("/home.asp?q=<x>&REMOTE_ADDR=%3Cy%3E")
        # No one logged in: no one is greeted by name.
        self.assertIn("<h1>Welcome</h1>", body)
        self.assertNotIn("administrator", body)
        self.assertIn("<td>%s</td>" % html.escape(socket.gethostname()), body)
        self.assertIn("<td>Velmora-Webs/2.1.1</td>", body)
        self.assertIn("<td>%d</td>" % self.port, body)
        self.assertIn("<td>GET</td>", body)
        self.assertIn("<td>/home.asp</td>", body)
        # Request text is shown as text: the request adds no markup to the
        # page, not even through a query field that extends a variable.
        self.assertIn("<td>q=&lt;x&gt;&amp;REMOTE_ADDR=%3Cy%3E</td>", body)
        self.assertIn("<td>127.0.0.1 &lt;y&gt;</td>", body)
        self.assertNotIn("<x>", body)
        self.assertNotIn("<y>", body)
        self.assertIn('href="/demo.asp"', body)

    def test_demo_page_calls_the_page_function_and_posts_to_the_form(self):
        body = self.fetch("/demo.asp")
        self.assertIn("Name: Ada Example, Address 12 Harbour Lane", body)
        form = re.search(r'<form method="post" action="(/goform/formTest)"', body)
        self.assertIsNotNone(form)
        self.assertEqual(form.group(1), "/goform/formTest")
        fields = dict(re.findall(r'<input type="text" id="\w+" name="(\w+)"[^>]*value="([^"]*)"',
                                 body))
        self.assertEqual(set(fields), {"name", "address"})
        response = post(self.port, form.group(1), urllib.parse.urlencode(fields).encode())
        self.assertIn(b"<body><h2>Name: Ada Example, Address: 12 Harbour Lane</h2>\n", response)

    def test_everything_a_page_refers_to_is_served_here(self):
        refs = set()
        for page in (os.path.join(d, f) for d, _, files in os.walk(self.web) for f in files):
            with open(page, encoding="utf-8") as f:
                text = f.read()
            # No resource from outside: the management network may be closed.
            self.assertIsNone(re.search(r"(https?:)?//[\w.-]+", re.sub(r"<%.*?%>", "", text,
                                                                       flags=re.S)), page)
            refs.update(re.findall(r'(?:href|src|action)="(/[^"]*)"', text))
        self.assertIn("/style.css", refs)
        # Forms answer posts only; the user-management pages post to theirs.
        for ref in sorted(r for r in refs if not r.startswith("/goform/")):
            with self.subTest(ref=ref):
                head, _ = split(get(self.port, ref, self.AUTH))
                self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), (ref, head))
        head, _ = split(get(self.port, "/style.css"))
        self.assertIn(b"Content-type: text/css", head.split(b"\r\n"))

    def test_site_root_leads_to_the_home_page(self):
        head, _ = split(get(self.port, "/"))
        self.assertTrue(head.startswith(b"HTTP/1.0 302 Redirect\r\n"), head)
        self.assertIn(b"Location: http://127.0.0.1/home.asp", head.split(b"\r\n"))


if __name__ == "__main__":
    AGENT = os.path.abspath(sys.argv[1])
    SHIPPED = os.path.abspath(sys.argv[2])
    UMADMIN = os.path.abspath(sys.argv[3])
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
