"""Support of the integration tests: the real webagent, raw HTTP exchanges,
and finding the daemons the tests start.

Imported by the test scripts of several areas; each script puts this folder
on sys.path.
"""
import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import unittest

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


def open_log(path):
    """(reader, writer) on a new log file; the writer goes to the child and
    is closed after the start. The child appends through its own descriptor:
    sharing the reader's, every seek(0) would move the child's offset too,
    and its next lines would overwrite the first ones (the listening line)."""
    return open(path, "w+"), open(path, "ab")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Agent:
    """One webagent in the foreground on a private tree.

    The port is the one the agent reports it listens on: the free port asked
    for may have been taken meanwhile, and the agent then moves to the next.
    """

    def __init__(self, binary, web, data, extra=(), env=None, preexec_fn=None, wrapper=()):
        """wrapper: a command the agent runs under (such as strace), which
        then is proc; stop() signals the agent itself."""
        self.log, out = open_log(os.path.join(data, "agent.log"))
        self.wrapped = bool(wrapper)
        if wrapper:
            # The leak check traces the process itself, which a tracer
            # such as strace does not allow: it would fail the exit.
            env = dict(os.environ if env is None else env)
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                         "detect_leaks=0"]))
        args = [*wrapper, binary, "--foreground", "--port", str(free_port()), "--web-root", web,
                "--data-dir", data, "--registry", os.path.join(data, "registry.ini"), *extra]
        with out:
            self.proc = subprocess.Popen(args, stdout=out, stderr=out, env=env,
                                         preexec_fn=preexec_fn)
        self.port = None
        self.text = ""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and self.port is None:
            self.log.seek(0)
            m = re.search(r"Listening for HTTP requests at address \S*:(\d+)", self.log.read())
            if m:
                self.port = int(m.group(1))
            elif self.proc.poll() is not None:
                break
            else:
                time.sleep(0.05)
        if self.port is None:
            self.stop()
            raise RuntimeError("webagent did not start")

    def stop(self):
        """Ends the agent with SIGTERM; its exit status. Its output is kept in text."""
        if self.proc.poll() is None:
            target = self.proc.pid
            if self.wrapped:
                # The agent is the wrapper's child; the wrapper ends with it.
                try:
                    with open("/proc/%d/task/%d/children" % (target, target)) as f:
                        target = int(f.read().split()[0])
                except (OSError, IndexError, ValueError):
                    pass
            os.kill(target, signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not self.log.closed:
            self.log.seek(0)
            self.text = self.log.read()
            self.log.close()
        return self.proc.returncode

    def stop_cleanly(self):
        """Stops the agent; fails if it reported a sanitizer fault or did not exit 0."""
        rc = self.stop()
        for mark in SANITIZER_MARKS:
            if mark in self.text:
                raise AssertionError("agent reported a fault:\n" + self.text)
        if rc != 0:
            raise AssertionError("agent ended with %r:\n%s" % (rc, self.text))


class AgentTestCase(unittest.TestCase):
    """Tests that share one agent: setUpClass makes cls.tmp (a
    TemporaryDirectory) and calls start_agent; tearDownClass stops the agent,
    which must end cleanly, and removes cls.tmp."""

    @classmethod
    def start_agent(cls, binary, web, data, extra=(), tmpdir=None):
        """The agent in cls.agent, its port in cls.port; tmpdir is its TMPDIR."""
        env = None if tmpdir is None else dict(os.environ, TMPDIR=tmpdir)
        cls.agent = Agent(binary, web, data, extra, env)
        cls.port = cls.agent.port

    @classmethod
    def tearDownClass(cls):
        try:
            cls.agent.stop_cleanly()
        finally:
            cls.tmp.cleanup()

    def get(self, target, extra=b"", timeout=20):
        """The whole response to a plain GET with the extra header lines."""
        return exchange(self.port, b"GET " + target + b" HTTP/1.0\r\n" + extra + b"\r\n", timeout)


class HomeTreeTestCase(unittest.TestCase):
    """Each test gets a fresh folder, self.dir (the agent's data folder),
    with a document tree of one home page in self.web."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.web = os.path.join(self.dir, "web")
        os.mkdir(self.web)
        with open(os.path.join(self.web, "home.asp"), "w") as f:
            f.write("<html><body>home</body></html>\n")

    def tearDown(self):
        self.tmp.cleanup()


def connect(port, timeout=20):
    """A connection whose small writes go out at once, as separate segments."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_all(s):
    """Everything the server sends until it closes (a reset ends it too)."""
    chunks = []
    while True:
        try:
            b = s.recv(65536)
        except ConnectionResetError:
            break
        if not b:
            break
        chunks.append(b)
    return b"".join(chunks)


def exchange(port, request, timeout=20):
    """The whole response to one raw request (the server closes after it)."""
    with connect(port, timeout) as s:
        s.sendall(request)
        return read_all(s)


def wait_listening(port, timeout=20.0):
    """True once something accepts connections on the loopback port."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def pids_with_arg(marker, program=None):
    """Processes whose command line holds marker (and runs program, if given).

    A detached daemon has no parent to ask, so tests find it by a path that
    only their own run uses.
    """
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if program is not None and args[0] != program.encode():
            continue
        if marker.encode() in args:
            found.append(int(entry))
    return found
