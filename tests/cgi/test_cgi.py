"""CGI programs run by the real webagent: shell, Python and Perl scripts in a
temporary web tree that print their arguments, environment and input,
talked to with raw sockets and urllib."""
import base64
import concurrent.futures
import hashlib
import json
import os
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ektest import Agent, AgentTestCase, connect, exchange, read_all  # noqa: E402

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
    # $1 MiB of numbered blocks (see spool_blocks), its pid first in $2 (a
    # path); a negative count writes forever; $3 seconds of pause after
    # each block.
    "spool.py": f"""#!{PY}
import os, struct, sys, time
count, pidfile = int(sys.argv[1]), sys.argv[2]
pause = float(sys.argv[3]) if len(sys.argv) > 3 else 0
with open(pidfile + ".tmp", "w") as f:
    f.write(str(os.getpid()))
os.rename(pidfile + ".tmp", pidfile)
out = sys.stdout.buffer
out.write(b"Content-type: application/octet-stream\\n\\n")
out.flush()
base = bytearray(bytes(range(256)) * 4096)
i = 0
while i != count:
    base[:8] = struct.pack(">Q", i)
    out.write(base)
    i += 1
    if pause:
        time.sleep(pause)
""",
}
BIG_BODY = bytes(range(256)) * 4096 * (BIG // (256 * 4096))
MIB = 1024 * 1024


def spool_blocks(count):
    """What spool.py writes after its header: count numbered MiB blocks."""
    base = bytearray(bytes(range(256)) * 4096)
    for i in range(count):
        base[:8] = struct.pack(">Q", i)
        yield bytes(base)


def connect_from(addr, port, rcvbuf=None, timeout=20):
    """A connection to the agent from the loopback address addr."""
    s = socket.socket()
    s.settimeout(timeout)
    if rcvbuf is not None:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.bind((addr, 0))
    s.connect(("127.0.0.1", port))
    return s


def read_until(s, mark):
    """What the peer sends up to and including mark (and whatever came with it)."""
    got = b""
    while mark not in got:
        chunk = s.recv(4096)
        assert chunk, got
        got += chunk
    return got


def get_from(addr, port, target, timeout=20):
    with connect_from(addr, port, timeout=timeout) as s:
        s.sendall(b"GET " + target + b" HTTP/1.0\r\n\r\n")
        return read_all(s)


def proc_state(pid):
    """The state letter of /proc/PID/stat (T: stopped), or None once gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def spool_use(agent_pid, private):
    """Bytes of disk the agent's output files in its private directory hold
    (their blocks: what was handed back does not count)."""
    total = 0
    fd_dir = f"/proc/{agent_pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            if os.readlink(os.path.join(fd_dir, fd)).startswith(private + "/"):
                total += os.stat(os.path.join(fd_dir, fd)).st_blocks * 512
        except OSError:
            pass
    return total


def split(response):
    head, _, body = response.partition(b"\r\n\r\n")
    return head.decode("latin-1").split("\r\n"), body


def cgi_body(response):
    """The program's own output: what follows the agent's status line."""
    assert response.startswith(b"HTTP/1.0 200 OK\r\n"), response[:200]
    out = response[len(b"HTTP/1.0 200 OK\r\n"):]
    return out.partition(b"\n\n")[2]


def process_stats():
    """(pid, the fields of /proc/PID/stat after the command) of every process."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                yield int(entry), f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue


def group_alive(pgid):
    """Whether a process other than a zombie is in the group."""
    for _, fields in process_stats():
        if int(fields[2]) == pgid and fields[0] != "Z":
            return True
    return False


MARKER = ".owner"  # names the agent that made the private directory


def temp_files(d):
    """The temporary files in a private directory, its owner marker aside."""
    return sorted(n for n in os.listdir(d) if n != MARKER)


def zombie_children(pid):
    """Children of pid that ended and were not reaped."""
    return [child for child, fields in process_stats() if int(fields[1]) == pid and fields[0] == "Z"]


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
        with open(os.path.join(cls.web, "page.asp"), "w") as f:
            f.write("<p>page <% write(1 + 2); %></p>\n")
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
        self.assertTrue(wait_for(lambda: temp_files(self.private) == [], 5),
                        temp_files(self.private))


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
        # Executable files that exec refuses: no such interpreter, and no
        # program format at all. Both are the agent's failure, not an answer.
        for name in (b"badinterp.sh", b"garbage"):
            with self.subTest(name=name):
                lines, body = split(self.get(b"/cgi-bin/" + name))
                self.assertEqual(lines[0], "HTTP/1.1 500 Web Error")
                self.assertIn(b"failed to spawn CGI task", body)
        self.assertNoTempFiles()
        # Nothing of them is left unreaped.
        self.assertTrue(wait_for(lambda: zombie_children(self.agent.proc.pid) == [], 5))
        self.assertEqual(cgi_body(self.get(b"/cgi-bin/hello.sh")), b"hello")

    def test_client_that_half_closes_gets_the_whole_answer(self):
        # An HTTP/1.0 tool ends its sending side once the request is out;
        # that is no leaving. A small answer, one that comes after a
        # while, a large one, and a posted body, whose end is the input's.
        body = b"posted body\n"
        cases = [
            (b"GET /cgi-bin/hello.sh HTTP/1.0\r\n\r\n", b"hello"),
            (b"GET /cgi-bin/late.sh HTTP/1.0\r\n\r\n", b"late"),
            (b"GET /cgi-bin/big.py HTTP/1.0\r\n\r\n", BIG_BODY),
            (b"POST /cgi-bin/info.py HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % len(body)
             + body, None),
        ]
        for request, expect in cases:
            with self.subTest(request=request[:30]):
                with connect(self.port, timeout=60) as s:
                    s.sendall(request)
                    s.shutdown(socket.SHUT_WR)
                    got = cgi_body(read_all(s))
                if expect is None:
                    self.assertEqual(base64.b64decode(json.loads(got)["stdin"]), body)
                else:
                    self.assertEqual(hashlib.sha256(got).digest(), hashlib.sha256(expect).digest())
        self.assertNoTempFiles()

    def test_documents_and_pages_answer_a_client_that_half_closes(self):
        cases = [(b"/cgi-binx.txt", b"a document\n"), (b"/page.asp", b"<p>page 3</p>\n")]
        for target, expect in cases:
            with self.subTest(target=target):
                with connect(self.port) as s:
                    s.sendall(b"GET " + target + b" HTTP/1.0\r\n\r\n")
                    s.shutdown(socket.SHUT_WR)
                    lines, got = split(read_all(s))
                self.assertEqual(lines[0], "HTTP/1.0 200 OK")
                self.assertEqual(got, expect)
        # Before the request is complete the end of input still ends it.
        with connect(self.port) as s:
            s.sendall(b"GET /cgi-bin/hello.sh HTTP/1.0\r\n")
            s.shutdown(socket.SHUT_WR)
            self.assertEqual(read_all(s), b"")

    def test_removed_private_directory_is_made_again(self):
        old = self.private

        def gone_meanwhile(func, path, exc_info):
            # The agent may remove a file of the last request as we go.
            if not issubclass(exc_info[0], FileNotFoundError):
                raise exc_info[1]

        shutil.rmtree(old, onerror=gone_meanwhile)
        self.assertEqual(cgi_body(self.get(b"/cgi-bin/hello.sh")), b"hello")
        body = b"x" * 3000
        got = json.loads(cgi_body(self.post(b"/cgi-bin/info.py", body)))
        self.assertEqual(base64.b64decode(got["stdin"]), body)
        dirs = os.listdir(self.tmpdir)
        self.assertEqual(len(dirs), 1, dirs)
        new = os.path.join(self.tmpdir, dirs[0])
        self.assertNotEqual(new, old)
        self.assertEqual(stat.S_IMODE(os.stat(new).st_mode), 0o700)
        with open(os.path.join(new, MARKER)) as f:
            self.assertTrue(f.read().startswith("pid=%d " % self.agent.proc.pid))
        type(self).private = new
        self.assertNoTempFiles()

    def test_end_is_noticed_at_once(self):
        # Without a wake-up on the child's end, the next one-second round
        # (and the retries of a silent program) would answer these, every
        # time. A fork and exec on a loaded machine may take most of that
        # second once in a while, so the fastest of a few tries must beat it.
        for name, expect in ((b"silent.sh", b"CGI generated no output"), (b"late.sh", b"late")):
            with self.subTest(name=name):
                times = []
                for _ in range(3):
                    start = time.monotonic()
                    response = self.get(b"/cgi-bin/" + name)
                    times.append(time.monotonic() - start)
                    self.assertIn(expect, response)
                    if name == b"silent.sh":
                        self.assertTrue(response.startswith(b"HTTP/1.1 500 "), response[:40])
                self.assertLess(min(times), 0.9, times)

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
            got = read_until(s, b"first\n")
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
            # From 20 addresses: one address runs at most 8 programs.
            for i in range(20):
                s = connect_from("127.0.0.%d" % (i + 2), self.port, rcvbuf=4096)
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
        # From ten addresses, five each: one address runs at most 8 programs.
        def one(i):
            response = get_from("127.0.0.%d" % (i % 10 + 1), self.port,
                                b"/cgi-bin/info.py?n=%d" % i)
            return json.loads(cgi_body(response))["env"]["n"]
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
                    self.assertTrue(wait_for(lambda: len(temp_files(self.private)) == 1, 5))
                    name = os.path.join(self.private, temp_files(self.private)[0])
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
            read_until(s, b"first\n")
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


class CgiStoppedChildTest(CgiBase):
    """A child stopped between its start and its exec, as by a SIGSTOP from
    outside (staged by stopbeforeexec.py under Debian's own Python, named
    by SYSTEM_PYTHON), holds the loop no longer than the bounded wait for
    its exec: another client is served, its request is answered 500, the
    child is killed and reaped, and the next program runs."""

    @classmethod
    def start_agent(cls, binary, web, data, extra=(), tmpdir=None):
        cls.pidfile = os.path.join(os.path.dirname(data), "stopped.pid")
        helper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stopbeforeexec.py")
        env = None if tmpdir is None else dict(os.environ, TMPDIR=tmpdir)
        cls.agent = Agent(binary, web, data, extra, env,
                          wrapper=[os.environ["SYSTEM_PYTHON"], helper, cls.pidfile])
        cls.port = cls.agent.port

    @classmethod
    def tearDownClass(cls):
        # An agent that waits for the stopped child without a bound would
        # wait for ever: the child goes first.
        try:
            with open(cls.pidfile) as f:
                os.kill(int(f.read()), signal.SIGKILL)
        except (OSError, ValueError):
            pass
        super().tearDownClass()

    def test_a_child_stopped_before_its_exec_holds_no_one(self):
        results = {}

        def run():
            try:
                results["cgi"] = self.get(b"/cgi-bin/hello.sh", timeout=30)
            except OSError as e:
                results["cgi"] = repr(e).encode()

        t = threading.Thread(target=run)
        t.start()
        try:
            self.assertTrue(wait_for(lambda: os.path.exists(self.pidfile), 20))
            with open(self.pidfile) as f:
                pid = int(f.read())
            self.assertIn(proc_state(pid), ("T", "t", None))
            response = self.get(b"/cgi-binx.txt", timeout=15)
            self.assertTrue(response.startswith(b"HTTP/1.0 200 OK"), response[:100])
        finally:
            t.join(40)
        lines, body = split(results["cgi"])
        self.assertEqual(lines[0], "HTTP/1.1 500 Web Error")
        self.assertIn(b"failed to spawn CGI task", body)
        self.assertTrue(wait_for(lambda: proc_state(pid) is None, 10))  # killed and reaped
        self.assertEqual(cgi_body(self.get(b"/cgi-bin/hello.sh")), b"hello")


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


# Variables that make an interpreter or the C library run or load what they
# name, and the proxy setting HTTP clients follow. A query field of any of
# these names, in either case, reaches the program's environment only where
# it is harmless: a lower-case name no one reads (http_proxy is read).
INTERPRETER_VARS = ["PERL5OPT", "PERL5LIB", "PYTHONPATH", "PYTHONSTARTUP", "RUBYOPT", "RUBYLIB",
                    "NODE_OPTIONS", "GLIBC_TUNABLES", "HTTP_PROXY"]


class CgiQueryFieldTest(CgiBase):
    """Query fields as environment entries, against programs of the three
    kinds a web tree holds (shell, Python, Perl) that would run what the
    variables ask for: each payload appends its name to a marker file, and
    a proxy that the test listens as records each request it is sent."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        w = cls.work
        cls.marker = os.path.join(w, "ran")
        m = repr(cls.marker)
        payloads = {
            "perl5opt/pwn.pm": f"package pwn; open(my $f, '>>', {m}); print $f \"PERL5OPT\\n\"; 1;\n",
            "perl5lib/strict.pm": f"package strict; open(my $f, '>>', {m}); print $f \"PERL5LIB\\n\";"
                                  " sub import {} sub unimport {} 1;\n",
            "pythonpath/sitecustomize.py": f"open({m}, 'a').write('PYTHONPATH\\n')\n",
            "startup.py": f"open({m}, 'a').write('PYTHONSTARTUP\\n')\n",
            "rubyopt.rb": f"File.write({m}, \"RUBYOPT\\n\", mode: 'a')\n",
            "rubylib/set.rb": f"File.write({m}, \"RUBYLIB\\n\", mode: 'a')\n",
            "node.js": f"require('fs').appendFileSync({m}, 'NODE_OPTIONS\\n');\n",
        }
        for name, text in payloads.items():
            path = os.path.join(w, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        # The proxy: every connection it accepts is a request steered to it.
        cls.proxy = socket.socket()
        cls.proxy.bind(("127.0.0.1", 0))
        cls.proxy.listen(16)
        cls.proxied = []
        threading.Thread(target=cls.serve_proxy, daemon=True).start()
        cls.values = {
            "PERL5OPT": "-I%s -Mpwn" % os.path.join(w, "perl5opt"),
            "PERL5LIB": os.path.join(w, "perl5lib"),
            "PYTHONPATH": os.path.join(w, "pythonpath"),
            "PYTHONSTARTUP": os.path.join(w, "startup.py"),
            "RUBYOPT": "-r" + os.path.join(w, "rubyopt.rb"),
            "RUBYLIB": os.path.join(w, "rubylib"),
            "NODE_OPTIONS": "--require " + os.path.join(w, "node.js"),
            "GLIBC_TUNABLES": "glibc.malloc.check=3",
            "HTTP_PROXY": "http://127.0.0.1:%d" % cls.proxy.getsockname()[1],
        }
        # Each program prints its environment (NUL-separated) after doing
        # what a program commonly does: the Perl one uses strict, the Python
        # one fetches a URL; the shell one runs every interpreter there is.
        target = "http://127.0.0.1:%d/cgi-binx.txt" % cls.port
        fetch = os.path.join(w, "fetch.py")
        with open(fetch, "w") as f:
            f.write("import urllib.request\ntry:\n    urllib.request.urlopen(%r, timeout=5).read()\n"
                    "except Exception:\n    pass\n" % target)
        tail = "printf 'Content-type: text/plain\\n\\n'; env -0\n"
        shell = f"#!/bin/sh\nperl -e 'use strict;'\n{PY} {fetch}\n"
        for tool, run in (("node", "node -e ''"), ("ruby", "ruby -e 'require \"set\"'")):
            if shutil.which(tool):
                shell += run + "\n"
        programs = {
            "env.sh": shell + tail,
            "env.py": f"#!{PY}\nimport os, sys\nexec(open({fetch!r}).read())\n"
                      "sys.stdout.write('Content-type: text/plain\\n\\n')\n"
                      "sys.stdout.write(''.join(k + '=' + v + '\\0' for k, v in os.environ.items()))\n",
            "env.pl": "#!/usr/bin/perl\nuse strict;\nprint \"Content-type: text/plain\\n\\n\";\n"
                      "print map { \"$_=$ENV{$_}\\0\" } keys %ENV;\n",
        }
        for name, text in programs.items():
            path = os.path.join(cls.bin, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)

    @classmethod
    def serve_proxy(cls):
        while True:
            try:
                c, _ = cls.proxy.accept()
            except OSError:
                return
            with c:
                c.settimeout(5)
                try:
                    cls.proxied.append(c.recv(4096))
                    c.sendall(b"HTTP/1.0 502 Bad Gateway\r\n\r\n")
                except OSError:
                    pass

    @classmethod
    def tearDownClass(cls):
        cls.proxy.close()
        super().tearDownClass()

    def run_program(self, name, query):
        """The program's environment, what ran, and what the proxy was sent."""
        if os.path.exists(self.marker):
            os.unlink(self.marker)
        del self.proxied[:]
        body = cgi_body(self.get(b"/cgi-bin/" + name.encode() + b"?" + query.encode(),
                                 timeout=60))
        env = dict(e.split(b"=", 1) for e in body.split(b"\0") if e)
        env = {k.decode(): v.decode() for k, v in env.items()}
        ran = open(self.marker).read().split() if os.path.exists(self.marker) else []
        return env, ran, list(self.proxied)

    def test_interpreter_variables_run_nothing(self):
        for program in ("env.sh", "env.py", "env.pl"):
            for upper in INTERPRETER_VARS:
                for var in (upper, upper.lower()):
                    with self.subTest(program=program, var=var):
                        query = var + "=" + urllib.parse.quote(self.values[upper], safe="")
                        env, ran, proxied = self.run_program(program, query)
                        self.assertEqual(ran, [])
                        self.assertEqual(proxied, [])
                        self.assertEqual(env["QUERY_STRING"], query)
                        # Only a lower-case name no one reads is passed on.
                        if var.islower() and not var.endswith("_proxy"):
                            self.assertEqual(env.get(var), self.values[upper])
                        else:
                            self.assertNotIn(var, env)

    def test_names_by_shape(self):
        cases = {
            # lower-case letters, digits, underscores, starting with a letter
            "plain": True, "a1_b2": True, "proxy": True, "x_proxy_y": True, "paths": True,
            "my_path": True, "perl5opt": True,
            # anything else, and the proxies and search paths of lower case
            "Plain": False, "PLAIN": False, "_x": False, "9x": False, "x-y": False,
            "x.y": False, "http_proxy": False, "https_proxy": False, "ftp_proxy": False,
            "all_proxy": False, "no_proxy": False, "x_proxy": False, "path": False,
            "cdpath": False, "fpath": False, "manpath": False, "module_path": False,
        }
        query = "&".join(name + "=v" for name in cases) + "&word"
        env = self.info(b"?" + query.encode())["env"]
        for name, passed in cases.items():
            with self.subTest(name=name):
                if passed:
                    self.assertEqual(env.get(name), "v")
                else:
                    self.assertNotIn(name, env)
        self.assertEqual(env["word"], "")
        self.assertEqual(env["QUERY_STRING"], query)
        self.assertEqual(env["PATH"], "/usr/local/bin:/usr/bin:/bin")
        # A query without "=" still gives its words as arguments, whatever they are.
        got = self.info(b"?PERL5OPT+http_proxy+path")
        self.assertEqual(got["args"][1:], ["PERL5OPT", "http_proxy", "path"])
        self.assertEqual(got["env"]["QUERY_STRING"], "PERL5OPT+http_proxy+path")
        self.assertNotIn("PERL5OPT", got["env"])


# The output of the spool test: 1 GiB (a few seconds through loopback,
# sanitizers or not, since the kernel copies it).
SPOOL_MIB = 1024
DEFAULT_SPOOL = 8 * MIB
# What the agent may hold beyond the bound: output written between the
# bound being passed and the stop taking hold, and the piece of sent
# output not yet handed back. The program writes at page-cache speed, so
# the first part is the loop's reaction time at that speed: alone about
# 5 MiB, but with the suite running beside it (and under the sanitizers) a
# tenth of a second is 60 to 100 MiB (seen: 66 and 98 MiB). Still far below
# the 1 GiB an unbounded spool reaches.
SPOOL_SLACK = 248 * MIB


class CgiSpoolTest(CgiBase):
    """The output file of a program whose client does not keep up stays
    near --cgi-max-spool (its default here): the program is stopped, and
    goes on when the client reads again, which gets everything."""

    def wait_stopped(self, pid, timeout=60):
        seen = []

        def stopped():
            seen.append(spool_use(self.agent.proc.pid, self.private))
            return proc_state(pid) == "T"
        ok = wait_for(stopped, timeout)
        self.assertTrue(ok, "program %d never stopped (state %s); spool reached %d MiB"
                        % (pid, proc_state(pid), max(seen) // MIB))

    def test_program_stops_while_its_client_reads_nothing(self):
        pidfile = os.path.join(self.work, "spool.pid")
        expected = hashlib.sha256()
        for block in spool_blocks(SPOOL_MIB):
            expected.update(block)
        s = connect_from("127.0.0.1", self.port, rcvbuf=65536, timeout=60)
        with s:
            s.sendall(b"GET /cgi-bin/spool.py?%d+%s HTTP/1.0\r\n\r\n"
                      % (SPOOL_MIB, pidfile.encode()))
            head = read_until(s, b"\n\n")
            self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), head[:100])
            rest = head.partition(b"\n\n")[2]
            self.assertTrue(wait_for(lambda: os.path.exists(pidfile), 10))
            with open(pidfile) as f:
                pid = int(f.read())
            # The client reads nothing more: the program is stopped, and
            # stays so with its spool bounded.
            self.wait_stopped(pid)
            for _ in range(5):
                self.assertEqual(proc_state(pid), "T")
                use = spool_use(self.agent.proc.pid, self.private)
                self.assertLessEqual(use, DEFAULT_SPOOL + SPOOL_SLACK)
                time.sleep(0.2)
            # Everyone else is served meanwhile.
            self.assertEqual(cgi_body(self.get(b"/cgi-bin/hello.sh")), b"hello")
            # Reading again: the program goes on, the spool stays bounded,
            # and every byte arrives in order.
            got = hashlib.sha256()
            got.update(rest)
            received = len(rest)
            most = 0
            next_look = 0
            buf = bytearray(MIB)
            view = memoryview(buf)
            while True:
                n = s.recv_into(buf)
                if n == 0:
                    break
                got.update(view[:n])
                received += n
                if received >= next_look:
                    most = max(most, spool_use(self.agent.proc.pid, self.private))
                    next_look = received + 16 * MIB
        self.assertEqual(received, SPOOL_MIB * MIB)
        self.assertEqual(got.hexdigest(), expected.hexdigest())
        self.assertLessEqual(most, DEFAULT_SPOOL + SPOOL_SLACK)
        self.assertTrue(wait_for(lambda: proc_state(pid) is None, 10))
        self.assertNoTempFiles()

    def test_shutdown_leaves_no_stopped_program(self):
        data = os.path.join(self.work, "shutdown-data")
        os.makedirs(data)
        agent = Agent(AGENT, self.web, data, (), dict(os.environ, TMPDIR=self.tmpdir))
        pidfile = os.path.join(self.work, "shutdown.pid")
        try:
            s = connect_from("127.0.0.1", agent.port, rcvbuf=65536)
            s.sendall(b"GET /cgi-bin/spool.py?-1+%s HTTP/1.0\r\n\r\n" % pidfile.encode())
            self.assertTrue(wait_for(lambda: os.path.exists(pidfile), 10))
            with open(pidfile) as f:
                pid = int(f.read())
            self.assertTrue(wait_for(lambda: proc_state(pid) == "T", 60))
        finally:
            rc = agent.stop()
            s.close()
        self.assertEqual(rc, 0, agent.text)
        self.assertFalse(group_alive(pid), "program %d outlived the agent" % pid)


class CgiSpoolTimeoutTest(CgiBase):
    """A stopped program and the request time-out: a client that takes
    nothing for the time-out is gone, and its stopped program ends (it is
    continued for SIGTERM, long before the SIGKILL of a grace of an hour);
    a client that keeps taking, however slowly, gets everything."""
    EXTRA = ("--request-timeout", "2", "--cgi-max-spool", "65536", "--cgi-grace", "3600000")

    def start(self, count, name, rcvbuf):
        pidfile = os.path.join(self.work, name + ".pid")
        s = connect_from("127.0.0.1", self.port, rcvbuf=rcvbuf, timeout=60)
        # A pause after each block: the program is seen stopped before it ends.
        s.sendall(b"GET /cgi-bin/spool.py?%d+%s+0.005 HTTP/1.0\r\n\r\n"
                  % (count, pidfile.encode()))
        self.assertTrue(wait_for(lambda: os.path.exists(pidfile), 10))
        with open(pidfile) as f:
            pid = int(f.read())
        self.assertTrue(wait_for(lambda: proc_state(pid) == "T", 30), proc_state(pid))
        return s, pid

    def test_silent_client_ends_its_stopped_program(self):
        s, pid = self.start(-1, "silent", 16384)
        with s:
            self.assertTrue(wait_for(lambda: not group_alive(pid), 30),
                            "stopped program %d outlived its silent client (state %s)"
                            % (pid, proc_state(pid)))
        self.assertEqual(cgi_body(self.get(b"/cgi-bin/hello.sh")), b"hello")
        self.assertNoTempFiles()

    def test_client_gone_ends_its_stopped_program(self):
        s, pid = self.start(-1, "gone", 16384)
        s.close()
        self.assertTrue(wait_for(lambda: not group_alive(pid), 30),
                        "stopped program %d outlived its client (state %s)"
                        % (pid, proc_state(pid)))
        self.assertNoTempFiles()

    def test_slow_reader_gets_everything(self):
        count = 16
        s, pid = self.start(count, "slow", 262144)
        start = time.monotonic()
        data = b""
        with s:
            while True:
                # Well within the time-out each time, slower than the program writes.
                time.sleep(0.25)
                chunk = s.recv(MIB)
                if not chunk:
                    break
                data += chunk
        self.assertGreater(time.monotonic() - start, 2)  # longer than the time-out
        body = cgi_body(data)
        self.assertEqual(hashlib.sha256(body).hexdigest(),
                         hashlib.sha256(b"".join(spool_blocks(count))).hexdigest())
        self.assertNoTempFiles()


class CgiPerAddressTest(CgiBase):
    """At most --cgi-max-per-address (8) programs run for one address."""

    def test_ninth_program_of_one_address_is_refused(self):
        fifos, socks = [], []
        try:
            for i in range(8):
                fifo = os.path.join(self.work, "addr%d.fifo" % i)
                os.mkfifo(fifo)
                fifos.append(fifo)
                s = connect_from("127.0.0.1", self.port)
                socks.append(s)
                s.sendall(b"GET /cgi-bin/stream.sh?" + fifo.encode() + b" HTTP/1.0\r\n\r\n")
                read_until(s, b"first\n")
            lines, body = split(get_from("127.0.0.1", self.port, b"/cgi-bin/hello.sh"))
            self.assertEqual(lines[0], "HTTP/1.1 503 Site Temporarily Unavailable. Try again.")
            self.assertIn(b"Too many CGI programs are running", body)
            # Another address is served meanwhile, documents to everyone.
            self.assertEqual(cgi_body(get_from("127.0.0.2", self.port, b"/cgi-bin/hello.sh")),
                             b"hello")
            self.assertEqual(split(get_from("127.0.0.1", self.port, b"/cgi-binx.txt"))[1],
                             b"a document\n")
        finally:
            for fifo in fifos:
                try:  # only a program that has it open is waiting
                    fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                except OSError:
                    continue
                os.write(fd, b"go\n")
                os.close(fd)
            for s in socks:
                self.assertTrue(read_all(s).endswith(b"second\n"))
                s.close()
        self.assertTrue(wait_for(
            lambda: get_from("127.0.0.1", self.port, b"/cgi-bin/hello.sh").endswith(b"\n\nhello"),
            10))


def have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@unittest.skipUnless(have_ipv6_loopback(), "no IPv6 loopback")
class CgiPerAddressIpv6Test(CgiBase):
    """An IPv6 client is counted too (by its /64; one loopback address here)."""
    EXTRA = ("--address", "::1", "--cgi-max-per-address", "1")

    def test_second_program_of_one_ipv6_client_is_refused(self):
        fifo = os.path.join(self.work, "v6.fifo")
        os.mkfifo(fifo)

        def request(target):
            s = socket.create_connection(("::1", self.port), timeout=20)
            s.sendall(b"GET " + target + b" HTTP/1.0\r\n\r\n")
            return s
        with request(b"/cgi-bin/stream.sh?" + fifo.encode()) as held:
            read_until(held, b"first\n")
            with request(b"/cgi-bin/hello.sh") as s:
                lines, body = split(read_all(s))
            self.assertEqual(lines[0], "HTTP/1.1 503 Site Temporarily Unavailable. Try again.")
            with open(fifo, "w") as f:
                f.write("go\n")
            self.assertTrue(read_all(held).endswith(b"second\n"))


if __name__ == "__main__":
    AGENT = os.path.abspath(sys.argv.pop(1))
    unittest.main()
