// The decoder DLL's allocation operators (linked into this program in place of the standard
// ones): no run, the system allocator; during a run, the thread's arena, with pointers from
// before the run going back to the system; a request the arena cannot serve throws bad_alloc.
// Prints "N passed, N failed" and exits non-zero on any failure.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "decoder/windows/win32/QvWinLayer.h"

namespace {
int passed = 0, failed = 0;
void Check(bool ok, const char* what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    std::printf("FAILED: %s\n", what);
  }
}
}  // namespace

int main() {
  if (!QvWinProcessAttach(GetModuleHandleA(nullptr))) return 98;
  auto* ps = static_cast<QvPoolState*>(VirtualAlloc(nullptr, sizeof(QvPoolState), MEM_COMMIT, PAGE_READWRITE));
  Check(ps && QvArenaReserve(ps, ~uintptr_t(0), 64u << 20), "arena reserved");
  int* before = new int(5);
  Check(!QvArenaOwns(ps, before), "no run: new serves from the system");
  QvWinSetThreadPool(ps);
  {
    int* during = new int(6);
    Check(QvArenaOwns(ps, during), "during a run: new serves from the arena");
    auto* zeroed = new char[1000];
    bool allZero = true;
    for (int i = 0; i < 1000; ++i) allZero = allZero && zeroed[i] == 0;
    Check(QvArenaOwns(ps, zeroed) && allZero, "arena memory reads as zero");
    std::vector<std::string> words;
    for (int i = 0; i < 1000; ++i) words.push_back("word number " + std::to_string(i) + " with some length");
    Check(QvArenaOwns(ps, words.data()) && words[999].find("999") != std::string::npos, "containers grow in the arena");
    struct alignas(64) Line {
      char bytes[64];
    };
    auto* line = new Line;
    Check(QvArenaOwns(ps, line) && reinterpret_cast<uintptr_t>(line) % 64 == 0, "aligned new");
    delete line;
    const uint32_t count = ps->allocations;
    delete before;  // made before the run: the system takes it back
    Check(ps->allocations == count, "a pointer from before the run goes back to the system");
    bool threw = false;
    try {
      std::vector<char> huge(size_t(100) << 20);  // more than the 64 MiB arena
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    Check(threw, "a request the arena cannot serve throws bad_alloc");
    Check(new (std::nothrow) char[size_t(100) << 20] == nullptr, "nothrow new gives null");
    delete during;
    delete[] zeroed;
    words.clear();
    words.shrink_to_fit();
  }
  Check(ps->allocations == 1, "everything went back to the arena");
  Check(QvArenaVerify(ps) == 0, "the arena is consistent");
  QvWinSetThreadPool(nullptr);
  QvArenaDestroy(ps);
  VirtualFree(ps, 0, MEM_RELEASE);
  QvWinProcessDetach();
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed ? 1 : 0;
}
