// Mapped files with a version page over real POSIX shared memory. Every object has a name unique
// to this process and test, and is removed afterwards. Death tests fork at the statement (no
// re-run of the test body in a new process), so a child never creates objects of its own. The version page is read and
// written through a second, independent mapping, because the opener itself cannot touch it.
#include "decoder/platform/QvSharedMemory.h"
#include "decoder/platform/QvVirtualMemory.h"
#include "decoder/shared/QvMappedFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "shared/shm_test_util.h"

namespace {

const uint64_t kPage = QvVmVersionPageSize();  // the version page (16 KiB on macOS)

const QvVersion kUnit101 = {2, 1, QvPackVersion(1, 0, 1), 20230527, 100000};
const QvVersion kFile102 = {2, 1, QvPackVersion(1, 0, 2), 20240101, 120000};
const QvVersion kFile100 = {2, 1, QvPackVersion(1, 0, 0), 20220101, 80000};

class MappedFileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& n : names_) shm_unlink(("/" + n).c_str());
  }
  std::string NewName() {
    static const int cleared = shmtest::RemoveDeadRunsObjects();  // what killed runs left
    (void)cleared;
    static int counter = 0;
    // Short enough for every system's shared-memory names (macOS takes 31 characters).
    std::string n = "qvmf" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    names_.push_back(n);
    return n;
  }
  static bool Exists(const std::string& name) {
    const int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
  }
  static uint64_t SizeOf(const std::string& name) {
    const int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
    if (fd < 0) return 0;
    struct stat st;
    fstat(fd, &st);
    close(fd);
    return static_cast<uint64_t>(st.st_size);
  }
  // Makes an object of the given total size whose first 20 bytes are rec (independent of QvMappedFile).
  static void PreCreate(const std::string& name, uint64_t totalSize, const QvVersion* rec) {
    const int fd = shm_open(("/" + name).c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(totalSize)), 0);
    if (rec != nullptr && totalSize >= sizeof *rec) {
      ASSERT_EQ(pwrite(fd, rec, sizeof *rec, 0), static_cast<ssize_t>(sizeof *rec));
    }
    close(fd);
  }
  // Reads bytes of the object through a mapping of its own.
  static std::vector<uint8_t> ReadBytes(const std::string& name, uint64_t offset, uint64_t count) {
    const int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    void* m = mmap(nullptr, offset + count, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    EXPECT_NE(m, MAP_FAILED);
    const uint8_t* p = static_cast<const uint8_t*>(m) + offset;
    std::vector<uint8_t> out(p, p + count);
    munmap(m, offset + count);
    return out;
  }
  static QvVersion PageRecord(const std::string& name) {
    QvVersion v;
    const std::vector<uint8_t> b = ReadBytes(name, 0, sizeof v);
    memcpy(&v, b.data(), sizeof v);
    return v;
  }
  std::vector<std::string> names_;
};

TEST_F(MappedFileTest, CreateStampsTheVersionPageAndSizesTheObject) {
  const std::string name = NewName();
  QvMappedFile f(&kUnit101);
  ASSERT_TRUE(f.Open(name.c_str(), 10000, true));
  EXPECT_FALSE(f.openedExisting);
  EXPECT_TRUE(f.IsMapped());
  EXPECT_EQ(f.bodySize, 10000u);
  EXPECT_GE(f.descriptor, 0);
  EXPECT_EQ(f.body, f.base + kPage);
  EXPECT_STREQ(f.objectName, name.c_str());
  EXPECT_EQ(std::string(f.objectPath), "/" + name);
  EXPECT_EQ(SizeOf(name), kPage + 10000);

  // The page holds the record and zeros after it.
  const std::vector<uint8_t> pageBytes = ReadBytes(name, 0, kPage);
  EXPECT_EQ(0, memcmp(pageBytes.data(), &kUnit101, sizeof kUnit101));
  for (uint64_t i = sizeof kUnit101; i < kPage; ++i) ASSERT_EQ(pageBytes[i], 0) << i;

  // The body is shared and writable to its last byte.
  f.body[0] = 0x5A;
  f.body[9999] = 0xA5;
  const std::vector<uint8_t> b = ReadBytes(name, kPage, 10000);
  EXPECT_EQ(b[0], 0x5A);
  EXPECT_EQ(b[9999], 0xA5);
}

TEST_F(MappedFileTest, OpenWhenMappedReturnsTheSameMapping) {
  const std::string name = NewName();
  QvMappedFile f(&kUnit101);
  ASSERT_TRUE(f.Open(name.c_str(), 5000, true));
  uint8_t* const base = f.base;
  const int32_t fd = f.descriptor;
  ASSERT_TRUE(f.Open(name.c_str(), 999999, true));
  EXPECT_TRUE(f.openedExisting);
  EXPECT_EQ(f.base, base);
  EXPECT_EQ(f.descriptor, fd);
  EXPECT_EQ(f.bodySize, 5000u);
  EXPECT_EQ(SizeOf(name), kPage + 5000);
}

TEST_F(MappedFileTest, ExistingObjectKeepsItsOwnSize) {
  struct Row {
    const char* what;
    bool create;
    uint64_t asked;
  } rows[] = {
      {"create, asking larger", true, 20000}, {"create, asking smaller", true, 100}, {"open only", false, 20000}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string name = NewName();
    PreCreate(name, kPage + 5000, &kUnit101);
    QvMappedFile f(&kUnit101);
    ASSERT_TRUE(f.Open(name.c_str(), r.asked, r.create));
    EXPECT_TRUE(f.openedExisting);
    EXPECT_EQ(f.bodySize, 5000u);
    EXPECT_EQ(SizeOf(name), kPage + 5000);
    f.body[4999] = 1;  // the last byte of the real object
  }
}

TEST_F(MappedFileTest, OpenOfAMissingObjectFailsAndCreatesNothing) {
  const std::string name = NewName();
  QvMappedFile f(&kUnit101);
  EXPECT_FALSE(f.Open(name.c_str(), 4096, false));
  EXPECT_FALSE(f.IsMapped());
  EXPECT_EQ(f.descriptor, -1);
  EXPECT_FALSE(Exists(name));
  EXPECT_EQ(access(("/dev/shm/" + name).c_str(), F_OK), -1);
}

TEST_F(MappedFileTest, RefusedObjectsAreNeverMapped) {
  // Objects whose body is missing or too small, and names whose path would not fit.
  struct Row {
    const char* what;
    int64_t totalSize;  // -1: do not pre-create
    uint64_t asked, minimum;
    bool create;
    size_t nameLength;  // 0: a normal unique name
  } rows[] = {
      {"empty object (creator has not sized it)", 0, 100, 1, false, 0},
      {"smaller than one page", 100, 100, 1, false, 0},
      {"exactly one page", static_cast<int64_t>(kPage), 100, 1, true, 0},
      {"body below the minimum", static_cast<int64_t>(kPage + 5000), 8000, 8000, false, 0},
      {"path longer than 199 characters", -1, 100, 1, true, 199},
      {"create with an empty body", -1, 0, 1, true, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::string name = NewName();
    if (r.nameLength) {
      name.resize(r.nameLength, 'n');
      names_.push_back(name);
    }
    if (r.totalSize >= 0) PreCreate(name, static_cast<uint64_t>(r.totalSize), &kUnit101);
    QvMappedFile f(&kUnit101);
    EXPECT_FALSE(f.Open(name.c_str(), r.asked, r.create, r.minimum));
    EXPECT_FALSE(f.IsMapped());
    EXPECT_EQ(f.base, nullptr);
    EXPECT_EQ(f.descriptor, -1);
    if (r.totalSize >= 0) {
      EXPECT_EQ(SizeOf(name), static_cast<uint64_t>(r.totalSize));  // left as it was
    } else {
      EXPECT_FALSE(Exists(name));
    }
  }
  // The longest path that fits is accepted (199 characters; macOS takes 31), one more is refused.
  const size_t longest = std::min<size_t>(199, kQvShmNameMax);
  std::string name = NewName();
  std::string over = name;
  name.resize(longest - 1, 'n');
  names_.push_back(name);
  QvMappedFile f(&kUnit101);
  EXPECT_TRUE(f.Open(name.c_str(), 100, true));
  EXPECT_EQ(strlen(f.objectPath), longest);
  over.resize(longest, 'o');
  names_.push_back(over);
  QvMappedFile g(&kUnit101);
  EXPECT_FALSE(g.Open(over.c_str(), 100, true));
  EXPECT_FALSE(Exists(over));
}

TEST_F(MappedFileTest, OpenerWaitsForTheCreatorToSizeTheObject) {
  const std::string name = NewName();
  PreCreate(name, 0, nullptr);
  std::thread creator([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const int fd = shm_open(("/" + name).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kPage + 3000)), 0);
    close(fd);
  });
  QvMappedFile f(&kUnit101);
  const bool opened = f.Open(name.c_str(), 3000, false);
  creator.join();
  ASSERT_TRUE(opened);
  EXPECT_EQ(f.bodySize, 3000u);
  // A zero version page (creator not yet stamped) is accepted.
  f.body[2999] = 7;
}

TEST_F(MappedFileTest, OlderOrEqualFileVersionsAreAcceptedUnchanged) {
  for (const QvVersion* file : {&kFile100, &kUnit101}) {
    const std::string name = NewName();
    PreCreate(name, kPage + 2000, file);
    QvMappedFile f(&kUnit101);
    ASSERT_TRUE(f.Open(name.c_str(), 2000, false));
    EXPECT_TRUE(f.openedExisting);
    const QvVersion after = PageRecord(name);
    EXPECT_EQ(0, memcmp(&after, file, sizeof after));  // the opener never restamps a file
  }
}

TEST_F(MappedFileTest, NewerFileVersionLogsAndAborts) {
  // Forked at the statement (no re-run of the test body), so the child sees this test's objects.
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string name = NewName();
  PreCreate(name, kPage + 2000, &kFile102);
  const std::string expected = "^Velto Shared Pool: Error mapping shared pool file /" + name +
                               " with version 1\\.0\\.2 \\(Linux - BETA\\)\\. Requires version 1\\.0\\.1 "
                               "\\(Linux - BETA\\)\n$";
  EXPECT_EXIT(
      {
        QvMappedFile f(&kUnit101);
        f.Open(name.c_str(), 2000, false);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), expected);
  // Create on the existing name takes the same road.
  EXPECT_EXIT(
      {
        QvMappedFile f(&kUnit101);
        f.Open(name.c_str(), 2000, true);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), expected);
}

void IgnoreSignal(int) {}

TEST_F(MappedFileTest, NewerFileWithAbortCaughtGivesNoMapping) {
  // Forked at the statement (no re-run of the test body), so the child sees this test's objects.
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string name = NewName();
  PreCreate(name, kPage + 2000, &kFile102);
  // A host that catches SIGABRT and carries on must not be left with a mapping it cannot trust.
  EXPECT_EXIT(
      {
        signal(SIGABRT, IgnoreSignal);
        QvMappedFile f(&kUnit101);
        const bool opened = f.Open(name.c_str(), 2000, false);
        _exit(!opened && !f.IsMapped() && f.descriptor == -1 ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "Requires version 1\\.0\\.1");
}

constexpr int kSegvExit = 77;
void OnSegv(int) { _exit(kSegvExit); }
void CatchSegv() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSegv;
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGBUS, &sa, nullptr);
}

TEST_F(MappedFileTest, VersionPageIsInaccessibleToTheOpener) {
  // Forked at the statement (no re-run of the test body), so the child sees this test's objects.
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string name = NewName();
  QvMappedFile f(&kUnit101);
  ASSERT_TRUE(f.Open(name.c_str(), 2000, true));
  f.body[0] = 1;  // the body is unaffected
  volatile uint8_t* page = f.base;
  // The child reports the protection fault through its own handler (sanitizers take SIGSEGV too).
  EXPECT_EXIT(
      {
        CatchSegv();
        (void)page[0];
        _exit(0);
      },
      ::testing::ExitedWithCode(kSegvExit), "");
  EXPECT_EXIT(
      {
        CatchSegv();
        page[kPage - 1] = 1;
        _exit(0);
      },
      ::testing::ExitedWithCode(kSegvExit), "");
  EXPECT_EXIT(
      {
        CatchSegv();
        (void)page[20];
        _exit(0);
      },
      ::testing::ExitedWithCode(kSegvExit), "");
  EXPECT_EXIT(
      {
        CatchSegv();
        f.body[0] = 2;
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(MappedFileTest, CloseUnmapsAndRemovesOnlyWhenAsked) {
  const std::string name = NewName();
  {
    QvMappedFile f(&kUnit101);
    ASSERT_TRUE(f.Open(name.c_str(), 3000, true));
    f.body[10] = 42;
    f.Close(false);
    EXPECT_FALSE(f.IsMapped());
    EXPECT_EQ(f.base, nullptr);
    EXPECT_EQ(f.descriptor, -1);
    EXPECT_TRUE(Exists(name));

    // Reopen: the data is still there, the page still carries the record.
    ASSERT_TRUE(f.Open(name.c_str(), 3000, true));
    EXPECT_TRUE(f.openedExisting);
    EXPECT_EQ(f.body[10], 42);
  }  // the destructor closes without removing
  EXPECT_TRUE(Exists(name));
  const QvVersion rec = PageRecord(name);
  EXPECT_EQ(0, memcmp(&rec, &kUnit101, sizeof rec));

  QvMappedFile g(&kUnit101);
  ASSERT_TRUE(g.Open(name.c_str(), 3000, false));
  g.Close(true);
  EXPECT_FALSE(Exists(name));
  g.Close(true);  // closing twice is harmless
}

TEST_F(MappedFileTest, TwoOpenersShareTheBody) {
  const std::string name = NewName();
  QvMappedFile a(&kUnit101);
  QvMappedFile b(&kUnit101);
  ASSERT_TRUE(a.Open(name.c_str(), 8192, true));
  ASSERT_TRUE(b.Open(name.c_str(), 1, true));
  EXPECT_FALSE(a.openedExisting);
  EXPECT_TRUE(b.openedExisting);
  EXPECT_EQ(b.bodySize, 8192u);
  EXPECT_NE(a.base, b.base);
  a.body[8191] = 99;
  EXPECT_EQ(b.body[8191], 99);
}

}  // namespace
