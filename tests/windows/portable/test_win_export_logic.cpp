// Portable pieces of the Windows exports and guards: version words, tape-name copies, the guard
// chain's choice of handler and the run filter's table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "decoder/windows/QvGuard.h"
#include "decoder/windows/QvWinExportLogic.h"

namespace {

// Besides the API version constant, QvWinVersionWords must write min(n, 3) words and return that
// count: for n = 7 it returns 3, and words 3 to 7 keep their sentinel.
TEST(WinVersion, Words) {
  EXPECT_EQ(kQvWinApiVersion, 0x03000077u);
  struct Case {
    unsigned int n;
    int result;
    int written;
  };
  // Never more words than asked for: a caller's buffer of n words is never overrun.
  const Case cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {7, 3, 3}};
  for (const Case& c : cases) {
    unsigned int words[8];
    // Refilling all eight words with the sentinel for each case exposes any write beyond the
    // expected count.
    for (unsigned int& w : words) w = 0xDEADBEEFu;
    EXPECT_EQ(QvWinVersionWords(c.n, words), c.result) << c.n;
    const unsigned int expected[3] = {0x0205006Fu, 20100203u, 103803u};
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(words[i], i < c.written ? expected[i] : 0xDEADBEEFu) << c.n << " word " << i;
    }
  }
  // A null buffer yields 0 even when three words are asked for.
  EXPECT_EQ(QvWinVersionWords(3, nullptr), 0);
}

TEST(WinTapeName, Copies) {
  const std::string file = "C:\\YarmicData\\20240102.A.qv2";
  // A live tape name begins with a zero byte and the path follows it, so it cannot be read as a
  // plain C string.
  const std::string live = std::string(1, '\0') + "Q:\\Cache\\20240102.live.qv2";
  const std::string liveOdd = std::string(1, '\0') + "-not-a-path";
  const char emptyName[2] = {0, 0};  // as the session's name storage holds an empty name
  struct Case {
    const char* what;
    const char* name;
    int n;
    int result;
    std::string bytes;  // the buffer up to and including the terminator
  };
  // The result counts bytes copied before the final terminator. With n = 6 the file path keeps
  // "C:\Ya" and returns 5; a live name with n = 5 keeps its leading zero and "Q:\" and returns 4.
  // A leading zero followed by '-' yields only a terminator.
  const std::vector<Case> cases = {
      {"file run", file.c_str(), 64, int(file.size()), file + std::string(1, '\0')},
      {"file run, short buffer", file.c_str(), 6, 5, "C:\\Ya" + std::string(1, '\0')},
      {"live run", live.c_str(), 64, int(live.size()), live + std::string(1, '\0')},
      {"live run, short buffer", live.c_str(), 5, 4, std::string(1, '\0') + "Q:\\" + std::string(1, '\0')},
      {"live run, n = 2", live.c_str(), 2, 1, std::string(2, '\0')},
      {"n = 1", file.c_str(), 1, 0, std::string(1, '\0')},
      {"live, n = 1", live.c_str(), 1, 0, std::string(1, '\0')},
      {"empty name", emptyName, 16, 0, std::string(1, '\0')},
      {"zero byte, then no letter or digit", liveOdd.c_str(), 16, 0, std::string(1, '\0')},
      {"no name", nullptr, 16, 0, std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    char buf[80];
    // The 'x' fill lets the check on buf[c.bytes.size()] catch a write past the terminator.
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(QvWinCopyTapeName(c.name, buf, c.n), c.result) << c.what;
    EXPECT_EQ(std::string(buf, c.bytes.size()), c.bytes) << c.what;
    EXPECT_EQ(buf[c.bytes.size()], 'x') << c.what << ": wrote past the terminator";
  }
  // n <= 0 writes nothing.
  for (int n : {0, -1, -100}) {
    // With n <= 0 the buffer must stay untouched, not even receiving a terminator.
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(QvWinCopyTapeName(file.c_str(), buf, n), 0);
    EXPECT_EQ(std::string(buf, 4), "xxxx");
  }
  // A null destination returns 0 rather than writing.
  EXPECT_EQ(QvWinCopyTapeName(file.c_str(), nullptr, 10), 0);
}

TEST(WinGuard, HardwareCodes) {
  const uint32_t hardware[] = {0xC0000005u, 0xC0000006u, 0xC000001Du, 0xC000008Cu, 0xC000008Eu, 0xC0000093u,
                               0xC0000094u, 0xC0000095u, 0xC0000096u, 0xC00000FDu, 0x80000002u};
  // Neighbours of accepted codes, such as 0xC000008B and 0xC0000097, must be refused, so a plain
  // range test on the code cannot pass.
  const uint32_t others[] = {1,           2,           12,          17,          0x20474343u, 0xE06D7363u, 0x40010006u,
                             0x406D1388u, 0x80000003u, 0xC0000008u, 0xC000008Bu, 0xC0000097u, 0x80000001u, 0xC0000409u};
  for (uint32_t c : hardware) EXPECT_TRUE(QvIsHardwareFault(c)) << std::hex << c;
  for (uint32_t c : others) EXPECT_FALSE(QvIsHardwareFault(c)) << std::hex << c;
}

TEST(WinGuard, HardwareFaultTexts) {
  EXPECT_STREQ(QvHardwareFaultText(0xC0000005u), "Access violation");
  EXPECT_STREQ(QvHardwareFaultText(0xC00000FDu), "Stack overflow");
  EXPECT_STREQ(QvHardwareFaultText(0xC000008Eu), "Floating-point exception");
  // A code with no text gives nullptr, not an empty string; 0xE06D7363 is also refused by
  // QvIsHardwareFault above.
  EXPECT_EQ(QvHardwareFaultText(0xE06D7363u), nullptr);
  EXPECT_EQ(QvHardwareFaultText(12), nullptr);
}

}  // namespace
