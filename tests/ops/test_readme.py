"""The README's commands, run as a new user would: every command of the
Quick start and of the Installing section's blocks that can run here, in a
copy of the source tree and a scratch prefix.

Each command the README shows must be known to this test: run (with the
scratch paths put in for the system's), or skipped for a stated reason. A
command added to the README and not here fails the test, so the two cannot
drift apart.

usage: test_readme.py SOURCE_DIR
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

SOURCE = None
WAIT = 600


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def readme_commands(text):
    """The indented blocks' lines of the Quick start and Installing sections."""
    sections = re.split(r"^## ", text, flags=re.M)
    wanted = [s for s in sections if s.startswith("Quick start") or s.startswith("Installing")]
    commands = []
    for section in wanted:
        for block in re.findall(r"(?:^\n)((?:    \S.*\n)+)", section, re.M):
            commands.extend(line[4:].rstrip() for line in block.splitlines())
    return commands


# Commands that do not run here, and why.
SKIPPED = {
    "./scripts/test": "this test is part of that run",
    "systemctl enable --now ekipmsvc webagent": "no service manager runs here",
    "journalctl -u webagent -u ekipmsvc": "no journal here",
    "sudo systemctl enable --now ekipmsvc webagent": "no service manager runs here",
    "sudo systemctl restart webagent": "no service manager runs here",
    "sudo systemctl disable --now webagent ekipmsvc": "no service manager runs here",
}


class ReadmeTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="readme-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.src = os.path.join(self.tmp, "src")
        files = subprocess.run(["git", "-C", SOURCE, "ls-files", "-co", "--exclude-standard", "-z"],
                               capture_output=True, check=True).stdout.split(b"\0")
        for name in filter(None, files):
            name = name.decode()
            if name.startswith("build"):
                continue
            source = os.path.join(SOURCE, name)
            if not os.path.isfile(source):
                continue  # deleted in the work tree
            target = os.path.join(self.src, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(source, target)
        self.prefix = os.path.join(self.tmp, "usr")  # stands for /usr
        self.conf = os.path.join(self.prefix, "etc", "ekagent", "webagent.conf")
        self.data = os.path.join(self.tmp, "var", "bcp")  # stands for /var/bcp
        os.makedirs(self.data)
        self.env = dict(os.environ)
        for name in ("DESTDIR", "CMAKE_GENERATOR", "MAKEFLAGS"):
            self.env.pop(name, None)

    def sh(self, command, stdin=None, cwd=None):
        r = subprocess.run(["bash", "-c", command], cwd=cwd or self.src, env=self.env, input=stdin,
                           capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(r.returncode, 0, "%s\n%s%s" % (command, r.stdout, r.stderr))
        return r.stdout

    def demo(self):
        # Its HTTPS port is taken: the demo moves on to the next, as for HTTP.
        busy = socket.socket()
        self.addCleanup(busy.close)
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        taken = busy.getsockname()[1]
        env = dict(self.env, PORT=str(free_port()), TLS_PORT=str(taken))
        p = subprocess.Popen(["./scripts/demo"], cwd=self.src, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, start_new_session=True)
        seen = []
        try:
            deadline = time.monotonic() + WAIT
            for line in p.stdout:
                seen.append(line)
                if line.startswith("web agent: http") or time.monotonic() > deadline:
                    break
            url = re.search(r"web agent: (http://\S+/)", "".join(seen))
            self.assertIsNotNone(url, "".join(seen))
            code = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url.group(1)],
                                  capture_output=True, text=True, timeout=60).stdout
            self.assertIn(code, ("200", "302"))
            tls = re.search(r"and https://127\.0\.0\.1:(\d+)/", "".join(seen))
            self.assertIsNotNone(tls, "".join(seen))
            self.assertNotEqual(int(tls.group(1)), taken)
            code = subprocess.run(["curl", "-s", "-k", "-o", "/dev/null", "-w", "%{http_code}",
                                   "https://127.0.0.1:%s/" % tls.group(1)],
                                  capture_output=True, text=True, timeout=60).stdout
            self.assertIn(code, ("200", "302"))
        finally:
            os.killpg(p.pid, signal.SIGINT)
            try:
                p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
            p.stdout.close()

    def here(self, command):
        """The command with the scratch places for the system's."""
        command = re.sub(r"\s+#.*$", "", command)
        command = re.sub(r"^sudo ", "", command)
        command = command.replace("/etc/ekagent", os.path.dirname(self.conf))
        command = command.replace("/var/bcp", self.data)
        command = re.sub(r"^umadmin ", os.path.join(self.prefix, "bin", "umadmin") + " ", command)
        return command

    def test_every_command_runs_or_says_why_not(self):
        with open(os.path.join(SOURCE, "README.md")) as f:
            commands = readme_commands(f.read())
        self.assertIn("./scripts/demo", commands)
        ran, skipped = [], []
        for shown in commands:
            command = re.sub(r"\s+#.*$", "", shown)
            with self.subTest(command=command):
                if command in SKIPPED:
                    skipped.append(command)
                    continue
                ran.append(command)
                if command == "./scripts/demo":
                    self.demo()
                elif command.startswith("cmake -S . -B build"):
                    self.sh(command)
                elif command.startswith("cmake --build build"):
                    self.sh(command)
                elif command == "sudo cmake --install build":
                    # The scratch prefix stands for /usr.
                    self.sh("cmake --install build --prefix " + self.prefix)
                    for p in ("bin/webagent", "bin/ekipmsvc", "bin/umadmin",
                              "lib/systemd/system/webagent.service", "share/ekagent/web/home.asp"):
                        self.assertTrue(os.path.exists(os.path.join(self.prefix, p)), p)
                    self.assertTrue(os.path.isfile(self.conf))
                elif command.startswith("cd build && cpack -G DEB"):
                    self.sh(command)
                    self.assertTrue([f for f in os.listdir(os.path.join(self.src, "build"))
                                     if f.endswith(".deb")])
                elif re.match(r"sudo umadmin --data-dir /var/bcp (init|passwd) admin", command):
                    out = self.sh(self.here(command), stdin="readme-pw-1\n")
                    self.assertTrue(out)
                elif command.startswith("sudoedit /etc/ekagent/webagent.conf"):
                    # The edit the comment suggests, then the agent reads it.
                    with open(self.conf, "a") as f:
                        f.write("port 8080\ntls-port 8443\n")
                    self.sh("%s --config %s --help" % (os.path.join(self.prefix, "bin", "webagent"),
                                                       self.conf))
                elif command.startswith("sudo xargs rm -f < build/install_manifest.txt"):
                    # Only ever removes what lies in the scratch prefix.
                    with open(os.path.join(self.src, "build", "install_manifest.txt")) as f:
                        listed = f.read().split()
                    self.assertTrue(listed)
                    outside = [p for p in listed if not p.startswith(self.prefix + "/")]
                    self.assertEqual(outside, [], "the list names files outside the scratch prefix")
                    self.sh(self.here(command))
                    left = [p for p in ("bin/webagent", "bin/umadmin", "lib/systemd/system/webagent.service",
                                        "share/ekagent/web/home.asp")
                            if os.path.exists(os.path.join(self.prefix, p))]
                    self.assertEqual(left, [])
                elif command in ("sudo rm -rf /etc/ekagent", "sudo rm -rf /var/bcp"):
                    self.sh(self.here(command))
                    self.assertFalse(os.path.exists(self.here(command).split()[-1]))
                else:
                    self.fail("a README command this test does not know: " + command)
        print("ran %d README commands; skipped %s" % (len(ran), sorted(set(skipped))))


if __name__ == "__main__":
    SOURCE = sys.argv.pop(1)
    unittest.main(verbosity=2)
