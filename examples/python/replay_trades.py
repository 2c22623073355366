#!/usr/bin/env python3
"""replay_trades.py - decode a tape with the Yarmic module.

    python3 replay_trades.py <libqv.so> <tape> [SYMBOL [LISTED_EXCHANGE]]

Prints every trade of SYMBOL (all symbols when none is given) as it arrives, then the number of
messages of each kind and the decoder's result text (for a run the decoder refused, such as a tape
that is not there, its reason, which names the tape). The callback receives the same two objects
for every message: copy the values you want to keep, not the objects.
"""
import os
import sys

import Yarmic

KINDS = {
    Yarmic.QvMSG_STATUS: "status",
    Yarmic.QvMSG_EXGQUOTE: "exchange quote",
    Yarmic.QvMSG_MMQUOTE: "market-maker quote",
    Yarmic.QvMSG_TRADE: "trade",
    Yarmic.QvMSG_CATEGORY: "category",
    Yarmic.QvMSG_SYMBOLCHANGE: "symbol change",
    Yarmic.QvMSG_SYMBOLSPIN: "symbol spin",
}


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    library, tape = argv[1], argv[2]
    version = Yarmic.LoadYarmic(library)
    if version == 0:
        print(f"cannot load {library}", file=sys.stderr)
        return 2
    print(f"library {Yarmic.GetMajorVersion(version)}.{Yarmic.GetMinorVersion(version)}."
          f"{Yarmic.GetBuildVersion(version)}, tape {tape}")
    if len(argv) > 3:
        # A symbol for one listed exchange, or for any when none is given.
        Yarmic.FilterSymbols((argv[3], int(argv[4])) if len(argv) > 4 else argv[3])

    counts = {kind: 0 for kind in KINDS}
    # The decoder's last refusal: an Error status whose StatusData is one of its negative return
    # codes, "Error,<code>,<value>,<reason>".
    refusal = {}

    def on_message(system, message):
        counts[message.MessageType] = counts.get(message.MessageType, 0) + 1
        try:
            if message.MessageType == Yarmic.QvMSG_TRADE:
                h, t = message.coreHeader, message.coreData.Trade
                ts = h.qvExgTimestamp
                print(f"{ts.Hour:02}:{ts.Minute:02}:{ts.Second:02}.{ts.Millisecond:03} "
                      f"{h.pqvStringSymbol.String}/{h.ListedExg} "
                      f"{Yarmic.PriceFormat(t.Price, t.PriceType)} x {t.Size}")
            elif message.MessageType == Yarmic.QvMSG_STATUS and not system.ClockUpdateInterval:
                print(f"status {system.StatusDisplay}")
                if system.Status == Yarmic.QvCORESTATUS_ERROR and system.StatusData < 0:
                    refusal[system.StatusData] = system.StatusDisplay.split(",", 3)[-1]
        except BrokenPipeError:
            # Nobody reads any more (the output went into `head`, say): stop the tape.
            return 1
        return Yarmic.QvCALLBACKRETURN_CONTINUE

    rc = Yarmic.ProcessTape(tape, 0, 0, 0, on_message)
    try:
        for kind, name in KINDS.items():
            print(f"{name:>20}: {counts.get(kind, 0)}")
        sys.stdout.flush()
        if rc in refusal:
            # The loader's text of a refusal speaks of "parameter 1", the library's own argument;
            # the decoder's reason names the tape given here.
            print(f"the decoder ended the run with {rc}: {refusal[rc]}", file=sys.stderr)
        else:
            Yarmic.ProcessReturnValue(rc)
    except BrokenPipeError:
        # Keep the interpreter from reporting the closed pipe again at its exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1
    return 0 if rc == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
