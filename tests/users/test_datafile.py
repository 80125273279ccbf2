"""The real webagent and umadmin with a data file that umadmin wrote and that
was then moved, damaged or left without its password key file: a damaged
file is refused at start-up, by the reload form and by every umadmin
command but check and repair, and no protected URL ever opens."""
import os
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ektest import Agent, HomeTreeTestCase, SANITIZER_MARKS, exchange, free_port  # noqa: E402

AGENT = None
UMADMIN = None
PASSWORD = "adm1n-pw"

# URLs the provisioned file protects, each with a file behind it: the
# management pages and forms (umadmin init), a Basic directory and a CGI
# program (limits added after init).
PROTECTED = ["/home.asp", "/um/index.asp", "/um/users.asp", "/secret/a.html",
             "/cgi-bin/hello.sh", "/goform/SaveUserManagement"]
FILES = {
    "um/index.asp": "<% MakeUserList(); %>\n",
    "um/users.asp": "<% MakeUserList(); %><% MakeGroupList(); %>\n",
    "secret/a.html": "secret\n",
    "cgi-bin/hello.sh": "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\nhello'\n",
}


def damage_table(good):
    """(name, how the file is damaged, the first bad line or 0 for the whole
    file). good is the provisioned file; its last line is "group=admin"."""
    lines = good.split(b"\n")
    access = lines.index(b"TABLE=access") + 1  # 1-based number of that line
    last = len(lines) - 1                         # the last line (good ends with LF)

    def nul_in_line(n):
        def make(path):
            ls = list(lines)
            ls[n - 1] = ls[n - 1][:3] + b"\0" + ls[n - 1][3:]
            write(path, b"\n".join(ls))
        return make

    def content(data):
        return lambda path: write(path, data)

    return [
        ("garbage line", content(good.replace(b"TABLE=access\n", b"TABLE=access\nnot a line of this file\n")),
         access + 1),
        ("a single NUL byte", content(b"\0"), 1),
        ("NUL in the first line", nul_in_line(1), 1),
        # A row that lost a line is reported at its ROW line.
        ("NUL in a limit's name", nul_in_line(access + 2), access + 1),
        ("NUL in a ROW line", nul_in_line(access + 6), access + 6),
        ("NUL in the last line", nul_in_line(last), last - 4),
        ("NUL after the last line", content(good + b"\0"), last + 1),
        ("NUL instead of a line end", content(good.replace(b"TABLE=access\n", b"TABLE=access\0")),
         access),
        ("truncated mid-line", content(good[:-4]), last - 4),
        ("truncated mid-row at a line end", content(good[:good.rindex(b"secure=")]), last - 4),
        ("truncated before a table", content(good[:good.index(b"TABLE=access")]), access),
        ("empty", content(b""), 0),
        ("a directory", lambda path: os.mkdir(path), 0),
        ("a FIFO", lambda path: os.mkfifo(path), 0),
    ]


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


class DataFileCase(HomeTreeTestCase):
    def path(self, name):
        return os.path.join(self.dir, name)

    def umadmin(self, *args, stdin=b""):
        return subprocess.run([UMADMIN, "--data-dir", self.dir, *args], input=stdin,
                              capture_output=True, timeout=60)

    def umadmin_ok(self, *args, stdin=b""):
        r = self.umadmin(*args, stdin=stdin)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def data(self):
        with open(self.path("umconfig.txt"), "rb") as f:
            return f.read()

    def start_foreground(self):
        """Runs the agent in the foreground until it ends by itself."""
        args = [AGENT, "--foreground", "--port", str(free_port()), "--web-root", self.web,
                "--data-dir", self.dir, "--registry", self.path("registry.ini")]
        return subprocess.run(args, capture_output=True, timeout=60)

    def provision(self):
        """init's administrator and limits, plus a Basic directory and CGI."""
        for name, text in FILES.items():
            p = os.path.join(self.web, name)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            write(p, text.encode())
        os.chmod(os.path.join(self.web, "cgi-bin/hello.sh"), 0o755)
        self.umadmin_ok("init", "admin", stdin=PASSWORD.encode() + b"\n")
        self.umadmin_ok("add-limit", "/secret/", "--method", "2", "--group", "admin")
        self.umadmin_ok("add-limit", "/cgi-bin/", "--method", "3", "--group", "admin")
        return self.data()

    def status(self, port, url, auth=None, data=None):
        args = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30"]
        if auth:
            args += ["--digest" if url != "/secret/a.html" else "--basic", "-u", auth]
        if data is not None:
            args += ["--data", data]
        r = subprocess.run(args + ["http://127.0.0.1:%d%s" % (port, url)], capture_output=True,
                           text=True, timeout=60)
        return int(r.stdout)

    def body(self, port, url, data):
        r = subprocess.run(["curl", "-s", "--max-time", "30", "--digest", "-u", "admin:" + PASSWORD,
                            "--data", data, "http://127.0.0.1:%d%s" % (port, url)],
                           capture_output=True, text=True, timeout=60)
        return r.stdout

    def assert_protected(self, port):
        for url in PROTECTED:
            with self.subTest(url=url):
                self.assertEqual(self.status(port, url), 401)
        self.assertEqual(self.status(port, "/secret/a.html", "admin:" + PASSWORD), 200)
        self.assertEqual(self.status(port, "/cgi-bin/hello.sh", "admin:" + PASSWORD), 200)

    def damage(self, make):
        p = self.path("umconfig.txt")
        if os.path.isdir(p) and not os.path.islink(p):
            os.rmdir(p)
        else:
            os.remove(p)
        make(p)

    def snapshot(self):
        p = self.path("umconfig.txt")
        st = os.lstat(p)
        return (stat.S_IFMT(st.st_mode), self.data() if stat.S_ISREG(st.st_mode) else None)


class DamagedDataFileTest(DataFileCase):
    """Each damaged file, at start-up, by umadmin check and by the reload form."""

    def expected_line(self, line):
        return "line %d did not load: " % line if line else "cannot be read: "

    def test_the_agent_refuses_to_start(self):
        good = self.provision()
        for name, make, line in damage_table(good):
            with self.subTest(name):
                self.damage(make)
                before = self.snapshot()
                r = self.start_foreground()
                self.assertEqual(r.returncode, 255, r.stderr)
                err = r.stderr.decode()
                lines = err.splitlines()
                self.assertEqual(len(lines), 1, err)
                self.assertTrue(lines[0].startswith("webagent: data file %s: %s"
                                                    % (self.path("umconfig.txt"),
                                                       self.expected_line(line))), err)
                self.assertIn("umadmin --data-dir %s check" % self.dir, err)
                self.assertEqual(self.snapshot(), before)
        # Detached as well: the launcher gets the status before it detaches.
        self.damage(damage_table(good)[0][1])
        args = [AGENT, "--port", str(free_port()), "--web-root", self.web, "--data-dir",
                self.dir, "--registry", self.path("registry.ini"), "--log-socket",
                self.path("no-log")]
        r = subprocess.run(args, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 255)
        self.assertIn(b"webagent: data file ", r.stderr)

    @unittest.skipIf(os.geteuid() == 0, "the superuser reads a file of mode 0")
    def test_an_unreadable_file_is_refused(self):
        self.provision()
        os.chmod(self.path("umconfig.txt"), 0)
        r = self.start_foreground()
        self.assertEqual(r.returncode, 255)
        self.assertIn(b"cannot be read: Permission denied", r.stderr)

    def test_umadmin_check_lists_every_problem_and_other_commands_refuse(self):
        good = self.provision()
        r = self.umadmin_ok("check")
        self.assertEqual(r.stdout.decode(), "%s loads whole: 1 users, 1 groups, 18 access limits\n"
                         % self.path("umconfig.txt"))
        for name, make, line in damage_table(good):
            with self.subTest(name):
                self.damage(make)
                before = self.snapshot()
                r = self.umadmin("check")
                self.assertEqual((r.returncode, r.stdout), (1, b""), r.stderr)
                listed = [l for l in r.stderr.decode().splitlines()
                          if l.startswith("umadmin: %s: line " % self.path("umconfig.txt"))]
                self.assertTrue(listed, r.stderr)
                self.assertTrue(listed[0].startswith("umadmin: %s: line %d: "
                                                     % (self.path("umconfig.txt"), line)),
                                r.stderr)
                for args in (["list"], ["add-group", "g", "--priv", "1", "--method", "1"],
                             ["passwd", "admin"]):
                    r = self.umadmin(*args, stdin=b"other-pw\n")
                    self.assertEqual(r.returncode, 1, (args, r.stdout))
                    self.assertIn(b"umadmin: cannot load the user configuration ", r.stderr)
                self.assertEqual(self.snapshot(), before)
        # Every problem is listed, not just the first.
        self.damage(lambda p: write(p, good.replace(b"TABLE=groups\n",
                                                    b"bad one\nTABLE=groups\nbad two\n")
                                    + b"bad three\n"))
        r = self.umadmin("check")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(len([l for l in r.stderr.splitlines() if b": line " in l]), 3, r.stderr)

    def test_a_failed_reload_keeps_the_tables_in_use(self):
        good = self.provision()
        agent = Agent(AGENT, self.web, self.dir)
        try:
            self.assert_protected(agent.port)
            for name, make, line in damage_table(good):
                with self.subTest(name):
                    self.damage(make)
                    self.assertIn("ERROR: Unable to load user configuration.",
                                  self.body(agent.port, "/goform/LoadUserManagement", "ok=ok"))
                    self.assert_protected(agent.port)
            # With the file put right the reload takes it, and the agent serves on.
            self.damage(lambda p: write(p, good))
            self.assertIn("User configuration was re-loaded successfully.",
                          self.body(agent.port, "/goform/LoadUserManagement", "ok=ok"))
            self.assert_protected(agent.port)
        finally:
            agent.stop_cleanly()
        self.assertIn("UM: line ", agent.text)
        self.assertIn("the user configuration in use is kept", agent.text)

    def test_repair_keeps_the_old_file_and_writes_the_good_lines(self):
        good = self.provision()
        damaged = good.replace(b"TABLE=access\n", b"TABLE=access\nnot a line of this file\n")
        write(self.path("umconfig.txt"), damaged)
        r = self.umadmin_ok("repair")
        self.assertIn(b"left out line ", r.stdout)
        self.assertEqual(self.data(), good)
        with open(self.path("umconfig.txt.bak"), "rb") as f:
            self.assertEqual(f.read(), damaged)
        agent = Agent(AGENT, self.web, self.dir)
        try:
            self.assert_protected(agent.port)
        finally:
            agent.stop_cleanly()
        # A row that lost a line is left out whole; what is left loads.
        lines = good.split(b"\n")
        cut = lines.index(b"name=/secret/")
        damaged = b"\n".join(lines[:cut + 1] + lines[cut + 2:])  # its "method" line is gone
        write(self.path("umconfig.txt"), damaged)
        self.umadmin_ok("repair")
        self.assertEqual(self.data(), good.replace(b"ROW=16\nname=/secret/\nmethod=2\nsecure=0\n"
                                                   b"group=admin\n", b"")
                         .replace(b"ROW=17\n", b"ROW=16\n"))
        self.umadmin_ok("check")
        # Nothing to repair, and what cannot be read is left alone.
        self.assertIn(b"nothing to repair", self.umadmin_ok("repair").stdout)
        self.damage(lambda p: os.mkdir(p))
        r = self.umadmin("repair")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(os.path.isdir(self.path("umconfig.txt")))


class FreshInstallTest(DataFileCase):
    def test_management_pages_are_closed_until_protected(self):
        for name, text in FILES.items():
            p = os.path.join(self.web, name)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            write(p, text.encode())
        agent = Agent(AGENT, self.web, self.dir)
        try:
            for url in ("/um/index.asp", "/um/users.asp", "/um/", "/um/nothing.asp"):
                with self.subTest(url=url):
                    response = exchange(agent.port, b"GET %s HTTP/1.0\r\n\r\n" % url.encode())
                    self.assertIn(b" 403 ", response.split(b"\r\n")[0], response[:200])
                    self.assertIn(b"umadmin init", response)
            # The home page shows nothing of the user configuration.
            self.assertEqual(self.status(agent.port, "/home.asp"), 200)
        finally:
            agent.stop_cleanly()
        # A limit that asks for no credentials leaves them closed.
        self.umadmin_ok("add-group", "g", "--priv", "1", "--method", "1")
        self.umadmin_ok("add-limit", "/um/", "--method", "1", "--group", "g")
        agent = Agent(AGENT, self.web, self.dir)
        try:
            self.assertEqual(self.status(agent.port, "/um/index.asp"), 403)
        finally:
            agent.stop_cleanly()
        os.remove(self.path("umconfig.txt"))
        self.umadmin_ok("init", "admin", stdin=PASSWORD.encode() + b"\n")
        agent = Agent(AGENT, self.web, self.dir)
        try:
            self.assertEqual(self.status(agent.port, "/um/index.asp"), 401)
            self.assertEqual(self.status(agent.port, "/um/index.asp", "admin:" + PASSWORD), 200)
        finally:
            agent.stop_cleanly()

    def test_no_data_file_starts_as_before(self):
        agent = Agent(AGENT, self.web, self.dir)
        agent.stop_cleanly()
        self.assertFalse(os.path.exists(self.path("umconfig.txt")))
        for command in ("check", "repair"):
            r = self.umadmin_ok(command)
            self.assertIn(b"there is no data file yet", r.stdout)
        self.assertFalse(os.path.exists(self.path("umconfig.txt")))


class ProvisioningTest(DataFileCase):
    """What the service unit runs before the agent, on a scratch directory."""

    def test_first_start_provisions_once(self):
        pwfile = self.path("admin-password")
        args = ["init", "admin", "--if-empty", "--password-file", pwfile]
        r = self.umadmin_ok(*args)
        self.assertIn(pwfile.encode(), r.stdout)
        self.assertEqual(stat.S_IMODE(os.stat(pwfile).st_mode), 0o600)
        with open(pwfile) as f:
            password = f.read()
        self.assertRegex(password, r"^[A-Za-z0-9]{24}\n$")
        before = (self.data(), password)
        r = self.umadmin_ok(*args)
        self.assertEqual(r.stderr, b"")
        self.assertIn(b"init changes nothing (the first administrator's password is in %s)"
                      % pwfile.encode(), r.stdout)
        with open(pwfile) as f:
            self.assertEqual((self.data(), f.read()), before)
        agent = Agent(AGENT, self.web, self.dir)
        try:
            self.assertEqual(self.status(agent.port, "/home.asp"), 401)
            self.assertEqual(self.status(agent.port, "/home.asp", "admin:" + password.strip()), 200)
        finally:
            agent.stop_cleanly()
        # Without --if-empty a provisioned file is refused, as before.
        self.assertEqual(self.umadmin("init", "admin", "--password-file", pwfile).returncode, 1)

    def test_a_password_file_already_there_is_used(self):
        pwfile = self.path("admin-password")
        write(pwfile, b"kept-pass\n")
        self.umadmin_ok("init", "admin", "--if-empty", "--password-file", pwfile)
        with open(pwfile, "rb") as f:
            self.assertEqual(f.read(), b"kept-pass\n")
        self.assertIn(b"name=admin\n", self.data())
        write(self.path("other-password"), b"two words\n")
        os.remove(self.path("umconfig.txt"))
        r = self.umadmin("init", "admin", "--password-file", self.path("other-password"))
        self.assertEqual(r.returncode, 1)
        self.assertFalse(os.path.exists(self.path("umconfig.txt")))

    def test_a_damaged_file_stops_the_provisioning(self):
        write(self.path("umconfig.txt"), b"TABLE=users\nnonsense\n")
        r = self.umadmin("init", "admin", "--if-empty", "--password-file",
                         self.path("admin-password"))
        self.assertEqual(r.returncode, 1)
        self.assertFalse(os.path.exists(self.path("admin-password")))


class KeyFileTest(DataFileCase):
    def test_users_without_their_key_file_stop_the_agent(self):
        self.umadmin_ok("add-group", "managers", "--priv", "7", "--method", "3")
        self.umadmin_ok("add-user", "operator", "--group", "managers", stdin=b"s3cret!\n")
        before = self.data()
        os.rename(self.path("umconfig.key"), self.path("elsewhere.key"))
        r = self.start_foreground()
        self.assertEqual(r.returncode, 255)
        err = r.stderr.decode()
        for mark in SANITIZER_MARKS:
            self.assertNotIn(mark, err)
        self.assertEqual(err, "webagent: %s holds users but its password key file %s is missing; "
                              "restore the key file beside it\n"
                         % (self.path("umconfig.txt"), self.path("umconfig.key")))
        self.assertFalse(os.path.exists(self.path("umconfig.key")), "a new key was made")
        self.assertEqual(self.data(), before)
        # With its key back the agent starts and serves.
        os.rename(self.path("elsewhere.key"), self.path("umconfig.key"))
        agent = Agent(AGENT, self.web, self.dir)
        agent.stop_cleanly()

    def test_a_file_without_users_still_gets_a_fresh_key(self):
        self.umadmin_ok("add-group", "managers", "--priv", "7", "--method", "3")
        self.assertFalse(os.path.exists(self.path("umconfig.key")))
        agent = Agent(AGENT, self.web, self.dir)
        agent.stop_cleanly()
        with open(self.path("umconfig.key"), "rb") as f:
            self.assertEqual(len(f.read().rstrip(b"\n")), 44)

    def test_lines_that_do_not_load_stop_the_agent(self):
        # Once started with a warning and the lines left out; now refused.
        self.umadmin_ok("add-group", "managers", "--priv", "7", "--method", "3")
        with open(self.path("umconfig.txt"), "ab") as f:
            f.write(b"ROW=99999999\nname=ghost\n")
        r = self.start_foreground()
        self.assertEqual(r.returncode, 255)
        self.assertEqual(r.stderr.decode().splitlines()[0][:len("webagent: data file ")],
                         "webagent: data file ")
        self.assertIn(b"line 10 did not load: the ROW line has an impossible row number",
                      r.stderr)


if __name__ == "__main__":
    AGENT = os.path.abspath(sys.argv.pop(1))
    UMADMIN = os.path.abspath(sys.argv.pop(1))
    unittest.main()
