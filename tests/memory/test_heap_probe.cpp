// The library's allocation operators seen from a host program: a probe library linked like the
// decoder library is loaded with dlopen. The host's own allocations stay with the host; the
// library's allocations, the standard library's inside it included, go to the thread's heap while
// it has one; releases from other threads and runs on other threads stay safe.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifndef QVHEAP_PROBE_PATH
#error "QVHEAP_PROBE_PATH names the probe library"
#endif

namespace {

struct Probe {
  void* handle = nullptr;
  int (*begin)(uint32_t) = nullptr;
  void (*end)() = nullptr;
  uint64_t (*netCount)() = nullptr;
  int (*hasHeap)() = nullptr;
  int (*inHeap)(const void*) = nullptr;
  void* (*newBytes)(size_t) = nullptr;
  void (*deleteBytes)(void*) = nullptr;
  void* (*newArrayNothrow)(size_t) = nullptr;
  void (*deleteArray)(void*) = nullptr;
  int (*newThrows)(size_t) = nullptr;
  int (*stdInHeap)(uint64_t*) = nullptr;
  int (*formatNumbers)(char*, size_t) = nullptr;
  void* (*stringNew)(size_t) = nullptr;
  const void* (*stringData)(void*) = nullptr;
  void (*stringDelete)(void*) = nullptr;
  int (*threadInScope)() = nullptr;
  int64_t (*runCycle)(uint32_t) = nullptr;

  template <typename F>
  void Bind(F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(handle, name));
    EXPECT_NE((void*)f, nullptr) << name;
  }
};

Probe& TheProbe() {
  static Probe p = [] {
    Probe q;
    q.handle = dlopen(QVHEAP_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(q.handle, nullptr) << dlerror();
    if (q.handle == nullptr) return q;
    q.Bind(q.begin, "qvprobe_begin");
    q.Bind(q.end, "qvprobe_end");
    q.Bind(q.netCount, "qvprobe_net_count");
    q.Bind(q.hasHeap, "qvprobe_has_heap");
    q.Bind(q.inHeap, "qvprobe_in_heap");
    q.Bind(q.newBytes, "qvprobe_new");
    q.Bind(q.deleteBytes, "qvprobe_delete");
    q.Bind(q.newArrayNothrow, "qvprobe_new_array_nothrow");
    q.Bind(q.deleteArray, "qvprobe_delete_array");
    q.Bind(q.newThrows, "qvprobe_new_throws");
    q.Bind(q.stdInHeap, "qvprobe_std_in_heap");
    q.Bind(q.formatNumbers, "qvprobe_format_numbers");
    q.Bind(q.stringNew, "qvprobe_string_new");
    q.Bind(q.stringData, "qvprobe_string_data");
    q.Bind(q.stringDelete, "qvprobe_string_delete");
    q.Bind(q.threadInScope, "qvprobe_thread_in_scope");
    q.Bind(q.runCycle, "qvprobe_run_cycle");
    return q;
  }();
  return p;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
#else
constexpr bool kAsan = false;
#endif

uint64_t ResidentBytes() {
  long pages = 0, resident = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(f);
  return (uint64_t)resident * (uint64_t)sysconf(_SC_PAGESIZE);
}

class HeapProbe : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(TheProbe().handle, nullptr); }
  Probe& P() { return TheProbe(); }
};

}  // namespace

TEST_F(HeapProbe, ExportsNoAllocationOperators) {
  for (const char* name :
       {"_Znwm", "_Znam", "_ZdlPv", "_ZdaPv", "_ZdlPvm", "_ZnwmRKSt9nothrow_t", "QvWarmStdCaches", "g_QvNew"})
    EXPECT_EQ(dlsym(P().handle, name), nullptr) << name;
}

TEST_F(HeapProbe, AThreadWithoutAHeapUsesTheSystemAllocator) {
  EXPECT_EQ(P().hasHeap(), 0);
  void* p = P().newBytes(100);
  EXPECT_EQ(P().inHeap(p), 0);
  memset(p, 1, 100);
  P().deleteBytes(p);
  EXPECT_EQ(P().stdInHeap(nullptr), 0);
}

TEST_F(HeapProbe, LibraryAllocationsLandInTheHeapAndHostOnesDoNot) {
  ASSERT_EQ(P().begin(1024), 1);
  EXPECT_EQ(P().hasHeap(), 1);
  EXPECT_EQ(P().netCount(), 0u);
  // The standard library inside the library allocates from the heap, and gives it all back.
  uint64_t during = 0;
  EXPECT_EQ(P().stdInHeap(&during), 0xF);
  EXPECT_GT(during, 50u);
  EXPECT_EQ(P().netCount(), 0u);
  // The host's operators and malloc are its own, even on the heap thread.
  int* hostArray = new int[1000];
  std::string hostString(300, 'h');
  void* hostMalloc = malloc(64);
  EXPECT_EQ(P().inHeap(hostArray), 0);
  EXPECT_EQ(P().inHeap(hostString.data()), 0);
  EXPECT_EQ(P().inHeap(hostMalloc), 0);
  delete[] hostArray;
  free(hostMalloc);
  EXPECT_EQ(P().netCount(), 0u);
  // The library's operators: zero bytes and the nothrow form.
  void* z1 = P().newBytes(0);
  void* z2 = P().newBytes(0);
  EXPECT_NE(z1, z2);
  EXPECT_EQ(P().inHeap(z1), 1);
  void* arr = P().newArrayNothrow(5000);
  EXPECT_EQ(P().inHeap(arr), 1);
  EXPECT_EQ(P().netCount(), 3u);
  P().deleteBytes(z1);
  P().deleteBytes(z2);
  P().deleteArray(arr);
  EXPECT_EQ(P().netCount(), 0u);
  P().end();
  EXPECT_EQ(P().hasHeap(), 0);
}

TEST_F(HeapProbe, AnExhaustedHeapThrowsOrReturnsNull) {
  ASSERT_EQ(P().begin(8), 1);
  EXPECT_EQ(P().newThrows((size_t)4 << 20), 1);
  EXPECT_EQ(P().newArrayNothrow((size_t)4 << 20), nullptr);
  EXPECT_EQ(P().newThrows((size_t)5 << 30), 1);
  EXPECT_EQ(P().newThrows(64), 0);
  EXPECT_EQ(P().netCount(), 0u);
  P().end();
}

TEST_F(HeapProbe, ReleasesFromAnotherThreadNeverReachTheSystemAllocator) {
  ASSERT_EQ(P().begin(1024), 1);
  void* s1 = P().stringNew(200);
  void* s2 = P().stringNew(2000);
  EXPECT_EQ(P().inHeap(s1), 1);
  EXPECT_EQ(P().inHeap(P().stringData(s2)), 1);
  EXPECT_EQ(P().netCount(), 4u);
  // A thread without a heap releases them: queued for this thread's heap, no abort.
  std::thread other([&] {
    EXPECT_EQ(P().hasHeap(), 0);
    P().stringDelete(s1);
  });
  other.join();
  // A thread with its own heap releases the other one: its own heap is not touched.
  uint64_t otherCount = 99;
  std::thread withHeap([&] {
    ASSERT_EQ(P().begin(256), 1);
    P().stringDelete(s2);
    otherCount = P().netCount();
    P().end();
  });
  withHeap.join();
  EXPECT_EQ(otherCount, 0u);
  EXPECT_EQ(P().netCount(), 0u) << "the queued releases were applied by the owning thread";
  P().end();
}

// Two runs in a row on different threads both write numbers through streams: the standard
// library's number caches were built at load, never in a run heap that is gone by the next run.
TEST_F(HeapProbe, RunsOnDifferentThreadsFormatNumbers) {
  std::vector<std::string> texts;
  for (int run = 0; run < 2; ++run) {
    std::thread t([&] {
      ASSERT_EQ(P().begin(256), 1);
      char buf[128] = {};
      EXPECT_EQ(P().formatNumbers(buf, sizeof buf), 1);
      texts.push_back(buf);
      EXPECT_EQ(P().netCount(), 0u) << "nothing allocated in the run outlives it";
      P().end();
    });
    t.join();
  }
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "12345 -7 3.25 1e+10 1 ff");
  EXPECT_EQ(texts[1], texts[0]);
  // And once more on this thread without any heap.
  char buf[128] = {};
  EXPECT_EQ(P().formatNumbers(buf, sizeof buf), 1);
  EXPECT_EQ(texts[0], buf);
}

TEST_F(HeapProbe, AThreadStartedUnderTheSystemScopeJoinsCleanly) {
  ASSERT_EQ(P().begin(256), 1);
  EXPECT_EQ(P().threadInScope(), 1);
  EXPECT_EQ(P().netCount(), 0u);
  P().end();
}

// Many runs in a row leave nothing behind: every run ends with no live allocation, and neither
// the process's resident memory nor the system allocator's use grows.
TEST_F(HeapProbe, RepeatedRunsLeaveNothingBehind) {
  for (int i = 0; i < 20; ++i) ASSERT_EQ(P().runCycle(256), 0) << "run " << i;
  if (kAsan) return;  // the sanitizer's quarantine holds freed memory: no flat figures there
  const uint64_t rss = ResidentBytes();
  const size_t used = mallinfo2().uordblks;
  for (int i = 0; i < 200; ++i) ASSERT_EQ(P().runCycle(256), 0) << "run " << i;
  EXPECT_LT(ResidentBytes(), rss + (4u << 20));
  EXPECT_LE(mallinfo2().uordblks, used + 4096);
}
