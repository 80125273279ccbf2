"""The crypto module through the real webagent: an agent serving plain HTTP
never maps OpenSSL; a Digest login or a TLS port loads the module; without
the module a TLS port refuses the start in one line, and the logins that
need it are refused while everything else is served.

usage: test_crypto.py WEBAGENT UMADMIN [unittest args]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ektest import Agent, exchange, free_port  # noqa: E402

AGENT = UMADMIN = None
MODULE = "webagent-crypto.so"
SHORT = "short-pw"
# Past the length that is compared without hashing.
LONG = "L" * 150


def mapped(pid):
    """The names of the files the process maps that are of OpenSSL or ours."""
    with open("/proc/%d/maps" % pid) as f:
        names = {os.path.basename(line.split()[5]) for line in f if len(line.split()) > 5}
    return {n for n in names if n.startswith(("libssl", "libcrypto", MODULE))}


def curl(port, path, user, password, scheme):
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--" + scheme,
                        "-u", "%s:%s" % (user, password), "http://127.0.0.1:%d%s" % (port, path)],
                       capture_output=True, text=True, timeout=60)
    return int(r.stdout)


def plain(port, path):
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                        "http://127.0.0.1:%d%s" % (port, path)], capture_output=True, text=True,
                       timeout=60)
    return int(r.stdout)


def session_login(port, user, password):
    """The session cookie's token the log-in form gives, or None."""
    body = ("user=%s&password=%s&next=/pub.html" % (user, password)).encode()
    head = ("POST /goform/Login HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n"
            "Origin: http://127.0.0.1:%d\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n"
            % (port, port, len(body))).encode()
    m = re.search(rb"Set-Cookie: EKSESSION=([0-9a-f]+);", exchange(port, head + body))
    return m.group(1) if m else None


class CryptoModuleTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ekcrypto")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.web = os.path.join(self.dir, "web")
        self.data = os.path.join(self.dir, "data")
        for d in ("digest", "basic"):
            os.makedirs(os.path.join(self.web, d))
            with open(os.path.join(self.web, d, "a.html"), "w") as f:
                f.write(d + " page\n")
        with open(os.path.join(self.web, "pub.html"), "w") as f:
            f.write("public\n")
        os.makedirs(self.data)
        um = [UMADMIN, "--data-dir", self.data]
        subprocess.run(um + ["add-group", "staff", "--priv", "7", "--method", "3"], check=True,
                       capture_output=True)
        for user, password in (("alice", SHORT), ("lena", LONG)):
            subprocess.run(um + ["add-user", user, "--group", "staff"], input=password + "\n",
                           text=True, check=True, capture_output=True)
        subprocess.run(um + ["add-limit", "/digest/", "--method", "3"], check=True,
                       capture_output=True)
        subprocess.run(um + ["add-limit", "/basic/", "--method", "2"], check=True,
                       capture_output=True)

    def agent(self, binary=None, extra=()):
        a = Agent(binary or AGENT, self.web, self.data, extra)
        self.addCleanup(a.stop)
        return a

    def agent_without_module(self):
        """A copy of the agent in a folder that holds no module (nor the
        install's library folder beside it)."""
        bindir = os.path.join(self.dir, "bin")
        os.makedirs(bindir)
        copy = os.path.join(bindir, "webagent")
        shutil.copy2(AGENT, copy)
        return copy

    def test_plain_http_maps_no_openssl_until_a_digest_login(self):
        a = self.agent()
        self.assertEqual(plain(a.port, "/pub.html"), 200)
        # A Basic login with a short password needs no hash.
        self.assertEqual(curl(a.port, "/basic/a.html", "alice", SHORT, "basic"), 200)
        self.assertEqual(mapped(a.proc.pid), set())
        self.assertEqual(curl(a.port, "/digest/a.html", "alice", SHORT, "digest"), 200)
        self.assertIsNotNone(session_login(a.port, "alice", SHORT))
        found = mapped(a.proc.pid)
        self.assertIn(MODULE, found)
        self.assertTrue(any(n.startswith("libcrypto") for n in found), found)
        a.stop_cleanly()

    def test_a_tls_port_loads_the_module_at_start(self):
        a = self.agent(extra=["--tls-port", str(free_port())])
        found = mapped(a.proc.pid)
        self.assertIn(MODULE, found)
        self.assertTrue(any(n.startswith("libssl") for n in found), found)
        a.stop_cleanly()

    def test_a_tls_port_without_the_module_refuses_the_start(self):
        copy = self.agent_without_module()
        for foreground in (True, False):
            with self.subTest(foreground=foreground):
                args = [copy, "--port", str(free_port()), "--tls-port", str(free_port()),
                        "--web-root", self.web, "--data-dir", self.data,
                        "--registry", os.path.join(self.data, "registry.ini")]
                r = subprocess.run(args + (["--foreground"] if foreground else []),
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual((r.returncode, r.stdout), (255, ""), r.stderr)
                # It names where the install puts the module, from the program.
                self.assertRegex(r.stderr, r"^webagent: cannot load the crypto module %s/\.\./\S*%s: "
                                 r"No such file or directory\n$" % (re.escape(os.path.dirname(copy)),
                                                                    re.escape(MODULE)))

    def test_without_the_module_the_logins_that_need_it_are_refused(self):
        a = self.agent(self.agent_without_module())
        # Everything that needs no hash is served as ever.
        self.assertEqual(plain(a.port, "/pub.html"), 200)
        self.assertEqual(curl(a.port, "/basic/a.html", "alice", SHORT, "basic"), 200)
        # Fail closed: the right password does not open what needs a hash.
        self.assertEqual(curl(a.port, "/digest/a.html", "alice", SHORT, "digest"), 401)
        self.assertEqual(curl(a.port, "/basic/a.html", "lena", LONG, "basic"), 401)
        self.assertIsNone(session_login(a.port, "alice", SHORT))
        self.assertEqual(plain(a.port, "/pub.html"), 200)
        a.stop_cleanly()
        self.assertIn("no crypto module", a.text)
        self.assertIn("cannot load the crypto module", a.text)


if __name__ == "__main__":
    AGENT, UMADMIN = sys.argv[1], sys.argv[2]
    del sys.argv[1:3]
    unittest.main(verbosity=2)
