"""The module's surface: functions, record types, constants, argument errors and loader paths."""
import os
import re

import pytest

from conftest import run_python

CONSTANTS = {
    "QvDATE_DST_UNKNOWN": 0, "QvDATE_DST_ON": 1, "QvDATE_DST_OFF": 2, "QvDATE_DST_ONTODAY": 3,
    "QvDATE_DST_OFFTODAY": 4, "QvDOW_SUNDAY": 0, "QvDOW_MONDAY": 1, "QvDOW_TUESDAY": 2,
    "QvDOW_WEDNESDAY": 3, "QvDOW_THURSDAY": 4, "QvDOW_FRIDAY": 5, "QvDOW_SATURDAY": 6,
    "QvCLOCK_NOCHANGE": 0, "QvCLOCK_CLOCK": 1, "QvCLOCK_SECOND": 2, "QvCLOCK_MINUTE": 3,
    "QvCLOCK_HOUR": 4, "QvCORESTATUS_RUNNING": 0, "QvCORESTATUS_INITIALIZING": 1,
    "QvCORESTATUS_COMPLETE": 2, "QvCORESTATUS_SYNCHRONIZING": 3, "QvCORESTATUS_ERROR": 4,
    "QvCORESTATUS_WAITFORCOREACCESS": 5, "QvCORESTATUS_RESTARTING_TAPE": 6,
    "QvCORESTATUS_LOADED_STATE": 7, "QvCORESTATUS_SAVING_STATE": 8, "QvCORESTATUS_SYMBOLSPIN": 9,
    "QvCORESTATUS_TAPEOPEN": 10, "QvCSRUNMODE_SRC_DISK_FILE": 0, "QvCSRUNMODE_SRC_ACCESS_FILE": 1,
    "QvCSRUNMODE_SRC_ACCESS_MEMORY": 2, "QvCSRUNMODE_SRC_ACCESS_MB_OLDEST": 2,
    "QvCSRUNMODE_SRC_ACCESS_MB_LOWER": 3, "QvCSRUNMODE_SRC_ACCESS_MB_UPPER": 4,
    "QvCSRUNMODE_SRC_ACCESS_MB_SECOND": 5, "QvCSRUNMODE_SRC_ACCESS_MB_CURRENT": 6,
    "QvCSSAVESTATE_CAPTURE": 0, "QvCSSAVESTATE_COMPLETE": 1, "QvCSSAVESTATE_ERR_CREATEFILE": -1,
    "QvCSSAVESTATE_ERR_DISKSPACE": -2, "QvCSSAVESTATE_ERR_MEMORY": -3,
    "QvCSSYMBOLSPIN_STARTING": 0, "QvCSSYMBOLSPIN_COMPLETE": 1, "QvPERMID_REMOVE": 1048576,
    "QvQTE_NASDBIDTICK_NA": 0, "QvQTE_NASDBIDTICK_UP": 1, "QvQTE_NASDBIDTICK_DN": 2,
    "QvQTE_NASDBIDTICK_NO": 3, "QvQTE_REFRESH_REALTIME": 0, "QvQTE_REFRESH_SOURCE": 1,
    "QvQTE_REFRESH_MISMATCH": 2, "QvQTE_REFRESH_SYNCHRONIZE": 3, "QvBBOCHANGE_BIDEXG": 1,
    "QvBBOCHANGE_BIDPRICE": 2, "QvBBOCHANGE_BIDSIZE": 4, "QvBBOCHANGE_ASKEXG": 16,
    "QvBBOCHANGE_ASKPRICE": 32, "QvBBOCHANGE_ASKSIZE": 64, "QvMMT_UNKNOWN": 0, "QvMMT_REGULAR": 1,
    "QvMMT_PRIMARY": 2, "QvMMT_PASSIVE": 3, "QvMMQT_UNKNOWN": 0, "QvMMQT_REGULAR": 1,
    "QvMMQT_PASSIVE": 2, "QvMMQT_SYNDICATE": 3, "QvMMQT_PRESYNDICATE": 4, "QvMMQT_PENALTY": 5,
    "QvTPF_SETLAST": 1, "QvTPF_SETHIGH": 2, "QvTPF_SETLOW": 4, "QvTPF_SETOPEN": 8,
    "QvTPF_EXGINSERT": 16, "QvTPF_EXGCANCEL": 32, "QvTPF_SETTLEMENT": 64, "QvTCF_NOLAST": 1,
    "QvTCF_NOHIGH": 2, "QvTCF_NOLOW": 4, "QvTVT_INCRVOL": 0, "QvTVT_NONINCRVOL": 1,
    "QvTVT_TOTALVOL": 2, "QvTVT_TOTALVOLx100": 3, "QvRTA_SIGHL_EQ": 0, "QvRTA_SIGHL_LOWEST": 1,
    "QvRTA_SIGHL_LOW": 2, "QvRTA_SIGHL_HIGH": 3, "QvRTA_SIGHL_HIGHEST": 4, "QvRTA_QMTYPE_NONE": 0,
    "QvRTA_QMTYPE_BID": 1, "QvRTA_QMTYPE_ASK": 2, "QvRTA_QMTYPE_INSIDE": 3,
    "QvRTA_QMTYPE_BELOWBID": 4, "QvRTA_QMTYPE_ABOVEASK": 5, "QvRTA_QTEMATCHFLAG_OLDER": 1,
    "QvRTA_QTEMATCHFLAG_CROSSED": 2, "QvCFT_UNKNOWN": 0, "QvCFT_64BIT": 1, "QvCFT_32BIT": 2,
    "QvCFT_STRINGZ": 3, "QvCFT_DOUBLE": 4, "QvCFT_PRICE": 5, "QvCFT_DATE": 6, "QvCFT_TIME": 7,
    "QvCFT_QvSTRING": 8, "QvCFT_STRING_IDX": 9, "QvCFT_STRING_MAP": 10, "QvSS_ADD": 0,
    "QvSS_DEL": 1, "QvSS_MOD": 2, "QvSPIN_ALL_EXGS": 65535, "QvSPIN_NON_OPTIONS": 0,
    "QvSPIN_OPTIONS": 1, "QvMSG_STATUS": 0, "QvMSG_EXGQUOTE": 1, "QvMSG_MMQUOTE": 2,
    "QvMSG_TRADE": 3, "QvMSG_CATEGORY": 4, "QvMSG_SYMBOLCHANGE": 5, "QvMSG_SYMBOLSPIN": 6,
    "QvSTATETYPE_OHLCTRADE": 1, "QvSTATETYPE_EXGQUOTES": 2, "QvSTATETYPE_MMQUOTES": 3,
    "QvLTF_SEARCH_LOCAL": 0, "QvLTF_SEARCH_NETWORK": 1, "QvLTF_SEARCH_REMOVEABLE": 2,
    "QvST_PERMID": 2, "QvST_EXCHANGE": 3, "QvST_TRADECONDITION": 4, "QvST_QUOTECONDITION": 5,
    "QvST_CATEGORY": 6, "QvST_HALTSTATUS": 7, "QvST_HALTREASONTYPE": 8,
    "QvST_OPENINDICATIONTYPE": 9, "QvST_ORDERIMBALANCETYPE": 10, "QvST_TRADEREPORTREASON": 11,
    "QvST_EXGCORRECTIONMAP": 12, "QvST_SYMBOLCHANGETYPE": 13, "QvST_OHLCFLAGS": 14,
    "QvST_EXDIVIDENDATTRIB": 15, "QvST_OPRAEXCHANGELIST": 16, "QvST_NASDBIDTICK": 17,
    "QvST_MARKETMAKERTYPE": 18, "QvST_MMQUOTETYPE": 19, "QvST_REFRESHTYPE": 20,
    "QvST_EXPIRATIONCYCLE": 21, "QvST_VOLUMETYPE": 22, "QvST_QTEMATCHTYPE": 23,
    "QvST_QTEMATCHFLAGS": 24, "QvST_SIGHIGHLOWTYPE": 25, "QvST_BBOCHANGEFLAGS": 26,
    "QvST_TRADECONDFLAGS": 27, "QvST_PRICEFLAGS": 28, "QvST_SETTLEFLAGMAP": 29,
    "QvST_SYMBOLFNCLSTATUSMAP": 30, "QvST_EQUITYCLASSIFICATIONS": 31, "QvST_SYMBOLTYPES": 32,
    "QvCF_EXCLUDE_QUOTES": 1, "QvCF_EXCLUDE_QUOTES2": 2, "QvCF_EXCLUDE_OPRA": 4,
    "QvCF_FAVOR_NBBO": 8, "QvCF_MEMORY_ADDRESS": 67108864, "QvCF_EXCLUDE_CRC_CHECK": 134217728,
    "QvSAVESTATE_GRADUALLY": 0, "QvSAVESTATE_ONEPASS": 1, "QvSAVESTATE_CANCEL": 2,
    "QvCALLBACKRETURN_CONTINUE": 0, "QvCALLBACKRETURN_STOP": 1, "QvCALLBACKRETURN_RESTART": 2,
    "QvAPIERR_NO_ERROR": 0, "QvAPIERR_USER_STOPPED": 1, "QvAPIERR_NOT_CALLBACK_THREAD": -1,
    "QvAPIERR_BAD_PARAMETERS": -2, "QvAPIERR_EXCEPTION": -3, "QvAPIERR_OPEN_TAPE_FILE_FAILED": -4,
    "QvAPIERR_INITIALIZE_MEMORY_FAILED": -5, "QvAPIERR_NOLISTED_EXG": -6,
    "QvAPIERR_NOSYMBOLS_FOR_LSTEXG": -7, "QvAPIERR_NOSESSION_FOR_SYMBOL": -8,
    "QvAPIERR_NODATATYPE_FOR_SESSION": -9, "QvAPIERR_NODATA_FOR_REPEXG": -10,
    "QvAPIERR_ZEROED_DATA_FOR_SESSION": -11, "QvAPIERR_SAVE_STATE_IN_PROGRESS": -12,
    "QvAPIERR_NOT_SUPPORTED": -13, "QvAPIERR_INITALLOC_ERROR": -14,
    "QvAPIERR_NSODALLOC_ERROR": -15, "LULD_BND_EVT_NONE": 0, "LULD_BND_EVT_OPENING": 1,
    "LULD_BND_EVT_INTRADAY": 2, "LULD_BND_EVT_RESTATED": 3, "LULD_BND_EVT_SUSPENDED": 4,
    "LULD_BND_EVT_REOPENING": 5, "LULD_BND_EVT_OUTSIDE_HRS": 6,
}

# Function name -> first doc line, in method-table order.
FUNCTIONS = [
    ("StateGetLastTrade", "StateGetLastTrade(ListedExg, Symbol[, Expiration_NDays, StrikePrice, PutOrCall]) -> YarmicStateTrade"),
    ("StateGetMMQuotes", "StateGetMMQuotes(ReportingExg, ListedExg, Symbol[, Expiration_NDays, StrikePrice, PutOrCall]) -> YarmicStateMMQuotes"),
    ("StateGetExgQuotes", "StateGetExgQuotes(ListedExg, Symbol[, Expiration_NDays, StrikePrice, PutOrCall]) -> YarmicStateExgQuotes"),
    ("SpinSymbols", "SpinSymbols(ListedExg, controlFlags, spinID, SpinCallback, tempUserData)"),
    ("ListAPIDLLs", "ListAPIDLLs(controlFlags, apiCallback)"),
    ("ListTapes", "ListTapes(controlFlags, apiCallback)"),
    ("ProcessReturnValue", "ProcessReturnValue(returnValue)"),
    ("PriceFormat", "PriceFormat(Price, PriceType[, expandWidth[, bCommas]]) -> str"),
    ("PriceConvert", "PriceConvert(Price, PriceType, PriceTypeNew) -> int"),
    ("PriceToFloat", "PriceToFloat(Price, PriceType) -> float"),
    ("GetTapeName", "GetTapeName() -> str"),
    ("GetSymbolAtom32", "GetSymbolAtom32() -> int"),
    ("ExcludeOpraExch", "ExcludeOpraExch(removeKey)"),
    ("GetDefinedString", "GetDefinedString(ixTable,ixString) -> str"),
    ("SaveState", "SaveState(stateFilename,controlFlags)"),
    ("APIVersion", "APIVersion() -> int"),
    ("UnloadYarmic", "UnloadYarmic()"),
    ("LoadYarmic", "LoadYarmic(YarmicFilename) -> int"),
    ("ProcessTape", "ProcessTape(filename,baseMemory,controlFlags,userData,callbackFunction)"),
    ("FilterSymbols", "FilterSymbols([Symbol1,Symbol2,Symbol3,...])"),
    ("ExcludeSymbols", "ExcludeSymbols([Symbol1,Symbol2,Symbol3,...])"),
    ("FilterSymbolsRange", "FilterSymbolsRange(StartSymbol,EndSymbol[,ListedExg])"),
    ("GetMajorVersion", "GetMajorVersion(version) -> int"),
    ("GetMinorVersion", "GetMinorVersion(version) -> int"),
    ("GetBuildVersion", "GetBuildVersion(version) -> int"),
]

# Module attribute -> (record name, members in record order; writable members marked "W:").
TYPES = {
    "QvDateObject": ("QvDate", "W:NDays W:Year W:Month W:Day W:DSTIndicator W:DayOfWeek W:DayOfYear"),
    "QvTimeObject": ("QvTime", "W:MsOfDay W:Millisecond W:Second W:Minute W:Hour W:TimeZone W:MsResolution"),
    "QvpriceObject": ("QvPrice", "W:Price W:PriceType"),
    "StringTableItemObject": ("StringTableItem", "W:ixTable W:idString"),
    "YarmicSystemObject": ("YarmicSystem", "W:UserData DLLVersion qvDate qvTime ClockUpdateInterval Status "
                           "StatusData StatusDisplay TapeDisplay Module ThreadInstance PermissionSet"),
    "YarmicDataObject": ("YarmicData", "ExgQuote MMQuote Trade Category SymbolChange SymbolSpin"),
    "QvStringObject": ("QvString", "W:UserData1 W:UserData2 Atom String"),
    "QvOptionHdrObject": ("QvOptionHdr", "W:pqvsDateAndStrike W:pqvsUnderlying W:pqvsSeriesChain "
                          "W:pqvsSpecialSettle exgUnderlying contractUnit strikePrice strikePriceEst "
                          "PutCall expirationCycle oicStrikeAge qvStrikeMatch qvExpirationDate"),
    "YarmicHeaderObject": ("YarmicHeader", "W:pqvStringSymbol W:pqvOptionHdr qvSessionDate qvExgTimestamp "
                           "ListedExg ReportingExg SessionID alignment PermissionID"),
    "Yarmic3ExtObject": ("Yarmic3Ext", "MicrosOfDaySRC MicrosOfDayPTP1 MicrosOfDayPTP2"),
    "YarmicMessageObject": ("YarmicMessage", "coreHeader coreData MessageType pYarmic3Ext"),
    "YarmicQuoteObject": ("YarmicQuote", "AskSize BidSize AskSizeChange BidSizeChange AskPrice BidPrice "
                          "AskPriceChange BidPriceChange PriceType Refresh QuoteCondition NasdaqBidTick"),
    "YarmicExgQuoteObject": ("YarmicExgQuote", "coreQuote BestAskPrice BestBidPrice BestAskPriceChange "
                             "BestBidPriceChange BestAskSize BestBidSize BestAskSizeChange BestBidSizeChange "
                             "BestAskExg BestBidExg PrevBestAskExg PrevBestBidExg BestAskCondition "
                             "BestBidCondition BBOChangeFlags ClosingQuoteFlag"),
    "YarmicMMQuoteObject": ("YarmicMMQuote", "coreQuote pqvStringMarketMaker MarketMakerType QuoteType"),
    "QvCTAnalysisObject": ("QvCTAnalysis", "FilterThreshold Filtered FilterLevel SigHiLoType alignment "
                           "SigHiLoSeconds QteMatchDistanceRGN QteMatchDistanceBBO QteMatchTypeRGN "
                           "QteMatchTypeBBO QteMatchFlagsRGN QteMatchFlagsBBO"),
    "YarmicTradeObject": ("YarmicTrade", "Price PriceType PriceFlags TradeCondition ConditionFlags VolumeType "
                          "BATECode Size ExgSequence RecordsBack qvAnalysis TotalVolume TickVolume Open High "
                          "Low Last Tick NetChange ExtTradeConditions"),
    "YarmicSymbolChangeObject": ("YarmicSymbolChange", "Status StatusChar pqvsSymbolOld pqvOptionHdrOld ListedExgOld"),
    "YarmicSymbolSpinObject": ("YarmicSymbolSpin", "SpinID IterLimit SubIterLimit IterCount SubIterCount"),
    "YarmicCategoryObject": ("YarmicCategory", "pqvStringCategory pqvFields NFields"),
    "QvCategoryField": ("QvCategoryField", "FieldName FieldInfo Set FieldType data"),
    "YarmicCategoryData": ("YarmicCategoryData", "i64Bit i32Bit StringZ Double qvPrice qvDate qvTime pqvString "
                           "stringTableItem"),
    "YarmicStateExgQuoteObject": ("YarmicStateExgQuote", "AskPrice BidPrice AskSize BidSize ReportingExg QuoteCondition"),
    "YarmicStateMMQuoteObject": ("YarmicStateMMQuote", "AskPrice BidPrice AskSize BidSize pqvStringMarketMaker "
                                 "MarketMakerType QuoteType"),
    "YarmicStateExgQuotesObject": ("YarmicStateExgQuotes", "StateQuoteCount PriceType NasdaqBidTick BestAskExg "
                                   "BestBidExg StateExgQuotes"),
    "YarmicStateMMQuotesObject": ("YarmicStateMMQuotes", "StateQuoteCount PriceType NasdaqBidTick StateMMQuotes"),
    "YarmicStateTradeObject": ("YarmicStateTrade", "TotalVolume TickVolume PriceType PriceFlags ConditionFlags "
                               "VolumeType Open High Low Last NetChange Price Threshold Tick"),
    "YarmicTapeFileObject": ("YarmicTapeFile", "PathnameStrZ FileAttributes FileSize TapeDate PermSet"),
    "YarmicAPIDLLFileObject": ("YarmicAPIDLLFile", "PathnameStrZ FileAttributes FileSize BuildDate BuildTime "
                               "verMajor verMinor verBuild"),
}


def test_module_attributes(Y):
    funcs = [n for n in dir(Y) if callable(getattr(Y, n)) and not isinstance(getattr(Y, n), type)]
    types = [n for n in dir(Y) if isinstance(getattr(Y, n), type)]
    consts = [n for n in dir(Y) if isinstance(getattr(Y, n), int) and n != "year"]
    assert sorted(funcs) == sorted(f for f, _ in FUNCTIONS)
    assert sorted(types) == sorted(TYPES)
    assert {n: getattr(Y, n) for n in consts} == CONSTANTS
    assert len(CONSTANTS) == 192
    assert Y.__version__ == "0.0.4" and Y.year == 2023 and isinstance(Y.__author__, str)
    assert Y.__doc__.splitlines()[0] == "The Yarmic Python module"
    assert not hasattr(Y, "Defines") and not hasattr(Y, "QvATOM_MAX_16BIT")
    # The name traps.
    assert Y.QvCSRUNMODE_SRC_ACCESS_MEMORY == Y.QvCSRUNMODE_SRC_ACCESS_MB_OLDEST == 2
    assert Y.QvTVT_TOTALVOLx100 == 3 and Y.QvAPIERR_INITALLOC_ERROR == -14


def test_constant_order_follows_the_groups(Y):
    # Module constants are added group by group in the header's order.
    names = [n for n in Y.__dict__ if n in CONSTANTS]
    assert names == list(CONSTANTS)


@pytest.mark.parametrize("name,first", FUNCTIONS)
def test_function_docs(Y, name, first):
    assert getattr(Y, name).__doc__.splitlines()[0] == first


@pytest.mark.parametrize("attr", sorted(TYPES))
def test_record_types(Y, attr):
    record, members = TYPES[attr]
    t = getattr(Y, attr)
    assert t.__name__ == record and t.__module__ == "Yarmic"
    assert t.__doc__ == f"{record} Object"
    obj = t()
    names = [m.split(":")[-1] for m in members.split()]
    declared = [n for n in t.__dict__ if not n.startswith("__")]
    assert declared == names or sorted(declared) == sorted(names)
    for m in members.split():
        name = m.split(":")[-1]
        if m.startswith("W:"):
            value = getattr(obj, name)
            setattr(obj, name, value if value is not None else None)
        else:
            with pytest.raises(AttributeError):
                setattr(obj, name, 1)

    class Sub(t):
        pass

    sub = Sub()
    sub.extra = 5
    assert isinstance(sub, t) and sub.extra == 5


def test_new_objects_have_zeros_and_children(Y):
    m = Y.YarmicMessageObject()
    assert m.MessageType == 0 and m.pYarmic3Ext is None
    assert isinstance(m.coreHeader, Y.YarmicHeaderObject)
    assert isinstance(m.coreHeader.qvSessionDate, Y.QvDateObject)
    assert m.coreHeader.pqvStringSymbol is None
    t = m.coreData.Trade
    assert t.ExtTradeConditions == [0, 0, 0, 0] and isinstance(t.qvAnalysis, Y.QvCTAnalysisObject)
    c = m.coreData.Category
    assert len(c.pqvFields) == 256 and isinstance(c.pqvFields[0], Y.QvCategoryField)
    assert isinstance(c.pqvFields[0].data.pqvString, Y.QvStringObject)
    assert len(Y.YarmicStateExgQuotesObject().StateExgQuotes) == 24
    assert len(Y.YarmicStateMMQuotesObject().StateMMQuotes) == 512
    s = Y.YarmicSystemObject()
    assert s.StatusDisplay is None and s.TapeDisplay is None and s.PermissionSet is None
    with pytest.raises(AttributeError):
        Y.QvStringObject().String  # unset until a message fills it
    x = Y.YarmicSymbolChangeObject()
    with pytest.raises(AttributeError):
        x.pqvsSymbolOld
    with pytest.raises(AttributeError):
        x.pqvOptionHdrOld
    d = Y.QvDateObject()
    d.Year = 2024
    d.__init__()
    assert d.Year == 0


def test_member_widths(Y):
    d = Y.QvDateObject()
    d.Month = 255
    with pytest.warns(RuntimeWarning):
        d.Month = 256  # an unsigned byte: truncated
    assert d.Month == 0
    t = Y.QvTimeObject()
    t.TimeZone = -5
    assert t.TimeZone == -5
    p = Y.QvpriceObject()
    p.Price = -7
    assert p.Price == -7


INVALID = [
    ("StateGetLastTrade", (1,)), ("StateGetLastTrade", ("x", "IBM")),
    ("StateGetMMQuotes", (1, 2)), ("StateGetExgQuotes", (1, 2, 3)),
    ("SpinSymbols", (1, 2, 3)), ("ListAPIDLLs", ("a", print)), ("ListTapes", ()),
    ("ProcessReturnValue", ("x",)), ("PriceFormat", (1,)), ("PriceConvert", (1, 2)),
    ("PriceToFloat", (1.5, 2)), ("ExcludeOpraExch", ()), ("GetDefinedString", (1,)),
    ("SaveState", (1, 2)), ("LoadYarmic", (1,)), ("LoadYarmic", ()),
    ("ProcessTape", ("f", 0, 0, 0)), ("ProcessTape", (1, 0, 0, 0, print)),
]


@pytest.mark.parametrize("name,args", INVALID)
def test_invalid_parameters(Y, name, args):
    with pytest.raises(TypeError, match="^invalid parameters$"):
        getattr(Y, name)(*args)


@pytest.mark.parametrize("call", [
    lambda Y: Y.ProcessTape("f", 0, 0, 0, 5),
    lambda Y: Y.SpinSymbols(0, 0, 0, None, 0),
    lambda Y: Y.ListTapes(0, "x"),
    lambda Y: Y.ListAPIDLLs(0, 3),
])
def test_not_callable(Y, call):
    with pytest.raises(TypeError, match="^parameter must be callable$"):
        call(Y)


@pytest.mark.parametrize("name,args", [
    ("FilterSymbols", ()), ("FilterSymbols", (1,)), ("FilterSymbols", ("A", "B")),
    ("ExcludeSymbols", ((1, 2),)), ("FilterSymbolsRange", ("A",)), ("FilterSymbolsRange", (1, 2)),
    ("GetMajorVersion", ("x",)), ("GetMinorVersion", ()), ("GetBuildVersion", (1, 2)),
])
def test_false_without_error(Y, name, args):
    assert getattr(Y, name)(*args) is False


def test_versions(Y):
    assert (Y.GetMajorVersion(0x0302000B), Y.GetMinorVersion(0x0302000B),
            Y.GetBuildVersion(0x0302000B)) == (3, 2, 11)
    assert Y.GetMajorVersion(-1) == -1  # an arithmetic shift


def test_filter_argument_forms(Y):
    assert Y.FilterSymbols(("IBM", 3)) is True
    assert Y.FilterSymbols(["A", ("B",), ("C", 4), ("D", 1, 2)]) is True
    assert Y.ExcludeSymbols("IBM") is True
    assert Y.FilterSymbols([1]) is False
    assert Y.FilterSymbols(("A", 1, 2)) is False  # a lone tuple of three is unusable
    assert Y.FilterSymbolsRange("A", "") is True
    assert Y.FilterSymbolsRange("", "", 3) is True


def test_keywords(Y, paths):
    assert Y.LoadYarmic(StringYarmicLib=paths["fake"]) == 0x0302000B
    seen = []
    rc = Y.ProcessTape(filename="fake:many:8", pMemoryAddr=0, controlFlags=0, UserData=9,
                       callbackFunction=lambda s, m: seen.append(s.UserData) or 0)
    assert rc == 0 and seen and set(seen) == {9}


def test_return_value_texts(Y, capfd):
    for code, text in [(0, "Tape completed normally."),
                       (-2, "Function was called from thread other than callback thread."),
                       (-13, "General error"), (2, "Unknown return value: (2)"),
                       (-2147483648, "Unknown return value: (-2147483648)")]:
        Y.ProcessReturnValue(code)
        assert capfd.readouterr().out == text + "\n"


# ---------------------------------------------------------------------------------------------
# Loader paths

NO_LIBRARY_CALLS = [
    lambda Y: Y.ProcessTape("fake:equity", 0, 0, 0, lambda s, m: 0),
    lambda Y: Y.StateGetLastTrade(3, "IBM"),
    lambda Y: Y.StateGetMMQuotes(1, 3, "IBM"),
    lambda Y: Y.StateGetExgQuotes(3, "IBM"),
    lambda Y: Y.SpinSymbols(0, 0, 0, lambda s, m: 0, 0),
    lambda Y: Y.ListTapes(0, print),
    lambda Y: Y.ListAPIDLLs(0, print),
    lambda Y: Y.PriceFormat(1, 10),
    lambda Y: Y.PriceConvert(1, 10, 9),
    lambda Y: Y.PriceToFloat(1, 10),
    lambda Y: Y.GetTapeName(),
    lambda Y: Y.GetDefinedString(3, 1),
    lambda Y: Y.SaveState("x", 0),
]


@pytest.mark.parametrize("call", NO_LIBRARY_CALLS)
def test_no_library_loaded(Y, call):
    with pytest.raises(RuntimeError, match="no decoder library loaded"):
        call(Y)


def test_no_library_optional_and_harmless_calls(Y):
    assert Y.GetSymbolAtom32() == -2
    assert Y.ExcludeOpraExch(1) == -2
    assert Y.APIVersion() == 0
    assert Y.UnloadYarmic() is None


@pytest.mark.parametrize("key,expected", [
    ("fake", 0x0302000B), ("fake_noexcl", 0x0302000B), ("fake_nowait", 0),
])
def test_load_results(Y, paths, key, expected):
    assert Y.LoadYarmic(paths[key]) == expected
    assert Y.APIVersion() == expected
    if key == "fake":
        assert Y.ExcludeOpraExch(5) == 1005  # the fake's answer outside a run: the call got there
    else:
        assert Y.ExcludeOpraExch(5) == -2


def test_missing_library(Y):
    assert Y.LoadYarmic("missing") == 0
    assert Y.LoadYarmic("") == 0
    assert Y.GetSymbolAtom32() == -2
    assert Y.ExcludeOpraExch(1) == -2


def test_good_then_missing_never_calls_the_old_library(paths):
    r = run_python(f"""
        import Yarmic
        assert Yarmic.LoadYarmic({paths['fake']!r}) == 0x0302000B
        assert Yarmic.LoadYarmic("missing") == 0
        print(Yarmic.GetSymbolAtom32(), Yarmic.ExcludeOpraExch(1), Yarmic.APIVersion())
        """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["-2", "-2", "0"]


def map_has(path):
    with open("/proc/self/maps") as f:
        return any(line.rstrip().endswith(path) for line in f)


def test_unload_unmaps(Y, paths):
    real = os.path.realpath(paths["fake"])
    Y.LoadYarmic(paths["fake"])
    assert map_has(real)
    Y.UnloadYarmic()
    assert not map_has(real)


def test_values_from_the_real_library(libqv):
    Y = libqv
    text = Y.PriceFormat(12345, 8, 10)
    assert len(text) == 10 and text == text.rjust(10) and text.strip() == "123.45"
    assert Y.PriceConvert(15, 8, 9) == 2 and Y.PriceConvert(-15, 8, 9) == -2
    assert Y.PriceToFloat(12345, 8) == pytest.approx(123.45)
    assert Y.PriceFormat(12345, 8, 300) is None  # would not fit the buffer
    assert Y.GetDefinedString(300, 1) in (None, "")
    assert Y.GetDefinedString(-1, 1) in (None, "")
    assert Y.GetTapeName() in (None, "")
    assert Y.SpinSymbols(0, 0, 0, lambda s, m: 0, 0) == -1  # no run on this thread


def test_listings_through_the_fake(fake, capfd):
    seen = []

    def tapes(rec):
        seen.append((rec.PathnameStrZ, rec.FileSize, rec.PermSet, rec.TapeDate.NDays))
        raise ValueError("listing callable fails")

    assert fake.ListTapes(0, tapes) == 2
    assert seen == [("/home/YarmicData/20240102.AA.qvb", (5 << 30) + 7, "AA", 51501),
                    ("/home/YarmicData/20240103.AB.qvb", 1000, "AB", 51502)]
    assert capfd.readouterr().err.count("ValueError: listing callable fails") == 2
    libs = []
    assert fake.ListAPIDLLs(0, lambda rec: libs.append(
        (rec.PathnameStrZ, rec.verMajor, rec.verMinor, rec.verBuild, rec.BuildTime.Hour)) or "ignored") == 1
    assert libs == [("/usr/lib/libqv.so", 3, 2, 11, 12)]


def test_only_the_init_function_is_exported():
    import Yarmic
    import subprocess
    out = subprocess.run(["nm", "-D", "--defined-only", Yarmic.__file__], capture_output=True,
                         text=True)
    if out.returncode != 0:
        pytest.skip("nm not available")
    names = [l.split()[-1] for l in out.stdout.splitlines() if re.search(r" [TDB] ", l)]
    assert names == ["PyInit_Yarmic"]
