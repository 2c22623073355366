// Portable pieces of the Windows exports: the version words and the tape-name copy.
#pragma once

#include <cstdint>

// sYarmicAPIVersion of the Windows builds: 3.0.119.
constexpr uint32_t kQvWinApiVersion = 0x03000077u;
// QvGetVersion of the x86 build: 2.5.111, the build date (yyyymmdd) and time (hhmmss).
constexpr uint32_t kQvWinVersionWords[3] = {0x0205006Fu, 20100203u, 103803u};

// QvGetVersion: writes min(nWords, 3) words (never more than the caller asked for) and returns
// nWords when it is at most 3, else 3. A null pWords with nWords > 0 writes nothing and gives 0.
int QvWinVersionWords(unsigned int nWords, unsigned int* pWords);

// sYarmicGetTapeName's copy of a session's tape name into a caller's buffer of nBufferBytes:
// at most nBufferBytes - 1 bytes and a terminating zero; returns the bytes before the terminator.
// A live run's name is a zero byte followed by the cache's tape path: when its second byte is a
// letter or digit the buffer receives the zero byte, then the path, and the count includes that
// first byte. nBufferBytes <= 0 (or a null buffer) writes nothing and gives 0. `name` is the
// session's name storage: when its first byte is zero, its second byte is read too.
int QvWinCopyTapeName(const char* name, char* buffer, int nBufferBytes);
