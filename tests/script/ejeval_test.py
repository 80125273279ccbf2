"""ejeval run as a page author would: scripts from files and standard input,
preset variables, syntax checks, error texts and exit statuses.

usage: ejeval_test.py PATH_TO_EJEVAL
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

EJEVAL = None
TIMEOUT = 60


def run(args, stdin=None):
    return subprocess.run([EJEVAL] + args, input=stdin, capture_output=True,
                          timeout=TIMEOUT)


class EjevalTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="ejeval-")
        self.addCleanup(self.dir.cleanup)

    def script(self, text, name="page.ej"):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(text)
        return path

    def test_result_of_a_file(self):
        path = self.script(b"s = 0;\nfor (i = 0; i < 5; i++)\n  s = s + i;\n"
                           b"if (s == 10) r = 'ten'; else r = 'other';\nr;\n")
        p = run([path])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, b"ten\n")
        self.assertEqual(p.stderr, b"")

    def test_standard_input_and_utf8_literals(self):
        p = run(["-"], stdin="x = 'caf\u00e9' + ' ' + 1 + 2;".encode())
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, "caf\u00e9 12\n".encode())

    def test_preset_variables(self):
        p = run(["--var", "name=World", "--var=n=4", "-"],
                stdin=b"x = 'Hello, ' + name + n;")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, b"Hello, World4\n")

    def test_error_text_and_status(self):
        path = self.script(b"a = 1;\nb = a + missing;\n")
        p = run([path])
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stdout, b"")
        self.assertEqual(p.stderr, b"Undefined variable missing\n\n At line 2, "
                                   b"line => \n\nb = a + missing;\n")

    def test_missing_terminator_at_the_end(self):
        p = run(["-"], stdin=b"x = 5")
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.stderr.startswith(b"Syntax error\n At line 1"), p.stderr)

    def test_check_does_not_execute(self):
        # Undefined names and an endless loop pass a syntax check.
        good = self.script(b"for (;;) x = nope + 1;\nwrite(x);\n")
        p = run(["--check", good])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, b"")
        bad = self.script(b"if(x) y = 1;\n", "bad.ej")
        p = run(["--check", bad])
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.stderr.startswith(b"Syntax error\n"), p.stderr)

    def test_check_of_a_server_page_names_page_lines(self):
        cases = [
            # page, status, the errors' "FILE:LINE: message ... At line N" pairs
            (b"<html><% write('ok'); %>\n<%language=javascript a = 1; %></html>\n", 0, []),
            (b"<p>\n<%\n  x = 1;\n  y = (2;\n%>\n", 1, [(3, "Syntax error", 4)]),
            # A continued line counts as the page's lines, not the joined block's.
            (b"<% a = \\\n 1;\n b = (; %>\n<% c = (; %>\n", 1,
             [(1, "Syntax error", 3), (4, "Syntax error", 4)]),
            (b"<p><% write('a'); %>\n<% write('b')\n", 1, "unterminated"),
        ]
        for page, status, errors in cases:
            with self.subTest(page=page):
                path = self.script(page, "page.asp")
                p = run(["--check", path])
                self.assertEqual(p.returncode, status, p.stderr)
                self.assertEqual(p.stdout, b"")
                text = p.stderr.decode()
                if errors == "unterminated":
                    self.assertEqual(text, "%s:2: unterminated script block (no %%>)\n" % path)
                    continue
                found = [(int(m[0]), m[1], int(m[2])) for m in re.findall(
                    r"^%s:(\d+): (.*)\n At line (\d+)," % re.escape(path), text, re.M)]
                self.assertEqual(found, errors, text)
        # The same text as a bare script is one script, not a page.
        p = run(["--check", self.script(b"<% a = 1; %>", "bare.ej")])
        self.assertEqual(p.returncode, 1)

    def test_deep_nesting_is_an_error_not_a_crash(self):
        p = run(["-"], stdin=b"x = " + b"(" * 200000 + b"1" + b")" * 200000 + b";")
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.stderr.startswith(b"Script nested too deeply\n"),
                        p.stderr[:100])

    def test_endless_script_stops_at_the_budget(self):
        loop = b"for (i = 0; 1; i++) { x = i; }\n"
        for args in ([], ["--script-steps", "100000"], ["--script-steps=100000"]):
            with self.subTest(args=args):
                p = run(args + ["-"], stdin=loop)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(p.stdout, b"")
                self.assertTrue(p.stderr.startswith(b"Script ran too long\n At line 1, line => "
                                                    b"\n\n" + loop[:-1]), p.stderr[:100])
        # The budget is a number of steps: the same script within it works.
        p = run(["--script-steps", "100000", "-"],
                stdin=b"s = 0; for (i = 0; i < 100; i++) s = s + i; s;")
        self.assertEqual((p.returncode, p.stdout), (0, b"4950\n"), p.stderr)

    def test_memory_budget(self):
        doubling = b"s = 'ab';\nfor (i = 0; i < 40; i++)\n  s = s + s;\n"
        for args in ([], ["--script-memory", "100000"], ["--script-memory=100000"]):
            with self.subTest(args=args):
                p = run(args + ["-"], stdin=doubling)
                self.assertEqual(p.returncode, 1)
                self.assertEqual(p.stdout, b"")
                # The line count goes on over the passes of the loop.
                self.assertRegex(p.stderr, rb"^Script used too much memory\n At line \d+, "
                                           rb"line => \n\n  s = s \+ s;\n$")
        # Within the budget the same doubling works. Its last join needs the
        # 4096 bytes of s, their copy as the left operand, the 8192 joined
        # and the 2 of i ("11"): 16386.
        p = run(["--script-memory", "16386", "-"],
                stdin=b"s = 'ab'; for (i = 0; i < 12; i++) s = s + s; s;")
        self.assertEqual((p.returncode, p.stdout), (0, b"ab" * 4096 + b"\n"), p.stderr[:100])
        p = run(["--script-memory", "16385", "-"],
                stdin=b"s = 'ab'; for (i = 0; i < 12; i++) s = s + s; s;")
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.stderr.startswith(b"Script used too much memory\n"), p.stderr[:100])

    def test_usage_errors(self):
        for args in ([], ["--var", "novalue", "-"], ["--bogus", "-"], ["a", "b"],
                     ["--script-steps", "0", "-"], ["--script-steps", "x", "-"],
                     ["--script-steps"], ["--script-memory", "0", "-"],
                     ["--script-memory", "1k", "-"], ["--script-memory"]):
            with self.subTest(args=args):
                p = run(args)
                self.assertEqual(p.returncode, 2)
                self.assertRegex(p.stderr, rb"^ejeval: [^\n]+\nTry 'ejeval --help'\n$")
        p = run([os.path.join(self.dir.name, "absent.ej")])
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"absent.ej", p.stderr)


if __name__ == "__main__":
    EJEVAL = sys.argv.pop(1)
    unittest.main()
