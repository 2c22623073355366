// Reader side of the Windows shared tape cache (see QvWinCacheClient.h).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h first.
#include <aclapi.h>

#include <cstdio>
#include <cstring>

#include "decoder/runtime/QvCRC.h"
#include "decoder/windows/QvWinNames.h"
#include "decoder/windows/QvArenaVm.h"
#include "decoder/windows/win32/QvWinCacheClient.h"

using namespace qvwc;

namespace {

constexpr DWORD kEventWaitModify = SYNCHRONIZE | EVENT_MODIFY_STATE;
constexpr DWORD kMutexWaitModify = SYNCHRONIZE | MUTEX_MODIFY_STATE;

// Opens a named object as named, then in the global namespace.
template <class Open>
HANDLE OpenNamed(const char* name, Open open) {
  HANDLE h = open(name);
  if (h || std::strncmp(name, "Global\\", 7) == 0) return h;
  char global[64];
  std::snprintf(global, sizeof global, "Global\\%s", name);
  return open(global);
}

HANDLE OpenEventNamed(const char* name, bool waitOnly) {
  return OpenNamed(name, [waitOnly](const char* n) -> HANDLE {
    if (waitOnly) return OpenEventA(SYNCHRONIZE, FALSE, n);
    HANDLE h = OpenEventA(EVENT_ALL_ACCESS, FALSE, n);
    return h ? h : OpenEventA(kEventWaitModify, FALSE, n);
  });
}

inline void CloseIf(void*& h) {
  if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

// Adds one entry (everyone: `access`) to an object's access list, keeping every entry it has.
bool GrantEveryone(HANDLE object, DWORD access) {
  PSID everyone = nullptr;
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) return false;
  PACL old = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  bool ok = false;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old, nullptr, &sd) ==
      ERROR_SUCCESS) {
    EXPLICIT_ACCESSA ea{};
    ea.grfAccessPermissions = access;
    ea.grfAccessMode = GRANT_ACCESS;
    ea.grfInheritance = NO_INHERITANCE;
    ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    ea.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    ea.Trustee.ptstrName = static_cast<LPSTR>(everyone);
    PACL merged = nullptr;
    if (SetEntriesInAclA(1, &ea, old, &merged) == ERROR_SUCCESS) {
      ok = SetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, merged, nullptr) ==
           ERROR_SUCCESS;
      LocalFree(merged);
    }
    LocalFree(sd);
  }
  FreeSid(everyone);
  return ok;
}

volatile LONG g_processGranted = 0;

int Open(QvWinCacheReader* r, uint8_t cache) {
  std::snprintf(r->base, sizeof r->base, "QvSTC%u", unsigned(cache));
  char name[64];
  std::snprintf(name, sizeof name, "%s.MTX", r->base);
  r->mutex = OpenNamed(name, [](const char* n) -> HANDLE {
    HANDLE h = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, n);
    return h ? h : OpenMutexA(kMutexWaitModify, FALSE, n);
  });
  if (!r->mutex) return kQvCacheNoMutex;
  const DWORD got = WaitForSingleObject(r->mutex, 1000);
  if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) {
    CloseIf(r->mutex);
    return kQvCacheMutexBusy;
  }
  std::snprintf(name, sizeof name, "%s.MMF", r->base);
  r->mapping = OpenNamed(name, [](const char* n) -> HANDLE { return OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, n); });
  if (!r->mapping) return kQvCacheNoMapping;
  void* view = MapViewOfFile(r->mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  if (!view) return kQvCacheNoView;
  // The view's real size, before anything in it is read.
  MEMORY_BASIC_INFORMATION mbi{};
  if (!VirtualQuery(view, &mbi, sizeof mbi) || !CheckView(static_cast<uint8_t*>(view), mbi.RegionSize, &r->view)) {
    UnmapViewOfFile(view);
    r->view = {};
    return kQvCacheNoView;
  }
  char path[260];
  if (!CopyTapePath(r->view, path, 259)) return kQvCacheNoTapeFile;
  r->file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                        FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (r->file == INVALID_HANDLE_VALUE) {
    r->file = nullptr;
    return kQvCacheNoTapeFile;
  }
  const DWORD pid = Load(r->view.base + kPid);
  r->writer = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!r->writer) r->writer = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!r->writer) return kQvCacheNoWriter;
  std::snprintf(name, sizeof name, "%s.FTS", r->base);
  r->fts = OpenEventNamed(name, false);
  // One naming rule: slots are probed and created with this reader's base name.
  for (uint32_t s = 0; s < kSlots; ++s) {
    const char letter = char('A' + s);
    std::snprintf(name, sizeof name, "%sk%c", r->base, letter);
    if (HANDLE taken = OpenEventNamed(name, true)) {
      CloseHandle(taken);
      continue;
    }
    ReleaseSlotWords(r->view, s);  // stale words of a reader that is gone
    char signalName[64];
    std::snprintf(signalName, sizeof signalName, "%ss%c", r->base, letter);
    HANDLE signal = OpenEventNamed(signalName, false);
    if (!signal) continue;
    SetLastError(0);
    HANDLE own = CreateEventA(nullptr, FALSE, FALSE, name);
    if (own && GetLastError() == ERROR_ALREADY_EXISTS) {
      CloseHandle(own);  // another reader took it in the meantime
      own = nullptr;
    }
    if (!own) {
      CloseHandle(signal);
      continue;
    }
    GrantEveryone(own, kEventWaitModify);
    r->ownEvent = own;
    r->signal = signal;
    r->slot = s;
    return kQvCacheOpened;
  }
  return kQvCacheNoSlot;
}

void CloseReader(QvWinCacheReader* r, bool releaseSlot) {
  CloseIf(r->file);
  CloseIf(r->fts);
  CloseIf(r->signal);
  if (r->mutex) {
    const DWORD got = WaitForSingleObject(r->mutex, 2000);
    if (releaseSlot && r->ownEvent && r->view.base) ReleaseSlotWords(r->view, r->slot);
    CloseIf(r->ownEvent);
    if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED) ReleaseMutex(r->mutex);
    CloseIf(r->mutex);
  }
  CloseIf(r->ownEvent);
  CloseIf(r->writer);
  if (r->view.base) UnmapViewOfFile(r->view.base);
  CloseIf(r->mapping);
  std::memset(r, 0, sizeof(*r));
}

}  // namespace

bool QvWinGrantWriterAccessToProcess() {
  if (InterlockedCompareExchange(&g_processGranted, 1, 0) != 0) return true;
  if (GrantEveryone(GetCurrentProcess(), SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION)) return true;
  InterlockedExchange(&g_processGranted, 0);
  return false;
}

int QvWinCacheOpenForRun(QvWinCacheReader* r, uint8_t cache) {
  std::memset(r, 0, sizeof(*r));
  const int result = Open(r, cache);
  if (result != kQvCacheOpened) {
    // The maintenance mutex is given back after a failed open too (it is kept only while it was
    // obtained). A hold left behind would outlive the handle: the thread would own the mutex until
    // it ends, a restarting writer would wait for it forever and this reader would never get in.
    if (r->mutex) ReleaseMutex(r->mutex);
    CloseReader(r, true);
    return result;
  }
  ReleaseMutex(r->mutex);
  r->mode = 1;
  QvWinGrantWriterAccessToProcess();
  return kQvCacheOpened;
}

bool QvWinCacheProbe(uint8_t cache) {
  QvWinCacheReader r;
  const bool ok = QvWinCacheOpenForRun(&r, cache) == kQvCacheOpened;
  if (ok) QvWinCacheClose(&r);
  return ok;
}

void QvWinCacheClose(QvWinCacheReader* r) { CloseReader(r, r->mode == 1); }

uint32_t QvWinCacheWait(QvWinCacheReader* r, QvWinLiveHost& host, uint32_t ms, uint32_t request) {
  HANDLE third = nullptr;
  if (request == 1 || request == 2) {
    const uint32_t word = (request == 1 && r->view.mode != 0) ? uint32_t(GetCurrentProcessId()) : request;
    Store(SlotRequest(r->view, r->slot), word);
    if (r->signal) Add(r->view.base + kPending, 1);
    third = r->signal;
  } else {
    third = r->fts;
  }
  HANDLE handles[3] = {r->writer, host.WaitEvent(), third};
  const DWORD count = third ? 3 : 2;
  uint32_t result = kQvWaitTimedOut;
  for (;;) {
    host.SaveStep(true);
    host.SetWaiting(true);
    const DWORD got = WaitForMultipleObjects(count, handles, FALSE, ms);
    host.SetWaiting(false);
    if (got == WAIT_OBJECT_0 + 1) {
      host.ReportWaiting(0);
      if (host.Stopped()) return kQvWaitWriterEnded;
      continue;
    }
    if (got == WAIT_OBJECT_0 + 2) {
      result = kQvWaitSignalled;
    } else if (got == WAIT_TIMEOUT) {
      result = kQvWaitTimedOut;
    } else {
      return kQvWaitWriterEnded;  // the writer ended, or the wait failed
    }
    break;
  }
  host.ReportRunningIfNot();
  // A run stopped by its callback leaves the reader the way a writer that ended does.
  if (host.Stopped()) return kQvWaitWriterEnded;
  return result;
}

void QvWinOwnWait(QvWinLiveHost& host, uint32_t ms) {
  if (ms >= 200 || ms == 64) host.ReportWaiting(ms);
  host.SaveStep(true);
  for (;;) {
    host.SetWaiting(true);
    const DWORD got = WaitForSingleObject(host.WaitEvent(), ms);
    host.SetWaiting(false);
    if (got != WAIT_OBJECT_0) break;
    host.ReportWaiting(0);
    if (host.Stopped()) return;
  }
  host.ReportRunningIfNot();
}

namespace {

// Reads the ring from the run's block on: 1 when the writer ended, 0 when the reader must read
// the tape file (or try again).
int ReadRing(QvWinCacheReader* r, QvWinLiveHost& host) {
  const View& v = r->view;
  int after = -1;
  for (;;) {
    const uint32_t c = host.Block();
    const int found = FindBlock(v, c, after);
    if (found < 0) {
      if (OlderThanRing(v, c)) return 0;
      return QvWinCacheWait(r, host, INFINITE, 2) == kQvWaitWriterEnded ? 1 : 0;
    }
    const uint32_t i = uint32_t(found);
    if (!Pin(v, i, c, host.Offset(), r->slot)) return 0;
    after = found;
    const uint8_t* data = Buffer(v, i) + kBufData;
    int polls = 0;
    for (;;) {
      const uint32_t written = BytesWritten(v, i);
      const bool complete = written == kBlockBytes;
      host.SetStatusData(QvWinLagClass(c, WritingBlock(v), v.ringLength, complete));
      const uint32_t payload = Payload(written);
      const uint32_t offset = host.Offset();
      if (payload > offset) {
        host.Feed(data + offset, payload - offset);
        polls = 0;
        if (host.Stopped()) {
          Unpin(v, i, r->slot);
          return 1;
        }
        if (host.Offset() >= kPayloadBytes && complete) break;
        host.SaveStep(false);
        continue;
      }
      if (complete && offset >= kPayloadBytes) break;
      if (polls < 5) {
        ++polls;
        Sleep(1);
      } else if (QvWinCacheWait(r, host, INFINITE, 1) == kQvWaitWriterEnded) {
        Unpin(v, i, r->slot);
        return 1;
      }
      if (!StillHolds(v, i, c, host.Offset())) break;
    }
    Unpin(v, i, r->slot);
    if (host.Offset() < kPayloadBytes) return 0;
    host.NextBlock();
    host.SaveStep(false);
    if (host.Stopped()) return 1;
  }
}

// Reads the tape file from the run's position: whole blocks checked, the payload fed. With
// `toEnd` it reads to the file's end, else it stops within one block of the writer. Returns true
// when the position moved.
bool ReadFileOnce(QvWinCacheReader* r, QvWinLiveHost& host, uint8_t* block, bool toEnd) {
  bool moved = false;
  for (;;) {
    const uint64_t pos = uint64_t(host.Block()) * kBlockBytes + host.Offset();
    if (!toEnd && pos >= WrittenSize(r->view)) return moved;
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(pos);
    if (!SetFilePointerEx(r->file, at, nullptr, FILE_BEGIN)) return moved;
    const uint32_t offset = host.Offset();
    const DWORD want = kBlockBytes - offset;
    DWORD got = 0;
    if (!ReadFile(r->file, block, want, &got, nullptr) || got <= 4) return moved;
    if (offset == 0 && got == kBlockBytes && host.CheckBlocks() && !BlockCrcIsSound(block, host.Block())) {
      host.BlockCheckFailed(host.Block(), got);  // reported; the block is decoded all the same
      if (host.Stopped()) return moved;
    }
    const uint32_t room = kPayloadBytes - offset;
    const uint32_t n = got - 4 < room ? got - 4 : room;
    if (n) {
      host.Feed(block, n);
      moved = true;
      if (host.Stopped()) return moved;
    }
    if (host.Offset() >= kPayloadBytes) host.NextBlock();
    host.SaveStep(false);
    if (host.Stopped()) return moved;
    if (!toEnd && host.Block() + 1 >= WritingBlock(r->view)) return moved;
    if (n == 0) return moved;
  }
}

}  // namespace

int QvWinCacheRead(QvWinCacheReader* r, QvWinLiveHost& host) {
  if (!Crc32TablesBuilt()) Crc32InitTables();
  host.SetStatusData(QvCSRUNMODE_SRC_ACCESS_FILE);
  // The run's own tape file: the one it took when it first opened a cache (its position belongs
  // to it), else the one the header names now.
  char path[260], now[260];
  if (host.tapeFile[0] != '\0') {
    std::memcpy(path, host.tapeFile, sizeof path);
  } else {
    CopyTapePath(r->view, path, sizeof path);
  }
  uint8_t* block = static_cast<uint8_t*>(QvArenaVmAllocScratch(kBlockBytes));
  if (!block) return 1;
  int result = 1;
  for (;;) {
    if (ReadRing(r, host) == 1) break;
    host.SetStatusData(QvCSRUNMODE_SRC_ACCESS_FILE);
    if (QvWinCacheWait(r, host, 200, 0) == kQvWaitWriterEnded) break;
    CopyTapePath(r->view, now, sizeof now);
    if (std::strcmp(now, path) != 0) {
      // The writer moved on to another tape file: the rest of this one, then the run is over.
      ReadFileOnce(r, host, block, true);
      result = host.Stopped() ? 1 : 0;
      break;
    }
    SetLastError(0);
    const bool moved = ReadFileOnce(r, host, block, false);
    if (host.Stopped()) break;
    if (moved && GetLastError() == ERROR_LOCK_VIOLATION) continue;
    if (WaitForSingleObject(r->writer, moved ? 0 : 25) == WAIT_OBJECT_0) break;
  }
  QvArenaVmFreeScratch(block, kBlockBytes);
  return result;
}

namespace {

// The rest of the run's own tape file after its writer moved on to another one: read by name.
void ReadRestOfTapeFile(QvWinCacheReader* r, QvWinLiveHost& host) {
  HANDLE old = CreateFileA(host.tapeFile, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (old == INVALID_HANDLE_VALUE) return;
  uint8_t* block = static_cast<uint8_t*>(QvArenaVmAllocScratch(kBlockBytes));
  if (block) {
    if (!Crc32TablesBuilt()) Crc32InitTables();
    void* current = r->file;
    r->file = old;
    ReadFileOnce(r, host, block, true);
    r->file = current;
    QvArenaVmFreeScratch(block, kBlockBytes);
  }
  CloseHandle(old);
}

}  // namespace

int QvWinLiveReadLoop(uint8_t cache, QvWinLiveHost& host, QvWinCacheReader* r) {
  for (;;) {
    if (host.Stopped()) return 1;
    if (r->mode) {
      host.Closing(*r);
      QvWinCacheClose(r);
    }
    const int code = QvWinCacheOpenForRun(r, cache);
    if (code != kQvCacheOpened) {
      QvWinOwnWait(host, 500 + uint32_t(code));
      continue;
    }
    char path[sizeof host.tapeFile];
    CopyTapePath(r->view, path, sizeof path);
    if (host.tapeFile[0] == '\0') {
      std::memcpy(host.tapeFile, path, sizeof path);
    } else if (std::strcmp(path, host.tapeFile) != 0) {
      // The writer moved on to another tape file while the run was away from the cache.
      ReadRestOfTapeFile(r, host);
      QvWinCacheClose(r);
      return host.Stopped() ? 1 : 0;
    }
    host.Opened(*r);
    if (host.Stopped()) return 1;  // the run leaves the cache (its caller closes it)
    if (r->view.mode != 0 && QvWinCacheWait(r, host, 1000, 1) == kQvWaitWriterEnded) continue;
    host.ReportRunning();
    if (host.Stopped()) continue;
    if (QvWinCacheRead(r, host) == 1) continue;
    host.Closing(*r);
    QvWinCacheClose(r);
    return 0;
  }
}
