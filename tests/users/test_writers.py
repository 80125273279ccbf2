"""The data file with several writers: umadmin runs at the same time as each
other and as the running agent's Save, umadmin changing the file under a
running agent, and saves that fail or find leftovers of a killed save.

usage: test_writers.py WEBAGENT UMADMIN [unittest args]
"""
import base64
import fcntl
import os
import re
import resource
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ektest import Agent, HomeTreeTestCase, exchange  # noqa: E402

AGENT = UMADMIN = None
ROUNDS = 200
WAIT = 60  # bound for any child, generous for the sanitizer build
SEEN_WITHIN = 10  # the agent looks once a second; this only bounds a broken run

COLUMNS = {"users": ["name", "password", "group", "prot", "disable"],
           "groups": ["name", "priv", "method", "prot", "disable"],
           "access": ["name", "method", "secure", "group"]}
SAVED = "User configuration was saved successfully."
SAVE_FAILED = "ERROR: Unable to save user configuration."
CHANGED_ON_DISK = ("ERROR: Unable to save user configuration: the data file changed on disk "
                   "since it was loaded. Load the user configuration first, then make the "
                   "changes again.")
RELOADED = "User configuration was re-loaded successfully."
ADMIN, ADMIN_PW = "chief", "chief-pw"


def parse(data):
    """The tables of a data file as {table: [row dicts]}; AssertionError
    unless every line is where a whole save puts it."""
    assert data.endswith(b"\n"), "no final line end: %r" % data[-40:]
    lines = data[:-1].split(b"\n")
    tables, i = {}, 0
    while i < len(lines):
        key, _, value = lines[i].partition(b"=")
        assert key == b"TABLE" and value.decode() in COLUMNS, "line %d: %r" % (i + 1, lines[i])
        table = value.decode()
        assert table not in tables, "table %s twice" % table
        rows = tables[table] = []
        i += 1
        while i < len(lines) and not lines[i].startswith(b"TABLE="):
            key, _, value = lines[i].partition(b"=")
            assert key == b"ROW" and value.isdigit(), "line %d: %r" % (i + 1, lines[i])
            row = {}
            for column in COLUMNS[table]:
                i += 1
                assert i < len(lines), "row cut short"
                key, eq, value = lines[i].partition(b"=")
                assert eq and key.decode() == column, "line %d: %r" % (i + 1, lines[i])
                row[column] = value.decode("latin-1")
            rows.append(row)
            i += 1
    assert list(tables) == ["users", "groups", "access"], list(tables)
    return tables


def user_names(data):
    return sorted(r["name"] for r in parse(data)["users"])


def basic(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def status_of(response):
    return int(response.split(b" ", 2)[1])


def message_of(response):
    m = re.search(rb"<body><h2>(.*)</h2></body>", response, re.S)
    assert m, response[:400]
    return m.group(1).decode()


class WritersCase(HomeTreeTestCase):
    """A provisioned data directory: the group admins (Basic) with chief, the
    group staff (Basic) for the users the tests add, and Basic limits on the
    forms and the home page."""

    def setUp(self):
        super().setUp()
        self.data_dir = self.dir
        self.umadmin_ok("add-group", "admins", "--priv", "7", "--method", "2")
        self.umadmin_ok("add-group", "staff", "--priv", "1", "--method", "2")
        self.umadmin_ok("add-user", ADMIN, "--group", "admins", stdin=ADMIN_PW + "\n")
        self.umadmin_ok("add-limit", "/goform/", "--method", "2", "--group", "admins")
        self.umadmin_ok("add-limit", "/home.asp", "--method", "2")
        self.agent = None

    def tearDown(self):
        try:
            if self.agent is not None:
                self.agent.stop_cleanly()
        finally:
            super().tearDown()

    def path(self, name):
        return os.path.join(self.dir, name)

    def umadmin(self, *args, stdin="", preexec_fn=None):
        return subprocess.run([UMADMIN, "--data-dir", self.dir, *args], input=stdin.encode(),
                              capture_output=True, timeout=WAIT, preexec_fn=preexec_fn)

    def umadmin_ok(self, *args, stdin=""):
        r = self.umadmin(*args, stdin=stdin)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def data(self):
        with open(self.path("umconfig.txt"), "rb") as f:
            return f.read()

    def replace_data(self, data):
        """Puts data in place as a writer does: whole, by a rename."""
        with open(self.path("new.txt"), "wb") as f:
            f.write(data)
        os.rename(self.path("new.txt"), self.path("umconfig.txt"))

    def start_agent(self, **kw):
        self.agent = Agent(AGENT, self.web, self.dir,
                           extra=("--lockout-failures", "1000000"), **kw)

    def request(self, target, auth=None, body=None):
        req = ("%s %s HTTP/1.0\r\n" % ("GET" if body is None else "POST", target)).encode()
        if auth:
            req += b"Authorization: " + auth.encode() + b"\r\n"
        if body is not None:
            req += b"Content-Type: application/x-www-form-urlencoded\r\n"
            req += b"Content-Length: %d\r\n" % len(body)
        return exchange(self.agent.port, req + b"\r\n" + (body or b""))

    def form(self, name, fields=""):
        response = self.request("/goform/" + name, basic(ADMIN, ADMIN_PW),
                                ("ok=ok&" + fields).encode())
        self.assertEqual(status_of(response), 200, response[:400])
        return message_of(response)

    def home_status(self, user, password):
        return status_of(self.request("/home.asp", basic(user, password)))

    def wait_for_home_status(self, user, password, status):
        """Asks until the agent answers status (it looks at the file once a
        second); the last answer."""
        deadline = time.monotonic() + SEEN_WITHIN
        got = self.home_status(user, password)
        while got != status and time.monotonic() < deadline:
            time.sleep(0.1)
            got = self.home_status(user, password)
        return got

    def log(self):
        self.agent.log.seek(0)
        return self.agent.log.read()


class ConcurrentWritersTest(WritersCase):
    def start_adding(self, user, password="pw-xxxx"):
        """umadmin add-user in the background, its password already on its
        way (a pipe of this size never blocks the writer)."""
        proc = subprocess.Popen([UMADMIN, "--data-dir", self.dir, "add-user", user, "--group",
                                 "staff"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        proc.stdin.write((password + "\n").encode())
        proc.stdin.close()
        proc.stdin = None  # communicate has nothing more to send
        return proc

    def finish(self, proc):
        out, err = proc.communicate(timeout=WAIT)
        return proc.returncode, err

    def test_umadmin_against_umadmin_keeps_both_changes(self):
        base = self.data()
        for k in range(ROUNDS):
            self.replace_data(base)
            a = self.start_adding("a%d" % k)
            b = self.start_adding("b%d" % k)
            results = [self.finish(a), self.finish(b)]
            data = self.data()
            with self.subTest(round=k):
                self.assertEqual([rc for rc, _ in results], [0, 0], results)
                self.assertEqual(user_names(data), sorted([ADMIN, "a%d" % k, "b%d" % k]))
                self.assertFalse(os.path.exists(self.path("data.tmp")))

    def test_agent_save_against_umadmin(self):
        """With nothing unsaved, the agent's Save and umadmin both succeed
        whatever their order, and the file is umadmin's version: the agent
        takes it first when umadmin was first."""
        self.start_agent()
        base = self.data()
        for k in range(ROUNDS):
            self.replace_data(base)
            user = "u%d" % k
            started = self.start_adding(user)
            answer = self.form("SaveUserManagement")
            rc, err = self.finish(started)
            with self.subTest(round=k):
                self.assertEqual(rc, 0, err)
                self.assertEqual(answer, SAVED)
                self.assertEqual(user_names(self.data()), sorted([ADMIN, user]))

    def test_agent_with_unsaved_changes_against_umadmin(self):
        """With a change of its own unsaved, the agent's Save either comes
        first (and umadmin builds on it) or is refused with the reason;
        no change reported as saved is ever missing."""
        self.start_agent()
        refused = 0
        for k in range(ROUNDS // 4):
            mine, theirs = "m%d" % k, "t%d" % k
            self.assertIn("successfully added",
                          self.form("AddUser", "user=%s&password=pw&passconf=pw&group=staff"
                                    "&enabled=on" % mine))
            started = self.start_adding(theirs)
            answer = self.form("SaveUserManagement")
            rc, err = self.finish(started)
            names = user_names(self.data())
            with self.subTest(round=k):
                self.assertEqual(rc, 0, err)
                self.assertIn(theirs, names)
                self.assertIn(answer, (SAVED, CHANGED_ON_DISK))
                if answer == SAVED:
                    self.assertIn(mine, names)
                else:
                    refused += 1
                    self.assertNotIn(mine, names)
                    # The administrator takes the file as it is now.
                    self.assertEqual(self.form("LoadUserManagement"), RELOADED)
        print("agent with unsaved changes: %d of %d saves refused" % (refused, ROUNDS // 4),
              file=sys.stderr)


class AgentSeesUmadminTest(WritersCase):
    def test_changes_without_unsaved_changes_are_taken(self):
        self.start_agent()
        self.assertEqual(self.home_status("bob", "bob-pw"), 401)
        r = self.umadmin_ok("add-user", "bob", "--group", "staff", stdin="bob-pw\n")
        self.assertIn(b"A running agent takes the change within a second.", r.stdout)
        self.assertEqual(self.wait_for_home_status("bob", "bob-pw", 200), 200)
        self.umadmin_ok("passwd", "bob", stdin="bob-new\n")
        self.assertEqual(self.wait_for_home_status("bob", "bob-new", 200), 200)
        self.assertEqual(self.home_status("bob", "bob-pw"), 401)
        # A Save now writes what umadmin left, bob with his new password.
        self.assertEqual(self.form("SaveUserManagement"), SAVED)
        self.assertIn("bob", user_names(self.data()))
        self.umadmin_ok("delete-user", "bob")
        self.assertEqual(self.wait_for_home_status("bob", "bob-new", 401), 401)
        self.assertEqual(self.form("SaveUserManagement"), SAVED)
        self.assertEqual(user_names(self.data()), [ADMIN])
        self.assertIn("changed on disk; loaded it again", self.log())

    def test_unsaved_changes_are_kept_and_their_save_refused(self):
        self.start_agent()
        self.umadmin_ok("add-user", "bob", "--group", "staff", stdin="bob-pw\n")
        self.assertEqual(self.wait_for_home_status("bob", "bob-pw", 200), 200)
        for change, args, stdin, check in [
                ("add", ("add-user", "dave", "--group", "staff"), "dave-pw\n",
                 lambda: self.home_status("dave", "dave-pw") == 200),
                ("passwd", ("passwd", "bob"), "bob-new\n",
                 lambda: self.home_status("bob", "bob-new") == 200),
                ("delete", ("delete-user", "bob"), "",
                 lambda: self.home_status("bob", "bob-new") == 401)]:
            with self.subTest(change=change):
                carol = "carol-" + change
                self.assertIn("successfully added",
                              self.form("AddUser", "user=%s&password=c-pw&passconf=c-pw"
                                        "&group=staff&enabled=on" % carol))
                before = self.data()
                self.umadmin_ok(*args, stdin=stdin)
                theirs = self.data()
                self.assertNotEqual(theirs, before)
                # Past the once-a-second look, the agent still answers from
                # its own tables: its unsaved user works, umadmin's change
                # is not taken.
                time.sleep(1.2)
                self.assertEqual(self.home_status(carol, "c-pw"), 200)
                self.assertFalse(check(), "umadmin's change was taken over unsaved changes")
                self.assertEqual(self.form("SaveUserManagement"), CHANGED_ON_DISK)
                self.assertEqual(self.data(), theirs, "the refused save wrote")
                # Loading takes umadmin's version; the unsaved user is gone,
                # as the administrator chose.
                self.assertEqual(self.form("LoadUserManagement"), RELOADED)
                self.assertTrue(check())
                self.assertEqual(self.home_status(carol, "c-pw"), 401)
                self.assertEqual(self.form("SaveUserManagement"), SAVED)
                self.assertEqual(user_names(self.data()), user_names(theirs))
        self.assertIn("changed on disk while changes made here are unsaved", self.log())


def file_size_limit(limit):
    """preexec_fn: writes past limit bytes fail (EFBIG) instead of killing."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


class FailedSaveTest(WritersCase):
    """Saves that cannot be done, for root as well: the temporary file's name
    taken by a directory, or a file size limit that a full disk would set."""

    def grow(self):
        """Enough groups that the data file is well past 16 KiB."""
        data = self.data()
        extra = b"".join(b"ROW=%d\nname=group-with-a-long-name-%04d\npriv=1\nmethod=2\nprot=0\n"
                         b"disable=0\n" % (i + 2, i) for i in range(400))
        head, sep, tail = data.partition(b"TABLE=access\n")
        self.replace_data(head + extra + sep + tail)

    CASES = [
        ("a directory in the way", "Failed to open file %(dir)s/data.tmp: Is a directory",
         "Is a directory"),
        ("the file size limit", "Failed to write to file %(dir)s/data.tmp: File too large",
         "File too large"),
    ]

    def arrange(self, case):
        if case == "a directory in the way":
            os.mkdir(self.path("data.tmp"))
            return None
        self.grow()
        return file_size_limit(16384)

    def test_agent_logs_the_file_and_the_reason(self):
        for case, logged, _ in self.CASES:
            with self.subTest(case=case):
                preexec = self.arrange(case)
                before = self.data()
                self.start_agent(preexec_fn=preexec)
                self.assertEqual(self.form("SaveUserManagement"), SAVE_FAILED)
                self.assertIn("WARNING: " + logged % {"dir": self.dir}, self.log())
                self.assertEqual(self.data(), before)
                self.agent.stop_cleanly()
                self.agent = None
                if os.path.isdir(self.path("data.tmp")):
                    os.rmdir(self.path("data.tmp"))
                self.assertFalse(os.path.exists(self.path("data.tmp")))

    def test_umadmin_prints_the_reason(self):
        for case, logged, reason in self.CASES:
            with self.subTest(case=case):
                preexec = self.arrange(case)
                before = self.data()
                r = self.umadmin("add-user", "bob", "--group", "staff", stdin="pw\n",
                                 preexec_fn=preexec)
                self.assertEqual(r.returncode, 1)
                err = r.stderr.decode()
                self.assertIn("umadmin: cannot save the user configuration %s/umconfig.txt: %s\n"
                              % (self.dir, reason), err)
                self.assertIn("WARNING: " + logged % {"dir": self.dir}, err)
                self.assertEqual(self.data(), before)
                if os.path.isdir(self.path("data.tmp")):
                    os.rmdir(self.path("data.tmp"))
                self.assertFalse(os.path.exists(self.path("data.tmp")))

    def hold_lock(self):
        """The save lock of the data directory, as another writer holds it."""
        f = open(self.path("data.lock"), "a+")
        fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return f

    def test_a_held_lock_bounds_the_agents_wait_and_umadmin_waits_its_turn(self):
        self.start_agent()
        before = self.data()
        with self.hold_lock():
            self.assertEqual(self.form("SaveUserManagement"), SAVE_FAILED)
            self.assertIn("WARNING: Failed to lock %s/data.lock: another save held it for "
                          "1000 ms" % self.dir, self.log())
            waiting = subprocess.Popen([UMADMIN, "--data-dir", self.dir, "add-group", "later",
                                        "--priv", "1", "--method", "1"],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            time.sleep(0.5)
            self.assertIsNone(waiting.poll(), "umadmin did not wait for the lock")
            self.assertEqual(self.data(), before)
        out, err = waiting.communicate(timeout=WAIT)
        self.assertEqual(waiting.returncode, 0, err)
        self.assertEqual(self.form("SaveUserManagement"), SAVED)
        self.assertIn(b"name=later\n", self.data())

    def test_leftover_of_a_killed_save_is_removed_by_the_next_save(self):
        """What a killed save left at data.tmp is gone after the next save,
        whether that one succeeds or fails itself."""
        for next_save in ("succeeds", "fails"):
            with self.subTest(next_save=next_save):
                with open(self.path("data.tmp"), "wb") as f:
                    f.write(b"TABLE=users\nROW=0\nname=half-writ")
                preexec = None
                if next_save == "fails":
                    self.grow()
                    preexec = file_size_limit(16384)
                r = self.umadmin("add-group", "g-" + next_save, "--priv", "1", "--method", "1",
                                 preexec_fn=preexec)
                self.assertEqual(r.returncode, 0 if next_save == "succeeds" else 1, r.stderr)
                self.assertFalse(os.path.exists(self.path("data.tmp")))


if __name__ == "__main__":
    AGENT = os.path.abspath(sys.argv.pop(1))
    UMADMIN = os.path.abspath(sys.argv.pop(1))
    unittest.main()
