"""Every link of every shipped page answers, for the administrator.

Starts the real webagent on the shipped tree with an administrator that
umadmin provisions, then follows every href and src of every page it reaches
from the site root and from /um/, with Digest credentials. A 4xx for any of
them is a broken link (or a folder whose default page is missing).

usage: test_crawl.py WEBAGENT UMADMIN SHIPPED_WEB_DIR
"""
import html.parser
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from ektest import Agent  # noqa: E402

AGENT = UMADMIN = SHIPPED = None
PASSWORD = "crawl-pw-7"


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.found = []

    def handle_starttag(self, tag, attrs):
        for name, value in attrs:
            if name in ("href", "src") and value:
                self.found.append(value)


class CrawlTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="crawl-")
        data = self.tmp.name
        subprocess.run([UMADMIN, "--data-dir", data, "init", "admin"],
                       input=(PASSWORD + "\n").encode(), check=True, capture_output=True,
                       timeout=60)
        self.agent = Agent(AGENT, SHIPPED, data, ["--address", "127.0.0.1"])
        self.base = "http://127.0.0.1:%d" % self.agent.port
        passwords = urllib.request.HTTPPasswordMgrWithDefaultRealm()
        passwords.add_password(None, self.base + "/", "admin", PASSWORD)
        self.opener = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(passwords))

    def tearDown(self):
        try:
            self.agent.stop_cleanly()
        finally:
            self.tmp.cleanup()

    def fetch(self, url):
        """(status, final URL, body) of a GET, redirects followed."""
        try:
            with self.opener.open(url, timeout=30) as r:
                return r.status, r.geturl(), r.read()
        except urllib.error.HTTPError as e:
            return e.code, url, e.read()

    def test_no_link_of_any_page_is_refused(self):
        todo = [self.base + "/", self.base + "/um/"]
        seen = set()
        broken = []
        pages = 0
        while todo:
            url = todo.pop()
            if url in seen:
                continue
            seen.add(url)
            status, final, body = self.fetch(url)
            if 400 <= status < 500:
                broken.append("%s: %d" % (url, status))
                continue
            if not final.endswith(".asp") and not final.endswith("/"):
                continue
            pages += 1
            parser = Links()
            parser.feed(body.decode("utf-8", errors="replace"))
            for link in parser.found:
                target = urllib.parse.urljoin(final, link)
                target = urllib.parse.urldefrag(target)[0]
                if target.startswith(self.base + "/"):
                    todo.append(target)
        self.assertEqual(broken, [])
        # The crawl reached the management pages, not just the home page.
        self.assertIn(self.base + "/um/users.asp", seen)
        self.assertGreaterEqual(pages, 7)

    def test_the_folder_opens_its_index(self):
        status, final, body = self.fetch(self.base + "/um/")
        self.assertEqual(status, 200)
        self.assertTrue(final.endswith("/um/home.asp"), final)
        self.assertIn(b"/um/users.asp", body)


if __name__ == "__main__":
    AGENT, UMADMIN, SHIPPED = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main()
