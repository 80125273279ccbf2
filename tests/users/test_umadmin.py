"""umadmin end to end: the real program on a private data directory."""
import os
import select
import stat
import subprocess
import sys
import tempfile
import unittest

UMADMIN = None


def scramble(text: bytes, key: bytes) -> bytes:
    """The data file's password scrambling, written out independently."""
    out = bytearray()
    for i, c in enumerate(text):
        x = c ^ key[i % len(key)]
        white = x == 0x20 or 0x09 <= x <= 0x0D
        out.append(c if x == 0 or white else x)
    return bytes(out)


class UmadminTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def run_tool(self, *args, stdin=b"", data_dir=True):
        argv = [UMADMIN] + (["--data-dir", self.dir] if data_dir else []) + list(args)
        return subprocess.run(argv, input=stdin, capture_output=True, timeout=60)

    def ok(self, *args, stdin=b""):
        r = self.run_tool(*args, stdin=stdin)
        self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace"))
        return r.stdout.decode()

    def refused(self, reason, *args, stdin=b""):
        before = self.data()
        r = self.run_tool(*args, stdin=stdin)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn(reason, r.stderr.decode(errors="replace"))
        self.assertEqual(self.data(), before, "a refusal changed the file")

    def path(self, name):
        return os.path.join(self.dir, name)

    def data(self):
        try:
            with open(self.path("umconfig.txt"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def key(self):
        with open(self.path("umconfig.key"), "rb") as f:
            return f.read().rstrip(b"\n")

    def provision(self):
        self.ok("add-group", "managers", "--priv", "7", "--method", "3")
        self.ok("add-user", "operator", "--group", "managers", stdin=b"s3cret!\n")
        self.ok("add-limit", "/", "--method", "3", "--group", "managers")

    def test_worked_example_and_file_modes(self):
        old = os.umask(0)
        try:
            self.provision()
        finally:
            os.umask(old)
        key = self.key()
        self.assertEqual(len(key), 44)
        expected = (b"TABLE=users\nROW=0\nname=operator\npassword=" + scramble(b"s3cret!", key) +
                    b"\ngroup=managers\nprot=0\ndisable=0\n"
                    b"TABLE=groups\nROW=0\nname=managers\npriv=7\nmethod=3\nprot=0\ndisable=0\n"
                    b"TABLE=access\nROW=0\nname=/\nmethod=3\nsecure=0\ngroup=managers\n")
        self.assertEqual(self.data(), expected)
        for name in ("umconfig.txt", "umconfig.key"):
            self.assertEqual(stat.S_IMODE(os.stat(self.path(name)).st_mode), 0o600, name)
        self.assertFalse(os.path.exists(self.path("data.tmp")))

    def test_list(self):
        self.provision()
        self.ok("add-group", "guests", "--priv", "1", "--method", "2", "--disabled", "--protected")
        self.ok("add-user", "visitor", "--group", "guests", "--protected", stdin=b"pw")
        self.ok("add-limit", "/pub/", "--method", "1", "--secure", "-2")
        self.assertEqual(self.ok("list"),
                         "group\tmanagers\tpriv=7\tmethod=3\tprot=0\tdisable=0\n"
                         "group\tguests\tpriv=1\tmethod=2\tprot=1\tdisable=1\n"
                         "user\toperator\tgroup=managers\tprot=0\tdisable=0\n"
                         "user\tvisitor\tgroup=guests\tprot=1\tdisable=0\n"
                         "limit\t/\tmethod=3\tsecure=0\tgroup=managers\n"
                         "limit\t/pub/\tmethod=1\tsecure=-2\tgroup=\n")

    def test_init_provisions_an_empty_installation_only(self):
        self.ok("init", "chief", stdin=b"first-pw\n")
        forms = ["AddUser", "DeleteUser", "DisplayUser", "AddGroup", "DeleteGroup",
                 "AddAccessLimit", "DeleteAccessLimit", "SaveUserManagement",
                 "LoadUserManagement", "SetUserEnabled", "SetUserGroup", "ResetPassword"]
        self.assertEqual(self.ok("list"),
                         "group\tadmin\tpriv=7\tmethod=3\tprot=1\tdisable=0\n"
                         "user\tchief\tgroup=admin\tprot=1\tdisable=0\n" +
                         "".join("limit\t%s\tmethod=3\tsecure=0\tgroup=admin\n" % u for u in
                                 ["/um/", "/home.asp"] + ["/goform/" + f for f in forms]) +
                         # Every user's own password page and form: no group.
                         "limit\t/um/password.asp\tmethod=3\tsecure=0\tgroup=\n"
                         "limit\t/goform/ChangePassword\tmethod=3\tsecure=0\tgroup=\n")
        self.assertIn(b"password=" + scramble(b"first-pw", self.key()) + b"\n", self.data())
        self.refused("not empty", "init", "other", stdin=b"pw\n")
        # Anything at all in the file makes it refuse.
        for setup in (("add-group", "g", "--priv", "1", "--method", "1"),
                      ("add-limit", "/x/", "--method", "1")):
            with self.subTest(setup=setup):
                os.remove(self.path("umconfig.txt"))
                self.ok(*setup)
                self.refused("not empty", "init", "chief", stdin=b"pw\n")
        os.remove(self.path("umconfig.txt"))
        self.refused("Invalid password.", "init", "chief", stdin=b"two words\n")

    def test_list_of_nothing(self):
        self.assertEqual(self.ok("list"), "")
        self.assertIsNone(self.data())
        self.assertFalse(os.path.exists(self.path("umconfig.key")))

    def test_refusals_give_the_models_reason(self):
        self.provision()
        cases = [
            ('cannot add user "operator": it already exists', ["add-user", "operator", "--group", "managers"], b"pw\n"),
            ('cannot add user "bob": no such group', ["add-user", "bob", "--group", "nosuch"], b"pw\n"),
            ('cannot add user "bo b": invalid user name', ["add-user", "bo b", "--group", "managers"], b"pw\n"),
            ('cannot add user "bo\nb": invalid user name', ["add-user", "bo\nb", "--group", "managers"], b"pw\n"),
            ('cannot add user "bob": invalid password', ["add-user", "bob", "--group", "managers"], b"p w\n"),
            ("no password given", ["add-user", "bob", "--group", "managers"], b""),
            ('cannot change the password of "operator": invalid password', ["passwd", "operator"], b"\n"),
            ('cannot change the password of "bob": no such user', ["passwd", "bob"], b"pw\n"),
            ('cannot add group "managers": it already exists',
             ["add-group", "managers", "--priv", "1", "--method", "1"], b""),
            ('cannot add group "a\tb": invalid group name', ["add-group", "a\tb", "--priv", "1", "--method", "1"], b""),
            ('cannot delete group "managers": it is in use', ["delete-group", "managers"], b""),
            ('cannot delete group "nosuch": no such group', ["delete-group", "nosuch"], b""),
            ('cannot delete user "bob": no such user', ["delete-user", "bob"], b""),
            ("cannot add the access limit for [/]: it already exists",
             ["add-limit", "/", "--method", "2"], b""),
            ("cannot add the access limit for [/x\nTABLE=users]: invalid URL",
             ["add-limit", "/x\nTABLE=users", "--method", "2"], b""),
            ('cannot add the access limit for [/y/]: no such group "nosuch"',
             ["add-limit", "/y/", "--method", "2", "--group", "nosuch"], b""),
            ("cannot delete the access limit for [/nope]: there is none", ["delete-limit", "/nope"], b""),
        ]
        for reason, args, stdin in cases:
            with self.subTest(args=args):
                self.refused(reason, *args, stdin=stdin)

    def test_protection(self):
        self.ok("add-group", "admins", "--priv", "4", "--method", "2", "--protected")
        self.ok("add-user", "root", "--group", "admins", "--protected", stdin=b"pw")
        self.refused('cannot delete user "root": it is delete-protected', "delete-user", "root")
        # The group is in use as well; the model reports that first.
        self.refused('cannot delete group "admins": it is in use', "delete-group", "admins")

    def test_passwd_and_deletes(self):
        self.provision()
        out = self.ok("passwd", "operator", stdin=b"n3w-pass\r\n")
        self.assertIn('"operator"', out)
        self.assertIn(b"password=" + scramble(b"n3w-pass", self.key()) + b"\n", self.data())
        self.ok("delete-limit", "/")
        self.ok("delete-user", "operator")
        self.ok("delete-group", "managers")
        self.assertEqual(self.data(), b"TABLE=users\nTABLE=groups\nTABLE=access\n")

    def test_password_never_taken_from_the_command_line(self):
        self.ok("add-group", "g", "--priv", "1", "--method", "2")
        r = self.run_tool("add-user", "bob", "--group", "g", "--password", "pw")
        self.assertEqual(r.returncode, 2)
        self.assertNotIn(b"name=bob", self.data() or b"")

    def test_a_data_directory_it_cannot_use_is_refused_by_every_command(self):
        commands = [["list"], ["add-group", "g", "--priv", "1", "--method", "1"],
                    ["add-user", "u", "--group", "g"], ["passwd", "u"],
                    ["add-limit", "/x/", "--method", "1"], ["delete-user", "u"],
                    ["delete-group", "g"], ["delete-limit", "/x/"], ["init", "u"]]
        missing = self.path("missing")
        plain = self.path("plain")
        with open(plain, "w") as f:
            f.write("x\n")
        places = [(missing, "cannot use the data directory %s: No such file or directory" % missing),
                  (plain, "cannot use the data directory %s: not a directory" % plain)]
        if os.geteuid() != 0:  # root reads any directory
            closed = self.path("closed")
            os.mkdir(closed, 0o000)
            self.addCleanup(os.chmod, closed, 0o700)
            places.append((closed, "cannot read the data directory %s: Permission denied" % closed))
        for where, line in places:
            for args in commands:
                with self.subTest(where=where, args=args):
                    r = subprocess.run([UMADMIN, "--data-dir", where, *args], input=b"pw\n",
                                       capture_output=True, timeout=60)
                    self.assertEqual((r.returncode, r.stdout), (1, b""))
                    self.assertEqual(r.stderr.decode(), "umadmin: %s\n" % line)
        self.assertFalse(os.path.exists(missing))
        with open(plain) as f:
            self.assertEqual(f.read(), "x\n")

    def test_usage_errors(self):
        cases = [
            [],
            ["frobnicate"],
            ["add-group", "g"],                                  # required options
            ["add-group", "g", "--priv", "9", "--method", "1"],  # out of range
            ["add-group", "g", "--priv", "x", "--method", "1"],
            ["add-limit", "/", "--method", "4"],
            ["add-limit", "/", "--method", "1", "--secure", "40000"],
            ["list", "extra"],
            ["delete-user"],
            ["add-user", "bob", "--priv", "1", "--group", "g"],  # option of another command
        ]
        for args in cases:
            with self.subTest(args=args):
                r = self.run_tool(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertRegex(r.stderr, rb"^umadmin: [^\n]+\nTry 'umadmin --help'\n$")
        self.assertIsNone(self.data())

    def test_an_unreadable_data_file_is_not_replaced(self):
        os.mkdir(self.path("umconfig.txt"))  # there, but cannot be read as a file
        r = self.run_tool("add-group", "g", "--priv", "1", "--method", "1")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"umadmin: cannot load the user configuration ", r.stderr)
        self.assertTrue(os.path.isdir(self.path("umconfig.txt")))

    def test_lines_that_do_not_load_are_refused_until_repaired(self):
        # Commands once dropped such lines with a warning; now only repair
        # drops them, and it keeps the old file.
        self.provision()
        good = self.data()
        damaged = (good.replace(b"TABLE=groups\n", b"TABLE=users\nROW=99999999\nname=ghost\n"
                                b"TABLE=groups\n")
                   + b"this line has no equals sign\n")
        with open(self.path("umconfig.txt"), "wb") as f:
            f.write(damaged)
        data_file = self.path("umconfig.txt")
        self.refused("cannot load the user configuration %s: line 9 did not load: the ROW line "
                     "has an impossible row number" % data_file,
                     "add-group", "g", "--priv", "1", "--method", "1")
        r = self.run_tool("check")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.decode().splitlines()[:3],
                         ["umadmin: %s: line 9: the ROW line has an impossible row number" % data_file,
                          "umadmin: %s: line 10: the line belongs to no row: no good ROW line of "
                          "its table comes before it" % data_file,
                          "umadmin: %s: line 24: the line has no \"=\"" % data_file])
        r = self.run_tool("repair")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(("the old file is kept as %s.bak" % data_file).encode(), r.stdout)
        with open(data_file + ".bak", "rb") as f:
            self.assertEqual(f.read(), damaged)
        self.assertEqual(self.data(), good)
        # The file is clean now: no warning, and the copy stays as it was.
        r = self.run_tool("add-group", "g", "--priv", "1", "--method", "1")
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        r = self.run_tool("delete-group", "g")
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(self.data(), good)
        with open(data_file + ".bak", "rb") as f:
            self.assertEqual(f.read(), damaged)

    def test_a_save_that_fails_says_so(self):
        os.mkdir(self.path("data.tmp"))
        r = self.run_tool("add-group", "g", "--priv", "1", "--method", "1")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"umadmin: cannot save the user configuration", r.stderr)
        self.assertIn(b"WARNING: Failed to open file", r.stderr)
        self.assertIsNone(self.data())

    def test_a_broken_key_file_is_kept(self):
        self.ok("add-group", "g", "--priv", "1", "--method", "1")
        with open(self.path("umconfig.key"), "wb") as f:
            f.write(b"not a key\n")
        self.refused("password key", "add-user", "bob", "--group", "g", stdin=b"pw")
        with open(self.path("umconfig.key"), "rb") as f:
            self.assertEqual(f.read(), b"not a key\n")

    def test_users_without_their_key_file_are_refused(self):
        self.provision()
        before = self.data()
        os.remove(self.path("umconfig.key"))
        reason = ("umadmin: cannot use %s: it holds users but its password key file %s is missing; "
                  "restore the key file beside it." % (self.path("umconfig.txt"),
                                                      self.path("umconfig.key")))
        for args, stdin in [(["list"], b""),
                            (["add-user", "bob", "--group", "managers"], b"pw\n"),
                            (["passwd", "operator"], b"pw\n"),
                            (["add-group", "g", "--priv", "1", "--method", "1"], b"")]:
            with self.subTest(args=args):
                self.refused(reason, *args, stdin=stdin)
                self.assertFalse(os.path.exists(self.path("umconfig.key")))
        self.assertEqual(self.data(), before)
        # Without users there is nothing a new key could garble.
        with open(self.path("umconfig.txt"), "wb") as f:
            f.write(b"TABLE=users\nTABLE=groups\nROW=0\nname=g\npriv=1\nmethod=2\n"
                    b"prot=0\ndisable=0\nTABLE=access\n")
        self.ok("add-user", "bob", "--group", "g", stdin=b"pw\n")
        self.assertEqual(len(self.key()), 44)

    def on_terminal(self, *args, answers):
        """Runs umadmin with a terminal as standard input, answering each prompt."""
        master, slave = os.openpty()
        p = subprocess.Popen([UMADMIN, "--data-dir", self.dir] + list(args), stdin=slave,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(slave)
        err = b""
        try:
            for prompt, answer in answers:
                while prompt not in err:
                    ready, _, _ = select.select([p.stderr], [], [], 30)
                    self.assertTrue(ready, f"no prompt {prompt!r}, got {err!r}")
                    chunk = os.read(p.stderr.fileno(), 4096)
                    self.assertTrue(chunk, f"no prompt {prompt!r}, got {err!r}")
                    err += chunk
                err = err.split(prompt, 1)[1]
                os.write(master, answer)
            out, rest = p.communicate(timeout=30)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
            os.close(master)
        return p.returncode, out, err + rest

    def test_a_terminal_is_asked_twice_without_echo(self):
        self.ok("add-group", "g", "--priv", "1", "--method", "2")
        rc, _, err = self.on_terminal("add-user", "bob", "--group", "g",
                                      answers=[(b"Password: ", b"one\n"),
                                               (b"Confirm password: ", b"two\n")])
        self.assertEqual(rc, 1)
        self.assertIn(b"umadmin: the two passwords differ", err)
        self.assertNotIn(b"name=bob", self.data())
        rc, out, err = self.on_terminal("add-user", "bob", "--group", "g",
                                        answers=[(b"Password: ", b"same\n"),
                                                 (b"Confirm password: ", b"same\n")])
        self.assertEqual(rc, 0, err)
        self.assertIn(b"password=" + scramble(b"same", self.key()) + b"\n", self.data())

    def test_default_directory_is_the_working_directory(self):
        r = subprocess.run([UMADMIN, "add-group", "g", "--priv", "1", "--method", "1"],
                           cwd=self.dir, capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"name=g\n", self.data())


if __name__ == "__main__":
    UMADMIN = os.path.abspath(sys.argv.pop(1))
    unittest.main()
