"""The installed tree and the Debian package, as an administrator gets them:
cmake --install under a scratch prefix and under a staged /usr (DESTDIR),
the generated units and their security rating, the package's contents, and
both daemons run from each installed tree and stopped with SIGTERM.

    test_install.py GROUP BUILD_DIR CMAKE CPACK
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ektest import free_port  # noqa: E402

BUILD = CMAKE = CPACK = None
WAIT = 30
PROGRAMS = ["ejeval", "ekipmquery", "ekipmsvc", "ekreg", "umadmin", "webagent"]
LIBRARIES = ["libekipmapi.so.1", "libeknidapi.so.1", "libmmcapi.so.1"]
# The agent's crypto module, in a folder of its own under the library one.
MODULE = "ekagent/webagent-crypto.so"
WEB = ["demo.asp", "home.asp", "style.css"]
UNITS = ["ekipmsvc.service", "webagent.service"]


def cache(name):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(r"%s:\w+=(.*)$" % re.escape(name), line)
            if m:
                return m.group(1)
    return None


def clean_env():
    """No help from the build tree: the installed programs must find their own."""
    env = dict(os.environ)
    for name in ("LD_LIBRARY_PATH", "EKIPM_SIM_CONFIG", "EKIPM_SIM_TRACE", "EK_PLATFORM_SUPPORTED"):
        env.pop(name, None)
    return env


def runpath(binary):
    out = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True).stdout
    m = re.search(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[(.*)\]", out)
    return m.group(1) if m else None


def unit_value(path, key):
    with open(path) as f:
        return [line.split("=", 1)[1].strip() for line in f if line.startswith(key + "=")]


class TreeRun:
    """Both daemons from an installed tree, the way its units start them."""

    def __init__(self, test, root, bindir, unitdir):
        self.test = test
        self.root = root  # "" or the scratch root the tree's paths live under
        self.bindir = bindir
        self.unitdir = unitdir
        self.work = tempfile.mkdtemp(prefix="ekinstrun")
        test.addCleanup(shutil.rmtree, self.work, True)

    def unit_command(self, unit):
        cmd = unit_value(os.path.join(self.unitdir, unit), "ExecStart")
        self.test.assertEqual(len(cmd), 1)
        return cmd[0].split()

    def provision(self, env):
        """The agent unit's umadmin step, on the test's data directory
        instead of /var/bcp; the administrator's password. A second run
        changes nothing."""
        steps = [c for c in unit_value(os.path.join(self.unitdir, "webagent.service"),
                                       "ExecStartPre") if "/umadmin " in c]
        self.test.assertEqual(len(steps), 1)
        cmd = [self.root + a if i == 0 else a.replace("/var/bcp", self.work)
               for i, a in enumerate(steps[0].split())]
        pwfile = os.path.join(self.work, "admin-password")
        r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=WAIT)
        self.test.assertEqual(r.returncode, 0, r.stderr)
        self.test.assertIn(pwfile, r.stdout)
        self.test.assertEqual(os.stat(pwfile).st_mode & 0o777, 0o600)
        with open(pwfile) as f:
            password = f.read()
        with open(os.path.join(self.work, "umconfig.txt"), "rb") as f:
            data = f.read()
        r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=WAIT)
        self.test.assertEqual(r.returncode, 0, r.stderr)
        with open(pwfile) as f, open(os.path.join(self.work, "umconfig.txt"), "rb") as g:
            self.test.assertEqual((f.read(), g.read()), (password, data))
        return password.strip()

    def run(self):
        env = clean_env()
        password = self.provision(env)
        pipe = os.path.join(self.work, "pipe.in")
        svc_cmd = self.unit_command("ekipmsvc.service")
        self.test.assertEqual(svc_cmd[1:], ["--foreground"])
        svc = subprocess.Popen([self.root + svc_cmd[0], "--foreground", "--pipe", pipe], env=env,
                               stderr=subprocess.PIPE, text=True)
        agent_cmd = self.unit_command("webagent.service")
        args = [self.root + agent_cmd[0]]
        for i, a in enumerate(agent_cmd[1:], 1):
            prev = agent_cmd[i - 1]
            # The unit's paths, under the scratch root; the data directory is
            # the test's own instead of /var/bcp.
            args.append(self.root + a if prev in ("--web-root", "--config")
                        else self.work if prev == "--data-dir" else a)
        # The installed configuration serves HTTPS on 443 and redirects
        # plain HTTP; free ports stand in for both, given on the command
        # line, which wins over the file.
        tls = free_port()
        agent = subprocess.Popen(args + ["--port", str(free_port()), "--tls-port", str(tls),
                                         "--registry", os.path.join(self.work, "registry.ini")],
                                 env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            self.test.assertEqual(svc.stderr.readline(), "ekipmsvc: serving requests on %s\n" % pipe)
            q = subprocess.run([os.path.join(self.bindir, "ekipmquery"), "--pipe", pipe, "system"],
                               env=env, capture_output=True, text=True, timeout=WAIT)
            self.test.assertEqual(q.returncode, 0, q.stderr)
            self.test.assertIn("status: SVC_OK", q.stdout)
            port = None
            for line in iter(agent.stderr.readline, ""):
                m = re.match(r"webagent: listening on \S+:(\d+)", line)
                if m:
                    port = int(m.group(1))
                    break
            self.test.assertIsNotNone(port, "the installed agent did not start")
            # Plain HTTP is sent to HTTPS, which serves the pages with the
            # certificate the agent made in its data directory.
            r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
                                "http://127.0.0.1:%d/home.asp" % port], capture_output=True, text=True,
                               timeout=WAIT)
            self.test.assertRegex(r.stdout, r"^30[12] https://[^/]+:%d/home\.asp$" % tls)
            # Provisioned before its first request: over HTTPS the management
            # pages ask for the administrator's password, and take it.
            for auth, status in (([], "401"), (["--digest", "-u", "admin:" + password], "200")):
                r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", *auth, "--cacert",
                                    os.path.join(self.work, "webagent-tls.crt"), "--resolve",
                                    "localhost:%d:127.0.0.1" % tls, "https://localhost:%d/home.asp" % tls],
                                   capture_output=True, text=True, timeout=WAIT)
                self.test.assertEqual(r.stdout, status)
        finally:
            for p in (agent, svc):
                if p.poll() is None:
                    p.send_signal(signal.SIGTERM)
            for p in (agent, svc):
                try:
                    p.wait(timeout=WAIT)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
                p.stderr.close()
        self.test.assertEqual((agent.returncode, svc.returncode), (0, 0))
        self.test.assertFalse(os.path.exists(pipe))


class InstallTests(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="ekinst")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.libdir = cache("CMAKE_INSTALL_LIBDIR")

    def install(self, prefix, destdir=None):
        env = clean_env()
        if destdir is not None:
            env["DESTDIR"] = destdir
        r = subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix], env=env,
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def check_tree(self, top, prefix):
        """Everything in its place under top, the units naming prefix."""
        for p in PROGRAMS:
            path = os.path.join(top, "bin", p)
            self.assertTrue(os.access(path, os.X_OK), path)
            if shutil.which("readelf"):
                self.assertEqual(runpath(path), "$ORIGIN/../" + self.libdir, p)
        for lib in LIBRARIES + [MODULE]:
            self.assertTrue(os.path.exists(os.path.join(top, self.libdir, lib)), lib)
        for page in WEB:
            self.assertTrue(os.path.isfile(os.path.join(top, "share/ekagent/web", page)), page)
        unitdir = os.path.join(top, "lib/systemd/system")
        self.assertEqual(sorted(os.listdir(unitdir)), UNITS)
        confdir = "/etc/ekagent" if prefix == "/usr" else prefix + "/etc/ekagent"
        self.assertEqual(unit_value(os.path.join(unitdir, "webagent.service"), "ExecStart"),
                         ["%s/bin/webagent --foreground --config %s/webagent.conf "
                          "--web-root %s/share/ekagent/web --data-dir /var/bcp"
                          % (prefix, confdir, prefix)])
        # The configuration file as shipped: HTTPS on 443, plain HTTP redirected.
        conf = os.path.join(os.path.dirname(top) + confdir if prefix == "/usr" else top + "/etc/ekagent",
                            "webagent.conf")
        with open(conf) as f:
            active = [l.strip() for l in f if l.strip() and not l.startswith("#")]
        self.assertEqual(active, ["tls-port 443", "https-only", "login-page"])
        self.assertEqual(unit_value(os.path.join(unitdir, "ekipmsvc.service"), "ExecStart"),
                         ["%s/bin/ekipmsvc --foreground" % prefix])
        for unit in UNITS:
            self.assertEqual(unit_value(os.path.join(unitdir, unit), "Restart"), ["on-failure"])
            # Started when it serves, not when it was forked.
            self.assertEqual(unit_value(os.path.join(unitdir, unit), "Type"), ["notify"])
        # The agent starts after the sensor service.
        agent = os.path.join(unitdir, "webagent.service")
        self.assertIn("%s/bin/umadmin --data-dir /var/bcp init admin --if-empty --password-file "
                      "/var/bcp/admin-password" % prefix, unit_value(agent, "ExecStartPre"))
        self.assertIn("ekipmsvc.service", unit_value(agent, "After")[0].split())
        self.assertEqual(unit_value(agent, "Wants"), ["ekipmsvc.service"])
        return unitdir

    def test_scratch_prefix(self):
        prefix = os.path.join(self.scratch, "opt")
        self.install(prefix)
        unitdir = self.check_tree(prefix, prefix)
        TreeRun(self, "", os.path.join(prefix, "bin"), unitdir).run()

    def test_staged_usr(self):
        self.install("/usr", destdir=self.scratch)
        top = os.path.join(self.scratch, "usr")
        unitdir = self.check_tree(top, "/usr")
        TreeRun(self, self.scratch, os.path.join(top, "bin"), unitdir).run()

    def test_units_are_rated_below_five(self):
        analyze = shutil.which("systemd-analyze")
        self.assertIsNotNone(analyze, "systemd-analyze is missing (package systemd)")
        self.install("/usr", destdir=self.scratch)
        for name in ("webagent.service", "ekipmsvc.service"):
            unit = os.path.join(self.scratch, "usr/lib/systemd/system", name)
            r = subprocess.run([analyze, "security", "--offline=yes", "--threshold=49", unit],
                               capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            level = float(re.search(r"Overall exposure level for %s: ([\d.]+)" % re.escape(name),
                                    r.stdout).group(1))
            print("systemd-analyze security: %s %.1f" % (name, level))
            self.assertLess(level, 5, name)

    def test_usr_prefix_uses_the_multiarch_library_directory(self):
        # Configuring only: a tree for /usr puts its libraries, and its run
        # path, in the same multiarch directory.
        tree = os.path.join(self.scratch, "cfg")
        r = subprocess.run([CMAKE, "-S", cache("CMAKE_HOME_DIRECTORY"), "-B", tree,
                            "-DCMAKE_INSTALL_PREFIX=/usr", "-DEK_TESTS=OFF"],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(os.path.join(tree, "CMakeCache.txt")) as f:
            libdir = re.search(r"^CMAKE_INSTALL_LIBDIR:\w+=(.*)$", f.read(), re.M).group(1)
        with open(os.path.join(tree, "webserver", "cmake_install.cmake")) as f:
            script = f.read()
        if os.path.exists("/etc/debian_version"):
            self.assertRegex(libdir, r"^lib/\w+-linux-gnu\w*$")
        self.assertIn('NEW_RPATH "\\$ORIGIN/../%s"' % libdir, script)
        with open(os.path.join(tree, "platform", "cmake_install.cmake")) as f:
            self.assertIn("/" + libdir + '"', f.read().replace("${CMAKE_INSTALL_PREFIX}", ""))


class PackageTests(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="ekpkg")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def test_package_contents_and_a_run_from_a_scratch_root(self):
        out = os.path.join(self.scratch, "out")
        r = subprocess.run([CPACK, "-G", "DEB", "-B", out, "--config", os.path.join(BUILD, "CPackConfig.cmake")],
                           env=clean_env(), capture_output=True, text=True, timeout=240)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        self.assertEqual(len(debs), 1, os.listdir(out))
        deb = os.path.join(out, debs[0])
        self.assertRegex(debs[0], r"^ekagent_\d+\.\d+\.\d+_\w+\.deb$")

        contents = subprocess.run(["dpkg-deb", "--contents", deb], capture_output=True, text=True,
                                  check=True).stdout
        print(contents)
        paths = {line.split()[5].rstrip("/") for line in contents.splitlines()}
        libdir = cache("CMAKE_INSTALL_LIBDIR")
        expected = {"./usr/bin/" + p for p in PROGRAMS} | {"./usr/%s/%s" % (libdir, lib) for lib in LIBRARIES + [MODULE]} \
            | {"./usr/share/ekagent/web/" + w for w in WEB} | {"./usr/lib/systemd/system/" + u for u in UNITS} \
            | {"./etc/ekagent/webagent.conf"}
        self.assertEqual(expected - paths, set())
        # Nothing of the build: no static libraries, headers, tests or benchmarks.
        self.assertEqual([p for p in paths if re.search(r"\.(a|h)$|test|bench|fifoecho", p)], [])
        # Owned by root, whoever built it.
        self.assertTrue(all(" root/root " in line for line in contents.splitlines()))
        # No maintainer scripts, so installing into another root runs nothing.
        control = subprocess.run(["dpkg-deb", "--ctrl-tarfile", deb], capture_output=True, check=True).stdout
        listing = subprocess.run(["tar", "-t"], input=control, capture_output=True, check=True).stdout.decode()
        self.assertEqual(sorted(n.strip("./") for n in listing.split() if n.strip("./")),
                         ["conffiles", "control", "md5sums"])
        conffiles = subprocess.run(["tar", "-xO", "./conffiles"], input=control, capture_output=True,
                                   check=True).stdout
        self.assertEqual(conffiles, b"/etc/ekagent/webagent.conf\n")
        self.assertEqual(subprocess.run(["dpkg-deb", "-f", deb, "Package"], capture_output=True, text=True,
                                        check=True).stdout, "ekagent\n")
        # Every library the programs load that the package does not bring
        # itself comes from a package it depends on.
        depends = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], capture_output=True, text=True,
                                 check=True).stdout
        named = {d.strip().split()[0] for d in depends.split(",") if d.strip()}
        unpacked = os.path.join(self.scratch, "unpacked")
        subprocess.run(["dpkg-deb", "-x", deb, unpacked], check=True)
        own = {os.path.basename(p) for p in paths}
        needed = set()
        loaded = [os.path.join(unpacked, "usr/bin", p) for p in os.listdir(os.path.join(unpacked, "usr/bin"))]
        for path in loaded + [os.path.join(unpacked, "usr", libdir, MODULE)]:
            dyn = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
            needed |= set(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dyn))
        # The sanitizer build's own run-time is no dependency of a package.
        needed = {n for n in needed if not re.match(r"lib(a|ub|l|t)san\.", n)}
        for soname in sorted(needed - own):
            owner = subprocess.run(["dpkg", "-S", "*/" + soname], capture_output=True, text=True)
            if owner.returncode != 0:
                continue  # not from a package on this machine
            pkgs = {line.split(":")[0] for line in owner.stdout.splitlines()}
            with self.subTest(soname=soname):
                self.assertTrue(pkgs & named, "%s (from %s) is not in Depends: %s" % (soname, pkgs, depends))

        root = os.path.join(self.scratch, "root")
        for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/log"):
            os.makedirs(os.path.join(root, d))
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
        args = ["dpkg", "--root=" + root, "--force-depends", "--log=/dev/null", "-i", deb]
        if os.geteuid() != 0:
            args.insert(1, "--force-not-root")
        r = subprocess.run(args, capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        TreeRun(self, root, os.path.join(root, "usr/bin"), os.path.join(root, "usr/lib/systemd/system")).run()


if __name__ == "__main__":
    group = sys.argv.pop(1)
    BUILD, CMAKE, CPACK = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main(defaultTest=group, verbosity=2)
