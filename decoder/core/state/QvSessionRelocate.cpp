// The list of every pointer the session keeps in its heap, moved when a saved state is loaded.
//
// A saved state is the session's heap mapped back, possibly at another address and always in a
// process where the library itself may lie elsewhere. So:
// - every pointer member of QvSOD, and every pointer inside the records the session owns, must
//   appear below: moved by the delta when it points into the heap, or re-bound when it points at
//   something outside it (the heap object, the thread's reader, the session's own members);
// - the persisted records hold no code pointers, vtables, standard containers or pointers into
//   the library's static data: the checks below refuse such a state (-5);
// - a count read from the image is bounded by its array's capacity before it is walked.
// Whoever adds a pointer member to QvSOD or to a record it owns adds its line here.
#include <cstring>
#include <initializer_list>
#include <new>

#include "decoder/core/channel/QvChannel.h"
#include "decoder/core/channel/QvControlFrames.h"
#include "decoder/core/state/QvSaveState.h"
#include "decoder/core/channel/QvSession.h"
#include "decoder/core/symbols/QvSymbolsInternal.h"

namespace {

// A QvString's text must end inside the heap.
bool StringFits(QvRelocator& r, const QvString* str) {
  if (str == nullptr) return true;
  const char* p = str->String;
  while (r.Inside(p, 1)) {
    if (*p == '\0') return true;
    ++p;
  }
  r.Fail();
  return false;
}

bool TextFits(QvRelocator& r, const char* text) {
  if (text == nullptr) return true;
  while (r.Inside(text, 1)) {
    if (*text == '\0') return true;
    ++text;
  }
  r.Fail();
  return false;
}

}  // namespace

bool QvSessionRelocate(QvSOD* s, QvRelocator& r) {
  // ---- counts and positions the decoder indexes with ----------------------------------------
  if (!r.Count(s->currentChannel, QvSOD_CHANNELS) || !r.Count(s->blockOffset, QV_TAPE_BLOCK_PAYLOAD)) return false;
  if (!r.Count(s->frames.CarryCount, QV_CARRY_BUFFER) || !r.Count(s->frames.CarryLength, QV_CARRY_BUFFER) ||
      !r.Count(s->frames.HeaderLength, QV_TAPE_HEADER_MAX) || !r.Count(s->frames.ChannelIdK, 24) ||
      !r.Count(s->frames.LengthK, 24))
    return false;
  if (!r.Count(s->tapeInfo.ChannelCount, 255) || !r.Count(s->tapeInfo.HeaderLength, QV_TAPE_HEADER_MAX)) return false;

  // ---- re-bound (they name things outside the heap, or the session's own members) ----------
  // heap, stc, readerRecord, callback, waitEvent, poolDecoderSlot, the system record's Module,
  // ThreadInstance, StatusDisplay, TapeDisplay, PermissionSet and pQvAStatus, and the status
  // message's symbol are set by the reattach (QvSessionReattach, below), never moved.

  // ---- moved ---------------------------------------------------------------------------------
  r.MoveAs<QvSessionBlock>(s->currentSymbol);  // a record, or a session block of one
  // Symbol tables: the listed-exchange records here, their inside in QvSymbolsRelocate (below).
  for (QvListedExchange*& p : s->listedExchanges) r.MoveAs<QvListedExchange>(p);
  // Option table: the slot array, each in-use slot's entry and the entry's four string pointers.
  if (!r.Count(s->optionSlots, QvSOD_OPTION_SLOTS) || !r.Count(s->optionInUse, s->optionSlots)) return false;
  if (s->optionTable != nullptr) {
    if (!r.Move(s->optionTable, sizeof(QvOptionHdr*) * static_cast<uint64_t>(s->optionSlots))) return false;
    for (uint32_t i = 0; i < s->optionSlots; ++i) {
      QvOptionHdr*& hdr = s->optionTable[i];
      if (r.Blank(&hdr, sizeof hdr) || hdr == nullptr) continue;  // a blank page holds only nulls
      if (!r.MoveAs<QvOptionHdr>(hdr)) return false;
      for (QvString** str :
           {&hdr->pqvsDateAndStrike, &hdr->pqvsUnderlying, &hdr->pqvsSeriesChain, &hdr->pqvsSpecialSettle}) {
        r.Move(*str, sizeof(QvString));
        StringFits(r, *str);
      }
    }
  }
  // Control layer: the pointers here, their inside in QvControlRelocate (below).
  for (ChannelContext*& p : s->channels) r.MoveAs<ChannelContext>(p);
  r.Move(s->atAt, sizeof(QvString));
  StringFits(r, s->atAt);
  for (QvStringTable*& p : s->definedStrings) r.MoveAs<QvStringTable>(p);
  for (QvCategoryDef*& p : s->categoryDefs) r.MoveAs<QvCategoryDef>(p);
  r.Move(s->timeSlotTable, 128);        // plain bytes
  r.Move(s->defaultConditionMap, 256);  // the shared trade-condition map (no pointers inside)
  r.Move(s->defaultCodeTables);
  for (QvCategoryField& f : s->categoryFields) {
    r.Move(f.FieldName);
    TextFits(r, f.FieldName);
    r.Move(f.FieldInfo);
    TextFits(r, f.FieldInfo);
    if (f.FieldType == QvCFT_STRINGZ) {
      r.Move(f.data.StringZ);
      TextFits(r, f.data.StringZ);
    } else if (f.FieldType == QvCFT_QvSTRING) {
      r.Move(f.data.pqvString, sizeof(QvString));
      StringFits(r, f.data.pqvString);
    }
  }
  r.MoveAs<QvFieldNameSet>(s->fieldNames);  // its buckets and names in QvControlRelocate
  // The three atom tables of the symbol tables; their buckets and items in QvSymbolsRelocate.
  for (qvsym::AtomTable*& t : s->atomTables) r.Move(t);
  // Inside the channel contexts, categories, defined strings and field names (QvControlRelocate.cpp).
  if (r.ok()) QvControlRelocate(s, r);
  // The status message: only its symbol (re-bound) is ever set; the rest must be empty.
  r.Move(s->statusMessage.coreHeader.pqvOptionHdr, sizeof(QvOptionHdr));
  r.Move(s->statusMessage.pYarmic3Ext, sizeof(Yarmic3Ext));
  // The symbol tables: what listedExchanges[], hashTables[1..3], defaultConditionMap reach, and
  // the symbol-change record (QvSymbols.cpp).
  if (r.ok()) QvSymbolsRelocate(s, r);
  return r.ok();
}

bool QvSessionReattach(QvSOD* s, QvNew* heap, QvSTC_Reader* stc, const uint32_t* controlFlags,
                       bool makeOptionTable) {
  YarmicSystem& sys = s->system;
  sys.Module = g_QvModuleValue;
  s->heap = heap;
  s->stc = stc;
  s->saveBuffer = nullptr;
  s->saveState = QvSAVE_IDLE;
  s->saveLength = 0;
  s->saveWritten = 0;
  s->stateFileName[0] = '\0';
  s->saveInCapture = 0;
  new (&s->waitEvent) QvLocalEvent();  // the saved one belonged to the saving process
  s->waitEvent.Create(true, false);
  s->saveFd = -1;
  s->inCallback = 0;
  if (controlFlags) {
    s->controlFlags = *controlFlags;
    s->localReader.controlFlags = *controlFlags;
  }
  s->poolDecoderSlot = nullptr;
  s->registryIndex = 0;
  s->callback = nullptr;
  s->readerRecord = &s->localReader;
  QvExceptionHandler::SetInCallbackFlag(QvExceptionHandler::GetThreadHandler(), &s->inCallback);
  if (makeOptionTable && s->optionTable == nullptr && !QvNewOptionTable(s)) return false;
  sys.pQvAStatus = nullptr;
  sys.ThreadInstance = s;
  sys.StatusDisplay = s->statusText;
  sys.TapeDisplay = s->tapeText;
  sys.PermissionSet = s->permissionText;
  s->statusText[sizeof s->statusText - 1] = '\0';
  s->tapeText[sizeof s->tapeText - 1] = '\0';
  s->permissionText[sizeof s->permissionText - 1] = '\0';
  s->tapePath[sizeof s->tapePath - 1] = '\0';
  s->feedName[sizeof s->feedName - 1] = '\0';
  s->statusMessage.coreHeader.pqvStringSymbol = &s->emptyString;
  s->statusMessage.MessageType = QvMSG_STATUS;
  s->currentChannel = s->currentChannel > QvSOD_CHANNELS ? QvSOD_CHANNELS : s->currentChannel;
  // What the saving run had lost stays lost here, and the resumed run says so: each channel an
  // error left out is reported again at its first frame, a heap that ran out before the save
  // (never written by this library: saves are refused then) at the first frame.
  for (uint8_t& c : s->frames.Suspended)
    if (c) c |= QV_SUSPENDED_CARRIED;
  if (s->controlSuspended) s->controlSuspended |= QV_SUSPENDED_CARRIED;
  if (s->heapExhausted) s->heapExhausted = 2;
  // No message is being built in any channel at the restart.
  for (void* p : s->channels) {
    if (ChannelContext* ctx = static_cast<ChannelContext*>(p)) {
      std::memset(static_cast<void*>(&ctx->message.coreData), 0, sizeof ctx->message.coreData);
      ctx->payload = nullptr;
    }
  }
  return true;
}
