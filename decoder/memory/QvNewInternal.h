// Internal helpers of the QvNew units (not for callers outside decoder/memory).
#pragma once

#include "decoder/memory/QvNew.h"

// Source unit names the printers receive.
#define QVNEW_UNIT_CORE "QvNew"
#define QVNEW_UNIT_FIXED "QvNew_FixedPool"
#define QVNEW_UNIT_RANDOM "QvNew_RandomPool"
#define QVNEW_UNIT_STATE "QvNew_State"
#define QVNEW_UNIT_UTILS "QvNew_Utils"

// Reports through the heap's printers, only with TraceEnabled.
#define QVNEW_MSG(h, unit, ...)                                                                           \
  do {                                                                                                    \
    if ((h)->m_config.TraceEnabled && (h)->m_print != nullptr) (h)->m_print(unit, __LINE__, __VA_ARGS__); \
  } while (0)
#define QVNEW_ERR(h, unit, code)                                                                     \
  do {                                                                                               \
    if ((h)->m_config.TraceEnabled && (h)->m_error != nullptr) (h)->m_error(unit, __LINE__, (code)); \
  } while (0)
// Reports through a printer that may be null.
#define QVNEW_PRINT(printer, unit, ...)                               \
  do {                                                                \
    if ((printer) != nullptr) (printer)(unit, __LINE__, __VA_ARGS__); \
  } while (0)

namespace qvnew_detail {

// Holds the heap's spin lock for a scope when the heap is multi-threaded.
class LockGuard {
 public:
  explicit LockGuard(QvNew* h) : h_(h), locked_(h->m_config.MultiThreaded != 0) {
    if (locked_) h_->Lock();
  }
  ~LockGuard() {
    if (locked_) h_->Unlock();
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  QvNew* h_;
  bool locked_;
};

// The heap's message printer when TraceEnabled is on, else null.
inline QvNewMessagePrinter TracePrinter(const QvNew* h) { return h->m_config.TraceEnabled ? h->m_print : nullptr; }

inline uint64_t RoundUp(uint64_t v, uint64_t multiple) { return (v + multiple - 1) / multiple * multiple; }

// The operations below expect the caller to hold the heap's lock (when it has one).
void* AllocLocked(QvNew* h, uint64_t n);
uint64_t FreeLocked(QvNew* h, void* p);
void* AllocRandomStage(QvNew* h, uint64_t s);
// zeroFill false: the blocks are about to be unmapped with the whole range (Shutdown).
void ReleaseFixedPoolLocked(QvNew* h, uint32_t slot, bool zeroFill = true);
uint32_t ReleaseRandomPoolLocked(QvNew* h, uint32_t index, bool zeroFill = true);
// Uncommits the run at address, zeroing its first zeroBytes bytes (all of it for ~0): callers
// that know the rest was never written since it was committed pass less.
inline constexpr uint64_t kZeroWholeRun = ~(uint64_t)0;
uint32_t UncommitRun(QvNew* h, void* address, uint64_t zeroBytes);
uint32_t UncommitPoolRun(QvNew* h, uint8_t kind, uint32_t pool, uint64_t zeroBytes);
void ReclaimFixedTails(QvNew* h, uint32_t wanted);
// Every live random pool is in records 0 .. m_randomPoolsAllocated - 1.
inline bool RandomRecordsValid(const QvNew* h) { return h->m_random != nullptr; }
// Applies the releases that other threads queued for this heap (the caller owns the heap).
uint32_t DrainRemoteLocked(QvNew* h, bool discard);

}  // namespace qvnew_detail
