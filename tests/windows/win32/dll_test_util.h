// Helpers of the wine test programs of YarmicAPI64.dll: whole files read and written, file sizes,
// this program started again in a child process, and a fixture that loads the DLL for a test on
// the tape QV_TEST_TAPE (tests/windows/digest/with-host-tape.sh sets it; the test is skipped
// without it).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "YarmicAPI_Wrapper.h"

namespace qvwintest {

inline constexpr char kDll[] = "YarmicAPI64.dll";

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  return bool(out);
}

// The size of a file, 0 when there is none (then *exists, when asked for, is false).
inline uint64_t FileSize(const std::string& path, bool* exists = nullptr) {
  WIN32_FILE_ATTRIBUTE_DATA a{};
  const bool there = GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &a) != 0;
  if (exists) *exists = there;
  return there ? (uint64_t(a.nFileSizeHigh) << 32 | a.nFileSizeLow) : 0;
}

// The folder of a Windows path; "." for a bare name.
inline std::string Dir(const std::string& file) {
  const size_t slash = file.find_last_of('\\');
  return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

// Starts this program again with the given arguments.
inline bool SpawnSelf(const std::string& args, PROCESS_INFORMATION* pi) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string cmd = std::string("\"") + self + "\" " + args;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  std::vector<char> buf(cmd.begin(), cmd.end());
  buf.push_back('\0');
  return CreateProcessA(nullptr, buf.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, pi) != 0;
}

// A test on the tape QV_TEST_TAPE: the DLL loaded, the tape's path and its folder.
class DllTapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tape = std::getenv("QV_TEST_TAPE");
    if (!tape) GTEST_SKIP() << "QV_TEST_TAPE not set";
    tape_ = tape;
    dir_ = Dir(tape_);
    ASSERT_NE(api_.LoadYarmic(kDll), 0u);
  }
  YarmicClass api_;
  std::string tape_, dir_;
};

}  // namespace qvwintest
