// The public header is a binary contract between separately built programs: the Java binding
// hands records to Java code as raw byte buffers, saved states keep them, and the bindings publish
// the constants by name. These checks pin the 64-bit layout, the export signatures and every
// constant against values written down independently of the header.
#include "YarmicAPI.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <type_traits>

namespace {

// Every pointer field below is asserted at an offset that assumes 8-byte pointers, for example
// YarmicSystem.StatusDisplay at 56. This check stops a 32-bit build with one clear message before
// the field checks can fail one by one.
static_assert(sizeof(void*) == 8, "the layouts below are the 64-bit ones");

// ---------------------------------------------------------------------------------------------
// Records: size, plain-record shape, and the byte position and type of every field.

#define QV_RECORD(T, SIZE)                                  \
  static_assert(sizeof(T) == (SIZE), #T ": size");          \
  static_assert(alignof(T) <= 8, #T ": alignment above 8"); \
  static_assert(std::is_trivial_v<T> && std::is_standard_layout_v<T>, #T ": not a plain record")
// The type check uses decltype(T::F), which yields the member's declared type. An array field must
// therefore be spelled with its bound, as uint8_t[4]. A change of signedness, such as uint16_t to
// int16_t, fails here even when the byte position is unchanged.
#define QV_FIELD(T, F, OFF, ...)                                       \
  static_assert(offsetof(T, F) == (OFF), #T "." #F ": byte position"); \
  static_assert(std::is_same_v<decltype(T::F), __VA_ARGS__>, #T "." #F ": type")
// Checks only the byte position. It is used for QvCategoryField.data, whose type is reached
// further down only through decltype; the members of that type are checked there one by one.
#define QV_AT(T, F, OFF) static_assert(offsetof(T, F) == (OFF), #T "." #F ": byte position")

// The named fields take 4+2+1+1+1+1+2 = 12 bytes. The explicit 4-byte alignment array fills the
// record to 16, so no implicit padding is left.
QV_RECORD(QvDate, 16);
QV_FIELD(QvDate, NDays, 0, uint32_t);
QV_FIELD(QvDate, Year, 4, uint16_t);
QV_FIELD(QvDate, Month, 6, uint8_t);
QV_FIELD(QvDate, Day, 7, uint8_t);
QV_FIELD(QvDate, DSTIndicator, 8, uint8_t);
QV_FIELD(QvDate, DayOfWeek, 9, uint8_t);
QV_FIELD(QvDate, DayOfYear, 10, uint16_t);
QV_FIELD(QvDate, alignment, 12, uint8_t[4]);
// Laid out like QvDate: 12 bytes of fields plus a 4-byte alignment array make 16, and the two
// records can sit at 16-byte steps inside larger records.
QV_RECORD(QvTime, 16);
QV_FIELD(QvTime, MsOfDay, 0, uint32_t);
QV_FIELD(QvTime, Millisecond, 4, uint16_t);
QV_FIELD(QvTime, Second, 6, uint8_t);
QV_FIELD(QvTime, Minute, 7, uint8_t);
QV_FIELD(QvTime, Hour, 8, uint8_t);
// TimeZone is the only signed byte among the time fields. A client reading it must sign-extend it,
// so the int8_t type is pinned as well as the position.
QV_FIELD(QvTime, TimeZone, 9, int8_t);
QV_FIELD(QvTime, MsResolution, 10, uint16_t);
QV_FIELD(QvTime, alignment, 12, uint8_t[4]);
// The fields end at 10+1 = 11 bytes. The int32 members give the record 4-byte alignment, so sizeof
// rounds it up to 12.
QV_RECORD(QvString, 12);
QV_FIELD(QvString, UserData1, 0, int32_t);
QV_FIELD(QvString, UserData2, 4, int32_t);
QV_FIELD(QvString, Atom, 8, uint16_t);
QV_FIELD(QvString, String, 10, char[1]);
// Price and PriceType cover 5 bytes. The int32 alignment rounds the record to 8, which leaves
// bytes 5 to 7 as implicit padding with no named field.
QV_RECORD(QvPrice, 8);
QV_FIELD(QvPrice, Price, 0, int32_t);
QV_FIELD(QvPrice, PriceType, 4, uint8_t);
QV_RECORD(StringTableItem, 8);
QV_FIELD(StringTableItem, ixTable, 0, uint32_t);
QV_FIELD(StringTableItem, idString, 4, uint32_t);
// The last named field, ChatMsgIndc, ends at byte 45. The 4-byte alignment of the record leaves
// three unnamed bytes before the 48-byte size.
QV_RECORD(QvAccessStatus, 48);
QV_FIELD(QvAccessStatus, Version, 0, uint32_t);
QV_FIELD(QvAccessStatus, AcctExpireDays, 4, int32_t);
QV_FIELD(QvAccessStatus, Status, 8, uint8_t);
QV_FIELD(QvAccessStatus, AttnLevel, 9, uint8_t);
QV_FIELD(QvAccessStatus, StatusMCS, 10, uint8_t);
QV_FIELD(QvAccessStatus, AttnLevelMCS, 11, uint8_t);
QV_FIELD(QvAccessStatus, UDPPingTime, 12, uint16_t);
QV_FIELD(QvAccessStatus, UDPPktLossPct, 14, uint16_t);
QV_FIELD(QvAccessStatus, QvClockDiff, 16, int32_t);
QV_FIELD(QvAccessStatus, QvClockReceived, 20, uint32_t);
QV_FIELD(QvAccessStatus, SysClockDrift, 24, int32_t);
QV_FIELD(QvAccessStatus, SecondsRunning, 28, uint32_t);
QV_FIELD(QvAccessStatus, RecvBytes, 32, uint32_t);
QV_FIELD(QvAccessStatus, SendBytes, 36, uint32_t);
QV_FIELD(QvAccessStatus, MCClients, 40, uint16_t);
QV_FIELD(QvAccessStatus, MCCLicenses, 42, uint16_t);
QV_FIELD(QvAccessStatus, ChatMsgIndc, 44, uint8_t);
// StatusData ends at byte 52 while StatusDisplay starts at 56. Bytes 52 to 55 are implicit padding
// forced by 8-byte pointer alignment. The value test at the end of the file reads StatusData at
// byte 48 directly.
QV_RECORD(YarmicSystem, 104);
QV_FIELD(YarmicSystem, UserData, 0, int32_t);
QV_FIELD(YarmicSystem, DLLVersion, 4, int32_t);
// The embedded QvDate and QvTime are 16 bytes each, so 8+16 puts qvTime at 24 and 24+16 puts
// ClockUpdateInterval at 40. Resizing either record shifts everything after it.
QV_FIELD(YarmicSystem, qvDate, 8, QvDate);
QV_FIELD(YarmicSystem, qvTime, 24, QvTime);
QV_FIELD(YarmicSystem, ClockUpdateInterval, 40, int32_t);
QV_FIELD(YarmicSystem, Status, 44, int32_t);
QV_FIELD(YarmicSystem, StatusData, 48, int32_t);
QV_FIELD(YarmicSystem, StatusDisplay, 56, const char*);
QV_FIELD(YarmicSystem, TapeDisplay, 64, const char*);
QV_FIELD(YarmicSystem, Module, 72, void*);
QV_FIELD(YarmicSystem, ThreadInstance, 80, void*);
QV_FIELD(YarmicSystem, PermissionSet, 88, const char*);
QV_FIELD(YarmicSystem, pQvAStatus, 96, QvAccessStatus*);
// Two pointers fill 0 to 15, the date fills 16 to 31 and the time fills 32 to 47. Then 2+2+1+1+2
// bytes reach exactly 56 with no implicit padding.
QV_RECORD(YarmicHeader, 56);
QV_FIELD(YarmicHeader, pqvStringSymbol, 0, QvString*);
QV_FIELD(YarmicHeader, pqvOptionHdr, 8, QvOptionHdr*);
QV_FIELD(YarmicHeader, qvSessionDate, 16, QvDate);
QV_FIELD(YarmicHeader, qvExgTimestamp, 32, QvTime);
QV_FIELD(YarmicHeader, ListedExg, 48, uint16_t);
QV_FIELD(YarmicHeader, ReportingExg, 50, uint16_t);
QV_FIELD(YarmicHeader, SessionID, 52, uint8_t);
// Here alignment is a single byte rather than an array. It keeps PermissionID on the even offset
// 54.
QV_FIELD(YarmicHeader, alignment, 53, uint8_t);
QV_FIELD(YarmicHeader, PermissionID, 54, uint16_t);
// Eight int32 values fill 0 to 31 and four flag bytes fill 32 to 35. The 4-byte alignment array
// then brings the record to 40.
QV_RECORD(YarmicQuote, 40);
QV_FIELD(YarmicQuote, AskSize, 0, int32_t);
QV_FIELD(YarmicQuote, BidSize, 4, int32_t);
QV_FIELD(YarmicQuote, AskSizeChange, 8, int32_t);
QV_FIELD(YarmicQuote, BidSizeChange, 12, int32_t);
QV_FIELD(YarmicQuote, AskPrice, 16, int32_t);
QV_FIELD(YarmicQuote, BidPrice, 20, int32_t);
QV_FIELD(YarmicQuote, AskPriceChange, 24, int32_t);
QV_FIELD(YarmicQuote, BidPriceChange, 28, int32_t);
QV_FIELD(YarmicQuote, PriceType, 32, uint8_t);
QV_FIELD(YarmicQuote, Refresh, 33, uint8_t);
QV_FIELD(YarmicQuote, QuoteCondition, 34, uint8_t);
QV_FIELD(YarmicQuote, NasdaqBidTick, 35, uint8_t);
QV_FIELD(YarmicQuote, alignment, 36, uint8_t[4]);
// Starts with a whole YarmicQuote, so every Best field is placed after its 40 bytes. Any change in
// YarmicQuote's size moves all later offsets here and in YarmicData.
QV_RECORD(YarmicExgQuote, 88);
QV_FIELD(YarmicExgQuote, coreQuote, 0, YarmicQuote);
QV_FIELD(YarmicExgQuote, BestAskPrice, 40, int32_t);
QV_FIELD(YarmicExgQuote, BestBidPrice, 44, int32_t);
QV_FIELD(YarmicExgQuote, BestAskPriceChange, 48, int32_t);
QV_FIELD(YarmicExgQuote, BestBidPriceChange, 52, int32_t);
QV_FIELD(YarmicExgQuote, BestAskSize, 56, int32_t);
QV_FIELD(YarmicExgQuote, BestBidSize, 60, int32_t);
QV_FIELD(YarmicExgQuote, BestAskSizeChange, 64, int32_t);
QV_FIELD(YarmicExgQuote, BestBidSizeChange, 68, int32_t);
QV_FIELD(YarmicExgQuote, BestAskExg, 72, uint16_t);
QV_FIELD(YarmicExgQuote, BestBidExg, 74, uint16_t);
QV_FIELD(YarmicExgQuote, PrevBestAskExg, 76, uint16_t);
QV_FIELD(YarmicExgQuote, PrevBestBidExg, 78, uint16_t);
QV_FIELD(YarmicExgQuote, BestAskCondition, 80, uint8_t);
QV_FIELD(YarmicExgQuote, BestBidCondition, 81, uint8_t);
QV_FIELD(YarmicExgQuote, BBOChangeFlags, 82, uint8_t);
QV_FIELD(YarmicExgQuote, ClosingQuoteFlag, 83, uint8_t);
QV_FIELD(YarmicExgQuote, alignment, 84, uint8_t[4]);
// The market-maker pointer lands on an 8-byte boundary at 40 only because YarmicQuote is 40 bytes.
// The named fields end at 52, and pointer alignment adds 4 tail bytes to reach 56.
QV_RECORD(YarmicMMQuote, 56);
QV_FIELD(YarmicMMQuote, coreQuote, 0, YarmicQuote);
QV_FIELD(YarmicMMQuote, pqvStringMarketMaker, 40, QvString*);
QV_FIELD(YarmicMMQuote, MarketMakerType, 48, uint8_t);
QV_FIELD(YarmicMMQuote, QuoteType, 49, uint8_t);
QV_FIELD(YarmicMMQuote, alignment, 50, uint8_t[2]);
// The single alignment byte at 7 keeps SigHiLoSeconds at 8. The four match bytes end exactly at
// 24, so the record has no implicit padding.
QV_RECORD(QvCTAnalysis, 24);
QV_FIELD(QvCTAnalysis, FilterThreshold, 0, int32_t);
QV_FIELD(QvCTAnalysis, Filtered, 4, uint8_t);
QV_FIELD(QvCTAnalysis, FilterLevel, 5, uint8_t);
QV_FIELD(QvCTAnalysis, SigHiLoType, 6, uint8_t);
QV_FIELD(QvCTAnalysis, alignment, 7, uint8_t);
QV_FIELD(QvCTAnalysis, SigHiLoSeconds, 8, uint32_t);
QV_FIELD(QvCTAnalysis, QteMatchDistanceRGN, 12, int32_t);
QV_FIELD(QvCTAnalysis, QteMatchDistanceBBO, 16, int32_t);
QV_FIELD(QvCTAnalysis, QteMatchTypeRGN, 20, uint8_t);
QV_FIELD(QvCTAnalysis, QteMatchTypeBBO, 21, uint8_t);
QV_FIELD(QvCTAnalysis, QteMatchFlagsRGN, 22, uint8_t);
QV_FIELD(QvCTAnalysis, QteMatchFlagsBBO, 23, uint8_t);
// The embedded analysis record occupies 24 to 47, which puts the uint64 TotalVolume on the 8-byte
// boundary 48. ExtTradeConditions ends at 88, so there is no tail padding.
QV_RECORD(YarmicTrade, 88);
QV_FIELD(YarmicTrade, Price, 0, int32_t);
QV_FIELD(YarmicTrade, PriceType, 4, uint8_t);
QV_FIELD(YarmicTrade, PriceFlags, 5, uint8_t);
QV_FIELD(YarmicTrade, TradeCondition, 6, uint8_t);
QV_FIELD(YarmicTrade, ConditionFlags, 7, uint8_t);
QV_FIELD(YarmicTrade, VolumeType, 8, uint8_t);
QV_FIELD(YarmicTrade, BATECode, 9, uint8_t);
QV_FIELD(YarmicTrade, alignment, 10, uint8_t[2]);
QV_FIELD(YarmicTrade, Size, 12, uint32_t);
QV_FIELD(YarmicTrade, ExgSequence, 16, uint32_t);
QV_FIELD(YarmicTrade, RecordsBack, 20, uint32_t);
QV_FIELD(YarmicTrade, qvAnalysis, 24, QvCTAnalysis);
QV_FIELD(YarmicTrade, TotalVolume, 48, uint64_t);
QV_FIELD(YarmicTrade, TickVolume, 56, uint32_t);
QV_FIELD(YarmicTrade, Open, 60, int32_t);
QV_FIELD(YarmicTrade, High, 64, int32_t);
QV_FIELD(YarmicTrade, Low, 68, int32_t);
QV_FIELD(YarmicTrade, Last, 72, int32_t);
QV_FIELD(YarmicTrade, Tick, 76, int32_t);
QV_FIELD(YarmicTrade, NetChange, 80, int32_t);
QV_FIELD(YarmicTrade, ExtTradeConditions, 84, uint8_t[4]);
// Two pointers and two bytes are followed by six alignment bytes, which put the 16-byte value at
// 24; 24+16 gives the 40-byte size.
QV_RECORD(QvCategoryField, 40);
QV_FIELD(QvCategoryField, FieldName, 0, const char*);
QV_FIELD(QvCategoryField, FieldInfo, 8, const char*);
QV_FIELD(QvCategoryField, Set, 16, uint8_t);
QV_FIELD(QvCategoryField, FieldType, 17, uint8_t);
QV_FIELD(QvCategoryField, alignment, 18, uint8_t[6]);
QV_AT(QvCategoryField, data, 24);
// The named fields end at 20. The pointers give 8-byte alignment, so four unnamed tail bytes make
// 24.
QV_RECORD(YarmicCategory, 24);
QV_FIELD(YarmicCategory, pqvStringCategory, 0, QvString*);
QV_FIELD(YarmicCategory, pqvFields, 8, QvCategoryField*);
QV_FIELD(YarmicCategory, NFields, 16, uint16_t);
QV_FIELD(YarmicCategory, alignment, 18, uint8_t[2]);
// Four string pointers fill 0 to 31 and the scalars fill 32 to 47. The expiration date fills 48 to
// 63.
QV_RECORD(QvOptionHdr, 64);
QV_FIELD(QvOptionHdr, pqvsDateAndStrike, 0, QvString*);
QV_FIELD(QvOptionHdr, pqvsUnderlying, 8, QvString*);
QV_FIELD(QvOptionHdr, pqvsSeriesChain, 16, QvString*);
QV_FIELD(QvOptionHdr, pqvsSpecialSettle, 24, QvString*);
QV_FIELD(QvOptionHdr, exgUnderlying, 32, uint16_t);
QV_FIELD(QvOptionHdr, contractUnit, 34, uint16_t);
QV_FIELD(QvOptionHdr, strikePrice, 36, int32_t);
QV_FIELD(QvOptionHdr, strikePriceEst, 40, int32_t);
QV_FIELD(QvOptionHdr, PutCall, 44, uint8_t);
QV_FIELD(QvOptionHdr, expirationCycle, 45, uint8_t);
QV_FIELD(QvOptionHdr, oicStrikeAge, 46, uint8_t);
QV_FIELD(QvOptionHdr, qvStrikeMatch, 47, uint8_t);
QV_FIELD(QvOptionHdr, qvExpirationDate, 48, QvDate);
// Here alignment is a uint16_t ending at byte 4. Bytes 4 to 7 are implicit padding before the
// pointer at 8. After alignment2 ends at 28, four more unnamed bytes bring the size to 32.
QV_RECORD(YarmicSymbolChange, 32);
QV_FIELD(YarmicSymbolChange, Status, 0, uint8_t);
QV_FIELD(YarmicSymbolChange, StatusChar, 1, char);
QV_FIELD(YarmicSymbolChange, alignment, 2, uint16_t);
QV_FIELD(YarmicSymbolChange, pqvsSymbolOld, 8, QvString*);
QV_FIELD(YarmicSymbolChange, pqvOptionHdrOld, 16, QvOptionHdr*);
QV_FIELD(YarmicSymbolChange, ListedExgOld, 24, uint16_t);
QV_FIELD(YarmicSymbolChange, alignment2, 26, uint8_t[2]);
// Five uint32 counters give 20 bytes with 4-byte alignment. Like QvString, its size is not a
// multiple of 8.
QV_RECORD(YarmicSymbolSpin, 20);
QV_FIELD(YarmicSymbolSpin, SpinID, 0, uint32_t);
QV_FIELD(YarmicSymbolSpin, IterLimit, 4, uint32_t);
QV_FIELD(YarmicSymbolSpin, SubIterLimit, 8, uint32_t);
QV_FIELD(YarmicSymbolSpin, IterCount, 12, uint32_t);
QV_FIELD(YarmicSymbolSpin, SubIterCount, 16, uint32_t);
// All six members share byte 0, so the record is as large as its largest members: YarmicExgQuote
// and YarmicTrade, both 88. YarmicMMQuote, YarmicCategory, YarmicSymbolChange and YarmicSymbolSpin
// take 56, 24, 32 and 20.
QV_RECORD(YarmicData, 88);
QV_FIELD(YarmicData, ExgQuote, 0, YarmicExgQuote);
QV_FIELD(YarmicData, MMQuote, 0, YarmicMMQuote);
QV_FIELD(YarmicData, Trade, 0, YarmicTrade);
QV_FIELD(YarmicData, Category, 0, YarmicCategory);
QV_FIELD(YarmicData, SymbolChange, 0, YarmicSymbolChange);
QV_FIELD(YarmicData, SymbolSpin, 0, YarmicSymbolSpin);
// Three named uint64 fields plus a five-element uint64 alignment array make 8 × 8 = 64 bytes.
QV_RECORD(Yarmic3Ext, 64);
QV_FIELD(Yarmic3Ext, MicrosOfDaySRC, 0, uint64_t);
QV_FIELD(Yarmic3Ext, MicrosOfDayPTP1, 8, uint64_t);
QV_FIELD(Yarmic3Ext, MicrosOfDayPTP2, 16, uint64_t);
QV_FIELD(Yarmic3Ext, alignment, 24, uint64_t[5]);
// The 56-byte header followed by 88 bytes of data puts MessageType at 144. Four alignment bytes
// bring the extension pointer to the 8-byte boundary 152, and 152+8 = 160.
QV_RECORD(YarmicMessage, 160);
QV_FIELD(YarmicMessage, coreHeader, 0, YarmicHeader);
QV_FIELD(YarmicMessage, coreData, 56, YarmicData);
QV_FIELD(YarmicMessage, MessageType, 144, uint32_t);
QV_FIELD(YarmicMessage, alignment, 148, uint8_t[4]);
QV_FIELD(YarmicMessage, pYarmic3Ext, 152, Yarmic3Ext*);
// TotalVolume and TickVolume with four flag bytes take 16 bytes. Eight int32 values then fill 16
// to 47.
QV_RECORD(YarmicStateTrade, 48);
QV_FIELD(YarmicStateTrade, TotalVolume, 0, uint64_t);
QV_FIELD(YarmicStateTrade, TickVolume, 8, uint32_t);
QV_FIELD(YarmicStateTrade, PriceType, 12, uint8_t);
QV_FIELD(YarmicStateTrade, PriceFlags, 13, uint8_t);
QV_FIELD(YarmicStateTrade, ConditionFlags, 14, uint8_t);
QV_FIELD(YarmicStateTrade, VolumeType, 15, uint8_t);
QV_FIELD(YarmicStateTrade, Open, 16, int32_t);
QV_FIELD(YarmicStateTrade, High, 20, int32_t);
QV_FIELD(YarmicStateTrade, Low, 24, int32_t);
QV_FIELD(YarmicStateTrade, Last, 28, int32_t);
QV_FIELD(YarmicStateTrade, NetChange, 32, int32_t);
QV_FIELD(YarmicStateTrade, Price, 36, int32_t);
QV_FIELD(YarmicStateTrade, Threshold, 40, int32_t);
QV_FIELD(YarmicStateTrade, Tick, 44, int32_t);
// Four int32 values, then 2+1+1 bytes, make 20 with no implicit padding. The alignment member is a
// one-element array.
QV_RECORD(YarmicStateExgQuote, 20);
QV_FIELD(YarmicStateExgQuote, AskPrice, 0, int32_t);
QV_FIELD(YarmicStateExgQuote, BidPrice, 4, int32_t);
QV_FIELD(YarmicStateExgQuote, AskSize, 8, int32_t);
QV_FIELD(YarmicStateExgQuote, BidSize, 12, int32_t);
QV_FIELD(YarmicStateExgQuote, ReportingExg, 16, uint16_t);
QV_FIELD(YarmicStateExgQuote, QuoteCondition, 18, uint8_t);
QV_FIELD(YarmicStateExgQuote, alignment, 19, uint8_t[1]);
// An 8-byte header followed by 24 entries of 20 bytes gives 8 + 480 = 488.
QV_RECORD(YarmicStateExgQuotes, 488);
QV_FIELD(YarmicStateExgQuotes, StateQuoteCount, 0, uint16_t);
QV_FIELD(YarmicStateExgQuotes, PriceType, 2, uint8_t);
QV_FIELD(YarmicStateExgQuotes, NasdaqBidTick, 3, uint8_t);
QV_FIELD(YarmicStateExgQuotes, BestAskExg, 4, uint16_t);
QV_FIELD(YarmicStateExgQuotes, BestBidExg, 6, uint16_t);
QV_FIELD(YarmicStateExgQuotes, StateExgQuotes, 8, YarmicStateExgQuote[24]);
// The pointer at 16 needs 8-byte alignment. The named fields end at 28, so the entry is 32 bytes.
QV_RECORD(YarmicStateMMQuote, 32);
QV_FIELD(YarmicStateMMQuote, AskPrice, 0, int32_t);
QV_FIELD(YarmicStateMMQuote, BidPrice, 4, int32_t);
QV_FIELD(YarmicStateMMQuote, AskSize, 8, int32_t);
QV_FIELD(YarmicStateMMQuote, BidSize, 12, int32_t);
QV_FIELD(YarmicStateMMQuote, pqvStringMarketMaker, 16, QvString*);
QV_FIELD(YarmicStateMMQuote, MarketMakerType, 24, uint8_t);
QV_FIELD(YarmicStateMMQuote, QuoteType, 25, uint8_t);
QV_FIELD(YarmicStateMMQuote, alignment, 26, uint8_t[2]);
// The header fields end at 4, but the entries hold pointers and so start at 8. 512 entries of 32
// bytes add 16384, which gives 16392.
QV_RECORD(YarmicStateMMQuotes, 16392);
QV_FIELD(YarmicStateMMQuotes, StateQuoteCount, 0, uint16_t);
QV_FIELD(YarmicStateMMQuotes, PriceType, 2, uint8_t);
QV_FIELD(YarmicStateMMQuotes, NasdaqBidTick, 3, uint8_t);
QV_FIELD(YarmicStateMMQuotes, StateMMQuotes, 8, YarmicStateMMQuote[512]);
// The 260-character path plus three 4-byte fields ends at 272, where the uint64 FileSize is
// aligned. The date fills 280 to 295 and the eight-character PermSet fills 296 to 303.
QV_RECORD(YarmicTapeFile, 304);
QV_FIELD(YarmicTapeFile, PathnameStrZ, 0, char[260]);
QV_FIELD(YarmicTapeFile, PathnameLen, 260, int32_t);
QV_FIELD(YarmicTapeFile, FilenameLen, 264, int32_t);
QV_FIELD(YarmicTapeFile, FileAttributes, 268, uint32_t);
QV_FIELD(YarmicTapeFile, FileSize, 272, uint64_t);
QV_FIELD(YarmicTapeFile, TapeDate, 280, QvDate);
QV_FIELD(YarmicTapeFile, PermSet, 296, char[8]);
// Shares its first 280 bytes with YarmicTapeFile. The build time fills 296 to 311 and the version
// bytes end at 316. The uint64 alignment rounds the record up to 320.
QV_RECORD(YarmicAPIDLLFile, 320);
QV_FIELD(YarmicAPIDLLFile, PathnameStrZ, 0, char[260]);
QV_FIELD(YarmicAPIDLLFile, PathnameLen, 260, int32_t);
QV_FIELD(YarmicAPIDLLFile, FilenameLen, 264, int32_t);
QV_FIELD(YarmicAPIDLLFile, FileAttributes, 268, uint32_t);
QV_FIELD(YarmicAPIDLLFile, FileSize, 272, uint64_t);
QV_FIELD(YarmicAPIDLLFile, BuildDate, 280, QvDate);
QV_FIELD(YarmicAPIDLLFile, BuildTime, 296, QvTime);
QV_FIELD(YarmicAPIDLLFile, verMajor, 312, uint8_t);
QV_FIELD(YarmicAPIDLLFile, verMinor, 313, uint8_t);
QV_FIELD(YarmicAPIDLLFile, verBuild, 314, uint16_t);

// The value union of a category field: 16 bytes, every member at its start.
using CategoryFieldData = decltype(QvCategoryField::data);
// The value record is as large as its largest members, QvDate and QvTime (16 bytes each). Its
// alignment of 8 comes from the int64, double and pointer members.
static_assert(sizeof(CategoryFieldData) == 16 && alignof(CategoryFieldData) == 8);
QV_FIELD(CategoryFieldData, i64Bit, 0, int64_t);
QV_FIELD(CategoryFieldData, i32Bit, 0, int32_t);
QV_FIELD(CategoryFieldData, StringZ, 0, const char*);
QV_FIELD(CategoryFieldData, Double, 0, double);
QV_FIELD(CategoryFieldData, qvPrice, 0, QvPrice);
QV_FIELD(CategoryFieldData, qvDate, 0, QvDate);
QV_FIELD(CategoryFieldData, qvTime, 0, QvTime);
QV_FIELD(CategoryFieldData, pqvString, 0, QvString*);
QV_FIELD(CategoryFieldData, stringTableItem, 0, StringTableItem);

// ---------------------------------------------------------------------------------------------
// Callback types, export signatures and the function-pointer types that clients bind by name.

static_assert(std::is_same_v<YarmicCallback, int (*)(const YarmicSystem*, const YarmicMessage*)>);
// The listing callbacks take a caller-supplied void* first. The listing tests pass a std::map or
// std::vector through it and cast it back inside the callback.
static_assert(std::is_same_v<YarmicCallbackTapeList, int (*)(void*, const YarmicTapeFile*)>);
static_assert(std::is_same_v<YarmicCallbackAPIList, int (*)(void*, const YarmicAPIDLLFile*)>);

// Exports without a pointer type of their own.
static_assert(std::is_same_v<decltype(&sYarmicGetVersion), int (*)(unsigned int, unsigned int*)>);
// The folder variants take a folder path where sYarmicListTapes and sYarmicListAPIDLLs take an
// unsigned flags word. Their signatures are pinned here because they have no pointer type of their
// own.
static_assert(std::is_same_v<decltype(&sYarmicListTapesFolder), int (*)(const char*, YarmicCallbackTapeList, void*)>);
static_assert(std::is_same_v<decltype(&sYarmicListAPIDLLsFolder), int (*)(const char*, YarmicCallbackAPIList, void*)>);

// Every pointer type has the expected signature and is exactly the type of its export.
#define QV_EXPORT_TYPE(Name, ...)                                        \
  static_assert(std::is_same_v<Name, __VA_ARGS__>, #Name ": signature"); \
  static_assert(std::is_same_v<Name, decltype(&s##Name)>, #Name ": differs from s" #Name)

// The second check compares the type with the export's own declaration. A change to an export that
// callers would still compile against, such as an int in place of a bool parameter, fails here.
QV_EXPORT_TYPE(YarmicAPIVersion, unsigned int (*)());
QV_EXPORT_TYPE(YarmicProcessTape, int (*)(const char*, const char*, unsigned int, int, YarmicCallback));
QV_EXPORT_TYPE(YarmicListTapes, int (*)(unsigned int, YarmicCallbackTapeList, void*));
QV_EXPORT_TYPE(YarmicListAPIDLLs, int (*)(unsigned int, YarmicCallbackAPIList, void*));
// The first parameter is unsigned short. QvSPIN_ALL_EXGS, an int constant of 65535, is passed
// through it; see the value test at the end.
QV_EXPORT_TYPE(YarmicSpinSymbols, int (*)(unsigned short, unsigned int, unsigned int, YarmicCallback, int));
QV_EXPORT_TYPE(YarmicSaveState, int (*)(const char*, unsigned int));
// Both takes and returns a YarmicCallback.
QV_EXPORT_TYPE(YarmicSetCallback, YarmicCallback (*)(YarmicCallback));
QV_EXPORT_TYPE(YarmicStateGetLastTrade, int (*)(YarmicStateTrade*, QvString*));
QV_EXPORT_TYPE(YarmicStateGetExgQuotes, int (*)(YarmicStateExgQuotes*, QvString*));
QV_EXPORT_TYPE(YarmicStateGetMMQuotes, int (*)(unsigned short, YarmicStateMMQuotes*, QvString*));
QV_EXPORT_TYPE(YarmicGetStateData, int (*)(char*, int, int, int, int, QvString*));
QV_EXPORT_TYPE(YarmicPriceConvert, int (*)(int, unsigned char, unsigned char));
// The bool parameter is part of the pinned signature, as it is for YarmicSignalWaitEvent.
QV_EXPORT_TYPE(YarmicPriceFormat, int (*)(char*, int, unsigned char, int, bool));
QV_EXPORT_TYPE(YarmicPriceToDouble, double (*)(int, unsigned char));
QV_EXPORT_TYPE(YarmicDateFromNDays, void (*)(QvDate*));
QV_EXPORT_TYPE(YarmicDateFromYMD, void (*)(QvDate*));
// Returns const char* and takes two ints, so the text is read through the returned pointer.
QV_EXPORT_TYPE(YarmicGetDefinedString, const char* (*)(int, int));
QV_EXPORT_TYPE(YarmicGetTapeName, int (*)(char*, int));
QV_EXPORT_TYPE(YarmicSignalWaitEvent, int (*)(const YarmicSystem*, bool));
QV_EXPORT_TYPE(YarmicGetSymbolAtom32, int (*)());
QV_EXPORT_TYPE(YarmicExcludeOpraExch, int (*)(int));

// ---------------------------------------------------------------------------------------------
// Constants.

// Every constant is a plain int, so that negative values stay negative wherever they are compared.
#define QV_CONSTANT(Name, Value) static_assert(std::is_same_v<decltype(Name), int>, #Name ": not an int");
// YarmicConstants.inc is expanded three times with different macro bodies: this type check,
// kListed and kExtra. The order and content of its entries therefore drive all three. Routing the
// extra entries through QV_CONSTANT gives them the same int check.
#define QV_CONSTANT_EXTRA(Name, Value) QV_CONSTANT(Name, Value)
#include "YarmicConstants.inc"
#undef QV_CONSTANT_EXTRA

// One expected constant written by hand. The value is int64_t so it compares directly with the
// int64_t fields of ListedConstant.
struct NamedValue {
  const char* name;
  int64_t value;
};

// The published constants, group by group in the order the bindings add them.
constexpr NamedValue kPublished[] = {
    // QvDATE_DST_
    {"QvDATE_DST_UNKNOWN", 0},
    {"QvDATE_DST_ON", 1},
    {"QvDATE_DST_OFF", 2},
    {"QvDATE_DST_ONTODAY", 3},
    {"QvDATE_DST_OFFTODAY", 4},
    // QvDOW_
    {"QvDOW_SUNDAY", 0},
    {"QvDOW_MONDAY", 1},
    {"QvDOW_TUESDAY", 2},
    {"QvDOW_WEDNESDAY", 3},
    {"QvDOW_THURSDAY", 4},
    {"QvDOW_FRIDAY", 5},
    {"QvDOW_SATURDAY", 6},
    // QvCLOCK_
    {"QvCLOCK_NOCHANGE", 0},
    {"QvCLOCK_CLOCK", 1},
    {"QvCLOCK_SECOND", 2},
    {"QvCLOCK_MINUTE", 3},
    {"QvCLOCK_HOUR", 4},
    // QvCORESTATUS_
    {"QvCORESTATUS_RUNNING", 0},
    {"QvCORESTATUS_INITIALIZING", 1},
    {"QvCORESTATUS_COMPLETE", 2},
    {"QvCORESTATUS_SYNCHRONIZING", 3},
    {"QvCORESTATUS_ERROR", 4},
    {"QvCORESTATUS_WAITFORCOREACCESS", 5},
    {"QvCORESTATUS_RESTARTING_TAPE", 6},
    {"QvCORESTATUS_LOADED_STATE", 7},
    {"QvCORESTATUS_SAVING_STATE", 8},
    {"QvCORESTATUS_SYMBOLSPIN", 9},
    {"QvCORESTATUS_TAPEOPEN", 10},
    // QvCSRUNMODE_
    {"QvCSRUNMODE_SRC_DISK_FILE", 0},
    {"QvCSRUNMODE_SRC_ACCESS_FILE", 1},
    {"QvCSRUNMODE_SRC_ACCESS_MEMORY", 2},
    {"QvCSRUNMODE_SRC_ACCESS_MB_OLDEST", 2},
    {"QvCSRUNMODE_SRC_ACCESS_MB_LOWER", 3},
    {"QvCSRUNMODE_SRC_ACCESS_MB_UPPER", 4},
    {"QvCSRUNMODE_SRC_ACCESS_MB_SECOND", 5},
    {"QvCSRUNMODE_SRC_ACCESS_MB_CURRENT", 6},
    // QvCSSAVESTATE_
    {"QvCSSAVESTATE_CAPTURE", 0},
    {"QvCSSAVESTATE_COMPLETE", 1},
    {"QvCSSAVESTATE_ERR_CREATEFILE", -1},
    {"QvCSSAVESTATE_ERR_DISKSPACE", -2},
    {"QvCSSAVESTATE_ERR_MEMORY", -3},
    // QvCSSYMBOLSPIN_
    {"QvCSSYMBOLSPIN_STARTING", 0},
    {"QvCSSYMBOLSPIN_COMPLETE", 1},
    // QvPERMID_
    {"QvPERMID_REMOVE", 0x100000},
    // QvQTE_NASDBIDTICK_
    {"QvQTE_NASDBIDTICK_NA", 0},
    {"QvQTE_NASDBIDTICK_UP", 1},
    {"QvQTE_NASDBIDTICK_DN", 2},
    {"QvQTE_NASDBIDTICK_NO", 3},
    // QvQTE_REFRESH_
    {"QvQTE_REFRESH_REALTIME", 0},
    {"QvQTE_REFRESH_SOURCE", 1},
    {"QvQTE_REFRESH_MISMATCH", 2},
    {"QvQTE_REFRESH_SYNCHRONIZE", 3},
    // QvBBOCHANGE_
    {"QvBBOCHANGE_BIDEXG", 1},
    {"QvBBOCHANGE_BIDPRICE", 2},
    {"QvBBOCHANGE_BIDSIZE", 4},
    {"QvBBOCHANGE_ASKEXG", 16},
    {"QvBBOCHANGE_ASKPRICE", 32},
    {"QvBBOCHANGE_ASKSIZE", 64},
    // QvMMT_
    {"QvMMT_UNKNOWN", 0},
    {"QvMMT_REGULAR", 1},
    {"QvMMT_PRIMARY", 2},
    {"QvMMT_PASSIVE", 3},
    // QvMMQT_
    {"QvMMQT_UNKNOWN", 0},
    {"QvMMQT_REGULAR", 1},
    {"QvMMQT_PASSIVE", 2},
    {"QvMMQT_SYNDICATE", 3},
    {"QvMMQT_PRESYNDICATE", 4},
    {"QvMMQT_PENALTY", 5},
    // QvTPF_
    {"QvTPF_SETLAST", 1},
    {"QvTPF_SETHIGH", 2},
    {"QvTPF_SETLOW", 4},
    {"QvTPF_SETOPEN", 8},
    {"QvTPF_EXGINSERT", 16},
    {"QvTPF_EXGCANCEL", 32},
    {"QvTPF_SETTLEMENT", 64},
    // QvTCF_
    {"QvTCF_NOLAST", 1},
    {"QvTCF_NOHIGH", 2},
    {"QvTCF_NOLOW", 4},
    // QvTVT_
    {"QvTVT_INCRVOL", 0},
    {"QvTVT_NONINCRVOL", 1},
    {"QvTVT_TOTALVOL", 2},
    {"QvTVT_TOTALVOLx100", 3},
    // QvRTA_SIGHL_
    {"QvRTA_SIGHL_EQ", 0},
    {"QvRTA_SIGHL_LOWEST", 1},
    {"QvRTA_SIGHL_LOW", 2},
    {"QvRTA_SIGHL_HIGH", 3},
    {"QvRTA_SIGHL_HIGHEST", 4},
    // QvRTA_QMTYPE_
    {"QvRTA_QMTYPE_NONE", 0},
    {"QvRTA_QMTYPE_BID", 1},
    {"QvRTA_QMTYPE_ASK", 2},
    {"QvRTA_QMTYPE_INSIDE", 3},
    {"QvRTA_QMTYPE_BELOWBID", 4},
    {"QvRTA_QMTYPE_ABOVEASK", 5},
    // QvRTA_QTEMATCHFLAG_
    {"QvRTA_QTEMATCHFLAG_OLDER", 1},
    {"QvRTA_QTEMATCHFLAG_CROSSED", 2},
    // QvCFT_
    {"QvCFT_UNKNOWN", 0},
    {"QvCFT_64BIT", 1},
    {"QvCFT_32BIT", 2},
    {"QvCFT_STRINGZ", 3},
    {"QvCFT_DOUBLE", 4},
    {"QvCFT_PRICE", 5},
    {"QvCFT_DATE", 6},
    {"QvCFT_TIME", 7},
    {"QvCFT_QvSTRING", 8},
    {"QvCFT_STRING_IDX", 9},
    {"QvCFT_STRING_MAP", 10},
    // QvSS_
    {"QvSS_ADD", 0},
    {"QvSS_DEL", 1},
    {"QvSS_MOD", 2},
    // QvSPIN_
    {"QvSPIN_ALL_EXGS", 65535},
    {"QvSPIN_NON_OPTIONS", 0},
    {"QvSPIN_OPTIONS", 1},
    // QvMSG_
    {"QvMSG_STATUS", 0},
    {"QvMSG_EXGQUOTE", 1},
    {"QvMSG_MMQUOTE", 2},
    {"QvMSG_TRADE", 3},
    {"QvMSG_CATEGORY", 4},
    {"QvMSG_SYMBOLCHANGE", 5},
    {"QvMSG_SYMBOLSPIN", 6},
    // QvSTATETYPE_
    {"QvSTATETYPE_OHLCTRADE", 1},
    {"QvSTATETYPE_EXGQUOTES", 2},
    {"QvSTATETYPE_MMQUOTES", 3},
    // QvLTF_
    {"QvLTF_SEARCH_LOCAL", 0},
    {"QvLTF_SEARCH_NETWORK", 1},
    {"QvLTF_SEARCH_REMOVEABLE", 2},
    // QvST_
    {"QvST_PERMID", 2},
    {"QvST_EXCHANGE", 3},
    {"QvST_TRADECONDITION", 4},
    {"QvST_QUOTECONDITION", 5},
    {"QvST_CATEGORY", 6},
    {"QvST_HALTSTATUS", 7},
    {"QvST_HALTREASONTYPE", 8},
    {"QvST_OPENINDICATIONTYPE", 9},
    {"QvST_ORDERIMBALANCETYPE", 10},
    {"QvST_TRADEREPORTREASON", 11},
    {"QvST_EXGCORRECTIONMAP", 12},
    {"QvST_SYMBOLCHANGETYPE", 13},
    {"QvST_OHLCFLAGS", 14},
    {"QvST_EXDIVIDENDATTRIB", 15},
    {"QvST_OPRAEXCHANGELIST", 16},
    {"QvST_NASDBIDTICK", 17},
    {"QvST_MARKETMAKERTYPE", 18},
    {"QvST_MMQUOTETYPE", 19},
    {"QvST_REFRESHTYPE", 20},
    {"QvST_EXPIRATIONCYCLE", 21},
    {"QvST_VOLUMETYPE", 22},
    {"QvST_QTEMATCHTYPE", 23},
    {"QvST_QTEMATCHFLAGS", 24},
    {"QvST_SIGHIGHLOWTYPE", 25},
    {"QvST_BBOCHANGEFLAGS", 26},
    {"QvST_TRADECONDFLAGS", 27},
    {"QvST_PRICEFLAGS", 28},
    {"QvST_SETTLEFLAGMAP", 29},
    {"QvST_SYMBOLFNCLSTATUSMAP", 30},
    {"QvST_EQUITYCLASSIFICATIONS", 31},
    {"QvST_SYMBOLTYPES", 32},
    // QvCF_
    {"QvCF_EXCLUDE_QUOTES", 1},
    {"QvCF_EXCLUDE_QUOTES2", 2},
    {"QvCF_EXCLUDE_OPRA", 4},
    {"QvCF_FAVOR_NBBO", 8},
    {"QvCF_MEMORY_ADDRESS", 0x4000000},
    {"QvCF_EXCLUDE_CRC_CHECK", 0x8000000},
    // QvSAVESTATE_
    {"QvSAVESTATE_GRADUALLY", 0},
    {"QvSAVESTATE_ONEPASS", 1},
    {"QvSAVESTATE_CANCEL", 2},
    // QvCALLBACKRETURN_
    {"QvCALLBACKRETURN_CONTINUE", 0},
    {"QvCALLBACKRETURN_STOP", 1},
    {"QvCALLBACKRETURN_RESTART", 2},
    // QvAPIERR_
    {"QvAPIERR_NO_ERROR", 0},
    {"QvAPIERR_USER_STOPPED", 1},
    {"QvAPIERR_NOT_CALLBACK_THREAD", -1},
    {"QvAPIERR_BAD_PARAMETERS", -2},
    {"QvAPIERR_EXCEPTION", -3},
    {"QvAPIERR_OPEN_TAPE_FILE_FAILED", -4},
    {"QvAPIERR_INITIALIZE_MEMORY_FAILED", -5},
    {"QvAPIERR_NOLISTED_EXG", -6},
    {"QvAPIERR_NOSYMBOLS_FOR_LSTEXG", -7},
    {"QvAPIERR_NOSESSION_FOR_SYMBOL", -8},
    {"QvAPIERR_NODATATYPE_FOR_SESSION", -9},
    {"QvAPIERR_NODATA_FOR_REPEXG", -10},
    {"QvAPIERR_ZEROED_DATA_FOR_SESSION", -11},
    {"QvAPIERR_SAVE_STATE_IN_PROGRESS", -12},
    {"QvAPIERR_NOT_SUPPORTED", -13},
    {"QvAPIERR_INITALLOC_ERROR", -14},
    {"QvAPIERR_NSODALLOC_ERROR", -15},
    // LULD_BND_EVT_
    {"LULD_BND_EVT_NONE", 0},
    {"LULD_BND_EVT_OPENING", 1},
    {"LULD_BND_EVT_INTRADAY", 2},
    {"LULD_BND_EVT_RESTATED", 3},
    {"LULD_BND_EVT_SUSPENDED", 4},
    {"LULD_BND_EVT_REOPENING", 5},
    {"LULD_BND_EVT_OUTSIDE_HRS", 6},
};

// The list the bindings are generated from: its own value and the header's value of each name.
struct ListedConstant {
  // The name as written in the include file, for matching against kPublished.
  const char* name;
  // The value written beside the name in the include file.
  int64_t listed;
  // The value the header gives the identifier. It is checked separately, so an edit to only the
  // header or only the list fails.
  int64_t header;
};
// Each QV_CONSTANT entry expands to {"Name", Value, Name}, in the include file's order.
constexpr ListedConstant kListed[] = {
#define QV_CONSTANT(Name, Value) {#Name, (Value), (Name)},
#include "YarmicConstants.inc"
};

// The header's constants outside the published groups.
constexpr ListedConstant kExtra[] = {
#define QV_CONSTANT(Name, Value)
#define QV_CONSTANT_EXTRA(Name, Value) {#Name, (Value), (Name)},
#include "YarmicConstants.inc"
#undef QV_CONSTANT_EXTRA
};

// Compares entry by entry rather than as a set, so two entries swapped or moved fail even when
// every value is right. This keeps the order in which the bindings add the constants.
TEST(HeaderConstants, ListAndHeaderMatchThePublishedValuesInOrder) {
  // The size check comes first and stops the test, so the loop never indexes past the end of
  // kListed.
  ASSERT_EQ(std::size(kListed), std::size(kPublished));
  for (size_t i = 0; i < std::size(kPublished); ++i) {
    // The trace labels each failure, so entry 5 reads "entry 5: QvDOW_SUNDAY" after the five
    // QvDATE_DST_ entries at 0 to 4.
    SCOPED_TRACE(std::string("entry ") + std::to_string(i) + ": " + kPublished[i].name);
    // Compares the spelled names, so a renamed constant fails even when its value is kept.
    EXPECT_STREQ(kListed[i].name, kPublished[i].name);
    EXPECT_EQ(kListed[i].listed, kPublished[i].value);
    EXPECT_EQ(kListed[i].header, kPublished[i].value);
  }
}

// kExtra must hold exactly one entry, and both its listed and header values must be 65535.
TEST(HeaderConstants, AtomLimitIsTheOnlyConstantOutsideThePublishedGroups) {
  ASSERT_EQ(std::size(kExtra), 1u);
  EXPECT_STREQ(kExtra[0].name, "QvATOM_MAX_16BIT");
  EXPECT_EQ(kExtra[0].listed, 65535);
  EXPECT_EQ(kExtra[0].header, 65535);
  // The extra constant must not also appear among the listed ones, or the bindings would publish
  // it.
  for (const ListedConstant& c : kListed) EXPECT_STRNE(c.name, "QvATOM_MAX_16BIT");
  // The largest atom a QvString can carry.
  EXPECT_EQ(kExtra[0].header, int64_t{UINT16_MAX});
}

// How a client built separately sees a constant once it sits in a record field or an argument.
TEST(HeaderConstants, ValuesKeepTheirBitsInFieldsAndArguments) {
  // Both values are uint64_t, so a negative constant is compared as its unsigned bit pattern.
  struct Case {
    const char* what;
    uint64_t stored;    // the constant as stored in its field or argument
    uint64_t expected;  // the bits a client reads there
  };
  // Writes the value into StatusData through the field, then reads the 4 bytes at byte 48 with
  // memcpy, as a reader of the raw buffer would. The memset zeroes the record first.
  // uint64_t{bits} zero-extends, so -1 becomes 0xFFFFFFFF = 4294967295 rather than 2^64 − 1.
  auto statusDataBits = [](int value) {
    YarmicSystem system;
    std::memset(&system, 0, sizeof system);
    system.StatusData = value;
    uint32_t bits;
    std::memcpy(&bits, reinterpret_cast<const unsigned char*>(&system) + 48, sizeof bits);
    return uint64_t{bits};
  };
  // Converting the int 65535 to unsigned short keeps it as 0xFFFF because it fits exactly.
  // static_cast<unsigned short>(-1) also gives 0xFFFF by modular conversion, so both cases expect
  // the same bits.
  const unsigned short allExchanges = QvSPIN_ALL_EXGS;
  // The expected bits are literals, not computed from the header. For example, -3 is 2^32 − 3 =
  // 4294967293, and -15 is 2^32 − 15 = 4294967281.
  const Case cases[] = {
      {"save error -1 in StatusData", statusDataBits(QvCSSAVESTATE_ERR_CREATEFILE), 4294967295u},
      {"save error -3 in StatusData", statusDataBits(QvCSSAVESTATE_ERR_MEMORY), 4294967293u},
      {"API error -15 in StatusData", statusDataBits(QvAPIERR_NSODALLOC_ERROR), 4294967281u},
      {"all exchanges as listed exchange", allExchanges, 0xFFFFu},
      {"all exchanges is -1 in 16 bits", allExchanges, static_cast<unsigned short>(-1)},
  };
  // Each case is checked on its own, and its description is streamed into any failure message.
  for (const Case& c : cases) EXPECT_EQ(c.stored, c.expected) << c.what;
}

}  // namespace
