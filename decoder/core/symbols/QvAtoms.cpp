// Interned strings: the atom tables and "@@".
#include "decoder/core/symbols/QvSymbolsInternal.h"

using namespace qvsym;

// =============================================================================================
// Interning

uint32_t QvAtomHash(const char* text) {
  // Multiply-by-33 hash over the bytes, each taken as a signed char and wrapping in 32 bits: "AB"
  // gives (0*33+65)*33+66 = 2211.
  uint32_t h = 0;
  for (const char* p = text; *p; ++p) h = h * 33u + uint32_t(int32_t(static_cast<signed char>(*p)));
  return h;
}

QvString* InternString(QvSOD* s, uint32_t table, const char* text) {
  if (!text) return nullptr;
  AtomTable* t = Atoms(s, table, true);
  if (!t) return nullptr;
  // Text longer than QV_TEXT_LIMIT_ATOMS is cut to that many bytes, so two texts sharing that
  // prefix intern to one atom.
  const size_t length = strnlen(text, QV_TEXT_LIMIT_ATOMS);
  char cut[QV_TEXT_LIMIT_ATOMS + 1];
  std::memcpy(cut, text, length);
  cut[length] = '\0';
  AtomBucket& b = t->buckets[QvAtomHash(cut) % t->bucketCount];
  for (uint32_t i = 0; i < b.used; ++i)
    if (std::strcmp(b.items[i]->String, cut) == 0) return b.items[i];
  // A full bucket grows to firstCapacity when it has no array yet, or else by growth. If the
  // allocation fails, null is returned and the bucket is left as it was.
  if (b.used == b.capacity) {
    const uint32_t cap = b.capacity ? b.capacity + t->growth : t->firstCapacity;
    QvString** items = ZeroN<QvString*>(cap);
    if (!items) return nullptr;
    if (b.items) {
      std::memcpy(static_cast<void*>(items), b.items, sizeof(QvString*) * b.used);
      Free(b.items);
    }
    b.items = items;
    b.capacity = cap;
  }
  // The string is made with the table's count plus one, so a table's first atom gets 1.
  QvString* str = NewTaggedString(QvKIND_ATOM, cut, length, t->entries + 1);
  if (!str) return nullptr;
  b.items[b.used++] = str;
  ++t->entries;
  return str;
}

QvString* QvAtAt(QvSOD* s) {
  // Made once, on the first call, and then kept in the session.
  if (!s->atAt) s->atAt = NewTaggedString(QvKIND_ATAT, "@@", 2, 0);
  return s->atAt;
}
