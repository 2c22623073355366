// The files of the state-file code: the save step's writer and the loader's read-only view.
//
// win32/QvStateFileIo.cpp implements them with CreateFileA and a read-only file mapping;
// host/QvStateFileIo.cpp with POSIX calls, so that saves and loads run in the Linux suite too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/windows/QvStateFile.h"

// The system's file operations for QvWinSaveStep.
const QvStateFileOps* QvStateFileSystemOps();

// A whole file mapped read-only (shared reading and writing by others allowed).
struct QvStateFileView {
  const uint8_t* data;
  size_t size;
  void* handles[2];
};
// False when the file cannot be opened or mapped (an empty file cannot be mapped either).
bool QvStateFileMap(const char* path, QvStateFileView* view);
void QvStateFileUnmap(QvStateFileView* view);

// Loads the state file at path into *ps (QvWinStateLoad); false when it cannot be read or is
// refused.
bool QvWinStateLoadFile(const char* path, QvPoolState* ps, QvWinStateLoaded* out);
