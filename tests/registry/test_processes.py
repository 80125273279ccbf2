"""Real processes over one registry file: concurrent writers, a lock held
by another process, a holder that dies, and readers racing the swap.

usage: test_processes.py EKREG REGPROBE
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

EKREG = REGPROBE = None
WAIT = 60  # generous bound for any child under the sanitizers


class RegistryProcesses(unittest.TestCase):
    def setUp(self):
        # The directory's unique name is also the file's, so the lock file
        # /tmp/<name>_SEM belongs to this test alone.
        self.dir = tempfile.mkdtemp(prefix="ekregproc")
        self.name = os.path.basename(self.dir)
        self.path = os.path.join(self.dir, self.name + ".ini")
        self.lock = os.path.join("/tmp", self.name + "_SEM")
        self.children = []

    def tearDown(self):
        for child in self.children:
            if child.poll() is None:
                child.kill()
            child.wait()
        shutil.rmtree(self.dir, ignore_errors=True)
        if os.path.exists(self.lock):
            os.unlink(self.lock)

    def ekreg(self, *args):
        return subprocess.run([EKREG, "--file", self.path, *args], capture_output=True, timeout=WAIT)

    def content(self):
        with open(self.path, "rb") as f:
            return f.read()

    def hold_lock(self):
        holder = subprocess.Popen([REGPROBE, "hold", self.path], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.children.append(holder)
        self.assertEqual(holder.stdout.readline(), b"held\n")
        return holder

    def test_get_and_set_through_ekreg(self):
        self.assertEqual(self.ekreg("set", "SOFTWARE\\Ekvaldt\\Brindlecap=portnum", "280").returncode, 0)
        self.assertEqual(self.ekreg("set", "--hex", "S=bin", "00ff7f").returncode, 0)
        self.assertEqual(self.content(),
                         b"\r\n[SOFTWARE\\Ekvaldt\\Brindlecap]\r\nportnum=c(3)280\r\n\r\n[S]\r\nbin=b(3)00FF7F\r\n")
        got = self.ekreg("get", "SOFTWARE\\Ekvaldt\\Brindlecap=portnum")
        self.assertEqual((got.returncode, got.stdout), (0, b"280\n"))
        got = self.ekreg("get", "S=bin")
        self.assertEqual((got.returncode, got.stdout), (0, b"00FF7F\n"))
        got = self.ekreg("get", "--raw", "S=bin")
        self.assertEqual((got.returncode, got.stdout), (0, b"\x00\xff\x7f"))
        got = self.ekreg("get", "S=missing")
        self.assertEqual((got.returncode, got.stdout), (1, b""))
        self.assertEqual(got.stderr, b"ekreg: %s: no such value \"S=missing\"\n" % self.path.encode())
        self.assertEqual(self.ekreg("set", "--hex", "S=bin", "0g").returncode, 2)

    def test_list_and_delete(self):
        with open(self.path, "wb") as f:
            f.write(b"\r\n[A]\r\nx=c(2)hi\r\ny=b(2)01AB\r\nz=c(0)\r\n\r\n[B]\r\nx=c(3)two\r\n")
        got = self.ekreg("list")
        self.assertEqual((got.returncode, got.stdout),
                         (0, b"A=x\thi\nA=y\t01AB\nA=z\t\nB=x\ttwo\n"))
        self.assertEqual(self.ekreg("list", "B").stdout, b"B=x\ttwo\n")
        got = self.ekreg("list", "C")
        self.assertEqual((got.returncode, got.stderr),
                         (1, b"ekreg: %s: no such section \"C\"\n" % self.path.encode()))
        # Only the value's line goes; every other byte stays.
        self.assertEqual(self.ekreg("delete", "A=y").returncode, 0)
        self.assertEqual(self.content(), b"\r\n[A]\r\nx=c(2)hi\r\nz=c(0)\r\n\r\n[B]\r\nx=c(3)two\r\n")
        self.assertEqual(self.ekreg("delete", "B=x").returncode, 0)
        self.assertEqual(self.content(), b"\r\n[A]\r\nx=c(2)hi\r\nz=c(0)\r\n\r\n[B]\r\n")
        before = self.content()
        for key, why in (("A=y", b'no such value "A=y"'), ("C=x", b'no such section "C"')):
            got = self.ekreg("delete", key)
            self.assertEqual((got.returncode, got.stderr),
                             (1, b"ekreg: %s: %s\n" % (self.path.encode(), why)))
        self.assertEqual(self.content(), before)
        with open(self.path, "wb") as f:
            f.write(b"[A]\r\nbad=280\r\n")
        got = self.ekreg("get", "A=bad")
        self.assertEqual(got.stderr, b'ekreg: %s: value "A=bad" has no type\n' % self.path.encode())
        os.unlink(self.path)
        got = self.ekreg("get", "A=x")
        self.assertEqual((got.returncode, got.stderr), (1, b"ekreg: %s: no such file\n" % self.path.encode()))

    def test_leftover_of_a_killed_write_is_removed_by_the_next_write(self):
        """A ".TMP" that a killed writer left goes with the next write, even
        one that then finds nothing to do; a reader leaves it alone (it takes
        no lock, so it cannot know the file is stale)."""
        self.assertEqual(self.ekreg("set", "S=v", "kept").returncode, 0)
        before = self.content()
        temp = os.path.join(self.dir, self.name + ".TMP")
        for write, rc in ((("delete", "S=missing"), 1), (("set", "S=w", "new"), 0)):
            with self.subTest(write=write):
                with open(temp, "wb") as f:
                    f.write(b"\r\n[S]\r\nv=c(4)ha")
                self.assertEqual(self.ekreg("get", "S=v").stdout, b"kept\n")
                self.assertTrue(os.path.exists(temp))
                got = self.ekreg(*write)
                self.assertEqual(got.returncode, rc, got.stderr)
                self.assertFalse(os.path.exists(temp))
        self.assertEqual(self.ekreg("get", "S=v").stdout, b"kept\n")
        self.assertEqual(self.ekreg("get", "S=w").stdout, b"new\n")
        self.assertNotEqual(self.content(), before)

    def test_twenty_concurrent_writers_all_keep_their_value(self):
        writers = []
        for i in range(20):
            section = "S%d" % (i % 4)  # some share a section, some create one
            key = "%s=v%d" % (section, i)
            writers.append((key, "value %d" % i, subprocess.Popen(
                [EKREG, "--file", self.path, "set", key, "value %d" % i],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)))
            self.children.append(writers[-1][2])
        for key, value, proc in writers:
            out, err = proc.communicate(timeout=WAIT)
            self.assertEqual(proc.returncode, 0, err)
        for key, value, proc in writers:
            got = self.ekreg("get", key)
            self.assertEqual((got.returncode, got.stdout), (0, value.encode() + b"\n"), key)

    def test_held_lock_makes_writer_give_up_after_five_seconds(self):
        self.assertEqual(self.ekreg("set", "S=v", "old").returncode, 0)
        before = self.content()
        holder = self.hold_lock()
        start = time.monotonic()
        got = self.ekreg("set", "S=v", "new")
        elapsed = time.monotonic() - start
        self.assertEqual(got.returncode, 1)
        self.assertIn(b": lock busy", got.stderr)
        self.assertGreaterEqual(elapsed, 4.5)
        self.assertLess(elapsed, WAIT)
        self.assertEqual(self.content(), before)
        # Readers take no lock.
        self.assertEqual(self.ekreg("get", "S=v").stdout, b"old\n")
        holder.stdin.close()
        holder.wait(timeout=WAIT)
        self.assertEqual(self.ekreg("set", "S=v", "new").returncode, 0)
        self.assertEqual(self.ekreg("get", "S=v").stdout, b"new\n")

    def test_holder_that_dies_frees_the_lock(self):
        holder = self.hold_lock()
        holder.send_signal(signal.SIGKILL)
        holder.wait(timeout=WAIT)
        got = self.ekreg("set", "S=v", "after")
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(self.ekreg("get", "S=v").stdout, b"after\n")

    def test_reader_never_sees_the_file_missing(self):
        self.assertEqual(self.ekreg("set", "S=v", "0").returncode, 0)
        seconds = "3"
        writers = [subprocess.Popen([REGPROBE, "write", self.path, "S=v", seconds], stdout=subprocess.PIPE)
                   for _ in range(2)]
        readers = [subprocess.Popen([REGPROBE, "read", self.path, "S=v", seconds], stdout=subprocess.PIPE)
                   for _ in range(2)]
        self.children += writers + readers
        for proc in writers + readers:
            out, _ = proc.communicate(timeout=WAIT)
            self.assertEqual(proc.returncode, 0, out)
            calls = int(out.split()[1])
            self.assertGreater(calls, 0, out)


if __name__ == "__main__":
    EKREG, REGPROBE = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
