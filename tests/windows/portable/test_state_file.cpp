// State files of the Windows builds: image and loader round trips at the saved base and at a
// moved base, the header layout, hostile and truncated files refused with the caller's state
// untouched, and the save step's status sequences (capture, gradual steps, a request the run's
// end overtakes, a failed create, a full disk). Built natively and for Windows (run under wine).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include <process.h>
#endif

#include "YarmicAPI.h"
#include "decoder/runtime/QvCRC.h"
#include "decoder/windows/QvArenaPool.h"
#include "decoder/windows/QvStateFile.h"
#include "decoder/windows/QvStateFileIo.h"

namespace fs = std::filesystem;

namespace {

constexpr uintptr_t kAnywhere = ~uintptr_t(0);

// A node of a linked structure built in the arena: a payload of `size` bytes after the header.
struct Node {
  Node* next;
  uint32_t id;
  uint32_t size;
};

// Payload bytes that do not compress well, so that images span several save steps.
uint8_t Pattern(uint32_t id, size_t i) {
  uint32_t x = id * 0x9E3779B1u + uint32_t(i) * 0x85EBCA6Bu;
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  x ^= x >> 12;
  return uint8_t(x);
}

// A pool with linked structures in fixed and random pools, some freed (free lists in use), and a
// "session" record that points at the list's head.
struct Populated {
  std::unique_ptr<QvPoolState> ps{new QvPoolState};
  struct Session {
    Node* head;
    uint32_t count;
    uint32_t magic;
  }* session = nullptr;
  bool ok = false;

  explicit Populated(uint32_t seed, int nodes = 3000, bool bigRandom = false) {
    ok = QvArenaReserve(ps.get(), kAnywhere);
    if (!ok) return;
    std::mt19937 rng(seed);
    session = static_cast<Session*>(QvArenaAlloc(ps.get(), sizeof(Session)));
    std::vector<Node*> all;
    for (int i = 0; i < nodes; ++i) {
      uint32_t size = rng() % 4 == 0 ? 400 + rng() % 3000 : rng() % 360;
      if (bigRandom && i % 500 == 0) size = 700000;
      // Nodes hold pointers: sizes whose items the arena aligns to 8.
      size = (size + 7) & ~7u;
      auto* n = static_cast<Node*>(QvArenaAlloc(ps.get(), sizeof(Node) + size));
      n->id = uint32_t(i);
      n->size = size;
      auto* payload = reinterpret_cast<uint8_t*>(n + 1);
      for (uint32_t k = 0; k < size; ++k) payload[k] = Pattern(n->id, k);
      all.push_back(n);
    }
    // Free every third node (fills free lists and free random blocks), link the rest.
    Node* head = nullptr;
    uint32_t count = 0;
    for (size_t i = all.size(); i-- > 0;) {
      if (i % 3 == 1) {
        QvArenaFree(ps.get(), all[i]);
        continue;
      }
      all[i]->next = head;
      head = all[i];
      ++count;
    }
    session->head = head;
    session->count = count;
    session->magic = 0x5E5510Du;
  }
  ~Populated() {
    if (ps->arenaBase) QvArenaDestroy(ps.get());
  }
};

// Walks the loaded list (its links still hold the saved addresses: moved by delta here) and
// checks every payload.
::testing::AssertionResult ListIntact(const void* sessionPtr, int64_t delta, uint32_t wantCount) {
  auto* s = static_cast<const Populated::Session*>(sessionPtr);
  if (s->magic != 0x5E5510Du) return ::testing::AssertionFailure() << "session record";
  uint32_t n = 0;
  for (auto* p = s->head; p; ++n) {
    auto* node = reinterpret_cast<const Node*>(reinterpret_cast<uintptr_t>(p) + uintptr_t(delta));
    auto* payload = reinterpret_cast<const uint8_t*>(node + 1);
    for (uint32_t k = 0; k < node->size; ++k) {
      if (payload[k] != Pattern(node->id, k)) return ::testing::AssertionFailure() << "node " << node->id << " byte " << k;
    }
    p = node->next;
  }
  if (n != wantCount || n != s->count) return ::testing::AssertionFailure() << "count " << n;
  return ::testing::AssertionSuccess();
}

// Makes the check word at the end right again for what comes before it: a file crafted by
// someone who knows the format, so that its content is judged.
void Seal(std::vector<uint8_t>& b) {
  const size_t n = b.size() - kQvWinStateTrailerSize;
  const uint32_t c = ~Crc32Update(0xFFFFFFFFu, b.data(), n);
  std::memcpy(b.data() + n, &c, 4);
}
// The bytes with a right check word appended.
std::vector<uint8_t> Sealed(std::vector<uint8_t> b) {
  b.resize(b.size() + kQvWinStateTrailerSize);
  Seal(b);
  return b;
}

std::vector<uint8_t> ImageBytes(const Populated& pool, QvWinStateHeader h = {45000, 34200000, 7}) {
  QvWinStateImage image{};
  EXPECT_TRUE(QvWinStateImageBuild(pool.ps.get(), pool.session, h, &image));
  std::vector<uint8_t> bytes(image.data, image.data + image.size);
  QvWinStateImageFree(&image);
  return bytes;
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void SetLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void SetLe64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, sizeof(void*)); }

// A private folder per test, removed afterwards.
struct TempDir {
  fs::path path;
  TempDir() {
    static int counter = 0;
#ifdef _WIN32
    const int pid = _getpid();
#else
    const int pid = getpid();
#endif
    path = fs::temp_directory_path() / ("qv_state_" + std::to_string(pid) + "_" + std::to_string(++counter));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string File(const char* name) const { return (path / name).string(); }
};

// Loads and checks that a refusal left the caller's state as it was (all zero).
bool Refused(const std::vector<uint8_t>& bytes) {
  auto ps = std::make_unique<QvPoolState>();
  std::memset(ps.get(), 0, sizeof(QvPoolState));
  QvWinStateLoaded out{};
  const bool loaded = QvWinStateLoad(bytes.data(), bytes.size(), ps.get(), &out);
  if (loaded) {
    QvArenaDestroy(ps.get());
    return false;
  }
  const auto* raw = reinterpret_cast<const uint8_t*>(ps.get());
  for (size_t i = 0; i < sizeof(QvPoolState); ++i) {
    if (raw[i]) return false;
  }
  return out.session == nullptr && out.bytes == 0;
}

}  // namespace

TEST(StateFileImage, HeaderLayout) {
  Populated pool(1, 50);
  ASSERT_TRUE(pool.ok);
  const auto b = ImageBytes(pool, {45000, 34200000, 7});
  EXPECT_EQ(Le32(b, 0), 0xFEEDC03Eu);
  EXPECT_EQ(Le32(b, 4), 20u);
  EXPECT_EQ(Le32(b, 8), 45000u);
  EXPECT_EQ(Le32(b, 12), 34200000u);
  EXPECT_EQ(Le32(b, 16), 7u);
  EXPECT_EQ(Le32(b, 20), 3u);
  EXPECT_EQ(Le32(b, 24), uint32_t(sizeof(QvPoolState)));
  uintptr_t session = 0;
  std::memcpy(&session, b.data() + 28, sizeof(void*));
  EXPECT_EQ(session, reinterpret_cast<uintptr_t>(pool.session));
  QvPoolState stored;
  std::memcpy(static_cast<void*>(&stored), b.data() + kQvWinStatePoolOffset, sizeof(stored));
  EXPECT_EQ(stored.arenaBase, pool.ps->arenaBase);
  EXPECT_EQ(stored.stateFileSize, 0u);
  EXPECT_LE(b.size(), QvWinStateImageWorstCase(pool.ps.get()));
}

// Incompressible pools: the image is bigger than three fifths of the raw size and still fits.
TEST(StateFileImage, IncompressiblePoolsFitTheBuffer) {
  auto ps = std::make_unique<QvPoolState>();
  ASSERT_TRUE(QvArenaReserve(ps.get(), kAnywhere));
  std::mt19937 rng(9);
  for (int i = 0; i < 40; ++i) {
    auto* p = static_cast<uint8_t*>(QvArenaAlloc(ps.get(), 100000));
    for (int k = 0; k < 100000; ++k) p[k] = uint8_t(rng());
  }
  void* session = QvArenaAlloc(ps.get(), 64);
  QvWinStateImage image{};
  ASSERT_TRUE(QvWinStateImageBuild(ps.get(), session, {}, &image));
  EXPECT_GT(image.size, 4000000u);
  EXPECT_LE(image.size, image.capacity);
  std::vector<uint8_t> bytes(image.data, image.data + image.size);
  QvWinStateImageFree(&image);
  QvArenaDestroy(ps.get());
  auto loaded = std::make_unique<QvPoolState>();
  std::memset(loaded.get(), 0, sizeof(QvPoolState));
  QvWinStateLoaded out{};
  ASSERT_TRUE(QvWinStateLoad(bytes.data(), bytes.size(), loaded.get(), &out));
  EXPECT_EQ(out.bytes, bytes.size());
  QvArenaDestroy(loaded.get());
}

// (a) the saved base is free again: delta 0; (b) the saved base is still taken: the arena moves
// and every pool pointer and free-list link with it.
TEST(StateFileLoad, RoundTripAtTheSameAndAtAMovedBase) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved base" : "same base");
    auto pool = std::make_unique<Populated>(moved ? 21 : 20);
    ASSERT_TRUE(pool->ok);
    const uint32_t count = pool->session->count;
    const uint32_t bytesAllocated = pool->ps->bytesAllocated;
    const uint32_t allocations = pool->ps->allocations;
    const auto bytes = ImageBytes(*pool);
    const uintptr_t savedBase = reinterpret_cast<uintptr_t>(pool->ps->arenaBase);
    if (!moved) pool.reset();  // the base is free again

    auto ps = std::make_unique<QvPoolState>();
    std::memset(ps.get(), 0, sizeof(QvPoolState));
    QvWinStateLoaded out{};
    ASSERT_TRUE(QvWinStateLoad(bytes.data(), bytes.size(), ps.get(), &out));
    EXPECT_EQ(out.bytes, bytes.size());
    EXPECT_EQ(out.header.tapeDate, 45000u);
    EXPECT_EQ(out.header.permSet, 7u);
    if (moved) {
      EXPECT_NE(out.delta, 0);
    } else {
      EXPECT_EQ(out.delta, 0);
    }
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ps->arenaBase), savedBase + uintptr_t(out.delta));
    EXPECT_EQ(QvArenaVerify(ps.get()), 0);
    EXPECT_EQ(ps->bytesAllocated, bytesAllocated);
    EXPECT_EQ(ps->allocations, allocations);
    EXPECT_TRUE(ListIntact(out.session, out.delta, count));
    // Further allocations come from the loaded pools and never overlap a live node.
    auto* s = static_cast<Populated::Session*>(out.session);
    std::vector<uint8_t*> fresh;
    for (int i = 0; i < 2000; ++i) {
      auto* p = static_cast<uint8_t*>(QvArenaAlloc(ps.get(), size_t(i % 500)));
      ASSERT_NE(p, nullptr);
      ASSERT_TRUE(QvArenaOwns(ps.get(), p));
      std::memset(p, 0xEE, size_t(i % 500));
      fresh.push_back(p);
    }
    EXPECT_TRUE(ListIntact(out.session, out.delta, count));
    for (auto* p : fresh) EXPECT_GT(QvArenaFree(ps.get(), p), 0u);
    // Releasing the loaded nodes works through the moved pools.
    uint32_t released = 0;
    for (auto* p = s->head; p;) {
      auto* node = reinterpret_cast<Node*>(reinterpret_cast<uintptr_t>(p) + uintptr_t(out.delta));
      p = node->next;
      released += QvArenaFree(ps.get(), node) ? 1 : 0;
    }
    EXPECT_EQ(released, count);
    EXPECT_EQ(QvArenaVerify(ps.get()), 0);
    QvArenaDestroy(ps.get());
  }
}

TEST(StateFileLoad, HeaderSizeNamesTheImageOffset) {
  Populated pool(3, 200);
  ASSERT_TRUE(pool.ok);
  auto bytes = ImageBytes(pool);
  // Eight more header bytes: the loader reads the image from offset 28.
  bytes.insert(bytes.begin() + 20, 8, 0xAB);
  SetLe32(bytes, 4, 28);
  Seal(bytes);
  QvArenaDestroy(pool.ps.get());
  auto ps = std::make_unique<QvPoolState>();
  std::memset(ps.get(), 0, sizeof(QvPoolState));
  QvWinStateLoaded out{};
  ASSERT_TRUE(QvWinStateLoad(bytes.data(), bytes.size(), ps.get(), &out));
  EXPECT_TRUE(ListIntact(out.session, out.delta, pool.session ? static_cast<Populated::Session*>(out.session)->count : 0));
  QvArenaDestroy(ps.get());
}

// Hostile files: every size, count, address and length field damaged (with the check word made
// right again, so that the loader's own checks are what refuse them), the older layout, and
// files changed after they were written (the check word as it was).
TEST(StateFileLoad, DamagedFilesAreRefusedWithNothingChanged) {
  Populated pool(4, 600);
  ASSERT_TRUE(pool.ok);
  const auto good = ImageBytes(pool);
  const size_t P = kQvWinStatePoolOffset;
  const size_t poolsAt = P + sizeof(QvPoolState);
  const uint64_t base = reinterpret_cast<uintptr_t>(pool.ps->arenaBase);
  const size_t random0 = P + offsetof(QvPoolState, random);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    bool seal = true;  // the check word made right for the damaged bytes
  };
  const Case cases[] = {
      {"the tape date changed, the check word as written", [](auto& b) { b[8] ^= 1; }, false},
      {"a byte of the pool state's tables changed, the check word as written",
       [&](auto& b) { b[P + offsetof(QvPoolState, sizeTable) + 2] ^= 0x40; }, false},
      {"a byte of compressed data changed, the check word as written", [&](auto& b) { b[poolsAt + 40] ^= 0x08; }, false},
      {"the check word changed", [](auto& b) { b[b.size() - 1] ^= 0x80; }, false},
      {"a byte appended after the check word", [](auto& b) { b.push_back(0); }, false},
      {"a byte between the last block and the check word", [](auto& b) { b.insert(b.end() - 4, 0); }},
      {"older layout 0xFEEDC02E (also the Linux saved-state magic)", [](auto& b) { SetLe32(b, 0, 0xFEEDC02Eu); }},
      {"unknown magic", [](auto& b) { SetLe32(b, 0, 0xFEEDC04Eu); }},
      {"header size below 20", [](auto& b) { SetLe32(b, 4, 8); }},
      {"header size past the end", [](auto& b) { SetLe32(b, 4, uint32_t(b.size() + 1)); }},
      {"header size 0xFFFFFFFF", [](auto& b) { SetLe32(b, 4, 0xFFFFFFFFu); }},
      {"image kind 2", [](auto& b) { SetLe32(b, 20, 2); }},
      {"pool-state size larger than ours", [](auto& b) { SetLe32(b, 24, uint32_t(sizeof(QvPoolState) + 4)); }},
      {"pool-state size not a whole map entry shorter", [](auto& b) { SetLe32(b, 24, uint32_t(sizeof(QvPoolState) - 2)); }},
      {"pool-state size with more missing entries than the map has",
       [](auto& b) { SetLe32(b, 24, uint32_t(sizeof(QvPoolState) - 4 * 16385)); }},
      {"pool-state size 0", [](auto& b) { SetLe32(b, 24, 0); }},
      {"session outside the arena", [&](auto& b) { SetLe64(b, 28, base - 4096); }},
      {"session on a free block", [&](auto& b) { SetLe64(b, 28, base + (1u << 29)); }},
      {"random-pool count 21", [&](auto& b) { b[P + offsetof(QvPoolState, randomCount)] = 21; }},
      {"random-pool count 0", [&](auto& b) { b[P + offsetof(QvPoolState, randomCount)] = 0; }},
      {"random-pool count negative", [&](auto& b) { b[P + offsetof(QvPoolState, randomCount) + 1] = 0x80; }},
      {"arena size 2 GiB", [&](auto& b) { SetLe32(b, P + offsetof(QvPoolState, arenaSize), 0x80000000u); }},
      {"arena size 512 MiB", [&](auto& b) { SetLe32(b, P + offsetof(QvPoolState, arenaSize), 512u << 20); }},
      {"arena base not on 64 KiB", [&](auto& b) { SetLe64(b, P + offsetof(QvPoolState, arenaBase), base + 4096); }},
      {"arena base null", [&](auto& b) { SetLe64(b, P + offsetof(QvPoolState, arenaBase), 0); }},
      {"arena base at the top of the address space",
       [&](auto& b) { SetLe64(b, P + offsetof(QvPoolState, arenaBase), ~uint64_t(0xFFFF)); }},
      {"random pool 0 base below the arena", [&](auto& b) { SetLe64(b, random0, base - 65536); }},
      {"random pool 0 end past the arena", [&](auto& b) { SetLe64(b, random0 + 16, base + (1ull << 30) + 65536); }},
      {"random pool 0 top past its end", [&](auto& b) { SetLe64(b, random0 + 8, base + (1ull << 29)); }},
      {"random pool 0 top below its base", [&](auto& b) { SetLe64(b, random0 + 8, base - 16); }},
      {"random pool 0 end before its top", [&](auto& b) { SetLe64(b, random0 + 16, base + 65536 * 0 + 16); }},
      {"a pool record beyond the count", [&](auto& b) { SetLe64(b, random0 + 32 * 19, base); }},
      {"descriptor array outside pool 0", [&](auto& b) { SetLe64(b, P, base + (1u << 29)); }},
      {"descriptor array null", [&](auto& b) { SetLe64(b, P, 0); }},
      {"chain head pointing outside the array", [&](auto& b) { SetLe64(b, P + 8 + 8 * 5, base + 12345); }},
      {"current pool pointing into another class",
       [&](auto& b) {
         // The current pool of the first class that has one named as the next such class's.
         int first = -1;
         for (int c = 0; c < kQvSizeClasses; ++c) {
           uint64_t v;
           std::memcpy(&v, b.data() + P + 2560 + 8 * size_t(c), 8);
           if (!v) continue;
           if (first < 0) {
             first = c;
             continue;
           }
           SetLe64(b, P + 2560 + 8 * size_t(first), v);
           return;
         }
       }},
      {"chain that loops back on itself",
       [&](auto& b) {
         // The first class's head also made its own current pool's next: a descriptor visited twice
         // is refused (the allocator walks chains without a bound). Done through the chain head
         // of a second class naming the first class's head.
         int first = -1;
         for (int c = 0; c < kQvSizeClasses; ++c) {
           uint64_t v;
           std::memcpy(&v, b.data() + P + 8 + 8 * size_t(c), 8);
           if (!v) continue;
           if (first < 0) {
             first = c;
             continue;
           }
           uint64_t h;
           std::memcpy(&h, b.data() + P + 8 + 8 * size_t(first), 8);
           SetLe64(b, P + 8 + 8 * size_t(c), h);
           return;
         }
       }},
      {"block map entry of a foreign kind", [&](auto& b) { b[P + offsetof(QvPoolState, blockMap) + 2] = 7; }},
      {"block map entry claiming an extra random block",
       [&](auto& b) {
         const size_t e = P + offsetof(QvPoolState, blockMap) + 4 * 16000;
         b[e] = 0;
         b[e + 1] = 0;
         b[e + 2] = kQvBlockRandom;
       }},
      {"block map: pool 0's first block given to a fixed pool",
       [&](auto& b) { b[P + offsetof(QvPoolState, blockMap) + 2] = kQvBlockFixed; }},
      {"committed block count off by one",
       [&](auto& b) { SetLe32(b, P + offsetof(QvPoolState, committedBlocks), Le32(b, P + offsetof(QvPoolState, committedBlocks)) + 1); }},
      {"high-water mark past the arena", [&](auto& b) { SetLe32(b, P + offsetof(QvPoolState, highWater), 16385); }},
      {"first-free hint negative", [&](auto& b) { SetLe32(b, P + offsetof(QvPoolState, firstFreeHint), 0xFFFFFFFFu); }},
      {"first compressed length past the file", [&](auto& b) { SetLe32(b, poolsAt, uint32_t(b.size())); }},
      {"first compressed length 0xFFFFFFFF", [&](auto& b) { SetLe32(b, poolsAt, 0xFFFFFFFFu); }},
      {"first compressed length 1 short", [&](auto& b) { SetLe32(b, poolsAt, Le32(b, poolsAt) - 1); }},
      {"first block cut to 2 bytes", [&](auto& b) { SetLe32(b, poolsAt, 2); }},
      {"last block missing its last byte", [](auto& b) { b.erase(b.end() - 5); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bytes = good;
    c.damage(bytes);
    if (c.seal) Seal(bytes);
    EXPECT_TRUE(Refused(bytes));
  }
}

// Cut files, as they are and with a right check word for what is left.
TEST(StateFileLoad, TruncatedFilesAreRefused) {
  Populated pool(5, 800);
  ASSERT_TRUE(pool.ok);
  const auto good = ImageBytes(pool);
  std::vector<size_t> cuts = {0, 3, 4, 19, 20, 27, 35, kQvWinStatePoolOffset + 100};
  for (size_t at = 4096; at < good.size(); at += 4096) cuts.push_back(at);
  for (size_t at = good.size() - 40; at < good.size(); ++at) cuts.push_back(at);
  for (size_t n : cuts) {
    SCOPED_TRACE(n);
    const std::vector<uint8_t> cut(good.begin(), good.begin() + long(n));
    EXPECT_TRUE(Refused(cut));
    if (n + kQvWinStateTrailerSize < good.size()) {
      EXPECT_TRUE(Refused(Sealed(cut)));
    }
  }
}

// Every word of the pool state's fields and of its block map's used part set to hostile values:
// refused or loaded, never a crash, and a load that succeeds is consistent.
TEST(StateFileLoad, EveryPoolStateWordDamagedNeverCrashes) {
  Populated pool(6, 300);
  ASSERT_TRUE(pool.ok);
  const auto good = ImageBytes(pool);
  const size_t P = kQvWinStatePoolOffset;
  const size_t mapUsed = offsetof(QvPoolState, blockMap) + 4 * size_t(pool.ps->highWater + 2);
  // Every word of the random-pool records, the counts, the block map's used part and the words
  // after it; every eighth word of the chain heads and current pools; the image words.
  std::vector<size_t> offsets;
  for (size_t off = 0; off < offsetof(QvPoolState, random); off += 32) offsets.push_back(off);
  for (size_t off = offsetof(QvPoolState, random); off < offsetof(QvPoolState, sizeTable); off += 4) offsets.push_back(off);
  for (size_t off = offsetof(QvPoolState, committedBlocks); off < mapUsed; off += 4) offsets.push_back(off);
  for (size_t off = offsetof(QvPoolState, arenaBase); off < sizeof(QvPoolState); off += 4) offsets.push_back(off);
  for (size_t off = 20; off < P; off += 4) offsets.push_back(off - P);
  int loaded = 0;
  for (size_t off : offsets) {
    for (uint32_t v : {0u, 0xFFFFFFFFu, 0x00010000u}) {
      auto bytes = good;
      SetLe32(bytes, P + off, v);
      Seal(bytes);
      auto ps = std::make_unique<QvPoolState>();
      std::memset(ps.get(), 0, sizeof(QvPoolState));
      QvWinStateLoaded out{};
      if (QvWinStateLoad(bytes.data(), bytes.size(), ps.get(), &out)) {
        ++loaded;
        EXPECT_EQ(QvArenaVerify(ps.get()), 0) << off;
        QvArenaDestroy(ps.get());
      }
    }
  }
  // Words the loader rebuilds or ignores (tables, statistics, reserved words) still load.
  EXPECT_GT(loaded, 0);
}

// ---------------------------------------------------------------------------------------------
// Save step

namespace {

// A save step's run: the system's file operations, partial files named "<name>.p<n>" (the
// library's own names are the decoder's: tests/windows/win32/test_state_saves.cpp), a refusal
// of the names in `refused`.
struct SaveRun {
  Populated pool{7, 3000, true};
  QvWinSave save{};
  std::vector<int32_t> reports;
  std::vector<std::string> errors;
  std::vector<std::string> refused;
  QvWinSaveHost host{};
  SaveRun() {
    host.report = [](void* c, int32_t d) { static_cast<SaveRun*>(c)->reports.push_back(d); };
    host.context = this;
    host.pool = pool.ps.get();
    host.session = pool.session;
    host.header = {44000, 1000, 3};
    host.ops = QvStateFileSystemOps();
    host.partName = [](void*, const char* name, uint32_t attempt, char* out, size_t size) {
      const int n = std::snprintf(out, size, "%s.p%u", name, unsigned(attempt));
      return attempt < 4 && n > 0 && size_t(n) < size;
    };
    host.refusal = [](void* c, const char* name) -> const char* {
      const auto& r = static_cast<SaveRun*>(c)->refused;
      return std::find(r.begin(), r.end(), std::string(name)) != r.end() ? "refused" : nullptr;
    };
    host.error = [](void* c, const char* note) { static_cast<SaveRun*>(c)->errors.push_back(note); };
  }
};

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::vector<uint8_t> b;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    std::fclose(f);
  }
  return b;
}

bool PutFile(const std::string& path, const std::vector<uint8_t>& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  return std::fclose(f) == 0 && ok;
}

std::vector<int32_t> V(std::initializer_list<int32_t> l) { return l; }

// The run's pools are given up, and the state file `name` loads them again whole.
void ExpectTheFileLoadsTheRunsPools(SaveRun& run, const std::string& name) {
  const uint32_t count = run.pool.session->count;
  QvArenaDestroy(run.pool.ps.get());
  auto ps = std::make_unique<QvPoolState>();
  std::memset(ps.get(), 0, sizeof(QvPoolState));
  QvWinStateLoaded out{};
  ASSERT_TRUE(QvWinStateLoadFile(name.c_str(), ps.get(), &out));
  EXPECT_TRUE(ListIntact(out.session, out.delta, count));
  QvArenaDestroy(ps.get());
}

}  // namespace

TEST(StateFileSave, GradualSaveSpansStepsAndLoads) {
  TempDir dir;
  SaveRun run;
  ASSERT_TRUE(run.pool.ok);
  const std::string name = dir.File("gradual.qvs");
  ASSERT_EQ(QvWinSaveRequest(&run.save, name.c_str(), QvSAVESTATE_GRADUALLY), 0);
  EXPECT_EQ(QvWinSaveRequest(&run.save, name.c_str(), QvSAVESTATE_GRADUALLY), QvAPIERR_SAVE_STATE_IN_PROGRESS);
  int steps = 0;
  QvWinSaveStep(&run.save, run.host, false);
  EXPECT_EQ(run.reports, V({QvCSSAVESTATE_CAPTURE}));
  const size_t imageSize = run.save.image.size;
  ASSERT_GT(imageSize, 2 * kQvWinSaveStepBytes);
  while (run.save.state != kQvWinSaveIdle && steps < 100) {
    QvWinSaveStep(&run.save, run.host, false);
    ++steps;
    if (run.save.state != kQvWinSaveIdle) {
      EXPECT_EQ(run.reports.size(), 1u);
    }
  }
  EXPECT_EQ(size_t(steps), (imageSize + kQvWinSaveStepBytes - 1) / kQvWinSaveStepBytes);
  EXPECT_EQ(run.reports, V({QvCSSAVESTATE_CAPTURE, QvCSSAVESTATE_COMPLETE}));
  EXPECT_EQ(fs::file_size(name), imageSize);
  ASSERT_NO_FATAL_FAILURE(ExpectTheFileLoadsTheRunsPools(run, name));
}

TEST(StateFileSave, EdgeCases) {
  TempDir dir;
  {
    SCOPED_TRACE("empty name: only the capture");
    SaveRun run;
    ASSERT_EQ(QvWinSaveRequest(&run.save, "", QvSAVESTATE_ONEPASS), 0);
    QvWinSaveStep(&run.save, run.host, false);
    QvWinSaveStep(&run.save, run.host, false);
    EXPECT_EQ(run.reports, V({QvCSSAVESTATE_CAPTURE}));
    EXPECT_EQ(run.save.state, kQvWinSaveIdle);
  }
  {
    SCOPED_TRACE("a request the run's end overtakes is carried out in one pass");
    for (const uint32_t mode : {uint32_t(QvSAVESTATE_ONEPASS), uint32_t(QvSAVESTATE_GRADUALLY)}) {
      SaveRun run;
      const std::string name = dir.File(("at-the-end-" + std::to_string(mode) + ".qvs").c_str());
      ASSERT_EQ(QvWinSaveRequest(&run.save, name.c_str(), mode), 0);
      QvWinSaveStep(&run.save, run.host, true);
      EXPECT_EQ(run.reports, V({QvCSSAVESTATE_CAPTURE, QvCSSAVESTATE_COMPLETE})) << mode;
      EXPECT_EQ(run.save.state, kQvWinSaveIdle);
      ASSERT_TRUE(fs::exists(name));
      ASSERT_NO_FATAL_FAILURE(ExpectTheFileLoadsTheRunsPools(run, name));
    }
  }
  {
    SCOPED_TRACE("one pass: written at once");
    SaveRun run;
    const std::string name = dir.File("onepass.qvs");
    ASSERT_EQ(QvWinSaveRequest(&run.save, name.c_str(), QvSAVESTATE_ONEPASS), 0);
    QvWinSaveStep(&run.save, run.host, false);
    EXPECT_EQ(run.reports, V({QvCSSAVESTATE_CAPTURE, QvCSSAVESTATE_COMPLETE}));
    EXPECT_TRUE(fs::exists(name));
  }
  {
    SCOPED_TRACE("the file cannot be created: -1 ends the save, no COMPLETE follows");
    SaveRun run;
    const std::string name = dir.File("no-such-folder/x.qvs");
    ASSERT_EQ(QvWinSaveRequest(&run.save, name.c_str(), QvSAVESTATE_ONEPASS), 0);
    QvWinSaveStep(&run.save, run.host, false);
    QvWinSaveStep(&run.save, run.host, false);
    EXPECT_EQ(run.reports, V({QvCSSAVESTATE_CAPTURE, QvCSSAVESTATE_ERR_CREATEFILE}));
    EXPECT_EQ(QvWinSaveRequest(&run.save, name.c_str(), QvSAVESTATE_ONEPASS), 0);  // a new save may start
  }
  {
    SCOPED_TRACE("cancel during a gradual save: COMPLETE, and no partial file stays");
    SaveRun run;
    const std::string name = dir.File("cancel.qvs");
    ASSERT_EQ(QvWinSaveRequest(&run.save, name.c_str(), QvSAVESTATE_GRADUALLY), 0);
    QvWinSaveStep(&run.save, run.host, false);
    QvWinSaveStep(&run.save, run.host, false);
    ASSERT_EQ(QvWinSaveRequest(&run.save, nullptr, QvSAVESTATE_CANCEL), 0);
    QvWinSaveStep(&run.save, run.host, false);
    EXPECT_EQ(run.reports, V({QvCSSAVESTATE_CAPTURE, QvCSSAVESTATE_COMPLETE}));
    EXPECT_FALSE(fs::exists(name));
  }
  {
    SCOPED_TRACE("cancel from the callback of the capture report: nothing more, no file");
    for (const uint32_t mode : {uint32_t(QvSAVESTATE_ONEPASS), uint32_t(QvSAVESTATE_GRADUALLY)}) {
      SaveRun run;
      const std::string name = dir.File(("cancel-at-capture-" + std::to_string(mode) + ".qvs").c_str());
      run.host.report = [](void* c, int32_t d) {
        auto* r = static_cast<SaveRun*>(c);
        r->reports.push_back(d);
        if (d == QvCSSAVESTATE_CAPTURE) QvWinSaveRequest(&r->save, nullptr, QvSAVESTATE_CANCEL);
      };
      ASSERT_EQ(QvWinSaveRequest(&run.save, name.c_str(), mode), 0);
      for (int i = 0; i < 3; ++i) QvWinSaveStep(&run.save, run.host, false);
      EXPECT_EQ(run.reports, V({QvCSSAVESTATE_CAPTURE})) << mode;
      EXPECT_EQ(run.save.state, kQvWinSaveIdle);
      EXPECT_FALSE(fs::exists(name)) << mode;
    }
  }
  {
    SCOPED_TRACE("bad requests");
    QvWinSave save{};
    EXPECT_EQ(QvWinSaveRequest(&save, nullptr, QvSAVESTATE_ONEPASS), QvAPIERR_BAD_PARAMETERS);
    EXPECT_EQ(QvWinSaveRequest(&save, std::string(260, 'a').c_str(), QvSAVESTATE_ONEPASS), QvAPIERR_BAD_PARAMETERS);
  }
}

// A full disk: the write comes short. ERR_DISKSPACE, no COMPLETE, and no partial file.
TEST(StateFileSave, FullDiskReportsDiskSpaceAndLeavesNoFile) {
  TempDir dir;
  const std::string name = dir.File("full.qvs");
#ifndef _WIN32
  // A real short write: the child's file-size limit stands in for a full disk.
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {1u << 19, 1u << 19};
    setrlimit(RLIMIT_FSIZE, &lim);
    SaveRun run;
    if (QvWinSaveRequest(&run.save, name.c_str(), QvSAVESTATE_ONEPASS) != 0) _exit(10);
    QvWinSaveStep(&run.save, run.host, false);
    if (run.reports != V({QvCSSAVESTATE_CAPTURE, QvCSSAVESTATE_ERR_DISKSPACE})) _exit(11);
    if (run.save.state != kQvWinSaveIdle) _exit(12);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#else
  // The system's writer on a full disk: a writer that takes only the first MiB.
  static const QvStateFileOps* real = QvStateFileSystemOps();
  static const QvStateFileOps fullDisk = {
      real->create,
      [](void* f, const void* data, size_t n, uint64_t offset) -> int64_t {
        if (offset >= (1u << 19)) return -1;
        const size_t room = size_t((1u << 19) - offset);
        return real->writeAt(f, data, n < room ? n : room, offset);
      },
      real->close, real->remove, real->replace};
  SaveRun run;
  run.host.ops = &fullDisk;
  ASSERT_EQ(QvWinSaveRequest(&run.save, name.c_str(), QvSAVESTATE_ONEPASS), 0);
  QvWinSaveStep(&run.save, run.host, false);
  EXPECT_EQ(run.reports, V({QvCSSAVESTATE_CAPTURE, QvCSSAVESTATE_ERR_DISKSPACE}));
#endif
  EXPECT_FALSE(fs::exists(name));
}

// The file under the final name is always whole: a save writes its own partial file, created new
// (a file standing at a partial name is left as it is and the next name is taken), and renames it
// over the final name only when every byte is out. A save that ends any other way (a refusal at
// the capture or at the rename, a full disk, a cancel) leaves the earlier file under the name as
// it was and no partial file.
TEST(StateFileSave, TheFileUnderTheNameIsAlwaysWhole) {
  TempDir dir;
  const std::string name = dir.File("kept.qvs");
  const std::vector<uint8_t> earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
  const std::vector<uint8_t> standing = {'s', 't', 'a', 'n', 'd'};
  enum Ending { kSaved, kRefusedAtCapture, kRefusedAtRename, kCancelled };
  struct Case {
    const char* what;
    Ending ending;
    bool standingAtFirstPart;
    std::vector<int32_t> reports;
    size_t errors;
  };
  const Case cases[] = {
      {"saved: the name is replaced whole", kSaved, false, V({QvCSSAVESTATE_CAPTURE, QvCSSAVESTATE_COMPLETE}), 0},
      {"a file at the first partial name stays; the save takes the next", kSaved, true,
       V({QvCSSAVESTATE_CAPTURE, QvCSSAVESTATE_COMPLETE}), 0},
      {"refused at the capture", kRefusedAtCapture, false, V({QvCSSAVESTATE_CAPTURE, QvCSSAVESTATE_ERR_CREATEFILE}), 1},
      {"refused at the rename", kRefusedAtRename, false, V({QvCSSAVESTATE_CAPTURE, QvCSSAVESTATE_ERR_CREATEFILE}), 1},
      {"cancelled while it writes", kCancelled, false, V({QvCSSAVESTATE_CAPTURE, QvCSSAVESTATE_COMPLETE}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(PutFile(name, earlier));
    std::remove((name + ".p0").c_str());
    if (c.standingAtFirstPart) {
      ASSERT_TRUE(PutFile(name + ".p0", standing));
    }
    SaveRun run;
    if (c.ending == kRefusedAtCapture) run.refused.push_back(name);
    ASSERT_EQ(QvWinSaveRequest(&run.save, name.c_str(), QvSAVESTATE_GRADUALLY), 0);
    QvWinSaveStep(&run.save, run.host, false);
    if (run.save.state == kQvWinSaveWriting) {
      // Partway: the name still holds the earlier file, the bytes go elsewhere.
      QvWinSaveStep(&run.save, run.host, false);
      EXPECT_EQ(FileBytes(name), earlier);
      EXPECT_NE(std::string(run.save.part), name);
      if (c.ending == kCancelled) {
        ASSERT_EQ(QvWinSaveRequest(&run.save, nullptr, QvSAVESTATE_CANCEL), 0);
      }
      if (c.ending == kRefusedAtRename) run.refused.push_back(name);
    }
    for (int i = 0; i < 100 && run.save.state != kQvWinSaveIdle; ++i) QvWinSaveStep(&run.save, run.host, false);
    EXPECT_EQ(run.reports, c.reports);
    EXPECT_EQ(run.errors.size(), c.errors);
    if (c.standingAtFirstPart) {
      EXPECT_EQ(FileBytes(name + ".p0"), standing);
    }
    for (int k = c.standingAtFirstPart ? 1 : 0; k < 4; ++k)
      EXPECT_FALSE(fs::exists(name + ".p" + std::to_string(k))) << "a partial file was left";
    if (c.ending != kSaved) {
      EXPECT_EQ(FileBytes(name), earlier) << "the earlier file was changed";
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(ExpectTheFileLoadsTheRunsPools(run, name));
  }
}
