// Saved states: the sYarmicSaveState back end, the save step of the tape loops, and resuming a
// run from a saved-state file.
//
// Saved-state file (little-endian):
//   0   u32  magic 0xFEEDC02E
//   4   u32  header size, 20 (the heap image starts here)
//   8   u32  tape date (day number)
//   12  u32  decoder clock at the capture (MsOfDay)
//   16  u32  permission-set number
//   20       heap image (QvNewState.h) whose caller value is the session's address
//   end - 4  u32  CRC-32 of every byte before it (a file damaged after it was written is refused)
//
// A save is written to a partial file of its own beside the final name ("<name>.<pid>.part", or
// "<name>.<pid>.<n>.part" when that name stands already; shortened when its last part would be
// longer than the folder takes, QvSaveTarget.h), created new so that nothing standing
// there is ever written through, and renamed over the final name only when every byte is out, so
// a file at the final name is always whole; before it starts, a save removes the partial files of
// its name that their writers left behind (QvSaveTarget.h). A save ends with exactly one report
// after its CAPTURE: COMPLETE when the file is whole under its name, or its error code
// (QvCSSAVESTATE_ERR_*), with nothing left behind; the run goes on. A cancelled save ends with
// COMPLETE and no file. A request the run never reached a block's end for (it stopped first) is
// never taken: it ends with an ERROR status and ERR_CREATEFILE (QvSaveTurn.h).
//
// The state keeps the tape's absolute path (noted when the run opened the tape), and a save
// never writes over the running tape: a request that names it (by file identity: the same path,
// a hard or symbolic link) is refused with -2 and an ERROR status at the next save step. A name
// that is the tape or a folder (or a link to one) by the time of the capture, or of the final
// rename, is refused there: an ERROR status that says why, then ERR_CREATEFILE (-1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>

#include "decoder/core/state/QvSaveTurn.h"
#include "decoder/memory/QvNewState.h"

struct QvSOD;
class QvNew;
class QvRelocator;
class QvSTC_Reader;

inline constexpr uint32_t QvSTATE_MAGIC = 0xFEEDC02Eu;
inline constexpr uint32_t QvSTATE_HEADER_SIZE = 20;
inline constexpr uint32_t QvSTATE_TRAILER_SIZE = 4;

// Save states of the session.
enum : int32_t {
  QvSAVE_IDLE = 0,
  QvSAVE_WRITING = 1,  // the snapshot exists and the file is open
  QvSAVE_FINISH = 2,   // close, release, report COMPLETE at the next step
  QvSAVE_REQUESTED_ONEPASS = 3,
  QvSAVE_REQUESTED_GRADUAL = 4,
};

// sYarmicSaveState's back end on the calling thread's session: 0, -12 while a save is requested
// or under way, -2 for a null name (unless cancelling) or a name of 260 characters or more (that
// one with an ERROR status at the next save step, QvSaveRefuseLongName).
int QvSaveStateRequest(QvSOD* s, const char* name, uint32_t controlFlags);

// Notes the run's tape file (its path taken against the current folder) as the run opens it:
// its identity, which no save may write over, and its absolute path, which a state keeps. Runs
// without a tape path (live runs) note nothing.
void QvSaveNoteTape(QvSOD* s);

// The save step at its turn (QvSaveTurn.h): after every block, and once at the end of the run,
// where a save under way is finished in one pass and a request not yet captured is taken only
// when the run stands at its tape's end, else ended without a file. Status reports may leave by a
// raise (a callback stop); no lock is held across them.
void QvSaveStep(QvSOD* s, QvSaveTurn turn);

// Layout fingerprint of this build's session (version and record sizes of this very build).
uint64_t QvSessionLayoutFingerprint();
// What every build's fingerprint is made of: the library's version, the sizes of the session, of
// YarmicSystem and of YarmicMessage, the sizes of the build's own records in the image
// (`records`), the session's offsets of its system record and status message, the sizes in
// `trailing`, and the build's own stamp (images do not cross builds: `__DATE__ " " __TIME__` of
// the file that defines the build's fingerprint).
uint64_t QvSessionFingerprint(std::initializer_list<size_t> records, std::initializer_list<size_t> trailing,
                              const char* stamp);

// The steps of a layout fingerprint: FNV-1a over the bytes of each value mixed in, from the basis.
inline constexpr uint64_t kQvFingerprintBasis = 14695981039346656037ull;
template <class T>
void QvFingerprintMix(uint64_t& h, const T& v) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&v);
  for (size_t i = 0; i < sizeof v; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
}

// Loads the saved-state file `path` into a new heap (installed as g_QvNew) and reattaches the
// session: 0 with *out set, else QvAPIERR_INITIALIZE_MEMORY_FAILED (-5) with nothing left behind.
// wanted: the preferred heap address (pMemoryAddr), 0 for the saved one.
int QvResumeSession(const char* path, uint64_t wanted, uint32_t controlFlags, int32_t userData, QvSOD** out,
                    uint64_t* fileLength, int64_t* delta);

// Moves every pointer the session keeps by the relocator's delta and checks that each lands in
// the heap (QvSessionRelocate.cpp holds the list). False when one does not.
bool QvSessionRelocate(QvSOD* s, QvRelocator& r);

// Reattaches a loaded and relocated session to this thread, run and process: heap and stc are
// this process's heap and tape-cache reader (null where the platform sets none), controlFlags the
// run's control flags (null keeps the saved ones), and makeOptionTable makes the option table of a
// session saved without one (false where the caller made it already). False only when that table
// cannot be made; the session is then left half reattached and must be dropped.
bool QvSessionReattach(QvSOD* s, QvNew* heap, QvSTC_Reader* stc, const uint32_t* controlFlags,
                       bool makeOptionTable);

// Saved states: moves every pointer of the symbol tables (listed exchanges, their records,
// chains, states, books, roots, contracts, option headers' strings, the atom tables, the scratch
// records). False when one lands outside the heap. QvSessionRelocate calls it after it has moved
// the session's own members (listedExchanges[], atomTables[], defaultConditionMap, optionTable
// with the headers and their strings): this walks what those pointers reach.
bool QvSymbolsRelocate(QvSOD* s, QvRelocator& r);

// The relocation of a loaded session: moves pointers by delta and checks them against the heap's
// new range. A pointer outside it (a pointer into static data, a stale or hostile value) marks
// the load as failed and is cleared.
class QvRelocator {
 public:
  // alignCap: the most alignment the heap guarantees any record (the Windows arena places fixed
  // items at multiples of their size, so a record there may be only 2-aligned); a record is
  // checked for the lesser of its own alignment and the cap.
  QvRelocator(int64_t delta, const uint8_t* low, const uint8_t* high, uint64_t alignCap = 4096)
      : delta_(delta), low_(low), high_(high), alignCap_(alignCap ? alignCap : 1) {}
  int64_t delta() const { return delta_; }
  bool ok() const { return ok_; }
  void Fail() { ok_ = false; }

  // The pages the load left blank (QvNewBlankPages); without them every record is walked.
  void UseBlankPages(QvNewBlankPages* blank) { blank_ = blank; }
  // True when the record of `bytes` bytes at q (already moved) lies wholly in blank pages: it
  // reads as zero, so it holds no pointer and no count, and walking it would only fault its pages
  // in. A move never makes a page non-blank (it rewrites only a pointer that was not null), so
  // every other write into the heap made before the walk is over goes through Wrote.
  bool Blank(const void* q, uint64_t bytes) const { return blank_ != nullptr && blank_->Holds(q, bytes); }
  // The bytes of [q, q + bytes) in front of the first page boundary inside it (bytes when it
  // crosses none, or without blank pages).
  uint64_t PageSplit(const void* q, uint64_t bytes) const {
    if (blank_ == nullptr) return bytes;
    const uint64_t page = blank_->PageSize();
    const uint64_t room = page - (reinterpret_cast<uintptr_t>(q) & (page - 1));
    return room < bytes ? room : bytes;
  }
  void Wrote(const void* q, uint64_t bytes) {
    if (blank_ != nullptr) blank_->Mark(q, bytes);
  }

  // Moves p (when not null); true when it now points at `bytes` bytes inside the range, aligned
  // for its type. A null pointer is left alone (not written).
  template <class T>
  bool Move(T*& p, uint64_t bytes = 1) {
    if (p == nullptr) return true;
    const uint8_t* q = reinterpret_cast<const uint8_t*>(p) + delta_;
    if (!Inside(q, bytes) || !Aligned<T>(q)) {
      p = nullptr;
      ok_ = false;
      return false;
    }
    p = reinterpret_cast<T*>(const_cast<uint8_t*>(q));
    return true;
  }
  // Moves a pointer that addresses a record of type R (a pointer kept untyped, or one whose own
  // type is less aligned than what lies behind it): inside the range with `bytes` behind it and
  // aligned for R.
  template <class R, class T>
  bool MoveAs(T*& p, uint64_t bytes = sizeof(R)) {
    if (p == nullptr) return true;
    if (!Move(p, bytes)) return false;
    if (Aligned<R>(p)) return true;
    p = nullptr;
    ok_ = false;
    return false;
  }
  // True when q (already moved) addresses a record of type R inside the range, aligned for it.
  template <class R>
  bool Holds(const void* q, uint64_t bytes = sizeof(R)) const {
    return Inside(q, bytes) && Aligned<R>(q);
  }
  // Moves p and requires a record of `bytes` behind it; false (and not usable) when null or out.
  template <class T>
  bool MoveRecord(T*& p, uint64_t bytes) {
    return p != nullptr && Move(p, bytes);
  }
  // A count read from the image must not exceed its array's capacity.
  bool Count(uint64_t n, uint64_t capacity) {
    if (n <= capacity) return true;
    ok_ = false;
    return false;
  }
  template <class T>
  bool Aligned(const void* q) const {
    if constexpr (std::is_void_v<T>) {
      return true;
    } else {
      const uint64_t a = alignof(T) < alignCap_ ? alignof(T) : alignCap_;
      return reinterpret_cast<uintptr_t>(q) % a == 0;
    }
  }
  bool Inside(const void* q, uint64_t bytes) const {
    const uint8_t* b = static_cast<const uint8_t*>(q);
    return b >= low_ && b < high_ && bytes <= static_cast<uint64_t>(high_ - b);
  }

 private:
  int64_t delta_;
  const uint8_t* low_;
  const uint8_t* high_;
  uint64_t alignCap_;
  QvNewBlankPages* blank_ = nullptr;
  bool ok_ = true;
};
