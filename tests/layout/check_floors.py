#!/usr/bin/env python3
"""The web agent's libraries stand on floors, and a file includes headers of
its own floor or below only: a lower library that needs something of an
upper one takes it by registration, never by name.

Each source file belongs to the library whose CMakeLists lists it (so
linux/cgi.cpp counts as the cgi library's); a header belongs to the library
of its folder. Files of the programs (webagent's start-up, the tools) stand
above every library. Prints each upward include and fails when there is one.

usage: check_floors.py REPO_ROOT
"""
import pathlib
import re
import sys

# Lowest first. Libraries on one floor do not include each other either.
FLOORS = [
    ["runtime"],
    ["script", "users", "crypto"],
    ["http"],
    ["pages", "cgi"],
    ["admin", "sensors"],
    ["redfish"],
]
TOP = len(FLOORS)  # the programs: linux/main.cpp, tools/

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/[^"]+"', re.M)
LIBRARY = re.compile(r'add_library\(\s*(\w+)\s+STATIC([^)]*)\)', re.S)


def floor_of_library(name):
    for level, names in enumerate(FLOORS):
        if name in names:
            return level
    return None


def source_libraries(web):
    """Source file (relative to web) -> the library that builds it."""
    owner = {}
    for cmake in web.glob("*/CMakeLists.txt"):
        text = cmake.read_text()
        for name, body in LIBRARY.findall(text):
            for src in body.split():
                src = src.replace("${CMAKE_CURRENT_LIST_DIR}", str(cmake.parent))
                src = src.replace("${PROJECT_SOURCE_DIR}", str(web.parent))
                owner[pathlib.Path(src).resolve().relative_to(web.resolve()).as_posix()] = name
    return owner


def main():
    root = pathlib.Path(sys.argv[1])
    web = root / "webserver"
    owner = source_libraries(web)
    folders = {f for names in FLOORS for f in names}
    missing = sorted(set(owner.values()) - folders)
    if missing:
        print("libraries on no floor:", ", ".join(missing))
        return 1
    bad = 0
    files = 0
    for path in sorted(web.rglob("*")):
        if path.suffix not in (".cpp", ".h"):
            continue
        rel = path.relative_to(web).as_posix()
        folder = rel.split("/")[0]
        if rel in owner:
            lib = owner[rel]
        elif path.suffix == ".h" and folder in folders:
            lib = folder
        else:
            lib = None  # a program's file
        level = floor_of_library(lib) if lib is not None else TOP
        files += 1
        for target in INCLUDE.findall(path.read_text(errors="replace")):
            there = floor_of_library(target)
            if there is None:
                continue  # not a library of ours (eklog.h, system headers)
            if there > level or (there == level and target != lib):
                where = lib if lib is not None else "program"
                print(f"{rel} ({where}) includes {target}/ from "
                      f"{'a floor above' if there > level else 'beside it'}")
                bad += 1
    print(f"{files} files checked, {bad} upward or sideways includes")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
