// Saved-state files whose heap image holds changed words, resumed through the real libqv.so: the
// load must refuse the file (-5) or reattach a session that reports its LoadedState status; no
// crash, overrun or misaligned access on the way (the relocation walks every pointer the session
// keeps). A state file is tied to the build that wrote it, so the seed state is made at start-up:
// a synthetic session with symbols, quotes, trades, market makers and categories, saved part way.
//
// Input: records of 8 bytes, each a 32-bit selector and a signed 32-bit amount added to the 64-bit
// word it selects. With the selector's top bit clear it picks one of the image's words that point
// into the heap (most are the session's pointers), else any word of the image's stored bytes;
// small amounts turn pointers into pointers just beside their record (misaligned, or into its
// neighbour). The changed blocks are compressed again and the check word rebuilt, so
// every input reaches the relocation.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TapeMessages.h"
#include "TapeWriter.h"
#include "YarmicAPI.h"
#include "decoder/memory/QvLZ.h"
#include "decoder/runtime/QvCRC.h"

namespace {

constexpr size_t kImageStart = 300;  // 20-byte state header, then the heap image's prefix
constexpr size_t kBlock = 65536;

struct Stored {
  uint32_t index;            // block number in the range
  std::vector<uint8_t> raw;  // its 64 KiB
};

struct Seed {
  std::vector<uint8_t> file;     // the state file as saved, its check word included
  std::vector<size_t> recordAt;  // record index -> offset of the block record in `file`
  std::vector<uint32_t> crcAt;   // record index -> check register before that record
  std::vector<int> storedAt;     // record index -> index in `stored`, or -1
  std::vector<Stored> stored;
  std::vector<uint64_t> pointers;  // offsets (in `stored` order) of in-heap words
  std::string dir, path;           // where inputs are written
  bool ok = false;
};

std::string g_cleanDir, g_cleanFile;
void Clean() {
  if (!g_cleanFile.empty()) unlink(g_cleanFile.c_str());
  if (!g_cleanDir.empty()) rmdir(g_cleanDir.c_str());
}

std::string g_statePath;
int SaveOnFirstClock(const YarmicSystem* sys, const YarmicMessage*) {
  static bool asked = false;
  if (!asked && sys->ClockUpdateInterval != 0 && sys->qvTime.MsOfDay > 9 * 3600000u + 1000u) {
    asked = true;
    sYarmicSaveState(g_statePath.c_str(), QvSAVESTATE_ONEPASS);
  }
  return 0;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  return std::fclose(f) == 0 && ok;
}

// The CRC-32 register over n more bytes (start with 0xFFFFFFFF; the check word is its complement):
// the library's own, which the fuzz build leaves out of the coverage instrumentation
// (tests/fuzz/coverage-ignore.txt). It runs over the whole file after the first changed block on
// every input.
uint32_t CrcUpdate(uint32_t c, const uint8_t* p, size_t n) { return Crc32Update(c, p, n); }

alignas(8) uint8_t g_work[QvLZ_WORK_SIZE];

// The tape: a synthetic session on channel 1 (symbols, quotes, trades, market makers, categories).
std::vector<uint8_t> MakeTape() {
  tapetest::MemorySink out;
  tapetest::TapeWriter w(out);
  tapetest::SessionSpec spec;
  spec.messages = 1500;
  spec.symbols = 8;
  spec.exchanges = 3;
  spec.marketMakers = 3;
  spec.record = false;
  tapetest::writeSyntheticSession(w, spec);
  w.close();
  return out.bytes();
}

Seed MakeSeed() {
  Seed s;
  // Every input is written as a file: into memory where the system offers a memory file system.
  std::string dir;
  for (const char* base : {"/dev/shm", "/tmp"}) {
    std::string t = std::string(base) + "/qv_fuzz_state.XXXXXX";
    if (mkdtemp(t.data()) != nullptr) {
      dir = t;
      break;
    }
  }
  if (dir.empty()) return s;
  g_cleanDir = dir;
  g_cleanFile = dir + "/input.qvs";
  std::atexit(Clean);
  const std::string tape = dir + "/20240102.fuzz.qv1";
  g_statePath = dir + "/seed.qvs";
  s.path = dir + "/input.qvs";
  if (!WriteFile(tape, MakeTape())) return s;
  sYarmicProcessTape(tape.c_str(), nullptr, 0, 0, &SaveOnFirstClock);
  const std::vector<uint8_t> f = ReadFile(g_statePath);
  unlink(tape.c_str());
  unlink(g_statePath.c_str());
  if (f.size() < kImageStart + 8) return s;
  uint32_t blocks;
  std::memcpy(&blocks, f.data() + 44, 4);
  uint32_t crc = CrcUpdate(0xFFFFFFFFu, f.data(), kImageStart);
  size_t pos = kImageStart;
  for (uint32_t i = 0; i < blocks; ++i) {
    if (pos + 4 > f.size() - 4) return s;
    s.recordAt.push_back(pos);
    s.crcAt.push_back(crc);
    const uint8_t kind = f[pos + 2];
    size_t next = pos + 4;
    int at = -1;
    if (kind != 0) {
      uint32_t len;
      std::memcpy(&len, f.data() + next, 4);
      if (next + 4 + len > f.size() - 4) return s;
      Stored st;
      st.index = i;
      st.raw.resize(kBlock);
      uint32_t got = 0;
      if (!QvDecompressBlock(g_work, f.data() + next + 4, len, st.raw.data(), kBlock, &got)) return s;
      next += 4 + len;
      at = int(s.stored.size());
      s.stored.push_back(std::move(st));
    }
    crc = CrcUpdate(crc, f.data() + pos, next - pos);
    pos = next;
    s.storedAt.push_back(at);
  }
  // The records end where the check word begins.
  if (pos != f.size() - 4) return s;
  s.recordAt.push_back(pos);
  s.crcAt.push_back(crc);
  s.file = f;
  uint64_t start;
  std::memcpy(&start, f.data() + 140, 8);
  const uint64_t end = start + uint64_t(blocks) * kBlock;
  for (size_t b = 0; b < s.stored.size(); ++b)
    for (size_t o = 0; o + 8 <= kBlock; o += 8) {
      uint64_t v;
      std::memcpy(&v, s.stored[b].raw.data() + o, 8);
      if (v >= start && v < end) s.pointers.push_back(b * kBlock + o);
    }
  s.ok = !s.stored.empty() && !s.pointers.empty();
  return s;
}

const Seed& TheSeed() {
  static const Seed seed = MakeSeed();
  return seed;
}

int g_loadedReports = 0;
int StopWhenLoaded(const YarmicSystem* sys, const YarmicMessage*) {
  if (sys->Status == QvCORESTATUS_LOADED_STATE) ++g_loadedReports;
  return 1;  // stop at the first callback: the load is what is tested
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Seed& seed = TheSeed();
  if (!seed.ok) std::abort();  // the seed state could not be made: a fault of its own
  if (size > 8 * 64) return 0;
  // Apply the changes to copies of the blocks they touch.
  std::vector<std::vector<uint8_t>> changed(seed.stored.size());
  const uint64_t total = uint64_t(seed.stored.size()) * kBlock;
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint32_t off;
    int32_t amount;
    std::memcpy(&off, data + i, 4);
    std::memcpy(&amount, data + i + 4, 4);
    const uint64_t at = (off & 0x80000000u) ? (uint64_t(off & 0x7FFFFFFFu) % total) & ~uint64_t(7)
                                            : seed.pointers[off % seed.pointers.size()];
    const size_t b = size_t(at / kBlock), o = size_t(at % kBlock);
    if (changed[b].empty()) changed[b] = seed.stored[b].raw;
    uint64_t word;
    std::memcpy(&word, changed[b].data() + o, 8);
    word += uint64_t(int64_t(amount));
    std::memcpy(changed[b].data() + o, &word, 8);
  }
  // The file: unchanged up to the first changed block record, whose check register is known; from
  // there on the records follow, the changed ones compressed again, then the check word.
  const size_t records = seed.storedAt.size();
  size_t first = 0;
  while (first < records && (seed.storedAt[first] < 0 || changed[size_t(seed.storedAt[first])].empty())) ++first;
  static std::vector<uint8_t> file;
  static std::vector<uint8_t> packed(kBlock + QvLZ_DST_SLACK);
  file.assign(seed.file.begin(), seed.file.begin() + long(seed.recordAt[first]));
  for (size_t r = first; r < records;) {
    const int at = seed.storedAt[r];
    if (at < 0 || changed[size_t(at)].empty()) {
      // A run of unchanged records, copied whole.
      size_t e = r + 1;
      while (e < records && (seed.storedAt[e] < 0 || changed[size_t(seed.storedAt[e])].empty())) ++e;
      file.insert(file.end(), seed.file.begin() + long(seed.recordAt[r]), seed.file.begin() + long(seed.recordAt[e]));
      r = e;
      continue;
    }
    const uint8_t* entry = seed.file.data() + seed.recordAt[r];
    file.insert(file.end(), entry, entry + 4);
    uint32_t len = 0;
    QvCompressBlock(g_work, changed[size_t(at)].data(), kBlock, packed.data(), &len);
    file.insert(file.end(), reinterpret_cast<const uint8_t*>(&len), reinterpret_cast<const uint8_t*>(&len) + 4);
    file.insert(file.end(), packed.begin(), packed.begin() + len);
    ++r;
  }
  const size_t from = seed.recordAt[first];
  const uint32_t c = ~CrcUpdate(seed.crcAt[first], file.data() + from, file.size() - from);
  file.insert(file.end(), reinterpret_cast<const uint8_t*>(&c), reinterpret_cast<const uint8_t*>(&c) + 4);
  if (!WriteFile(seed.path, file)) std::abort();
  g_loadedReports = 0;
  const int r = sYarmicProcessTape(seed.path.c_str(), nullptr, 0, 0, &StopWhenLoaded);
  // Refused, or loaded and stopped at its first report; nothing else.
  if (!(r == QvAPIERR_INITIALIZE_MEMORY_FAILED || (r == 1 && g_loadedReports == 1))) {
    std::fprintf(stderr, "unexpected result %d (loaded reports %d)\n", r, g_loadedReports);
    std::abort();
  }
  return 0;
}
