// The digest of a callback's content (qv_session_digest.cpp): every field of the system record and
// the message, pointers replaced by what they point at; the library's version, module and
// instance left out. Shared by the digest tool and the Windows state-file tests.
#pragma once

#include <cstdint>
#include <cstring>

#include "YarmicAPI.h"

namespace qvdigest {

// Digest folds bytes into a 64-bit FNV-1a hash, one byte at a time. The result depends on the
// order of the calls, so the field order in System and Message defines the digest, and reordering
// any call changes every digest.
struct Digest {
  // This is the FNV-1a offset basis. A Digest that is fed nothing keeps this value as its h.
  uint64_t h = 1469598103934665603ull;
  void Bytes(const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) {
      // Each byte is xored in first and then multiplied by the FNV prime. Because of this,
      // swapping two bytes changes the hash.
      h ^= b[i];
      h *= 1099511628211ull;
    }
  }
  template <class T>
  void Value(T v) {
    // The raw object bytes of v are hashed in host order and width. Two digests therefore agree
    // only between builds that share byte order and type sizes.
    Bytes(&v, sizeof v);
  }
  void Text(const char* s) {
    if (!s) {
      // A null text hashes the single byte 0xFF. An empty text hashes its terminator 0x00, so null
      // and "" give different digests.
      Value<uint8_t>(0xFF);
      return;
    }
    // The terminator is included. Without it, Text("ab") then Text("c") would hash the same bytes
    // as Text("a") then Text("bc").
    Bytes(s, std::strlen(s) + 1);
  }
  void String(const QvString* s) {
    if (!s) {
      // 0xFE marks a null QvString. It differs from the 0xFF that Text uses for null, so the two
      // kinds of null stay apart.
      Value<uint8_t>(0xFE);
      return;
    }
    // The string's fields are hashed first, then its text. Two strings with equal text but
    // different atoms or user data therefore differ.
    Value(s->UserData1);
    Value(s->UserData2);
    Value(s->Atom);
    Text(s->String);
  }
  void Date(const QvDate& d) {
    Value(d.NDays);
    Value(d.Year);
    Value(d.Month);
    Value(d.Day);
    Value(d.DSTIndicator);
    Value(d.DayOfWeek);
    Value(d.DayOfYear);
  }
  void Time(const QvTime& t) {
    Value(t.MsOfDay);
    Value(t.Millisecond);
    Value(t.Second);
    Value(t.Minute);
    Value(t.Hour);
    Value(t.TimeZone);
    Value(t.MsResolution);
  }
  void Option(const QvOptionHdr* o) {
    if (!o) {
      // 0xFD marks a missing option header. A message without one still adds one byte, so the
      // fields after it keep their place.
      Value<uint8_t>(0xFD);
      return;
    }
    String(o->pqvsDateAndStrike);
    String(o->pqvsUnderlying);
    String(o->pqvsSeriesChain);
    String(o->pqvsSpecialSettle);
    Value(o->exgUnderlying);
    Value(o->contractUnit);
    Value(o->strikePrice);
    Value(o->strikePriceEst);
    Value(o->PutCall);
    Value(o->expirationCycle);
    Value(o->oicStrikeAge);
    Value(o->qvStrikeMatch);
    Date(o->qvExpirationDate);
  }
  void Quote(const YarmicQuote& q) {
    Value(q.AskSize);
    Value(q.BidSize);
    Value(q.AskSizeChange);
    Value(q.BidSizeChange);
    Value(q.AskPrice);
    Value(q.BidPrice);
    Value(q.AskPriceChange);
    Value(q.BidPriceChange);
    Value(q.PriceType);
    Value(q.Refresh);
    Value(q.QuoteCondition);
    Value(q.NasdaqBidTick);
  }
};

inline void System(Digest& d, const YarmicSystem* s) {
  d.Value(s->UserData);
  d.Date(s->qvDate);
  d.Time(s->qvTime);
  d.Value(s->ClockUpdateInterval);
  d.Value(s->Status);
  d.Value(s->StatusData);
  d.Text(s->StatusDisplay);
  d.Text(s->TapeDisplay);
  d.Text(s->PermissionSet);
  // Only the presence of pQvAStatus enters the digest, as one byte of 0 or 1. What it points at is
  // not hashed.
  d.Value<uint8_t>(s->pQvAStatus != nullptr);
}

inline void Message(Digest& d, const YarmicMessage* m) {
  const YarmicHeader& h = m->coreHeader;
  d.Value(m->MessageType);
  d.String(h.pqvStringSymbol);
  d.Option(h.pqvOptionHdr);
  d.Date(h.qvSessionDate);
  d.Time(h.qvExgTimestamp);
  d.Value(h.ListedExg);
  d.Value(h.ReportingExg);
  d.Value(h.SessionID);
  d.Value(h.PermissionID);
  const YarmicData& data = m->coreData;
  // The data union is read only through the member that matches MessageType. Any other type adds
  // nothing past the header except the extension block below.
  switch (m->MessageType) {
    case QvMSG_EXGQUOTE: {
      const YarmicExgQuote& q = data.ExgQuote;
      d.Quote(q.coreQuote);
      // Each field is passed through a typed initializer list, so it adds exactly sizeof of the
      // loop type; int32_t gives four bytes per value.
      for (int32_t v : {q.BestAskPrice, q.BestBidPrice, q.BestAskPriceChange, q.BestBidPriceChange, q.BestAskSize,
                        q.BestBidSize, q.BestAskSizeChange, q.BestBidSizeChange})
        d.Value(v);
      for (uint16_t v : {q.BestAskExg, q.BestBidExg, q.PrevBestAskExg, q.PrevBestBidExg}) d.Value(v);
      for (uint8_t v : {q.BestAskCondition, q.BestBidCondition, q.BBOChangeFlags, q.ClosingQuoteFlag}) d.Value(v);
      break;
    }
    case QvMSG_MMQUOTE:
      d.Quote(data.MMQuote.coreQuote);
      d.String(data.MMQuote.pqvStringMarketMaker);
      d.Value(data.MMQuote.MarketMakerType);
      d.Value(data.MMQuote.QuoteType);
      break;
    case QvMSG_TRADE: {
      const YarmicTrade& t = data.Trade;
      d.Value(t.Price);
      for (uint8_t v : {t.PriceType, t.PriceFlags, t.TradeCondition, t.ConditionFlags, t.VolumeType, t.BATECode})
        d.Value(v);
      d.Value(t.Size);
      d.Value(t.ExgSequence);
      d.Value(t.RecordsBack);
      const QvCTAnalysis& a = t.qvAnalysis;
      d.Value(a.FilterThreshold);
      for (uint8_t v : {a.Filtered, a.FilterLevel, a.SigHiLoType}) d.Value(v);
      d.Value(a.SigHiLoSeconds);
      d.Value(a.QteMatchDistanceRGN);
      d.Value(a.QteMatchDistanceBBO);
      for (uint8_t v : {a.QteMatchTypeRGN, a.QteMatchTypeBBO, a.QteMatchFlagsRGN, a.QteMatchFlagsBBO}) d.Value(v);
      d.Value(t.TotalVolume);
      d.Value(t.TickVolume);
      for (int32_t v : {t.Open, t.High, t.Low, t.Last, t.Tick, t.NetChange}) d.Value(v);
      // The whole fixed array is hashed, including any bytes after a terminator inside it.
      d.Bytes(t.ExtTradeConditions, sizeof t.ExtTradeConditions);
      break;
    }
    case QvMSG_CATEGORY: {
      const YarmicCategory& c = data.Category;
      d.String(c.pqvStringCategory);
      d.Value(c.NFields);
      // When pqvFields is null, the loop does not run, but NFields has already been hashed, so a
      // count with no array still counts.
      for (uint16_t i = 0; c.pqvFields && i < c.NFields; ++i) {
        const QvCategoryField& f = c.pqvFields[i];
        d.Text(f.FieldName);
        d.Text(f.FieldInfo);
        d.Value(f.Set);
        d.Value(f.FieldType);
        // The union of an unset field is skipped. Leftover contents in it cannot change the
        // digest.
        if (!f.Set) continue;
        switch (f.FieldType) {
          case QvCFT_64BIT:
            d.Value(f.data.i64Bit);
            break;
          case QvCFT_32BIT:
            d.Value(f.data.i32Bit);
            break;
          case QvCFT_STRINGZ:
            d.Text(f.data.StringZ);
            break;
          case QvCFT_DOUBLE:
            d.Value(f.data.Double);
            break;
          case QvCFT_PRICE:
            d.Value(f.data.qvPrice.Price);
            d.Value(f.data.qvPrice.PriceType);
            break;
          case QvCFT_DATE:
            d.Date(f.data.qvDate);
            break;
          case QvCFT_TIME:
            d.Time(f.data.qvTime);
            break;
          case QvCFT_QvSTRING:
            d.String(f.data.pqvString);
            break;
          case QvCFT_STRING_IDX:
          case QvCFT_STRING_MAP:
            d.Value(f.data.stringTableItem.ixTable);
            d.Value(f.data.stringTableItem.idString);
            break;
          // A field type not listed here adds only its name, info, Set flag and type.
          default:
            break;
        }
      }
      break;
    }
    case QvMSG_SYMBOLCHANGE:
      d.Value(data.SymbolChange.Status);
      d.Value(data.SymbolChange.StatusChar);
      d.String(data.SymbolChange.pqvsSymbolOld);
      d.Option(data.SymbolChange.pqvOptionHdrOld);
      d.Value(data.SymbolChange.ListedExgOld);
      break;
    case QvMSG_SYMBOLSPIN:
      d.Value(data.SymbolSpin.SpinID);
      d.Value(data.SymbolSpin.IterLimit);
      d.Value(data.SymbolSpin.SubIterLimit);
      d.Value(data.SymbolSpin.IterCount);
      d.Value(data.SymbolSpin.SubIterCount);
      break;
    default:
      break;
  }
  // The presence byte comes before the stamps. Without it, a message lacking the extension would
  // hash the same as one whose stamps happen to continue the same bytes.
  d.Value<uint8_t>(m->pYarmic3Ext != nullptr);
  if (m->pYarmic3Ext) {
    d.Value(m->pYarmic3Ext->MicrosOfDaySRC);
    d.Value(m->pYarmic3Ext->MicrosOfDayPTP1);
    d.Value(m->pYarmic3Ext->MicrosOfDayPTP2);
  }
}

// The digest the run tests keep of a message: its content, the decoder clock's millisecond of the
// day and the session date (what a file run and a live or resumed run of one tape give alike).
inline uint64_t MessageAtClock(const YarmicSystem* s, const YarmicMessage* m) {
  // The result is the message content followed by the clock's millisecond of day and the date. No
  // other system field is hashed here: not the status, not the texts, and not the rest of the time
  // record.
  Digest d;
  Message(d, m);
  d.Value(s->qvTime.MsOfDay);
  d.Date(s->qvDate);
  return d.h;
}

}  // namespace qvdigest
