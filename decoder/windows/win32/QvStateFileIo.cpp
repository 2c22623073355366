// State-file I/O with Win32 calls (see QvStateFileIo.h).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "decoder/windows/QvStateFileIo.h"

namespace {

void* Create(const char* path, bool* taken) {
  // CREATE_NEW: never a name where anything stands; a reparse point (a symbolic link) at the name
  // is the name's own entry, never followed. No sharing while it is written.
  HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h != INVALID_HANDLE_VALUE) return h;
  const DWORD error = GetLastError();
  *taken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS || error == ERROR_SHARING_VIOLATION ||
           error == ERROR_ACCESS_DENIED;
  return nullptr;
}

int64_t WriteAt(void* f, const void* data, size_t n, uint64_t offset) {
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(offset);
  if (!SetFilePointerEx(f, at, nullptr, FILE_BEGIN)) return -1;
  size_t done = 0;
  while (done < n) {
    const DWORD piece = DWORD((n - done) > 0x40000000u ? 0x40000000u : (n - done));
    DWORD wrote = 0;
    if (!WriteFile(f, static_cast<const char*>(data) + done, piece, &wrote, nullptr)) return done ? int64_t(done) : -1;
    if (wrote == 0) break;
    done += wrote;
  }
  return int64_t(done);
}

bool Close(void* f) {
  const bool flushed = FlushFileBuffers(f) != 0;
  return CloseHandle(f) != 0 && flushed;
}

bool Remove(const char* path) { return DeleteFileA(path) != 0; }

// The whole file takes the name at once; write-through: the rename is on the disk when it returns.
bool Replace(const char* from, const char* to) {
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

const QvStateFileOps kOps = {&Create, &WriteAt, &Close, &Remove, &Replace};

}  // namespace

const QvStateFileOps* QvStateFileSystemOps() { return &kOps; }

bool QvStateFileMap(const char* path, QvStateFileView* view) {
  *view = {};
  HANDLE file = INVALID_HANDLE_VALUE;
  // Shared reading first, then shared reading and writing (a writer may still hold it).
  for (int attempt = 0; attempt < 3 && file == INVALID_HANDLE_VALUE; ++attempt) {
    const DWORD share = attempt == 0 ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE;
    file = CreateFileA(path, GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0 || uint64_t(size.QuadPart) > SIZE_MAX) {
    CloseHandle(file);
    return false;
  }
  HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!mapping) {
    CloseHandle(file);
    return false;
  }
  const void* p = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  if (!p) {
    CloseHandle(mapping);
    CloseHandle(file);
    return false;
  }
  view->data = static_cast<const uint8_t*>(p);
  view->size = size_t(size.QuadPart);
  view->handles[0] = file;
  view->handles[1] = mapping;
  return true;
}

void QvStateFileUnmap(QvStateFileView* view) {
  if (view->data) UnmapViewOfFile(view->data);
  if (view->handles[1]) CloseHandle(view->handles[1]);
  if (view->handles[0]) CloseHandle(view->handles[0]);
  *view = {};
}
