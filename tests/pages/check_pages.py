"""Every script block of every page in the document tree passes `ejeval --check`.

The blocks are cut out the way the agent cuts them when it serves a page
(the "language=javascript" attribute, line continuations), so a page that
would render an error cannot ship. Also checks that each page's blocks are
terminated.

usage: check_pages.py EJEVAL WEB_DIR
"""
import os
import re
import subprocess
import sys

PAGE_EXTENSIONS = (".asp",)


def cut_blocks(text):
    """The blocks of a page as the agent evaluates them, or raises ValueError."""
    blocks = []
    pos = 0
    while True:
        start = text.find("<%", pos)
        if start < 0:
            return blocks
        block = text[start + 2:].lstrip(" \t\n\v\f\r")
        m = re.match(r"\s*language", block, re.IGNORECASE)
        if m:
            m2 = re.match(r"\s*=javascript", block[m.end():], re.IGNORECASE)
            if m2:
                block = block[m.end() + m2.end():]
        end = block.find("%>")
        if end < 0:
            raise ValueError("unterminated block at offset %d" % start)
        consumed = len(text) - len(block)  # offset of the block in the page
        pos = consumed + end + 2
        block = block[:end].lstrip(" \t\n\v\f\r")
        block = re.sub(r"\\[\r\n]+", " ", block)
        if block:
            blocks.append((text.count("\n", 0, start) + 1, block))


def main():
    ejeval, web = sys.argv[1], sys.argv[2]
    pages = []
    for root, _dirs, files in os.walk(web):
        pages += [os.path.join(root, f) for f in files if f.endswith(PAGE_EXTENSIONS)]
    if not pages:
        print("no pages under %s" % web)
        return 1
    failures = 0
    checked = 0
    for page in sorted(pages):
        with open(page, encoding="latin-1") as f:
            text = f.read().split("\0", 1)[0]  # the agent stops at a zero byte too
        try:
            blocks = cut_blocks(text)
        except ValueError as e:
            print("%s: %s" % (page, e))
            failures += 1
            continue
        for line, block in blocks:
            r = subprocess.run([ejeval, "--check", "-"], input=block.encode("latin-1"),
                               capture_output=True, timeout=60)
            checked += 1
            if r.returncode != 0:
                failures += 1
                print("%s:%d: block fails the check:\n%s\n%s" %
                      (page, line, block, r.stderr.decode("latin-1")))
    print("%d pages, %d blocks checked, %d failures" % (len(pages), checked, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
