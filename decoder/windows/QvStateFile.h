// State files of the Windows builds: the image of a run's whole arena pool (QvArenaPool.h), its
// loader and the save step that writes it.
//
// File (little-endian; x64 offsets, x86 in brackets):
//   0   u32  magic 0xFEEDC03E
//   4   u32  header size, 20 (the loader reads on from the offset this word names)
//   8   u32  tape date (day number)
//   12  u32  decoder time (MsOfDay)
//   16  u32  permission-set number
//   20  u32  image kind, 3 (LZ-compressed pools)
//   24  u32  pool-state size, 72,896 (70,088)
//   28  ptr  address of the decoder session at the save (8 bytes; x86: 4)
//   36 (32)  the pool state
//   then     {u32 length, LZ block} of base..top of each random pool below the count whose top
//            differs from its base, in pool order; then of base..bump of each fixed-pool
//            descriptor whose bump differs from its base, in descriptor order
//   end - 4  u32  CRC-32 of every byte before it (as the Linux library's saved-state files end)
//
// The loader trusts nothing in the file. The check word must match first: a file changed after
// it was written (a damaged disk block, a byte flipped in a copy) is refused whatever the change,
// also one the checks below would let through (a tape date, a table entry, a byte of compressed
// data that still decompresses). Then every size, count, address, span and length is checked
// before it is used, every block decompresses into exactly its pool's used bytes, and the blocks
// end where the check word begins; pools are committed only inside the new arena. A file that
// fails any check is refused and leaves the caller's pool state as it was. The older layout
// (first word 0xFEEDC02E, also the first word of the Linux library's saved-state files) is
// refused.
//
// Portable: the image and the loader work on memory; the save step writes through
// QvStateFileOps, whose Win32 and host implementations are QvStateFileIo.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/windows/QvArenaPool.h"

inline constexpr uint32_t kQvWinStateMagic = 0xFEEDC03Eu;
inline constexpr uint32_t kQvWinStateOldMagic = 0xFEEDC02Eu;
inline constexpr uint32_t kQvWinStateHeaderSize = 20;
inline constexpr uint32_t kQvWinStateImageKind = 3;
inline constexpr uint32_t kQvWinStateTrailerSize = 4;  // the check word
// Image words after the header: kind, pool-state size, session address.
inline constexpr uint32_t kQvWinStateImageWords = 8 + sizeof(void*);
inline constexpr uint32_t kQvWinStatePoolOffset = kQvWinStateHeaderSize + kQvWinStateImageWords;
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(kQvWinStatePoolOffset == 36);
#else
static_assert(kQvWinStatePoolOffset == 32);
#endif
// The first words of an older state format that the run driver refuses outright (-2).
inline bool QvWinIsOlderStateFormat(uint32_t firstWord) { return firstWord >= 0xFEEDC00Eu && firstWord <= 0xFEEDC01Eu; }

struct QvWinStateHeader {
  uint32_t tapeDate;
  uint32_t msOfDay;
  uint32_t permSet;
};

// The state-file image: a committed buffer (outside any arena) holding the whole file, header
// included, and the file's size.
struct QvWinStateImage {
  uint8_t* data;
  size_t size;      // bytes of the file
  size_t capacity;  // bytes committed
};

// Builds the image of the pool state and its pools. The buffer is sized for the worst case
// (every block stored uncompressed), so the image never outgrows it. False (nothing held) when
// the buffer cannot be committed.
bool QvWinStateImageBuild(const QvPoolState* ps, const void* session, const QvWinStateHeader& header,
                          QvWinStateImage* out);
void QvWinStateImageFree(QvWinStateImage* image);

// Worst-case buffer size for a pool state's image (exposed for tests).
size_t QvWinStateImageWorstCase(const QvPoolState* ps);

struct QvWinStateLoaded {
  void* session;   // the saved session's address in the loaded arena
  uint64_t bytes;  // bytes of the file consumed: all of it
  int64_t delta;   // new arena base minus the saved one
  QvWinStateHeader header;
};

// Loads a state file's bytes into *ps: the arena is reserved again at the saved base (anywhere
// when that is taken) and every pointer moved by the difference. True with *out filled, or false
// when the file is refused: *ps and every byte of memory outside the (released) new arena are
// then as they were. *ps must hold no arena.
bool QvWinStateLoad(const uint8_t* file, size_t fileSize, QvPoolState* ps, QvWinStateLoaded* out);

// ---------------------------------------------------------------------------------------------
// The save step

// The session's save request (its fields live in the session).
enum : int32_t {
  kQvWinSaveIdle = 0,
  kQvWinSaveWriting = 1,
  kQvWinSaveFinish = 2,
  kQvWinSaveOnePass = 3,
  kQvWinSaveGradual = 4,
};

inline constexpr size_t kQvWinSaveStepBytes = 1048576;

// A save writes a partial file of its own beside the final name (the host names it) and renames
// it over the final name only when every byte is out and on the disk, so a file under the final
// name is always whole: a save that is killed, fails or is cancelled leaves the earlier file there
// as it was.
struct QvWinSave {
  int32_t state;
  char name[260];
  char part[300];   // the partial file while writing, empty otherwise
  QvWinStateImage image;
  size_t written;
  void* file;       // open handle while writing, null otherwise
  bool writeFailed; // a write failed or came short: the ending removes the file
};

// File operations of the save step.
struct QvStateFileOps {
  // Creates a new file for writing: never where anything already stands (nothing is written
  // through a link planted at the name), opened without sharing, so that nobody opens, renames or
  // removes it while it is written. Null on failure; *taken says whether the name was taken.
  void* (*create)(const char* path, bool* taken);
  // Writes n bytes at offset; the count written (short on a full disk), -1 on an error.
  int64_t (*writeAt)(void* file, const void* data, size_t n, uint64_t offset);
  bool (*close)(void* file);  // flushes the file to the disk first: false when that failed
  bool (*remove)(const char* path);
  // Renames the whole file `from` over `to`, replacing a file there, and makes that durable.
  bool (*replace)(const char* from, const char* to);
};

// What the step needs from its run.
struct QvWinSaveHost {
  // Reports QvCORESTATUS_SAVING_STATE with this StatusData (passing: the caller puts the status
  // back). May leave by a raise when the callback stops the run; the step is consistent then.
  void (*report)(void* context, int32_t data);
  void* context;
  const QvPoolState* pool;
  const void* session;
  QvWinStateHeader header;
  const QvStateFileOps* ops;
  // The partial file name of `name` for this attempt (0, 1, ...): false when there is no further
  // one to try.
  bool (*partName)(void* context, const char* name, uint32_t attempt, char* out, size_t size);
  // Removes the partial files of `name` that their writers left behind (null: none).
  void (*sweep)(void* context, const char* name);
  // Why the save must not write `name` (the running tape, a folder), or null; asked at the
  // capture and again before the final rename (null: nothing is refused).
  const char* (*refusal)(void* context, const char* name);
  // Reports an ERROR status whose text ends in `note` (a refusal), as report may (null: none).
  void (*error)(void* context, const char* note);
};

// Starts a save request: 0, or -12 while one is requested or under way (cancel always works).
int QvWinSaveRequest(QvWinSave* save, const char* name, uint32_t controlFlags);
// One step (after a block, and with final set before a wait of the live loop and at the end of a
// run). A final step finishes a save under way and carries out a request not yet started, both in
// one pass; whether a request is carried out at that turn is the run's to decide (the DLL's save
// step keeps it for a later block or ends it without a file). A
// save ends with exactly one report after its CAPTURE: COMPLETE, or its error (-1 the file cannot
// be created or the name cannot be taken, after an ERROR status that names a refusal; -2 a write
// failed; -3 no memory for the image); a cancelled save ends with COMPLETE and no file.
void QvWinSaveStep(QvWinSave* save, const QvWinSaveHost& host, bool final);
