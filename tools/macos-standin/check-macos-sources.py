#!/usr/bin/env python3
"""Checks that no decoder source compiled into the macOS configuration names a "/proc" path
(Linux-only; the compiler's poison list cannot see inside strings).

Usage: check-macos-sources.py COMPILE_COMMANDS_JSON ROOT
"""
import json
import os
import re
import sys


def main():
    commands, root = sys.argv[1], os.path.realpath(sys.argv[2])
    decoder = os.path.join(root, "decoder") + os.sep
    with open(commands, encoding="utf-8") as f:
        entries = json.load(f)
    files = sorted({os.path.realpath(e["file"]) for e in entries if os.path.realpath(e["file"]).startswith(decoder)})
    if not files:
        print("no decoder sources in", commands)
        return 1
    findings = []
    for path in files:
        with open(path, encoding="utf-8", errors="replace") as f:
            for n, line in enumerate(f, 1):
                code = re.sub(r"//.*", "", line)
                if '"/proc' in code:
                    findings.append(f"{os.path.relpath(path, root)}:{n}: {line.strip()}")
    for x in findings:
        print(x)
    print(f"{len(files)} decoder sources of the macOS configuration checked, {len(findings)} /proc paths")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
