// The system the library is built for, where the portable code must know it (shared-memory slot
// sizes, signal numbers, version records, per-thread values). QV_TARGET_MACOS is 1 in a macOS
// build, and in the macOS configuration built on Linux (QV_MACOS_STANDIN, tools/macos-standin),
// which compiles the macOS implementation and its differences against a stand-in for the system
// calls Linux lacks.
#pragma once

#if defined(__APPLE__) || defined(QV_MACOS_STANDIN)
#define QV_TARGET_MACOS 1
#else
#define QV_TARGET_MACOS 0
#endif

// QV_TARGET_WINDOWS is 1 in the Windows builds (the mingw-w64 trees).
#if defined(_WIN32)
#define QV_TARGET_WINDOWS 1
#else
#define QV_TARGET_WINDOWS 0
#endif
