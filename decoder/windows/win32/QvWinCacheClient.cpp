// Reader side of the Windows shared tape cache (see QvWinCacheClient.h).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h first.
#include <aclapi.h>

#include <cstdio>
#include <cstring>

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
    // One pending request per request word set: a wait that timed out leaves its word standing,
    // and the next wait counts no second request for it.
    if (Exchange(SlotRequest(r->view, r->slot), word) == 0 && r->signal) Add(r->view.base + kPending, 1);
    third = r->signal;
  } else {
    third = r->fts;
  }
  HANDLE handles[3] = {r->writer, host.WaitEvent(), third};
  const DWORD count = third ? 3 : 2;
  uint32_t result = kQvWaitTimedOut;
  for (;;) {
    host.SaveStep(QvWinSaveAt::kBeforeWait);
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
  host.SaveStep(QvWinSaveAt::kBeforeWait);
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
