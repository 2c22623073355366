// The control channel: synchronisation frames, category definitions, string definitions and
// control items; defined-string tables, category definitions and the interned field names.
//
// Value sums of the control channel: every number read through a code table joins the control
// context's value sum (category definitions, string definitions and control items alike); the
// characters of names and texts, plain bits (the string id's "next" bit) and the prefix codes of
// the synchronisation item (its count and V7 values, read before the control context exists) do
// not.
//
// Errors inside a control frame (a code-table failure, a read past the frame, a bad category
// definition) are reported once; the rest of the frame is skipped and the control channel is
// left out until the next synchronisation: its later frames are decoded only when they begin
// with a synchronisation item. Before the tape's first synchronisation there is no control
// context: items that need its tables are reported the same way and nothing is read with them.
#include "decoder/core/channel/QvControlFrames.h"

#include <cstring>
#include <new>

#include "decoder/core/tape/QvFrameStream.h"

namespace {

// ---- texts -----------------------------------------------------------------------------------

char* CopyText(const char* text, uint32_t length) {
  char* t = new (std::nothrow) char[length + 1];
  if (!t) {
    QvShortOf("a text of the control channel");
    return nullptr;
  }
  std::memcpy(t, text, length);
  t[length] = '\0';
  return t;
}

QvString* NewQvString(const char* text, uint32_t length, uint16_t atom) {
  const size_t size = offsetof(QvString, String) + length + 1;
  void* p = ::operator new(size < sizeof(QvString) ? sizeof(QvString) : size, std::nothrow);
  if (!p) {
    QvShortOf("a text of the control channel");
    return nullptr;
  }
  std::memset(p, 0, size < sizeof(QvString) ? sizeof(QvString) : size);
  QvString* q = static_cast<QvString*>(p);
  q->Atom = atom;
  std::memcpy(q->String, text, length);
  return q;
}

void FreeQvString(QvString* q) { ::operator delete(static_cast<void*>(q)); }

uint16_t AtomOf(uint64_t position) {
  return position + 1 >= QvATOM_MAX_16BIT ? QvATOM_MAX_16BIT : uint16_t(position + 1);
}

// ---- defined strings ---------------------------------------------------------------------------

QvDefinedString* NewEntry(const char* text, uint32_t length, uint64_t position) {
  size_t size = offsetof(QvDefinedString, str) + offsetof(QvString, String) + length + 1;
  if (size < sizeof(QvDefinedString)) size = sizeof(QvDefinedString);
  void* p = ::operator new(size, std::nothrow);
  if (!p) {
    QvShortOf("a defined string");
    return nullptr;
  }
  std::memset(p, 0, size);
  QvDefinedString* e = static_cast<QvDefinedString*>(p);
  e->str.Atom = AtomOf(position);
  std::memcpy(e->str.String, text, length);
  return e;
}

void FreeEntry(QvDefinedString* e) { ::operator delete(static_cast<void*>(e)); }

// Grows a table's array to at least n entries (new ones empty). False when out of memory.
bool GrowTo(QvStringTable* t, uint32_t n) {
  if (n <= t->capacity) return true;
  QvDefinedString** a = new (std::nothrow) QvDefinedString*[n];
  if (!a) {
    QvShortOf("a defined-string table");
    return false;
  }
  for (uint32_t i = 0; i < n; ++i) a[i] = i < t->capacity ? t->entries[i] : nullptr;
  delete[] t->entries;
  t->entries = a;
  t->capacity = n;
  return true;
}

bool EnsureSlot(QvStringTable* t, uint32_t id) {
  if (id < t->capacity) return true;
  const uint32_t want =
      t->capacity == 0 ? (id + 1 > 512 ? id + 1 : 512) : (id + 1 > t->capacity + 64 ? id + 1 : t->capacity + 64);
  return GrowTo(t, want);
}

void FreeStringTable(QvStringTable* t) {
  if (!t) return;
  for (uint32_t i = 0; i < t->capacity; ++i) FreeEntry(t->entries[i]);
  delete[] t->entries;
  delete t;
}

// ---- categories ------------------------------------------------------------------------------

void FreeCategoryFields(QvCategoryDef* d) {
  if (!d->fields) return;
  for (uint32_t i = 0; i <= d->fieldCount; ++i) {
    QvCategoryFieldDef& f = d->fields[i];
    delete[] f.info;
    // A text field (decode type 3) keeps its last text, owned by the field, in its value word.
    if (f.decodeType == 3) delete[] reinterpret_cast<char*>(static_cast<uintptr_t>(f.value));
    f.value = 0;
  }
  delete[] d->fields;
  d->fields = nullptr;
}

// Releases a definition; its name too unless `keepName`.
void FreeCategory(QvCategoryDef* d, bool keepName) {
  if (!d) return;
  FreeCategoryFields(d);
  if (!keepName) FreeQvString(d->name);
  delete d;
}

// ---- reads without a context -------------------------------------------------------------------

// ---- items -------------------------------------------------------------------------------------

// The synchronisation item; the position is kept in *p. Returns true when the tables were loaded.
bool ReadSyncFrame(QvSOD* s, const uint8_t* payload, uint32_t* p, uint32_t bitCount) {
  // n, then A and B, then n - 2 further values; A and B are read whatever n says. The count and
  // the values are read through a cursor with no value sum (there is no control context yet).
  ChannelContext cursor;
  std::memset(static_cast<void*>(&cursor), 0, sizeof cursor);
  cursor.payload = payload;
  cursor.bitCount = bitCount;
  cursor.session = s;
  cursor.bitPosition = *p;
  const uint32_t n = QvReadGamma(&cursor, 3);
  const uint32_t A = QvReadV7(&cursor);
  const uint32_t B = QvReadV7(&cursor);
  for (uint32_t i = 2; i < n && !QvFrameFailed(); ++i) (void)QvReadV7(&cursor);  // each takes 8 bits or more
  *p = cursor.bitPosition;
  if (QvFrameFailed()) return false;
  s->sigHiLoSecondsUnit = B;

  if (s->defaultCodeTables) {
    uint32_t flags;
    if (s->restartCode != 0) {
      // The tape is read again from its start after a callback restart: every channel starts over
      // and every per-symbol state is dropped and every symbol marked, as at the tape's start, so
      // that the second pass gives what the first gave (the restart code alone would keep the
      // exchange quotes and the late names of renamed symbols).
      FreeChannels(s);
      flags = s->restartCode | 0x0F;
    } else {
      QvStatusDispatch(s, QvCORESTATUS_SYNCHRONIZING, A, 0, true);
      FreeChannels(s);
      flags = A;
    }
    // The session date is the tape's date from its header.
    if (s->tapeDate == QV_FULL_RESET_DAY && s->system.qvTime.Hour >= 14) flags |= 15;
    if (flags & 1) MarkAllSymbols(s);
    if (flags & 0x0E) ResetSymbolStates(s, flags);
  } else {
    FreeChannels(s);  // channels set up from nothing (there is nothing to free on a sound tape)
  }
  s->restartCode = 0;

  ChannelContext* ctx = QvNewChannelContext(s, 0);
  if (!ctx) return false;
  // The definitions start at the next byte boundary; the pad bits are not looked at.
  const uint32_t start = (*p + 7u) & ~7u;
  if (start > bitCount) {
    QvFrameFailEnd(bitCount);
    FreeChannels(s);
    return false;
  }
  ctx->payload = payload;
  ctx->bitCount = bitCount;
  ctx->readableBytes = uint32_t((uint64_t(bitCount) + 7) / 8);
  ctx->bitPosition = start;
  if (!LoadChannelCodeTables(ctx, payload, &ctx->bitPosition, bitCount)) {
    // No usable defaults: every channel waits for the next synchronisation.
    FreeChannels(s);
    return false;
  }
  const uint32_t end = ctx->bitPosition;
  const uint32_t bytes = (end + 7u) / 8u - start / 8u;
  // Spare zero bytes behind the copy: readers may look a few bytes past the last definition.
  uint8_t* copy = new (std::nothrow) uint8_t[bytes + 8];
  if (!copy) {
    const uint64_t v[2] = {0, kCodeTableEventMemory};
    QvFrameFail(QvERROR_CODE_TABLE, 2, v);
    FreeChannels(s);
    return false;
  }
  std::memcpy(copy, payload + start / 8u, bytes);
  std::memset(copy + bytes, 0, 8);
  s->defaultCodeTables = copy;
  s->defaultCodeTablesSize = bytes;
  *p = end;
  return true;
}

void ReadCategoryDefinition(QvSOD* s, ChannelContext* ctx) {
  (void)QvReadValue(ctx, 46);
  const uint32_t id = QvReadValue(ctx, 40);
  if (QvFrameFailed()) return;
  if (id > 255) {
    const uint64_t v[2] = {id, 256};
    QvFrameFail(QvERROR_CATEGORY_DEFINITION, 2, v);
    return;
  }
  char name[QV_NAME_LIMIT + 1];
  const uint32_t nameSize = QvReadText(ctx, 49, name, QV_NAME_LIMIT);
  const uint32_t b = QvReadValue(ctx, 46);
  const uint32_t N = QvReadValue(ctx, 47) & 0xFFFFu;
  if (QvFrameFailed()) return;
  if (N > QvSOD_CATEGORY_FIELDS) {
    // Category messages are built in the session's field array of 128 entries.
    const uint64_t v[2] = {N, QvSOD_CATEGORY_FIELDS};
    QvFrameFail(QvERROR_CATEGORY_DEFINITION, 2, v);
    return;
  }
  QvCategoryDef* def = CreateCategoryDefinition(s, id, name, nameSize, b & 0xFF, N);
  if (!def) {
    const uint64_t v[2] = {0, kCodeTableEventMemory};
    QvFrameFail(QvERROR_CODE_TABLE, 2, v);
    return;
  }
  char text[QV_NAME_LIMIT + 1];
  for (uint32_t k = 0; k < N && !QvFrameFailed(); ++k) {
    QvCategoryFieldDef& f = def->fields[k];
    (void)QvReadText(ctx, 49, text, QV_NAME_LIMIT);
    f.name = QvInternFieldName(s, text);
    const uint32_t infoLength = QvReadText(ctx, 49, text, QV_NAME_LIMIT);
    f.info = CopyText(text, infoLength);
    f.decodeType = uint8_t(QvReadValue(ctx, 46));
    f.stringTable = uint16_t(QvReadValue(ctx, 47) & 0xFF);
    f.fieldType = QvFieldTypeOfDecodeType(f.decodeType);
    if (!QvFrameFailed() && (!f.name || !f.info)) {
      const uint64_t v[2] = {0, kCodeTableEventMemory};
      QvFrameFail(QvERROR_CODE_TABLE, 2, v);
    }
  }
  if (QvFrameFailed()) {
    // A definition cut short is not kept: its fields would name nothing.
    for (uint32_t i = 0; i < QvSOD_CATEGORY_DEFS; ++i) {
      if (s->categoryDefs[i] == def) {
        s->categoryDefs[i] = nullptr;
        FreeCategory(def, false);
        break;
      }
    }
  }
}

// Channel slots of the option feed's named channels (table 2 texts).
void RecordChannelSlot(QvSOD* s, uint32_t channel, const char* text, uint32_t length) {
  auto digit = [&](uint32_t i) -> int { return i < length && text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1; };
  int slot = -1;
  if (std::strncmp(text, "OPRA BBO", 8) == 0)
    slot = 1;
  else if (std::strncmp(text, "OPRA QTE", 8) == 0)
    slot = 10;
  else if (std::strncmp(text, "OPRA TRD", 8) == 0)
    slot = 0;
  else if (std::strncmp(text, "O.NBO", 5) == 0)
    slot = digit(6);
  else if (std::strncmp(text, "OFULL", 5) == 0 && digit(6) >= 0 && digit(7) >= 0)
    slot = 9 + 10 * digit(6) + digit(7);
  // Only digits make a slot, only slots 0 to 32 exist, and a slot holds a message channel id.
  if (slot >= 0 && slot <= 32 && channel >= 1 && channel < QvSOD_CHANNELS) s->specialChannels[slot] = uint8_t(channel);
}

void DecodeStringDefinition(QvSOD* s, ChannelContext* ctx) {
  const uint32_t table = QvReadValue(ctx, 47);
  const uint32_t next = QvReadBits(ctx, 1);
  const uint32_t id = next ? ctx->definedStringCounter + 1 : QvReadValue(ctx, 48);
  if (QvFrameFailed()) return;
  ctx->definedStringCounter = id;
  char* text = new (std::nothrow) char[QV_TEXT_LIMIT + 1];
  if (!text) {
    const uint64_t v[2] = {0, kCodeTableEventMemory};
    QvFrameFail(QvERROR_CODE_TABLE, 2, v);
    return;
  }
  const uint32_t length = QvReadText(ctx, 49, text, QV_TEXT_LIMIT);
  if (QvFrameFailed()) {
    delete[] text;
    return;
  }
  DefineString(s, table, id, text, length);
  if (table == QvST_PERMID) {
    RecordChannelSlot(s, id, text, length);
    if (id < QvSOD_CHANNELS) {
      if (ChannelContext* c = QvChannel(s, id)) {
        if (std::strncmp(text, "NQTV", 4) == 0 || std::strncmp(text, "COMEX", 5) == 0 ||
            std::strncmp(text, "NYMEX", 5) == 0 || std::strncmp(text, "CBOT", 4) == 0 ||
            std::strncmp(text, "CME", 3) == 0)
          c->depthOfBook = 1;
      }
    }
    if (s->formatVersion >= 0x20001 && id == 48 && (s->controlFlags & QvCF_EXCLUDE_OPRA)) {
      for (uint32_t i = 0; i <= 32; ++i) {
        const uint32_t c = s->specialChannels[i];
        if (c == 0 || c >= QvSOD_CHANNELS) continue;
        s->excludedChannels[c] = 1;
        QvReleaseChannel(s, c);
      }
    }
  }
  delete[] text;
  QvStatusDispatch(s, QvCORESTATUS_RUNNING, uint32_t(s->system.Status), uint32_t(s->system.StatusData), true);
}

// Reads `count` values with t48 into out (up to `room` kept); returns how many were read.
uint32_t ReadItemValues(ChannelContext* ctx, uint32_t count, uint32_t* out, uint32_t room) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t before = ctx->bitPosition;
    const uint32_t v = QvReadValue(ctx, 48);
    if (QvFrameFailed()) return i;
    if (i < room) out[i] = v;
    const CodeTable* t = ctx->tables[48];
    if (ctx->bitPosition == before && t && t->W == 0 && !t->repeat) {
      // A table of width 0 gives its front value without reading a bit: the remaining values are
      // all that value, and only their sum matters.
      const uint32_t rest = count - i - 1;
      ctx->valueSum += v * rest;
      for (uint32_t j = i + 1; j < room && j < count; ++j) out[j] = v;
      return count;
    }
  }
  return count;
}

uint32_t* ExchangeCount(QvSOD* s, uint32_t exchange, bool options, bool atSpin) {
  const QvChannelHooks& h = QvGetChannelHooks();
  if (!h.exchangeCounts || exchange >= QvSOD_LISTED_EXCHANGES) return nullptr;
  return h.exchangeCounts(s, exchange, options, atSpin);
}

void Spin(QvSOD* s, uint32_t exchange, bool options) {
  const QvChannelHooks& h = QvGetChannelHooks();
  if (h.spinExchange && exchange < QvSOD_LISTED_EXCHANGES) h.spinExchange(s, exchange, options);
}

void DecodeControlItem(QvSOD* s, ChannelContext* ctx) {
  const uint32_t type = QvReadValue(ctx, 47);
  (void)QvReadValue(ctx, 47);
  const uint32_t count = QvReadValue(ctx, 47);
  if (QvFrameFailed()) return;
  uint32_t v[128] = {};
  const uint32_t got = ReadItemValues(ctx, count, v, 128);
  if (QvFrameFailed()) return;
  switch (type) {
    case 0: {
      for (uint32_t i = 0; i < got && i < 32; ++i) s->strikeCodes[i] = uint8_t(v[i]);
      if (got == 7) s->strikeCodes[7] = 1;
      break;
    }
    case 1: {
      const bool options = v[0] != 0;
      const uint32_t spinExchange = v[1], target = v[2], n = v[3];
      if (spinExchange != 0) {
        uint32_t* recorded = ExchangeCount(s, spinExchange, options, true);
        uint32_t* hint = ExchangeCount(s, spinExchange, options, false);
        if (recorded && hint && *recorded != *hint) {
          Spin(s, spinExchange, options);
          *recorded = *hint;
        }
      } else if (!options || !(s->flags & QvSOD_FLAG_SPIN_START_REPORTED)) {
        s->flags |= QvSOD_FLAG_SPIN_START_REPORTED;
        QvStatusDispatch(s, QvCORESTATUS_SYMBOLSPIN, QvCSSYMBOLSPIN_STARTING, 0, true);
      }
      if (uint32_t* h = ExchangeCount(s, target, options, false)) *h = n;
      break;
    }
    case 2: {
      bool options = got >= 1 && v[0] != 0;
      const uint32_t exchange = got >= 2 ? v[1] : 0;
      if (got >= 2 && exchange == 10) {
        const uint32_t* roots = ExchangeCount(s, 10, true, false);
        if (roots && *roots) options = true;
      }
      Spin(s, exchange, options);
      bool report = !(s->flags & QvSOD_FLAG_SPIN_END_REPORTED);
      if (report && !options) report = s->permissionSetNumber != 0 && !(s->flags & QvSOD_FLAG_CHANNEL10_LISTED);
      if (report) {
        s->flags |= QvSOD_FLAG_SPIN_END_REPORTED;
        QvStatusDispatch(s, QvCORESTATUS_SYMBOLSPIN, QvCSSYMBOLSPIN_COMPLETE, 0, true);
      }
      break;
    }
    case 3: {
      uint8_t* table = new (std::nothrow) uint8_t[128];
      if (!table) {
        const uint64_t e[2] = {0, kCodeTableEventMemory};
        QvFrameFail(QvERROR_CODE_TABLE, 2, e);
        return;
      }
      std::memset(table, 0, 128);
      for (uint32_t i = 0; i < got && i < 128; ++i) table[i] = uint8_t(v[i]);
      delete[] s->timeSlotTable;
      s->timeSlotTable = table;
      break;
    }
    default:
      break;
  }
}

}  // namespace

// =============================================================================================
// Category definitions and field names

uint8_t QvFieldTypeOfDecodeType(uint32_t decodeType) {
  switch (decodeType) {
    case 0:
      return QvCFT_PRICE;
    case 1:
      return QvCFT_DATE;
    case 2:
      return QvCFT_TIME;
    case 3:
      return QvCFT_STRINGZ;
    case 4:
    case 5:
    case 6:
      return QvCFT_32BIT;
    case 7:
      return QvCFT_64BIT;
    case 8:
      return QvCFT_QvSTRING;
    case 9:
      return QvCFT_STRING_IDX;
    case 10:
      return QvCFT_STRING_MAP;
    default:
      return QvCFT_UNKNOWN;
  }
}

uint32_t QvFieldNameBucket(const char* name) {
  uint32_t h = 0;
  for (const char* c = name; *c; ++c) h = h * 33u + uint32_t(int32_t(static_cast<signed char>(*c)));
  return h % QV_FIELD_NAME_BUCKETS;
}

const char* QvInternFieldName(QvSOD* s, const char* name) {
  QvFieldNameSet* set = s->fieldNames;
  if (!set) {
    set = new (std::nothrow) QvFieldNameSet;
    if (!set) return nullptr;
    std::memset(static_cast<void*>(set), 0, sizeof *set);
    s->fieldNames = set;
  }
  QvFieldNameSet::Bucket& b = set->buckets[QvFieldNameBucket(name)];
  for (uint32_t i = 0; i < b.count; ++i)
    if (std::strcmp(b.names[i], name) == 0) return b.names[i];
  if (b.count == b.capacity) {
    char** grown = new (std::nothrow) char*[b.capacity + 1];
    if (!grown) return nullptr;
    for (uint32_t i = 0; i < b.count; ++i) grown[i] = b.names[i];
    delete[] b.names;
    b.names = grown;
    b.capacity += 1;
  }
  char* copy = CopyText(name, uint32_t(std::strlen(name)));
  if (!copy) return nullptr;
  b.names[b.count++] = copy;
  set->total++;
  return copy;
}

QvCategoryDef* CreateCategoryDefinition(QvSOD* s, uint32_t id, const char* name, uint32_t nameSize, uint32_t flag,
                                        uint32_t fieldCount) {
  if (id >= QvSOD_CATEGORY_DEFS || fieldCount > QvSOD_CATEGORY_FIELDS) return nullptr;
  char text[QV_NAME_LIMIT + 1];
  if (nameSize > QV_NAME_LIMIT) nameSize = QV_NAME_LIMIT;
  std::memcpy(text, name, nameSize);
  text[nameSize] = '\0';

  QvString* keptName = nullptr;
  QvCategoryDef* old = static_cast<QvCategoryDef*>(s->categoryDefs[id]);
  if (old) {
    s->categoryDefs[id] = nullptr;
    if (old->name && std::strcmp(old->name->String, text) == 0) {
      keptName = old->name;
      FreeCategory(old, true);
    } else {
      // Another name: the old definition moves out of the way, to the slot that holds the new
      // name (whose definition is released, its name kept) or to the lowest free slot.
      uint32_t found = QvSOD_CATEGORY_DEFS;
      for (uint32_t i = 0; i < QvSOD_CATEGORY_DEFS; ++i) {
        const QvCategoryDef* d = static_cast<const QvCategoryDef*>(s->categoryDefs[i]);
        if (d && d->name && std::strcmp(d->name->String, text) == 0) {
          found = i;
          break;
        }
      }
      if (found < QvSOD_CATEGORY_DEFS) {
        QvCategoryDef* there = static_cast<QvCategoryDef*>(s->categoryDefs[found]);
        keptName = there->name;
        FreeCategory(there, true);
        s->categoryDefs[found] = old;
      } else {
        uint32_t slot = QvSOD_CATEGORY_DEFS;
        for (uint32_t i = 1; i < QvSOD_CATEGORY_DEFS; ++i) {
          if (i != id && !s->categoryDefs[i]) {
            slot = i;
            break;
          }
        }
        if (slot == QvSOD_CATEGORY_DEFS && !s->categoryDefs[0] && id != 0) slot = 0;
        if (slot < QvSOD_CATEGORY_DEFS) {
          s->categoryDefs[slot] = old;
        } else {
          FreeCategory(old, false);  // no room anywhere: it is dropped rather than overwrite one
        }
      }
    }
  }
  QvCategoryDef* def = new (std::nothrow) QvCategoryDef;
  if (!def) {
    if (keptName) FreeQvString(keptName);
    return nullptr;
  }
  std::memset(static_cast<void*>(def), 0, sizeof *def);
  def->name = keptName ? keptName : NewQvString(text, nameSize, uint16_t(id));
  def->fields = new (std::nothrow) QvCategoryFieldDef[fieldCount + 1];
  if (!def->name || !def->fields) {
    FreeCategory(def, false);
    return nullptr;
  }
  std::memset(static_cast<void*>(def->fields), 0, sizeof(QvCategoryFieldDef) * (fieldCount + 1));
  def->fieldCount = uint16_t(fieldCount);
  def->flag = uint8_t(flag);
  s->categoryDefs[id] = def;
  return def;
}

// =============================================================================================
// Defined strings

void DefineString(QvSOD* s, uint32_t table, uint32_t id, const char* text, uint32_t length) {
  // Tables 0 to 63 exist; ids stay below 65,535 so that Atom = id + 1 fits (larger ids would also
  // size the arrays from the tape without bound).
  if (table >= QvSOD_STRING_TABLES || id >= QV_STRING_ID_LIMIT) return;
  QvStringTable* t = QvStrings(s, table);
  if (!t) {
    t = new (std::nothrow) QvStringTable;
    if (!t) return;
    std::memset(static_cast<void*>(t), 0, sizeof *t);
    s->definedStrings[table] = t;
    if (table == 1 && id == 1) {
      if (!GrowTo(t, 512)) return;
      if (QvDefinedString* e0 = NewEntry("", 0, 0)) {
        e0->str.Atom = 0;
        t->entries[0] = e0;
      }
    }
    if (!EnsureSlot(t, id)) return;
    t->entries[id] = NewEntry(text, length, id);
    s->definedStringCounts[table] = t->capacity;
    return;
  }
  if (table == 4 && id == 64 && length == 1 && text[0] == ' ') {
    text = "Undef64";
    length = 7;
  }
  if (t->stale == 0) {
    if (id < t->capacity && t->entries[id]) return;  // the first definition stands
    if (!EnsureSlot(t, id)) return;
    t->entries[id] = NewEntry(text, length, id);
    s->definedStringCounts[table] = t->capacity;
    return;
  }
  // Redefinition after a synchronisation marked the table stale.
  if (!EnsureSlot(t, id)) return;
  QvDefinedString* at = t->entries[id];
  if (at && std::strcmp(at->str.String, text) == 0) {
    if (at->stale) {
      at->stale = 0;
      t->stale--;
    }
    return;
  }
  for (uint32_t p = 0; p < t->capacity; ++p) {
    QvDefinedString* e = t->entries[p];
    if (p == id || !e || std::strcmp(e->str.String, text) != 0) continue;
    t->entries[p] = at;
    t->entries[id] = e;
    e->str.Atom = AtomOf(id);
    if (at) at->str.Atom = AtomOf(p);
    return;
  }
  QvDefinedString* fresh = NewEntry(text, length, id);
  if (!fresh) return;
  if (at) {
    uint32_t empty = t->capacity;
    for (uint32_t p = 0; p < t->capacity; ++p) {
      if (!t->entries[p] && p != id) {
        empty = p;
        break;
      }
    }
    if (empty == t->capacity && !GrowTo(t, t->capacity + 1)) {
      FreeEntry(fresh);
      return;
    }
    t->entries[empty] = at;
    at->str.Atom = AtomOf(empty);
  }
  t->entries[id] = fresh;
  s->definedStringCounts[table] = t->capacity;
}

const char* QvTapeString(const QvSOD* s, uint32_t table, uint32_t id) {
  const QvStringTable* t = QvStrings(s, table);
  if (!t || id >= t->capacity || !t->entries[id]) return nullptr;
  return t->entries[id]->str.String;
}

const char* QvLookupDefinedString(const QvSOD* s, int32_t table, int32_t id) {
  static const char* const kChangeType[] = {"Add", "Delete", "Modify"};
  static const char* const kBidTick[] = {"", "Up", "Down", "Not Available"};
  static const char* const kMMType[] = {"", "Regular", "Primary", "Passive"};
  static const char* const kMMQuoteType[] = {
      "", "Regular", "Passive", "SyndicateBid", "PreSyndicateBid", "PenaltyBid", "DeletePosition"};
  static const char* const kRefresh[] = {"NotRefresh", "ExgSourced", "Mismatch", "Synchronizing"};
  static const char* const kCycle[] = {"", "Jan", "Feb", "Mar", "Wk1", "Wk2", "Wk3", "Wk4", "Wk5", "Qtr"};
  static const char* const kVolume[] = {"Incremental", "NonIncremental", "TotalVolume", "TotalVolumeX100"};
  static const char* const kMatch[] = {"NoMatch", "AtBid", "AtAsk", "Inside", "BelowBid", "AboveAsk"};
  static const char* const kMatchFlags[] = {"Older Match", "Crossed"};
  static const char* const kSigHighLow[] = {"Even", "NewLow", "Low", "High", "NewHigh"};
  static const char* const kBboFlags[] = {"BidExg", "BidPrice", "BidSize", "", "AskExg", "AskPrice", "AskSize"};
  static const char* const kTradeCondFlags[] = {"NoLast", "NoHigh", "NoLow"};
  static const char* const kPriceFlags[] = {"SetLast",      "SetHigh",      "SetLow",    "SetOpen",
                                            "InsertRecord", "CancelRecord", "Settlement"};
  struct List {
    const char* const* words;
    uint32_t count;
  };
  const uint32_t fv = s->formatVersion;
  if (fv < 0x1000A) {
    if (table == 16) {
      static const char* const kOpra[] = {"COMP", "CBOE", "ISEX"};
      if (id >= 0 && id <= 2) return kOpra[id];
      return id < 0 ? nullptr : QvTapeString(s, 16, uint32_t(id));
    }
    if (table == 29) return id < 0 || id > 2 ? nullptr : QvTapeString(s, 16, uint32_t(id));
    if (table == 14) return nullptr;
  } else if (table == 16 && id == 7) {
    return "NQEX";
  }
  if (table < 2 || table > 63 || id < 0) return nullptr;
  if (const char* t = QvTapeString(s, uint32_t(table), uint32_t(id))) return t;
  const uint32_t i = uint32_t(id);
  if (table == QvST_CATEGORY) {
    const QvCategoryDef* d = QvCategory(s, i);
    return d && d->fieldCount > 0 && d->name ? d->name->String : nullptr;
  }
  if (table == 32) {
    static const char* const kTypes[26] = {" ",
                                           "Bond",
                                           "Currency",
                                           " ",
                                           "Equity",
                                           "Futures",
                                           " ",
                                           " ",
                                           "Index",
                                           " ",
                                           " ",
                                           " ",
                                           "MutualFund",
                                           " ",
                                           "Option",
                                           "FuturesOption",
                                           " ",
                                           "FuturesRoot",
                                           "SingleStockFutures",
                                           " ",
                                           " ",
                                           " ",
                                           " ",
                                           " ",
                                           " ",
                                           "Spread"};
    if (i >= 'a' && i <= 'z') return kTypes[i - 'a'];
    if (i >= 'A' && i <= 'Z') return kTypes[i - 'A'];
    return i < 26 ? kTypes[i] : nullptr;
  }
  List list{nullptr, 0};
  switch (table) {
    case 13:
      list = {kChangeType, 3};
      break;
    case 17:
      list = {kBidTick, 4};
      break;
    case 18:
      list = {kMMType, 4};
      break;
    case 19:
      list = {kMMQuoteType, 7};
      break;
    case 20:
      list = {kRefresh, 4};
      break;
    case 21:
      list = {kCycle, 10};
      break;
    case 22:
      list = {kVolume, 4};
      break;
    case 23:
      list = {kMatch, 6};
      break;
    case 24:
      list = {kMatchFlags, 2};
      break;
    case 25:
      list = {kSigHighLow, 5};
      break;
    case 26:
      list = {kBboFlags, 7};
      break;
    case 27:
      list = {kTradeCondFlags, 3};
      break;
    case 28:
      list = {kPriceFlags, 7};
      break;
    default:
      break;
  }
  return i < list.count ? list.words[i] : nullptr;
}

// =============================================================================================
// Synchronisation resets

void MarkAllSymbols(QvSOD* s) {
  for (uint32_t t = 0; t < QvSOD_STRING_TABLES; ++t) {
    QvStringTable* table = QvStrings(s, t);
    if (!table) continue;
    uint32_t n = 0;
    for (uint32_t i = 0; i < table->capacity; ++i) {
      if (table->entries[i]) {
        table->entries[i]->stale = 1;
        ++n;
      }
    }
    table->stale = n;
  }
  if (QvMarkSymbolsFn mark = QvGetChannelHooks().markSymbols) mark(s);
}

void ResetSymbolStates(QvSOD* s, uint32_t flags) {
  if (QvResetSymbolStatesFn reset = QvGetChannelHooks().resetSymbolStates) reset(s, flags);
}

// =============================================================================================
// Control frames

uint32_t DecodeControlFrame(QvSOD* s, const uint8_t* payload, uint32_t bitCount) {
  if (s->controlSuspended & QV_SUSPENDED_CARRIED) {
    s->controlSuspended &= uint8_t(~QV_SUSPENDED_CARRIED);
    QvReportCarriedSuspension(s, 0, s->controlSuspended);
  }
  QvDecodeScope scope;
  QvEnterScope(&scope, s, payload, bitCount);
  uint32_t sync = 0;
  uint32_t p = 0;
  if (ChannelContext* ctx0 = QvChannel(s, 0)) ctx0->unchecked = 0;
  if (s->controlSuspended) {
    // Left out since an error: only a frame that begins with a synchronisation is decoded.
    uint32_t q = 0, kind = 0;
    if (!CodeReadGamma(payload, &q, bitCount, 0, &kind) || kind != QV_CONTROL_SYNC) {
      if (ChannelContext* ctx0 = QvChannel(s, 0)) ctx0->unchecked = 1;
      QvLeaveScope(&scope);
      return 0;
    }
  }
  while (p < bitCount && !QvFrameFailed()) {
    uint32_t kind = 0;
    if (!CodeReadGamma(payload, &p, bitCount, 0, &kind)) {
      QvFrameFailEnd(bitCount);
      break;
    }
    if (kind == QV_CONTROL_SYNC) {
      if (ReadSyncFrame(s, payload, &p, bitCount)) {
        sync = QV_FRAME_SYNC;
        s->controlSuspended = 0;
      }
      continue;
    }
    if (kind > QV_CONTROL_SYNC) continue;  // no body
    ChannelContext* ctx = QvChannel(s, 0);
    if (!ctx) {
      const uint64_t v[2] = {0, kCodeTableEventNoModel};
      QvFrameFail(QvERROR_CODE_TABLE, 2, v);
      break;
    }
    ctx->payload = payload;
    ctx->bitCount = bitCount;
    ctx->readableBytes = uint32_t((uint64_t(bitCount) + 7) / 8);
    ctx->bitPosition = p;
    switch (kind) {
      case QV_CONTROL_ITEM:
        DecodeControlItem(s, ctx);
        break;
      case QV_CONTROL_CATEGORY:
        ReadCategoryDefinition(s, ctx);
        break;
      default:
        DecodeStringDefinition(s, ctx);
        break;
    }
    // The context may be gone (a string definition can leave channels out; never channel 0).
    if (QvChannel(s, 0) == ctx) p = ctx->bitPosition;
  }
  if (!QvFrameFailed() && p > bitCount) QvFrameFailEnd(p);
  QvLeaveScope(&scope);
  if (scope.failed) {
    s->controlSuspended = uint8_t(scope.failed & 0x7Fu ? scope.failed & 0x7Fu : uint32_t(QvERROR_CODE_TABLE));
    return sync | (scope.failed & 0xFFu);
  }
  return sync;
}

// =============================================================================================
// Release

void QvReleaseControlState(QvSOD* s) {
  FreeChannels(s);
  for (uint32_t i = 0; i < QvSOD_CATEGORY_DEFS; ++i) {
    FreeCategory(static_cast<QvCategoryDef*>(s->categoryDefs[i]), false);
    s->categoryDefs[i] = nullptr;
  }
  for (uint32_t t = 0; t < QvSOD_STRING_TABLES; ++t) {
    FreeStringTable(QvStrings(s, t));
    s->definedStrings[t] = nullptr;
    s->definedStringCounts[t] = 0;
  }
  if (QvFieldNameSet* set = s->fieldNames) {
    for (QvFieldNameSet::Bucket& b : set->buckets) {
      for (uint32_t i = 0; i < b.count; ++i) delete[] b.names[i];
      delete[] b.names;
    }
    delete set;
    s->fieldNames = nullptr;
  }
  delete[] s->timeSlotTable;
  s->timeSlotTable = nullptr;
  s->controlSuspended = 0;
}
