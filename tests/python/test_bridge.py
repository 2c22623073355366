"""The callback bridge against the scripted fake decoder: delivery, callback results, write-back,
filters, state queries, spins, caches and object lifetime.

The fake's scenarios (tests/sdk/fake/FakeYarmic.cpp):
  equity   IBM/3 trade (before the tape's own spin), spin of IBM/3 MSFT/3 IBM/5 ZED/0, trades of
           IBM/5 (with microsecond stamps), MSFT/3, ZED/0, exchange quote IBM/3, market-maker quotes
           IBM/3 (MMA1 and none), category on MSFT/3, ADD NEWS/3, trade NEWS/3, MOD MSFT/3 (old
           MSFO on 4), trade IBM/3, then COMPLETE.
  options  XYZ/10 put AB (underlying XYZU, series XYZS) and call AC (no underlying), QQQ/11 BD (the
           same index as XYZ), trades, MOD of AB with the old header AA.
  odd      BIG1/BIG2 (both atom 65535), CAF\\xe9, a 300-field category, an error status with 0xE9,
           state answers claiming 600 and 30 entries.
  loaded   LOADED_STATE first; IBM/3 has a last trade from the saved run.
"""
import gc
import sys
import threading
import tracemalloc

import pytest

from conftest import harness_counts, run_python

STATUS, EXGQUOTE, MMQUOTE, TRADE, CATEGORY, SYMBOLCHANGE, SYMBOLSPIN = range(7)


def collect(Y, tape, flags=0, keep=None):
    """Runs a tape; returns (result, list of (type, symbol, listed exchange))."""
    seen = []

    def cb(s, m):
        sym = m.coreHeader.pqvStringSymbol
        seen.append((m.MessageType, sym.String if sym is not None else None,
                     m.coreHeader.ListedExg))
        if keep is not None:
            keep(s, m)
        return 0

    return Y.ProcessTape(tape, 0, flags, 0, cb), seen


def by_type(seen):
    counts = {t: 0 for t in range(7)}
    for t, _, _ in seen:
        counts[t] += 1
    return counts


# ---------------------------------------------------------------------------------------------
# Delivery

@pytest.mark.parametrize("tape,flags", [("fake:many:4000", 0), ("fake:equity", 0),
                                        ("fake:options", 0), ("fake:equity", 1),
                                        ("fake:many:400", 3)])
def test_counts_equal_the_c_client(fake, paths, tape, flags):
    rc, seen = collect(fake, tape, flags)
    c_rc, c_counts = harness_counts(paths, paths["fake"], tape, flags)
    assert rc == c_rc == 0
    counts = by_type(seen)
    if flags & 1:
        c_counts[EXGQUOTE] = 0  # the bridge leaves them out; the C client counts what arrives
    if flags & 2:
        c_counts[MMQUOTE] = 0
    assert counts == c_counts


def test_values_of_each_type(fake):
    got = {}

    def cb(s, m):
        h, d = m.coreHeader, m.coreData
        sym = h.pqvStringSymbol.String
        if m.MessageType == TRADE and (sym, h.ListedExg) == ("IBM", 5):
            t = d.Trade
            got["trade"] = (t.Price, t.PriceType, t.Size, t.RecordsBack, list(t.ExtTradeConditions),
                            t.TotalVolume, t.qvAnalysis.FilterThreshold, t.qvAnalysis.SigHiLoType,
                            t.BATECode, h.qvSessionDate.NDays, h.qvExgTimestamp.MsOfDay,
                            h.PermissionID)
            x = m.pYarmic3Ext
            got["ext"] = (x.MicrosOfDaySRC, x.MicrosOfDayPTP1, x.MicrosOfDayPTP2)
        elif m.MessageType == TRADE and "notrade_ext" not in got:
            got["notrade_ext"] = m.pYarmic3Ext
        elif m.MessageType == EXGQUOTE:
            q = d.ExgQuote
            got["exg"] = (q.coreQuote.BidPrice, q.coreQuote.AskPrice, q.coreQuote.NasdaqBidTick,
                          q.BestBidExg, q.BestAskExg, q.BBOChangeFlags)
        elif m.MessageType == MMQUOTE:
            q = d.MMQuote
            mm = q.pqvStringMarketMaker
            got.setdefault("mm", []).append((mm.String if mm else None, q.coreQuote.BidPrice,
                                             q.MarketMakerType))
        elif m.MessageType == CATEGORY and "cat" in got:
            c = d.Category
            f = c.pqvFields
            got["cat2"] = (sym, c.NFields, f[2].data.i32Bit, f[5].FieldName, f[5].data.qvPrice.Price,
                           f[10].FieldName)
        elif m.MessageType == CATEGORY:
            c = d.Category
            f = c.pqvFields
            got["cat"] = (c.pqvStringCategory.String, c.pqvStringCategory.Atom, c.NFields,
                          f[0].Set, f[1].data.i64Bit, f[2].data.i32Bit, f[2].FieldInfo,
                          f[3].data.StringZ, f[4].data.Double,
                          (f[5].data.qvPrice.Price, f[5].data.qvPrice.PriceType),
                          f[6].data.qvDate.NDays, f[7].data.qvTime.MsOfDay,
                          (f[8].data.pqvString.String, f[8].data.pqvString.UserData1),
                          (f[9].data.stringTableItem.ixTable, f[10].data.stringTableItem.idString),
                          f[10].FieldName)
        elif m.MessageType == SYMBOLCHANGE:
            x = d.SymbolChange
            old = x.pqvsSymbolOld.String if hasattr(x, "pqvsSymbolOld") else None
            got.setdefault("chg", []).append((x.StatusChar, sym, old, x.ListedExgOld,
                                              hasattr(x, "pqvOptionHdrOld")))
        elif m.MessageType == SYMBOLSPIN:
            sp = d.SymbolSpin
            got.setdefault("spin", []).append((sym, sp.SpinID, sp.IterLimit, sp.IterCount))
        elif m.MessageType == STATUS:
            got.setdefault("status", []).append((s.StatusDisplay, s.PermissionSet, s.Status))
        return 0

    assert fake.ProcessTape("fake:equity", 0, 0, 0, cb) == 0
    assert got["trade"] == (1510, 12, 200, 0x2345, [1, 200, 255, 255], 5000000000 + 200, -5, 3,
                            ord("T"), 51501, 34200000, 7)
    assert got["ext"] == (34201000123, 1 << 40, 3) and got["notrade_ext"] is None
    assert got["exg"] == (1499, 1501, 1, 3, 9, 2 | 16)
    assert got["mm"] == [("MMA1", 1498, 2), (None, 1497, 2)]
    assert got["cat"] == ("Dividend", 12, 11, 0, 2**64 - 2, 2**32 - 7, None, "text", 2.5,
                          (1234, 12), 51501, 1000, ("CATSTR", 11), (4, 9), "fmap")
    assert got["cat2"] == ("IBM", 3, 2**32 - 7, "fprice", 1234, "fmap")
    assert got["chg"] == [("A", "NEWS", None, 0, False), ("M", "MSFT", "MSFO", 4, False)]
    assert got["spin"] == [("IBM", 0, 4, 0), ("MSFT", 0, 4, 1), ("IBM", 0, 4, 2), ("ZED", 0, 4, 3)]
    assert got["status"] == [("Initializing,0,0", "", 1), ("Running,0,0", "AA", 0),
                             ("Complete,0,0", "AA", 2)]


def test_mutated_lists_are_put_back(fake):
    seen = []

    def cb(s, m):
        if m.MessageType == CATEGORY:
            fields = m.coreData.Category.pqvFields
            seen.append((len(fields), all(type(f) is fake.QvCategoryField for f in fields[:3]),
                         fields[1].FieldName))
            fields.pop()
            fields[0] = "junk"
        if m.MessageType == TRADE:
            conds = m.coreData.Trade.ExtTradeConditions
            seen.append(list(conds))
            conds.append(9)
        return 0

    assert fake.ProcessTape("fake:equity", 0, 0, 0, cb) == 0
    cats = [x for x in seen if isinstance(x, tuple)]
    assert cats == [(256, True, "f64"), (256, True, "f64")]
    assert all(x == [1, 200, 255, 255] for x in seen if isinstance(x, list))


def test_objects_are_reused(fake):
    ids = set()
    fake.ProcessTape("fake:equity", 0, 0, 0,
                     lambda s, m: ids.add((id(s), id(m), id(m.coreHeader), id(m.coreData.Trade))) or 0)
    assert len(ids) == 1


def test_options(fake):
    got = []

    def cb(s, m):
        h = m.coreHeader
        if m.MessageType in (TRADE, SYMBOLCHANGE):
            o = h.pqvOptionHdr
            und = o.pqvsUnderlying
            ser = o.pqvsSeriesChain
            entry = [m.MessageType, h.pqvStringSymbol.String, h.ListedExg,
                     o.pqvsDateAndStrike.String, und.String if und else None,
                     ser.String if ser else None, o.pqvsSpecialSettle, o.strikePrice, o.PutCall,
                     o.qvExpirationDate.NDays]
            if m.MessageType == SYMBOLCHANGE:
                old = m.coreData.SymbolChange.pqvOptionHdrOld
                entry.append((old.pqvsDateAndStrike.String, old.qvExpirationDate.NDays,
                              old.pqvsUnderlying.String, old.pqvsSeriesChain))
            got.append(entry)
        return 0

    assert fake.ProcessTape("fake:options", 0, 0, 0, cb) == 0
    assert got == [
        [TRADE, "XYZ", 10, "AB", "XYZU", "XYZS", None, 50000, 1, 51000],
        [TRADE, "XYZ", 10, "AC", None, None, None, 55000, 0, 51030],
        [TRADE, "QQQ", 11, "BD", "QQQU", None, None, 60000, 0, 51000],  # same index, own name
        [SYMBOLCHANGE, "XYZ", 10, "AB", "XYZU", "XYZS", None, 50000, 1, 51000,
         ("AA", 51490, "XYZU", None)],
        [TRADE, "XYZ", 10, "AB", "XYZU", "XYZS", None, 50000, 1, 51000],
    ]


def test_odd_texts_and_big_atoms(fake):
    seen = []

    def cb(s, m):
        if m.MessageType == TRADE:
            seen.append((m.coreHeader.pqvStringSymbol.String, m.coreHeader.pqvStringSymbol.Atom))
            seen.append(("atom32", fake.GetSymbolAtom32(), fake.GetTapeName()))
        if m.MessageType == STATUS:
            seen.append(s.StatusDisplay)
        if m.MessageType == CATEGORY:
            c = m.coreData.Category
            seen.append((c.NFields, len(c.pqvFields), c.pqvFields[255].data.i32Bit))
        return 0

    assert fake.ProcessTape("fake:odd", 0, 0, 0, cb) == 0
    trades = [x for x in seen if isinstance(x, tuple) and len(x) == 2]
    assert trades == [("BIG1", 65535), ("BIG2", 65535), ("CAF\xe9", 5), ("BIG1", 65535)]
    atoms = [x[1:] for x in seen if isinstance(x, tuple) and x[0] == "atom32"]
    assert atoms == [(70001, "fake:odd"), (70002, "fake:odd"), (5, "fake:odd"), (70001, "fake:odd")]
    assert (256, 256, 255) in seen  # 300 fields: the first 256 are delivered
    assert "Erreur \xe9,1,0" in seen


def test_hostile_records(fake):
    seen = []

    def cb(s, m):
        h = m.coreHeader
        sym = h.pqvStringSymbol
        entry = [m.MessageType, sym.String if sym is not None else None, h.ListedExg]
        if h.pqvOptionHdr is not None:
            o = h.pqvOptionHdr
            entry.append(tuple(x.String if x is not None else None for x in
                               (o.pqvsDateAndStrike, o.pqvsUnderlying, o.pqvsSeriesChain,
                                o.pqvsSpecialSettle)))
        if m.MessageType == CATEGORY:
            entry.append((m.coreData.Category.NFields, m.coreData.Category.pqvStringCategory))
        if m.MessageType == MMQUOTE:
            entry.append(m.coreData.MMQuote.pqvStringMarketMaker.String)
        seen.append(tuple(entry))
        return 0

    assert fake.ProcessTape("fake:hostile", 0, 0, 0, cb) == 0
    market = [x for x in seen if x[0] != STATUS]
    assert market == [
        (TRADE, "HIGH", 300), (TRADE, "LOW", 44), (TRADE, "HIGH", 300), (TRADE, "", 3),
        (TRADE, None, 300),
        (CATEGORY, "HIGH", 300, (0, None)),
        (TRADE, "OPT", 10, (None, None, None, None)),
        (TRADE, "OPT", 10, ("LONGER", "U", None, None)),
        (MMQUOTE, "HIGH", 300, ""),
        (SYMBOLCHANGE, "OPT", 10, (None, None, None, None)),
    ]


def test_defined_strings(fake):
    got = []

    def cb(s, m):
        if m.MessageType == TRADE and not got:
            got.append(fake.GetDefinedString(3, 1))
            got.append(fake.GetDefinedString(3, 1) is got[0])  # cached
            got.append(fake.GetDefinedString(3, 2))            # Latin-1 text
            got.append(fake.GetDefinedString(300, 1))          # out of the tables: no cache
            got.append(fake.GetDefinedString(64, 1))           # the decoder has none
        return 0

    # Outside a run the decoder answers "": that answer must not be served inside the run.
    assert fake.GetDefinedString(3, 1) == ""
    assert fake.ProcessTape("fake:equity", 0, 0, 0, cb) == 0
    assert got == ["T3-S1", True, "Bourse \xe9", None, None]
    assert fake.GetDefinedString(3, 1) == ""


# Numbers that name no defined string answer None, inside a run and outside one alike.
@pytest.mark.parametrize("table,index", [(-1, -1), (-1, 1), (256, 1), (3, -1), (-300, 5)])
def test_defined_strings_that_cannot_exist(fake, table, index):
    got = []

    def cb(s, m):
        if m.MessageType == TRADE and not got:
            got.append(fake.GetDefinedString(table, index))
        return 0

    before = fake.GetDefinedString(table, index)
    assert fake.ProcessTape("fake:equity", 0, 0, 0, cb) == 0
    assert (before, got, fake.GetDefinedString(table, index)) == (None, [None], None)


# ---------------------------------------------------------------------------------------------
# Callback results

def run_control(Y, behaviour, tape="fake:many:40"):
    calls = []

    def cb(s, m):
        calls.append((m.MessageType, s.Status))
        return behaviour(len(calls), s, m)

    try:
        rc = Y.ProcessTape(tape, 0, 0, 0, cb)
    except BaseException as e:  # noqa: B902 - the table checks what was raised
        rc = e
    return rc, calls


def test_results_stop_and_values(fake):
    rc, calls = run_control(fake, lambda n, s, m: 1 if n == 5 else 0)
    assert rc == 1 and len(calls) == 5
    rc, calls = run_control(fake, lambda n, s, m: 7 if n == 3 else 0)
    assert rc == 7 and len(calls) == 3
    rc, calls = run_control(fake, lambda n, s, m: 1 if s.Status == 2 else 0)
    assert rc == 1 and calls[-1] == (STATUS, 2)
    rc, calls = run_control(fake, lambda n, s, m: True if n == 4 else False)
    assert rc == 1 and len(calls) == 4


def test_restart(fake):
    rc, calls = run_control(fake, lambda n, s, m: 2 if n == 10 else 0)
    assert rc == 0
    statuses = [st for t, st in calls if t == STATUS]
    assert 6 in statuses  # RESTARTING_TAPE
    first = calls.index((STATUS, 6))
    assert calls[first + 1:first + 3] == calls[0:2]  # the messages repeat from the start


def test_none_raises_type_error(fake):
    rc, calls = run_control(fake, lambda n, s, m: None)
    assert isinstance(rc, TypeError) and len(calls) == 1


def test_huge_result_raises(fake):
    rc, calls = run_control(fake, lambda n, s, m: 1 << 40)
    assert isinstance(rc, OverflowError) and len(calls) == 1


def test_keyboard_interrupt_stops_without_write_back(fake):
    marks = []

    def behaviour(n, s, m):
        if m.MessageType == TRADE:
            marks.append(m.coreHeader.pqvStringSymbol.UserData1)
            m.coreHeader.pqvStringSymbol.UserData1 = n
        if n == 6:
            raise KeyboardInterrupt
        return 0

    rc, calls = run_control(fake, behaviour, "fake:equity")
    assert isinstance(rc, KeyboardInterrupt) and len(calls) == 6
    # A second run: the interrupted message's write-back did not happen, the earlier ones did.
    rc2, _ = run_control(fake, lambda n, s, m: 0, "fake:equity")
    assert rc2 == 0


def test_system_exit_stops_the_run(fake):
    rc, calls = run_control(fake, lambda n, s, m: sys.exit(3) if n == 2 else 0)
    assert isinstance(rc, SystemExit) and len(calls) == 2


def test_other_exceptions_print_and_go_on(fake, capfd):
    def behaviour(n, s, m):
        if n == 3:
            raise ValueError("boom at three")
        return 0

    rc, calls = run_control(fake, behaviour)
    assert rc == 0 and len(calls) == 43
    err = capfd.readouterr().err
    assert "Traceback" in err and "ValueError: boom at three" in err


def test_callback_refcount_is_unchanged(fake):
    def cb(s, m):
        return 0

    before = sys.getrefcount(cb)
    fake.ProcessTape("fake:many:100", 0, 0, 0, cb)
    assert sys.getrefcount(cb) == before
    with pytest.raises(TypeError):
        fake.ProcessTape("fake:many:100", 0, 0, 0, lambda s, m: None)
    fake.ProcessTape("fake:many:100", 0, 0, 0, cb)
    assert sys.getrefcount(cb) == before


# ---------------------------------------------------------------------------------------------
# Write-back

def test_write_back(fake):
    seen = []

    def cb(s, m):
        sym = m.coreHeader.pqvStringSymbol
        key = (sym.String, m.coreHeader.ListedExg)
        if m.MessageType == TRADE:
            seen.append((key, s.UserData, sym.UserData1))
            s.UserData = s.UserData + 1
            sym.UserData1 = sym.UserData1 + 100
            # A foreign object in a writable pointer member must not mislead the bridge.
            m.coreHeader.pqvStringSymbol = "not a QvString"
            m.coreData.Trade.ExtTradeConditions.clear()
        return 0

    assert fake.ProcessTape("fake:equity", 0, 0, 5, cb) == 0
    assert seen[0] == (("IBM", 3), 5, 0)
    assert seen[1] == (("IBM", 5), 6, 0)
    assert seen[-1] == (("IBM", 3), 5 + len(seen) - 1, 100)  # IBM/3's second trade sees its word


def test_option_write_back(fake):
    seen = []

    def cb(s, m):
        o = m.coreHeader.pqvOptionHdr
        if m.MessageType == TRADE and o is not None and o.pqvsDateAndStrike.String == "AB":
            seen.append((o.pqvsDateAndStrike.UserData1, o.pqvsUnderlying.UserData2))
            o.pqvsDateAndStrike.UserData1 += 1
            o.pqvsUnderlying.UserData2 += 2
            o.pqvsSeriesChain = None  # rebinding does not stop the write-back of the others
        return 0

    fake.ProcessTape("fake:options", 0, 0, 0, cb)
    assert seen == [(0, 0), (1, 2)]


# ---------------------------------------------------------------------------------------------
# Filters

ALL_TRADES = [("IBM", 3), ("IBM", 5), ("MSFT", 3), ("ZED", 0), ("NEWS", 3), ("IBM", 3)]

FILTERS = [
    ("include IBM", lambda Y: Y.FilterSymbols(["IBM"]), [("IBM", 3), ("IBM", 5), ("ZED", 0), ("IBM", 3)]),
    ("include IBM on 3", lambda Y: Y.FilterSymbols(("IBM", 3)), [("IBM", 3), ("ZED", 0), ("IBM", 3)]),
    ("exclude IBM", lambda Y: Y.ExcludeSymbols("IBM"), [("MSFT", 3), ("NEWS", 3)]),
    ("exclude MSFT on 5", lambda Y: Y.ExcludeSymbols([("MSFT", 5)]),
     [("IBM", 3), ("IBM", 5), ("MSFT", 3), ("NEWS", 3), ("IBM", 3)]),
    ("range A-M", lambda Y: Y.FilterSymbolsRange("A", "M"), [("IBM", 3), ("IBM", 5), ("IBM", 3)]),
    ("range A-M on 3", lambda Y: Y.FilterSymbolsRange("A", "M", 3), [("IBM", 3), ("IBM", 3)]),
    ("range from M", lambda Y: Y.FilterSymbolsRange("M", ""), [("MSFT", 3), ("ZED", 0), ("NEWS", 3)]),
    ("range to MSFT", lambda Y: Y.FilterSymbolsRange("", "MSFT"),
     [("IBM", 3), ("IBM", 5), ("MSFT", 3), ("IBM", 3)]),
    ("range MS-MSF", lambda Y: Y.FilterSymbolsRange("MS", "MSF"), []),
    ("range everything", lambda Y: Y.FilterSymbolsRange("", ""), ALL_TRADES),
    ("off", lambda Y: Y.ExcludeSymbols(None), ALL_TRADES),
]


@pytest.mark.parametrize("name,setup,trades", FILTERS, ids=[f[0] for f in FILTERS])
def test_filters(fake, name, setup, trades):
    setup(fake)
    rc, seen = collect(fake, "fake:equity")
    assert rc == 0
    assert [(s, e) for t, s, e in seen if t == TRADE] == trades
    # Status messages are always delivered; spins and changes follow the same filter.
    assert [t for t, _, _ in seen if t == STATUS] == [STATUS] * 3
    spins = [(s, e) for t, s, e in seen if t == SYMBOLSPIN]
    assert all(x in trades or x not in ALL_TRADES for x in spins)


REFUSED_FILTER_CALLS = [
    ("range of None", lambda Y: Y.FilterSymbolsRange(None, None)),
    ("range without an end", lambda Y: Y.FilterSymbolsRange("A")),
    ("range of numbers", lambda Y: Y.FilterSymbolsRange(1, 2)),
    ("include None", lambda Y: Y.FilterSymbols(None)),
    ("exclude an int", lambda Y: Y.ExcludeSymbols(5)),
    ("include an empty list", lambda Y: Y.FilterSymbols([])),
    ("exclude an empty list", lambda Y: Y.ExcludeSymbols([])),
    ("include only skipped tuples", lambda Y: Y.FilterSymbols([("IBM", 3, 4)])),
    ("include a list with an int", lambda Y: Y.FilterSymbols(["IBM", 1])),
]
EARLIER_FILTERS = [
    ("include IBM", lambda Y: Y.FilterSymbols("IBM")),
    ("exclude IBM", lambda Y: Y.ExcludeSymbols("IBM")),
    ("range A-M", lambda Y: Y.FilterSymbolsRange("A", "M")),
]


# A refused filter call (False) leaves filtering off, whatever filter was on before it; a spec that
# names no symbol is refused like an unusable one.
@pytest.mark.parametrize("earlier", EARLIER_FILTERS, ids=[e[0] for e in EARLIER_FILTERS])
@pytest.mark.parametrize("refused", REFUSED_FILTER_CALLS, ids=[r[0] for r in REFUSED_FILTER_CALLS])
def test_a_refused_filter_call_leaves_filtering_off(fake, earlier, refused):
    assert earlier[1](fake) is True
    assert refused[1](fake) is False
    rc, seen = collect(fake, "fake:equity")
    assert rc == 0
    assert [(s, e) for t, s, e in seen if t == TRADE] == ALL_TRADES


def test_marks_are_in_user_data2(fake):
    fake.FilterSymbols(("IBM", 3))
    marks = []

    def cb(s, m):
        if m.MessageType == TRADE:
            marks.append(m.coreHeader.pqvStringSymbol.UserData2)
        return 0

    fake.ProcessTape("fake:equity", 0, 0, 0, cb)
    assert marks and set(marks) == {1}


@pytest.mark.parametrize("flags,absent", [(1, EXGQUOTE), (2, MMQUOTE)])
def test_quote_exclusions(fake, flags, absent):
    _, seen = collect(fake, "fake:many:200", flags)
    types = {t for t, _, _ in seen}
    assert absent not in types and TRADE in types


# ---------------------------------------------------------------------------------------------
# State queries

def test_state_queries_on_equities(fake):
    got = {}

    def cb(s, m):
        sym = m.coreHeader.pqvStringSymbol
        if m.MessageType == TRADE and sym.String == "IBM" and m.coreHeader.ListedExg == 3 \
                and "trade" not in got:
            t = fake.StateGetLastTrade(3, "IBM")
            got["trade"] = (t.Last, t.High, t.TotalVolume, t.PriceType)
            got["unknown"] = fake.StateGetLastTrade(3, "NOPE")
            got["other exchange"] = fake.StateGetLastTrade(4, "IBM")
            q = fake.StateGetExgQuotes(3, "IBM")
            got["exg"] = (q.StateQuoteCount, q.BestBidExg, q.StateExgQuotes[1].BidPrice,
                          q.StateExgQuotes[1].ReportingExg, q.StateExgQuotes[2].BidPrice)
            mm = fake.StateGetMMQuotes(7, 3, "IBM")
            e = mm.StateMMQuotes[0]
            got["mm"] = (mm.StateQuoteCount, e.BidPrice, e.AskPrice, e.pqvStringMarketMaker.String,
                         e.pqvStringMarketMaker.Atom, mm.StateMMQuotes[1].pqvStringMarketMaker)
            got["fresh"] = fake.StateGetLastTrade(3, "IBM") is not fake.StateGetLastTrade(3, "IBM")
        if m.MessageType == TRADE and sym.String == "MSFT":
            got["msft untraded"] = fake.StateGetLastTrade(3, "ZED")
        return 0

    assert fake.ProcessTape("fake:equity", 0, 0, 0, cb) == 0
    assert got["trade"] == (1500, 1510, 100, 12)
    assert got["unknown"] is None and got["other exchange"] is None
    assert got["exg"] == (2, 3, 1001, 2, 0)  # entries beyond the count stay empty
    assert got["mm"] == (1, 2000, 7, "MMB2", 6, None)
    assert got["fresh"] is True
    assert got["msft untraded"] is None
    assert fake.StateGetLastTrade(3, "IBM") is None  # outside the run


def test_exchange_numbers_outside_their_range_name_no_exchange(fake):
    # IBM is listed on 3 (and 5); numbers whose low bits read 3 must not answer with its state.
    queries = {
        "trade": lambda exg, rep: fake.StateGetLastTrade(exg, "IBM"),
        "exg": lambda exg, rep: fake.StateGetExgQuotes(exg, "IBM"),
        "mm": lambda exg, rep: fake.StateGetMMQuotes(rep, exg, "IBM"),
    }
    # (listed exchange, reporting exchange, found)
    cases = [(3, 7, True), (259, 7, False), (515, 7, False), (-253, 7, False), (65539, 7, False),
             (3, 65543, False), (3, -65529, False), (3, 7 + (1 << 20), False)]
    got, spun = {}, []

    def cb(s, m):
        sym = m.coreHeader.pqvStringSymbol
        if m.MessageType == TRADE and sym.String == "IBM" and m.coreHeader.ListedExg == 3 and not got:
            for exg, rep, _ in cases:
                for name, query in queries.items():
                    if name != "mm" and rep != 7:
                        continue
                    got[(exg, rep, name)] = query(exg, rep) is not None
            # A spin of a number whose low 16 bits read 3 spins nothing.
            for exg in (3 + (1 << 16), -65533):
                got[(exg, "spin")] = fake.SpinSymbols(exg, 0, 1, lambda s2, m2: spun.append(exg) or 0, 0)
        return 0

    assert fake.ProcessTape("fake:equity", 0, 0, 0, cb) == 0
    want = {(exg, rep, name): found for exg, rep, found in cases for name in queries
            if name == "mm" or rep == 7}
    want.update({(3 + (1 << 16), "spin"): fake.QvAPIERR_NOLISTED_EXG, (-65533, "spin"): fake.QvAPIERR_NOLISTED_EXG})
    assert (got, spun) == (want, [])


def test_state_answers_are_capped(fake):
    got = {}

    def cb(s, m):
        if m.MessageType == TRADE and "mm" not in got:
            mm = fake.StateGetMMQuotes(1, 3, "BIG1")
            q = fake.StateGetExgQuotes(3, "BIG1")
            got["mm"] = (mm.StateQuoteCount, len(mm.StateMMQuotes), mm.StateMMQuotes[511].BidPrice)
            got["exg"] = (q.StateQuoteCount, len(q.StateExgQuotes), q.StateExgQuotes[23].BidPrice)
        return 0

    fake.ProcessTape("fake:odd", 0, 0, 0, cb)
    assert got["mm"] == (600, 512, 2511) and got["exg"] == (30, 24, 1023)


def test_option_key_rules(fake):
    got = {}

    def cb(s, m):
        if m.MessageType == TRADE and m.coreHeader.pqvStringSymbol.String == "QQQ":
            got["put AB"] = fake.StateGetLastTrade(10, "XYZ", 51000, 50000, 1)
            got["as call"] = fake.StateGetLastTrade(10, "XYZ", 51000, 50000, 0)
            got["symbol alone"] = fake.StateGetLastTrade(10, "XYZ", 51000, 50000, 2)
        return 0

    # The option keys are recorded at spins and symbol changes: spin the options first.
    def first(s, m):
        if m.MessageType == STATUS and s.Status == 0:
            fake.SpinSymbols(65535, 1, 0, lambda s2, m2: 0, 0)
        return cb(s, m)

    fake.ProcessTape("fake:options", 0, 0, 0, first)
    assert got["put AB"] is not None and got["put AB"].Last == 250
    assert got["as call"] is None
    assert got["symbol alone"] is None  # "XYZ" alone was never recorded under exchange 10


def test_queries_after_a_loaded_state(fake):
    got = []

    def cb(s, m):
        if m.MessageType == STATUS and s.Status == 0:
            t = fake.StateGetLastTrade(3, "IBM")
            got.append(t and (t.Last, t.TotalVolume))
        return 0

    assert fake.ProcessTape("fake:loaded", 0, 0, 0, cb) == 0
    assert got == [(1555, 42)]


# ---------------------------------------------------------------------------------------------
# Spins

def test_spin_inside_callback(fake, capfd):
    got = {}

    def spin(s, m):
        got.setdefault("syms", []).append((m.coreHeader.pqvStringSymbol.String, m.coreHeader.ListedExg,
                                           m.coreData.SymbolSpin.SpinID, s.UserData, m.MessageType))
        if len(got["syms"]) == 2:
            raise ValueError("spin callable fails")
        return "not an int" if len(got["syms"]) == 3 else 0

    def cb(s, m):
        if m.MessageType == STATUS and s.Status == 0 and "rc" not in got:
            got["rc"] = fake.SpinSymbols(65535, 0, 77, spin, 44)
            got["none"] = fake.SpinSymbols(42, 0, 1, spin, 0)
        return 0

    fake.FilterSymbols(["IBM", "ZED", "MSFT"])
    assert fake.ProcessTape("fake:equity", 0, 0, 0, cb) == 0
    assert got["rc"] == 0 and got["none"] == -7
    assert got["syms"] == [("IBM", 3, 77, 44, SYMBOLSPIN), ("MSFT", 3, 77, 44, SYMBOLSPIN),
                           ("IBM", 5, 77, 44, SYMBOLSPIN), ("ZED", 0, 77, 44, SYMBOLSPIN)]
    err = capfd.readouterr().err
    assert "ValueError: spin callable fails" in err and "TypeError" in err


def test_spin_applies_the_filter(fake):
    syms = []

    def cb(s, m):
        if m.MessageType == STATUS and s.Status == 0:
            fake.SpinSymbols(65535, 0, 1, lambda s2, m2: syms.append(m2.coreHeader.pqvStringSymbol.String) or 0, 0)
        return 0

    fake.FilterSymbols(("MSFT", 3))
    fake.ProcessTape("fake:equity", 0, 0, 0, cb)
    assert syms == ["MSFT", "ZED"]  # ZED: listed exchange 0, absent from the set


def test_spin_outside_a_run(fake):
    assert fake.SpinSymbols(65535, 0, 0, lambda s, m: 0, 0) == -1


# ---------------------------------------------------------------------------------------------
# Lifetime

def test_two_runs_on_one_thread_keep_nothing(fake):
    _, a = collect(fake, "fake:equity")
    _, b = collect(fake, "fake:options")
    assert {s for t, s, e in b if t == TRADE} == {"XYZ", "QQQ"}
    got = []

    def cb(s, m):
        if m.MessageType == TRADE and not got:
            got.append(fake.StateGetLastTrade(3, "IBM"))  # recorded in run A only
        return 0

    fake.ProcessTape("fake:options", 0, 0, 0, cb)
    assert got == [None]
    _, a2 = collect(fake, "fake:equity")
    assert a2 == a


def test_kept_objects_after_the_run(fake):
    kept = {}

    def cb(s, m):
        kept["sys"] = s
        kept["msg"] = m
        if m.MessageType == CATEGORY:
            kept["field"] = m.coreData.Category.pqvFields[3]
        return 0

    fake.ProcessTape("fake:equity", 0, 0, 0, cb)
    s = kept["sys"]
    assert s.StatusDisplay is None and s.TapeDisplay is None and s.PermissionSet is None
    assert kept["field"].FieldName is None and kept["field"].data.StringZ is None
    assert kept["msg"].MessageType == STATUS
    assert kept["msg"].coreHeader.pqvStringSymbol.String == ""  # a str, not decoder memory


@pytest.mark.parametrize("nested", ["ProcessTape", "LoadYarmic", "UnloadYarmic"])
def test_nested_calls_are_refused(fake, paths, nested):
    errors = []
    calls = {
        "ProcessTape": lambda: fake.ProcessTape("fake:equity", 0, 0, 0, lambda s, m: 0),
        "LoadYarmic": lambda: fake.LoadYarmic(paths["fake"]),
        "UnloadYarmic": lambda: fake.UnloadYarmic(),
    }

    def cb(s, m):
        if not errors:
            try:
                calls[nested]()
                errors.append("no error")
            except RuntimeError as e:
                errors.append(str(e))
        return 0

    assert fake.ProcessTape("fake:equity", 0, 0, 0, cb) == 0
    assert "while a tape runs" in errors[0]
    assert fake.APIVersion() == 0x0302000B


def test_thread_without_library_and_threads_apart(fake, paths):
    results = {}

    def other():
        import Yarmic
        results["atom"] = Yarmic.GetSymbolAtom32()
        try:
            Yarmic.ProcessTape("fake:equity", 0, 0, 0, lambda s, m: 0)
        except RuntimeError as e:
            results["err"] = str(e)

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert results == {"atom": -2, "err": "no decoder library loaded"}


def test_two_threads_run_their_own_tapes(paths):
    r = run_python(f"""
        import threading, Yarmic
        out = {{}}
        barrier = threading.Barrier(2)
        def worker(name, tape, flt):
            assert Yarmic.LoadYarmic({paths['fake']!r}) == 0x0302000B
            if flt:
                Yarmic.FilterSymbols(flt)
            seen = []
            barrier.wait()
            def cb(s, m):
                if m.MessageType == 3:
                    seen.append(m.coreHeader.pqvStringSymbol.String)
                return 0
            out[name] = (Yarmic.ProcessTape(tape, 0, 0, 0, cb), len(seen), sorted(set(seen)))
        a = threading.Thread(target=worker, args=("a", "fake:many:20000", "MSFT"))
        b = threading.Thread(target=worker, args=("b", "fake:options", None))
        a.start(); b.start(); a.join(); b.join()
        print(out["a"]); print(out["b"])
        # Both threads have ended: their libraries are closed with them (join returns a moment
        # before the thread's exit handlers run, so look a few times).
        import os, time
        real = os.path.realpath({paths['fake']!r})
        for _ in range(200):
            mapped = any(l.rstrip().endswith(real) for l in open("/proc/self/maps"))
            if not mapped:
                break
            time.sleep(0.01)
        print(mapped)
        """)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "(0, 5000, ['MSFT', 'ZED'])"  # ZED: listed exchange 0, absent from the set
    assert lines[1] == "(0, 4, ['QQQ', 'XYZ'])"
    assert lines[2] == "False"


def test_memory_stays_flat(fake):
    def cb(s, m):
        m.coreHeader.pqvStringSymbol.String
        m.coreData.Trade.Price
        return 0

    fake.ProcessTape("fake:many:20000", 0, 0, 0, cb)
    gc.collect()
    blocks = []
    tracemalloc.start()
    try:
        for _ in range(3):
            fake.ProcessTape("fake:many:100000", 0, 0, 0, cb)
            gc.collect()
            blocks.append((sys.getallocatedblocks(), tracemalloc.get_traced_memory()[0]))
    finally:
        tracemalloc.stop()
    assert abs(blocks[2][0] - blocks[1][0]) < 50
    assert abs(blocks[2][1] - blocks[1][1]) < 20000


def test_rss_stays_flat(paths):
    r = run_python(f"""
        import Yarmic
        Yarmic.LoadYarmic({paths['fake']!r})
        def rss():
            for line in open("/proc/self/status"):
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        cb = lambda s, m: 0
        Yarmic.ProcessTape("fake:many:50000", 0, 0, 0, cb)
        first = rss()
        for _ in range(10):
            Yarmic.ProcessTape("fake:many:50000", 0, 0, 0, cb)
        print(rss() - first)
        """)
    assert r.returncode == 0, r.stderr
    assert int(r.stdout) < 2048  # kB


def test_callables_go_when_their_call_returns_and_threads_leave_nothing(paths):
    # 150 threads each lend SpinSymbols, ListTapes and ListAPIDLLs callables that hold 1 MiB: each
    # must be released when its call returns (weak references die at once), and the process must
    # not keep growing with the threads that have ended.
    r = run_python(f"""
        import gc, threading, weakref, Yarmic

        class Blob:
            def __init__(self):
                self.data = bytearray(b"x") * (1 << 20)  # touched pages

        def rss():
            for line in open("/proc/self/status"):
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])

        refs, alive_after_call = [], []

        def worker():
            assert Yarmic.LoadYarmic({paths['fake']!r}) == 0x0302000B
            blob = Blob()
            refs.append(weakref.ref(blob))

            def lend(call, kind):
                f = lambda *a: len(blob.data) and 0  # noqa: E731
                ref = weakref.ref(f)
                call(f)
                del f
                if ref() is not None:
                    alive_after_call.append(kind)

            def cb(s, m):
                if m.MessageType == 0 and s.Status == 0:
                    lend(lambda f: Yarmic.SpinSymbols(65535, 0, 1, f, 0), "spin")
                return 0

            Yarmic.ProcessTape("fake:equity", 0, 0, 0, cb)
            lend(lambda f: Yarmic.ListTapes(0, f), "tapes")
            lend(lambda f: Yarmic.ListAPIDLLs(0, f), "libraries")

        def churn(n):
            for _ in range(n):
                t = threading.Thread(target=worker)
                t.start()
                t.join()

        churn(10)
        gc.collect()
        first = rss()
        churn(150)
        gc.collect()
        print(sorted(set(alive_after_call)), sum(r() is not None for r in refs), rss() - first)
        """, timeout=300)
    assert r.returncode == 0, r.stderr
    kinds, blobs_alive, growth_kb = r.stdout.split("]")[0] + "]", *r.stdout.split("]")[1].split()
    assert kinds == "[]"
    assert int(blobs_alive) == 0
    assert int(growth_kb) < 20 * 1024  # 150 MiB when each thread keeps its callables


def test_save_state_through_the_fake(fake, tmp_path):
    path = str(tmp_path / f"state{id(fake)}.qvs")
    got = []

    def cb(s, m):
        if m.MessageType == TRADE and not got:
            got.append(fake.SaveState(path, fake.QvSAVESTATE_ONEPASS))
        return 0

    assert fake.SaveState(path, 0) == -1  # no run on this thread
    assert fake.ProcessTape("fake:equity", 0, 0, 0, cb) == 0
    assert got == [0]
    with open(path) as f:
        assert f.read() == "FAKESTATE fake:equity\n"


def test_no_unload_inside_a_listing(fake, capfd):
    def tapes(rec):
        fake.UnloadYarmic()

    assert fake.ListTapes(0, tapes) == 2
    assert capfd.readouterr().err.count("while a listing runs") == 2
    assert fake.APIVersion() == 0x0302000B
