// Processor use on Linux: the user and system ticks of the process and of its threads, read from
// their /proc stat files, and the calling thread's CPU clock. The thread manager's samples
// (SampleProcessCpu, SampleThreadCpu in QvThreadManager.h) are built from these.
#pragma once

#include <cstddef>
#include <cstdint>

// User and system ticks (fields 14 and 15) of a /proc stat line. The fields are counted after
// the last ')', so a program name with blanks or parentheses does not shift them. False when the
// line (at most length bytes, a zero byte ends it earlier) has no ')' or too few fields.
bool ParseStatTicks(const char* line, size_t length, uint64_t* userTicks, uint64_t* systemTicks);
// Reads the ticks from a stat file; false when it cannot be read or parsed.
bool ReadStatTicks(const char* path, uint64_t* userTicks, uint64_t* systemTicks);
// share += (delta ticks / ticks per second - share) / processors; previous = ticks.
void UpdateCpuShare(uint64_t ticks, uint32_t clockTicks, uint32_t processors, uint64_t* previous, double* share);
