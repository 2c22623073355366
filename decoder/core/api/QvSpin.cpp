// Symbol spins: one QvMSG_SYMBOLSPIN message per symbol (or option contract) of a listed
// exchange, delivered to the run's current callback on the run's thread.
#include <cstring>

#include "decoder/core/channel/QvChannel.h"
#include "decoder/core/api/QvServices.h"
#include "decoder/core/symbols/QvSymbols.h"
#include "decoder/runtime/QvCalendar.h"
#include "decoder/platform/QvException.h"

namespace {

void StartMessage(const QvSOD* s, YarmicMessage* m, uint32_t exchange, uint32_t spinID) {
  // The message is cleared so that fields the spin never sets read 0; the timestamp is the run's
  // current time.
  std::memset(static_cast<void*>(m), 0, sizeof *m);
  m->MessageType = QvMSG_SYMBOLSPIN;
  m->coreHeader.ListedExg = uint16_t(exchange);
  m->coreHeader.qvExgTimestamp = s->system.qvTime;
  m->coreData.SymbolSpin.SpinID = spinID;
}

// Calls the callback for one spun record; returns its result.
int Deliver(QvSOD* s, const YarmicMessage* m, QvSessionBlock* record, uint32_t atom) {
  // While the callback runs, QvSymbolAtom32 answers the atom and null-symbol state queries read
  // this record. Only currentSymbol is reset afterwards.
  s->atomOverride = atom;
  s->currentSymbol = record;
  const int result = QvCallUserCallback(s, m);
  s->currentSymbol = nullptr;
  return result;
}

int32_t SpinSymbols(QvSOD* s, const QvListedExchange* lx, uint32_t exchange, uint32_t spinID) {
  YarmicMessage m;
  StartMessage(s, &m, exchange, spinID);
  YarmicSymbolSpin& spin = m.coreData.SymbolSpin;
  YarmicHeader& h = m.coreHeader;
  // IterLimit is part of the message the callback sees.
  spin.IterLimit = lx->symbols.total;
  uint32_t lastKey = 0;
  bool haveDate = false;
  bool any = false;
  int result = 0;
  // The limit is read back every round (a callback may change it) but never past the table, nor
  // past its reach (no record was ever made beyond it).
  for (uint32_t k = 0; k < spin.IterLimit && k < lx->symbols.total && k < lx->symbols.reach;) {
    QvSymbolRecord* r = QvUsedSymbol(lx, k);
    if (!r) {
      ++k;
      continue;
    }
    any = true;
    h.pqvStringSymbol = QvNameOf(r);
    h.pqvOptionHdr = nullptr;
    // The key's low byte is the session id and the bits above it are a day number; the pending
    // flag is masked off first.
    const uint32_t key = r->block.key & ~QV_PENDING;
    h.SessionID = uint8_t(key & 0xFFu);
    // Key 0 takes the run's own session date and clears haveDate, so the next non-zero key
    // computes its date afresh.
    if (key == 0) {
      h.qvSessionDate = s->system.qvDate;
      haveDate = false;
    } else if (!haveDate || key >> 8 != lastKey >> 8) {
      std::memset(&h.qvSessionDate, 0, sizeof h.qvSessionDate);
      h.qvSessionDate.NDays = key >> 8;
      NDaysToDate(h.qvSessionDate.NDays, &h.qvSessionDate);
      haveDate = true;
    }
    lastKey = key;
    spin.IterCount = k;
    result = Deliver(s, &m, &r->block, k + 1);
    // A restart begins again from the first slot; the cached date is kept.
    if (result == QvCALLBACKRETURN_RESTART) {
      k = 0;
      continue;
    }
    // A result of 1 ends the whole spin at once.
    if (result == 1) return 1;
    ++k;
  }
  // The result is the last callback's, or -7 when no used record was found.
  return any ? result : QvAPIERR_NOSYMBOLS_FOR_LSTEXG;
}

int32_t SpinOptions(QvSOD* s, const QvListedExchange* lx, uint32_t exchange, uint32_t spinID) {
  YarmicMessage m;
  StartMessage(s, &m, exchange, spinID);
  YarmicSymbolSpin& spin = m.coreData.SymbolSpin;
  YarmicHeader& h = m.coreHeader;
  // One session date, the run's own, serves every contract.
  h.qvSessionDate = s->system.qvDate;
  spin.IterLimit = lx->roots.total;
  bool any = false;
  int result = 0;
  uint32_t k = 0;
  while (k < spin.IterLimit && k < lx->roots.total && k < lx->roots.reach) {
    QvOptionRoot* root = QvUsedRoot(lx, k);
    if (!root || root->contracts.total == 0) {
      ++k;
      continue;
    }
    h.pqvStringSymbol = QvNameOf(root);
    spin.IterCount = k;
    spin.SubIterLimit = root->contracts.total;
    bool restart = false;
    for (uint32_t j = 0; j < spin.SubIterLimit && j < root->contracts.total && j < root->contracts.reach; ++j) {
      QvOptionContract* c = QvUsedContract(root, j);
      if (!c) continue;
      any = true;
      // Every contract of one root is delivered with atom k + 1, the root's index plus one.
      h.pqvOptionHdr = QvCompleteOptionHeader(s, root, c);
      spin.SubIterCount = j;
      result = Deliver(s, &m, &c->block, k + 1);
      if (result == 1) return 1;
      if (result == QvCALLBACKRETURN_RESTART) {
        restart = true;
        break;
      }
    }
    // A restart returns to the first root; otherwise the spin moves to the next root.
    k = restart ? 0 : k + 1;
  }
  return any ? result : QvAPIERR_NOSYMBOLS_FOR_LSTEXG;
}

// The decoder's own spins (control items), id 0, through the run's callback.
void OwnSpin(QvSOD* s, uint32_t exchange, bool options) {
  // The run's atom and current record are saved and then put back, so a spin the decoder runs for
  // itself leaves the run's state as it found it.
  const uint32_t atom = s->atomOverride;
  QvSessionBlock* current = s->currentSymbol;
  (void)QvSpinExchange(s, exchange, options, 0);
  s->atomOverride = atom;
  s->currentSymbol = current;
}

}  // namespace

int32_t QvSpinExchange(QvSOD* s, uint32_t listedExg, bool options, uint32_t spinID) {
  const QvListedExchange* lx = QvListed(s, listedExg);
  if (!lx) return QvAPIERR_NOLISTED_EXG;
  return options ? SpinOptions(s, lx, listedExg, spinID) : SpinSymbols(s, lx, listedExg, spinID);
}

int32_t QvSpinAllExchanges(QvSOD* s, bool options, uint32_t spinID) {
  for (uint32_t e = 0; e < QvSOD_LISTED_EXCHANGES; ++e) {
    const int32_t r = QvSpinExchange(s, e, options, spinID);
    // The search stops at the first exchange whose spin returned 1.
    if (r != 1) continue;  // -6 and -7 skip the exchange
    if (spinID != 0) return 1;
    // A stop during the decoder's own spin, id 0, is raised as decoder error QvERROR_STOP instead
    // of being returned.
    QvExceptionHandler::RaiseError(QvExceptionHandler::GetThreadHandler(), QvERROR_STOP, 0);
    return 1;
  }
  return 0;
}

int32_t QvSpinSymbols(QvSOD* s, uint32_t listedExg, uint32_t controlFlags, uint32_t spinID) {
  const bool options = (controlFlags & 0xFFu) != 0;
  if (listedExg == QvSPIN_ALL_EXGS) return QvSpinAllExchanges(s, options, spinID);
  return QvSpinExchange(s, listedExg, options, spinID);
}

void QvInstallSpinHook() {
  QvChannelHooks h = QvGetChannelHooks();
  h.spinExchange = &OwnSpin;
  QvSetChannelHooks(h);
}

namespace {
// This initializer runs during static initialization of this unit, so the hook is in place before
// any run starts.
const bool g_spinHookInstalled = (QvInstallSpinHook(), true);
}  // namespace
