// Symbol definitions and symbol changes (message kind 3), and the deletion report of category 30.
#include "decoder/core/messages/QvSymbolDefs.h"
#include "decoder/core/messages/QvMessages.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "decoder/core/channel/QvChannel.h"
#include "decoder/runtime/QvCalendar.h"
#include "decoder/platform/QvException.h"

namespace {

// The system clock's day number (taken from the calendar fields when the day number itself was
// not filled in).
uint32_t Today(const QvSOD* s) {
  const QvDate& d = s->system.qvDate;
  if (d.NDays != 0 || d.Year == 0) return d.NDays;
  return NDaysFromYMD(d.Year, d.Month, d.Day);
}

// The symbol-change record: the message and the copy of an old option header behind it.
// A table that gives its front value without reading a bit (width 0, no repeat mode): every
// further read gives the same value and reads nothing.
bool Static(const ChannelContext* ctx, uint32_t t) {
  const CodeTable* table = t < QV_CODE_TABLES ? ctx->tables[t] : nullptr;
  return table && table->W == 0 && !table->repeat;
}

// Reads `count` values with table t (each joins the value sum), keeping them in list[] where
// every value from the last entry on overwrites the last entry. A count that would only repeat a
// table's front value is summed at once instead of read one by one.
void ReadList(ChannelContext* ctx, uint32_t t, uint32_t count, uint32_t* list) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t before = ctx->bitPosition;
    const uint32_t raw = QvReadValue(ctx, t);
    if (QvFrameFailed(ctx)) return;
    const uint32_t v = raw & 0xFFFFu;
    list[std::min(i, QV_DEFINITION_LIST - 1)] = v;
    if (ctx->bitPosition == before && Static(ctx, t)) {
      ctx->valueSum += raw * (count - i - 1);
      if (i + 1 < count) list[std::min(count - 1, QV_DEFINITION_LIST - 1)] = v;
      return;
    }
  }
}

// Pairs (reporting exchange t25, book size t24), the same way.
void ReadPairs(ChannelContext* ctx, uint32_t count, uint32_t (*pairs)[2]) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t before = ctx->bitPosition;
    const uint32_t a = QvReadValue(ctx, 25);
    const uint32_t b = QvReadValue(ctx, 24);
    if (QvFrameFailed(ctx)) return;
    const uint32_t k = std::min(i, QV_DEFINITION_LIST - 1);
    pairs[k][0] = a & 0xFFFFu;
    pairs[k][1] = b & 0xFFFFu;
    if (ctx->bitPosition == before && Static(ctx, 25) && Static(ctx, 24)) {
      ctx->valueSum += (a + b) * (count - i - 1);
      if (i + 1 < count) {
        const uint32_t last = std::min(count - 1, QV_DEFINITION_LIST - 1);
        pairs[last][0] = a & 0xFFFFu;
        pairs[last][1] = b & 0xFFFFu;
      }
      return;
    }
  }
}

// Replaces a block's exchange-quote state (a contract's embedded state is never released).
void ReplaceQuotes(QvSessionBlock* block, QvExgQuoteState* st, const QvOptionContract* contract) {
  if (block->quotes && !(contract && block->quotes == &contract->embedded.head)) ::operator delete(block->quotes);
  block->quotes = st;
}

// Moves the old record's session block whole to the new record (its own state given up), unless
// they are the same record.
void MoveState(QvSOD* s, QvSessionBlock* to, QvOptionContract* toContract, QvSessionBlock* from,
               QvOptionContract* fromContract) {
  if (!to || !from || to == from) return;
  ReleaseSessionState(s, to, true, toContract);
  *to = *from;
  if (fromContract && to->quotes == &fromContract->embedded.head) {
    // The old contract's own one-entry state: the new contract takes a copy into its own.
    if (toContract) {
      std::memcpy(static_cast<void*>(&toContract->embedded), &fromContract->embedded, sizeof toContract->embedded);
      to->quotes = &toContract->embedded.head;
    } else {
      to->quotes = nullptr;
    }
  }
  std::memset(static_cast<void*>(from), 0, sizeof *from);
}

// The old record's option fields: month, then the strike letter (old formats) or expiration and
// strike.
struct OptionCode {
  char month = '@';
  char letter = ' ';
  uint32_t expiration = 0;
  int32_t strike = 0;
};
OptionCode ReadOptionCode(ChannelContext* ctx) {
  OptionCode c;
  QvSOD* s = ctx->session;
  c.month = char(uint8_t('@' + QvReadValue(ctx, 23)));
  if (s->formatVersion > QV_FORMAT_SHARED_HEADERS) {
    c.expiration = QvReadValue(ctx, 23);
    c.strike = int32_t(QvReadValue(ctx, 23));
    c.letter = ' ';
  } else {
    c.letter = char(uint8_t('@' + QvReadValue(ctx, 23)));
  }
  return c;
}

// The symbol change that follows a definition with flag 4. The new record is named by the
// channel's sticky indexes; it is found again after the old one has been defined, since defining
// may renumber records of the same table.
void DecodeSymbolChange(ChannelContext* ctx, QvListedExchange* lx, bool option, bool apply = true) {
  QvSOD* s = ctx->session;
  const uint32_t c = QvReadGamma(ctx, 4);
  const uint32_t oldExchange = QvReadValue(ctx, 2);
  const uint32_t oldSymbol = QvReadValue(ctx, 4);
  const uint32_t oldOption = QvReadValue(ctx, 5);
  char oldName[QV_DEFINE_NAME_LIMIT + 1];
  QvReadText(ctx, 22, oldName, QV_DEFINE_NAME_LIMIT);
  OptionCode code;
  if (option) code = ReadOptionCode(ctx);
  if (QvFrameFailed(ctx) || !apply) return;

  QvListedExchange* oldLx = QvListed(s, oldExchange);  // 96 or more: no record
  if (!oldLx) return;

  YarmicMessage* msg = nullptr;
  if (!(c & 2)) {
    msg = BuildSymbolChangeMessage(s, QvSS_MOD);
    if (!msg) return;
    msg->coreHeader.ListedExg = ctx->listedExchange;
    msg->coreData.SymbolChange.ListedExgOld = uint16_t(oldExchange);
  }
  const bool oldFormat = s->formatVersion <= QV_FORMAT_SHARED_HEADERS;
  QvSessionBlock* oldBlock = nullptr;
  QvSessionBlock* newBlock = nullptr;
  QvOptionContract* oldContract = nullptr;
  QvOptionContract* newContract = nullptr;
  if (!option) {
    QvSymbolRecord* oldRec = DefineSymbol(s, oldLx, oldSymbol, oldName);
    QvSymbolRecord* newRec = QvUsedSymbol(lx, ctx->symbolIndex);
    if (oldRec && newRec) {
      oldBlock = &oldRec->block;
      newBlock = &newRec->block;
      if (msg) {
        msg->coreHeader.pqvStringSymbol = QvNameOf(newRec);
        msg->coreData.SymbolChange.pqvsSymbolOld = QvNameOf(oldRec);
      }
    }
  } else {
    QvOptionRoot* oldRoot = DefineRoot(s, oldLx, oldSymbol, oldName);
    if (oldRoot && !(oldFormat && oldOption == QV_ROOT_LEVEL_OPTION))
      oldContract = DefineContract(s, oldLx, oldRoot, oldOption, code.month, code.letter, code.expiration, code.strike);
    QvOptionRoot* newRoot = QvUsedRoot(lx, ctx->symbolIndex);
    if (newRoot && !(oldFormat && ctx->optionIndex == QV_ROOT_LEVEL_OPTION))
      newContract = QvUsedContract(newRoot, ctx->optionIndex);
    if (oldRoot && oldContract && newRoot) {
      oldBlock = &oldContract->block;
      newBlock = newContract ? &newContract->block : nullptr;
      if (msg) {
        // The old header first: new and old contracts may share one header.
        QvSymbolChangeRecord* rec = s->symbolChange;
        if (QvOptionHdr* oldHdr = QvCompleteOptionHeader(s, oldRoot, oldContract)) {
          rec->oldHeader = *oldHdr;
          msg->coreData.SymbolChange.pqvOptionHdrOld = &rec->oldHeader;
        }
        msg->coreHeader.pqvOptionHdr =
            newContract ? QvCompleteOptionHeader(s, newRoot, newContract) : QvRootLevelHeader(s, newRoot);
        msg->coreData.SymbolChange.pqvsSymbolOld = QvNameOf(oldRoot);
        msg->coreHeader.pqvStringSymbol = QvNameOf(newRoot);
      }
    }
  }
  if (msg) DeliverMessage(s, msg, oldBlock);
  if (!(c & 1)) MoveState(s, newBlock, newContract, oldBlock, oldContract);
}

}  // namespace

YarmicMessage* BuildSymbolChangeMessage(QvSOD* s, uint8_t status) {
  QvSymbolChangeRecord* rec = s->symbolChange;
  if (!rec) {
    rec = static_cast<QvSymbolChangeRecord*>(::operator new(sizeof(QvSymbolChangeRecord), std::nothrow));
    if (!rec) {
      QvShortOf("a symbol-change message");  // the run ends here
      return nullptr;
    }
    s->symbolChange = rec;
  }
  std::memset(static_cast<void*>(rec), 0, sizeof *rec);
  YarmicMessage& m = rec->message;
  static const char kChars[3] = {'A', 'D', 'M'};
  m.coreData.SymbolChange.Status = status;
  m.coreData.SymbolChange.StatusChar = status < 3 ? kChars[status] : '?';
  m.MessageType = QvMSG_SYMBOLCHANGE;
  m.coreHeader.pqvStringSymbol = &s->emptyString;
  m.coreHeader.qvSessionDate = s->system.qvDate;
  m.coreHeader.qvSessionDate.NDays = Today(s);
  m.coreHeader.qvExgTimestamp = s->system.qvTime;
  m.pYarmic3Ext = nullptr;
  return &m;
}

void DecodeSymbolDefinition(ChannelContext* ctx, QvListedExchange* lx) {
  QvSOD* s = ctx->session;
  const uint32_t f = QvReadValue(ctx, 21);
  char name[QV_DEFINE_NAME_LIMIT + 1] = {};
  if (f & 1) QvReadText(ctx, 22, name, QV_DEFINE_NAME_LIMIT);
  uint32_t count = 0, m = 0, hint = 0;
  uint32_t list[QV_DEFINITION_LIST] = {};
  uint32_t pairs[QV_DEFINITION_LIST][2] = {};
  if ((f & 1) && !(f & 4) && s->formatVersion >= QV_FORMAT_DEFINITION_LISTS) {
    if (f & 2) {
      hint = uint32_t(std::min<uint64_t>(2ull * QvReadValue(ctx, 24), UINT32_MAX));
      count = QvReadValue(ctx, 25);
      ReadList(ctx, 25, count, list);
    } else {
      count = QvReadValue(ctx, 25);
      uint32_t slots[QV_DEFINITION_LIST];
      ReadList(ctx, 25, count, slots);
      m = QvReadValue(ctx, 25);
      ReadPairs(ctx, m, pairs);
    }
  }
  const uint32_t w = (f & 8) ? QvReadValue(ctx, 25) : 0;
  OptionCode code;
  if (f & 2) code = ReadOptionCode(ctx);
  if (QvFrameFailed(ctx) || !lx) return;
  // Counts size an 8-bit entry count: larger ones are cut.
  count = std::min(count, QV_DEFINITION_COUNT_LIMIT);
  const uint32_t symbolIndex = ctx->symbolIndex;
  const uint32_t optionIndex = ctx->optionIndex;

  // Whenever the definition itself cannot be applied, a change that follows is still read (and
  // dropped), so that the next message is read from its own first bit.
  auto dropChange = [&]() {
    if (f & 4) DecodeSymbolChange(ctx, lx, (f & 2) != 0, false);
  };
  if (!(f & 2)) {
    if (!(f & 1)) {
      dropChange();
      return;
    }
    if (symbolIndex >= QV_INDEX_LIMIT) {
      // Beyond the tables: nothing is defined; a change that follows is read and dropped.
      QvRaiseResumable(QvERROR_SYMBOL_INDEX, symbolIndex);
      dropChange();
      return;
    }
    QvSymbolRecord* rec = DefineSymbol(s, lx, symbolIndex, name);
    if (!rec) {
      dropChange();
      return;
    }
    if (!(s->controlFlags & QvCF_EXCLUDE_QUOTES2)) {
      for (uint32_t i = 0; i < std::min(m, QV_DEFINITION_LIST); ++i) {
        if (pairs[i][0] > 255) continue;
        if (QvMMBook* book = QvEnsureMMBook(&rec->block.books, uint8_t(pairs[i][0]))) QvGrowMMBook(book, pairs[i][1]);
      }
    }
    if (count >= 1 && !(s->controlFlags & QvCF_EXCLUDE_QUOTES)) {
      if (QvExgQuoteState* st = QvNewExgQuoteState(count)) ReplaceQuotes(&rec->block, st, nullptr);
    }
    if (w && !rec->block.lastTrade) rec->block.lastTrade = QvNewLastTradeState();
    if (f & 4) {
      DecodeSymbolChange(ctx, lx, false);
      return;
    }
    if (lx->symbolHint != 0 && lx->symbolHint <= symbolIndex) {
      YarmicMessage* msg = BuildSymbolChangeMessage(s, QvSS_ADD);
      if (!msg) return;
      msg->coreHeader.pqvStringSymbol = QvNameOf(rec);
      msg->coreHeader.ListedExg = ctx->listedExchange;
      DeliverMessage(s, msg, nullptr);
    }
    return;
  }

  // Option definition.
  if (symbolIndex >= QV_INDEX_LIMIT || optionIndex >= QV_INDEX_LIMIT) {
    QvRaiseResumable(QvERROR_OPTION_ROOT, symbolIndex, optionIndex);
    dropChange();
    return;
  }
  QvOptionRoot* root = nullptr;
  if (f & 1) {
    root = DefineRoot(s, lx, symbolIndex, name);
    if (!root) {
      dropChange();
      return;
    }
    if (root->strikeCodeCount < count) {
      root->strikeCodeCount = uint8_t(count);
      uint32_t mask = 0;
      for (uint32_t i = 0; i < std::min(count, QV_DEFINITION_LIST); ++i) {
        for (uint32_t k = 1; k < 32; ++k) {
          if (s->strikeCodes[k] == list[i]) {
            mask |= 1u << k;
            break;
          }
        }
      }
      root->strikeCodeMask = mask;
    }
    root->contractHint = hint;
  } else {
    root = FindRoot(ctx, lx);
    if (!root) {
      dropChange();
      return;
    }
    count = uint32_t(__builtin_popcount(root->strikeCodeMask));
    uint32_t n = 0;
    for (uint32_t k = 0; k < 32; ++k)
      if (root->strikeCodeMask & (1u << k)) list[std::min(n++, QV_DEFINITION_LIST - 1)] = s->strikeCodes[k];
  }
  const bool oldFormat = s->formatVersion <= QV_FORMAT_SHARED_HEADERS;
  QvOptionContract* contract = nullptr;
  if (!(oldFormat && optionIndex == QV_ROOT_LEVEL_OPTION)) {
    contract = DefineContract(s, lx, root, optionIndex, code.month, code.letter, code.expiration, code.strike);
    if (!contract) {
      dropChange();
      return;
    }
    uint32_t n = count;
    uint32_t first = list[0];
    if (ctx->bestQuoteOnly) {
      n = 1;
      first = 0;
    }
    if (n >= 1 && (s->excludedChannels[1] || s->excludedChannels[2]) && !(s->controlFlags & QvCF_EXCLUDE_QUOTES)) {
      if (n != 1) {
        if (QvExgQuoteState* st = QvNewExgQuoteState(std::max<uint32_t>(n, 12))) {
          QvQuoteEntry* e = QvQuoteEntries(st);
          for (uint32_t i = n; i < st->count; ++i) e[i].priceType = 0;
          ReplaceQuotes(&contract->block, st, contract);
        }
      } else if (first == 0) {
        ReplaceQuotes(&contract->block, nullptr, contract);
        std::memset(static_cast<void*>(&contract->embedded), 0, sizeof contract->embedded);
        contract->embedded.head.count = 1;
        contract->embedded.entry.priceType = 8;
        contract->block.quotes = &contract->embedded.head;
      } else if (QvExgQuoteState* st = QvNewExgQuoteState(1)) {
        ReplaceQuotes(&contract->block, st, contract);
      }
    }
    if (w && !contract->block.lastTrade) contract->block.lastTrade = QvNewLastTradeState();
  }
  if (f & 4) {
    DecodeSymbolChange(ctx, lx, true);
    return;
  }
  if (!contract) return;
  if (!(s->flags & QvSOD_FLAG_SPIN_END_REPORTED) && (root->contractHint == 0 || root->contractHint > optionIndex))
    return;
  YarmicMessage* msg = BuildSymbolChangeMessage(s, QvSS_ADD);
  if (!msg) return;
  msg->coreHeader.pqvOptionHdr = QvCompleteOptionHeader(s, root, contract);
  msg->coreHeader.pqvStringSymbol = QvNameOf(root);
  msg->coreHeader.ListedExg = ctx->listedExchange;
  DeliverMessage(s, msg, nullptr);
}

void ReportDeletionCategory(QvSOD* s, const YarmicMessage* category) {
  if (!category || category->MessageType != QvMSG_CATEGORY) return;
  const YarmicCategory& c = category->coreData.Category;
  if (!c.pqvFields || c.NFields < 4) return;
  const QvCategoryField* f = c.pqvFields;
  auto word = [](const QvCategoryField& field, uint32_t* out) {
    // A 32-bit value: any field whose data is not a pointer.
    if (field.FieldType == QvCFT_STRINGZ || field.FieldType == QvCFT_QvSTRING) return false;
    *out = uint32_t(field.data.i32Bit);
    return true;
  };
  uint32_t day = 0, f3 = 0;
  if (!word(f[0], &day) || !word(f[3], &f3)) return;
  if (day != Today(s) || f3 != 0) return;
  if (f[1].FieldType != QvCFT_STRINGZ || !f[1].data.StringZ || f[1].data.StringZ[0] == '\0' ||
      f[1].data.StringZ[1] != 'D')
    return;
  YarmicMessage* msg = BuildSymbolChangeMessage(s, QvSS_DEL);
  if (!msg) return;
  msg->coreHeader.pqvStringSymbol = category->coreHeader.pqvStringSymbol;
  msg->coreHeader.pqvOptionHdr = category->coreHeader.pqvOptionHdr;
  msg->coreHeader.ListedExg = category->coreHeader.ListedExg;
  DeliverMessage(s, msg, nullptr);
}
