// Files: opening a tape, reading, writing a state file, mapping a whole file read-only.
//
// A file handle is a 32-bit number (a POSIX descriptor; a Windows handle, which fits 32 bits),
// kQvNoFile when there is none. Reads and writes interrupted by a signal are retried by the
// functions themselves.
#pragma once

#include <cstdint>

#include "decoder/platform/QvTarget.h"

using QvFileHandle = int32_t;
inline constexpr QvFileHandle kQvNoFile = -1;

// Longest path the platform functions hand back (a resolved path, a library's own path).
inline constexpr uint32_t kQvPathMax = 4096;

// Opens a tape for reading. A tape is a regular file: anything else (a FIFO, a device, a
// directory, a socket) is refused without blocking, so that a path naming one can neither hang a
// run before its first callback nor be read as a tape that never ends. The handle, or kQvNoFile;
// then *why (when given) says why in a few words ("cannot be opened", "not a regular file", "no
// permission to read it").
QvFileHandle QvOpenTapeFile(const char* path, const char** why = nullptr);

// Opens an existing file read-only (never creates one; not inherited by programs the process
// starts). kQvNoFile when it cannot be opened.
QvFileHandle QvFileOpenRead(const char* path);
// Creates the file, or empties an existing one, for writing at its end; readable and writable by
// the owner only. kQvNoFile when it cannot be created.
QvFileHandle QvFileCreate(const char* path);
// Creates a new file for writing at its end, readable and writable by the owner only, in a folder
// that others may share: never a name where anything already stands (a file, a folder, a symbolic
// link, also one that points nowhere), so nothing is ever written through a planted link. The
// file is held while the handle is open (POSIX: an advisory lock on it; Windows: opened without
// sharing), which QvFileRemoveAbandoned respects. kQvNoFile when it cannot be created; *taken
// (when given) says whether something already stood at the name.
QvFileHandle QvFileCreateExclusive(const char* path, bool* taken = nullptr);
// Closes the handle: false when the system reported an error (data may not have been written).
bool QvFileClose(QvFileHandle file);

// Reads up to n bytes at the file position: the count, 0 at the end of the file, -1 on an error,
// kQvFileWouldBlock when the file has nothing to give without waiting.
inline constexpr int64_t kQvFileWouldBlock = -2;
int64_t QvFileRead(QvFileHandle file, void* buffer, uint64_t n);
// Reads up to n bytes at offset, the file position left alone: the count, 0 at the end, -1 on an error.
int64_t QvFileReadAt(QvFileHandle file, void* buffer, uint64_t n, uint64_t offset);
// Reads n bytes at offset, the file position left alone, going on after short reads: the count
// (below n only at the end of the file), or -1 on an error.
inline int64_t QvFileReadAllAt(QvFileHandle file, void* buffer, uint64_t n, uint64_t offset) {
  uint64_t got = 0;
  while (got < n) {
    const int64_t r = QvFileReadAt(file, static_cast<uint8_t*>(buffer) + got, n - got, offset + got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<uint64_t>(r);
  }
  return static_cast<int64_t>(got);
}
// Moves the file position to an absolute offset: the new position, or -1.
int64_t QvFileSeek(QvFileHandle file, uint64_t offset);
// Writes all n bytes at the file position (in pieces of at most 1 GiB): false on an error or
// when the system takes no more bytes.
bool QvFileWriteAll(QvFileHandle file, const void* data, uint64_t n);
// Makes the written data durable: false when the system reports an error (a file that cannot be
// synchronised at all counts as done).
bool QvFileSync(QvFileHandle file);
// The size of the open file and whether it is a regular file: false when it cannot be asked.
bool QvFileInfo(QvFileHandle file, uint64_t* size, bool* regular);

// Maps the first size bytes of an open file privately and read-only: the address, or null. The
// mapping stays valid after the handle is closed.
const void* QvFileMapReadOnly(QvFileHandle file, uint64_t size);
void QvFileUnmap(const void* address, uint64_t size);

// Path operations.
// Replaces an existing target (a link at `to` is replaced, not followed); on Windows the rename
// reaches the disk before it returns.
bool QvFileRename(const char* from, const char* to);
bool QvFileRemove(const char* path);
// Removes the file at the path when it is a regular file (not a link, not a folder) that no one
// holds (QvFileCreateExclusive): true when it was removed.
bool QvFileRemoveAbandoned(const char* path);
bool QvPathExists(const char* path);         // anything at the path
bool QvPathIsRegularFile(const char* path);  // a regular file (links followed)
bool QvPathIsFolder(const char* path);       // a folder (links followed)

// Whether c separates a path's folders (Windows: also '\\', and the ':' of a drive).
inline bool QvIsPathSeparator(char c) { return c == '/' || (QV_TARGET_WINDOWS && (c == '\\' || c == ':')); }

// Which file a path names (links followed): its device and file number. Two paths name the same
// file (a hard link, a symbolic link, another spelling) when their identities are equal.
struct QvFileIdentity {
  uint64_t device;
  uint64_t file;
};
// False when nothing is at the path (or it cannot be asked). On Windows the volume serial number
// and the file index.
bool QvPathIdentity(const char* path, QvFileIdentity* id);
// The identity of an open file: false when it cannot be asked.
bool QvFileIdentityOf(QvFileHandle file, QvFileIdentity* id);
// The path made absolute against the current folder (links and ".." are left as written), in
// out[size]: false when the current folder cannot be asked or the result does not fit.
bool QvAbsolutePath(const char* path, char* out, uint64_t size);
// How many characters the last part of a file name may have in the folder that `path` names a
// file in (that folder need not hold anything at `path`): the longest name the folder's file
// system takes (POSIX: its NAME_MAX, 255 when it cannot be asked; Windows: 255), and on Windows
// no more than keeps the whole absolute path within MAX_PATH (259 characters); 0 when the folder
// part alone leaves no room.
uint32_t QvFileNameRoom(const char* path);
// Calls visit(name, context) for each entry of the folder ("." and ".." left out): false when the
// folder cannot be read. The entry being visited may be removed (QvFileRemove) by visit.
bool QvFolderEach(const char* folder, void (*visit)(const char* name, void* context), void* context);
