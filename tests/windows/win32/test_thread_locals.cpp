// Per-thread values of the Windows layer (decoder/platform/QvThreadLocal.h over
// decoder/windows/QvThreadLocal.cpp), under wine: every thread has its own values, starting at
// zero; parts of every size and alignment have their own aligned places; the block of a thread is
// freed when the thread ends, when the thread releases it, and for threads still running when the
// library lets its slot go (detach).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "decoder/platform/QvThreadLocal.h"
#include "decoder/windows/QvWinThreadLocals.h"
#include "decoder/windows/win32/QvWinLayer.h"

namespace {

using Ring = char[64][32];
// Aligned to 16 so that the placement test also checks a part whose alignment is larger than a
// pointer's.
struct alignas(16) Wide {
  uint64_t low, high;
};
// Five parts of mixed sizes (1, 2048, 4, 16 and pointer-sized bytes) and alignments, so that the
// layout has to pad between them.
QV_THREAD_LOCAL(uint8_t, t_byte);
QV_THREAD_LOCAL(Ring, t_ring);
QV_THREAD_LOCAL(uint32_t, t_count);
QV_THREAD_LOCAL(Wide, t_wide);
QV_THREAD_LOCAL(const void*, t_pointer);

// A snapshot of the calling thread's parts; of the ring, only its last row is copied.
struct Values {
  uint8_t byte;
  char ringText[32];
  uint32_t count;
  Wide wide;
  const void* pointer;
};

// Each QV_TLS use runs on the calling thread, so reading on a thread that had no block gives it
// one.
Values Read() {
  Values v{};
  v.byte = QV_TLS(t_byte);
  std::memcpy(v.ringText, QV_TLS(t_ring)[63], sizeof v.ringText);
  v.count = QV_TLS(t_count);
  v.wide = QV_TLS(t_wide);
  v.pointer = QV_TLS(t_pointer);
  return v;
}

// Every value is derived from `seed`. For seed 9 this gives count 1009, a ring row of 31 'j'
// characters ('a' + 9) ending in NUL, and wide {9, ~9}.
void Write(uint8_t seed, const void* pointer) {
  QV_TLS(t_byte) = seed;
  std::memset(QV_TLS(t_ring)[63], 'a' + seed % 26, sizeof QV_TLS(t_ring)[63] - 1);
  QV_TLS(t_ring)[63][31] = '\0';
  QV_TLS(t_count) = 1000u + seed;
  QV_TLS(t_wide) = Wide{seed, ~uint64_t(seed)};
  QV_TLS(t_pointer) = pointer;
}

// Checking the ring row's first character is enough, because Write always puts a letter there.
bool IsZero(const Values& v) {
  return v.byte == 0 && v.ringText[0] == '\0' && v.count == 0 && v.wide.low == 0 && v.wide.high == 0 && !v.pointer;
}

bool Same(const Values& a, const Values& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Thread entry that calls the functor it is given. The functor lives on OnThread's stack, which
// outlives the thread because OnThread waits for it to end.
template <class F>
DWORD WINAPI CallOnThread(void* f) {
  (*static_cast<F*>(f))();
  return 0;
}

// Runs f on a new system thread and waits for it to end.
template <class F>
void OnThread(F f) {
  // If creation fails, ASSERT_NE returns from OnThread before the wait.
  HANDLE t = CreateThread(nullptr, 0, &CallOnThread<F>, &f, 0, nullptr);
  ASSERT_NE(t, nullptr);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
}

// Gives its thread a block and then ends, so the block count can show the block being freed at
// thread end.
DWORD WINAPI WriteAndEnd(void*) {
  Write(3, nullptr);
  return 0;
}

// A worker sets `ready` once it has written. `go` is one manual-reset event shared by all the
// workers and set only by the test.
struct Waiter {
  HANDLE ready, go;
};

DWORD WINAPI WriteAndWait(void* p) {
  Waiter* w = static_cast<Waiter*>(p);
  Write(1, nullptr);
  SetEvent(w->ready);
  WaitForSingleObject(w->go, INFINITE);
  return 0;
}

// The main thread writes seed 7. The new thread first reads, expecting zeros, and then writes seed
// 9, which must not reach the main thread.
TEST(ThreadLocals, EveryThreadHasItsOwnValuesStartingAtZero) {
  Write(7, &t_byte);
  const Values mine = Read();
  Values seenFresh{}, seenOwn{};
  void* otherRing = nullptr;
  OnThread([&] {
    seenFresh = Read();
    Write(9, &seenFresh);
    seenOwn = Read();
    otherRing = QV_TLS(t_ring);
  });
  EXPECT_TRUE(IsZero(seenFresh)) << "a new thread's values start at zero";
  EXPECT_EQ(seenOwn.count, 1009u);
  EXPECT_EQ(seenOwn.wide.high, ~uint64_t(9));
  EXPECT_TRUE(Same(Read(), mine)) << "another thread's writes leave this thread's values alone";
  EXPECT_NE(otherRing, static_cast<void*>(QV_TLS(t_ring)));
}

// Checked on the calling thread: every part's address is a multiple of its alignment, and no two
// byte ranges overlap.
TEST(ThreadLocals, PartsHaveTheirOwnAlignedPlaces) {
  struct Place {
    uintptr_t at;
    size_t size, align;
  } places[] = {
      {reinterpret_cast<uintptr_t>(&QV_TLS(t_byte)), sizeof(uint8_t), alignof(uint8_t)},
      {reinterpret_cast<uintptr_t>(&QV_TLS(t_ring)), sizeof(Ring), alignof(Ring)},
      {reinterpret_cast<uintptr_t>(&QV_TLS(t_count)), sizeof(uint32_t), alignof(uint32_t)},
      {reinterpret_cast<uintptr_t>(&QV_TLS(t_wide)), sizeof(Wide), alignof(Wide)},
      {reinterpret_cast<uintptr_t>(&QV_TLS(t_pointer)), sizeof(void*), alignof(void*)},
  };
  for (const Place& a : places) {
    EXPECT_EQ(a.at % a.align, 0u) << "a part of " << a.size << " bytes";
    for (const Place& b : places)
      if (&a != &b) {
        EXPECT_TRUE(a.at + a.size <= b.at || b.at + b.size <= a.at) << "parts overlap";
      }
  }
}

TEST(ThreadLocals, AThreadThatEndsLeavesNoBlock) {
  (void)QV_TLS(t_count);  // this thread has its block
  // `before` already includes this thread's own block.
  const int32_t before = QvThreadBlocksLive();
  int32_t whileRunning = 0, untouched = 0;
  OnThread([&] { untouched = QvThreadBlocksLive(); });
  OnThread([&] {
    QV_TLS(t_count) = 5;
    whileRunning = QvThreadBlocksLive();
  });
  EXPECT_EQ(untouched, before) << "a thread that uses no value has no block";
  EXPECT_EQ(whileRunning, before + 1);
  EXPECT_EQ(QvThreadBlocksLive(), before);
  // 50 rounds of 8 threads each give the 400 counted below.
  for (int round = 0; round < 50; ++round) {
    HANDLE threads[8];
    for (HANDLE& t : threads) {
      t = CreateThread(nullptr, 0, &WriteAndEnd, nullptr, 0, nullptr);
      ASSERT_NE(t, nullptr);
    }
    WaitForMultipleObjects(8, threads, TRUE, INFINITE);
    for (HANDLE t : threads) CloseHandle(t);
  }
  EXPECT_EQ(QvThreadBlocksLive(), before) << "400 threads that ended";
}

TEST(ThreadLocals, AReleasedBlockStartsAgainFromZero) {
  Write(4, nullptr);
  const int32_t before = QvThreadBlocksLive();
  // Releasing drops the count by one. The Read that follows creates a fresh block, all zeros,
  // which restores the count.
  QvThreadBlockRelease();
  EXPECT_EQ(QvThreadBlocksLive(), before - 1);
  EXPECT_TRUE(IsZero(Read()));
  EXPECT_EQ(QvThreadBlocksLive(), before);
}

TEST(ThreadLocals, DetachFreesTheBlocksOfThreadsStillRunning) {
  (void)QV_TLS(t_count);
  // Manual reset, so one SetEvent releases all four waiting workers.
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<HANDLE> threads, ready;
  std::vector<Waiter> waiters(4);
  for (Waiter& w : waiters) {
    w = {CreateEventA(nullptr, TRUE, FALSE, nullptr), go};
    ready.push_back(w.ready);
    threads.push_back(CreateThread(nullptr, 0, &WriteAndWait, &w, 0, nullptr));
  }
  WaitForMultipleObjects(DWORD(ready.size()), ready.data(), TRUE, INFINITE);
  // Five blocks: the main thread's and those of the four workers still waiting.
  EXPECT_EQ(QvThreadBlocksLive(), 5);
  // Detach frees the blocks even of threads that are still running. Those threads are only
  // released and ended afterwards.
  QvWinThreadLocalsDetach();
  EXPECT_EQ(QvThreadBlocksLive(), 0) << "every block goes with the slot";
  SetEvent(go);
  WaitForMultipleObjects(DWORD(threads.size()), threads.data(), TRUE, INFINITE);
  for (HANDLE t : threads) CloseHandle(t);
  for (HANDLE r : ready) CloseHandle(r);
  CloseHandle(go);
  // Attaching again gives a new slot; the main thread's next read makes a new, zeroed block.
  ASSERT_TRUE(QvWinThreadLocalsAttach());
  EXPECT_TRUE(IsZero(Read())) << "after a new attach, values start from zero";
}

}  // namespace

int main(int argc, char** argv) {
  // The layer is attached before any test and detached after all of them; a failed attach ends the
  // program with 98.
  if (!QvWinProcessAttach(GetModuleHandleA(nullptr))) return 98;
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  QvWinProcessDetach();
  return rc;
}
