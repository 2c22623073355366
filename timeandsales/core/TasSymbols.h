// Symbol lists of a time-and-sales run: the symbols text split into plain entries, option roots
// and option contracts; the marks that say whether a symbol the decoder meets is wanted; the
// category table; and the futures roots, resolved into contract symbols by a short first run.
//
// Marks live in UserData1 of the symbol's QvString (and of an option contract's date-and-strike
// string) and are bits: 0x1 not wanted, 0x2 wanted, 0x4 a root named in the root list. A symbol
// is judged only while its word is 0; 0x1 is set only when neither 0x1 nor 0x2 is set.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "YarmicAPI.h"

namespace tas {

constexpr int32_t kMarkUnwanted = 0x1;
constexpr int32_t kMarkWanted = 0x2;
constexpr int32_t kMarkRoot = 0x4;

class SymbolList {
 public:
  static constexpr size_t kMaxEntries = 16384;
  // Adds an entry unless the list is full (then it counts as dropped); returns whether it was added.
  bool add(std::string entry);
  // Releases entry i: it becomes null and the count shrinks over trailing nulls.
  void release(size_t i);
  void clear() {
    items_.clear();
    dropped_ = 0;
  }
  // Entries offered to the full list since it was last cleared.
  size_t dropped() const { return dropped_; }
  size_t count() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::optional<std::string>& operator[](size_t i) const { return items_[i]; }
  // The entries still held, in order.
  std::vector<std::string> entries() const;

 private:
  std::vector<std::optional<std::string>> items_;
  size_t dropped_ = 0;
};

struct SymbolLists {
  SymbolList plain, roots, contracts;
  int futuresRoots = 0;  // roots beginning with 'f' when the text was parsed

  // Releases the lists and parses the text.
  void build(std::string_view text);
  bool anyEntries() const { return !plain.empty() || !roots.empty() || !contracts.empty(); }
};

// The plain-entry matcher: the first character exactly, '?' any one character, '*' skips symbol
// characters up to the entry's next character (no backtracking), an upper-case letter of the
// entry also matches its lower-case letter. Only a full match counts.
bool matchPattern(const char* entry, const char* symbol);
// A plain entry: one beginning with A-Z names an exchange first ("XNAS:eMSFT"), which must equal
// the listed exchange's text up to its '|' or blank. `exchangeText` may be null.
bool matchPlainEntry(const char* entry, const char* symbol, const char* exchangeText);

// Newer-style contract entry part after the root: "_YYDDLstrike" (strike as a decimal with at
// most three decimals that count). Returns whether it names this contract.
bool matchNewerContract(std::string_view rest, const QvOptionHdr& hdr);
// Older style: " " and the first two characters of the date-and-strike text.
bool matchOlderContract(std::string_view rest, const QvOptionHdr& hdr);

struct JudgeContext {
  YarmicGetDefinedString definedString = nullptr;  // may be null: no exchange texts
  bool newerStyle = false;
};

// Marks the message's symbol and option contract (only words still 0).
void judge(SymbolLists& lists, const YarmicMessage& m, const JudgeContext& ctx);
// Whether a judged message is wanted: its contract (when it has one) and its symbol are wanted.
bool wanted(const YarmicMessage& m);
// Clears the marks of the message's symbol and contract.
void clearMarks(const YarmicMessage& m);

// The contract string that carries a contract's mark, or null when the message has no contract of
// its own (no option header, or the root-level "@@" string shared by every root, Atom 0).
QvString* contractString(const YarmicMessage& m);

class CategoryTable {
 public:
  // "" selects all 256 ids; otherwise each comma-separated id 0..99 (blanks allowed).
  void build(std::string_view ids);
  bool selected(uint32_t id) const { return id < 256 && on_[id]; }

 private:
  std::array<bool, 256> on_{};
};

// "r" followed by the entry cut at its first '.': the category-70 symbol of a futures root entry.
std::string futuresRootSymbol(const std::string& entry);

// Resolves futures roots from category-70 messages of the first minute of a tape.
class FuturesResolver {
 public:
  explicit FuturesResolver(SymbolLists& lists) : lists_(lists), pending_(lists.futuresRoots) {}
  // The decoder callback's decision for one message: 1 stops the run (every root resolved, the
  // clock past 00:01:00, or too many waits or errors).
  int onMessage(const YarmicSystem& sys, const YarmicMessage& m);
  int pending() const { return pending_; }

  static constexpr uint32_t kClockLimitMs = 60000;
  static constexpr int kMaxWaits = 20;
  static constexpr int kMaxErrors = 1000;

 private:
  SymbolLists& lists_;
  int pending_;
  int waits_ = 0;
  int errors_ = 0;
};

}  // namespace tas
