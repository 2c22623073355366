// Opening a tape for reading. A tape is a regular file: anything else (a FIFO, a device, a
// directory, a socket) is refused without blocking, so that a path naming one can neither hang a
// run before its first callback nor be read as a tape that never ends.
#pragma once

// Opens `path` read-only; the descriptor, or -1. On -1, *why (when given) says why in a few words
// ("cannot be opened", "not a regular file").
int QvOpenTapeFile(const char* path, const char** why = nullptr);
