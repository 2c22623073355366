// Processor use on Linux: /proc stat files and the thread CPU clock.
#include "decoder/posix/QvThreadCpu.h"

#include <time.h>

#include <cstdio>
#include <cstring>

#include "decoder/posix/QvThreadManager.h"

// Scans back to the last ')' so that the name field ends there, and counts from field 2. Fields 3
// to 13 may hold any text, such as the state letter. Only fields 14 and 15 must be all digits.
// Once a value reaches UINT64_MAX / 10 it stops growing instead of wrapping.
bool ParseStatTicks(const char* line, size_t length, uint64_t* userTicks, uint64_t* systemTicks) {
  if (line == nullptr) return false;
  const size_t n = strnlen(line, length);
  size_t close = n;
  for (size_t i = n; i-- > 0;)
    if (line[i] == ')') {
      close = i;
      break;
    }
  if (close == n) return false;
  // After the name: field 3 (state) onwards; user and system ticks are fields 14 and 15.
  uint64_t values[2] = {0, 0};
  int field = 2;
  size_t i = close + 1;
  while (field < 15) {
    while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n')) ++i;
    if (i >= n) return false;
    ++field;
    const size_t start = i;
    uint64_t value = 0;
    bool digits = true;
    while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\n') {
      if (line[i] < '0' || line[i] > '9')
        digits = false;
      else if (value < UINT64_MAX / 10)
        value = value * 10 + uint64_t(line[i] - '0');
      ++i;
    }
    if (field >= 14) {
      if (!digits || i == start) return false;
      values[field - 14] = value;
    }
  }
  if (userTicks) *userTicks = values[0];
  if (systemTicks) *systemTicks = values[1];
  return true;
}

// "re" opens the file close-on-exec. Only the first 1023 bytes are read, and they are
// zero-terminated for the parser.
bool ReadStatTicks(const char* path, uint64_t* userTicks, uint64_t* systemTicks) {
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return false;
  char line[1024];
  const size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  line[n] = '\0';
  return ParseStatTicks(line, n, userTicks, systemTicks);
}

// A counter that goes backwards gives a delta of 0, not a wrapped one. Example: previous 1000,
// ticks 1100, clockTicks 100, processors 4 and share 0 give d = 100, which is 1.0 s, so share
// becomes 0.25.
void UpdateCpuShare(uint64_t ticks, uint32_t clockTicks, uint32_t processors, uint64_t* previous, double* share) {
  const double d = ticks >= *previous ? double(ticks - *previous) : 0.0;
  *previous = ticks;
  const double perSecond = clockTicks ? double(clockTicks) : 100.0;
  *share += (d / perSecond - *share) / double(processors ? processors : 1);
}

void SampleProcessCpu(QvThreadManager* m) {
  char path[64];
  uint64_t user = 0, system = 0;
  std::snprintf(path, sizeof path, "/proc/%d/stat", m->Pid);
  if (ReadStatTicks(path, &user, &system))
    UpdateCpuShare(user + system, m->ClockTicks, m->Processors, &m->PrevCpuTicks, &m->CpuShare);
}

void SampleThreadCpu(QvThreadRecord* r) {
  char path[64];
  uint64_t user = 0, system = 0;
  // Each thread's own stat file sits under the process's task directory, keyed by its kernel
  // thread id.
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/stat", r->Pid, r->Tid);
  if (ReadStatTicks(path, &user, &system))
    UpdateCpuShare(user + system, r->ClockTicks, r->Processors, &r->PrevCpuTicks, &r->CpuShare);
}

// The clock counts CPU time used by the calling thread only.
void ThreadCpuTime(QvCpuTime* out) {
  if (!out) return;
  struct timespec ts = {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  out->Seconds = ts.tv_sec;
  out->Nanoseconds = ts.tv_nsec;
}
