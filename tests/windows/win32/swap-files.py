#!/usr/bin/env python3
"""Swaps files for the drives test, on the host at native speed (a wine program's own renames
are too slow to land between two file calls of the decoder).

    swap-files.py FOLDER

While FOLDER/swap-go exists and names three files relative to FOLDER (one a line: the target,
then two sources), it puts a hard link of each source at the target in turn, each in one rename,
and keeps FOLDER/swap-running while it does. It ends when FOLDER is gone."""
import os
import sys
import time

folder = sys.argv[1]
go = os.path.join(folder, "swap-go")
running = os.path.join(folder, "swap-running")

while os.path.isdir(folder):
    try:
        with open(go) as f:
            names = [line.strip() for line in f if line.strip()]
    except OSError:
        names = []
    if len(names) != 3:
        time.sleep(0.02)
        continue
    target, first, second = (os.path.join(folder, n) for n in names)
    staging = target + ".staging"
    open(running, "w").close()
    while os.path.exists(go):
        for source in (first, second):
            try:
                os.link(source, staging)
                os.replace(staging, target)
            except OSError:
                try:
                    os.unlink(staging)
                except OSError:
                    pass
    try:
        os.unlink(running)
    except OSError:
        pass
