// Processor use on macOS for the thread manager: the host's busy fraction from its tick counters,
// each running thread's CPU time from its own counters.
#include <pthread.h>

#include "decoder/macos/QvMacPlatform.h"
#include "decoder/posix/QvThreadManager.h"

void SampleProcessCpu(QvThreadManager* m) {
  uint32_t user = 0, system = 0, idle = 0, nice = 0;
  if (!QvMacHostTicks(&user, &system, &idle, &nice)) return;
  const uint32_t total = user + system + idle + nice;
  uint32_t previousIdle = static_cast<uint32_t>(m->PrevIdleTicks);
  uint32_t previousTotal = static_cast<uint32_t>(m->PrevCpuTicks);
  m->CpuShare = QvMacCpuLoad(&previousIdle, &previousTotal, idle, total);
  m->PrevIdleTicks = previousIdle;
  m->PrevCpuTicks = previousTotal;
}

// The record's thread's CPU time (ns) since the previous sample, as a share of one processor
// spread over the processors, smoothed as the process's share is on Linux.
void SampleThreadCpu(QvThreadRecord* r) {
  const uint64_t ns = QvMacThreadCpuNs(static_cast<pthread_t>(r->Handle));
  if (ns == 0) return;
  const double d = ns >= r->PrevCpuTicks ? double(ns - r->PrevCpuTicks) / 1e9 : 0.0;
  r->PrevCpuTicks = ns;
  r->CpuShare += (d - r->CpuShare) / double(r->Processors ? r->Processors : 1);
}

void ThreadCpuTime(QvCpuTime* out) {
  if (!out) return;
  int64_t s = 0, ns = 0;
  if (!QvMacThreadCpuTime(&s, &ns)) s = ns = 0;
  out->Seconds = s;
  out->Nanoseconds = ns;
}
