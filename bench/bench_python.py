#!/usr/bin/env python3
"""Messages per second through the Python module against a C client on the same tape.

    python3 bench_python.py --library LIB --c-client HARNESS [--tape TAPE] [--repeat 3]

LIB is a decoder library (libqv.so, or the tests' fake decoder whose tape "fake:many:N" replays
N messages: trades, exchange quotes and market-maker quotes). HARNESS is qv_count_harness, a C
client through the loader class whose callback reads two fields of every message. Each case is
run --repeat times and the median is reported, in messages per second and ns per message:

  C callback                    the C client
  Python return 0               def cb(s, m): return 0
  Python two fields             reads m.MessageType and m.coreHeader.ListedExg
  Python three fields           adds the symbol text
  Python filtered out           a filter that drops every market message (the bridge alone)

Then the state queries: calls per second of StateGetLastTrade, StateGetExgQuotes (a new answer of
25 objects) and StateGetMMQuotes (513 objects) made inside a callback (fake decoder only).

It also reports the interpreter's allocated blocks before and after the runs (the bridge makes no
object per message, so the figure stays flat).
"""
import argparse
import statistics
import subprocess
import sys
import time


def c_rate(harness, library, tape):
    out = subprocess.run([harness, library, tape], check=True, capture_output=True,
                         text=True).stdout.split()
    fields = dict(item.split("=") for item in out)
    return int(fields["total"]), float(fields["seconds"])


def py_rate(Y, tape, cb):
    t0 = time.perf_counter()
    rc = Y.ProcessTape(tape, 0, 0, 0, cb)
    secs = time.perf_counter() - t0
    if rc != 0:
        raise SystemExit(f"ProcessTape returned {rc}")
    return secs


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--library", required=True)
    ap.add_argument("--c-client", required=True)
    ap.add_argument("--tape", default="fake:many:3000000")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    import Yarmic as Y

    if Y.LoadYarmic(args.library) == 0:
        raise SystemExit(f"cannot load {args.library}")

    total, _ = c_rate(args.c_client, args.library, args.tape)
    results = []
    c_secs = statistics.median(c_rate(args.c_client, args.library, args.tape)[1]
                               for _ in range(args.repeat))
    results.append(("C callback", c_secs))

    def ret0(s, m):
        return 0

    def two(s, m):
        m.MessageType
        m.coreHeader.ListedExg
        return 0

    def three(s, m):
        m.MessageType
        m.coreHeader.ListedExg
        m.coreHeader.pqvStringSymbol.String
        return 0

    blocks_before = sys.getallocatedblocks()
    for name, cb in [("Python return 0", ret0), ("Python two fields", two),
                     ("Python three fields", three)]:
        results.append((name, statistics.median(py_rate(Y, args.tape, cb)
                                                for _ in range(args.repeat))))
    Y.FilterSymbolsRange("\x7f", "\x7f", 9999)
    results.append(("Python filtered out", statistics.median(py_rate(Y, args.tape, ret0)
                                                             for _ in range(args.repeat))))
    Y.ExcludeSymbols(None)
    blocks_after = sys.getallocatedblocks()

    print(f"tape {args.tape}: {total} messages, median of {args.repeat}")
    print(f"{'case':<22}{'messages/s':>14}{'ns/message':>12}{'vs C':>8}")
    for name, secs in results:
        rate = total / secs
        print(f"{name:<22}{rate:>14,.0f}{secs / total * 1e9:>12.1f}{secs / c_secs:>8.1f}")
    print(f"allocated blocks before/after the Python runs: {blocks_before} / {blocks_after}")

    if args.tape.startswith("fake:"):
        calls = 20000
        timings = {}

        def queries(s, m):
            if m.MessageType == Y.QvMSG_TRADE and not timings:
                exg, sym = m.coreHeader.ListedExg, m.coreHeader.pqvStringSymbol.String
                for name, q in [("StateGetLastTrade", lambda: Y.StateGetLastTrade(exg, sym)),
                                ("StateGetExgQuotes", lambda: Y.StateGetExgQuotes(exg, sym)),
                                ("StateGetMMQuotes", lambda: Y.StateGetMMQuotes(1, exg, sym))]:
                    t0 = time.perf_counter()
                    for _ in range(calls):
                        q()
                    timings[name] = time.perf_counter() - t0
            return 0

        Y.ProcessTape("fake:many:8", 0, 0, 0, queries)
        print(f"{'state query':<22}{'calls/s':>14}{'us/call':>12}")
        for name, secs in timings.items():
            print(f"{name:<22}{calls / secs:>14,.0f}{secs / calls * 1e6:>12.2f}")


if __name__ == "__main__":
    main()
