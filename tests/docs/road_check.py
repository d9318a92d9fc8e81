#!/usr/bin/env python3
"""Holds docs/ROAD.md to the code: every file it names exists, every routine it names stands in
the file named before it (in the same cell), and every test it names is defined in the test file
named before it. Prints each stale name; exit status 1 when there is one."""
import re
import sys
from pathlib import Path

top = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parents[2])
road = (top / "docs" / "ROAD.md").read_text(encoding="utf-8")
PATH = re.compile(r"^[\w./-]+\.(?:cpp|h|py|sh|md)$")
ROUTINE = re.compile(r"^[A-Za-z_][\w:]*$")
TEST = re.compile(r"^([A-Za-z_]\w*(?:/\w+)?)\.([A-Za-z_]\w*|\*)$")
stale = []


def defines(text, name):
    return re.search(r"\b" + re.escape(name) + r"\b", text) is not None


for number, line in enumerate(road.splitlines(), 1):
    if not line.startswith("|"):
        continue
    for cell in line.split("|"):
        current = None  # the file whose routines or tests follow
        for token in re.findall(r"`([^`]+)`", cell):
            path, _, routine = token.partition(":")
            if PATH.match(path):
                current = top / path
                if not current.is_file():
                    stale.append(f"line {number}: no file {path}")
                    current = None
                    continue
                token = routine
                if not token:
                    continue
            if current is None:
                continue
            text = current.read_text(encoding="utf-8", errors="replace")
            test = TEST.match(token)
            if test:
                suite, name = test.groups()
                if name != "*" and not defines(text, name):
                    stale.append(f"line {number}: no test {token} in {current.relative_to(top)}")
                elif not defines(text, suite.split("/")[-1]):
                    stale.append(f"line {number}: no suite {suite} in {current.relative_to(top)}")
            elif ROUTINE.match(token) and current.suffix in (".cpp", ".h"):
                if not defines(text, token.split("::")[-1]):
                    stale.append(f"line {number}: no routine {token} in {current.relative_to(top)}")

for s in stale:
    print(s)
print(f"road: {len(stale)} stale name(s)")
sys.exit(1 if stale else 0)
