// What the system tells about processes, for the identity probes of
// decoder/platform/QvProcessIdentity.h: Linux reads /proc (QvProcessInfoLinux.cpp), macOS asks
// proc_pidinfo (decoder/macos/QvMacProcessInfo.cpp). The probes themselves are shared
// (QvProcessIdentity.cpp).
#pragma once

#include <cstdint>

#include "decoder/platform/QvProcessIdentity.h"

// Fills what the system records of the calling process: its pid namespace, the time namespace its
// start time is read in, and its start time (0 where they cannot be read). pid and incarnation are
// left alone.
void QvReadOwnProcessInfo(QvProcessIdentity* self);

enum class QvProcessLookup : uint8_t {
  kFound,    // *zombie and *start are filled (start 0 when it cannot be read)
  kAbsent,   // the system shows no process of that id (it may still exist where it is hidden)
  kUnknown,  // the system's view of processes is not this process's pid namespace, or unreadable
};
// Looks process pid of the calling process's pid namespace up.
QvProcessLookup QvLookupProcess(uint32_t pid, bool* zombie, uint64_t* start);
