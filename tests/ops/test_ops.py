"""The daemons and tools as an administrator meets them: start-up that
refuses what cannot work, the log lines (read back from a syslog socket of
the test's own, or from standard error in the foreground), the listen
address, and the command lines of every program.

    test_ops.py GROUP WEBAGENT EKIPMSVC EKIPMQUERY EKREG EJEVAL UMADMIN
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ektest import free_port, pids_with_arg  # noqa: E402

AGENT = SVC = QUERY = EKREG = EJEVAL = UMADMIN = None
WAIT = 20

# Facility "daemon" (3) with the severities the daemons use.
PRI_ERR = "<27>"
PRI_INFO = "<30>"


class SyslogSocket:
    """A datagram socket in the place of /dev/log; collects the records."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.records = []

    def wait_for(self, pattern, timeout=WAIT):
        """The first record matching pattern, waiting for it if need be."""
        deadline = time.monotonic() + timeout
        while True:
            for r in self.records:
                if re.search(pattern, r):
                    return r
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no log record like %r in %r" % (pattern, self.records))
            self.sock.settimeout(left)
            try:
                self.records.append(self.sock.recv(65536).decode())
            except socket.timeout:
                pass

    def drain(self, seconds=0.3):
        self.sock.settimeout(seconds)
        try:
            while True:
                self.records.append(self.sock.recv(65536).decode())
        except socket.timeout:
            pass
        return self.records

    def close(self):
        self.sock.close()


class Tree:
    """A private web root, data directory and registry."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ekops")
        self.web = os.path.join(self.dir, "web")
        os.mkdir(self.web)
        with open(os.path.join(self.web, "home.asp"), "w") as f:
            f.write("<html><body>home</body></html>\n")
        with open(os.path.join(self.web, "addr.asp"), "w") as f:
            f.write("<% write(REMOTE_ADDR); %>")
        self.registry = os.path.join(self.dir, "registry.ini")
        self.log = SyslogSocket(os.path.join(self.dir, "log"))

    def agent_args(self, port, web=None, data=None, extra=()):
        return [AGENT, "--port", str(port), "--web-root", web or self.web,
                "--data-dir", data or self.dir, "--registry", self.registry,
                "--log-socket", self.log.path, *extra]

    def cleanup(self):
        for pid in pids_with_arg(self.registry):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + WAIT
        while pids_with_arg(self.registry) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class TreeCase(unittest.TestCase):
    def setUp(self):
        self.tree = Tree()

    def tearDown(self):
        self.tree.cleanup()

    def start_foreground(self, extra=()):
        """A foreground agent; its port, from the line that says where it listens."""
        args = self.tree.agent_args(free_port(), extra=extra) + ["--foreground"]
        # Standard error alone is piped, so what readline buffered is not lost.
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.stop)
        self.err_lines = []
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            line = self.proc.stderr.readline()
            if not line:
                break
            self.err_lines.append(line)
            m = re.match(r"webagent: listening on (\S+):(\d+)", line)
            if m:
                return m.group(1), int(m.group(2))
        raise AssertionError("agent did not say where it listens: %r" % self.err_lines)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=WAIT)
        if not self.proc.stderr.closed:
            self.err_lines.append(self.proc.stderr.read())
            self.proc.stderr.close()
        return self.proc.returncode, "".join(self.err_lines)


def fetch(host, port, path="/home.asp", family=socket.AF_INET):
    """Status and body of one GET."""
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(WAIT)
        s.connect((host, port))
        s.sendall(b"GET %s HTTP/1.0\r\n\r\n" % path.encode())
        data = b""
        while True:
            b = s.recv(65536)
            if not b:
                break
            data += b
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), body


def refuses(test, args, why, log=None):
    """The program exits 255 with the one line naming why, on standard error."""
    r = subprocess.run(args, capture_output=True, text=True, timeout=WAIT)
    test.assertEqual(r.returncode, 255, r.stderr)
    lines = r.stderr.splitlines()
    test.assertEqual(len(lines), 1, r.stderr)
    test.assertRegex(lines[0], r"^(webagent|ekipmsvc): ")
    test.assertIn(why, lines[0])
    if log is not None:
        record = log.wait_for(re.escape(why))
        test.assertTrue(record.startswith(PRI_ERR), record)


class StartupTests(TreeCase):
    def test_agent_refuses_what_cannot_work(self):
        t = self.tree
        afile = os.path.join(t.web, "home.asp")
        cases = [
            ("missing web root", dict(web=os.path.join(t.dir, "nothing")),
             "web root %s/nothing: No such file or directory" % t.dir),
            ("web root is a file", dict(web=afile), "web root %s: not a directory" % afile),
            ("missing data directory", dict(data=os.path.join(t.dir, "nodata")),
             "data directory %s/nodata: No such file or directory" % t.dir),
            ("data directory is a file", dict(data=afile), "data directory %s: not a directory" % afile),
        ]
        for name, where, why in cases:
            for foreground in (True, False):
                with self.subTest(name, foreground=foreground):
                    port = free_port()
                    args = t.agent_args(port, **where) + (["--foreground"] if foreground else [])
                    # Detached, the line reaches the log as well; never both
                    # in the foreground.
                    refuses(self, args, why, None if foreground else t.log)
        # Each detached refusal once, the foreground ones not at all.
        logged = [r for r in t.log.drain() if "web root" in r or "data directory" in r]
        self.assertEqual(len(logged), len(cases), logged)

    @unittest.skipIf(os.geteuid() == 0, "the superuser reads every directory")
    def test_agent_refuses_an_unreadable_web_root(self):
        os.chmod(self.tree.web, 0)
        self.addCleanup(os.chmod, self.tree.web, 0o755)
        refuses(self, self.tree.agent_args(free_port()) + ["--foreground"],
                "web root %s: cannot be read" % self.tree.web)

    def test_agent_refuses_a_bad_listen_address(self):
        refuses(self, self.tree.agent_args(free_port(), extra=["--address", "localhost"]) + ["--foreground"],
                "listen address localhost: not an IPv4 or IPv6 address")

    def test_service_refuses_an_unusable_pipe_directory(self):
        t = self.tree
        afile = os.path.join(t.web, "home.asp")
        for pipe, why in ((os.path.join(t.dir, "nodir", "pipe.in"), "nodir: No such file or directory"),
                          (os.path.join(afile, "pipe.in"), "home.asp: not a directory")):
            for foreground in (True, False):
                with self.subTest(pipe=pipe, foreground=foreground):
                    args = [SVC, "--pipe", pipe, "--log-socket", t.log.path]
                    refuses(self, args + (["--foreground"] if foreground else []), why,
                            None if foreground else t.log)


class LogTests(TreeCase):
    def test_detached_agent_logs_its_summary_and_errors_to_syslog(self):
        t = self.tree
        # The first port asked for is busy, so the agent takes the next.
        with socket.socket() as busy:
            busy.bind(("0.0.0.0", 0))
            busy.listen()
            port = busy.getsockname()[1]
            r = subprocess.run(t.agent_args(port), capture_output=True, text=True, timeout=WAIT)
            self.assertEqual((r.returncode, r.stderr), (0, ""))
            where = t.log.wait_for(r"webagent\[\d+\]: listening on ")
            self.assertRegex(where, r"^<30>\w{3} [ \d]\d \d\d:\d\d:\d\d webagent\[\d+\]: "
                                    r"listening on 0\.0\.0\.0:(\d+) \(port %d was busy\)$" % port)
            taken = int(re.search(r"listening on 0\.0\.0\.0:(\d+)", where).group(1))
            self.assertGreater(taken, port)
            files = t.log.wait_for(r"webagent\[\d+\]: web root ")
            self.assertTrue(files.startswith(PRI_INFO))
            self.assertIn("web root %s, data file %s/umconfig.txt, registry %s" % (t.web, t.dir, t.registry),
                          files)
            self.assertEqual(fetch("127.0.0.1", taken)[0], 200)
        # Said once.
        self.assertEqual(len([x for x in t.log.drain() if "listening on" in x]), 1)

    def test_detached_refusal_of_the_platform_is_logged(self):
        env = dict(os.environ, EK_PLATFORM_SUPPORTED="0")
        r = subprocess.run(self.tree.agent_args(free_port()), env=env, capture_output=True, timeout=WAIT)
        # The launcher waited for the check after the fork: its status and
        # line are the refusal's, and the log has it too.
        self.assertEqual((r.returncode, r.stderr), (255, b"webagent: This system is either not an "
                                                         b"EK system or not an EK Ostrane.\n"))
        rec = self.tree.log.wait_for("This system is either not an EK system or not an EK Ostrane")
        self.assertTrue(rec.startswith(PRI_ERR))

    def test_foreground_agent_writes_to_standard_error_only(self):
        addr, port = self.start_foreground()
        self.assertEqual(addr, "0.0.0.0")
        self.assertEqual(fetch("127.0.0.1", port)[0], 200)
        rc, err = self.stop()
        self.assertEqual(rc, 0)
        self.assertIn("webagent: web root %s, data file %s/umconfig.txt, registry %s\n"
                      % (self.tree.web, self.tree.dir, self.tree.registry), err)
        self.assertEqual(self.tree.log.drain(), [])

    def test_detached_service_logs_start_and_failure(self):
        t = self.tree
        pipe = os.path.join(t.dir, "pipe.in")
        env = dict(os.environ)
        env.pop("EK_PLATFORM_SUPPORTED", None)
        env.pop("EKIPM_SIM_CONFIG", None)
        r = subprocess.run([SVC, "--pipe", pipe, "--log-socket", t.log.path], env=env,
                           capture_output=True, text=True, timeout=WAIT)
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        rec = t.log.wait_for(r"ekipmsvc\[\d+\]: serving requests on ")
        self.assertTrue(rec.startswith(PRI_INFO))
        self.assertTrue(rec.endswith("serving requests on " + pipe), rec)
        q = subprocess.run([QUERY, "--pipe", pipe, "system"], capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(q.returncode, 0, q.stderr)
        for pid in pids_with_arg(pipe, program=SVC):
            os.kill(pid, signal.SIGTERM)
        # A path that is no pipe is found only after detaching: logged.
        os.unlink(t.log.path)
        t.log.close()
        t.log = SyslogSocket(t.log.path)
        deadline = time.monotonic() + WAIT
        while os.path.exists(pipe) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open(pipe, "w") as f:
            f.write("x")
        r = subprocess.run([SVC, "--pipe", pipe, "--log-socket", t.log.path], env=env,
                           capture_output=True, text=True, timeout=WAIT)
        # The launcher waited for the child and says what it found.
        self.assertEqual((r.returncode, r.stderr), (255, "ekipmsvc: cannot use %s as the request "
                                                         "pipe: it exists and is not a pipe\n" % pipe))
        rec = t.log.wait_for("cannot use %s as the request pipe" % pipe)
        self.assertTrue(rec.startswith(PRI_ERR))

    def test_foreground_service_writes_to_standard_error_only(self):
        pipe = os.path.join(self.tree.dir, "pipe.in")
        p = subprocess.Popen([SVC, "--foreground", "--pipe", pipe, "--log-socket", self.tree.log.path],
                             stderr=subprocess.PIPE, text=True)
        try:
            self.assertEqual(p.stderr.readline(), "ekipmsvc: serving requests on %s\n" % pipe)
        finally:
            p.terminate()
            p.communicate(timeout=WAIT)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(self.tree.log.drain(), [])


def have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class AddressTests(TreeCase):
    def test_ipv4_loopback_only(self):
        addr, port = self.start_foreground(["--address", "127.0.0.1"])
        self.assertEqual(addr, "127.0.0.1")
        self.assertEqual(fetch("127.0.0.1", port, "/addr.asp"), (200, b"127.0.0.1"))
        # Another loopback address of the machine is not listened on.
        with self.assertRaises(ConnectionRefusedError):
            fetch("127.0.0.2", port)
        self.assertEqual(self.stop()[0], 0)

    @unittest.skipUnless(have_ipv6_loopback(), "no IPv6 loopback here")
    def test_ipv6_loopback_is_ipv6_only(self):
        addr, port = self.start_foreground(["--address", "::1"])
        self.assertEqual(addr, "[::1]")
        # The peer is an IPv6 address as it stands, never a mapped one.
        self.assertEqual(fetch("::1", port, "/addr.asp", socket.AF_INET6), (200, b"::1"))
        with self.assertRaises(ConnectionRefusedError):
            fetch("127.0.0.1", port)
        rc, err = self.stop()
        self.assertEqual(rc, 0)
        self.assertIn("webs: Listening for HTTP requests at address [::1]:%d\n" % port, err)


SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SHIPPED_CONF = os.path.join(SOURCE, "packaging", "config", "webagent.conf")
# Options the installed unit gives on its command line, and those that end
# the program or read another file: not in the shipped file.
NOT_IN_CONF = {"foreground", "web-root", "data-dir", "config", "help", "version"}


def option_table():
    """The agent's long options and their help text, from --help."""
    out = subprocess.run([AGENT, "--help"], capture_output=True, text=True, check=True,
                         timeout=WAIT).stdout
    options = {}
    name = None
    for line in out.splitlines()[1:]:
        m = re.match(r"^\s+(?:-\w, )?--([\w-]+)(.*)$", line)
        if m:
            name = m.group(1)
            options[name] = m.group(2)
        elif name is not None:
            options[name] += " " + line.strip()
    return options


class ConfigTests(TreeCase):
    def write(self, text):
        path = os.path.join(self.tree.dir, "agent.conf")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_shipped_file_names_every_option_once_at_its_default(self):
        table = option_table()
        with open(SHIPPED_CONF) as f:
            lines = f.read().splitlines()
        shown = {}
        for line in lines:
            m = re.match(r"^#?([a-z][\w-]*)(?: (\S+))?$", line)
            if m and m.group(1) in table:
                self.assertNotIn(m.group(1), shown, "shown twice: " + m.group(1))
                shown[m.group(1)] = m.group(2)
        self.assertEqual(sorted(shown), sorted(set(table) - NOT_IN_CONF))
        # A commented value is the default the help text gives.
        for name, value in shown.items():
            m = re.search(r"\(default ([\w/.]+)\)", table[name])
            if m and value is not None and name not in ("tls-port",):
                self.assertEqual(value, m.group(1), name)
        # Every line, commented or not, is one the agent accepts.
        uncommented = "\n".join(l[1:] if re.match(r"^#[a-z]", l) else l for l in lines)
        r = subprocess.run([AGENT, "--config", self.write(uncommented), "--help"],
                           capture_output=True, text=True, timeout=WAIT)
        self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_options_from_the_file_and_the_command_line_wins(self):
        wrong = free_port()
        path = self.write("# a comment\n\n  address   127.0.0.1  # trailing comment\n"
                          "port %d\nkeep-alive\n" % wrong)
        addr, port = self.start_foreground(["--config", path, "--port", str(free_port())])
        self.assertEqual(addr, "127.0.0.1")
        self.assertNotEqual(port, wrong)
        self.assertEqual(fetch("127.0.0.1", port)[0], 200)

    def test_bad_lines_are_refused_with_file_and_line(self):
        cases = [
            ("port 80x\n", 1, "bad port: 80x"),
            ("# fine\nnosuch 1\n", 2, "unknown option: nosuch"),
            ("\n\nport\n", 3, "option needs a value: port"),
            ("keep-alive yes\n", 1, "option takes no value: keep-alive"),
            ("config other.conf\n", 1, "unknown option: config"),
            ("help\n", 1, "unknown option: help"),
            ("--port 80\n", 1, "unknown option: --port"),
        ]
        for text, line, why in cases:
            with self.subTest(text=text):
                path = self.write(text)
                r = subprocess.run(self.tree.agent_args(free_port(), extra=["--config", path,
                                                                          "--foreground"]),
                                   capture_output=True, text=True, timeout=WAIT)
                self.assertEqual((r.returncode, r.stdout), (2, ""))
                self.assertEqual(r.stderr, "webagent: %s:%d: %s\n" % (path, line, why))
        missing = os.path.join(self.tree.dir, "none.conf")
        r = subprocess.run([AGENT, "--config", missing], capture_output=True, text=True, timeout=WAIT)
        self.assertEqual((r.returncode, r.stderr), (2, "webagent: cannot read the configuration file "
                                                       "%s: No such file or directory\n" % missing))


def readme_refusals():
    """The rows of the README's table of start-up refusals: (pattern, status)."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        text = f.read()
    rows = []
    for m in re.finditer(r"^\| `((?:webagent|ekipmsvc): [^`]*)` \| (\d+) \|", text, re.M):
        pattern = re.escape(m.group(1))
        for word in ("DIR", "FILE", "PATH", "ADDR", "WHY", "P", "Q", "N"):
            pattern = re.sub(r"\b%s\b" % word, r".+", pattern)
        pattern = pattern.replace(re.escape("..."), ".+")
        rows.append((m.group(1), "^%s$" % pattern, int(m.group(2))))
    return rows


class RefusalTableTests(TreeCase):
    """Each start-up refusal, in the foreground and detached: one line on
    standard error, the status of its row in the README's table."""

    def cases(self):
        t = self.tree
        d = t.dir
        file = os.path.join(t.web, "home.asp")
        users = os.path.join(d, "users")
        os.mkdir(users)
        with open(os.path.join(users, "umconfig.txt"), "w") as f:
            f.write("TABLE=users\nROW=0\nname=a\npassword=x\ngroup=g\nprot=0\ndisable=0\n"
                    "TABLE=groups\nROW=0\nname=g\npriv=1\nmethod=3\nprot=0\ndisable=0\n"
                    "TABLE=access\n")
        damaged = os.path.join(d, "damaged")
        os.mkdir(damaged)
        with open(os.path.join(damaged, "umconfig.txt"), "w") as f:
            f.write("TABLE=users\ngarbage\n")
        junk = os.path.join(d, "junk.pem")
        with open(junk, "w") as f:
            f.write("junk\n")
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        self.addCleanup(busy.close)
        tls = ["--tls-port", str(free_port())]
        cert = os.path.join(d, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", os.path.join(d, "key.pem"), "-out", cert, "-subj",
                        "/CN=localhost", "-days", "2"], check=True, capture_output=True, timeout=WAIT)
        # A copy of the agent in a folder without the crypto module.
        bindir = os.path.join(d, "bin")
        os.mkdir(bindir)
        lone = os.path.join(bindir, "webagent")
        shutil.copy2(AGENT, lone)
        cases = [
            ([lone] + t.agent_args(free_port(), extra=tls)[1:], None),
            (t.agent_args(free_port(), extra=tls + ["--tls-cert", cert, "--tls-key",
                                                     os.path.join(d, "none")]), None),
            (t.agent_args(free_port(), extra=tls + ["--tls-cert", cert, "--tls-key", junk]), None),
            (t.agent_args(free_port(), web=os.path.join(d, "none")), None),
            (t.agent_args(free_port(), web=file), None),
            (t.agent_args(free_port(), data=os.path.join(d, "none")), None),
            (t.agent_args(free_port(), data=file), None),
            (t.agent_args(free_port(), extra=["--address", "localhost"]), None),
            (t.agent_args(free_port(), data=users), None),
            (t.agent_args(free_port(), data=damaged), None),
            (t.agent_args(free_port(), extra=tls + ["--tls-cert", os.path.join(d, "none")]), None),
            (t.agent_args(free_port(), extra=tls + ["--tls-cert", junk]), None),
            (t.agent_args(free_port(), extra=["--address", "127.0.0.1", "--tls-port",
                                               str(busy.getsockname()[1])]), None),
            (t.agent_args(free_port()), {"EK_PLATFORM_SUPPORTED": "0"}),
            ([SVC, "--pipe", os.path.join(d, "none", "pipe.in"), "--log-socket", t.log.path], None),
            ([SVC, "--pipe", os.path.join(file, "pipe.in"), "--log-socket", t.log.path], None),
            ([SVC, "--pipe", file, "--log-socket", t.log.path], None),
            ([SVC, "--pipe", os.path.join(d, "pipe.in"), "--log-socket", t.log.path],
             {"EK_PLATFORM_SUPPORTED": "0"}),
            ([SVC, "--pipe", os.path.join(d, "pipe2.in"), "--log-socket", t.log.path],
             {"EKIPM_SIM_CONFIG": self.sim_config("sdr-count 4\n")}),
        ]
        # The agent's port range, every port taken.
        held = []
        for base in range(21000 + os.getpid() % 20000, 65000, 13):
            try:
                for p in range(base, base + 6):
                    s = socket.socket()
                    held.append(s)
                    s.bind(("127.0.0.1", p))
                    s.listen()
                break
            except OSError:
                for s in held:
                    s.close()
                held = []
        self.addCleanup(lambda: [s.close() for s in held])
        cases.append((t.agent_args(base, extra=["--address", "127.0.0.1"]), None))
        return cases

    def sim_config(self, text):
        path = os.path.join(self.tree.dir, "sim.conf")
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_every_refusal_is_one_line_with_the_status_of_its_row(self):
        rows = readme_refusals()
        self.assertGreater(len(rows), 10)
        seen = set()
        for args, env_extra in self.cases():
            for foreground in (True, False):
                with self.subTest(args=args[1:], foreground=foreground):
                    env = dict(os.environ, **(env_extra or {}))
                    r = subprocess.run(args + (["--foreground"] if foreground else []), env=env,
                                       capture_output=True, text=True, timeout=WAIT * 3)
                    lines = r.stderr.splitlines()
                    self.assertEqual((len(lines), r.stdout), (1, ""), r.stderr)
                    matching = [row for row in rows if re.match(row[1], lines[0])]
                    self.assertTrue(matching, "not in the README's table: " + lines[0])
                    self.assertEqual(r.returncode, matching[0][2], lines[0])
                    seen.add(matching[0][0])
        # Rows that cannot be provoked here: a fork, a signal handler or the
        # host's own name that fails; a certificate that cannot be made or
        # stored (root writes anywhere); the daemon dying before it serves.
        unprovoked = {row[0] for row in rows if re.search(
            r"background|detach|stop handlers|host|make a TLS|store the TLS|ended before|"
            r"cannot be read|cannot be written|cannot create the request|does not match", row[0])}
        self.assertEqual({row[0] for row in rows} - seen - unprovoked, set())


class ToolTests(unittest.TestCase):
    def programs(self):
        return {"webagent": AGENT, "ekipmsvc": SVC, "ekipmquery": QUERY, "ekreg": EKREG,
                "ejeval": EJEVAL, "umadmin": UMADMIN}

    def test_help_and_version(self):
        for name, path in self.programs().items():
            with self.subTest(name):
                r = subprocess.run([path, "--help"], capture_output=True, text=True, timeout=WAIT)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertTrue(r.stdout.startswith("usage: %s " % name), r.stdout)
                r = subprocess.run([path, "--version"], capture_output=True, text=True, timeout=WAIT)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertRegex(r.stdout, r"^%s .*\b\d+\.\d+\.\d+\n$" % name)

    def test_usage_errors_are_one_line_and_where_to_read_more(self):
        d = tempfile.mkdtemp(prefix="ekopst")
        self.addCleanup(shutil.rmtree, d, True)
        cases = [
            ("webagent", ["--bogus"], "unknown option: --bogus"),
            ("webagent", ["--trace-level"], "option needs a value: --trace-level"),
            ("webagent", ["--port", "x"], "bad port: x"),
            ("ekipmsvc", ["--bogus"], "unknown option '--bogus'"),
            ("ekipmsvc", ["--pipe"], "option --pipe needs a path"),
            ("ekipmsvc", ["extra"], "unexpected argument 'extra'"),
            ("ekipmquery", [], "no question given"),
            ("ekipmquery", ["package"], "package takes 1 index(es)"),
            ("ekreg", [], "no command given"),
            ("ekreg", ["--file", d + "/r.ini", "set", "S=v"], "set needs KEY and VALUE"),
            ("ekreg", ["get"], "missing KEY for get"),
            ("ekreg", ["frob"], "unknown command: frob"),
            ("ekreg", ["set", "--hex", "S=v", "0g"], "--hex needs hexadecimal digits: 0g"),
            ("ejeval", [], "no script given"),
            ("ejeval", ["--bogus"], "unknown option --bogus"),
            ("umadmin", ["--data-dir", d], "no command given"),
            ("umadmin", ["--data-dir", d, "add-group", "g", "--method", "1"], "add-group needs --priv"),
            ("umadmin", ["--data-dir", d, "add-group", "g", "--priv", "9", "--method", "1"],
             "--priv takes a number from 0 to 7"),
        ]
        for name, args, problem in cases:
            with self.subTest(name=name, args=args):
                r = subprocess.run([self.programs()[name], *args], capture_output=True, text=True,
                                   timeout=WAIT)
                self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
                first, _, rest = r.stderr.partition("\n")
                self.assertEqual(first, "%s: %s" % (name, problem))
                self.assertEqual(rest, "Try '%s --help'\n" % name)
        self.assertEqual(os.listdir(d), [])


if __name__ == "__main__":
    group = sys.argv.pop(1)
    AGENT, SVC, QUERY, EKREG, EJEVAL, UMADMIN = sys.argv[1:7]
    del sys.argv[1:7]
    unittest.main(defaultTest=group, verbosity=2)
