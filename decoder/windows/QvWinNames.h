// Portable rules of the Windows run driver, drive search and cache client: how a name selects a
// shared tape cache, how tape file names read, how a library's exports are read from its file,
// the block-position fix-ups of older state files and the reader's lag class.
//
// Nothing here touches the system; the Win32 half (win32/) walks drives and opens objects.
#pragma once

#include <cstddef>
#include <cstdint>

#include "YarmicAPI.h"

// The cache number a run name selects, 1 to 8, or 0 for none. A name holding '.', '/' or '\'
// is a tape path and selects none; otherwise the name's leading decimal digits are read (without
// wrapping: "259" selects none) and 1 to 8 is a cache number.
uint8_t QvWinCacheNumber(const char* name);

// The tape search patterns: the folder listing's and the name rule every hit must meet.
inline constexpr const char* kQvWinTapeListPattern = "*.*.qv?";
inline constexpr const char* kQvWinTapeNamePattern = "########.*.qv?";
// True for a file name of a tape: eight digits, a dot, anything, ".qv" and one character.
bool QvWinIsTapeName(const char* fileName);

// The permission set of a tape file name: at most 5 characters after the ninth, lower-case
// letters upper-cased, ending at the first character that is not a letter.
void QvWinTapePermSet(const char* fileName, char out[8]);

// The permission set of a session's permission-set text read the way a tape name's is read
// (QvWinTapePermSet): the drive search compares it with the PermSet of each tape record, so that
// a session of set "@" (number 0) finds a tape whose name has no letters there.
void QvWinTextPermSet(const char* text, char out[8]);

// Fills a tape record for folder + fileName (the folder ends in '\'). False, with nothing
// reported, when the path does not fit the record (it is never cut). PathnameLen is the folder's
// length, as in the Linux listing; FilenameLen the file name's.
bool QvWinFillTapeRecord(const char* folder, const char* fileName, uint32_t attributes, uint64_t size,
                         YarmicTapeFile* record);

// The tape folder of a drive ("X:\YarmicData\") and its master-tapes folder
// ("X:\YarmicServer\MasterTapes\").
void QvWinTapeFolder(char drive, char out[32]);
void QvWinMasterTapesFolder(char drive, char out[40]);

// The date and permission set of the live cache's tape path (file name: YYYYMMDD, one character,
// then up to 7 characters up to '.', '_' or the end). False when the file name does not begin
// with a digit or holds no valid date.
bool QvWinLiveTapeName(const char* path, uint32_t* nDays, char permSet[8]);

// Block position of a state file saved by an older version: up to 0x02000163 the position was
// two 16-bit halves in the offset word (low: offset, high: block); up to 0x0201001D an offset of
// 65,532 or more means offset 0 of the next block.
void QvWinFixBlockPosition(uint32_t dllVersion, uint32_t* block, uint32_t* offset);

// Lag class of a ring block (QvCSRUNMODE_ values): block c of a complete buffer against the
// writer's block w in a ring of N buffers; a block still being written is 6.
uint32_t QvWinLagClass(uint32_t c, uint32_t w, uint32_t ringLength, bool complete);

// ---------------------------------------------------------------------------------------------
// Library files

// The names a Windows DLL exports, read from its file without loading it. Every offset, count
// and name is checked against the file. False for a file that is not a PE image of this build's
// machine type (x64 or x86) or whose export table cannot be read.
// `visit` is called per exported name; it returns false to stop.
bool QvWinReadExports(const uint8_t* file, size_t size, bool (*visit)(void* context, const char* name, size_t length),
                      void* context);
// True when the file exports sYarmicProcessTape and a version export (sYarmicAPIVersion or
// QvGetVersion): a decoder library that may be loaded to ask its version.
bool QvWinIsDecoderLibrary(const uint8_t* file, size_t size);

// The record fields from a library's version words (w0 = major << 24 | minor << 16 | build,
// w1 = yyyymmdd, w2 = hhmmss).
void QvWinFillLibraryVersion(const uint32_t words[3], YarmicAPIDLLFile* record);
