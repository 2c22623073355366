// qv_feedsim_win: the test feed of the Windows builds. It creates a Windows shared tape cache's
// named objects (QvSTC<n>.MTX, .MMF, .FTS and the 26 slot signal events "s" + letter), writes the
// header as the cache's writer does, and replays the blocks of a tape file into the ring and
// into a tape file on disk, signalling the readers that wait. A short last block (a tape closed
// at the end of its day) is written to the disk file only.
//
//   qv_feedsim_win --cache N --source TAPE --disk PATH [--ring N] [--mode M] [--pace MS]
//                  [--pre K] [--start B] [--chunks C] [--next PATH] [--bad-ring BYTE]
//                  [--hold-next] [--die-in B] [--linger MS]
//
//   --ring N      ring buffers (0 writes 0 in the header: 16)      --mode M   the mode byte
//   --pace MS     sleep between blocks                            --pre K    first K blocks at once
//   --start B     continue a tape at block B (the disk file keeps its first B blocks)
//   --chunks C    write each block in C pieces (readers see partial blocks)
//   --next PATH   after the last block, the tape continues in PATH (a new tape file)
//   --hold-next   move to --next only once a reader waits for the block after the last (request
//                 word 2; up to 60 s): that reader has read the tape's end from the ring
//   --bad-ring B  header's ring length byte set to B (the mapping still has --ring buffers)
//   --die-in B    write the first half of block B, then hang until killed (a feed that dies
//                 mid-tape, at a point the test knows)
//   --linger MS   stay this long after the last block (default: until killed or 60 s)
// Prints "ready" when the objects exist and "done <blocks>" after the last block.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decoder/windows/QvWinCacheLayout.h"

using namespace qvwc;

namespace {

struct Options {
  unsigned cache = 1, ring = 4, mode = 0, pace = 0, pre = 0, start = 0, chunks = 1, linger = 60000;
  int badRing = -1;
  int dieIn = -1;
  bool holdNext = false;
  std::string source, disk, next;
};

bool ReadAll(const std::string& path, std::vector<uint8_t>* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  std::fclose(f);
  return true;
}

struct Feed {
  Options o;
  HANDLE mutex = nullptr, mapping = nullptr, fts = nullptr, signals[kSlots] = {};
  View v{};
  uint8_t* base = nullptr;
  HANDLE disk = INVALID_HANDLE_VALUE;
  uint64_t written = 0;

  void SignalReaders() {
    for (uint32_t s = 0; s < kSlots; ++s) {
      if (Exchange(SlotRequest(v, s), 0) != 0) {
        DecrementToZero(base + kPending);
        SetEvent(signals[s]);
      }
    }
    SetEvent(fts);
  }

  void SetWritten(uint64_t size, uint32_t block) {
    Store(base + kWrittenLow, uint32_t(size));
    Store(base + kWritingBlock, block);
  }

  bool OpenDisk(const std::string& path, bool keep) {
    disk = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       keep ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return disk != INVALID_HANDLE_VALUE;
  }

  void WriteDisk(const uint8_t* p, uint32_t n, uint64_t at) {
    LARGE_INTEGER pos;
    pos.QuadPart = LONGLONG(at);
    SetFilePointerEx(disk, pos, nullptr, FILE_BEGIN);
    DWORD w = 0;
    WriteFile(disk, p, n, &w, nullptr);
  }

  // One block into its ring buffer (never one a reader has pinned) and onto the disk.
  void WriteBlock(const uint8_t* data, uint32_t b, uint32_t upTo = kBlockBytes) {
    uint8_t* buf = Buffer(v, b % v.ringLength);
    for (;;) {
      while (Exchange(buf + kBufLock, 1) != 0) {
      }
      if (Load(buf + kBufPins) == 0) break;
      Store(buf + kBufLock, 0);
      Sleep(1);
    }
    Store(buf + kBufRecycling, 1);
    Store(buf + kBufBytesWritten, 0);
    Store(buf + kBufBlock, b);
    Store(buf + kBufLock, 0);
    Store(buf + kBufRecycling, 0);
    SetWritten(written, b);
    const uint32_t piece = kBlockBytes / o.chunks;
    for (uint32_t done = 0; done < upTo;) {
      const uint32_t n = (kBlockBytes - done < 2 * piece) ? kBlockBytes - done : piece;
      std::memcpy(buf + kBufData + done, data + done, n);
      WriteDisk(data + done, n, uint64_t(b) * kBlockBytes + done);
      done += n;
      Store(buf + kBufBytesWritten, done);
      written = uint64_t(b) * kBlockBytes + done;
      SetWritten(written, b);
      SignalReaders();
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Feed f;
  Options& o = f.o;
  for (int i = 1; i < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--hold-next") {
      o.holdNext = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "qv_feedsim_win: %s needs a value\n", k.c_str());
      return 2;
    }
    const char* val = argv[i + 1];
    if (k == "--cache") o.cache = unsigned(std::atoi(val));
    else if (k == "--source") o.source = val;
    else if (k == "--disk") o.disk = val;
    else if (k == "--ring") o.ring = unsigned(std::atoi(val));
    else if (k == "--mode") o.mode = unsigned(std::atoi(val));
    else if (k == "--pace") o.pace = unsigned(std::atoi(val));
    else if (k == "--pre") o.pre = unsigned(std::atoi(val));
    else if (k == "--start") o.start = unsigned(std::atoi(val));
    else if (k == "--chunks") o.chunks = unsigned(std::atoi(val));
    else if (k == "--next") o.next = val;
    else if (k == "--bad-ring") o.badRing = std::atoi(val);
    else if (k == "--linger") o.linger = unsigned(std::atoi(val));
    else if (k == "--die-in") o.dieIn = std::atoi(val);
    else {
      std::fprintf(stderr, "qv_feedsim_win: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (o.chunks == 0) o.chunks = 1;
  std::vector<uint8_t> tape;
  if (o.source.empty() || o.disk.empty() || !ReadAll(o.source, &tape)) {
    std::fprintf(stderr, "qv_feedsim_win: --source and --disk are needed (and the source readable)\n");
    return 2;
  }
  const uint32_t blocks = uint32_t(tape.size() / kBlockBytes);
  const uint32_t n = o.ring ? o.ring : kDefaultRingLength;
  char base[16], name[64];
  std::snprintf(base, sizeof base, "QvSTC%u", o.cache);
  std::snprintf(name, sizeof name, "%s.MTX", base);
  // Owned from its creation: no reader gets in before the header is written.
  SetLastError(0);
  f.mutex = CreateMutexA(nullptr, TRUE, name);
  const bool mutexExisted = GetLastError() == ERROR_ALREADY_EXISTS;
  const size_t size = kRing + kBufferBytes * size_t(n) + kAccessStatusBytes;
  std::snprintf(name, sizeof name, "%s.MMF", base);
  f.mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, DWORD(size), name);
  std::snprintf(name, sizeof name, "%s.FTS", base);
  f.fts = CreateEventA(nullptr, FALSE, FALSE, name);
  for (uint32_t s = 0; s < kSlots; ++s) {
    std::snprintf(name, sizeof name, "%ss%c", base, char('A' + s));
    f.signals[s] = CreateEventA(nullptr, FALSE, FALSE, name);
  }
  f.base = static_cast<uint8_t*>(MapViewOfFile(f.mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (!f.mutex || !f.mapping || !f.fts || !f.base) {
    std::fprintf(stderr, "qv_feedsim_win: cannot create the cache objects\n");
    return 3;
  }
  if (mutexExisted) WaitForSingleObject(f.mutex, INFINITE);
  f.base[kModeByte] = uint8_t(o.mode);
  f.base[kRingLengthByte] = uint8_t(o.ring);
  CheckView(f.base, size, &f.v);
  // A mapping a reader still held from an ended feed keeps its old words: start clean.
  std::memset(f.base, 0, kRing);
  f.base[kModeByte] = uint8_t(o.mode);
  f.base[kRingLengthByte] = uint8_t(o.ring);
  for (uint32_t i = 0; i < f.v.ringLength; ++i) {
    std::memset(Buffer(f.v, i), 0, kBufData);
    Store(Buffer(f.v, i) + kBufBlock, 0xFFFFFFFFu);
  }
  Store(f.base + kPid, GetCurrentProcessId());
  std::snprintf(reinterpret_cast<char*>(f.base + kTapePath), kTapePathBytes, "%s", o.disk.c_str());
  std::snprintf(reinterpret_cast<char*>(f.base + kBaseName), kBaseNameBytes, "%s", base);
  if (!f.OpenDisk(o.disk, o.start > 0)) {
    std::fprintf(stderr, "qv_feedsim_win: cannot create %s\n", o.disk.c_str());
    return 3;
  }
  f.written = uint64_t(o.start) * kBlockBytes;
  f.SetWritten(f.written, o.start);
  if (o.badRing >= 0) f.base[kRingLengthByte] = uint8_t(o.badRing);
  ReleaseMutex(f.mutex);
  std::printf("ready\n");
  std::fflush(stdout);
  for (uint32_t b = o.start; b < blocks; ++b) {
    if (o.dieIn >= 0 && b == uint32_t(o.dieIn)) {
      f.WriteBlock(tape.data() + size_t(b) * kBlockBytes, b, kBlockBytes / 2);
      std::printf("hanging in block %u\n", b);
      std::fflush(stdout);
      for (;;) Sleep(1000);
    }
    f.WriteBlock(tape.data() + size_t(b) * kBlockBytes, b);
    if (b + 1 >= o.pre && o.pace) Sleep(o.pace);
  }
  // A tape closed short (the day's last block): its bytes go to the disk file only, the way a
  // writer closes the day before it moves on; readers take them from there.
  const uint32_t tail = uint32_t(tape.size() % kBlockBytes);
  if (tail && blocks >= o.start) {
    f.WriteDisk(tape.data() + size_t(blocks) * kBlockBytes, tail, uint64_t(blocks) * kBlockBytes);
    f.written = uint64_t(blocks) * kBlockBytes + tail;
  }
  FlushFileBuffers(f.disk);
  f.SetWritten(f.written, blocks);
  f.SignalReaders();
  std::printf("done %u\n", blocks);
  std::fflush(stdout);
  if (!o.next.empty()) {
    if (o.holdNext) {
      bool waited = false;
      for (unsigned t = 0; t < 60000 && !waited; t += 5) {
        for (uint32_t s = 0; s < kSlots && !waited; ++s) waited = Load(SlotRequest(f.v, s)) == 2;
        if (!waited) Sleep(5);
      }
    }
    CloseHandle(f.disk);
    f.OpenDisk(o.next, false);
    WaitForSingleObject(f.mutex, INFINITE);
    std::snprintf(reinterpret_cast<char*>(f.base + kTapePath), kTapePathBytes, "%s", o.next.c_str());
    f.written = 0;
    f.SetWritten(0, 0);
    ReleaseMutex(f.mutex);
    f.SignalReaders();
  }
  // Readers that start a wait after the last signal are woken on the next round.
  for (unsigned t = 0; t < o.linger; t += 20) {
    Sleep(20);
    f.SignalReaders();
  }
  return 0;
}
