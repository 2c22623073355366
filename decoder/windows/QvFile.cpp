// Files over Win32 handles. A kernel handle's value fits 32 bits (the system keeps them there
// so that 32- and 64-bit processes can share them); it is kept as the QvFileHandle and widened
// again by sign extension, which also maps kQvNoFile to INVALID_HANDLE_VALUE.
#include "decoder/platform/QvFile.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>

namespace {

HANDLE H(QvFileHandle file) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(file)); }

QvFileHandle Handle(HANDLE h) {
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return kQvNoFile;
  const intptr_t v = reinterpret_cast<intptr_t>(h);
  if (v != static_cast<intptr_t>(static_cast<int32_t>(v))) {
    CloseHandle(h);  // never happens for kernel handles; refused rather than cut
    return kQvNoFile;
  }
  return static_cast<QvFileHandle>(v);
}

bool IsDiskFile(HANDLE h) {
  if (GetFileType(h) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

constexpr DWORD kChunk = 1u << 30;

}  // namespace

QvFileHandle QvOpenTapeFile(const char* path, const char** why) {
  const char* reason = "cannot be opened";
  HANDLE h = INVALID_HANDLE_VALUE;
  if (path && path[0] != '\0') {
    // Shared for reading and writing: the writer of a growing tape keeps it open. A directory
    // cannot be opened without backup semantics, a pipe or device is refused by its type below.
    h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      const DWORD attributes = GetFileAttributesA(path);
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        reason = "not a regular file";
      else if (error == ERROR_ACCESS_DENIED)
        reason = "no permission to read it";
    } else if (!IsDiskFile(h)) {
      CloseHandle(h);
      h = INVALID_HANDLE_VALUE;
      reason = "not a regular file";
    }
  }
  const QvFileHandle fd = Handle(h);
  if (fd == kQvNoFile && why) *why = reason;
  return fd;
}

QvFileHandle QvFileOpenRead(const char* path) {
  if (path == nullptr) return kQvNoFile;
  return Handle(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
}

QvFileHandle QvFileCreate(const char* path) {
  if (path == nullptr) return kQvNoFile;
  return Handle(
      CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

QvFileHandle QvFileCreateExclusive(const char* path, bool* taken) {
  if (taken) *taken = false;
  if (path == nullptr) return kQvNoFile;
  // CREATE_NEW: never a name where anything stands; a reparse point (a symbolic link) at the name
  // is the name's own entry, never followed. No sharing: nobody opens, renames or removes the file
  // while this handle is open.
  const HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE && taken) {
    const DWORD error = GetLastError();
    *taken = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS || error == ERROR_SHARING_VIOLATION ||
             error == ERROR_ACCESS_DENIED;
  }
  return Handle(h);
}

bool QvFileClose(QvFileHandle file) { return file != kQvNoFile && CloseHandle(H(file)) != 0; }

int64_t QvFileRead(QvFileHandle file, void* buffer, uint64_t n) {
  DWORD got = 0;
  const DWORD want = n > kChunk ? kChunk : static_cast<DWORD>(n);
  if (!ReadFile(H(file), buffer, want, &got, nullptr)) return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
  return got;
}

int64_t QvFileReadAt(QvFileHandle file, void* buffer, uint64_t n, uint64_t offset) {
  // A read with an offset moves a synchronous handle's position: it is put back afterwards.
  LARGE_INTEGER zero{}, here{};
  if (!SetFilePointerEx(H(file), zero, &here, FILE_CURRENT)) return -1;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD want = n > kChunk ? kChunk : static_cast<DWORD>(n);
  const bool ok = ReadFile(H(file), buffer, want, &got, &at) != 0;
  const DWORD error = ok ? 0 : GetLastError();
  SetFilePointerEx(H(file), here, nullptr, FILE_BEGIN);
  if (!ok) return error == ERROR_HANDLE_EOF ? 0 : -1;
  return got;
}

int64_t QvFileSeek(QvFileHandle file, uint64_t offset) {
  LARGE_INTEGER to, landed{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (to.QuadPart < 0 || !SetFilePointerEx(H(file), to, &landed, FILE_BEGIN)) return -1;
  return landed.QuadPart;
}

bool QvFileWriteAll(QvFileHandle file, const void* data, uint64_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const DWORD chunk = n > kChunk ? kChunk : static_cast<DWORD>(n);
    DWORD written = 0;
    if (!WriteFile(H(file), p, chunk, &written, nullptr) || written == 0) return false;
    p += written;
    n -= written;
  }
  return true;
}

bool QvFileSync(QvFileHandle file) {
  if (FlushFileBuffers(H(file))) return true;
  const DWORD error = GetLastError();
  return error == ERROR_INVALID_HANDLE || error == ERROR_INVALID_FUNCTION;  // nothing to synchronise
}

bool QvFileInfo(QvFileHandle file, uint64_t* size, bool* regular) {
  LARGE_INTEGER s{};
  const HANDLE h = H(file);
  const bool disk = IsDiskFile(h);
  if (disk) {
    if (!GetFileSizeEx(h, &s)) return false;
  } else if (GetFileType(h) == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
    return false;
  }
  if (size) *size = s.QuadPart > 0 ? static_cast<uint64_t>(s.QuadPart) : 0;
  if (regular) *regular = disk;
  return true;
}

const void* QvFileMapReadOnly(QvFileHandle file, uint64_t size) {
  if (size == 0) return nullptr;
  HANDLE mapping = CreateFileMappingA(H(file), nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!mapping) return nullptr;
  const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size));
  CloseHandle(mapping);  // the view keeps the mapping alive
  return view;
}

void QvFileUnmap(const void* address, uint64_t) {
  if (address) UnmapViewOfFile(address);
}

bool QvFileRename(const char* from, const char* to) {
  return from && to && MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool QvFileRemove(const char* path) { return path && DeleteFileA(path) != 0; }

bool QvFileRemoveAbandoned(const char* path) {
  if (path == nullptr) return false;
  // A file its writer still holds (opened without sharing) cannot be opened here at all.
  const HANDLE h = CreateFileA(path, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool removed = false;
  if (GetFileInformationByHandle(h, &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0) {
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    removed = SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone) != 0;
  }
  CloseHandle(h);
  return removed;
}

bool QvPathExists(const char* path) { return path && GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

bool QvPathIsRegularFile(const char* path) {
  if (!path) return false;
  const DWORD a = GetFileAttributesA(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool QvPathIsFolder(const char* path) {
  if (!path) return false;
  const DWORD a = GetFileAttributesA(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

namespace {

bool IdentityOf(HANDLE h, QvFileIdentity* id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  id->device = info.dwVolumeSerialNumber;
  id->file = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  return true;
}

}  // namespace

bool QvFileIdentityOf(QvFileHandle file, QvFileIdentity* id) { return file != kQvNoFile && IdentityOf(H(file), id); }

bool QvPathIdentity(const char* path, QvFileIdentity* id) {
  if (!path || path[0] == '\0') return false;
  // No access asked for: only the file's attributes, whoever holds it and however it is shared.
  // Links are followed; a folder opens with backup semantics.
  const HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool ok = IdentityOf(h, id);
  CloseHandle(h);
  return ok;
}

uint32_t QvFileNameRoom(const char* path) {
  constexpr uint32_t kComponent = 255;
  constexpr uint32_t kWholePath = MAX_PATH - 1;
  if (path == nullptr || path[0] == '\0') return kComponent;
  // The folder as the system takes it: the absolute path without its last part.
  char full[kQvPathMax];
  char* last = nullptr;
  const DWORD n = GetFullPathNameA(path, DWORD(sizeof full), full, &last);
  if (n == 0 || n >= sizeof full || last == nullptr) return kComponent;
  const size_t folder = size_t(last - full);
  if (folder >= kWholePath) return 0;
  const size_t room = kWholePath - folder;
  return room < kComponent ? uint32_t(room) : kComponent;
}

bool QvFolderEach(const char* folder, void (*visit)(const char* name, void* context), void* context) {
  char pattern[kQvPathMax];
  const char* f = folder && folder[0] ? folder : ".";
  const size_t n = std::strlen(f);
  const bool separated = QvIsPathSeparator(f[n - 1]);
  if (n + 3 > sizeof pattern) return false;
  std::memcpy(pattern, f, n);
  std::memcpy(pattern + n, separated ? "*" : "\\*", separated ? 2 : 3);
  WIN32_FIND_DATAA entry;
  const HANDLE find = FindFirstFileA(pattern, &entry);
  if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    if (std::strcmp(entry.cFileName, ".") == 0 || std::strcmp(entry.cFileName, "..") == 0) continue;
    visit(entry.cFileName, context);
  } while (FindNextFileA(find, &entry));
  FindClose(find);
  return true;
}
