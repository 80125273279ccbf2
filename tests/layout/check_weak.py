#!/usr/bin/env python3
"""No weak symbol of ours: a weak reference lets a library call one above it
without saying so, and a missing definition then shows only at run time.

Lists the symbols of the given static libraries with `nm -C` and fails on
any weak reference (nm's "w" or "v": used here, defined nowhere it must be).
Weak definitions ("W", "V") are also what the compiler makes of every inline
function and template, so those are looked for in the sources instead: no
file of the agent, its tests, fuzz targets or benchmarks may declare a
symbol weak.

usage: check_weak.py NM REPO_ROOT LIBRARY.a...
"""
import pathlib
import re
import subprocess
import sys

# References the C and C++ run-time make weak on their own.
TOOLCHAIN = re.compile(r"^(__gmon_start__|_ITM_|__cxa_|__pthread|pthread_|__libc_|__tls_|_Jv_)")
WEAK_SOURCE = re.compile(r"__attribute__\s*\(\(\s*weak|#\s*pragma\s+weak|\[\[gnu::weak\]\]")


def main():
    nm, root, libraries = sys.argv[1], pathlib.Path(sys.argv[2]), sys.argv[3:]
    bad = 0
    for lib in libraries:
        out = subprocess.run([nm, "-C", lib], capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            parts = line.split(None, 2)
            # "  w name" for an undefined symbol, "ADDR W name" for a defined one
            if len(parts) >= 2 and parts[0] in ("w", "v"):
                kind, name = parts[0], " ".join(parts[1:])
            elif len(parts) == 3 and parts[1] in ("w", "v"):
                kind, name = parts[1], parts[2]
            else:
                continue
            if TOOLCHAIN.match(name):
                continue
            print(f"{pathlib.Path(lib).name}: weak reference {name}")
            bad += 1
    for folder in ("webserver", "tests", "fuzz", "bench"):
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in (".cpp", ".h") and WEAK_SOURCE.search(path.read_text(errors="replace")):
                print(f"{path.relative_to(root)}: declares a weak symbol")
                bad += 1
    print(f"{len(libraries)} libraries checked, {bad} weak symbols of ours")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
