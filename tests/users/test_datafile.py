"""The real webagent at start-up with a data file that umadmin wrote and that
was then moved, damaged or left without its password key file."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ektest import Agent, HomeTreeTestCase, SANITIZER_MARKS, free_port  # noqa: E402

AGENT = None
UMADMIN = None


class DataFileAtStartTest(HomeTreeTestCase):
    def path(self, name):
        return os.path.join(self.dir, name)

    def umadmin(self, *args, stdin=b""):
        r = subprocess.run([UMADMIN, "--data-dir", self.dir, *args], input=stdin,
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)

    def data(self):
        with open(self.path("umconfig.txt"), "rb") as f:
            return f.read()

    def start_foreground(self):
        """Runs the agent in the foreground until it ends by itself."""
        args = [AGENT, "--foreground", "--port", str(free_port()), "--web-root", self.web,
                "--data-dir", self.dir, "--registry", self.path("registry.ini")]
        return subprocess.run(args, capture_output=True, timeout=60)

    def test_users_without_their_key_file_stop_the_agent(self):
        self.umadmin("add-group", "managers", "--priv", "7", "--method", "3")
        self.umadmin("add-user", "operator", "--group", "managers", stdin=b"s3cret!\n")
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
        self.umadmin("add-group", "managers", "--priv", "7", "--method", "3")
        self.assertFalse(os.path.exists(self.path("umconfig.key")))
        agent = Agent(AGENT, self.web, self.dir)
        agent.stop_cleanly()
        with open(self.path("umconfig.key"), "rb") as f:
            self.assertEqual(len(f.read().rstrip(b"\n")), 44)

    def test_lines_that_do_not_load_are_traced_at_the_default_level(self):
        self.umadmin("add-group", "managers", "--priv", "7", "--method", "3")
        with open(self.path("umconfig.txt"), "ab") as f:
            f.write(b"ROW=99999999\nname=ghost\n")
        agent = Agent(AGENT, self.web, self.dir)
        agent.stop_cleanly()
        self.assertIn("WARNING: 2 lines of %s did not load; the next save keeps the old file "
                      "as %s.bak\n" % (self.path("umconfig.txt"), self.path("umconfig.txt")),
                      agent.text)


if __name__ == "__main__":
    AGENT = os.path.abspath(sys.argv.pop(1))
    UMADMIN = os.path.abspath(sys.argv.pop(1))
    unittest.main()
