// Hand-built decoder records for the time-and-sales tests: interned strings, option headers and
// messages, laid out as the public header describes them.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "YarmicAPI.h"

namespace tastest {

// A QvString with its text stored after the record, as the decoder keeps it.
class FakeString {
 public:
  explicit FakeString(const std::string& text, uint16_t atom = 1) {
    storage_.reset(new uint64_t[(sizeof(QvString) + text.size() + 8) / 8 + 1]());
    q_ = reinterpret_cast<QvString*>(storage_.get());
    q_->Atom = atom;
    std::memcpy(q_->String, text.c_str(), text.size() + 1);
  }
  QvString* get() const { return q_; }
  int32_t& mark() const { return q_->UserData1; }

 private:
  std::unique_ptr<uint64_t[]> storage_;
  QvString* q_;
};

inline QvDate Date(int y, int m, int d) {
  QvDate x{};
  x.Year = uint16_t(y);
  x.Month = uint8_t(m);
  x.Day = uint8_t(d);
  return x;
}

inline QvTime Time(int h, int m, int s, int ms = 0) {
  QvTime t{};
  t.Hour = uint8_t(h);
  t.Minute = uint8_t(m);
  t.Second = uint8_t(s);
  t.Millisecond = uint16_t(ms);
  t.MsOfDay = uint32_t(((h * 60 + m) * 60 + s) * 1000 + ms);
  return t;
}

// An option contract: root, underlying and date-and-strike strings and its header.
struct FakeContract {
  FakeString root, underlying, dateStrike;
  QvOptionHdr hdr{};
  FakeContract(const std::string& rootText, const std::string& underText, const std::string& ds, int32_t strike,
               QvDate expiration, bool put = false, uint16_t atom = 3)
      : root(rootText, 9), underlying(underText, 4), dateStrike(ds, atom) {
    hdr.pqvsDateAndStrike = dateStrike.get();
    hdr.pqvsUnderlying = underlying.get();
    hdr.strikePrice = strike;
    hdr.qvExpirationDate = expiration;
    hdr.PutCall = put ? 1 : 0;
    hdr.contractUnit = 100;
  }
  YarmicMessage message(uint32_t type = QvMSG_TRADE) {
    YarmicMessage m{};
    m.MessageType = type;
    m.coreHeader.pqvStringSymbol = root.get();
    m.coreHeader.pqvOptionHdr = &hdr;
    return m;
  }
};

inline YarmicMessage SymbolMessage(const FakeString& s, uint32_t type = QvMSG_TRADE, uint16_t listed = 1) {
  YarmicMessage m{};
  m.MessageType = type;
  m.coreHeader.pqvStringSymbol = s.get();
  m.coreHeader.ListedExg = listed;
  return m;
}

}  // namespace tastest
