"""Log-in sessions through the real webagent and the shipped pages: what a
session cookie proves and when it stops proving it, the login page's
redirect, the lockout in words, and the audit trail with no secret in the
log.

usage: test_sessions.py WEBAGENT UMADMIN WEB_DIR [unittest args]
"""
import os
import re
import secrets
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ektest import AgentTestCase, exchange, free_port, read_all  # noqa: E402

AGENT = UMADMIN = SHIPPED = None
ADMIN_PW = "admin-pass-1234"
PASSWORDS = {"alice": "alice-pass-1", "bob": "bob-pass-12", "carol": "carol-pass-1",
             "dave": "dave-pass-12", "erin": "erin-pass-12"}
GINA_PW = "gina-pass-123"  # the user another writer changes on disk
NEW_PASSWORDS = {"own": "alice-new-pass", "reset": "reset-pass-99", "disk": "disk-pass-777"}
LOCKOUT_TEXT = "Too many failed attempts from your address; try again in "
ISSUED_TOKENS = set()  # every session token the agent handed out: none may show in the log


def umadmin(data, *args, password=None):
    return subprocess.run([UMADMIN, "--data-dir", data, *args], input=password, text=True,
                          capture_output=True, check=True)


def split(response):
    m = re.search(b"\r?\n\r?\n", response)
    head, body = (response[:m.start()], response[m.end():]) if m else (response, b"")
    lines = re.split(r"\r?\n", head.decode("latin-1"))
    return int(lines[0].split()[1]), lines[1:], body.decode("latin-1")


def header(lines, name):
    for line in lines:
        n, _, v = line.partition(": ")
        if n.lower() == name.lower():
            return v
    return None


class Session:
    """Raw requests over plain HTTP or TLS, with a cookie when one is held."""

    def __init__(self, port, tls_port=None):
        self.port = port
        self.tls_port = tls_port

    def raw(self, request, tls=False):
        if not tls:
            return exchange(self.port, request)
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with socket.create_connection(("127.0.0.1", self.tls_port), timeout=20) as s:
            with ctx.wrap_socket(s) as t:
                t.sendall(request)
                return read_all(t)

    def request(self, target, method="GET", body=b"", cookie=None, headers=(), tls=False,
                origin=True):
        port = self.tls_port if tls else self.port
        lines = ["%s %s HTTP/1.0" % (method, target), "Host: 127.0.0.1:%d" % port]
        if cookie:
            lines.append("Cookie: theme=dark; EKSESSION=%s" % cookie)
        if method == "POST":
            lines += ["Content-Type: application/x-www-form-urlencoded",
                      "Content-Length: %d" % len(body)]
            if origin:
                lines.append("Origin: %s://127.0.0.1:%d" % ("https" if tls else "http", port))
        lines += list(headers)
        return split(self.raw(("\r\n".join(lines) + "\r\n\r\n").encode() + body, tls))

    def login(self, user, password, next_="/home.asp", tls=False):
        """(status, location, token or None)."""
        body = urllib.parse.urlencode({"user": user, "password": password, "next": next_})
        status, lines, _ = self.request("/goform/Login", "POST", body.encode(), tls=tls)
        cookie = header(lines, "Set-Cookie")
        token = None
        if cookie:
            m = re.match(r"EKSESSION=([0-9a-f]*);", cookie)
            token = m.group(1) if m and m.group(1) else None
            if token:
                ISSUED_TOKENS.add(token)
        return status, header(lines, "Location"), token, cookie

    def post(self, form, fields, cookie, tls=False):
        status, _, body = self.request("/goform/" + form, "POST",
                                       urllib.parse.urlencode(fields).encode(), cookie, tls=tls)
        m = re.search(r'<h2 data-result="(\w+)">(.*?)</h2>', body, re.S)
        return status, (m.group(1), m.group(2)) if m else (None, body)

    def status(self, target, cookie=None, tls=False, headers=()):
        return self.request(target, cookie=cookie, tls=tls, headers=headers)[0]


class SessionCase(AgentTestCase):
    extra = ()

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="sessions-")
        cls.web = os.path.join(cls.tmp.name, "web")
        cls.data = os.path.join(cls.tmp.name, "data")
        shutil.copytree(SHIPPED, cls.web)
        os.makedirs(cls.data)
        umadmin(cls.data, "init", "admin", password=ADMIN_PW + "\n")
        umadmin(cls.data, "add-group", "staff", "--priv", "1", "--method", "3")
        umadmin(cls.data, "add-user", "gina", "--group", "staff", password=GINA_PW + "\n")
        # A page every user may see.
        umadmin(cls.data, "add-limit", "/demo.asp", "--method", "3")
        for user in PASSWORDS:
            umadmin(cls.data, "add-user", user, "--group", "admin" if user == "alice" else "staff",
                    password=PASSWORDS[user] + "\n")
        cls.tls_port = free_port()
        cls.start_agent(AGENT, cls.web, cls.data,
                        extra=("--trace-level", "9", "--login-page", "--tls-port",
                               str(cls.tls_port), *cls.extra))
        cls.s = Session(cls.port, cls.tls_port)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        # The log rule: no password, no token, in any line at any level.
        found = sorted(x for x in set(PASSWORDS.values()) | set(NEW_PASSWORDS.values()) |
                       {ADMIN_PW, GINA_PW} | ISSUED_TOKENS if x in cls.agent.text)
        if found:
            raise AssertionError("secrets in the log of %s: %r\n%s" % (cls.__name__, found,
                                                                       cls.agent.text[-3000:]))

    def log(self):
        self.agent.log.flush()
        with open(os.path.join(self.data, "agent.log")) as f:
            return f.read()

    def audit_rows(self, cookie):
        status, _, body = self.s.request("/um/audit.asp", cookie=cookie)
        self.assertEqual(status, 200)
        rows = re.findall(r"<tr><td>[^<]*</td><td>([^<]*)</td><td>([^<]*)</td><td>([^<]*)</td>"
                          r"<td>([^<]*)</td><td>([^<]*)</td></tr>", body)
        return rows, body


class OutcomeTest(SessionCase):
    extra = ("--max-sessions", "16")

    def test_session_outcomes(self):
        s = self.s
        admin = s.login("admin", ADMIN_PW)[2]
        tokens = {u: s.login(u, pw)[2] for u, pw in PASSWORDS.items()}
        bob_second = s.login("bob", PASSWORDS["bob"])[2]
        self.assertTrue(all(tokens.values()))
        page = "/demo.asp"
        # Fresh sessions prove their users; what they see is not stored.
        for user, token in tokens.items():
            self.assertEqual(s.status(page, token), 200, user)
        _, lines, _ = s.request(page, cookie=admin)
        self.assertEqual(header(lines, "Cache-Control"), "no-store")
        # Ended by log-out: the cookie proves nothing any more.
        s.request("/goform/Logout", "POST", b"", tokens["carol"])
        # Disabled, deleted, password reset by an administrator.
        self.assertEqual(s.post("SetUserEnabled", {"user": "dave", "enabled": "0"}, admin)[1][0],
                         "ok")
        self.assertEqual(s.post("DeleteUser", {"user": "erin", "ok": "ok"}, admin)[0], 200)
        self.assertEqual(s.post("ResetPassword", {"user": "bob", "password": NEW_PASSWORDS["reset"],
                                                  "passconf": NEW_PASSWORDS["reset"]}, admin)[1][0],
                         "ok")
        # Alice changes her own password: the session that changed it stays,
        # her others end.
        alice_other = s.login("alice", PASSWORDS["alice"])[2]
        r = s.post("ChangePassword", {"old": PASSWORDS["alice"], "password": NEW_PASSWORDS["own"],
                                      "passconf": NEW_PASSWORDS["own"]}, tokens["alice"])
        self.assertEqual(r[1][0], "ok", r)
        forged = secrets.token_hex(16)
        cases = [
            ("own password change keeps its session", tokens["alice"], 200),
            ("another session of that user", alice_other, 401),
            ("after log-out", tokens["carol"], 401),
            ("user disabled", tokens["dave"], 401),
            ("user deleted", tokens["erin"], 401),
            ("password reset", tokens["bob"], 401),
            ("second session, password reset", bob_second, 401),
            ("forged", forged, 401),
            ("truncated", tokens["alice"][:-1], 401),
            ("too long", tokens["alice"] + "0", 401),
            ("upper case", tokens["alice"].upper(), 401),
            ("empty", "", 401),
        ]
        for name, token, want in cases:
            with self.subTest(name):
                self.assertEqual(s.status(page, token), want)
        log = self.log()
        self.assertIn("session cookie from 127.0.0.1 refused at </demo.asp>: no such session", log)
        self.assertIn("not a session token", log)
        # Without --login-page a browser would be challenged; with it, a
        # dead cookie sends the browser to the login page.
        status, lines, _ = s.request(page, cookie=forged, headers=["Accept: text/html"])
        self.assertEqual(status, 303)
        self.assertEqual(header(lines, "Location"), "/login.asp?next=/demo.asp")

    def test_a_reload_of_a_changed_file_ends_the_sessions_it_changes(self):
        s = self.s
        gina = s.login("gina", GINA_PW)[2]
        admin = s.login("admin", ADMIN_PW)[2]
        self.assertEqual(s.status("/demo.asp", gina), 200)
        # Another writer gives gina a new password; the agent takes the
        # new file within a second.
        time.sleep(1.1)
        umadmin(self.data, "passwd", "gina", password=NEW_PASSWORDS["disk"] + "\n")
        deadline = time.monotonic() + 20
        while s.status("/demo.asp", gina) == 200 and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(s.status("/demo.asp", gina), 401)
        self.assertEqual(s.status("/demo.asp", admin), 200)
        rows, _ = self.audit_rows(admin)
        self.assertIn(("-", "-", "reloaded", "data file changed on disk", "ok"), rows)
        self.assertIn(("gina", "127.0.0.1", "session ended", rows[[r[2] for r in rows].index(
            "session ended")][3], "user changed"), rows)

    def test_tls_sessions_stay_on_tls(self):
        s = self.s
        status, _, token, cookie = s.login("admin", ADMIN_PW, tls=True)
        self.assertEqual(status, 303)
        self.assertIn("; Secure", cookie)
        self.assertIn("HttpOnly", cookie)
        self.assertIn("SameSite=Strict", cookie)
        self.assertEqual(s.status("/home.asp", token, tls=True), 200)
        self.assertEqual(s.status("/home.asp", token), 401)
        self.assertIn("made over TLS, offered over plain HTTP", self.log())
        # Refused over plain HTTP, the session still serves over TLS.
        self.assertEqual(s.status("/home.asp", token, tls=True), 200)
        plain = s.login("admin", ADMIN_PW)[3]
        self.assertNotIn("Secure", plain)
        self.assertEqual(plain.split("; ", 1)[1], "Path=/; HttpOnly; SameSite=Strict")


class LimitTest(SessionCase):
    extra = ("--max-sessions", "3")

    def test_more_sessions_than_the_limit(self):
        s = self.s
        tokens = [s.login("alice", PASSWORDS["alice"])[2] for _ in range(3)]
        # The second one is used last, then the third: the first is idle longest.
        time.sleep(1.1)
        self.assertEqual(s.status("/home.asp", tokens[1]), 200)
        self.assertEqual(s.status("/home.asp", tokens[2]), 200)
        fourth = s.login("alice", PASSWORDS["alice"])[2]
        self.assertEqual([s.status("/home.asp", t) for t in tokens + [fourth]],
                         [401, 200, 200, 200])
        rows, _ = self.audit_rows(fourth)
        self.assertIn("room", [r[4] for r in rows if r[2] == "session ended"])


class IdleTest(SessionCase):
    extra = ("--session-timeout", "30")

    def test_idle_past_the_time_out(self):
        s = self.s
        idle = s.login("alice", PASSWORDS["alice"])[2]
        busy = s.login("alice", PASSWORDS["alice"])[2]
        for _ in range(4):
            time.sleep(8)
            self.assertEqual(s.status("/home.asp", busy), 200)
        self.assertEqual(s.status("/home.asp", idle), 401)
        self.assertIn("idle past the time-out", self.log())
        rows, _ = self.audit_rows(busy)
        self.assertIn("idle", [r[4] for r in rows if r[2] == "session ended"])


class RedirectTest(SessionCase):
    def test_only_browser_page_requests_go_to_the_login_page(self):
        s = self.s
        html = "Accept: text/html,application/xhtml+xml,*/*;q=0.8"
        cases = [
            ("browser page", "GET", "/um/users.asp?x=1&y=2", [html], 303),
            ("script", "GET", "/um/users.asp", [], 401),
            ("json client", "GET", "/um/users.asp", ["Accept: application/json"], 401),
            ("browser post", "POST", "/goform/AddUser", [html], 401),
            ("open page", "GET", "/sensors.asp", [html], 200),
            ("login page itself", "GET", "/login.asp", [html], 200),
        ]
        for name, method, target, headers, want in cases:
            with self.subTest(name):
                status, lines, _ = s.request(target, method, headers=headers)
                self.assertEqual(status, want)
                if want == 303:
                    self.assertEqual(header(lines, "Location"),
                                     "/login.asp?next=/um/users.asp%3Fx%3D1%26y%3D2")
                    self.assertEqual(header(lines, "Cache-Control"), "no-store")
        # Basic credentials still work for scripts and browsers alike.
        import base64
        auth = "Authorization: Basic " + base64.b64encode(
            ("admin:" + ADMIN_PW).encode()).decode()
        self.assertEqual(s.status("/um/users.asp", headers=[html, auth]), 200)

    def test_next_is_only_a_local_path(self):
        s = self.s
        cases = [
            ("/um/users.asp", "/um/users.asp"),
            ("/home.asp?a=1", "/home.asp?a=1"),
            ("//evil.example", "/home.asp"),
            ("https://evil.example", "/home.asp"),
            ("/\\evil", "/home.asp"),
            ("/\\/evil", "/home.asp"),
            ("evil", "/home.asp"),
            ("", "/home.asp"),
            ("/a b", "/home.asp"),
        ]
        for next_, want in cases:
            with self.subTest(next_):
                status, location, token, _ = s.login("alice", PASSWORDS["alice"], next_)
                self.assertEqual((status, location), (303, want))
                self.assertIsNotNone(token)
                # The login page carries no foreign next either.
                _, _, body = s.request("/login.asp?next=" + urllib.parse.quote(next_, safe=""))
                field = re.search(r'name="next" value="([^"]*)"', body).group(1)
                self.assertEqual(field, want.replace("&", "&amp;"))

    def test_wrong_password_keeps_the_name_and_says_so(self):
        s = self.s
        status, location, token, _ = s.login("alice", "not-the-password", "/um/users.asp")
        self.assertEqual((status, token), (303, None))
        self.assertTrue(location.startswith("/login.asp?error=wrong"), location)
        _, _, body = s.request(location)
        self.assertIn('<p class="output error" role="alert">Wrong user name or password.</p>', body)
        self.assertIn('name="user" value="alice"', body)
        self.assertIn('name="next" value="/um/users.asp"', body)

    def test_login_form_keeps_post_only_and_the_origin_check(self):
        s = self.s
        body = urllib.parse.urlencode({"user": "alice", "password": PASSWORDS["alice"]}).encode()
        self.assertEqual(s.request("/goform/Login?user=alice")[0], 405)
        status, lines, _ = s.request("/goform/Login", "POST", body,
                                     headers=["Origin: http://evil.example"], origin=False)
        self.assertEqual(status, 403)
        self.assertIsNone(header(lines, "Set-Cookie"))

    def test_log_out_ends_the_session_and_clears_the_cookie(self):
        s = self.s
        token = s.login("admin", ADMIN_PW)[2]
        status, lines, _ = s.request("/goform/Logout", "POST", b"", token)
        self.assertEqual(status, 303)
        self.assertEqual(header(lines, "Location"), "/login.asp?error=out")
        self.assertEqual(header(lines, "Set-Cookie"),
                         "EKSESSION=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0")
        self.assertEqual(s.status("/um/users.asp", token), 401)
        rows, _ = self.audit_rows(s.login("admin", ADMIN_PW)[2])
        self.assertIn(("admin", "127.0.0.1", "logout"), [r[:3] for r in rows])


class LockoutTest(SessionCase):
    extra = ("--lockout-failures", "3", "--lockout-seconds", "60")

    def test_lockout_in_words(self):
        s = self.s
        for i in range(2):
            location = s.login("bob", "guess-%d" % i)[1]
            self.assertIn("error=wrong", location)
        location = s.login("bob", "guess-2")[1]
        self.assertIn("error=locked", location)
        # Locked: even the right password is refused, and the page says why.
        status, location, token, _ = s.login("bob", PASSWORDS["bob"])
        self.assertIsNone(token)
        self.assertIn("error=locked", location)
        _, _, body = s.request(location)
        m = re.search(r'<p class="output error" role="alert">' + LOCKOUT_TEXT + r"(\d+) seconds\.</p>",
                      body)
        self.assertIsNotNone(m, body)
        self.assertTrue(0 < int(m.group(1)) <= 60)
        # A script sees the same words in its 401.
        import base64
        auth = "Authorization: Basic " + base64.b64encode(
            ("bob:" + PASSWORDS["bob"]).encode()).decode()
        status, _, body = s.request("/home.asp", headers=[auth])
        self.assertEqual(status, 401)
        self.assertIn(LOCKOUT_TEXT, body)
        # Another user at the same address is not locked out.
        self.assertIsNotNone(s.login("alice", PASSWORDS["alice"])[2])
        log = self.log()
        self.assertIn("user <bob> from 127.0.0.1 locked out for 60 s after 3 failed logins", log)
        self.assertIn("user <bob> from 127.0.0.1 refused: locked out for", log)
        admin = s.login("admin", ADMIN_PW)[2]
        rows, _ = self.audit_rows(admin)
        events = [(r[0], r[2], r[4]) for r in rows]
        self.assertIn(("bob", "locked out", "refused"), events)
        self.assertIn(("bob", "login refused", "locked out"), events)
        self.assertIn(("bob", "login failed", "wrong password"), events)


class AuditTest(SessionCase):
    def test_every_change_is_recorded_without_a_secret(self):
        s = self.s
        admin = s.login("admin", ADMIN_PW)[2]
        steps = [
            ("AddUser", {"ok": "ok", "user": "frank", "password": "frank-pass-1",
                         "passconf": "frank-pass-1", "group": "staff", "enabled": "on"}),
            ("SetUserGroup", {"user": "frank", "group": "admin"}),
            ("SetUserEnabled", {"user": "frank", "enabled": "0"}),
            ("ResetPassword", {"user": "frank", "password": "frank-pass-2",
                               "passconf": "frank-pass-2"}),
            ("AddGroup", {"ok": "ok", "group": "ops", "privilege": "1", "method": "3"}),
            ("AddAccessLimit", {"ok": "ok", "url": "/ops/", "method": "3", "group": "ops"}),
            ("DeleteAccessLimit", {"ok": "ok", "url": "/ops/"}),
            ("DeleteGroup", {"ok": "ok", "group": "ops"}),
            ("DeleteUser", {"ok": "ok", "user": "frank"}),
            ("SaveUserManagement", {"ok": "ok"}),
            ("LoadUserManagement", {"ok": "ok"}),
        ]
        for form, fields in steps:
            self.assertEqual(s.post(form, fields, admin)[0], 200, form)
        s.login("alice", "wrong-one")
        r = s.post("ChangePassword", {"old": ADMIN_PW, "password": "short",
                                      "passconf": "short"}, admin)
        self.assertEqual(r[1], ("error", "The new password must have at least 8 characters."))
        rows, body = self.audit_rows(admin)
        want = [("admin", "user added", "frank", "ok"),
                ("admin", "user group changed", "frank to group admin", "ok"),
                ("admin", "user disabled", "frank", "ok"),
                ("admin", "password reset", "frank", "ok"),
                ("admin", "group added", "ops", "ok"),
                ("admin", "limit added", "/ops/", "ok"),
                ("admin", "limit deleted", "/ops/", "ok"),
                ("admin", "group deleted", "ops", "ok"),
                ("admin", "user deleted", "frank", "ok"),
                ("admin", "saved", "user configuration", "ok"),
                ("admin", "reloaded", "user configuration", "ok"),
                ("alice", "login failed", "log-in form", "wrong password"),
                ("admin", "login", "session 1", "ok")]
        got = [(r[0], r[2], r[3], r[4]) for r in rows]
        for w in want:
            self.assertIn(w, got)
        # Newest first.
        self.assertLess(got.index(want[-2]), got.index(want[0]))
        for secret in ["frank-pass-1", "frank-pass-2", admin, ADMIN_PW]:
            self.assertNotIn(secret, body)
        log = self.log()
        self.assertIn("webagent: audit: user added user=admin address=127.0.0.1 detail=frank "
                      "result=ok", log)
        self.assertNotIn("frank-pass", log)

    def test_the_audit_page_is_for_administrators(self):
        s = self.s
        staff = s.login("bob", PASSWORDS["bob"])[2]
        self.assertEqual(s.status("/um/audit.asp", staff), 403)
        self.assertEqual(s.status("/um/users.asp", staff), 403)
        # Every user may change their own password.
        self.assertEqual(s.status("/um/password.asp", staff), 200)
        self.assertEqual(s.post("SetUserEnabled", {"user": "bob", "enabled": "0"}, staff)[0], 403)

    def test_text_is_escaped_in_the_trail_and_unknown_names_are_not_kept(self):
        s = self.s
        # A name of no user may be a password typed in the wrong field.
        s.login("x\nFORGED <b>", "pw")
        admin = s.login("admin", ADMIN_PW)[2]
        s.post("AddAccessLimit", {"ok": "ok", "url": "/x\nFORGED <b>/", "method": "3"}, admin)
        rows, body = self.audit_rows(admin)
        self.assertIn(("(unknown user)", "127.0.0.1", "login failed", "log-in form",
                       "wrong password"), rows)
        self.assertNotIn("FORGED &lt;b&gt;\x0a", body)
        self.assertIn("<td>/x\\x0aFORGED &lt;b&gt;/</td>", body)
        self.assertFalse([l for l in self.log().split("\n") if l.startswith("FORGED")])


class SyslogTest(unittest.TestCase):
    """Detached, the trail goes to the system log with facility authpriv."""

    def test_authpriv_records(self):
        with tempfile.TemporaryDirectory(prefix="sessions-syslog-") as tmp:
            web = os.path.join(tmp, "web")
            data = os.path.join(tmp, "data")
            shutil.copytree(SHIPPED, web)
            os.makedirs(data)
            umadmin(data, "init", "admin", password=ADMIN_PW + "\n")
            sock_path = os.path.join(tmp, "log.sock")
            logsock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            logsock.bind(sock_path)
            logsock.settimeout(20)
            port = free_port()
            marker = os.path.join(tmp, "registry.ini")
            r = subprocess.run([AGENT, "--port", str(port), "--address", "127.0.0.1",
                                "--web-root", web, "--data-dir", data, "--registry", marker,
                                "--log-socket", sock_path], capture_output=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            pid = None
            try:
                records = []
                deadline = time.monotonic() + 20
                s = Session(port)
                while time.monotonic() < deadline:
                    try:
                        s.login("admin", ADMIN_PW)
                        break
                    except OSError:
                        time.sleep(0.1)
                while time.monotonic() < deadline:
                    rec = logsock.recv(4096).decode("latin-1")
                    records.append(rec)
                    if "audit: login" in rec:
                        break
                audit = [rec for rec in records if "audit: login" in rec]
                self.assertTrue(audit, records)
                self.assertTrue(audit[0].startswith("<85>"), audit[0])  # authpriv.notice
                self.assertIn("user=admin address=127.0.0.1 detail=session 1 result=ok", audit[0])
                m = re.search(r"webagent\[(\d+)\]", audit[0])
                pid = int(m.group(1))
            finally:
                if pid is None:
                    out = subprocess.run(["pgrep", "-f", marker], capture_output=True, text=True)
                    pids = [int(p) for p in out.stdout.split()]
                    pid = pids[0] if pids else None
                if pid is not None:
                    os.kill(pid, 15)
                    for _ in range(100):
                        try:
                            os.kill(pid, 0)
                            time.sleep(0.05)
                        except ProcessLookupError:
                            break
                logsock.close()


if __name__ == "__main__":
    AGENT, UMADMIN, SHIPPED = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
