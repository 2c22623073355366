// Helpers of the option library's tests under wine: files in the prefix's temporary folder, the
// fake decoder DLL, and a stand-in for another module's fault guard.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

#include "YarmicAPI.h"

namespace optwin {

// An export of a loaded module as a function pointer of type F (null when it has none).
template <class F>
F Proc(HMODULE h, const char* name) {
  const FARPROC p = GetProcAddress(h, name);
  F f = nullptr;
  std::memcpy(&f, &p, sizeof f);
  return f;
}


// Reads *p in a leaf whose first instruction is the read (see OwnTouch in the test programs and
// FakeTouch in the fake decoder DLL).
using TouchFn = int (*)(const volatile int* p);
constexpr int kRecovered = -77;
// An address nothing is mapped at (read from memory, so that the compiler sees no constant).
inline const volatile int* Unmapped() {
  static volatile uintptr_t address = 0x10;
  return reinterpret_cast<const volatile int*>(address);
}

// Another module's guard, registered last: it takes access violations at the first instruction
// of the leaves it was given and resumes their caller with kRecovered, as if the leaf returned
// it; it counts what it took. Every other exception goes on unhandled.
class ForeignGuard {
 public:
  explicit ForeignGuard(std::initializer_list<const void*> leaves) {
    int i = 0;
    for (const void* l : leaves)
      if (i < 4) leaves_[i++] = l;
    Self() = this;
    handle_ = AddVectoredExceptionHandler(0, &Handler);
  }
  ~ForeignGuard() {
    RemoveVectoredExceptionHandler(handle_);
    Self() = nullptr;
  }
  ForeignGuard(const ForeignGuard&) = delete;
  ForeignGuard& operator=(const ForeignGuard&) = delete;

  int Taken() const { return taken_.load(); }

 private:
  static ForeignGuard*& Self() {
    static ForeignGuard* g = nullptr;
    return g;
  }
  static LONG CALLBACK Handler(EXCEPTION_POINTERS* ep) {
    ForeignGuard* g = Self();
    if (!g || ep->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
    for (const void* l : g->leaves_) {
      if (l && ep->ExceptionRecord->ExceptionAddress == l) {
        CONTEXT* c = ep->ContextRecord;
#if defined(_WIN64)
        c->Rip = *reinterpret_cast<DWORD64*>(c->Rsp);
        c->Rsp += 8;
        c->Rax = uint32_t(kRecovered);
#else
        c->Eip = *reinterpret_cast<DWORD*>(c->Esp);
        c->Esp += 4;
        c->Eax = uint32_t(kRecovered);
#endif
        ++g->taken_;
        return EXCEPTION_CONTINUE_EXECUTION;
      }
    }
    return EXCEPTION_CONTINUE_SEARCH;
  }

  const void* leaves_[4] = {};
  std::atomic<int> taken_{0};
  PVOID handle_ = nullptr;
};

// A path in the temporary folder, unique to this process; removed by the owner.
inline std::string TempPath(const std::string& stem) {
  static int counter = 0;
  char dir[MAX_PATH + 1] = {};
  GetTempPathA(MAX_PATH, dir);
  return std::string(dir) + "qvopt." + stem + "." + std::to_string(GetCurrentProcessId()) + "." +
         std::to_string(++counter);
}

struct TempFile {
  std::string path;
  explicit TempFile(const std::string& stem) : path(TempPath(stem)) {}
  ~TempFile() { DeleteFileA(path.c_str()); }
  bool Exists() const { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Lines joined with CR LF, each one ended.
inline std::string Crlf(std::initializer_list<std::string> lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\r\n";
  return out;
}

// A file that takes no bytes (every write fails with "disk full"): /dev/full through the
// prefix's drive for the root folder.
constexpr const char* kFullDevice = "Z:\\dev\\full";

}  // namespace optwin
