// The system the library is built for, where the portable code must know it (shared-memory slot
// sizes, signal numbers, version records). QV_TARGET_MACOS is 1 in a macOS build, and in the
// macOS configuration built on Linux (QV_MACOS_STANDIN, tools/macos-standin), which compiles the
// macOS implementation and its differences against a stand-in for the system calls Linux lacks.
#pragma once

#if defined(__APPLE__) || defined(QV_MACOS_STANDIN)
#define QV_TARGET_MACOS 1
#else
#define QV_TARGET_MACOS 0
#endif
