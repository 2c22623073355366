// Thread names. Every thread of the library carries a name of up to 32 characters in a
// thread-local buffer (initially "QvThread"); SetThreadName also gives it to the system, which
// keeps the first 15 characters on Linux (visible in /proc/<pid>/task/<tid>/comm). Log messages
// copy a second thread-local name, the log thread name, which is empty until a thread sets it.
#pragma once

#include <cstdint>

inline constexpr uint32_t kQvThreadNameSize = 33;  // 32 characters and the terminator

extern __thread char g_QvThreadName[kQvThreadNameSize];
extern __thread char g_QvLogThreadName[kQvThreadNameSize];

// Stores up to 32 characters of name (null counts as empty) for the calling thread and gives it
// to the system (QvSetSystemThreadName: Linux keeps the first 15 characters).
void SetThreadName(const char* name);
// Stores up to 32 characters of name as the calling thread's log thread name.
void SetLogThreadName(const char* name);
// Copies the calling thread's name into buffer, which holds length bytes: at most length - 1
// characters and always a terminator (nothing is written when length is 0). Returns buffer.
char* GetThreadName(char* buffer, uint32_t length);
// The calling thread's own name buffer (kQvThreadNameSize bytes).
char* GetThreadNameBuffer();
// The calling thread's priority level (QvThreadPriority.cpp of the implementation folder).
// Linux, the nice value: when the thread's scheduling policy is not the normal time-sharing one,
// returns that policy and changes nothing. Otherwise, with p the thread's nice value, level 1
// sets nice 0, level 2 sets p - 1 and level 0 sets p + 1, returning setpriority's result (0, or
// -1 when refused); any other level changes nothing and returns p.
// macOS, the quality-of-service class: levels 0, 1 and 2 set utility (0x11), default (0x15) and
// user-initiated (0x19), returning the system's result (0, or an error number); any other level
// changes nothing and returns 0.
int32_t SetThreadPriorityLevel(int32_t level);
