// The pointers inside the records of the channel and control layers, moved when a saved state is
// loaded at another address (QvSessionRelocate moves the session's own pointers to them first).
// Counts are bounded before arrays are walked; the code tables' failure callback, a code pointer,
// is re-bound rather than moved.
#include "decoder/core/channel/QvChannel.h"
#include "decoder/core/channel/QvControlFrames.h"
#include "decoder/core/state/QvSaveState.h"

namespace {

bool TextFits(QvRelocator& r, const char* text) {
  if (text == nullptr) return true;
  while (r.Inside(text, 1)) {
    if (*text == '\0') return true;
    ++text;
  }
  r.Fail();
  return false;
}

void MoveTable(QvRelocator& r, CodeTable*& t) {
  if (!r.Move(t, sizeof(CodeTable)) || t == nullptr) return;
  if (!r.Move(t->symbols, sizeof(uint32_t) * uint64_t(t->capacity))) return;
  t->failure = &RaiseCodeTableError;
  r.Wrote(&t->failure, sizeof t->failure);
}

void MoveContext(QvSOD* s, QvRelocator& r, ChannelContext* ctx) {
  r.Wrote(ctx, sizeof *ctx);
  ctx->session = s;
  ctx->heap = s->heap;
  ctx->payload = nullptr;  // only meaningful while a frame is decoded
  for (CodeTable*& t : ctx->tables) MoveTable(r, t);
  r.Move(ctx->ext3, sizeof(Yarmic3Ext));
  ctx->message.pYarmic3Ext = ctx->ext3;
  if (r.Move(ctx->extension, sizeof(ChannelExtension)) && ctx->extension) {
    ChannelExtension* e = ctx->extension;
    MoveTable(r, e->condition);
    if (!r.Count(e->timeTables, QV_EXTENSION_TABLES)) return;
    for (CodeTable*& t : e->time) MoveTable(r, t);
  }
  // The message layer's pointers in the channel's record (records of the symbol tables).
  r.Move(ctx->message.coreHeader.pqvStringSymbol, sizeof(QvString));
  r.Move(ctx->message.coreHeader.pqvOptionHdr, sizeof(QvOptionHdr));
  r.Move(ctx->marketMaker, sizeof(QvString));
}

}  // namespace

void QvControlRelocate(QvSOD* s, QvRelocator& r) {
  for (void* p : s->channels) {
    if (!p) continue;
    if (!r.Holds<ChannelContext>(p)) {
      r.Fail();
      continue;
    }
    MoveContext(s, r, static_cast<ChannelContext*>(p));
  }
  if (s->defaultCodeTables && !r.Inside(s->defaultCodeTables, uint64_t(s->defaultCodeTablesSize) + 8)) r.Fail();

  for (void* p : s->categoryDefs) {
    if (!p) continue;
    if (!r.Holds<QvCategoryDef>(p)) {
      r.Fail();
      continue;
    }
    QvCategoryDef* d = static_cast<QvCategoryDef*>(p);
    r.Move(d->name, sizeof(QvString));
    if (!r.Count(d->fieldCount, QvSOD_CATEGORY_FIELDS)) continue;
    if (!r.Move(d->fields, sizeof(QvCategoryFieldDef) * (uint64_t(d->fieldCount) + 1)) || !d->fields) continue;
    for (uint32_t i = 0; i <= d->fieldCount; ++i) {
      QvCategoryFieldDef& f = d->fields[i];
      r.Move(f.name);
      TextFits(r, f.name);
      r.Move(f.info);
      TextFits(r, f.info);
      if (f.decodeType == 3 && f.value != 0) {
        // The last text of a text field lives in the heap and is addressed by the value word.
        char* text = reinterpret_cast<char*>(static_cast<uintptr_t>(f.value));
        r.Move(text);
        TextFits(r, text);
        f.value = uint64_t(reinterpret_cast<uintptr_t>(text));
        r.Wrote(&f.value, sizeof f.value);
      }
    }
  }

  for (uint32_t t = 0; t < QvSOD_STRING_TABLES; ++t) {
    void* p = s->definedStrings[t];
    if (!p) continue;
    if (!r.Holds<QvStringTable>(p)) {
      r.Fail();
      continue;
    }
    QvStringTable* table = static_cast<QvStringTable*>(p);
    if (!r.Count(table->stale, table->capacity)) continue;
    if (!r.Move(table->entries, sizeof(void*) * uint64_t(table->capacity)) || !table->entries) continue;
    for (uint32_t i = 0; i < table->capacity; ++i) {
      r.Move(table->entries[i], sizeof(QvDefinedString));
      if (table->entries[i]) TextFits(r, table->entries[i]->str.String);
    }
  }

  if (QvFieldNameSet* p = s->fieldNames) {
    if (!r.Holds<QvFieldNameSet>(p)) {
      r.Fail();
    } else {
      QvFieldNameSet* set = static_cast<QvFieldNameSet*>(p);
      for (QvFieldNameSet::Bucket& b : set->buckets) {
        if (!r.Count(b.count, b.capacity)) continue;
        if (!r.Move(b.names, sizeof(char*) * uint64_t(b.capacity)) || !b.names) continue;
        for (uint32_t i = 0; i < b.count; ++i) {
          r.Move(b.names[i]);
          TextFits(r, b.names[i]);
        }
      }
    }
  }
  if (s->timeSlotTable && !r.Inside(s->timeSlotTable, 128)) r.Fail();
}
