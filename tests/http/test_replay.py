"""Replays a corpus of raw requests against the real webagent and compares
every answer byte for byte with the one recorded earlier (Date lines and the
few host- and run-specific texts normalised).

    test_replay.py WEBAGENT [--record] [-- extra agent options]

The corpus lives in replay/: cases.py names each request, the recorded
answers are replay/answers/NAME. --record writes them anew; use it only on
a build whose answers are the reference.
"""
import os
import random
import re
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "replay"))
from ektest import Agent, connect, read_all  # noqa: E402
import cases  # noqa: E402

ANSWERS = os.path.join(HERE, "replay", "answers")
MTIME = 1_600_000_000  # every document's modification time, for Last-modified
os.environ["TZ"] = "UTC"  # Last-modified is local time


def make_tree(root):
    web = os.path.join(root, "web")
    rng = random.Random(15)
    files = {
        "empty.html": b"",
        "a.txt": b"hello\n",
        "f1k.bin": bytes(rng.randrange(256) for _ in range(1024)),
        "f16k.bin": bytes(rng.randrange(256) for _ in range(16384)),
        "f100k.bin": bytes(rng.randrange(256) for _ in range(100_000)),
        "style.css": b"body { color: #123; }\n",
        "sub/index.html": b"<html>sub</html>\n",
        "sub/deeper/note.txt": b"deep\n",
    }
    for page in ("home.asp", "demo.asp"):
        with open(os.path.join(HERE, "replay", "web", page), "rb") as f:
            files[page] = f.read()
    files["sub/home.asp"] = files["home.asp"]
    for name, content in files.items():
        path = os.path.join(web, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
    for dirpath, _, names in os.walk(web):
        for n in names:
            os.utime(os.path.join(dirpath, n), (MTIME, MTIME))
    data = os.path.join(root, "data")
    os.makedirs(data)
    return web, data


def normalise(answer, port):
    host = socket.gethostname().encode()
    out = []
    for line in answer.split(b"\r\n"):
        if line.startswith(b"Date: "):
            continue
        out.append(line)
    text = b"\r\n".join(out)
    text = text.replace(b"//" + host + b":" + str(port).encode(), b"//@HOST@:@PORT@")
    text = text.replace(b">" + host + b"<", b">@HOST@<")
    text = text.replace(b">" + str(port).encode() + b"<", b">@PORT@<")
    return text


def ask(port, request):
    with connect(port, timeout=20) as s:
        if isinstance(request, list):
            for piece in request:
                if piece is None:
                    s.shutdown(socket.SHUT_WR)  # the client ends its side
                    continue
                s.sendall(piece)
                time.sleep(0.05)
        else:
            s.sendall(request)
        return read_all(s)


def main():
    args = sys.argv[1:]
    extra = []
    if "--" in args:
        extra = args[args.index("--") + 1:]
        args = args[:args.index("--")]
    agent_bin = args[0]
    record = "--record" in args
    failures = []
    with tempfile.TemporaryDirectory() as root:
        web, data = make_tree(root)
        agent = Agent(agent_bin, web, data, extra=["--address", "127.0.0.1", *extra])
        try:
            if record:
                os.makedirs(ANSWERS, exist_ok=True)
            for name, request in cases.CASES:
                got = normalise(ask(agent.port, request), agent.port)
                path = os.path.join(ANSWERS, name)
                if record:
                    with open(path, "wb") as f:
                        f.write(got)
                    continue
                with open(path, "rb") as f:
                    want = f.read()
                if got != want:
                    failures.append("%s:\n--- recorded\n%r\n--- now\n%r" % (name, want[:600],
                                                                            got[:600]))
        finally:
            agent.stop_cleanly()
    if record:
        print("recorded %d answers" % len(cases.CASES))
        return 0
    for f in failures:
        print(f)
    print("%d of %d answers differ" % (len(failures), len(cases.CASES)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
