"""Access security through the real webagent: Basic and Digest with curl,
Python's urllib and hand-made headers, the outcome of every kind of
refusal, the attacks the checks stop, and the user-management forms.

usage: test_security.py WEBAGENT UMADMIN [unittest args]
"""
import base64
import hashlib
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ektest import Agent, AgentTestCase, exchange, read_all  # noqa: E402

AGENT = UMADMIN = None
REALM = "Velmora"
PASSWORDS = {"alice": "wonder-land", "bob": "b0b-pass", "carol": "c4rol", "dave": "dave-pw",
             "root": "r00t-pw"}
REFUSED = "Access Denied\nUnknown User or Wrong Password"
# A locked-out pair is told so, with the seconds left.
LOCKED = re.compile(r"<p>Access Denied\nToo many failed attempts from your address; "
                    r"try again in (\d+) seconds</p>")


def md5(text):
    return hashlib.md5(text.encode("latin-1")).hexdigest()


def split(response):
    """Status line, header lines, body. The forms' own answers end their
    header lines with a bare LF."""
    m = re.search(b"\r?\n\r?\n", response)
    head, body = (response[:m.start()], response[m.end():]) if m else (response, b"")
    lines = re.split(r"\r?\n", head.decode("latin-1"))
    return lines[0], lines[1:], body.decode("latin-1")


def status_of(response):
    return int(split(response)[0].split()[1])


def challenge_of(response):
    """The fields of the WWW-Authenticate header, with the scheme as "scheme"."""
    for line in split(response)[1]:
        name, _, value = line.partition(": ")
        if name.lower() == "www-authenticate":
            scheme, _, rest = value.partition(" ")
            fields = dict(re.findall(r'(\w+)="([^"]*)"', rest))
            fields["scheme"] = scheme
            return fields
    return None


def basic_token(user, password):
    return base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def umadmin(data, *args, password=None):
    return subprocess.run([UMADMIN, "--data-dir", data, *args], input=password, text=True,
                          capture_output=True, check=True)


def provision(data, limits):
    """Groups, users and the given limits, through the real umadmin."""
    for group, priv, method, extra in [("staff", 7, 3, []), ("admins", 7, 3, ["--protected"]),
                                        ("off", 7, 3, ["--disabled"]), ("nopriv", 0, 3, [])]:
        umadmin(data, "add-group", group, "--priv", str(priv), "--method", str(method), *extra)
    for user, group, extra in [("alice", "staff", []), ("bob", "staff", ["--disabled"]),
                               ("carol", "off", []), ("dave", "nopriv", []),
                               ("root", "admins", ["--protected"])]:
        umadmin(data, "add-user", user, "--group", group, *extra,
                password=PASSWORDS[user] + "\n")
    for url, method, group in limits:
        args = ["add-limit", url, "--method", str(method)]
        if group:
            args += ["--group", group if group != "ghosts" else "staff"]
        umadmin(data, *args)
    # umadmin refuses a limit naming no group; a data file can still hold one.
    path = os.path.join(data, "umconfig.txt")
    with open(path) as f:
        text = f.read()
    with open(path, "w") as f:
        f.write(text.replace("name=/invalid/\nmethod=2\nsecure=0\ngroup=staff\n",
                             "name=/invalid/\nmethod=2\nsecure=0\ngroup=ghosts\n"))


def make_web(web):
    files = {
        "pub.html": "public\n",
        "digest/a.html": "digest page\n",
        "basic/a.html": "basic page\n",
        "full/a.html": "full page\n",
        "none/a.html": "no page\n",
        "invalid/a.html": "invalid page\n",
        "admin/a.html": "admins only\n",
        "digest/hello.asp": "<h1><% greeting(); %></h1>\n",
        "hello.asp": "<h1><% greeting(); %></h1>\n",
        "lists.asp": "<% MakeUserList(); %>|<% MakeGroupList(); %>|<% MakeAccessLimitList(); %>|"
                     "<% MakeAccessMethodList(); %>|<% MakePrivilegeList(); %>\n",
    }
    for name, text in files.items():
        path = os.path.join(web, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


LIMITS = [("/digest/", 3, ""), ("/basic/", 2, ""), ("/full/", 1, ""), ("/none/", 0, ""),
          ("/invalid/", 2, "ghosts"), ("/admin/", 3, "admins"), ("/goform/", 3, "admins"),
          ("/lists.asp", 3, "admins")]


# Every Basic token and Digest response value any test sent: none of them
# may show in a log.
SENT_SECRETS = set()


class Client:
    """Raw requests with hand-made Basic and Digest headers."""

    def __init__(self, port, host="127.0.0.1"):
        self.port = port
        self.host = host
        self.cnonce = 0

    @staticmethod
    def remember(auth):
        scheme, _, rest = auth.partition(" ")
        if scheme == "Basic" and len(rest.strip()) >= 8:
            SENT_SECRETS.add(rest.strip())
        for value in re.findall(r'response="([^"]+)"', rest):
            SENT_SECRETS.add(value)

    def request(self, target, auth=None, method="GET", body=b"", headers=b""):
        req = ("%s %s HTTP/1.0\r\n" % (method, target)).encode()
        if auth:
            self.remember(auth)
            req += b"Authorization: " + auth.encode("latin-1") + b"\r\n"
        if method == "POST":
            req += b"Content-Type: application/x-www-form-urlencoded\r\n"
            req += b"Content-Length: %d\r\n" % len(body)
        if self.host == "127.0.0.1":
            return exchange(self.port, req + headers + b"\r\n" + body)
        with socket.create_connection((self.host, self.port), timeout=20) as s:
            s.sendall(req + headers + b"\r\n" + body)
            return read_all(s)

    def challenge(self, target="/digest/a.html"):
        """The Digest challenge of target, or of a Digest URL when target
        asks for none."""
        ch = challenge_of(self.request(target))
        if not ch or ch["scheme"] != "Digest":
            ch = challenge_of(self.request("/digest/a.html"))
        assert ch and ch["scheme"] == "Digest", ch
        return ch

    def digest(self, user, password, target, method="GET", ch=None, nc=1, qop=True, **over):
        """A Digest Authorization value; over replaces fields after hashing
        (realm, nonce, uri given in over enter the hash too)."""
        ch = ch or self.challenge(target)
        realm = over.get("realm", ch["realm"])
        nonce = over.get("nonce", ch["nonce"])
        uri = over.get("uri", target)
        self.cnonce += 1
        cnonce = "c%08x" % self.cnonce
        ha1 = md5("%s:%s:%s" % (user, realm, password))
        ha2 = md5("%s:%s" % (method, uri))
        ncs = "%08x" % nc
        if qop:
            response = md5(":".join([ha1, nonce, ncs, cnonce, "auth", ha2]))
        else:
            response = md5(":".join([ha1, nonce, ha2]))
        response = over.get("response", response)
        parts = ['username="%s"' % user.replace('"', '\\"'), 'realm="%s"' % realm,
                 'nonce="%s"' % nonce, 'uri="%s"' % uri, 'response="%s"' % response,
                 'opaque="%s"' % ch["opaque"], "algorithm=MD5"]
        if qop:
            parts += ["qop=auth", "nc=" + ncs, 'cnonce="%s"' % cnonce]
        return "Digest " + ", ".join(p for p in parts if "None" not in p)

    def get(self, target, user=None, password=None, digest=True, **kw):
        if user is None:
            return self.request(target)
        if digest:
            return self.request(target, self.digest(user, password, target, **kw))
        import base64
        token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        return self.request(target, "Basic " + token)


class AgentCase(AgentTestCase):
    limits = LIMITS
    extra = ("--lockout-failures", "100000")
    host = "127.0.0.1"  # the client's and, when it is not this, the agent's address

    @classmethod
    def make_tree(cls):
        """The web tree and the data directory, provisioned with the limits."""
        cls.tmp = tempfile.TemporaryDirectory(prefix="security-")
        cls.web = os.path.join(cls.tmp.name, "web")
        cls.data = os.path.join(cls.tmp.name, "data")
        os.makedirs(cls.web)
        os.makedirs(cls.data)
        make_web(cls.web)
        provision(cls.data, cls.limits)

    @classmethod
    def setUpClass(cls):
        cls.make_tree()
        # Every trace, so that the search below sees every line there is.
        cls.start_agent(AGENT, cls.web, cls.data, extra=("--trace-level", "9", *cls.extra))
        cls.c = Client(cls.port, cls.host)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        secrets = set(PASSWORDS.values()) | {"new-alice-pw"} | SENT_SECRETS
        for user, pw in PASSWORDS.items():
            secrets.add(basic_token(user, pw))
        found = sorted(s for s in secrets if s in cls.agent.text)
        if found:
            raise AssertionError("secrets in the log of %s: %r\n%s" % (cls.__name__, found,
                                                                       cls.agent.text[-4000:]))
        # Request text is escaped: no line starts with what a client forged.
        forged = [line for line in cls.agent.text.split("\n") if line.startswith("FORGED")]
        if forged:
            raise AssertionError("forged log lines in %s: %r" % (cls.__name__, forged))

    def url(self, target):
        return "http://127.0.0.1:%d%s" % (self.port, target)

    def post(self, form, fields, user="root", headers=b""):
        import base64
        token = base64.b64encode(("%s:%s" % (user, PASSWORDS[user])).encode()).decode()
        return self.c.request("/goform/" + form, "Basic " + token, method="POST",
                              body=fields.encode(), headers=headers)

    def message(self, form, fields):
        response = self.post(form, fields)
        self.assertEqual(status_of(response), 200, response[:400])
        m = re.search(r"<body><h2>(.*)</h2></body>", split(response)[2], re.S)
        self.assertIsNotNone(m, response)
        return m.group(1)

    def assertLocked(self, response):
        self.assertEqual(status_of(response), 401, response[:600])
        self.assertRegex(split(response)[2], LOCKED)

    def assertAnswer(self, response, status, text=None, scheme=None, stale=None):
        self.assertEqual(status_of(response), status, response[:600])
        body = split(response)[2]
        if text is not None:
            self.assertIn("<p>%s</p>" % text, body)
        ch = challenge_of(response)
        if scheme is not None:
            self.assertIsNotNone(ch, response[:400])
            self.assertEqual(ch["scheme"], scheme)
        if stale is not None:
            self.assertEqual(ch.get("stale"), stale)
        return body


class OutcomeTest(AgentCase):
    def test_outcomes(self):
        """Each row: the request, then status, message and challenge."""
        c = self.c
        rows = [
            # unprotected: served without any check, even with wrong credentials
            (lambda: c.get("/pub.html", "alice", "nope", digest=False), 200, None, None),
            (lambda: c.get("/pub.html", "mallory", "x"), 200, None, None),
            (lambda: c.get("/none/a.html"), 400, "Page Not Found", None),
            (lambda: c.get("/none/a.html", "alice", PASSWORDS["alice"]), 400, "Page Not Found", None),
            # no user name
            (lambda: c.get("/digest/a.html"), 401, "Access to this document requires a User ID",
             "Digest"),
            (lambda: c.get("/basic/a.html"), 401, "Access to this document requires a User ID",
             "Basic"),
            (lambda: c.get("/full/a.html"), 200, None, None),
            # AM_INVALID: a Basic challenge, and no one passes
            (lambda: c.get("/invalid/a.html"), 401, None, "Basic"),
            (lambda: c.get("/invalid/a.html", "alice", PASSWORDS["alice"], digest=False), 403,
             "Access Denied\nProhibited User", None),
            # a user name with an empty Basic password
            (lambda: c.get("/basic/a.html", "alice", "", digest=False), 401,
             "Access to this document requires a password", "Basic"),
            (lambda: c.get("/digest/a.html", "alice", "", digest=False), 401,
             "Access to this document requires a password", "Digest"),
            # refused credentials: one and the same 401, with a fresh challenge
            (lambda: c.get("/basic/a.html", "mallory", "x", digest=False), 401, REFUSED, "Basic"),
            (lambda: c.get("/basic/a.html", "alice", "nope", digest=False), 401, REFUSED, "Basic"),
            (lambda: c.get("/digest/a.html", "mallory", "x"), 401, REFUSED, "Digest"),
            (lambda: c.get("/digest/a.html", "alice", "nope"), 401, REFUSED, "Digest"),
            (lambda: c.get("/full/a.html", "mallory", "x", digest=False), 401, REFUSED, "Basic"),
            (lambda: c.request("/digest/a.html", c.digest("alice", PASSWORDS["alice"],
                                                          "/digest/a.html", response=None)),
             401, REFUSED, "Digest"),
            # credentials before rights: wrong passwords of disabled users are 401
            (lambda: c.get("/digest/a.html", "bob", "nope"), 401, REFUSED, "Digest"),
            (lambda: c.get("/digest/a.html", "bob", PASSWORDS["bob"]), 403,
             "Access Denied\nProhibited User", None),
            (lambda: c.get("/digest/a.html", "carol", PASSWORDS["carol"]), 403,
             "Access Denied\nProhibited User", None),
            (lambda: c.get("/digest/a.html", "dave", PASSWORDS["dave"]), 403,
             "Access Denied\nProhibited User", None),
            (lambda: c.get("/admin/a.html", "alice", PASSWORDS["alice"]), 403,
             "Access Denied\nProhibited User", None),
            # correct credentials, either scheme on either method, qop or not
            (lambda: c.get("/digest/a.html", "alice", PASSWORDS["alice"]), 200, None, None),
            # without qop a response could be replayed: refused, with a fresh challenge
            (lambda: c.get("/digest/a.html", "alice", PASSWORDS["alice"], qop=False), 401,
             REFUSED, "Digest"),
            (lambda: c.get("/digest/a.html", "alice", PASSWORDS["alice"], digest=False), 200,
             None, None),
            (lambda: c.get("/basic/a.html", "alice", PASSWORDS["alice"]), 200, None, None),
            (lambda: c.get("/full/a.html", "alice", PASSWORDS["alice"]), 200, None, None),
            (lambda: c.get("/admin/a.html", "root", PASSWORDS["root"]), 200, None, None),
            (lambda: c.get("/digest/a.html?x=1&y=a%20b", "alice", PASSWORDS["alice"]), 200, None,
             None),
            # the method hashed is the request line's, whatever the query says
            (lambda: c.get("/digest/a.html?REQUEST_METHOD=POST", "alice", PASSWORDS["alice"]),
             200, None, None),
        ]
        for i, (make, status, text, scheme) in enumerate(rows):
            with self.subTest(row=i, status=status, text=text):
                self.assertAnswer(make(), status, text, scheme)

    def test_digest_without_qop_is_refused_and_so_is_its_replay(self):
        """The old form of a response carries no nc: nothing would tell its
        replay from its first use."""
        c = self.c
        ch = c.challenge()
        old_form = c.digest("alice", PASSWORDS["alice"], "/digest/a.html", ch=ch, qop=False)
        for attempt in ("first use", "replay"):
            with self.subTest(attempt=attempt):
                response = c.request("/digest/a.html", old_form)
                self.assertAnswer(response, 401, REFUSED, "Digest", stale="FALSE")
                self.assertNotEqual(challenge_of(response)["nonce"], ch["nonce"])
        # Nor does it post a form, first or again.
        post = c.digest("root", PASSWORDS["root"], "/goform/AddGroup", method="POST", ch=ch,
                        qop=False)
        for attempt in ("first use", "replay"):
            with self.subTest(attempt=attempt):
                self.assertAnswer(c.request("/goform/AddGroup", post, method="POST",
                                            body=b"group=replayed&ok=ok"), 401, REFUSED, "Digest")
        post = c.digest("root", PASSWORDS["root"], "/goform/AddGroup", method="POST", ch=ch)
        self.assertAnswer(c.request("/goform/AddGroup", post, method="POST",
                                    body=b"group=withqop&ok=ok"), 200)
        root = "Basic " + basic_token("root", PASSWORDS["root"])
        groups = split(c.request("/lists.asp", root))[2]
        self.assertIn("withqop", groups)
        self.assertNotIn("replayed", groups)

    def test_log_lines_carry_no_secret_and_cannot_be_forged(self):
        """What a client sends reaches a log line escaped; its credentials
        not at all (the search itself runs over the whole log at the end)."""
        c = self.c
        root = basic_token("root", PASSWORDS["root"])
        self.assertNotIn("=", root)  # so that decoding reaches the blank
        forged_user = base64.b64encode(b"alice\nFORGED line:x").decode()
        rows = [
            # a blank after the token, on a URL nobody checks
            (lambda: c.request("/pub.html", "Basic " + root + " "), 200),
            (lambda: c.request("/basic/a.html", "Basic " + forged_user), 401),
            (lambda: c.get("/basic/a%0aFORGED.html", "mallory", "x", digest=False), 401),
            (lambda: c.get("/digest/a%0dFORGED%5c.html", "alice", "nope"), 401),
            (lambda: c.request("/goform/AddGroup", "Basic " + root, method="POST",
                               body=b"group=g%0aFORGED&ok=ok"), 200),
        ]
        for i, (make, status) in enumerate(rows):
            with self.subTest(row=i):
                self.assertEqual(status_of(make()), status)
        self.agent.log.flush()
        with open(os.path.join(self.data, "agent.log")) as f:
            log = f.read()
        self.assertIn("Bad string: character %d is outside the alphabet\n" % len(root), log)
        self.assertIn("SEC: Unknown user <alice\\x0aFORGED line>", log)
        self.assertIn("</basic/a\\x0aFORGED.html>", log)
        self.assertIn("</digest/a\\x0dFORGED\\x5c.html>", log)
        self.assertIn("UM: Adding group <g\\x0aFORGED>", log)
        self.assertNotIn(root, log)
        self.assertFalse([line for line in log.split("\n") if line.startswith("FORGED")])

    def test_unknown_user_and_wrong_password_look_the_same(self):
        a = split(self.c.get("/basic/a.html", "mallory", "x", digest=False))
        b = split(self.c.get("/basic/a.html", "alice", "nope", digest=False))
        self.assertEqual(a[0], b[0])
        self.assertEqual(a[2], b[2])
        self.agent.log.flush()
        with open(os.path.join(self.data, "agent.log")) as f:
            log = f.read()
        self.assertIn("SEC: Unknown user <mallory>", log)
        self.assertIn("SEC: Password fail for user <alice>", log)

    def test_digest_proof_is_for_this_request_only(self):
        """The attacks a captured or forged Digest header makes."""
        c = self.c
        pw = PASSWORDS["alice"]
        ch = c.challenge()
        forged = ch["nonce"][:16] + ("0" if ch["nonce"][16] != "0" else "1") + ch["nonce"][17:]
        attacks = {
            "foreign realm": c.digest("alice", pw, "/digest/a.html", realm="Elsewhere"),
            "forged nonce": c.digest("alice", pw, "/digest/a.html", nonce=forged),
            "made-up nonce": c.digest("alice", pw, "/digest/a.html", nonce="0" * 32),
            "uri of another URL": c.digest("alice", pw, "/digest/other.html"),
            "condensed uri": c.digest("alice", pw, "/digest/a.html", uri="/digest//a.html"),
            "qop auth-int": c.digest("alice", pw, "/digest/a.html").replace("qop=auth",
                                                                            "qop=auth-int"),
        }
        for name, header in attacks.items():
            with self.subTest(attack=name):
                self.assertAnswer(c.request("/digest/a.html", header), 401, REFUSED, "Digest",
                                  stale="FALSE")
        # The uri is the target exactly as sent, before condensing.
        self.assertAnswer(c.request("//digest//a.html", c.digest("alice", pw, "//digest//a.html")),
                          200)

    def test_replayed_nc_gets_a_stale_challenge(self):
        c = self.c
        pw = PASSWORDS["alice"]
        ch = c.challenge()
        first = c.digest("alice", pw, "/digest/a.html", ch=ch, nc=5)
        self.assertAnswer(c.request("/digest/a.html", first), 200)
        self.assertAnswer(c.request("/digest/a.html", first), 401, scheme="Digest", stale="TRUE")
        # Out of order within the window is fine, once each.
        for nc in (3, 4, 9, 7):
            self.assertAnswer(c.request("/digest/a.html",
                                        c.digest("alice", pw, "/digest/a.html", ch=ch, nc=nc)), 200)
        again = c.digest("alice", pw, "/digest/a.html", ch=ch, nc=4)
        self.assertAnswer(c.request("/digest/a.html", again), 401, stale="TRUE")
        # A replay with a wrong password is a plain refusal, not stale.
        wrong = c.digest("alice", "nope", "/digest/a.html", ch=ch, nc=4)
        self.assertAnswer(c.request("/digest/a.html", wrong), 401, REFUSED, stale="FALSE")

    def test_a_nonce_taken_once_does_not_vouch_for_its_neighbours(self):
        # A nonce whose keyed hash was checked is remembered; one that
        # differs from it in the hash part alone is still checked, and fails.
        c = self.c
        pw = PASSWORDS["alice"]
        ch = c.challenge()
        self.assertAnswer(c.request("/digest/a.html",
                                    c.digest("alice", pw, "/digest/a.html", ch=ch, nc=1)), 200)
        nonce = ch["nonce"]
        for i in (19, 31):
            forged = nonce[:i] + ("0" if nonce[i] != "0" else "1") + nonce[i + 1:]
            with self.subTest(position=i):
                auth = c.digest("alice", pw, "/digest/a.html", ch=ch, nc=2, nonce=forged)
                self.assertAnswer(c.request("/digest/a.html", auth), 401, scheme="Digest")
        # The real one goes on being taken.
        self.assertAnswer(c.request("/digest/a.html",
                                    c.digest("alice", pw, "/digest/a.html", ch=ch, nc=3)), 200)

    def test_each_challenge_has_its_own_nonce(self):
        nonces = {self.c.challenge()["nonce"] for _ in range(5)}
        self.assertEqual(len(nonces), 5)
        for n in nonces:
            self.assertRegex(n, r"^[0-9a-f]{32}$")

    def test_greeting_names_only_the_verified_user(self):
        c = self.c
        body = split(c.get("/digest/hello.asp?authUser=mallory", "alice", PASSWORDS["alice"]))[2]
        self.assertIn("<h1>Welcome, alice</h1>", body)
        # Credentials on an unprotected page are not checked, so not greeted.
        target = "/hello.asp?REMOTE_USER=mallory&authUser=mallory"
        body = split(c.request(target, c.digest("alice", PASSWORDS["alice"], target)))[2]
        self.assertIn("<h1>Welcome</h1>", body)


class ClientsTest(AgentCase):
    """Real clients log in with the standard schemes."""

    def curl(self, *args):
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", *args],
                             capture_output=True, text=True, timeout=30)
        return int(out.stdout)

    def test_curl(self):
        pw = PASSWORDS["alice"]
        for target in ("/digest/a.html", "/digest/a.html?q=a%20b&r=1", "/basic/a.html"):
            with self.subTest(target=target):
                if target.startswith("/digest/"):
                    self.assertEqual(self.curl("--digest", "-u", "alice:" + pw, self.url(target)),
                                     200)
                    self.assertEqual(self.curl("--digest", "-u", "alice:nope", self.url(target)),
                                     401)
                self.assertEqual(self.curl("--basic", "-u", "alice:" + pw, self.url(target)), 200)
                self.assertEqual(self.curl("--anyauth", "-u", "alice:" + pw, self.url(target)),
                                 200)
                self.assertEqual(self.curl("--basic", "-u", "alice:nope", self.url(target)), 401)

    def urllib_status(self, handler_class, target, password):
        mgr = urllib.request.HTTPPasswordMgrWithDefaultRealm()
        mgr.add_password(None, self.url("/"), "alice", password)
        opener = urllib.request.build_opener(handler_class(mgr))
        try:
            with opener.open(self.url(target), timeout=30) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code

    def test_urllib(self):
        pw = PASSWORDS["alice"]
        self.assertEqual(self.urllib_status(urllib.request.HTTPDigestAuthHandler,
                                            "/digest/a.html?x=1", pw), 200)
        self.assertEqual(self.urllib_status(urllib.request.HTTPBasicAuthHandler,
                                            "/basic/a.html", pw), 200)
        self.assertEqual(self.urllib_status(urllib.request.HTTPDigestAuthHandler,
                                            "/digest/a.html", "nope"), 401)


class RunTargetTest(AgentCase):
    """A limit covers what runs, whatever the URL that runs it."""

    limits = [("/goform/AddUser", 3, "admins"), ("/cgi-bin/prog", 3, "admins")]

    def test_every_url_that_runs_a_form_is_covered(self):
        c = self.c
        for target in ("/goform/AddUser", "/goform/AddUser/x", "/goform/AddUser/", "/goformX/AddUser",
                       "/goform//AddUser", "/goform/AddUser?user=x", "/cgi-bin/prog/extra",
                       "/cgi-binX/prog"):
            with self.subTest(target=target):
                self.assertAnswer(c.request(target, method="POST",
                                            body=b"user=evil&password=p&passconf=p&group=admins&ok=ok"),
                                  401, "Access to this document requires a User ID", "Digest")
        self.assertNotIn("evil", umadmin(self.data, "list").stdout)
        # alice passes no limit of the admins.
        self.assertAnswer(c.get("/goformX/AddUser", "alice", PASSWORDS["alice"]), 403)


class FormsTest(AgentCase):
    """The forms' messages, with a limit and credentials."""

    def test_form_messages(self):
        rows = [
            ("AddUser", "user=u1&password=p&passconf=p&group=staff", "Add User Cancelled"),
            ("AddUser", "user=u1&password=p&passconf=q&group=staff&ok=ok",
             "Confirmation Password did not match."),
            ("AddUser", "user=&password=p&passconf=p&group=staff&ok=OK",
             'Unable to add user, "".  Invalid user name.'),
            ("AddUser", "user=u1&password=a+b&passconf=a+b&group=staff&ok=ok",
             'Unable to add user, "u1".  Invalid password.'),
            ("AddUser", "user=u1&password=p&passconf=p&group=ghost&ok=ok",
             'Unable to add user, "u1".  Invalid or unselected group.'),
            ("AddUser", "user=u1&password=p&passconf=p&group=staff&ok=Ok&enabled=on",
             'User, "u1" was successfully added.'),
            ("AddUser", "user=u1&password=p&passconf=p&group=staff&ok=ok",
             'Unable to add user, "u1".  User already exists.'),
            ("AddUser", "user=%3Cb%3Ex&password=p&passconf=p&group=staff&ok=ok",
             'User, "&lt;b&gt;x" was successfully added.'),
            ("DeleteUser", "user=u1", "Delete User Cancelled"),
            ("DeleteUser", "user=ghost&ok=ok", 'ERROR: User "ghost" not found'),
            ("DeleteUser", "user=root&ok=ok", 'ERROR: User, "root" is delete-protected.'),
            ("DeleteUser", "user=u1&ok=ok", 'User, "u1" was successfully deleted.'),
            ("AddGroup", "group=g1", "Add Group Cancelled."),
            ("AddGroup", "group=&ok=ok", "No Group Name was entered."),
            ("AddGroup", "group=staff&ok=ok", 'ERROR: Group, "staff" already exists.'),
            ("AddGroup", "group=g1&privilege=1+4&method=2&ok=ok",
             'Group, "g1" was successfully added.'),
            ("AddGroup", "group=a+b&ok=ok", 'Unable to add group, "a b", code: -6 '),
            ("DeleteGroup", "group=g1", "Delete Group Cancelled."),
            ("DeleteGroup", "group=&ok=ok", "ERROR: No group was selected."),
            ("DeleteGroup", "group=staff&ok=ok", 'ERROR: Group, "staff" is being used.'),
            ("DeleteGroup", "group=admins&ok=ok", 'ERROR: Group, "admins" is delete-protected.'),
            ("DeleteGroup", "group=ghost&ok=ok", 'ERROR: Unable to delete group, "ghost" '),
            ("DeleteGroup", "group=g1&ok=ok", 'Group, "g1" was successfully deleted.'),
            ("AddAccessLimit", "url=/x/", "Add Access Limit Cancelled."),
            ("AddAccessLimit", "url=&ok=ok", "ERROR:  No URL was entered."),
            ("AddAccessLimit", "url=/digest/&ok=ok",
             "ERROR:  An Access Limit for [/digest/] already exists."),
            ("AddAccessLimit", "url=/x%22%3C/&group=&method=3&ok=ok",
             "Access limit for [/x&quot;&lt;/], was successfully added."),
            ("DeleteAccessLimit", "url=/x/", "Delete Access Limit Cancelled"),
            ("DeleteAccessLimit", "url=/nothing/&ok=ok",
             "ERROR: Unable to delete Access Limit for [/nothing/]"),
            ("DeleteAccessLimit", "url=/x%22%3C/&ok=ok",
             "Access Limit for [/x&quot;&lt;/], was successfully deleted."),
            ("SaveUserManagement", "", "Save Cancelled."),
            ("LoadUserManagement", "", "Load Cancelled."),
        ]
        for form, fields, expected in rows:
            with self.subTest(form=form, fields=fields):
                self.assertEqual(self.message(form, fields), expected)

    def test_display_user_and_save_and_reload(self):
        response = self.post("DisplayUser", "user=alice&ok=ok")
        self.assertTrue(split(response)[2].endswith(
            "<html>\n<body><h2>User ID: <b>alice</b></h2>\n<h3>User Group: <b>staff</b></h3>\n"
            "<h3>Enabled: <b>1</b></h3>\n</body>\n</html>\n"), response)
        self.assertIn("<body>Display User Cancelled</body>", split(self.post("DisplayUser",
                                                                              "user=alice"))[2])
        self.assertIn("ERROR: User <b>&lt;x&gt;</b> not found.",
                      split(self.post("DisplayUser", "user=%3Cx%3E&ok=ok"))[2])
        self.assertEqual(self.message("AddGroup", "group=kept&ok=ok"),
                         'Group, "kept" was successfully added.')
        self.assertEqual(self.message("SaveUserManagement", "ok=ok"),
                         "User configuration was saved successfully.")
        self.assertIn("group\tkept", umadmin(self.data, "list").stdout)
        self.assertEqual(self.message("AddGroup", "group=lost&ok=ok"),
                         'Group, "lost" was successfully added.')
        self.assertEqual(self.message("LoadUserManagement", "ok=ok"),
                         "User configuration was re-loaded successfully.")
        self.assertEqual(self.message("DeleteGroup", "group=lost&ok=ok"),
                         'ERROR: Unable to delete group, "lost" ')

class LargeListsTest(AgentCase):
    """Tens of thousands of users: the lists are linear in the rows, so the
    page is built in a fraction of a second and the loop answers others."""
    USERS = 60000

    @classmethod
    def setUpClass(cls):
        cls.make_tree()
        path = os.path.join(cls.data, "umconfig.txt")
        with open(path) as f:
            text = f.read()
        head, sep, rest = text.partition("TABLE=groups\n")
        first = head.count("ROW=")
        rows = "".join("ROW=%d\nname=u%06d\npassword=pw%d\ngroup=staff\nprot=0\ndisable=0\n"
                       % (first + i, i, i) for i in range(cls.USERS))
        with open(path, "w") as f:
            f.write(head + rows + sep + rest)
        cls.start_agent(AGENT, cls.web, cls.data, extra=cls.extra)
        cls.c = Client(cls.port, cls.host)

    def test_every_user_is_listed_while_others_are_answered(self):
        import threading
        token = base64.b64encode(b"root:" + PASSWORDS["root"].encode()).decode()
        result = {}

        def listing():
            result["body"] = split(self.c.request("/lists.asp", "Basic " + token))[2]

        worst = 0.0
        for _ in range(3):
            t = threading.Thread(target=listing)
            t.start()
            while t.is_alive():
                start = time.monotonic()
                self.assertEqual(status_of(self.c.request("/pub.html")), 200)
                worst = max(worst, time.monotonic() - start)
            t.join()
        users = result["body"].split("</SELECT>|")[0]
        names = re.findall(r'<OPTION VALUE="([^"]*)">', users)
        self.assertEqual(names, ["alice", "bob", "carol", "dave", "root"] +
                         ["u%06d" % i for i in range(self.USERS)])
        # A quadratic listing held every other client for many seconds; the
        # bound leaves room for a loaded machine.
        self.assertLess(worst, 3.0)


class ListsTest(AgentCase):
    def test_lists_exact_bytes(self):
        self.message("AddGroup", "group=%3Cg%3E&ok=ok")
        self.message("AddAccessLimit", 'url=/q%22%3E&ok=ok')
        import base64
        token = base64.b64encode(b"root:" + PASSWORDS["root"].encode()).decode()
        body = split(self.c.request("/lists.asp", "Basic " + token))[2]
        users = "".join('<OPTION VALUE="%s">%s\n' % (u, u) for u in
                        ["alice", "bob", "carol", "dave", "root"])
        groups = "".join('<OPTION VALUE="%s">%s\n' % (g, g) for g in
                         ["staff", "admins", "off", "nopriv", "&lt;g&gt;"])
        limits = "".join('<OPTION VALUE="%s">%s\n' % (u, u) for u, _, _ in LIMITS)
        limits += '<OPTION VALUE="/q&quot;&gt;">/q&quot;&gt;\n'
        expected = (
            '<SELECT NAME="user" SIZE="3" TITLE="Select a User">' + users + "</SELECT>|"
            '<SELECT NAME="group" SIZE="3" TITLE="Select a Group"><OPTION VALUE="">[NONE]\n'
            + groups + "</SELECT>|"
            '<SELECT NAME="url" SIZE="3" TITLE="Select a URL">' + limits + "</SELECT>|"
            '<SELECT NAME="method" SIZE="3" TITLE="Select a Method"><OPTION VALUE="1">FULL ACCESS\n'
            '<OPTION VALUE="2">BASIC ACCESS\n<OPTION VALUE="3" SELECTED>DIGEST ACCESS\n'
            '<OPTION VALUE="0">NO ACCESS\n</SELECT>|'
            '<SELECT NAME="privilege" SIZE="3" MULTIPLE TITLE="Choose Privileges">'
            '<OPTION VALUE="1">READ\n<OPTION VALUE="2">EXECUTE\n<OPTION VALUE="4">ADMINISTRATE\n'
            "</SELECT>\n")
        self.assertEqual(body, expected)

    def test_other_sites_and_gets_change_nothing(self):
        fields = "group=csrf&ok=ok"
        attacks = [
            (b"Origin: http://evil.example\r\nHost: 127.0.0.1:%d\r\n", 403),
            (b"Origin: null\r\nHost: 127.0.0.1:%d\r\n", 403),
            (b"Referer: http://evil.example/page\r\nHost: 127.0.0.1:%d\r\n", 403),
            (b"Origin: http://127.0.0.1:1\r\nHost: 127.0.0.1:%d\r\n", 403),
        ]
        for headers, status in attacks:
            with self.subTest(headers=headers):
                response = self.post("AddGroup", fields, headers=headers % self.port)
                self.assertEqual(status_of(response), status, response)
        import base64
        token = base64.b64encode(b"root:" + PASSWORDS["root"].encode()).decode()
        response = self.c.request("/goform/AddGroup?" + fields, "Basic " + token)
        self.assertEqual(status_of(response), 405, response)
        self.assertIn("Allow: POST", split(response)[1])
        self.assertIn("only when posted", split(response)[2])
        self.assertEqual(self.message("SaveUserManagement", "ok=ok"),
                         "User configuration was saved successfully.")
        self.assertNotIn("csrf", umadmin(self.data, "list").stdout)
        # The server's own pages may post.
        same = b"Origin: http://127.0.0.1:%d\r\nHost: 127.0.0.1:%d\r\n" % (self.port, self.port)
        self.assertEqual(status_of(self.post("AddGroup", "group=mine&ok=ok", headers=same)), 200)
        ref = b"Referer: http://127.0.0.1:%d/um/groups.asp\r\nHost: 127.0.0.1:%d\r\n" % (
            self.port, self.port)
        self.assertEqual(status_of(self.post("AddGroup", "group=mine2&ok=ok", headers=ref)), 200)


    def test_posts_that_name_no_host(self):
        """An HTTP/1.0 client may send no Host: the page that posts must
        then be one of the agent's own."""
        own = "%s:%d" % (socket.gethostname(), self.port)
        rows = [
            (b"Referer: http://%s/um/groups.asp\r\n" % own.encode(), "nohost1", 200),
            (b"Origin: http://%s\r\n" % own.encode(), "nohost2", 200),
            (b"Referer: http://evil.example/page\r\n", "evil1", 403),
            (b"Origin: http://evil.example\r\n", "evil2", 403),
            (b"Referer: http://%s:1/page\r\n" % socket.gethostname().encode(), "evil3", 403),
            (b"Referer: not a url\r\n", "evil4", 403),
        ]
        for headers, group, status in rows:
            with self.subTest(headers=headers):
                self.assertEqual(status_of(self.post("AddGroup", "group=%s&ok=ok" % group,
                                                     headers=headers)), status)
        groups = split(self.c.request("/lists.asp",
                                      "Basic " + basic_token("root", PASSWORDS["root"])))[2]
        self.assertIn("nohost1", groups)
        self.assertIn("nohost2", groups)
        self.assertNotIn("evil", groups)


class UnprotectedFormsTest(AgentCase):
    """Without a Basic or Digest limit the user-management forms refuse."""

    limits = [("/goform/", 1, "")]

    def test_forms_are_closed(self):
        for form in ("AddUser", "DeleteUser", "DisplayUser", "AddGroup", "DeleteGroup",
                     "AddAccessLimit", "DeleteAccessLimit", "SaveUserManagement",
                     "LoadUserManagement"):
            with self.subTest(form=form):
                response = self.c.request("/goform/" + form, method="POST",
                                          body=b"user=x&password=p&passconf=p&group=staff&ok=ok")
                self.assertEqual(status_of(response), 403, response)
                self.assertIn("umadmin init", split(response)[2])
        self.assertNotIn("user\tx\t", umadmin(self.data, "list").stdout)


class StaleNonceTest(AgentCase):
    extra = ("--nonce-lifetime", "2", "--lockout-failures", "100000")

    def test_expired_nonce(self):
        c = self.c
        pw = PASSWORDS["alice"]
        ch = c.challenge()
        self.assertAnswer(c.request("/digest/a.html", c.digest("alice", pw, "/digest/a.html",
                                                               ch=ch)), 200)
        time.sleep(3)
        self.assertAnswer(c.request("/digest/a.html", c.digest("alice", pw, "/digest/a.html",
                                                               ch=ch, nc=2)),
                          401, scheme="Digest", stale="TRUE")
        self.assertAnswer(c.request("/digest/a.html", c.digest("alice", "nope", "/digest/a.html",
                                                               ch=ch, nc=3)),
                          401, REFUSED, stale="FALSE")
        # A browser retries with the new nonce without asking again.
        self.assertAnswer(c.get("/digest/a.html", "alice", pw), 200)


class LockoutTest(AgentCase):
    extra = ("--lockout-failures", "3", "--lockout-seconds", "3")

    def test_guessing_is_slowed(self):
        c = self.c
        pw = PASSWORDS["alice"]
        # Requests without credentials and stale nonces do not count.
        for _ in range(5):
            self.assertAnswer(c.get("/basic/a.html"), 401)
        for _ in range(3):
            self.assertAnswer(c.get("/basic/a.html", "alice", "guess", digest=False), 401, REFUSED)
        # Locked out: even the right password is refused without a check,
        # and the refusal says why.
        self.assertLocked(c.get("/basic/a.html", "alice", pw, digest=False))
        self.assertAnswer(c.get("/pub.html"), 200)
        time.sleep(3.5)
        self.assertAnswer(c.get("/basic/a.html", "alice", pw, digest=False), 200)
        self.agent.log.flush()
        with open(os.path.join(self.data, "agent.log")) as f:
            self.assertEqual(f.read().count("user <alice> from 127.0.0.1 locked out"), 1)


class LockoutPerUserTest(AgentCase):
    """What a lockout holds, and what counts towards one. The window is long,
    so that a count that should not be there shows whatever the load."""

    extra = ("--lockout-failures", "3", "--lockout-seconds", "60")
    logged_as = "127.0.0.1"  # how the log names the client

    def test_a_locked_user_locks_no_one_else_out(self):
        """Guesses at one user name, from the address an administrator
        shares, lock out that name only."""
        c = self.c
        for _ in range(3):
            self.assertAnswer(c.get("/basic/a.html", "dave", "guess", digest=False), 401, REFUSED)
        # dave's right password now gets the lockout, not dave's 403.
        self.assertLocked(c.get("/digest/a.html", "dave", PASSWORDS["dave"]))
        self.assertAnswer(c.get("/admin/a.html", "root", PASSWORDS["root"]), 200)
        self.assertAnswer(c.get("/admin/a.html", "root", PASSWORDS["root"], digest=False), 200)
        # Names of no user count together, and lock out no real user.
        for i in range(3):
            self.assertAnswer(c.get("/basic/a.html", "ghost%d" % i, "x", digest=False), 401,
                              REFUSED)
        self.assertAnswer(c.get("/admin/a.html", "root", PASSWORDS["root"]), 200)
        self.agent.log.flush()
        with open(os.path.join(self.data, "agent.log")) as f:
            log = f.read()
        self.assertIn("SEC: user <dave> from %s locked out" % self.logged_as, log)
        self.assertIn("SEC: unknown users from %s locked out" % self.logged_as, log)

    def test_requests_that_offer_no_proof_are_not_counted(self):
        c = self.c
        user, pw = "carol", PASSWORDS["carol"]  # her group is disabled: her password gets 403
        ch = c.challenge()
        offers = [
            ("no credentials", None),
            ("a user name alone", "Basic " + basic_token("carol", "")),
            ("Digest without a response", c.digest(user, pw, "/digest/a.html", ch=ch,
                                                   response=None)),
            ("Digest without qop", c.digest(user, "guess", "/digest/a.html", ch=ch, qop=False)),
            ("another realm", c.digest(user, "guess", "/digest/a.html", ch=ch, realm="Other")),
        ]
        for name, auth in offers:
            with self.subTest(offer=name):
                for _ in range(4):
                    self.assertEqual(status_of(c.request("/digest/a.html", auth)), 401)
        self.assertAnswer(c.get("/digest/a.html", user, pw), 403, "Access Denied\nProhibited User")
        # A wrong Digest response is a failure like a wrong Basic password.
        for _ in range(3):
            self.assertAnswer(c.get("/digest/a.html", user, "guess"), 401, REFUSED)
        self.assertLocked(c.get("/digest/a.html", user, pw))


class LockoutIpv6Test(LockoutPerUserTest):
    """The same through an IPv6 listener: the client's address is counted
    by its /64, whatever the length of its text."""

    host = "::1"
    extra = ("--address", "::1", "--lockout-failures", "3", "--lockout-seconds", "60")

    logged_as = "::/64"


class SecretsTest(AgentCase):
    def test_secrets_live_in_the_key_file(self):
        key_file = os.path.join(self.data, "umconfig.key")
        first = self.c.challenge()
        with open(key_file) as f:
            lines = f.read().split("\n")
        self.assertEqual(len(lines), 4, lines)  # key, secret, opaque, end
        self.assertEqual(len(lines[0]), 44)
        self.assertRegex(lines[1], r"^[a-z]{23}$")
        self.assertRegex(lines[2], r"^[0-9a-f]{32}$")
        self.assertEqual(first["opaque"], lines[2])
        self.assertEqual(os.stat(key_file).st_mode & 0o777, 0o600)
        # A restart keeps them, and the passwords still read back.
        self.agent.stop_cleanly()
        type(self).agent = Agent(AGENT, self.web, self.data)
        self.c.port = self.agent.port
        type(self).port = self.agent.port
        self.assertEqual(self.c.challenge()["opaque"], lines[2])
        self.assertAnswer(self.c.get("/digest/a.html", "alice", PASSWORDS["alice"]), 200)
        with open(key_file) as f:
            self.assertEqual(f.read().split("\n"), lines)
        # umadmin reads the key from the longer file as before.
        umadmin(self.data, "passwd", "alice", password="new-alice-pw\n")
        self.c.request("/goform/LoadUserManagement", "Basic " + __import__("base64").b64encode(
            b"root:" + PASSWORDS["root"].encode()).decode(), method="POST", body=b"ok=ok")
        self.assertAnswer(self.c.get("/digest/a.html", "alice", "new-alice-pw"), 200)
        with open(key_file) as f:
            self.assertEqual(f.read().split("\n"), lines)


if __name__ == "__main__":
    AGENT, UMADMIN = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:])
