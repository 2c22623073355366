// What Linux tells about processes (decoder/posix/QvProcessInfo.h), from /proc.
//
// /proc shows the processes of the pid namespace it was mounted for, which need not be this
// process's (a container may see its host's /proc, or one of another container). Ids of this
// process's namespace are looked up there only when /proc is this namespace's: /proc/self/status
// then lists a single NSpid. A process's own entries (/proc/self/...) are its own in every case
// where it can see itself at all.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "decoder/posix/QvProcessInfo.h"

namespace {

// Whether /proc is this process's pid namespace's (set when the process reads its own identity).
bool g_procIsOurs = false;

// Reads a small /proc file whole (at most size - 1 bytes, terminated); false when it cannot.
bool ReadSmall(const char* path, char* buf, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t got = 0;
  while (got + 1 < size) {
    const ssize_t n = read(fd, buf + got, size - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && got == 0) errno = EIO;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const int e = errno;
  close(fd);
  errno = e;
  buf[got] = '\0';
  return got > 0;
}

// The inode of a namespace link; 0 when it cannot be read (no such namespace kind, no /proc).
uint32_t NamespaceInode(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) return 0;
  return static_cast<uint32_t>(st.st_ino);
}

// Parses a /proc/<pid>/stat line: the state letter (field 3) and the start time (field 22, clock
// ticks since boot). The name (field 2) may hold spaces and parentheses: fields are counted from
// the last ')'.
bool ParseStat(const char* line, char* state, uint64_t* start) {
  const char* p = strrchr(line, ')');
  if (!p || p[1] != ' ' || p[2] == '\0') return false;
  p += 2;
  *state = *p;
  // Fields 4 to 21 follow the state; field 22 after them.
  for (int field = 3; field < 22; ++field) {
    p = strchr(p, ' ');
    if (!p) return false;
    ++p;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = strtoull(p, &end, 10);
  if (end == p || errno != 0) return false;
  *start = v;
  return true;
}

// /proc is this process's namespace's: its own entry lists one pid (NSpid: the ids from /proc's
// namespace down to the process's own), or, on a kernel without NSpid, its name is getpid().
bool ProcIsOurs() {
  char buf[4096];
  if (!ReadSmall("/proc/self/status", buf, sizeof buf)) return false;
  const char* ns = strstr(buf, "\nNSpid:");
  if (ns) {
    ns += 7;
    int ids = 0;
    while (*ns != '\n' && *ns != '\0') {
      while (*ns == ' ' || *ns == '\t') ++ns;
      if (*ns < '0' || *ns > '9') break;
      ++ids;
      while (*ns >= '0' && *ns <= '9') ++ns;
    }
    return ids == 1;
  }
  char link[32];
  const ssize_t n = readlink("/proc/self", link, sizeof link - 1);
  if (n <= 0) return false;
  link[n] = '\0';
  return strtoul(link, nullptr, 10) == static_cast<unsigned long>(getpid());
}

}  // namespace

void QvReadOwnProcessInfo(QvProcessIdentity* self) {
  self->pidNs = NamespaceInode("/proc/self/ns/pid");
  self->clockNs = NamespaceInode("/proc/self/ns/time");
  self->start = 0;
  char buf[2048];
  char state = 0;
  uint64_t start = 0;
  if (self->pidNs != 0 && ReadSmall("/proc/self/stat", buf, sizeof buf) && ParseStat(buf, &state, &start))
    self->start = start;
  g_procIsOurs = self->pidNs != 0 && ProcIsOurs();
}

QvProcessLookup QvLookupProcess(uint32_t pid, bool* zombie, uint64_t* start) {
  if (!g_procIsOurs) return QvProcessLookup::kUnknown;
  char path[48];
  snprintf(path, sizeof path, "/proc/%u/stat", pid);
  char buf[2048];
  if (!ReadSmall(path, buf, sizeof buf))
    return errno == ENOENT || errno == ESRCH ? QvProcessLookup::kAbsent : QvProcessLookup::kUnknown;
  char state = 0;
  uint64_t s = 0;
  if (!ParseStat(buf, &state, &s)) return QvProcessLookup::kUnknown;
  *zombie = state == 'Z' || state == 'X' || state == 'x';
  *start = s;
  return QvProcessLookup::kFound;
}
