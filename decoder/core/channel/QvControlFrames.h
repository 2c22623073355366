// The control channel (channel 0): synchronisation frames with the 50 default table definitions,
// category definitions, string definitions and control items; the defined-string tables and the
// category definitions they fill; the state resets of a synchronisation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/core/channel/QvChannel.h"
#include "decoder/core/channel/QvSession.h"
#include "YarmicAPI.h"

constexpr uint32_t QV_NAME_LIMIT = 256;         // category and field names, info texts
constexpr uint32_t QV_TEXT_LIMIT = 1024;        // defined strings
constexpr uint32_t QV_STRING_ID_LIMIT = 65535;  // defined-string ids (Atom = id + 1 fits 16 bits)
constexpr uint32_t QV_FIELD_NAME_BUCKETS = 47;
// The day on which every synchronisation resets everything from 14:00 on (17 October 2008).
constexpr uint32_t QV_FULL_RESET_DAY = 45946;

// Control items of kind 0 (control items), 1 (category definitions), 2 (string definitions) and
// 3 (synchronisation); kinds 4 and above have no body.
enum : uint32_t {
  QV_CONTROL_ITEM = 0,
  QV_CONTROL_CATEGORY = 1,
  QV_CONTROL_STRING = 2,
  QV_CONTROL_SYNC = 3,
};

// ---------------------------------------------------------------------------------------------
// Records kept in the session.

// One field of a category definition.
struct QvCategoryFieldDef {
  const char* name;      // interned in the session's field-name set
  char* info;            // own text, may be null
  uint16_t stringTable;  // string-table id (low 8 bits of the value read)
  uint8_t decodeType;
  uint8_t fieldType;  // QvCFT_ value
  uint8_t set;        // set in the message being decoded
  uint8_t reserved[3];
  uint64_t value;  // last decoded value (the message layer's)
};

struct QvCategoryDef {
  QvString* name;              // Atom = the category id
  QvCategoryFieldDef* fields;  // fieldCount + 1 entries
  uint16_t fieldCount;
  uint8_t flag;
  uint8_t zero;
};

// A defined string: a stale flag, then the QvString (its text starts 14 bytes into the entry).
struct QvDefinedString {
  uint32_t stale;
  QvString str;  // variable length
};
static_assert(offsetof(QvDefinedString, str) + offsetof(QvString, String) == 14, "text after a 14-byte head");

struct QvStringTable {
  QvDefinedString** entries;
  uint32_t capacity;
  uint32_t stale;  // entries marked stale
};

// The interned field names: 47 buckets of text pointers.
struct QvFieldNameSet {
  struct Bucket {
    uint32_t count;
    uint32_t capacity;
    char** names;
  } buckets[QV_FIELD_NAME_BUCKETS];
  uint32_t total;
};

// ---------------------------------------------------------------------------------------------
// Control frames.

// Decodes a control frame's items. Returns 0 or the error code that ended it, | QV_FRAME_SYNC
// when it held a synchronisation.
uint32_t DecodeControlFrame(QvSOD* s, const uint8_t* payload, uint32_t bitCount);

// Field type of a category field by its decode type.
uint8_t QvFieldTypeOfDecodeType(uint32_t decodeType);
// Hash bucket of a field name (h = h * 33 + c over signed characters, mod 47).
uint32_t QvFieldNameBucket(const char* name);
// The interned copy of a field name (made when new); null when out of memory.
const char* QvInternFieldName(QvSOD* s, const char* name);

// Makes (or replaces) category definition `id` with `fieldCount` zeroed field definitions.
QvCategoryDef* CreateCategoryDefinition(QvSOD* s, uint32_t id, const char* name, uint32_t nameSize, uint32_t flag,
                                        uint32_t fieldCount);
inline QvCategoryDef* QvCategory(const QvSOD* s, uint32_t id) {
  return id < QvSOD_CATEGORY_DEFS ? static_cast<QvCategoryDef*>(s->categoryDefs[id]) : nullptr;
}

// Stores a defined string (the text and its length without the terminator).
void DefineString(QvSOD* s, uint32_t table, uint32_t id, const char* text, uint32_t length);
inline QvStringTable* QvStrings(const QvSOD* s, uint32_t table) {
  return table < QvSOD_STRING_TABLES ? static_cast<QvStringTable*>(s->definedStrings[table]) : nullptr;
}
// The text of a defined string of the tape, or null.
const char* QvTapeString(const QvSOD* s, uint32_t table, uint32_t id);
// The lookup of sYarmicGetDefinedString: the tape's tables with the library's fixed lists as
// fallbacks; null when there is no such text.
const char* QvLookupDefinedString(const QvSOD* s, int32_t table, int32_t id);

// State resets of a synchronisation.
void MarkAllSymbols(QvSOD* s);
void ResetSymbolStates(QvSOD* s, uint32_t flags);

// Releases everything the control layer keeps in the session: channel contexts, default tables,
// category definitions, defined strings and the field-name set.
void QvReleaseControlState(QvSOD* s);

// Saved states: moves the pointers inside the channel contexts (tables, extensions, the channel
// message's symbol, option header and market maker), category definitions, defined-string tables
// and the field-name set, after the session's own pointers to them were moved
// (QvSessionRelocate).
class QvRelocator;
void QvControlRelocate(QvSOD* s, QvRelocator& r);
