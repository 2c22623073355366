#!/usr/bin/env python3
"""The summary table of bench/run-all.sh, from the raw output it keeps in a log folder.

    python3 run_all_summary.py LOGDIR

Reads the Google Benchmark JSON files (decode-small, decode-large, heap, state, writer, live,
tas-checks) and
the text output of the Python and Java runs and of bench_state. A figure whose program failed or
did not run shows as "-".
"""
import json
import os
import re
import sys


def load(logs, name):
    path = os.path.join(logs, name + ".json")
    try:
        with open(path) as f:
            data = json.load(f)
    except (OSError, ValueError):
        return []
    return [b for b in data.get("benchmarks", []) if not b.get("error_occurred")]


def text(logs, name):
    try:
        with open(os.path.join(logs, name + ".txt")) as f:
            return f.read()
    except OSError:
        return ""


def find(benches, prefix):
    for b in benches:
        if b.get("run_name", b["name"]).startswith(prefix) and b.get("run_type", "iteration") == "iteration":
            return b
    return None


def num(x, digits=2):
    if x is None:
        return "-"
    if abs(x) >= 1e6:
        return f"{x / 1e6:.{digits}f} M"
    if abs(x) >= 1000:
        return f"{x:,.0f}"
    return f"{x:,.{digits}f}"


def ratio(a, b):
    return a / b if a is not None and b else None


def count(n):
    if n is None:
        return "?"
    n = int(n)
    for div, unit in ((1000000, "M"), (1000, "k")):
        if n >= div and n % (div // 10) == 0:
            return f"{n / div:g}{unit}"
    return f"{n:,}"


def main():
    logs = sys.argv[1]
    rows = []  # (figure, value, baseline, ratio, target)

    def row(figure, value="-", baseline="-", r=None, target=""):
        rows.append((figure, value, baseline, "-" if r is None else f"{r:.2f}", target))

    # 1, 2: decoding, the CRC floor in the same run, peak memory, flatness.
    decode = {}
    for key in ("small", "large"):
        benches = load(logs, "decode-" + key)
        d = find(benches, "BM_DecodeSession")
        f = find(benches, "BM_ReadAndCheckBlocks")
        decode[key] = d
        n = count(d.get("messages")) if d else "?"
        rate = d.get("msgs/s") if d else None
        mbs = d.get("MB/s") if d else None
        floor = f.get("MB/s") if f else None
        row(f"decode {n} msgs: msgs/s (tape MB/s)",
            f"{num(rate)} ({num(mbs, 1)} MB/s)" if d else "-",
            f"CRC floor {num(floor, 1)} MB/s" if f else "-",
            ratio(floor, mbs), ">= 15 M msgs/s; floor/decode <= 10")
        row(f"decode {n} msgs: peak RSS MB", num(d.get("peak_MB"), 1) if d else "-",
            f"tape {num(d.get('tape_MB'), 1)} MB" if d else "-", None, "grows with symbols, not messages")
    s, l = decode["small"], decode["large"]
    row("flatness: decode rate large / small", num(l.get("msgs/s")) if l else "-",
        num(s.get("msgs/s")) if s else "-",
        ratio(l.get("msgs/s") if l else None, s.get("msgs/s") if s else None), ">= 0.85")
    row("peak RSS large / small", num(l.get("peak_MB"), 1) if l else "-",
        num(s.get("peak_MB"), 1) if s else "-",
        ratio(l.get("peak_MB") if l else None, s.get("peak_MB") if s else None), "")

    # 3: the heap against the system allocator (ns per release + allocation).
    heap = load(logs, "heap")
    for workload in ("SmallObjects", "MixedSizes"):
        for window in (64, 4096, 65536):
            q = find(heap, f"{workload}/QvNew/{window}")
            y = find(heap, f"{workload}/System/{window}")
            qns = 1e9 / q["items_per_second"] if q and q.get("items_per_second") else None
            yns = 1e9 / y["items_per_second"] if y and y.get("items_per_second") else None
            row(f"heap {workload} window {window}: QvNew ns/pair", num(qns), f"system {num(yns)} ns",
                ratio(yns, qns), "speed ratio >= 1")

    # 4: resume against replay at 90%, medians (bench_state's own closing lines).
    st = text(logs, "state")
    for name in ("trading session", "time frames only"):
        m = re.search(re.escape(name) + r": (\d+) callbacks to 90%; medians of (\d+) / (\d+) / (\d+) runs: "
                      r"replay ([\d.]+) ms; save ([\d.]+) ms \+ resume ([\d.]+) ms; "
                      r"ratio replay / resume = ([\d.]+); ratio replay / \(save \+ resume\) = ([\d.]+)", st)
        label = "resume at 90%" + (" (session)" if name == "trading session" else " (time frames)")
        if m:
            row(f"{label}: resume ms [{m.group(1)} callbacks]", m.group(7),
                f"replay {m.group(5)} ms", float(m.group(8)), ">= 20" if name == "trading session" else "")
            row(f"{label}: save + resume ms", f"{float(m.group(6)) + float(m.group(7)):.2f}",
                f"replay {m.group(5)} ms", float(m.group(9)), "")
        else:
            row(f"{label}: resume ms")

    # 5: the tape writer.
    for b in load(logs, "writer"):
        if b.get("run_type", "iteration") != "iteration":
            continue
        row(f"writer {count(b.get('messages'))} msgs: msgs/s", num(b.get("msgs/s")),
            f"{num(b.get('MB/s'), 1)} MB/s", None, ">= 5 M msgs/s")
    if l and l.get("write_s"):
        row(f"writer {count(l.get('messages'))} msgs (decode tape): msgs/s", num(l["messages"] / l["write_s"]),
            f"{l['write_s']:.1f} s", None, ">= 5 M msgs/s")

    # 6: Python and Java through libqv.so on the small decode tape, the live loop.
    py = text(logs, "python")
    m = re.search(r"^C callback\s+([\d,]+)", py, re.M)
    c_rate = float(m.group(1).replace(",", "")) if m else None
    for case in ("Python return 0", "Python two fields", "Python three fields", "Python filtered out"):
        m = re.search("^" + re.escape(case) + r"\s+([\d,]+)", py, re.M)
        rate = float(m.group(1).replace(",", "")) if m else None
        row(f"{case}: callbacks/s", num(rate), f"C {num(c_rate)}", ratio(rate, c_rate), "report")
    java = [ln.split() for ln in text(logs, "java").splitlines() if ln.startswith("libqv:")]
    if java and len(java[0]) >= 6:
        f = java[0]
        jrate, crate = float(f[-4]), float(f[-5])
        row("Java: callbacks/s", num(jrate), f"C {num(crate)}", ratio(jrate, crate), "report")
    else:
        row("Java: callbacks/s")
    lv = load(logs, "live")
    p = find(lv, "BM_BlockPublishToCallback")
    row("live publish-to-callback median us", num(p.get("median_us")) if p else "-",
        f"p99 {num(p.get('p99_us'))} us" if p else "-", None, "report")
    v = find(lv, "BM_LiveVersusFile")
    row("live loop callbacks/s", num(v.get("live_callbacks_per_s")) if v else "-",
        f"file {num(v.get('file_callbacks_per_s'))}" if v else "-",
        v.get("live_over_file") if v else None, "report")

    # The time-and-sales program's tape checks: decoding with them on and off (medians of the
    # passes), and the share they take of a whole run.
    tc = load(logs, "tas-checks")
    passes = {0: [], 1: []}
    for b in tc:
        m = re.match(r"BM_Decode/(\d)/", b.get("run_name", b["name"]))
        if m and b.get("run_type", "iteration") == "iteration":
            passes[int(m.group(1))].append(b["real_time"])
    med = {k: sorted(v)[len(v) // 2] if v else None for k, v in passes.items()}
    tas = find(tc, "BM_TasRun")
    row("tas checks: decode ms, checks on", num(med[1], 0), f"off {num(med[0], 0)}", ratio(med[1], med[0]), "report")
    cost = med[1] - med[0] if med[1] is not None and med[0] is not None else None
    row("tas checks: cost ms of a whole qv_tas run", num(cost, 0),
        f"run {num(tas['real_time'], 0)} ms" if tas else "-", ratio(cost, tas["real_time"]) if tas else None, "report")

    head = ("figure", "value", "baseline (same run)", "ratio", "target")
    widths = [max(len(r[i]) for r in rows + [head]) for i in range(5)]
    line = "  ".join("{:<%d}" % w for w in widths)
    print(line.format(*head).rstrip())
    print(line.format(*("-" * w for w in widths)))
    for r in rows:
        print(line.format(*r).rstrip())


if __name__ == "__main__":
    main()
