// Category messages: field decoding into the definition's field records and the message built
// from them.
#include "decoder/core/messages/QvCategories.h"

#include <cstring>
#include <new>

#include "decoder/runtime/QvCalendar.h"

namespace {

// Texts of category fields: a buffer sized to the text with its terminator rounded up to 256,
// replaced only when that size changes. The buffer's address is the field definition's `value`
// (decode type 3): releasing a definition frees it, and a saved state moves it with the field.
uint32_t TextClass(uint32_t bytes) { return (bytes + 255u) & ~255u; }

// The buffer's size is not stored; it is recomputed from the old text's length. This works because
// every buffer was sized by TextClass from the text it holds. For example, a 10-byte text and then
// a 200-byte text both round to 256, so the second is copied in place. A 300-byte text needs 512
// and gets a new buffer.
void StoreText(QvCategoryFieldDef& f, const char* text, uint32_t length) {
  // The field's value holds the buffer address as an integer; zero means the field has no buffer
  // yet.
  char* old = reinterpret_cast<char*>(static_cast<uintptr_t>(f.value));
  const uint32_t want = TextClass(length + 1);
  char* buffer = old;
  if (!old || TextClass(uint32_t(std::strlen(old)) + 1) != want) {
    buffer = new (std::nothrow) char[want];
    // If allocation fails, the field keeps its old buffer and text, and the frame fails with the
    // code-table memory event.
    if (!buffer) {
      QvShortOf("a category field's text");
      const uint64_t v[2] = {0, kCodeTableEventMemory};
      QvFrameFail(QvERROR_CODE_TABLE, 2, v);
      return;
    }
    // The old buffer is freed only after the new one exists, so a failed allocation never leaves
    // the field pointing at freed memory.
    delete[] old;
  }
  // The buffer holds at least length + 1 bytes, because want was rounded up from length + 1.
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  f.value = uint64_t(reinterpret_cast<uintptr_t>(buffer));
}

// Each decode type reads with its own model number. The raw result goes into f.value, and
// BuildCategoryMessage later converts it according to the field's fieldType. The set mark is
// raised after every decode type, including unknown ones that read nothing.
void DecodeField(ChannelContext* ctx, QvCategoryFieldDef& f) {
  switch (f.decodeType) {
    case 0: {
      const uint32_t v = QvReadValue(ctx, 43);
      // The price type is read only for a nonzero value; a zero value takes type 10 without
      // reading anything more.
      const uint32_t type = v != 0 ? QvReadValue(ctx, 42) : 10u;
      // The value goes in the low 32 bits and the type in bits 32 to 39, which is the layout the
      // QvCFT_PRICE case unpacks. For example, value 12345 with type 4 is stored as 12345 | (4 <<
      // 32).
      f.value = uint64_t(v) | (uint64_t(type & 0xFF) << 32);
      break;
    }
    case 1:
      f.value = QvReadValue(ctx, 44) & 0xFFFFu;
      break;
    case 2:
      f.value = QvReadValue(ctx, 45);
      break;
    case 3: {
      char text[QV_TEXT_LIMIT + 1];
      const uint32_t n = QvReadText(ctx, 49, text, QV_TEXT_LIMIT);
      // The text is stored only when the read succeeded, so a failed read leaves the field's
      // previous buffer and text in place.
      if (!QvFrameFailed(ctx)) StoreText(f, text, n);
      break;
    }
    case 4:
      f.value = QvReadValue(ctx, 46);
      break;
    case 5:
      f.value = QvReadValue(ctx, 47);
      break;
    case 6:
      f.value = QvReadValue(ctx, 48);
      break;
    case 7: {
      const uint64_t a = QvReadValue(ctx, 48);
      const uint64_t b = QvReadValue(ctx, 48);
      // The first read goes in the high half and the second in the low half. For example, reads 1
      // and 2 give 0x100000002.
      f.value = (a << 32) | b;
      break;
    }
    case 8:
    case 9:
    case 10:
      f.value = QvReadValue(ctx, 48);
      break;
    case 11: {
      const uint32_t v = QvReadValue(ctx, 47);
      // A nonzero value is offset and wrapped to 16 bits, while zero stays zero. For example, 1
      // gives 31778, and 40000 gives 71777 & 0xFFFF = 6241.
      f.value = v != 0 ? (v + 31777u) & 0xFFFFu : 0;
      break;
    }
    default:
      break;  // nothing to read
  }
  f.set = 1;
}

// Lowers every field's set mark, so values decoded for a dropped message are not built into the
// next one.
void ClearMarks(QvCategoryDef* def) {
  for (uint32_t k = 0; k < def->fieldCount; ++k) def->fields[k].set = 0;
}

}  // namespace

const QvCategoryField* QvCategoryFieldIf(const YarmicCategory* c, uint32_t k, uint8_t type) {
  // Returns null for a null category, a missing field array, or k at or past NFields. A field that
  // is unset or of another type also gives null.
  if (!c || !c->pqvFields || k >= c->NFields) return nullptr;
  const QvCategoryField* f = &c->pqvFields[k];
  return f->Set && f->FieldType == type ? f : nullptr;
}

// The fields are listed as a first index and then deltas, ending at a delta of 0. For example,
// with n = 5, a first index of 1 and deltas 2 and 0, fields 1 and 3 are decoded and the message is
// built. Returns true only when a message was built into ctx->message.
bool DecodeCategory(ChannelContext* ctx) {
  QvSOD* s = ctx->session;
  const uint32_t id = QvReadValue(ctx, 40);
  if (QvFrameFailed(ctx)) return false;
  QvCategoryDef* def = QvCategory(s, id);
  if (!def) {
    // Without its definition the message's fields cannot be read past: the frame ends here.
    const uint64_t v[2] = {id, 256};
    QvFrameFail(QvERROR_CATEGORY_MESSAGE, 2, v);
    return false;
  }
  const uint32_t n = def->fieldCount;
  // When the first index equals n, no field is read and the message is built from the marks
  // already left on the definition.
  uint64_t k = QvReadValue(ctx, 41);
  if (QvFrameFailed(ctx)) return false;
  if (k > n) {
    const uint64_t v[2] = {k, n};
    QvRaiseResumable(QvERROR_CATEGORY_MESSAGE, 2, v);
  }
  while (k < n) {
    DecodeField(ctx, def->fields[k]);
    const uint32_t d = QvReadValue(ctx, 41);
    if (QvFrameFailed(ctx)) return false;
    // A delta of 0 is the normal end of the field list.
    if (d == 0) break;
    if (d == n) return false;  // no message; the marks carry into the next message
    k += d;
    if (k >= n) {
      // The message is dropped; what it set is not carried into the next one.
      ClearMarks(def);
      const uint64_t v[2] = {k, n};
      QvRaiseResumable(QvERROR_CATEGORY_MESSAGE, 2, v);
      return false;
    }
  }
  if (QvFrameFailed(ctx)) return false;
  BuildCategoryMessage(s, &ctx->message, def);
  return true;
}

// Copies at most QvSOD_CATEGORY_FIELDS fields into the session's own categoryFields array,
// converting each raw value by its field type. The message points at that shared array, so the
// next category message built overwrites what this one shows.
void BuildCategoryMessage(QvSOD* s, YarmicMessage* msg, QvCategoryDef* def) {
  msg->MessageType = QvMSG_CATEGORY;
  YarmicCategory& c = msg->coreData.Category;
  c.pqvStringCategory = def->name;
  c.pqvFields = s->categoryFields;
  // Fields past the session's capacity are not shown, and their set marks are left raised.
  const uint32_t n =
      def->fieldCount <= uint32_t(QvSOD_CATEGORY_FIELDS) ? uint32_t(def->fieldCount) : uint32_t(QvSOD_CATEGORY_FIELDS);
  c.NFields = uint16_t(n);
  // The first category message built after the session's time of day passes 300000 ms dispatches
  // the symbol-spin complete status. The flag limits this to once per session.
  if (!(s->flags & QvSOD_FLAG_SPIN_END_REPORTED) && s->system.qvTime.MsOfDay > 300000) {
    s->flags |= QvSOD_FLAG_SPIN_END_REPORTED;
    QvStatusDispatch(s, QvCORESTATUS_SYMBOLSPIN, QvCSSYMBOLSPIN_COMPLETE, 0, true);
  }
  // d starts as the session date's DST indicator and is replaced by each nonzero date field. A
  // time field therefore uses the indicator of the nearest date field before it.
  uint8_t d = s->system.qvDate.DSTIndicator;
  // An unnamed definition takes id 0xFFFF, which fails the id <= 10 test, so none of its fields
  // are withheld.
  const uint32_t id = def->name ? def->name->Atom : 0xFFFFu;
  const bool permissionRange = s->permissionSetNumber >= 1486 && s->permissionSetNumber <= 2186;
  for (uint32_t k = 0; k < n; ++k) {
    QvCategoryFieldDef& fd = def->fields[k];
    QvCategoryField& m = s->categoryFields[k];
    // Empty texts are the session's own (a saved state holds no pointer into the library).
    m.FieldName = fd.name ? fd.name : s->emptyString.String;
    m.FieldInfo = fd.info ? fd.info : s->emptyString.String;
    m.Set = fd.set;
    m.FieldType = fd.fieldType;
    // Within the permission range, only the first five fields of categories 0 to 10 can be
    // withheld, each by its own setting. For example, id 2 and k 3 read builderSettings[13]. A
    // withheld field keeps Set = 1 with zeroed data, and its definition mark is not lowered.
    const bool withheld = permissionRange && fd.set && k <= 4 && id <= 10 && s->builderSettings[id * 5 + k] != 0;
    if (!fd.set || withheld) {
      std::memset(static_cast<void*>(&m.data), 0, sizeof m.data);
      // String fields get the empty string rather than null, so clients can always read their
      // text.
      if (m.FieldType == QvCFT_STRINGZ) m.data.StringZ = s->emptyString.String;
      continue;
    }
    // The mark is consumed here, so the next message shows only the fields it decodes again.
    fd.set = 0;
    const uint64_t v = fd.value;
    // Decode type 8 is a symbol reference built from the two fields already filled before it in
    // this loop: text at k - 2 and an exchange string index at k - 1. The value is the symbol
    // index plus one. If any part is missing, the field is shown as unset.
    if (fd.decodeType == 8) {
      std::memset(static_cast<void*>(&m.data), 0, sizeof m.data);
      QvString* ref = nullptr;
      if (k >= 2 && v != 0) {
        const QvCategoryField& text = s->categoryFields[k - 2];
        const QvCategoryField& exg = s->categoryFields[k - 1];
        const bool haveText = text.FieldType == QvCFT_STRINGZ && text.Set && text.data.StringZ && text.data.StringZ[0];
        const bool haveExg = (exg.FieldType == QvCFT_STRING_IDX || exg.FieldType == QvCFT_STRING_MAP) && exg.Set &&
                             exg.data.stringTableItem.idString != 0 &&
                             exg.data.stringTableItem.idString < QvSOD_LISTED_EXCHANGES;
        if (haveText && haveExg) {
          // Only an exchange that has a record already; none is made for a reference.
          if (QvListedExchange* lx = QvListed(s, exg.data.stringTableItem.idString)) {
            // DefineSymbol is given v - 1, so a value of 1 refers to symbol index 0.
            if (QvSymbolRecord* r = DefineSymbol(s, lx, uint32_t(v - 1), text.data.StringZ)) ref = QvNameOf(r);
          }
        }
      }
      if (ref)
        m.data.pqvString = ref;
      else
        m.Set = 0;
      continue;
    }
    switch (fd.fieldType) {
      case QvCFT_64BIT:
        std::memset(static_cast<void*>(&m.data), 0, sizeof m.data);
        m.data.i64Bit = int64_t(v);
        break;
      case QvCFT_STRINGZ: {
        std::memset(static_cast<void*>(&m.data), 0, sizeof m.data);
        const char* t = reinterpret_cast<const char*>(static_cast<uintptr_t>(v));
        m.data.StringZ = t ? t : s->emptyString.String;
        break;
      }
      case QvCFT_32BIT:
        std::memset(static_cast<void*>(&m.data), 0, sizeof m.data);
        m.data.i32Bit = int32_t(uint32_t(v));
        break;
      case QvCFT_PRICE:
        std::memset(static_cast<void*>(&m.data), 0, sizeof m.data);
        m.data.qvPrice.Price = int32_t(uint32_t(v));
        m.data.qvPrice.PriceType = uint8_t(v >> 32);
        break;
      // When the day is nonzero, the slot's data is not zeroed. The previous conversion is reused
      // when the day number is unchanged, and NDaysToDate runs only when it differs.
      case QvCFT_DATE: {
        const uint32_t day = uint32_t(v) & 0xFFFFu;
        if (day == 0) {
          std::memset(static_cast<void*>(&m.data), 0, sizeof m.data);
        } else {
          if (day != m.data.qvDate.NDays) {
            m.data.qvDate.NDays = day;
            NDaysToDate(day, &m.data.qvDate);
          }
          d = m.data.qvDate.DSTIndicator;
        }
        break;
      }
      case QvCFT_TIME: {
        std::memset(static_cast<void*>(&m.data), 0, sizeof m.data);
        const uint32_t t = uint32_t(v);
        QvTime& qt = m.data.qvTime;
        // A value up to 86400 is seconds; a larger one is milliseconds. For example, 34200 gives
        // 09:30:00 with MsOfDay 34200000. 34200500 gives the same clock fields with MsOfDay
        // 34200500, while Millisecond stays 0.
        const uint32_t sec = t <= 86400 ? t : t / 1000u;
        qt.MsOfDay = t <= 86400 ? t * 1000u : t;
        qt.Hour = uint8_t(sec / 3600u);
        qt.Minute = uint8_t((sec / 60u) % 60u);
        qt.Second = uint8_t(sec % 60u);
        qt.Millisecond = 0;
        qt.MsResolution = 1000;
        // The zone is -4 when d is 1, when d is 3 and the hour is past 1, or when d is 4 and the
        // hour is before 2; otherwise it is -5. For example, with d = 3, hour 1 gives -5 and hour
        // 2 gives -4.
        qt.TimeZone = int8_t((d == 1 || (d == 3 && qt.Hour > 1) || (d == 4 && qt.Hour < 2)) ? -4 : -5);
        break;
      }
      case QvCFT_STRING_IDX:
      case QvCFT_STRING_MAP:
        std::memset(static_cast<void*>(&m.data), 0, sizeof m.data);
        m.data.stringTableItem.ixTable = fd.stringTable;
        m.data.stringTableItem.idString = uint32_t(v);
        break;
      default:
        // Other field types keep whatever data the slot held before.
        break;  // left as it is
    }
  }
}
