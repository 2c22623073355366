// What macOS tells about processes (decoder/posix/QvProcessInfo.h), from proc_pidinfo. macOS has
// no pid namespaces: every process id names a process of the one namespace of the machine, and a
// start time (microseconds since the epoch) tells a reused id's new process from the old one.
#include <libproc.h>
#include <sys/proc.h>

#include <cerrno>

#include "decoder/posix/QvProcessInfo.h"

namespace {
// The namespace word of every macOS identity: the machine's only one.
constexpr uint32_t kMacPidNamespace = 1;
}  // namespace

void QvReadOwnProcessInfo(QvProcessIdentity* self) {
  self->pidNs = kMacPidNamespace;
  self->clockNs = 0;
  bool zombie = false;
  uint64_t start = 0;
  self->start = QvLookupProcess(self->pid, &zombie, &start) == QvProcessLookup::kFound ? start : 0;
}

QvProcessLookup QvLookupProcess(uint32_t pid, bool* zombie, uint64_t* start) {
  struct proc_bsdinfo info {};
  errno = 0;
  const int n = proc_pidinfo(static_cast<int>(pid), PROC_PIDTBSDINFO, 0, &info, static_cast<int>(sizeof info));
  if (n <= 0) return errno == ESRCH ? QvProcessLookup::kAbsent : QvProcessLookup::kUnknown;
  if (n < static_cast<int>(sizeof info)) return QvProcessLookup::kUnknown;
  *zombie = info.pbi_status == SZOMB;
  *start = uint64_t(info.pbi_start_tvsec) * 1000000u + uint64_t(info.pbi_start_tvusec);
  return QvProcessLookup::kFound;
}
