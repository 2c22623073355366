/*
 * Splits the symbols text into plain, root and contract SymbolLists and judges each decoded
 * message's symbol against them. The verdict is cached as bits in the QvString's UserData1, so
 * each string is judged once; wanted() reads those bits and clearMarks resets them. Matching root
 * entries, and contract entries that name one contract exactly, are released from their lists.
 * CategoryTable turns an id list into a 256-slot table. FuturesResolver takes its pending count
 * from futuresRoots when constructed, consumes futures-root entries as their category-70 messages
 * arrive, and adds the contract symbols it finds to the plain list.
 */
#include "TasSymbols.h"

#include <cstring>

namespace tas {

// A full list keeps its entries and only counts the refusal, so callers see the loss through
// dropped().
bool SymbolList::add(std::string entry) {
  if (items_.size() >= kMaxEntries) {
    ++dropped_;
    return false;
  }
  items_.emplace_back(std::move(entry));
  return true;
}

// Indices of the other entries do not change, so a loop over count() can release entry i and go
// on. Only trailing nulls are trimmed; nulls in the middle stay and readers skip them.
void SymbolList::release(size_t i) {
  if (i >= items_.size()) return;
  items_[i].reset();
  while (!items_.empty() && !items_.back()) items_.pop_back();
}

std::vector<std::string> SymbolList::entries() const {
  std::vector<std::string> out;
  for (const auto& e : items_)
    if (e) out.push_back(*e);
  return out;
}

namespace {

// '~' and '+' also end a piece, so "msft+o" stops before the '+', where build looks for the "o"
// suffix.
bool isSeparator(char c) { return c == '\r' || c == '\n' || c == ',' || c == '~' || c == '+'; }

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// An entry character against a symbol character: equal, or the entry's upper-case letter against
// the symbol's lower-case one.
bool sameChar(char e, char s) { return e == s || (isUpper(e) && s == char(e - 'A' + 'a')); }

// Folds both sides to ASCII upper case and counts as equal only when both end at the same '\0'.
bool equalNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'a' && x <= 'z') x = char(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = char(y - 'a' + 'A');
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

// Clears the unwanted bit and keeps the root bit, so a wanted verdict overrides an earlier
// unwanted one.
void setWanted(int32_t& mark) { mark = (mark & ~kMarkUnwanted) | kMarkWanted; }
void setUnwantedIfUnjudged(int32_t& mark) {
  if ((mark & (kMarkUnwanted | kMarkWanted)) == 0) mark |= kMarkUnwanted;
}

const char* text(const QvString* s) { return s != nullptr ? s->String : ""; }

}  // namespace

// Example: "f1+o,xyz~o,oABC,msft" gives roots "f1" (futuresRoots 1) and "xyz", plain "f1" (added
// because of the '+') and "msft", and contracts "oABC". A '+' or '~' not followed by exactly "o"
// only separates, so "ab+x" gives plain "ab" and "x". Pieces are never empty, since a piece starts
// at a non-separator.
void SymbolLists::build(std::string_view t) {
  plain.clear();
  roots.clear();
  contracts.clear();
  futuresRoots = 0;
  const size_t n = t.size();
  size_t i = 0;
  while (i < n) {
    if (isSeparator(t[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && !isSeparator(t[j])) ++j;
    std::string piece(t.substr(i, j - i));
    // "<root>+o" / "<root>~o": the piece after the '+' or '~' must be exactly "o".
    if (j + 1 < n && (t[j] == '+' || t[j] == '~') && t[j + 1] == 'o' && (j + 2 == n || isSeparator(t[j + 2]))) {
      const bool withRoot = t[j] == '+';
      // futuresRoots counts only root entries that were actually added, so a full roots list does
      // not raise it.
      if (roots.add(piece) && piece[0] == 'f') ++futuresRoots;
      if (withRoot) plain.add(piece);
      i = j + 2;
      continue;
    }
    if (piece[0] == 'o')
      contracts.add(std::move(piece));
    else
      plain.add(std::move(piece));
    i = j;
  }
}

// Example: "eMS*T" against "eMSFT": the '*' skips "F" up to the first 'T', and the match ends with
// both strings at their end. With no backtracking, "a*b" against "axbxb" fails: the '*' stops at
// the first 'b', and "xb" is left over.
bool matchPattern(const char* e, const char* s) {
  if (e == nullptr || s == nullptr || *e == '\0' || *e != *s) return false;
  ++e;
  ++s;
  while (*e != '\0') {
    if (*e == '*') {
      ++e;
      if (*e == '\0') return true;  // skips the rest of the symbol
      while (*s != '\0' && !sameChar(*e, *s)) ++s;
      if (*s == '\0') return false;
    } else if (*e == '?') {
      if (*s == '\0') return false;
      ++e;
      ++s;
    } else {
      if (!sameChar(*e, *s)) return false;
      ++e;
      ++s;
    }
  }
  return *s == '\0';
}

// Example: "XNAS:eMSFT" with exchange text "XNAS|x" gives len 4, the prefix matches, and entry[4]
// is ':', so "eMSFT" is matched against the symbol. An upper-case entry never matches when the
// exchange text is null.
bool matchPlainEntry(const char* entry, const char* symbol, const char* exchangeText) {
  if (entry == nullptr) return false;
  if (isUpper(entry[0])) {
    if (exchangeText == nullptr) return false;
    size_t len = 0;
    while (exchangeText[len] != '\0' && exchangeText[len] != '|' && exchangeText[len] != ' ') ++len;
    if (std::strncmp(entry, exchangeText, len) != 0 || entry[len] != ':') return false;
    entry += len + 1;
  }
  return matchPattern(entry, symbol);
}

namespace {

bool twoDigits(std::string_view s, size_t at, int& out) {
  if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
  out = (s[at] - '0') * 10 + (s[at + 1] - '0');
  return true;
}

// A strike written as a decimal number, in exact thousandths. Decimals beyond the third must be 0.
bool strikeThousandths(std::string_view s, int64_t& out) {
  size_t i = 0;
  int64_t whole = 0;
  int intDigits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (++intDigits > 9) return false;
    whole = whole * 10 + (s[i] - '0');
    ++i;
  }
  int64_t frac = 0;
  int fracDigits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (fracDigits < 3) {
        frac = frac * 10 + (s[i] - '0');
      } else if (s[i] != '0') {
        return false;
      }
      ++fracDigits;
      ++i;
    }
    if (fracDigits == 0 && intDigits == 0) return false;
  } else if (intDigits == 0) {
    return false;
  }
  if (i != s.size()) return false;
  for (int k = fracDigits; k < 3; ++k) frac *= 10;
  out = whole * 1000 + frac;
  return true;
}

}  // namespace

// The layout is '_' at 0, two year digits at 1, two day digits at 3, a character at 5 compared
// with the first character of the date-and-strike text, then the strike from 6. The minimum size
// of 7 requires at least one strike character. Only the year within its century, the day and the
// strike (as the same integer as strikePrice) are compared.
bool matchNewerContract(std::string_view rest, const QvOptionHdr& hdr) {
  if (hdr.pqvsDateAndStrike == nullptr || rest.size() < 7 || rest[0] != '_') return false;
  int yy = 0, dd = 0;
  if (!twoDigits(rest, 1, yy) || !twoDigits(rest, 3, dd)) return false;
  if (rest[5] != hdr.pqvsDateAndStrike->String[0]) return false;
  int64_t strike = 0;
  if (!strikeThousandths(rest.substr(6), strike)) return false;
  return yy == int(hdr.qvExpirationDate.Year) - 2000 && dd == int(hdr.qvExpirationDate.Day) &&
         strike == int64_t(hdr.strikePrice);
}

// rest must be exactly three characters: a blank and the first two characters of the
// date-and-strike text.
bool matchOlderContract(std::string_view rest, const QvOptionHdr& hdr) {
  if (hdr.pqvsDateAndStrike == nullptr) return false;
  const char* ds = hdr.pqvsDateAndStrike->String;
  if (ds[0] == '\0' || ds[1] == '\0') return false;
  return rest.size() == 3 && rest[0] == ' ' && rest[1] == ds[0] && rest[2] == ds[1];
}

QvString* contractString(const YarmicMessage& m) {
  const QvOptionHdr* h = m.coreHeader.pqvOptionHdr;
  if (h == nullptr || h->pqvsDateAndStrike == nullptr || h->pqvsDateAndStrike->Atom == 0) return nullptr;
  return h->pqvsDateAndStrike;
}

namespace {

// How a contract entry compares with the root's text: 0 no, 1 wanted (kept), 2 wanted (released).
int compareContractEntry(const std::string& entry, const char* root, const QvOptionHdr* hdr, bool newer) {
  size_t i = 0;
  while (entry[i] != '\0' && root[i] != '\0' && entry[i] == root[i]) ++i;
  if (entry[i] == '*') return 1;
  if (entry[i] == '\0' && root[i] == '\0') return 1;
  if (root[i] != '\0' || hdr == nullptr) return 0;
  const std::string_view rest(entry.c_str() + i, entry.size() - i);
  const bool match = newer ? matchNewerContract(rest, *hdr) : matchOlderContract(rest, *hdr);
  return match ? 2 : 0;
}

}  // namespace

namespace {

// A symbol that is no option: root entries give it the root bit, plain entries the wanted bit.
void judgeSymbol(SymbolLists& lists, QvString* sym, uint16_t listedExg, const JudgeContext& ctx) {
  // A non-zero word means already judged, so each string is judged once until clearMarks.
  if (sym->UserData1 != 0) return;
  // Every equal root entry is released, duplicates included, and the root bit alone does not make
  // the symbol wanted. Example: with only "msft~o", symbol msft ends with 0x4|0x1; with "msft+o",
  // the plain list also holds msft, giving 0x4|0x2.
  for (size_t i = 0; i < lists.roots.count(); ++i) {
    const auto& e = lists.roots[i];
    if (e && equalNoCase(e->c_str(), sym->String)) {
      lists.roots.release(i);
      sym->UserData1 |= kMarkRoot;
    }
  }
  if (!lists.plain.empty()) {
    const char* exchange = nullptr;
    bool exchangeLooked = false;
    // The exchange text is looked up at most once per call, and only when an upper-case entry is
    // met. Plain entries stay in the list after a match.
    for (size_t i = 0; i < lists.plain.count(); ++i) {
      const auto& e = lists.plain[i];
      if (!e) continue;
      if (isUpper((*e)[0]) && !exchangeLooked) {
        exchangeLooked = true;
        if (ctx.definedString != nullptr) exchange = ctx.definedString(QvST_EXCHANGE, listedExg);
      }
      if (matchPlainEntry(e->c_str(), sym->String, exchange)) {
        setWanted(sym->UserData1);
        return;
      }
    }
  }
  setUnwantedIfUnjudged(sym->UserData1);
}

}  // namespace

// For an option, the mark lives on the contract string, or on the root's symbol string when the
// contract has none. Here sym is the root's string, so a wanted contract also marks its root
// wanted, and wanted() requires both.
void judge(SymbolLists& lists, const YarmicMessage& m, const JudgeContext& ctx) {
  QvString* sym = m.coreHeader.pqvStringSymbol;
  if (sym == nullptr) return;
  const QvOptionHdr* hdr = m.coreHeader.pqvOptionHdr;
  if (hdr != nullptr) {
    QvString* contract = contractString(m);
    // The root-level "@@" string is shared by every root: judge by the root alone.
    int32_t& mark = contract != nullptr ? contract->UserData1 : sym->UserData1;
    if (mark != 0) return;
    // A contract met before its underlying: the underlying is judged first, so the root bit
    // decides the same whichever comes first.
    if (hdr->pqvsUnderlying != nullptr && hdr->pqvsUnderlying->UserData1 == 0)
      judgeSymbol(lists, hdr->pqvsUnderlying, hdr->exgUnderlying, ctx);
    const QvString* under = hdr->pqvsUnderlying;
    if (under != nullptr && (under->UserData1 & kMarkRoot) != 0) {
      setWanted(mark);
      setWanted(sym->UserData1);
      return;
    }
    for (size_t i = 0; i < lists.contracts.count(); ++i) {
      const auto& e = lists.contracts[i];
      if (!e) continue;
      const int r = compareContractEntry(*e, sym->String, contract != nullptr ? hdr : nullptr, ctx.newerStyle);
      if (r == 0) continue;
      setWanted(mark);
      setWanted(sym->UserData1);
      // An entry that names this one contract (result 2) is released; a '*' or root-only entry
      // stays for other contracts.
      if (r == 2) lists.contracts.release(i);
      return;
    }
    // Only the contract's mark turns unwanted; the root's string is left for other contracts to
    // judge.
    setUnwantedIfUnjudged(mark);
    return;
  }
  judgeSymbol(lists, sym, m.coreHeader.ListedExg, ctx);
}

// Example: a root string marked wanted through another contract, with this contract marked
// unwanted, gives false.
bool wanted(const YarmicMessage& m) {
  const QvString* sym = m.coreHeader.pqvStringSymbol;
  if (sym == nullptr || (sym->UserData1 & kMarkWanted) == 0) return false;
  const QvString* contract = contractString(m);
  return contract == nullptr || (contract->UserData1 & kMarkWanted) != 0;
}

void clearMarks(const YarmicMessage& m) {
  if (m.coreHeader.pqvStringSymbol != nullptr) m.coreHeader.pqvStringSymbol->UserData1 = 0;
  if (QvString* c = contractString(m)) c->UserData1 = 0;
}

// Blank text selects all 256 ids. Otherwise each comma piece is trimmed and kept only if it has
// one to three digits and a value of at most 99, so " 3, 12 ,x,100," selects just 3 and 12. The
// loop runs while i <= size, so an empty last piece is visited and ignored, and the loop ends at
// size + 1.
void CategoryTable::build(std::string_view ids) {
  size_t first = 0;
  while (first < ids.size() && (ids[first] == ' ' || ids[first] == '\t')) ++first;
  if (first == ids.size()) {
    on_.fill(true);
    return;
  }
  on_.fill(false);
  size_t i = 0;
  while (i <= ids.size()) {
    size_t j = ids.find(',', i);
    if (j == std::string_view::npos) j = ids.size();
    std::string_view piece = ids.substr(i, j - i);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    bool digitsOnly = !piece.empty() && piece.size() <= 3;
    uint32_t v = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') {
        digitsOnly = false;
        break;
      }
      v = v * 10 + uint32_t(c - '0');
    }
    if (digitsOnly && v <= 99) on_[v] = true;
    i = j + 1;
  }
}

// Example: "fab.c" gives "rfab", and an entry without '.' is used whole.
std::string futuresRootSymbol(const std::string& entry) {
  const size_t dot = entry.find('.');
  return "r" + (dot == std::string::npos ? entry : entry.substr(0, dot));
}

namespace {

// A category field's text when it is usable: set, and not beginning with a zero byte, a blank or '*'.
const char* usableText(const YarmicCategory& c, uint32_t k) {
  // Gives null for a missing field array, an index past NFields, an unset field, a field type that
  // is neither string kind, or text that is empty or begins with a blank or '*'.
  if (c.pqvFields == nullptr || k >= c.NFields) return nullptr;
  const QvCategoryField& f = c.pqvFields[k];
  if (!f.Set) return nullptr;
  const char* t = nullptr;
  if (f.FieldType == QvCFT_STRINGZ)
    t = f.data.StringZ;
  else if (f.FieldType == QvCFT_QvSTRING && f.data.pqvString != nullptr)
    t = f.data.pqvString->String;
  if (t == nullptr || t[0] == '\0' || t[0] == ' ' || t[0] == '*') return nullptr;
  return t;
}

}  // namespace

// The status counters only stop the run once they pass their limits. The clock check applies to
// every message, status messages included, and a resolver with nothing pending stops at the first
// message. Only category-70 messages go on to matching.
int FuturesResolver::onMessage(const YarmicSystem& sys, const YarmicMessage& m) {
  if (m.MessageType == QvMSG_STATUS) {
    if (sys.Status == QvCORESTATUS_WAITFORCOREACCESS && ++waits_ > kMaxWaits) return 1;
    if (sys.Status == QvCORESTATUS_ERROR && ++errors_ > kMaxErrors) return 1;
  }
  if (pending_ <= 0 || sys.qvTime.MsOfDay > kClockLimitMs) return 1;
  if (m.MessageType != QvMSG_CATEGORY) return 0;
  const YarmicCategory& c = m.coreData.Category;
  if (c.pqvStringCategory == nullptr || c.pqvStringCategory->Atom != 70) return 0;
  const char* symbol = text(m.coreHeader.pqvStringSymbol);
  bool resolved = false;
  std::string entry;
  // Every matching 'f' root entry is released and lowers pending_ by one, duplicates included; the
  // first one supplies the fallback text.
  for (size_t i = 0; i < lists_.roots.count(); ++i) {
    const auto& e = lists_.roots[i];
    if (!e || e->empty() || (*e)[0] != 'f' || futuresRootSymbol(*e) != symbol) continue;
    if (!resolved) entry = *e;
    resolved = true;
    lists_.roots.release(i);
    --pending_;
  }
  if (resolved) {
    std::string a;
    // Field 3 gives the contract symbol, or else the entry with its leading 'f' replaced by 'p';
    // fields 4 and 5 default to that. Example: entry "fab" with no usable fields gives "pab",
    // added to plain once, because b and cc are equal.
    if (const char* t = usableText(c, 3)) {
      a = t;
    } else {
      a = entry;
      a[0] = 'p';
    }
    const char* tb = usableText(c, 4);
    const char* tc = usableText(c, 5);
    const std::string b = tb != nullptr ? std::string(tb) : a;
    const std::string cc = tc != nullptr ? std::string(tc) : a;
    lists_.plain.add(b);
    if (cc != b) lists_.plain.add(cc);
  }
  return pending_ <= 0 ? 1 : 0;
}

}  // namespace tas
