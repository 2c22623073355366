// Shared-memory layouts: the shared pool body (its mutex, event and registry tables) and the
// shared tape cache body (header, reader records, block ring, access status). These bytes are
// shared with other processes and other programs, so every offset is pinned by a static_assert.
// Little-endian, fixed offsets. The process-shared system objects take the sizes the platform
// seam names (QvSharedSync.h); the offsets pinned below are the reference layout (Linux x86-64:
// 40-byte mutex, 48-byte condition variable) and the macOS form (64-byte mutex, 48-byte
// condition variable: the same fields, each slot's system objects given their macOS room, so the
// slots and every table after them sit further on). Other ABIs (aarch64 glibc) have slots of
// their own sizes. Processes share a pool only in one form: on macOS the feed program and every
// other user of the pool must be built with the macOS form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "YarmicAPI.h"
#include "decoder/platform/QvProcessIdentity.h"
#include "decoder/platform/QvSharedSync.h"
#include "decoder/runtime/QvVersion.h"
#include "decoder/shared/QvReaderRecord.h"

// ------------------------------------------------------------------------------------------
// Atomic access to words that live in shared memory.
namespace qvshm {
inline uint32_t Load32(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline int32_t Load32(const int32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline uint64_t Load64(const uint64_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void Store32(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
inline void Store32(int32_t* p, int32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
inline void Store64(uint64_t* p, uint64_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
inline bool Cas32(uint32_t* p, uint32_t expected, uint32_t desired) {
  return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}
inline uint32_t Add32(uint32_t* p, uint32_t v) { return __atomic_add_fetch(p, v, __ATOMIC_ACQ_REL); }
inline uint32_t Sub32(uint32_t* p, uint32_t v) { return __atomic_sub_fetch(p, v, __ATOMIC_ACQ_REL); }
inline int32_t Add32(int32_t* p, int32_t v) { return __atomic_add_fetch(p, v, __ATOMIC_ACQ_REL); }
inline uint64_t Swap64(uint64_t* p, uint64_t v) { return __atomic_exchange_n(p, v, __ATOMIC_ACQ_REL); }
inline bool Cas64(uint64_t* p, uint64_t expected, uint64_t desired) {
  return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// Stamps the version page of a shared-memory file the unit created with the unit's record. The
// packed word goes last: those that open the file wait until it is not 0.
inline void StampVersionPage(QvVersion* page, const QvVersion& v) {
  page->ReleaseKind = v.ReleaseKind;
  page->Platform = v.Platform;
  page->BuildDate = v.BuildDate;
  page->BuildTime = v.BuildTime;
  Store32(&page->PackedVersion, v.PackedVersion);
}
}  // namespace qvshm

constexpr uint64_t kQvSlotFree = ~uint64_t(0);  // inUse of a free event or mutex slot
constexpr uint32_t kQvNotSet = ~uint32_t(0);    // block numbers and ring indexes not set
constexpr uint32_t kQvNameSize = 64;            // names in slots: at most 63 characters

// ------------------------------------------------------------------------------------------
// Shared pool body.

// The lock of a named mutex (QvSharedMutex.h), in the first 40 bytes of the room the layout gives
// the slot's system mutex. Its holder is a process, named by the random incarnation of its
// identity: never a thread or process number, which repeat across pid namespaces. After it took
// `holder`, the holder writes the rest of its identity, its incarnation last: the words describe
// the holder while `incarnation` equals `holder`.
struct QvMutexLockWord {
  uint64_t holder;  // 0 free; else the incarnation of the holding process
  uint32_t pid;     // the holder's identity (QvProcessIdentity's words)
  uint32_t pidNs;
  uint32_t clockNs;
  uint32_t thread;  // where the identity has its zero word: the holding thread as its process names it
  uint64_t start;
  uint64_t incarnation;
};
static_assert(sizeof(QvMutexLockWord) == 40 && sizeof(QvMutexLockWord) <= kQvSharedMutexSize);

struct QvMutexSlot {
  uint32_t kind;  // 2
  uint32_t pad0;
  uint64_t inUse;  // all-ones free
  uint32_t cachedThread;
  char name[kQvNameSize];
  uint32_t zero84;
  uint32_t index;
  uint32_t lastOwnerPid;
  uint32_t lastOwnerThread;
  // Padding in the layout: the levels the holder holds (the dump's Count), 0 while free.
  uint32_t levels;
  union {
    QvSharedMutex area;    // the room of a system mutex (40 bytes; 64 in the macOS form)
    QvMutexLockWord lock;  // its first 40 bytes
  };
};
static_assert(!kQvSharedReferenceLayout || sizeof(QvMutexSlot) == 144);
static_assert(offsetof(QvMutexSlot, inUse) == 8);
static_assert(offsetof(QvMutexSlot, cachedThread) == 16);
static_assert(offsetof(QvMutexSlot, name) == 20);
static_assert(offsetof(QvMutexSlot, zero84) == 84);
static_assert(offsetof(QvMutexSlot, index) == 88);
static_assert(offsetof(QvMutexSlot, lastOwnerPid) == 92);
static_assert(offsetof(QvMutexSlot, lastOwnerThread) == 96);
static_assert(offsetof(QvMutexSlot, levels) == 100);
static_assert(offsetof(QvMutexSlot, area) == 104 && offsetof(QvMutexSlot, lock) == 104);
static_assert(!kQvSharedMacLayout || sizeof(QvMutexSlot) == 168);

struct QvEventSlot {
  uint32_t state;  // 0 signalled, 1 not signalled
  uint32_t manualReset;
  uint32_t kind;  // 2
  uint32_t pad12;
  uint64_t inUse;  // all-ones free
  uint32_t cachedThread;
  uint32_t index;
  uint32_t ownerPid;    // written only as 0
  uint32_t waitingPid;  // written only as 0
  uint32_t lastOwnerPid;
  uint32_t lastOwnerThread;
  char name[kQvNameSize];
  // 0 as laid out; kQvEventWakeMark once a signaller that wakes its waiters through the state
  // word has signalled the slot (QvSharedEvent.cpp).
  uint32_t wakeMark;
  uint32_t pad116;
  // The system mutex and condition variable of the slot's original protocol: set up with the
  // slot, no longer used to signal or wait (a waiter that dies inside a condition variable's wait
  // can leave it blocking every later signal).
  QvSharedMutex mutex;     // process-shared, robust
  QvSharedCond condition;  // process-shared, timed waits on the wall clock
};
static_assert(!kQvSharedReferenceLayout || sizeof(QvEventSlot) == 208);
// The word at 112 of an event slot once a signaller that wakes through the state word has
// signalled it ("QvWk").
constexpr uint32_t kQvEventWakeMark = 0x6B577651;
static_assert(offsetof(QvEventSlot, inUse) == 16);
static_assert(offsetof(QvEventSlot, cachedThread) == 24);
static_assert(offsetof(QvEventSlot, index) == 28);
static_assert(offsetof(QvEventSlot, lastOwnerPid) == 40);
static_assert(offsetof(QvEventSlot, name) == 48);
static_assert(offsetof(QvEventSlot, wakeMark) == 112);
static_assert(offsetof(QvEventSlot, mutex) == 120);
static_assert(offsetof(QvEventSlot, condition) == 120 + kQvSharedMutexSize);
static_assert(!kQvSharedMacLayout || (offsetof(QvEventSlot, condition) == 184 && sizeof(QvEventSlot) == 232));

// User types.
enum : uint32_t {
  QvUSER_PLAIN = 0,
  QvUSER_ACCESS_SERVER = 1,
  QvUSER_DECODER = 2,
  QvUSER_CLIENT = 3,
  QvUSER_SHUTDOWN = 4,
};

struct QvUserSlot {
  uint32_t type;
  uint32_t pid;        // 0 free
  uint64_t heartbeat;  // CLOCK_REALTIME ns
};
static_assert(sizeof(QvUserSlot) == 16);

// Who wrote a registry entry (a user, access-server or decoder entry), kept in words the layout
// reserves, so that processes of one pid number (pid namespaces, reused ids) are never taken for
// one another. A process that knows nothing of these words leaves them zero. They describe the
// entry only while `id.pid` is the entry's pid, `id.incarnation` is not 0 and the entry's
// heartbeat is not newer than `beat` by more than the liveness limit (someone who does not write
// these words refreshes the entry): otherwise the entry is a pid-only one.
struct QvOwnerWords {
  QvProcessIdentity id;
  uint64_t beat;  // the heartbeat written with these words last
};
static_assert(sizeof(QvOwnerWords) == 40);

struct QvAccessServerSlot {
  uint32_t pid;  // 0 free
  char name[kQvNameSize];
  uint32_t version;
  uint32_t spin;
  uint32_t pad76;
  uint64_t heartbeat;
  QvOwnerWords owner;  // the layout's 40 reserved bytes
};
static_assert(sizeof(QvAccessServerSlot) == 128);
static_assert(offsetof(QvAccessServerSlot, owner) == 88);
static_assert(offsetof(QvAccessServerSlot, version) == 68);
static_assert(offsetof(QvAccessServerSlot, spin) == 72);
static_assert(offsetof(QvAccessServerSlot, heartbeat) == 80);

struct QvDecoderSlot {
  uint32_t pid;  // 0 free
  uint32_t threadId;
  uint32_t version;
  uint32_t spin;
  uint64_t heartbeat;
  QvOwnerWords owner;  // the layout's 40 reserved bytes
};
static_assert(sizeof(QvDecoderSlot) == 64);
static_assert(offsetof(QvDecoderSlot, heartbeat) == 16);
static_assert(offsetof(QvDecoderSlot, owner) == 24);

constexpr uint32_t kQvPoolMutexSlots = 256;
constexpr uint32_t kQvPoolEventSlots = 512;
constexpr uint32_t kQvPoolUsers = 64;
constexpr uint32_t kQvPoolAccessServers = 8;
constexpr uint32_t kQvPoolDecoders = 64;

struct QvPoolBody {
  uint32_t ready;
  uint32_t numUsers;
  uint32_t lockOwnerPid;
  uint32_t lockOwnerThread;
  uint32_t lockSpin;
  // Padding in the file's layout. Where the system has no creation lock on the pool object
  // (macOS), the process id of the one process that initialises an unfinished pool; 0 otherwise
  // (QvSharedPool.cpp, Map).
  uint32_t initialiser;
  QvMutexSlot mutexSlots[kQvPoolMutexSlots];
  QvEventSlot eventSlots[kQvPoolEventSlots];
  QvUserSlot users[kQvPoolUsers];
  QvAccessServerSlot accessServers[kQvPoolAccessServers];
  QvDecoderSlot decoders[kQvPoolDecoders];
  uint32_t numAccessServers;
  uint32_t accessServerChanges;
  uint32_t numDecoders;
  // The layout's reserved area (11,068 bytes): a zero word, the owner words of each user slot,
  // then zero bytes.
  uint32_t reservedZero;
  QvOwnerWords userOwners[kQvPoolUsers];
  uint8_t reserved[11068 - 4 - kQvPoolUsers * sizeof(QvOwnerWords)];
};
constexpr uint64_t kQvPoolBodySize = sizeof(QvPoolBody);
static_assert(offsetof(QvPoolBody, lockSpin) == 16);
static_assert(offsetof(QvPoolBody, initialiser) == 20);
static_assert(offsetof(QvPoolBody, mutexSlots) == 24);
static_assert(!kQvSharedReferenceLayout || kQvPoolBodySize == 160608);
static_assert(!kQvSharedReferenceLayout || offsetof(QvPoolBody, eventSlots) == 36888);
static_assert(!kQvSharedReferenceLayout || offsetof(QvPoolBody, users) == 143384);
static_assert(!kQvSharedReferenceLayout || offsetof(QvPoolBody, accessServers) == 144408);
static_assert(!kQvSharedReferenceLayout || offsetof(QvPoolBody, decoders) == 145432);
static_assert(!kQvSharedReferenceLayout || offsetof(QvPoolBody, numAccessServers) == 149528);
static_assert(!kQvSharedReferenceLayout || offsetof(QvPoolBody, accessServerChanges) == 149532);
static_assert(!kQvSharedReferenceLayout || offsetof(QvPoolBody, numDecoders) == 149536);
static_assert(!kQvSharedReferenceLayout || offsetof(QvPoolBody, reservedZero) == 149540);
static_assert(!kQvSharedReferenceLayout || offsetof(QvPoolBody, userOwners) == 149544);
// The macOS form.
static_assert(!kQvSharedMacLayout || kQvPoolBodySize == 179040);
static_assert(!kQvSharedMacLayout || offsetof(QvPoolBody, eventSlots) == 43032);
static_assert(!kQvSharedMacLayout || offsetof(QvPoolBody, users) == 161816);
static_assert(!kQvSharedMacLayout || offsetof(QvPoolBody, accessServers) == 162840);
static_assert(!kQvSharedMacLayout || offsetof(QvPoolBody, decoders) == 163864);
static_assert(!kQvSharedMacLayout || offsetof(QvPoolBody, numAccessServers) == 167960);
static_assert(!kQvSharedMacLayout || offsetof(QvPoolBody, accessServerChanges) == 167964);
static_assert(!kQvSharedMacLayout || offsetof(QvPoolBody, numDecoders) == 167968);
static_assert(!kQvSharedMacLayout || offsetof(QvPoolBody, reservedZero) == 167972);
static_assert(!kQvSharedMacLayout || offsetof(QvPoolBody, userOwners) == 167976);

// Names and slots of the pool's mutex and event tables.
namespace qvshm {
// A slot name: 1 to 63 characters.
inline bool ValidSlotName(const char* name) {
  if (!name) return false;
  const size_t n = strnlen(name, kQvNameSize);
  return n > 0 && n < kQvNameSize;
}
// Copies a name into a name field of kQvNameSize bytes, zero-filled and terminated.
inline void CopySlotName(char* field, const char* name) {
  memset(field, 0, kQvNameSize);
  memcpy(field, name, strnlen(name, kQvNameSize - 1));
}
template <class Slot>
bool SlotInUse(const Slot& s) {
  return Load64(&s.inUse) != kQvSlotFree;
}
// The index of the slot in use under the name, or -1.
template <class Slot, size_t N>
int FindNamedSlot(const Slot (&slots)[N], const char* name) {
  for (uint32_t i = 0; i < N; ++i) {
    if (SlotInUse(slots[i]) && strncmp(slots[i].name, name, kQvNameSize) == 0) return static_cast<int>(i);
  }
  return -1;
}
}  // namespace qvshm

// ------------------------------------------------------------------------------------------
// Shared tape cache body.
constexpr uint32_t kQvCacheReaders = 26;
constexpr uint32_t kQvCacheObservers = 10;
constexpr uint32_t kQvTapeBlockSize = 65536;
constexpr uint32_t kQvTapePayloadSize = 65532;

constexpr uint32_t kQvReaderRecordClearBytes = 44;  // what claiming or giving back a slot zeroes

struct QvCacheBlock {
  uint32_t number;  // tape block number, all-ones not set
  uint32_t bytes;   // 0..65536
  int32_t readers;
  uint32_t spin;
  uint8_t flushed;
  uint8_t zero17[7];
  uint8_t data[kQvTapeBlockSize];
  uint8_t zero65560[8];
};
static_assert(sizeof(QvCacheBlock) == 65568);
static_assert(offsetof(QvCacheBlock, flushed) == 16);
static_assert(offsetof(QvCacheBlock, data) == 24);

struct QvCacheAccessStatus {
  QvAccessStatus status;
  uint32_t extra;
};
static_assert(sizeof(QvAccessStatus) == 48);
static_assert(sizeof(QvCacheAccessStatus) == 52);

// The writer's identity lives in words the layout keeps zero (a writer that records none leaves
// them so): its pid namespace at 12, at 696 the writerPid they were written for (they count only
// while it is writerPid) and the incarnation (two 32-bit halves, low first), its start time at 720
// and its time namespace at 780.
struct QvSTCHeader {
  uint64_t totalSize;
  int32_t writerPid;
  uint32_t writerPidNs;
  uint32_t waiting[kQvCacheReaders];
  uint32_t pinned[kQvCacheReaders];
  uint32_t readerPid[kQvCacheReaders];
  uint32_t readerThread[kQvCacheReaders];
  uint64_t filePosition;
  char tapeFileName[256];
  uint32_t writerIdPid;
  uint32_t writerIncarnation[2];
  uint32_t mostRecentBlock;
  uint32_t mostRecentBytes;
  uint32_t writeIndex;
  uint64_t writerStart;
  uint32_t numBlocks;
  uint32_t blocksAllocated;
  uint32_t observers[kQvCacheObservers];
  uint8_t writerVersion;
  uint8_t zero777[3];
  uint32_t writerClockNs;
  QvReaderRecord readerRecords[kQvCacheReaders];
  // followed by numBlocks QvCacheBlock, the 52-byte access status and 76 zero bytes
};
static_assert(offsetof(QvSTCHeader, writerPidNs) == 12);
static_assert(offsetof(QvSTCHeader, writerIdPid) == 696);
static_assert(offsetof(QvSTCHeader, writerIncarnation) == 700);
static_assert(offsetof(QvSTCHeader, writerStart) == 720);
static_assert(offsetof(QvSTCHeader, writerClockNs) == 780);
static_assert(offsetof(QvSTCHeader, waiting) == 16);
static_assert(offsetof(QvSTCHeader, pinned) == 120);
static_assert(offsetof(QvSTCHeader, readerPid) == 224);
static_assert(offsetof(QvSTCHeader, readerThread) == 328);
static_assert(offsetof(QvSTCHeader, filePosition) == 432);
static_assert(offsetof(QvSTCHeader, tapeFileName) == 440);
static_assert(offsetof(QvSTCHeader, mostRecentBlock) == 708);
static_assert(offsetof(QvSTCHeader, mostRecentBytes) == 712);
static_assert(offsetof(QvSTCHeader, writeIndex) == 716);
static_assert(offsetof(QvSTCHeader, numBlocks) == 728);
static_assert(offsetof(QvSTCHeader, blocksAllocated) == 732);
static_assert(offsetof(QvSTCHeader, observers) == 736);
static_assert(offsetof(QvSTCHeader, writerVersion) == 776);
static_assert(offsetof(QvSTCHeader, readerRecords) == 784);
static_assert(sizeof(QvSTCHeader) == 17008);

constexpr uint64_t kQvCacheFixedSize = 17136;  // header + access status + trailing zeros
constexpr uint64_t kQvCacheBlocksOffset = 17008;
constexpr uint64_t QvCacheBodySize(uint64_t numBlocks) { return kQvCacheFixedSize + numBlocks * sizeof(QvCacheBlock); }
constexpr uint64_t QvCacheAccessStatusOffset(uint64_t numBlocks) {
  return kQvCacheBlocksOffset + numBlocks * sizeof(QvCacheBlock);
}
inline QvCacheBlock* QvCacheBlockAt(QvSTCHeader* h, uint32_t index) {
  return reinterpret_cast<QvCacheBlock*>(reinterpret_cast<uint8_t*>(h) + kQvCacheBlocksOffset +
                                         uint64_t(index) * sizeof(QvCacheBlock));
}
