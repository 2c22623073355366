#!/usr/bin/env python3
"""Checks the decoder's layering: every folder includes only from itself and the folders below it,
the platform implementations are reached only through the seam headers (a platform's link unit,
where its library joins the core, may reach both), and no operating-system call appears outside
the platform implementation folders.

Usage: check-layers.py [ROOT]   (exit status 1 and one line per finding when the rules are broken)
"""
import os
import re
import sys

# Lowest first. A file may include from its own folder and from any folder before it.
LAYERS = [
    "include",
    "decoder/platform",
    "decoder/runtime",
    "decoder/memory",
    "decoder/shared",
    "decoder/core/tape",
    "decoder/core/channel",
    "decoder/core/symbols",
    "decoder/core/messages",
    "decoder/core/state",
    "decoder/core/run",
    "decoder/core/api",
]
# Platform implementations: they implement the seam and may use anything below the core, but
# nothing else includes them (the build picks one and links it in).
PLATFORMS = ["decoder/posix", "decoder/windows", "decoder/macos"]
PLATFORM_MAY_USE = ["include", "decoder/platform", "decoder/runtime", "decoder/memory", "decoder/shared"]
# Link units: the folder where a platform's library joins the whole core to that platform's own
# implementation (its entry point, run driver and exports). Each may include every layer and its
# own platform folder, and nothing includes it.
LINK_UNITS = {"decoder/windows/dll": "decoder/windows"}
# The macOS implementation is the POSIX one with macOS files in place of the Linux-only ones.
PLATFORM_BASES = {"decoder/macos": ["decoder/posix"]}

# Folders whose code must stay free of operating-system calls.
PORTABLE = ["decoder/runtime", "decoder/memory", "decoder/shared", "decoder/core", "decoder/platform"]
OS_CALL = re.compile(
    r"(?<![\w.>:])(?:::)?("
    r"pthread_\w+|clock_gettime|nanosleep|usleep|sched_yield|open|openat|read|pread|write|pwrite|close|fstat|"
    r"lstat|stat|lseek|fsync|ftruncate|mmap|munmap|mprotect|madvise|mlock|mlock2|munlock|msync|shm_open|"
    r"shm_unlink|sigaction|sigaltstack|sigsetjmp|siglongjmp|pthread_kill|kill|raise|dlopen|dlsym|dlclose|"
    r"dladdr|dlinfo|realpath|getpid|gettid|syscall|sysconf|prctl|opendir|readdir|closedir|rename|unlink|"
    r"access|syslog|openlog|fork|execve?|socket"
    r")\s*\(")
OS_HEADER = re.compile(
    r'#\s*include\s*<(pthread\.h|unistd\.h|fcntl\.h|signal\.h|setjmp\.h|dlfcn\.h|dirent\.h|syslog\.h|'
    r'sys/[\w/]+\.h|time\.h|semaphore\.h|windows\.h)>')
INCLUDE = re.compile(r'#\s*include\s*"([^"]+)"')
SOURCES = (".h", ".hpp", ".c", ".cpp", ".cc", ".inc")


def folder_of(path):
    """The layer or platform folder a repository path belongs to (deepest match), else None."""
    best = None
    for f in LAYERS + PLATFORMS + list(LINK_UNITS):
        if path == f or path.startswith(f + "/"):
            if best is None or len(f) > len(best):
                best = f
    return best


def resolve(root, including, name):
    """The repository path an include names: next to the including file first, then from the
    repository root, then from include/."""
    for base in (os.path.dirname(including), "", "include"):
        cand = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(os.path.join(root, cand)):
            return cand
    return None


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def strip_strings(text):
    return re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)


def check(root):
    findings = []
    for top in ["include", "decoder"]:
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.relpath(os.path.join(dirpath, name), root)
                here = folder_of(path)
                if here is None:
                    findings.append(f"{path}: in no known layer folder")
                    continue
                with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
                    raw = f.read()
                code = strip_comments(raw)
                for lineno, line in enumerate(code.splitlines(), 1):
                    m = INCLUDE.search(line)
                    if m:
                        target = resolve(root, path, m.group(1))
                        if target is None:
                            continue  # a header of the system or of a dependency
                        there = folder_of(target)
                        if there is None or there == here:
                            continue
                        if here in LINK_UNITS:
                            ok = there in LAYERS or there == LINK_UNITS[here]
                        elif there in LINK_UNITS:
                            ok = False
                        elif here in PLATFORMS:
                            ok = there in PLATFORM_MAY_USE or there in PLATFORM_BASES.get(here, [])
                        elif there in PLATFORMS:
                            ok = False
                        else:
                            ok = LAYERS.index(there) < LAYERS.index(here)
                        if not ok:
                            findings.append(f"{path}:{lineno}: includes {target} ({there} is not below {here})")
                    if any(here == p or here.startswith(p + "/") for p in PORTABLE):
                        plain = strip_strings(line)
                        h = OS_HEADER.search(plain)
                        if h:
                            findings.append(f"{path}:{lineno}: system header <{h.group(1)}> outside the platform folders")
                        c = OS_CALL.search(plain)
                        if c:
                            findings.append(f"{path}:{lineno}: operating-system call {c.group(1)}() outside the platform folders")
    return findings


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    findings = check(root)
    for f in findings:
        print(f)
    if findings:
        print(f"{len(findings)} layering finding(s)")
        return 1
    print("layers: every include goes downward, no operating-system call outside the platform folders")
    return 0


if __name__ == "__main__":
    sys.exit(main())
