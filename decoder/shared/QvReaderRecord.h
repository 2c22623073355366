// The reader record: a decoder's slot in a shared tape cache, and a session's own copy while it
// is not attached to one. The bytes are shared with other processes and other programs, so every
// offset is pinned (little-endian, fixed offsets).
#pragma once

#include <cstddef>
#include <cstdint>

struct QvReaderRecord {
  uint32_t pid;
  uint32_t version;
  uint32_t zero8;
  uint32_t statusData;
  uint64_t messagesDelivered;
  uint32_t msOfDay;
  uint32_t errors;
  uint32_t statusSignals;
  uint32_t controlFlags;
  uint32_t threadId;
  uint8_t exclusions[256];
  char libraryPath[256];
  // The layout's 68 zero bytes: the identity of the reader's process (a QvProcessIdentity, laid
  // out in 32-bit words here) and the thread it was recorded with, written when the reader claims
  // its slot and cleared when the slot is given back; zero from readers that record none.
  uint32_t ownerIdentity[8];
  uint32_t ownerThread;
  uint8_t zero592[32];
};
static_assert(sizeof(QvReaderRecord) == 624);
static_assert(offsetof(QvReaderRecord, messagesDelivered) == 16);
static_assert(offsetof(QvReaderRecord, controlFlags) == 36);
static_assert(offsetof(QvReaderRecord, threadId) == 40);
static_assert(offsetof(QvReaderRecord, exclusions) == 44);
static_assert(offsetof(QvReaderRecord, libraryPath) == 300);
static_assert(offsetof(QvReaderRecord, ownerIdentity) == 556);
static_assert(offsetof(QvReaderRecord, ownerThread) == 588);
static_assert(offsetof(QvReaderRecord, zero592) == 592);
