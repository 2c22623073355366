// Record types of the Python module Yarmic: member tables, constructors, destructors.
#include "YarmicTypes.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

namespace yarmic_py {

namespace {

#if UINTPTR_MAX > 0xFFFFFFFFu
// Pointer-sized members use the 64-bit unsigned member kind when uintptr_t is wider than 32 bits,
// so the whole handle value is read back rather than only its first four bytes.
#define QVPY_T_UINTPTR T_ULONGLONG
#else
// On 32-bit targets a pointer fits the unsigned int member kind.
#define QVPY_T_UINTPTR T_UINT
#endif

// Member-table helpers: M (read-only), W (writable); V* reach into an embedded record `v`.
#define M(Obj, name, kind, doc) \
  { (char*)#name, kind, offsetof(Obj, name), READONLY, (char*)doc }
// Writable members pass 0 as the flags, so Python code may assign to them; M passes READONLY, and
// assigning to those members raises AttributeError.
#define W(Obj, name, kind, doc) \
  { (char*)#name, kind, offsetof(Obj, name), 0, (char*)doc }
// The offset is that of the embedded record `v` inside the object plus the field's offset inside
// the record, so the attribute reads the record's storage in place; if `v` began at byte 16 and
// the field sat at byte 4 of the record, the attribute would read byte 16 + 4 = 20 of the object.
#define VM(Obj, Rec, name, kind, doc) \
  { (char*)#name, kind, offsetof(Obj, v) + offsetof(Rec, name), READONLY, (char*)doc }
#define VW(Obj, Rec, name, kind, doc) \
  { (char*)#name, kind, offsetof(Obj, v) + offsetof(Rec, name), 0, (char*)doc }
// The all-null entry ends a member table; Python and GenericDealloc both stop at the first entry
// whose name is null.
#define END \
  { nullptr, 0, 0, 0, nullptr }

// Every QvDate field is writable and lives in the embedded record, so a change is seen by whatever
// refers to this same object, for example a YarmicSystem whose read-only qvDate member holds it.
PyMemberDef qvDateMembers[] = {VW(QvDateObj, QvDate, NDays, T_UINT, "day number (day 1 is 1883-01-01)"),
                               VW(QvDateObj, QvDate, Year, T_USHORT, "year"),
                               VW(QvDateObj, QvDate, Month, T_UBYTE, "month 1 to 12"),
                               VW(QvDateObj, QvDate, Day, T_UBYTE, "day of the month"),
                               VW(QvDateObj, QvDate, DSTIndicator, T_UBYTE, "a QvDATE_DST_ value"),
                               VW(QvDateObj, QvDate, DayOfWeek, T_UBYTE, "a QvDOW_ value"),
                               VW(QvDateObj, QvDate, DayOfYear, T_USHORT, "day of the year"),
                               END};

// Like QvDate, all time fields are writable in place; the ranges given in the docs are not checked
// by this table, whose member kind only fixes the C type read and written.
PyMemberDef qvTimeMembers[] = {VW(QvTimeObj, QvTime, MsOfDay, T_UINT, "milliseconds since midnight"),
                               VW(QvTimeObj, QvTime, Millisecond, T_USHORT, "0 to 999"),
                               VW(QvTimeObj, QvTime, Second, T_UBYTE, "0 to 59"),
                               VW(QvTimeObj, QvTime, Minute, T_UBYTE, "0 to 59"),
                               VW(QvTimeObj, QvTime, Hour, T_UBYTE, "0 to 23"),
                               VW(QvTimeObj, QvTime, TimeZone, T_BYTE, "hours to GMT"),
                               VW(QvTimeObj, QvTime, MsResolution, T_USHORT, "clock resolution in milliseconds"),
                               END};

PyMemberDef qvPriceMembers[] = {VW(QvPriceObj, QvPrice, Price, T_INT, "price value"),
                                VW(QvPriceObj, QvPrice, PriceType, T_UBYTE, "price type 0 to 39"), END};

PyMemberDef stringTableItemMembers[] = {
    VW(StringTableItemObj, StringTableItem, ixTable, T_UINT, "defined-string table (a QvST_ value)"),
    VW(StringTableItemObj, StringTableItem, idString, T_UINT, "index within the table"), END};

// UserData is the only writable field here; qvDate and qvTime hold children made by the
// constructor, so those attributes cannot be rebound but the children's own fields can still be
// changed.
PyMemberDef systemMembers[] = {W(YarmicSystemObj, UserData, T_INT, "client word, written back to the decoder"),
                               M(YarmicSystemObj, DLLVersion, T_INT, "packed decoder version"),
                               M(YarmicSystemObj, qvDate, T_OBJECT, "session date of the tape (QvDate)"),
                               M(YarmicSystemObj, qvTime, T_OBJECT, "decoder clock (QvTime)"),
                               M(YarmicSystemObj, ClockUpdateInterval, T_INT, "a QvCLOCK_ value"),
                               M(YarmicSystemObj, Status, T_INT, "a QvCORESTATUS_ value"),
                               M(YarmicSystemObj, StatusData, T_INT, "detail of the status"),
                               M(YarmicSystemObj, Module, QVPY_T_UINTPTR, "module handle of the decoder library"),
                               M(YarmicSystemObj, ThreadInstance, QVPY_T_UINTPTR, "identifies the running decoder"),
                               END};

// All six payload objects are created by the constructor for every YarmicData, so each attribute
// is an object from the start.
PyMemberDef dataMembers[] = {M(YarmicDataObj, ExgQuote, T_OBJECT, "exchange quote (YarmicExgQuote)"),
                             M(YarmicDataObj, MMQuote, T_OBJECT, "market-maker quote (YarmicMMQuote)"),
                             M(YarmicDataObj, Trade, T_OBJECT, "trade (YarmicTrade)"),
                             M(YarmicDataObj, Category, T_OBJECT, "category (YarmicCategory)"),
                             M(YarmicDataObj, SymbolChange, T_OBJECT, "symbol change (YarmicSymbolChange)"),
                             M(YarmicDataObj, SymbolSpin, T_OBJECT, "symbol spin (YarmicSymbolSpin)"),
                             END};

// String is T_OBJECT_EX, so reading it while the slot is still null raises AttributeError instead
// of giving None as the T_OBJECT members do.
PyMemberDef qvStringMembers[] = {W(QvStringObj, UserData1, T_INT, "client word, written back to the decoder"),
                                 W(QvStringObj, UserData2, T_INT, "client word (the filter mark while a filter is on)"),
                                 M(QvStringObj, Atom, T_USHORT, "number within its table; 65535 when it does not fit"),
                                 M(QvStringObj, String, T_OBJECT_EX, "the text"), END};

// The four string slots are writable T_OBJECT members, so Python may store any object in them; the
// member table does no type check. They are null after construction and read as None.
PyMemberDef optionHdrMembers[] = {
    W(QvOptionHdrObj, pqvsDateAndStrike, T_OBJECT, "expiration and strike codes (QvString)"),
    W(QvOptionHdrObj, pqvsUnderlying, T_OBJECT, "underlying symbol (QvString) or None"),
    W(QvOptionHdrObj, pqvsSeriesChain, T_OBJECT, "series chain (QvString) or None"),
    W(QvOptionHdrObj, pqvsSpecialSettle, T_OBJECT, "special settlement (QvString) or None"),
    M(QvOptionHdrObj, exgUnderlying, T_USHORT, "listed exchange of the underlying"),
    M(QvOptionHdrObj, contractUnit, T_USHORT, "units per contract"),
    M(QvOptionHdrObj, strikePrice, T_INT, "strike, three implied decimals"),
    M(QvOptionHdrObj, strikePriceEst, T_INT, "estimated strike, 0 when none"),
    M(QvOptionHdrObj, PutCall, T_UBYTE, "1 put, 0 call"),
    M(QvOptionHdrObj, expirationCycle, T_UBYTE, "expiration cycle"),
    M(QvOptionHdrObj, oicStrikeAge, T_UBYTE, "strike age 0 to 7"),
    M(QvOptionHdrObj, qvStrikeMatch, T_UBYTE, "strike match 0 to 15"),
    M(QvOptionHdrObj, qvExpirationDate, T_OBJECT, "expiration date (QvDate)"),
    END};

// pqvStringSymbol and pqvOptionHdr start null and read as None until filled; qvSessionDate and
// qvExgTimestamp are children made by the constructor.
PyMemberDef headerMembers[] = {W(YarmicHeaderObj, pqvStringSymbol, T_OBJECT, "symbol (QvString)"),
                               W(YarmicHeaderObj, pqvOptionHdr, T_OBJECT, "option data (QvOptionHdr) or None"),
                               M(YarmicHeaderObj, qvSessionDate, T_OBJECT, "session date (QvDate)"),
                               M(YarmicHeaderObj, qvExgTimestamp, T_OBJECT, "exchange time stamp (QvTime)"),
                               M(YarmicHeaderObj, ListedExg, T_USHORT, "listed exchange"),
                               M(YarmicHeaderObj, ReportingExg, T_USHORT, "reporting exchange"),
                               M(YarmicHeaderObj, SessionID, T_UBYTE, "session id"),
                               M(YarmicHeaderObj, alignment, T_UBYTE, "reserved"),
                               M(YarmicHeaderObj, PermissionID, T_USHORT, "permission id"),
                               END};

// These stamps are plain 64-bit fields of the object itself, not of an embedded record, so M is
// used rather than VM.
PyMemberDef ext3Members[] = {M(Yarmic3ExtObj, MicrosOfDaySRC, T_ULONGLONG, "microseconds stamped by the source"),
                             M(Yarmic3ExtObj, MicrosOfDayPTP1, T_ULONGLONG, "microseconds stamped by the participant"),
                             M(Yarmic3ExtObj, MicrosOfDayPTP2, T_ULONGLONG, "microseconds taken from reports"), END};

// coreHeader and coreData are children made by the constructor; pYarmic3Ext is not, so it reads as
// None until an object is stored there.
PyMemberDef messageMembers[] = {M(YarmicMessageObj, coreHeader, T_OBJECT, "header (YarmicHeader)"),
                                M(YarmicMessageObj, coreData, T_OBJECT, "data (YarmicData)"),
                                M(YarmicMessageObj, MessageType, T_UINT, "a QvMSG_ value"),
                                M(YarmicMessageObj, pYarmic3Ext, T_OBJECT, "microsecond stamps (Yarmic3Ext) or None"),
                                END};

// All quote values are read-only views into the embedded YarmicQuote record.
PyMemberDef quoteMembers[] = {VM(YarmicQuoteObj, YarmicQuote, AskSize, T_INT, "ask size"),
                              VM(YarmicQuoteObj, YarmicQuote, BidSize, T_INT, "bid size"),
                              VM(YarmicQuoteObj, YarmicQuote, AskSizeChange, T_INT, "ask size change"),
                              VM(YarmicQuoteObj, YarmicQuote, BidSizeChange, T_INT, "bid size change"),
                              VM(YarmicQuoteObj, YarmicQuote, AskPrice, T_INT, "ask price"),
                              VM(YarmicQuoteObj, YarmicQuote, BidPrice, T_INT, "bid price"),
                              VM(YarmicQuoteObj, YarmicQuote, AskPriceChange, T_INT, "ask price change"),
                              VM(YarmicQuoteObj, YarmicQuote, BidPriceChange, T_INT, "bid price change"),
                              VM(YarmicQuoteObj, YarmicQuote, PriceType, T_UBYTE, "price type"),
                              VM(YarmicQuoteObj, YarmicQuote, Refresh, T_UBYTE, "a QvQTE_REFRESH_ value"),
                              VM(YarmicQuoteObj, YarmicQuote, QuoteCondition, T_UBYTE, "quote condition"),
                              VM(YarmicQuoteObj, YarmicQuote, NasdaqBidTick, T_UBYTE, "a QvQTE_NASDBIDTICK_ value"),
                              END};

// coreQuote is a separate child object made by the constructor, while the best-price fields are
// read through the embedded YarmicExgQuote record with VM.
PyMemberDef exgQuoteMembers[] = {
    M(YarmicExgQuoteObj, coreQuote, T_OBJECT, "the reporting exchange's quote (YarmicQuote)"),
    VM(YarmicExgQuoteObj, YarmicExgQuote, BestAskPrice, T_INT, "best ask price"),
    VM(YarmicExgQuoteObj, YarmicExgQuote, BestBidPrice, T_INT, "best bid price"),
    VM(YarmicExgQuoteObj, YarmicExgQuote, BestAskPriceChange, T_INT, "best ask price change"),
    VM(YarmicExgQuoteObj, YarmicExgQuote, BestBidPriceChange, T_INT, "best bid price change"),
    VM(YarmicExgQuoteObj, YarmicExgQuote, BestAskSize, T_INT, "best ask size"),
    VM(YarmicExgQuoteObj, YarmicExgQuote, BestBidSize, T_INT, "best bid size"),
    VM(YarmicExgQuoteObj, YarmicExgQuote, BestAskSizeChange, T_INT, "best ask size change"),
    VM(YarmicExgQuoteObj, YarmicExgQuote, BestBidSizeChange, T_INT, "best bid size change"),
    VM(YarmicExgQuoteObj, YarmicExgQuote, BestAskExg, T_USHORT, "best ask exchange"),
    VM(YarmicExgQuoteObj, YarmicExgQuote, BestBidExg, T_USHORT, "best bid exchange"),
    VM(YarmicExgQuoteObj, YarmicExgQuote, PrevBestAskExg, T_USHORT, "previous best ask exchange"),
    VM(YarmicExgQuoteObj, YarmicExgQuote, PrevBestBidExg, T_USHORT, "previous best bid exchange"),
    VM(YarmicExgQuoteObj, YarmicExgQuote, BestAskCondition, T_UBYTE, "best ask condition"),
    VM(YarmicExgQuoteObj, YarmicExgQuote, BestBidCondition, T_UBYTE, "best bid condition"),
    VM(YarmicExgQuoteObj, YarmicExgQuote, BBOChangeFlags, T_UBYTE, "QvBBOCHANGE_ bits"),
    VM(YarmicExgQuoteObj, YarmicExgQuote, ClosingQuoteFlag, T_UBYTE, "1 for a closing quote"),
    END};

// Only coreQuote is made by the constructor; the market-maker string slot starts null and reads as
// None.
PyMemberDef mmQuoteMembers[] = {M(YarmicMMQuoteObj, coreQuote, T_OBJECT, "the quote (YarmicQuote)"),
                                M(YarmicMMQuoteObj, pqvStringMarketMaker, T_OBJECT, "market maker (QvString) or None"),
                                M(YarmicMMQuoteObj, MarketMakerType, T_UBYTE, "a QvMMT_ value"),
                                M(YarmicMMQuoteObj, QuoteType, T_UBYTE, "a QvMMQT_ value"), END};

// Read-only views into the embedded QvCTAnalysis record, reached from a trade through its
// qvAnalysis child.
PyMemberDef analysisMembers[] = {
    VM(QvCTAnalysisObj, QvCTAnalysis, FilterThreshold, T_INT, "filter threshold"),
    VM(QvCTAnalysisObj, QvCTAnalysis, Filtered, T_UBYTE, "filtered"),
    VM(QvCTAnalysisObj, QvCTAnalysis, FilterLevel, T_UBYTE, "filter level"),
    VM(QvCTAnalysisObj, QvCTAnalysis, SigHiLoType, T_UBYTE, "a QvRTA_SIGHL_ value"),
    VM(QvCTAnalysisObj, QvCTAnalysis, alignment, T_UBYTE, "reserved"),
    VM(QvCTAnalysisObj, QvCTAnalysis, SigHiLoSeconds, T_UINT, "significant high/low seconds"),
    VM(QvCTAnalysisObj, QvCTAnalysis, QteMatchDistanceRGN, T_INT, "regional quote-match distance"),
    VM(QvCTAnalysisObj, QvCTAnalysis, QteMatchDistanceBBO, T_INT, "best quote-match distance"),
    VM(QvCTAnalysisObj, QvCTAnalysis, QteMatchTypeRGN, T_UBYTE, "a QvRTA_QMTYPE_ value"),
    VM(QvCTAnalysisObj, QvCTAnalysis, QteMatchTypeBBO, T_UBYTE, "a QvRTA_QMTYPE_ value"),
    VM(QvCTAnalysisObj, QvCTAnalysis, QteMatchFlagsRGN, T_UBYTE, "QvRTA_QTEMATCHFLAG_ bits"),
    VM(QvCTAnalysisObj, QvCTAnalysis, QteMatchFlagsBBO, T_UBYTE, "QvRTA_QTEMATCHFLAG_ bits"),
    END};

// Most fields are VM views into the embedded record, but qvAnalysis and ExtTradeConditions are
// object slots of the trade object itself, filled by the constructor with a QvCTAnalysis and a
// list of four zeros.
PyMemberDef tradeMembers[] = {VM(YarmicTradeObj, YarmicTrade, Price, T_INT, "price"),
                              VM(YarmicTradeObj, YarmicTrade, PriceType, T_UBYTE, "price type of every price"),
                              VM(YarmicTradeObj, YarmicTrade, PriceFlags, T_UBYTE, "QvTPF_ bits"),
                              VM(YarmicTradeObj, YarmicTrade, TradeCondition, T_UBYTE, "trade condition"),
                              VM(YarmicTradeObj, YarmicTrade, ConditionFlags, T_UBYTE, "QvTCF_ bits"),
                              VM(YarmicTradeObj, YarmicTrade, VolumeType, T_UBYTE, "a QvTVT_ value"),
                              VM(YarmicTradeObj, YarmicTrade, BATECode, T_UBYTE, "BATE code"),
                              VM(YarmicTradeObj, YarmicTrade, Size, T_UINT, "size"),
                              VM(YarmicTradeObj, YarmicTrade, ExgSequence, T_UINT, "exchange sequence number"),
                              VM(YarmicTradeObj, YarmicTrade, RecordsBack, T_UINT, "records back (low 16 bits)"),
                              M(YarmicTradeObj, qvAnalysis, T_OBJECT, "trade analysis (QvCTAnalysis)"),
                              VM(YarmicTradeObj, YarmicTrade, TotalVolume, T_ULONGLONG, "total volume"),
                              VM(YarmicTradeObj, YarmicTrade, TickVolume, T_UINT, "tick volume"),
                              VM(YarmicTradeObj, YarmicTrade, Open, T_INT, "open"),
                              VM(YarmicTradeObj, YarmicTrade, High, T_INT, "high"),
                              VM(YarmicTradeObj, YarmicTrade, Low, T_INT, "low"),
                              VM(YarmicTradeObj, YarmicTrade, Last, T_INT, "last"),
                              VM(YarmicTradeObj, YarmicTrade, Tick, T_INT, "tick"),
                              VM(YarmicTradeObj, YarmicTrade, NetChange, T_INT, "net change"),
                              M(YarmicTradeObj, ExtTradeConditions, T_OBJECT, "list of the 4 further trade conditions"),
                              END};

// The two T_OBJECT_EX slots raise AttributeError while null, which is how "unset if none" shows in
// Python; the constructor does not fill them.
PyMemberDef symbolChangeMembers[] = {
    M(YarmicSymbolChangeObj, Status, T_UBYTE, "a QvSS_ value"),
    M(YarmicSymbolChangeObj, StatusChar, T_CHAR, "'A', 'D' or 'M'"),
    M(YarmicSymbolChangeObj, pqvsSymbolOld, T_OBJECT_EX, "old symbol (QvString), unset if none"),
    M(YarmicSymbolChangeObj, pqvOptionHdrOld, T_OBJECT_EX, "old option data, unset if none"),
    M(YarmicSymbolChangeObj, ListedExgOld, T_USHORT, "old listed exchange"),
    END};

// Read-only views into the embedded spin record.
PyMemberDef symbolSpinMembers[] = {
    VM(YarmicSymbolSpinObj, YarmicSymbolSpin, SpinID, T_UINT, "spin id"),
    VM(YarmicSymbolSpinObj, YarmicSymbolSpin, IterLimit, T_UINT, "symbols of the spin"),
    VM(YarmicSymbolSpinObj, YarmicSymbolSpin, SubIterLimit, T_UINT, "contracts of the series"),
    VM(YarmicSymbolSpinObj, YarmicSymbolSpin, IterCount, T_UINT, "symbol counter"),
    VM(YarmicSymbolSpinObj, YarmicSymbolSpin, SubIterCount, T_UINT, "contract counter"),
    END};

// pqvFields is made by the constructor as a list of 256 field objects; pqvStringCategory is not a
// child and reads as None until set.
PyMemberDef categoryMembers[] = {M(YarmicCategoryObj, pqvStringCategory, T_OBJECT, "category name (QvString)"),
                                 M(YarmicCategoryObj, pqvFields, T_OBJECT, "list of 256 QvCategoryField objects"),
                                 M(YarmicCategoryObj, NFields, T_USHORT, "fields of this message"), END};

// data is a child made for each field, so every field object carries its own YarmicCategoryData.
PyMemberDef fieldMembers[] = {M(QvCategoryFieldObj, Set, T_UBYTE, "1 when the field carries a value"),
                              M(QvCategoryFieldObj, FieldType, T_UBYTE, "a QvCFT_ value"),
                              M(QvCategoryFieldObj, data, T_OBJECT, "value (YarmicCategoryData)"), END};

// The five object members are children made by the constructor; the numeric members are fields of
// this object and start at zero.
PyMemberDef categoryDataMembers[] = {
    M(YarmicCategoryDataObj, i64Bit, T_ULONGLONG, "64-bit value"),
    M(YarmicCategoryDataObj, i32Bit, T_UINT, "32-bit value"),
    M(YarmicCategoryDataObj, Double, T_DOUBLE, "floating-point value"),
    M(YarmicCategoryDataObj, qvPrice, T_OBJECT, "price (QvPrice)"),
    M(YarmicCategoryDataObj, qvDate, T_OBJECT, "date (QvDate)"),
    M(YarmicCategoryDataObj, qvTime, T_OBJECT, "time (QvTime)"),
    M(YarmicCategoryDataObj, pqvString, T_OBJECT, "string (QvString)"),
    M(YarmicCategoryDataObj, stringTableItem, T_OBJECT, "defined string (StringTableItem)"),
    END};

// Read-only views into one entry's embedded record; the 24 entries live in the list of a
// YarmicStateExgQuotes.
PyMemberDef stateExgQuoteMembers[] = {
    VM(YarmicStateExgQuoteObj, YarmicStateExgQuote, AskPrice, T_INT, "ask price"),
    VM(YarmicStateExgQuoteObj, YarmicStateExgQuote, BidPrice, T_INT, "bid price"),
    VM(YarmicStateExgQuoteObj, YarmicStateExgQuote, AskSize, T_INT, "ask size"),
    VM(YarmicStateExgQuoteObj, YarmicStateExgQuote, BidSize, T_INT, "bid size"),
    VM(YarmicStateExgQuoteObj, YarmicStateExgQuote, ReportingExg, T_USHORT, "reporting exchange"),
    VM(YarmicStateExgQuoteObj, YarmicStateExgQuote, QuoteCondition, T_UBYTE, "quote condition"),
    END};

// Fields of the object itself rather than of an embedded record; the market-maker slot is not a
// child and reads as None.
PyMemberDef stateMMQuoteMembers[] = {
    M(YarmicStateMMQuoteObj, AskPrice, T_INT, "ask price"),
    M(YarmicStateMMQuoteObj, BidPrice, T_INT, "bid price"),
    M(YarmicStateMMQuoteObj, AskSize, T_INT, "ask size"),
    M(YarmicStateMMQuoteObj, BidSize, T_INT, "bid size"),
    M(YarmicStateMMQuoteObj, pqvStringMarketMaker, T_OBJECT, "market maker (QvString) or None"),
    M(YarmicStateMMQuoteObj, MarketMakerType, T_UBYTE, "a QvMMT_ value"),
    M(YarmicStateMMQuoteObj, QuoteType, T_UBYTE, "a QvMMQT_ value"),
    END};

// StateExgQuotes is a list of 24 entry objects made by the constructor; StateQuoteCount starts at
// 0 from the zero-filled allocation.
PyMemberDef stateExgQuotesMembers[] = {
    M(YarmicStateExgQuotesObj, StateQuoteCount, T_USHORT, "entries filled"),
    M(YarmicStateExgQuotesObj, PriceType, T_UBYTE, "price type of every price"),
    M(YarmicStateExgQuotesObj, NasdaqBidTick, T_UBYTE, "bid tick"),
    M(YarmicStateExgQuotesObj, BestAskExg, T_USHORT, "best ask exchange"),
    M(YarmicStateExgQuotesObj, BestBidExg, T_USHORT, "best bid exchange"),
    M(YarmicStateExgQuotesObj, StateExgQuotes, T_OBJECT, "list of 24 YarmicStateExgQuote"),
    END};

// The constructor makes all 512 entry objects at once, so each YarmicStateMMQuotes brings 513
// further allocations: the 512 entries and their list.
PyMemberDef stateMMQuotesMembers[] = {
    M(YarmicStateMMQuotesObj, StateQuoteCount, T_USHORT, "entries filled"),
    M(YarmicStateMMQuotesObj, PriceType, T_UBYTE, "price type of every price"),
    M(YarmicStateMMQuotesObj, NasdaqBidTick, T_UBYTE, "bid tick"),
    M(YarmicStateMMQuotesObj, StateMMQuotes, T_OBJECT, "list of 512 YarmicStateMMQuote"), END};

// Read-only views into the embedded YarmicStateTrade record.
PyMemberDef stateTradeMembers[] = {VM(YarmicStateTradeObj, YarmicStateTrade, TotalVolume, T_ULONGLONG, "total volume"),
                                   VM(YarmicStateTradeObj, YarmicStateTrade, TickVolume, T_UINT, "tick volume"),
                                   VM(YarmicStateTradeObj, YarmicStateTrade, PriceType, T_UBYTE, "price type"),
                                   VM(YarmicStateTradeObj, YarmicStateTrade, PriceFlags, T_UBYTE, "QvTPF_ bits"),
                                   VM(YarmicStateTradeObj, YarmicStateTrade, ConditionFlags, T_UBYTE, "QvTCF_ bits"),
                                   VM(YarmicStateTradeObj, YarmicStateTrade, VolumeType, T_UBYTE, "a QvTVT_ value"),
                                   VM(YarmicStateTradeObj, YarmicStateTrade, Open, T_INT, "open"),
                                   VM(YarmicStateTradeObj, YarmicStateTrade, High, T_INT, "high"),
                                   VM(YarmicStateTradeObj, YarmicStateTrade, Low, T_INT, "low"),
                                   VM(YarmicStateTradeObj, YarmicStateTrade, Last, T_INT, "last"),
                                   VM(YarmicStateTradeObj, YarmicStateTrade, NetChange, T_INT, "net change"),
                                   VM(YarmicStateTradeObj, YarmicStateTrade, Price, T_INT, "price"),
                                   VM(YarmicStateTradeObj, YarmicStateTrade, Threshold, T_INT, "threshold"),
                                   VM(YarmicStateTradeObj, YarmicStateTrade, Tick, T_INT, "tick"),
                                   END};

// PathnameStrZ and PermSet are not children and read as None until stored; TapeDate is made by the
// constructor.
PyMemberDef tapeFileMembers[] = {M(YarmicTapeFileObj, PathnameStrZ, T_OBJECT, "full path of the tape file"),
                                 M(YarmicTapeFileObj, FileAttributes, T_UINT, "file attributes"),
                                 M(YarmicTapeFileObj, FileSize, T_ULONGLONG, "size in bytes"),
                                 M(YarmicTapeFileObj, TapeDate, T_OBJECT, "tape date (QvDate)"),
                                 M(YarmicTapeFileObj, PermSet, T_OBJECT, "permission set"),
                                 END};

// BuildDate and BuildTime are children made by the constructor; PathnameStrZ reads as None until
// stored.
PyMemberDef apiFileMembers[] = {M(YarmicAPIDLLFileObj, PathnameStrZ, T_OBJECT, "full path of the decoder library"),
                                M(YarmicAPIDLLFileObj, FileAttributes, T_UINT, "file attributes"),
                                M(YarmicAPIDLLFileObj, FileSize, T_ULONGLONG, "size in bytes"),
                                M(YarmicAPIDLLFileObj, BuildDate, T_OBJECT, "build date (QvDate)"),
                                M(YarmicAPIDLLFileObj, BuildTime, T_OBJECT, "build time (QvTime)"),
                                M(YarmicAPIDLLFileObj, verMajor, T_UBYTE, "major version"),
                                M(YarmicAPIDLLFileObj, verMinor, T_UBYTE, "minor version"),
                                M(YarmicAPIDLLFileObj, verBuild, T_USHORT, "build number"),
                                END};

// Defines: one read-only member per constant, filled by the constructor.
PyMemberDef definesMembers[kConstantCount + 1];
// Both tables expand the same constant list from YarmicConstants.inc, so entry i of
// kConstantValues and entry i of kConstantNames belong to the same constant.
const int kConstantValues[kConstantCount] = {
#define QV_CONSTANT(Name, Value) (Value),
#include "YarmicConstants.inc"
};
// Each name is the stringised macro argument, which becomes the attribute name of the Defines
// member built in ReadyTypes.
const char* const kConstantNames[kConstantCount] = {
#define QV_CONSTANT(Name, Value) #Name,
#include "YarmicConstants.inc"
};

// Text members: a decoder text pointer read as a new str (None for null).
PyObject* GetText(PyObject* self, void* closure) {
  // The closure carries the byte offset of a const char* field of the object, set by the TEXT
  // macro; the pointer stored in that field is what gets read, not the field's own bytes.
  const char* text =
      *reinterpret_cast<const char**>(reinterpret_cast<char*>(self) + reinterpret_cast<uintptr_t>(closure));
  // A null pointer gives None; TextToStr measures with strlen, which needs a non-null pointer.
  if (text == nullptr) Py_RETURN_NONE;
  // A new str is built on every access, so a later change to the pointed-to text shows up on the
  // next read.
  return TextToStr(text);
}

// The setter is null, so these attributes cannot be assigned from Python; passing the offset in
// the closure pointer lets one getter serve every text field.
#define TEXT(Obj, name, doc) \
  { (char*)#name, GetText, nullptr, (char*)doc, reinterpret_cast<void*>(offsetof(Obj, name)) }

// The three text fields of YarmicSystem are read through GetText; a null pointer reads as None.
PyGetSetDef systemGetSet[] = {TEXT(YarmicSystemObj, StatusDisplay, "text of the status and its data"),
                              TEXT(YarmicSystemObj, TapeDisplay, "text from the tape's header"),
                              TEXT(YarmicSystemObj, PermissionSet, "the tape's permission set"),
                              {nullptr, nullptr, nullptr, nullptr, nullptr}};
// The field name and its information are turned into str on each read.
PyGetSetDef fieldGetSet[] = {TEXT(QvCategoryFieldObj, FieldName, "field name"),
                             TEXT(QvCategoryFieldObj, FieldInfo, "field information or None"),
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};
// StringZ is turned into str only when read.
PyGetSetDef categoryDataGetSet[] = {TEXT(YarmicCategoryDataObj, StringZ, "text value"),
                                    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Children made by a constructor: a child object, a list of `count` objects, or a list of
// `count` zeros.
enum ChildKind : uint8_t { kChild, kList, kIntList };
// Describes one object slot that GenericNew fills when an object is created.
struct ChildSpec {
  // Byte offset of the PyObject* slot within the object.
  size_t offset;
  // Chooses what is stored: one new object, a list of new objects, or a list of integer zeros.
  ChildKind kind;
  // Type made for kChild and for each item of a kList; kIntList never reads it.
  TypeId type;
  // Length of the list; not read for kChild, which the macro sets to 0.
  int count;
};

// A single child of the given type, created by NewObject.
#define CHILD(Obj, member, type) \
  { offsetof(Obj, member), kChild, type, 0 }
// A list of n children, each a new object of the given type.
#define LIST(Obj, member, type, n) \
  { offsetof(Obj, member), kList, type, n }

// INFO takes sizeof of these arrays to get the child counts, so they must stay arrays rather than
// pointers.
const ChildSpec systemChildren[] = {CHILD(YarmicSystemObj, qvDate, kQvDate), CHILD(YarmicSystemObj, qvTime, kQvTime)};
// Each YarmicData builds all six payloads, and the Category payload alone builds 256 fields, each
// with a data object that has five children: 256 × 7 = 1792 objects plus the field list, so
// creating a YarmicData, and hence a YarmicMessage, allocates more than 1800 objects.
const ChildSpec dataChildren[] = {CHILD(YarmicDataObj, ExgQuote, kYarmicExgQuote),
                                  CHILD(YarmicDataObj, MMQuote, kYarmicMMQuote),
                                  CHILD(YarmicDataObj, Trade, kYarmicTrade),
                                  CHILD(YarmicDataObj, Category, kYarmicCategory),
                                  CHILD(YarmicDataObj, SymbolChange, kYarmicSymbolChange),
                                  CHILD(YarmicDataObj, SymbolSpin, kYarmicSymbolSpin)};
const ChildSpec optionHdrChildren[] = {CHILD(QvOptionHdrObj, qvExpirationDate, kQvDate)};
const ChildSpec headerChildren[] = {CHILD(YarmicHeaderObj, qvSessionDate, kQvDate),
                                    CHILD(YarmicHeaderObj, qvExgTimestamp, kQvTime)};
const ChildSpec messageChildren[] = {CHILD(YarmicMessageObj, coreHeader, kYarmicHeader),
                                     CHILD(YarmicMessageObj, coreData, kYarmicData)};
const ChildSpec exgQuoteChildren[] = {CHILD(YarmicExgQuoteObj, coreQuote, kYarmicQuote)};
const ChildSpec mmQuoteChildren[] = {CHILD(YarmicMMQuoteObj, coreQuote, kYarmicQuote)};
// The extended conditions are a kIntList of four zeros; kQvDate only fills the type field and is
// not read for this kind.
const ChildSpec tradeChildren[] = {CHILD(YarmicTradeObj, qvAnalysis, kQvCTAnalysis),
                                   {offsetof(YarmicTradeObj, ExtTradeConditions), kIntList, kQvDate, 4}};
// 256 field objects, each of which builds its own YarmicCategoryData child and that child's five
// children.
const ChildSpec categoryChildren[] = {LIST(YarmicCategoryObj, pqvFields, kQvCategoryField, 256)};
const ChildSpec fieldChildren[] = {CHILD(QvCategoryFieldObj, data, kYarmicCategoryData)};
// One child per typed view; with the field itself that makes seven objects per category field.
const ChildSpec categoryDataChildren[] = {
    CHILD(YarmicCategoryDataObj, qvPrice, kQvPrice), CHILD(YarmicCategoryDataObj, qvDate, kQvDate),
    CHILD(YarmicCategoryDataObj, qvTime, kQvTime), CHILD(YarmicCategoryDataObj, pqvString, kQvString),
    CHILD(YarmicCategoryDataObj, stringTableItem, kStringTableItem)};
// Twenty-four entry objects are made in one list at construction.
const ChildSpec stateExgQuotesChildren[] = {LIST(YarmicStateExgQuotesObj, StateExgQuotes, kYarmicStateExgQuote, 24)};
// 512 entry objects are made in one list at construction.
const ChildSpec stateMMQuotesChildren[] = {LIST(YarmicStateMMQuotesObj, StateMMQuotes, kYarmicStateMMQuote, 512)};
// Only the date is a child; the path and permission set are not.
const ChildSpec tapeFileChildren[] = {CHILD(YarmicTapeFileObj, TapeDate, kQvDate)};
// Build date and build time are the two children.
const ChildSpec apiFileChildren[] = {CHILD(YarmicAPIDLLFileObj, BuildDate, kQvDate),
                                     CHILD(YarmicAPIDLLFileObj, BuildTime, kQvTime)};

// Describes one Python type: its name, layout, attribute tables and the children GenericNew
// creates; g_info[ID] drives SetUpType, GenericNew and GenericDealloc for type ID.
struct TypeInfo {
  const char* name;  // record name
  const char* attr;  // module attribute, null when not added
  // Becomes tp_basicsize, so tp_alloc reserves the whole C object.
  Py_ssize_t size;
  // Also the list GenericDealloc walks to release object slots, so a child slot is released only
  // if it appears here as T_OBJECT or T_OBJECT_EX.
  PyMemberDef* members;
  PyGetSetDef* getset;
  // Null, with a zero count, for types without children.
  const ChildSpec* children;
  // Number of entries in children that GenericNew walks in order.
  int childCount;
  bool initZeroes;  // QvDate and QvTime have an initialiser
};

// The count is sizeof the children array divided by sizeof(ChildSpec), so the argument must be a
// real array; a table with one CHILD entry gives 1.
#define INFO(rec, attr, Obj, members, getset, children) \
  { rec, attr, sizeof(Obj), members, getset, children, int(sizeof(children) / sizeof(ChildSpec)), false }
// For types without children: a null list and a zero count.
#define INFO0(rec, attr, Obj, members, getset) \
  { rec, attr, sizeof(Obj), members, getset, nullptr, 0, false }

// Entry i describes TypeId i, since every user indexes this table with a type id; QvDate and
// QvTime are written out in full to set initZeroes.
TypeInfo g_info[kTypeCount] = {
    {"QvDate", "QvDateObject", sizeof(QvDateObj), qvDateMembers, nullptr, nullptr, 0, true},
    {"QvTime", "QvTimeObject", sizeof(QvTimeObj), qvTimeMembers, nullptr, nullptr, 0, true},
    INFO0("QvPrice", "QvpriceObject", QvPriceObj, qvPriceMembers, nullptr),
    INFO0("StringTableItem", "StringTableItemObject", StringTableItemObj, stringTableItemMembers, nullptr),
    INFO("YarmicSystem", "YarmicSystemObject", YarmicSystemObj, systemMembers, systemGetSet, systemChildren),
    INFO("YarmicData", "YarmicDataObject", YarmicDataObj, dataMembers, nullptr, dataChildren),
    INFO0("QvString", "QvStringObject", QvStringObj, qvStringMembers, nullptr),
    INFO("QvOptionHdr", "QvOptionHdrObject", QvOptionHdrObj, optionHdrMembers, nullptr, optionHdrChildren),
    INFO("YarmicHeader", "YarmicHeaderObject", YarmicHeaderObj, headerMembers, nullptr, headerChildren),
    INFO0("Yarmic3Ext", "Yarmic3ExtObject", Yarmic3ExtObj, ext3Members, nullptr),
    INFO("YarmicMessage", "YarmicMessageObject", YarmicMessageObj, messageMembers, nullptr, messageChildren),
    INFO0("YarmicQuote", "YarmicQuoteObject", YarmicQuoteObj, quoteMembers, nullptr),
    INFO("YarmicExgQuote", "YarmicExgQuoteObject", YarmicExgQuoteObj, exgQuoteMembers, nullptr, exgQuoteChildren),
    INFO("YarmicMMQuote", "YarmicMMQuoteObject", YarmicMMQuoteObj, mmQuoteMembers, nullptr, mmQuoteChildren),
    INFO0("QvCTAnalysis", "QvCTAnalysisObject", QvCTAnalysisObj, analysisMembers, nullptr),
    INFO("YarmicTrade", "YarmicTradeObject", YarmicTradeObj, tradeMembers, nullptr, tradeChildren),
    INFO0("YarmicSymbolChange", "YarmicSymbolChangeObject", YarmicSymbolChangeObj, symbolChangeMembers, nullptr),
    INFO0("YarmicSymbolSpin", "YarmicSymbolSpinObject", YarmicSymbolSpinObj, symbolSpinMembers, nullptr),
    INFO("YarmicCategory", "YarmicCategoryObject", YarmicCategoryObj, categoryMembers, nullptr, categoryChildren),
    INFO("QvCategoryField", "QvCategoryField", QvCategoryFieldObj, fieldMembers, fieldGetSet, fieldChildren),
    INFO("YarmicCategoryData", "YarmicCategoryData", YarmicCategoryDataObj, categoryDataMembers, categoryDataGetSet,
         categoryDataChildren),
    INFO0("YarmicStateExgQuote", "YarmicStateExgQuoteObject", YarmicStateExgQuoteObj, stateExgQuoteMembers, nullptr),
    INFO0("YarmicStateMMQuote", "YarmicStateMMQuoteObject", YarmicStateMMQuoteObj, stateMMQuoteMembers, nullptr),
    INFO("YarmicStateExgQuotes", "YarmicStateExgQuotesObject", YarmicStateExgQuotesObj, stateExgQuotesMembers, nullptr,
         stateExgQuotesChildren),
    INFO("YarmicStateMMQuotes", "YarmicStateMMQuotesObject", YarmicStateMMQuotesObj, stateMMQuotesMembers, nullptr,
         stateMMQuotesChildren),
    INFO0("YarmicStateTrade", "YarmicStateTradeObject", YarmicStateTradeObj, stateTradeMembers, nullptr),
    INFO("YarmicTapeFile", "YarmicTapeFileObject", YarmicTapeFileObj, tapeFileMembers, nullptr, tapeFileChildren),
    INFO("YarmicAPIDLLFile", "YarmicAPIDLLFileObject", YarmicAPIDLLFileObj, apiFileMembers, nullptr, apiFileChildren),
    INFO0("Defines", nullptr, DefinesObj, definesMembers, nullptr),
};

// tp_name needs storage that lasts as long as the type; each 48-byte slot holds "Yarmic." plus the
// record name, the longest being "Yarmic.YarmicStateExgQuotes" at 27 characters plus the
// terminator.
char g_typeNames[kTypeCount][48];
// Docs read "<name> Object"; the longest, for YarmicStateExgQuotes, is 27 characters and fits.
char g_typeDocs[kTypeCount][48];

// Gives the PyObject* slot at a byte offset, used both to store children and to release object
// members.
PyObject** Slot(PyObject* self, size_t offset) {
  return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset);
}

// One instantiation per type id, so the table entry and the Defines branch are fixed at compile
// time; the call arguments are ignored.
template <int ID>
PyObject* GenericNew(PyTypeObject* type, PyObject*, PyObject*) {
  // tp_alloc returns zero-filled memory, so every numeric field starts at 0 and every object slot
  // starts null.
  PyObject* self = type->tp_alloc(type, 0);  // zeroed
  if (self == nullptr) return nullptr;
  const TypeInfo& info = g_info[ID];
  // Children are made in table order, and each is stored only after it and all its items exist.
  for (int i = 0; i < info.childCount; ++i) {
    const ChildSpec& c = info.children[i];
    PyObject* child = nullptr;
    if (c.kind == kChild) {
      // NewObject calls the child type's tp_new directly, which builds that child's own children
      // in turn, so nested trees are built depth first.
      child = NewObject(c.type);
    } else {
      // PyList_New leaves every item null until it is set.
      child = PyList_New(c.count);
      for (int k = 0; child != nullptr && k < c.count; ++k) {
        // Items are new objects for kList and integer zeros for kIntList.
        PyObject* item = c.kind == kList ? NewObject(c.type) : PyLong_FromLong(0);
        if (item == nullptr) {
          // Dropping the list releases the items already set; the list's deallocation skips the
          // null items.
          Py_CLEAR(child);
          break;
        }
        // PyList_SET_ITEM takes over the reference to item, so no decrement follows.
        PyList_SET_ITEM(child, k, item);
      }
    }
    // On any failure the object is released through its own dealloc, which clears only the slots
    // already stored, since the rest are still null from tp_alloc.
    if (child == nullptr) {
      Py_DECREF(self);
      return nullptr;
    }
    *Slot(self, c.offset) = child;
  }
  // Only the Defines type copies the constant values into its int array, at the offsets its
  // members read.
  if constexpr (ID == kDefines) {
    auto* d = reinterpret_cast<DefinesObj*>(self);
    for (int i = 0; i < kConstantCount; ++i) d->values[i] = kConstantValues[i];
  }
  // The new reference goes back to Python or to NewObject.
  return self;
}

template <int ID>
void GenericDealloc(PyObject* self) {
  // Walks the member table up to its null-named end and releases every object slot; Py_CLEAR does
  // nothing for slots that were never filled.
  for (PyMemberDef* m = g_info[ID].members; m->name != nullptr; ++m) {
    if (m->type == T_OBJECT || m->type == T_OBJECT_EX) Py_CLEAR(*Slot(self, size_t(m->offset)));
  }
  // Frees with the type's tp_free, the counterpart of the tp_alloc used in GenericNew.
  Py_TYPE(self)->tp_free(self);
}

// QvDate and QvTime: the initialiser zeroes the numbers again.
template <int ID>
int ZeroInit(PyObject* self, PyObject*, PyObject*) {
  // Clears only the embedded record and leaves the object header intact, so calling __init__ again
  // on an existing object resets all its numbers to zero; the arguments are ignored.
  if constexpr (ID == kQvDate) {
    std::memset(&reinterpret_cast<QvDateObj*>(self)->v, 0, sizeof(QvDate));
  } else {
    std::memset(&reinterpret_cast<QvTimeObj*>(self)->v, 0, sizeof(QvTime));
  }
  return 0;
}

// Fills one static type object from g_info[ID] before PyType_Ready is called on it.
template <int ID>
void SetUpType(PyTypeObject* t) {
  const TypeInfo& info = g_info[ID];
  // snprintf bounds the text to the 48-byte slot; the dotted name places the type in module
  // Yarmic.
  std::snprintf(g_typeNames[ID], sizeof g_typeNames[ID], "Yarmic.%s", info.name);
  std::snprintf(g_typeDocs[ID], sizeof g_typeDocs[ID], "%s Object", info.name);
  t->tp_name = g_typeNames[ID];
  t->tp_doc = g_typeDocs[ID];
  // There is no variable-size part, hence tp_itemsize 0.
  t->tp_basicsize = info.size;
  t->tp_itemsize = 0;
  // BASETYPE lets Python code subclass these types.
  t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  t->tp_new = GenericNew<ID>;
  t->tp_dealloc = GenericDealloc<ID>;
  t->tp_members = info.members;
  t->tp_getset = info.getset;
  // Only QvDate and QvTime get an initialiser here; for every type, children are made only by
  // tp_new.
  if constexpr (ID == kQvDate || ID == kQvTime) t->tp_init = ZeroInit<ID>;
}

// The fold expression calls SetUpType once for each id in the sequence, giving each type its own
// GenericNew and GenericDealloc instances.
template <int... IDs>
void SetUpAll(std::integer_sequence<int, IDs...>) {
  (SetUpType<IDs>(&g_types[IDs]), ...);
}

}  // namespace

// Zero-initialised storage for every type; ReadyTypes must run before NewObject or any type is
// used, since tp_new stays null until then.
PyTypeObject g_types[kTypeCount] = {};
// Indexed by TypeId like g_info; the Defines entry is null.
const char* const g_typeAttrNames[kTypeCount] = {"QvDateObject",
                                                 "QvTimeObject",
                                                 "QvpriceObject",
                                                 "StringTableItemObject",
                                                 "YarmicSystemObject",
                                                 "YarmicDataObject",
                                                 "QvStringObject",
                                                 "QvOptionHdrObject",
                                                 "YarmicHeaderObject",
                                                 "Yarmic3ExtObject",
                                                 "YarmicMessageObject",
                                                 "YarmicQuoteObject",
                                                 "YarmicExgQuoteObject",
                                                 "YarmicMMQuoteObject",
                                                 "QvCTAnalysisObject",
                                                 "YarmicTradeObject",
                                                 "YarmicSymbolChangeObject",
                                                 "YarmicSymbolSpinObject",
                                                 "YarmicCategoryObject",
                                                 "QvCategoryField",
                                                 "YarmicCategoryData",
                                                 "YarmicStateExgQuoteObject",
                                                 "YarmicStateMMQuoteObject",
                                                 "YarmicStateExgQuotesObject",
                                                 "YarmicStateMMQuotesObject",
                                                 "YarmicStateTradeObject",
                                                 "YarmicTapeFileObject",
                                                 "YarmicAPIDLLFileObject",
                                                 nullptr};

// Builds the Defines member table, sets up every type and readies each with PyType_Ready; once
// that has succeeded, later calls return true at once.
bool ReadyTypes() {
  static bool done = false;
  if (done) return true;
  // Constant i is read from offsetof(DefinesObj, values) + sizeof(int)·i, matching the copy
  // GenericNew makes; with 4-byte ints, i = 2 sits 8 bytes past the start of the array.
  for (int i = 0; i < kConstantCount; ++i) {
    definesMembers[i] = {const_cast<char*>(kConstantNames[i]), T_INT,
                         Py_ssize_t(offsetof(DefinesObj, values) + sizeof(int) * size_t(i)), READONLY,
                         const_cast<char*>("constant of the public header")};
  }
  // The null-named terminator ends the table for Python and for GenericDealloc.
  definesMembers[kConstantCount] = {nullptr, 0, 0, 0, nullptr};
  // The static type objects start as zero-filled memory; give each its header.
  for (int i = 0; i < kTypeCount; ++i) {
    // The header that PyVarObject_HEAD_INIT would set is replaced by a reference count of 1; the
    // type pointer stays null, and PyType_Ready fills it from the base type.
    std::memset(static_cast<void*>(&g_types[i]), 0, sizeof(PyTypeObject));
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&g_types[i]), 1);
  }
  // definesMembers is built first, since the Defines type points at that table and PyType_Ready
  // reads it.
  SetUpAll(std::make_integer_sequence<int, kTypeCount>{});
  for (int i = 0; i < kTypeCount; ++i) {
    // Stops at the first type that fails, leaving done false so a later call starts over; the
    // Python error set by PyType_Ready stays pending for the caller.
    if (PyType_Ready(&g_types[i]) < 0) return false;
  }
  // Set only after every type is ready.
  done = true;
  return true;
}

// Calls tp_new with no arguments, so tp_init is not run; QvDate and QvTime children are still zero
// because tp_alloc zero-fills. Returns null with a Python error set on failure.
PyObject* NewObject(TypeId id) {
  PyTypeObject* t = &g_types[id];
  return t->tp_new(t, nullptr, nullptr);
}

// Decodes n bytes as UTF-8 and, when that fails on bad bytes, as Latin-1, which maps every byte to
// one character; a lone byte 0xE9 is not valid UTF-8 and becomes 'é'.
PyObject* TextToStr(const char* text, Py_ssize_t n) {
  // ASCII is the common case: one pass finds it, and UTF-8 decoding of ASCII is a copy.
  PyObject* s = PyUnicode_DecodeUTF8(text, n, nullptr);
  if (s != nullptr) return s;
  // Errors other than a decode error, such as running out of memory, are passed on unchanged.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return nullptr;
  // The decode error is cleared so that the Latin-1 result is returned without a pending
  // exception.
  PyErr_Clear();
  return PyUnicode_DecodeLatin1(text, n, nullptr);
}

// Measures the text with strlen, so text must be non-null and null-terminated; GetText checks for
// null first.
PyObject* TextToStr(const char* text) { return TextToStr(text, Py_ssize_t(std::strlen(text))); }

}  // namespace yarmic_py
