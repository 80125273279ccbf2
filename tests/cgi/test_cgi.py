"""CGI programs run by the real webagent: shell and Python scripts in a
temporary web tree that print their arguments, environment and input,
talked to with raw sockets and urllib."""
import base64
import concurrent.futures
import hashlib
import json
import os
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ektest import AgentTestCase, connect, exchange, read_all  # noqa: E402

AGENT = None
BIG = 10 * 1024 * 1024
GRACE_S = 2.0  # the agent's default grace period

PY = sys.executable
PROGRAMS = {
    # Everything a program can see of the request, as JSON.
    "info.py": f"""#!{PY}
import base64, json, os, sys
fds = []
for fd in range(3, 256):
    try:
        os.fstat(fd)
        fds.append(fd)
    except OSError:
        pass
body = sys.stdin.buffer.read()
sys.stdout.write("Content-type: application/json\\n\\n")
sys.stdout.write(json.dumps({{"args": sys.argv, "env": dict(os.environ), "cwd": os.getcwd(),
                             "stdin": base64.b64encode(body).decode(), "fds": fds,
                             "pid": os.getpid(), "pgid": os.getpgid(0)}}))
""",
    "hello.sh": "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\nhello'\n",
    "silent.sh": "#!/bin/sh\nexit 0\n",
    "late.sh": "#!/bin/sh\nsleep 0.3\nprintf 'Content-type: text/plain\\n\\nlate'\n",
    # Builtins only: a shell blocks every signal around its own forks, so a
    # command it started could read the mask while it is blocked.
    "signals.sh": "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\n'\n"
                  "while IFS= read -r line; do case $line in SigBlk:*|SigIgn:*) "
                  "printf '%s\\n' \"$line\";; esac; done < /proc/$$/status\n",
    # Writes a line, then waits for the test through the FIFO $1.
    "stream.sh": "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\nfirst\\n'\n"
                 "read x < \"$1\"\nprintf 'second\\n'\n",
    # Runs until stopped; with "trap" as $2 it ignores SIGTERM (and so does
    # its background child), so only SIGKILL ends the group.
    "hang.sh": "#!/bin/sh\n[ \"$2\" = trap ] && trap '' TERM\nsleep 1000 &\n"
               "echo $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\nprintf 'Content-type: text/plain\\n\\n'\n"
               "wait\n",
    "big.py": f"""#!{PY}
import sys
out = sys.stdout.buffer
out.write(b"Content-type: application/octet-stream\\n\\n")
block = bytes(range(256)) * 4096
for _ in range({BIG} // len(block)):
    out.write(block)
""",
    # Bash reads BASH_ENV before it runs a script.
    "bash.sh": "#!/bin/bash\nprintf 'Content-type: text/plain\\n\\nbash'\n",
    "badinterp.sh": "#!/nonexistent/interpreter\n",
    "garbage": "\x01\x02 not a program\n",
}
BIG_BODY = bytes(range(256)) * 4096 * (BIG // (256 * 4096))


def split(response):
    head, _, body = response.partition(b"\r\n\r\n")
    return head.decode("latin-1").split("\r\n"), body


def cgi_body(response):
    """The program's own output: what follows the agent's status line."""
    assert response.startswith(b"HTTP/1.0 200 OK\r\n"), response[:200]
    out = response[len(b"HTTP/1.0 200 OK\r\n"):]
    return out.partition(b"\n\n")[2]


def group_alive(pgid):
    """Whether a process other than a zombie is in the group."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == pgid and fields[0] != "Z":
            return True
    return False


def wait_for(pred, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


class CgiBase(AgentTestCase):
    # Fifty concurrent requests come from one address.
    EXTRA = ("--max-connections-per-address", "0")

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        root = cls.tmp.name
        cls.web = os.path.join(root, "web")
        cls.data = os.path.join(root, "data")
        cls.tmpdir = os.path.join(root, "tmp")
        cls.work = os.path.join(root, "work")
        cls.bin = os.path.join(cls.web, "cgi-bin")
        for d in (cls.bin, cls.data, cls.tmpdir, cls.work):
            os.makedirs(d)
        for name, text in PROGRAMS.items():
            path = os.path.join(cls.bin, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        with open(os.path.join(cls.bin, "noexec.sh"), "w") as f:
            f.write(PROGRAMS["hello.sh"])
        with open(os.path.join(cls.web, "cgi-binx.txt"), "w") as f:
            f.write("a document\n")
        cls.provision()
        cls.start_agent(AGENT, cls.web, cls.data, cls.EXTRA, tmpdir=cls.tmpdir)
        dirs = os.listdir(cls.tmpdir)
        assert len(dirs) == 1, dirs
        cls.private = os.path.join(cls.tmpdir, dirs[0])

    @classmethod
    def provision(cls):
        """Users and access limits the agent starts with: none here."""

    @classmethod
    def tearDownClass(cls):
        try:
            cls.agent.stop_cleanly()
            # The private directory goes with the agent.
            assert os.listdir(cls.tmpdir) == [], os.listdir(cls.tmpdir)
        finally:
            cls.tmp.cleanup()

    def post(self, target, body, extra=b""):
        return exchange(self.port, b"POST " + target + b" HTTP/1.0\r\nContent-Length: "
                        + str(len(body)).encode() + b"\r\n" + extra + b"\r\n" + body)

    def info(self, target, extra=b""):
        return json.loads(cgi_body(self.get(b"/cgi-bin/info.py" + target, extra)))

    def assertNoTempFiles(self):
        self.assertTrue(wait_for(lambda: os.listdir(self.private) == [], 5),
                        os.listdir(self.private))


class CgiTest(CgiBase):
    # ---- the handler's answers ---------------------------------------------

    def test_answers_by_path(self):
        cases = [
            (b"/cgi-bin", "404 Site or Page Not Found", "Missing CGI name"),
            (b"/cgi-bin/", "404 Site or Page Not Found", "Missing CGI name"),
            (b"/cgi-bin/nothing-here", "404 Site or Page Not Found",
             "CGI process file does not exist"),
            (b"/cgi-bin/noexec.sh", "403 Forbidden", "CGI process file is not executable"),
        ]
        for target, status, text in cases:
            with self.subTest(target=target):
                lines, body = split(self.get(target))
                self.assertEqual(lines[0], "HTTP/1.1 " + status)
                self.assertIn(text.encode(), body)
        # Only the prefix as a whole path segment is ours.
        lines, body = split(self.get(b"/cgi-binx.txt"))
        self.assertEqual(body, b"a document\n")
        # A path that leaves cgi-bin once resolved runs nothing.
        self.assertEqual(split(self.get(b"/cgi-bin/..%2fcgi-bin%2f..%2f..%2fbin%2fsh"))[0][0],
                         "HTTP/1.1 400 Page not found")
        self.assertNoTempFiles()

    def test_output_follows_the_status_line_unchanged(self):
        self.assertEqual(self.get(b"/cgi-bin/hello.sh"),
                         b"HTTP/1.0 200 OK\r\nContent-type: text/plain\n\nhello")

    def test_extra_path_and_arguments(self):
        cases = [
            (b"/extra/more", [], "/cgi-bin/info.py/extra/more", ""),
            (b"?a+b%21", ["a", "b!"], "/cgi-bin/info.py", "a+b%21"),
            (b"?x=1", [], "/cgi-bin/info.py", "x=1"),
        ]
        for target, args, path_info, query in cases:
            with self.subTest(target=target):
                got = self.info(target)
                self.assertEqual(got["args"], [os.path.join(self.bin, "info.py")] + args)
                self.assertEqual(got["env"]["PATH_INFO"], path_info)
                self.assertEqual(got["env"]["QUERY_STRING"], query)
                self.assertEqual(got["env"]["SCRIPT_NAME"], "/cgi-bin/info.py")
                self.assertEqual(got["env"]["PATH_TRANSLATED"], os.path.join(self.bin, "info.py"))
        self.assertEqual(self.info(b"?x=1")["env"]["x"], "1")

    def test_program_that_cannot_run(self):
        for name in (b"badinterp.sh", b"garbage"):
            with self.subTest(name=name):
                self.assertEqual(self.get(b"/cgi-bin/" + name),
                                 b"HTTP/1.0 200 OK\r\ncontent-type: text/html\n\n"
                                 b"Execution of cgi process failed\n")

    def test_end_is_noticed_at_once(self):
        # Without a wake-up on the child's end, the next one-second round
        # (and the retries of a silent program) would answer these.
        for name, expect in ((b"silent.sh", b"CGI generated no output"), (b"late.sh", b"late")):
            with self.subTest(name=name):
                start = time.monotonic()
                response = self.get(b"/cgi-bin/" + name)
                elapsed = time.monotonic() - start
                self.assertIn(expect, response)
                if name == b"silent.sh":
                    self.assertTrue(response.startswith(b"HTTP/1.1 500 "), response[:40])
                self.assertLess(elapsed, 0.9)

    def test_post_body_reaches_the_program_exactly(self):
        body = os.urandom(200000) + b"\0\r\n\0"
        got = json.loads(cgi_body(self.post(b"/cgi-bin/info.py", body,
                                            b"Content-Type: application/x-test\r\n")))
        self.assertEqual(base64.b64decode(got["stdin"]), body)
        self.assertEqual(got["env"]["CONTENT_LENGTH"], str(len(body)))
        self.assertEqual(got["env"]["CONTENT_TYPE"], "application/x-test")
        self.assertEqual(got["env"]["REQUEST_METHOD"], "POST")
        self.assertEqual(self.info(b"")["stdin"], "")
        self.assertNoTempFiles()

    def test_streaming_reaches_the_client_while_the_program_runs(self):
        fifo = os.path.join(self.work, "stream.fifo")
        os.mkfifo(fifo)
        with connect(self.port, timeout=10) as s:
            s.sendall(b"GET /cgi-bin/stream.sh?" + fifo.encode() + b" HTTP/1.0\r\n\r\n")
            got = b""
            while b"first\n" not in got:
                chunk = s.recv(4096)
                self.assertTrue(chunk, got)
                got += chunk
            self.assertNotIn(b"second", got)
            with open(fifo, "w") as f:
                f.write("go\n")
            got += read_all(s)
        self.assertTrue(got.endswith(b"\n\nfirst\nsecond\n"), got)
        self.assertNoTempFiles()

    def test_large_output_arrives_intact(self):
        response = self.get(b"/cgi-bin/big.py", timeout=60)
        body = cgi_body(response)
        self.assertEqual(len(body), BIG)
        self.assertEqual(hashlib.sha256(body).digest(), hashlib.sha256(BIG_BODY).digest())

    def test_clients_that_do_not_read_stall_no_one(self):
        stalled = []
        try:
            for _ in range(20):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect(("127.0.0.1", self.port))
                s.sendall(b"GET /cgi-bin/big.py HTTP/1.0\r\n\r\n")
                stalled.append(s)
            time.sleep(1.0)  # the programs write their 10 MiB meanwhile
            start = time.monotonic()
            self.assertEqual(cgi_body(self.get(b"/cgi-bin/hello.sh", timeout=10)), b"hello")
            self.assertLess(time.monotonic() - start, 5)
        finally:
            for s in stalled:
                s.close()
        # Their ends are noticed: the records and files go.
        self.assertNoTempFiles()

    def test_fifty_concurrent_requests(self):
        def one(i):
            return json.loads(cgi_body(self.get(b"/cgi-bin/info.py?n=%d" % i)))["env"]["n"]
        with concurrent.futures.ThreadPoolExecutor(50) as pool:
            self.assertEqual(sorted(pool.map(one, range(50)), key=int),
                             [str(i) for i in range(50)])

    def test_client_that_goes_away_stops_the_program_group(self):
        cases = [("close", ""), ("close", "+trap"), ("reset", "+trap")]
        for i, (how, trap) in enumerate(cases):
            with self.subTest(how=how, trap=trap):
                pidfile = os.path.join(self.work, "hang%d.pid" % i)
                s = connect(self.port)
                s.sendall(b"GET /cgi-bin/hang.sh?" + pidfile.encode() + trap.encode()
                          + b" HTTP/1.0\r\n\r\n")
                self.assertTrue(wait_for(lambda: os.path.exists(pidfile), 10))
                with open(pidfile) as f:
                    pgid = int(f.read())
                self.assertTrue(group_alive(pgid))
                if how == "reset":
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
                self.assertTrue(wait_for(lambda: not group_alive(pgid), GRACE_S + 3),
                                "group %d still running" % pgid)
        self.assertNoTempFiles()
        # The agent goes on serving.
        self.assertEqual(cgi_body(self.get(b"/cgi-bin/hello.sh")), b"hello")

    # ---- what a request cannot make the program do -------------------------

    def test_query_fields_cannot_set_loader_shell_or_meta_variables(self):
        evil = os.path.join(self.work, "evil.sh")
        marker = os.path.join(self.work, "pwned")
        with open(evil, "w") as f:
            f.write(f"touch {marker}\n")
        attacks = ["LD_PRELOAD=evil.so", "LD_LIBRARY_PATH=/x", "BASH_ENV=" + evil, "ENV=" + evil,
                   "PATH=/evil", "IFS=x", "BASH_FUNC_f%25%25=()+%7B+id%3B+%7D", "SHELLOPTS=xtrace",
                   "PS4=x", "GCONV_PATH=/x", "LOCPATH=/x", "NLSPATH=/x", "MALLOC_CHECK_=3",
                   "HOSTALIASES=/x", "RES_OPTIONS=x", "TMPDIR=/x", "REMOTE_ADDR=6.6.6.6",
                   "REMOTE_USER=admin", "AUTH_TYPE=Basic", "SERVER_NAME=evil", "CONTENT_TYPE=x",
                   "PATH_INFO=/x", "QUERY_STRING=x", "REQUEST_METHOD=PUT", "SCRIPT_NAME=/x",
                   "GATEWAY_INTERFACE=x", "HTTP_HOST=evil", "HTTP_X_NEW=1", "LD_PRELOAD%3Dx=y",
                   "HTTPS=on", "REDIRECT_STATUS=200", "DOCUMENT_ROOT=/x", "SCRIPT_FILENAME=/x",
                   "REQUEST_URI=/x", "a-b=1", "1abc=1", "plain_name=kept"]
        query = "&".join(attacks).encode()
        got = self.info(b"?" + query, b"Host: real\r\nProxy: http://evil/\r\n")
        env = got["env"]
        expected_names = {"PATH", "PATH_TRANSLATED", "SCRIPT_NAME", "GATEWAY_INTERFACE",
                          "REQUEST_METHOD", "QUERY_STRING", "SERVER_HOST", "SERVER_NAME",
                          "SERVER_URL", "SERVER_PORT", "SERVER_ADDR", "SERVER_SOFTWARE",
                          "SERVER_PROTOCOL", "REMOTE_ADDR", "PATH_INFO", "HTTP_HOST", "plain_name"}
        self.assertEqual(set(env) - {"PWD", "LC_CTYPE"}, expected_names)
        self.assertEqual(env["PATH"], "/usr/local/bin:/usr/bin:/bin")
        self.assertEqual(env["REMOTE_ADDR"], "127.0.0.1")
        self.assertEqual(env["HTTP_HOST"], "real")
        self.assertEqual(env["REQUEST_METHOD"], "GET")
        self.assertEqual(env["GATEWAY_INTERFACE"], "CGI/1.1")
        self.assertEqual(env["QUERY_STRING"], query.decode())
        self.assertEqual(env["plain_name"], "kept")
        # The shell attack itself: bash would have run the file.
        response = self.get(b"/cgi-bin/bash.sh?BASH_ENV=" + evil.encode())
        self.assertEqual(cgi_body(response), b"bash")
        self.assertFalse(os.path.exists(marker))

    def test_claimed_user_never_reaches_the_program(self):
        creds = base64.b64encode(b"admin:whatever")
        for auth in (b"Basic " + creds, b'Digest username="admin", realm="Velmora"'):
            with self.subTest(auth=auth):
                env = self.info(b"", b"Authorization: " + auth + b"\r\n")["env"]
                for name in ("REMOTE_USER", "AUTH_TYPE", "HTTP_AUTHORIZATION", "REMOTE_HOST"):
                    self.assertNotIn(name, env)

    def test_values_are_whole(self):
        long_value = "v" * 6000
        cookie = "c=" + "k" * 4000
        env = self.info(b"?field=" + long_value.encode(), b"Cookie: " + cookie.encode() + b"\r\n")["env"]
        self.assertEqual(env["field"], long_value)
        self.assertEqual(env["QUERY_STRING"], "field=" + long_value)
        self.assertEqual(env["HTTP_COOKIE"], cookie)

    def test_child_starts_clean(self):
        got = self.info(b"")
        self.assertEqual(got["fds"], [])
        self.assertEqual(got["cwd"], self.bin)
        self.assertEqual(got["pgid"], got["pid"])
        # The agent's own directory did not move.
        self.assertEqual(os.readlink(f"/proc/{self.agent.proc.pid}/cwd"), os.getcwd())
        lines = cgi_body(self.get(b"/cgi-bin/signals.sh")).decode().split("\n")
        masks = dict(line.split(":\t") for line in lines if line)
        self.assertEqual(int(masks["SigBlk"], 16), 0)
        self.assertEqual(int(masks["SigIgn"], 16), 0)  # SIGPIPE is the agent's, not the child's

    def test_temporary_files_are_private_and_never_followed(self):
        st = os.stat(self.private)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o700)
        target = os.path.join(self.work, "victim")
        for action in ("link", "remove"):
            with self.subTest(action=action):
                with open(target, "wb") as f:
                    f.write(b"untouched")
                body = b"x" * 20000
                with connect(self.port) as s:
                    s.sendall(b"POST /cgi-bin/info.py HTTP/1.0\r\nContent-Length: %d\r\n\r\n"
                              % len(body) + body[:100])
                    self.assertTrue(wait_for(lambda: len(os.listdir(self.private)) == 1, 5))
                    name = os.path.join(self.private, os.listdir(self.private)[0])
                    fst = os.lstat(name)
                    self.assertEqual(stat.S_IMODE(fst.st_mode), 0o600)
                    self.assertTrue(stat.S_ISREG(fst.st_mode))
                    time.sleep(0.2)  # the first piece is stored
                    os.unlink(name)
                    if action == "link":
                        os.symlink(target, name)
                    s.sendall(body[100:])
                    response = read_all(s)
                self.assertIn(b"Cannot store the request body", response)
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), b"untouched")
                self.assertFalse(os.path.exists(name) and not os.path.islink(name))
                if os.path.lexists(name):
                    os.unlink(name)


class CgiLimitTest(CgiBase):
    EXTRA = ("--cgi-max", "2")

    def test_programs_beyond_the_limit_are_answered_503(self):
        fifos = [os.path.join(self.work, "limit%d.fifo" % i) for i in range(2)]
        socks = []
        for fifo in fifos:
            os.mkfifo(fifo)
            s = connect(self.port, timeout=10)
            s.sendall(b"GET /cgi-bin/stream.sh?" + fifo.encode() + b" HTTP/1.0\r\n\r\n")
            got = b""
            while b"first\n" not in got:
                chunk = s.recv(4096)
                self.assertTrue(chunk)
                got += chunk
            socks.append(s)
        lines, body = split(self.get(b"/cgi-bin/hello.sh"))
        self.assertEqual(lines[0], "HTTP/1.1 503 Site Temporarily Unavailable. Try again.")
        self.assertIn(b"Too many CGI programs are running", body)
        for fifo, s in zip(fifos, socks):
            with open(fifo, "w") as f:
                f.write("go\n")
            self.assertTrue(read_all(s).endswith(b"second\n"))
            s.close()
        self.assertTrue(wait_for(
            lambda: cgi_body(self.get(b"/cgi-bin/hello.sh")) == b"hello", 5))


class CgiAuthTest(CgiBase):
    """A program behind a Basic access limit learns the verified user."""

    @classmethod
    def provision(cls):
        umadmin = os.path.join(os.path.dirname(AGENT), "umadmin")
        for args, stdin in ((["add-group", "ops", "--priv", "7", "--method", "2"], b""),
                            (["add-user", "olga", "--group", "ops"], b"secret\n"),
                            (["add-limit", "/cgi-bin/", "--method", "2", "--group", "ops"], b"")):
            subprocess.run([umadmin, "--data-dir", cls.data, *args], input=stdin, check=True,
                           stdout=subprocess.DEVNULL)

    def test_verified_user_reaches_the_program(self):
        good = b"Authorization: Basic " + base64.b64encode(b"olga:secret") + b"\r\n"
        env = self.info(b"?REMOTE_USER=admin", good)["env"]
        self.assertEqual(env["REMOTE_USER"], "olga")
        self.assertEqual(env["AUTH_TYPE"].lower(), "basic")
        self.assertNotIn("HTTP_AUTHORIZATION", env)
        # Wrong credentials never start the program at all.
        bad = b"Authorization: Basic " + base64.b64encode(b"admin:guess") + b"\r\n"
        lines, _ = split(self.get(b"/cgi-bin/info.py", bad))
        self.assertIn(" 401 ", lines[0])


if __name__ == "__main__":
    AGENT = os.path.abspath(sys.argv.pop(1))
    unittest.main()
