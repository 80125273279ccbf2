"""Readiness reported to a service manager: both daemons send READY=1 to the
socket NOTIFY_SOCKET names, and only once they serve.

The test plays the service manager with a Unix datagram socket of its own.
When READY=1 arrives the agent's port must already accept connections and
the service's request pipe must already have its reader; a daemon started
without NOTIFY_SOCKET sends nothing anywhere.

usage: test_notify.py WEBAGENT EKIPMSVC
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ektest import free_port  # noqa: E402

AGENT = SVC = None
WAIT = 60


class NotifyTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="notify-")
        self.dir = self.tmp.name
        self.web = os.path.join(self.dir, "web")
        os.mkdir(self.web)
        with open(os.path.join(self.web, "home.asp"), "w") as f:
            f.write("home\n")
        self.sock_path = os.path.join(self.dir, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.sock_path)
        self.sock.settimeout(WAIT)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                p.wait(timeout=WAIT)
        self.sock.close()
        self.tmp.cleanup()

    def start(self, args, notify=True, where=None):
        env = dict(os.environ)
        env.pop("NOTIFY_SOCKET", None)
        if notify:
            env["NOTIFY_SOCKET"] = where or self.sock_path
        p = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.procs.append(p)
        return p

    def agent_args(self, port):
        return [AGENT, "--foreground", "--address", "127.0.0.1", "--port", str(port),
                "--web-root", self.web, "--data-dir", self.dir,
                "--registry", os.path.join(self.dir, "registry.ini")]

    def test_agent_is_ready_once_its_port_is_open(self):
        port = free_port()
        self.start(self.agent_args(port))
        message = self.sock.recv(4096)
        # The port is open at the moment the message is read: connect now.
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            pass
        self.assertIn(b"READY=1", message.split(b"\n"))

    def test_an_abstract_socket_name_is_reached(self):
        # A manager may name a socket outside the file system: "@" stands
        # for the leading zero byte.
        name = "notify-test-%d" % os.getpid()
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
            sock.bind("\0" + name)
            sock.settimeout(WAIT)
            port = free_port()
            self.start(self.agent_args(port), where="@" + name)
            self.assertIn(b"READY=1", sock.recv(4096).split(b"\n"))

    def test_service_is_ready_once_its_pipe_has_a_reader(self):
        pipe = os.path.join(self.dir, "pipe.in")
        self.start([SVC, "--foreground", "--pipe", pipe])
        message = self.sock.recv(4096)
        self.assertIn(b"READY=1", message.split(b"\n"))
        # A writer that finds no reader would get ENXIO.
        fd = os.open(pipe, os.O_WRONLY | os.O_NONBLOCK)
        os.close(fd)

    def test_a_refused_start_is_not_ready(self):
        p = self.start(self.agent_args(free_port()) + ["--tls-port", str(free_port()),
                                                      "--tls-cert", os.path.join(self.dir, "none")])
        _, err = p.communicate(timeout=WAIT)
        self.assertEqual(p.returncode, 255, err)
        self.sock.setblocking(False)
        with self.assertRaises(BlockingIOError):
            self.sock.recv(4096)

    def test_nothing_is_sent_without_the_variable(self):
        port = free_port()
        p = self.start(self.agent_args(port), notify=False)
        # Serving is seen from outside; nothing came to the socket meanwhile.
        line = p.stderr.readline()
        while b"listening on" not in line and line:
            line = p.stderr.readline()
        self.assertIn(b"listening on", line)
        self.sock.setblocking(False)
        with self.assertRaises(BlockingIOError):
            self.sock.recv(4096)


if __name__ == "__main__":
    AGENT, SVC = sys.argv[1:3]
    del sys.argv[1:3]
    unittest.main(verbosity=2)
