// The shared tape cache: layout at literal offsets, open results for absent, full and corrupt
// caches, pinning, lag classes, tape-file positions, slot release and the dump.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>

#include <memory>

#include "decoder/shared/QvSTC_Reader.h"
#include "shared/stc_fixture.h"

using namespace shmtest;

namespace {

// Registers the leftover check once as a global environment; it runs around every test in this
// file.
const auto* const g_leftovers = ::testing::AddGlobalTestEnvironment(new ShmLeftoverCheck);

// The all-ones word that means "not set" in the pool and cache words the tests read: a free event
// or mutex slot, a failed seek.
constexpr uint64_t kAllOnes64 = ~uint64_t(0);

// Fixture for one feed's cache. It builds a writer with MakeCache, opens any number of readers
// through NewReader and reads the shared words through Raw at the cache and pool offsets.
class StcTest : public StcFixture {
 protected:
  void SetUp() override {
    // Four blocks of tape bytes. Each byte depends on its position, so a read at a known offset
    // can be checked. At 65541 the byte is (65541 * 7 + 1) truncated to eight bits, since 65541 /
    // 65536 is 1.
    std::vector<uint8_t> bytes(4 * 65536);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 65536);
    SetUpWithTape(bytes);
  }
  void TearDown() override {
    // Readers are destroyed before the fixture's own teardown runs.
    readers_.clear();
    StcFixture::TearDown();
  }
  // A writer-created cache of n blocks whose tape file is tape_.
  QvSTC& MakeCache(uint32_t n) {
    // The open must return 0 and report that this call created the cache. Otherwise the
    // literal-offset checks would see a cache left from elsewhere.
    EXPECT_EQ(OpenWriter(n), 0);
    EXPECT_TRUE(writer_->CreatedHere());
    return *writer_;
  }
  QvSTC_Reader& NewReader() {
    // Each reader is held by a unique_ptr, so the returned reference stays valid when later
    // readers grow the vector.
    readers_.push_back(std::make_unique<QvSTC_Reader>());
    return *readers_.back();
  }
  // Number of in-use event and mutex slots of the pool.
  uint32_t SlotsInUse() const {
    Raw raw(name_);
    uint32_t n = 0;
    // A slot counts as in use when its word is not all ones: the word at +16 of each of 512 event
    // slots, and at +8 of each of 256 mutex slots.
    for (uint32_t i = 0; i < 512; ++i) n += raw.u64(pool::EventSlot(i) + 16) != kAllOnes64;
    for (uint32_t i = 0; i < 256; ++i) n += raw.u64(pool::MutexSlot(i) + 8) != kAllOnes64;
    return n;
  }

  std::vector<std::unique_ptr<QvSTC_Reader>> readers_;
};

TEST_F(StcTest, WriterLayoutAtLiteralOffsetsAndReaderView) {
  // Four blocks. A version page comes first, then a 17136-byte header, then 65568 bytes per block.
  // The total-size word holds only the header and the blocks, without the page.
  QvSTC& w = MakeCache(4);
  Raw raw(Object());
  ASSERT_TRUE(raw.ok());
  const size_t page = VersionPageSize();
  EXPECT_EQ(raw.size(), page + 17136 + 4 * 65568);
  EXPECT_EQ(*reinterpret_cast<uint32_t*>(raw.page() + 8), 0x01000001u);
  struct stat st;
  const int fd = shm_open(Object().c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  fstat(fd, &st);
  close(fd);
  // The object is created with permissions 0660, whatever the process umask.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(raw.u64(cache::kTotalSize), 17136u + 4 * 65568u);
  EXPECT_EQ(raw.u32(cache::kNumBlocks), 4u);
  EXPECT_EQ(raw.u32(cache::kMostRecentBlock), ~0u);
  for (uint32_t i = 0; i < 4; ++i) {
    // The block number word starts as all ones, so an empty ring never answers for block 0.
    EXPECT_EQ(raw.u32(cache::Block(i)), ~0u);  // unused blocks are "not set", never block 0
    EXPECT_EQ(raw.u32(cache::Block(i) + 4), 0u);
    EXPECT_EQ(raw.body()[cache::Block(i) + 16], 1u);  // flushed
  }
  EXPECT_EQ(reinterpret_cast<uint8_t*>(w.AccessStatus()) - reinterpret_cast<uint8_t*>(w.Header()),
            static_cast<ptrdiff_t>(cache::AccessStatus(4)));

  // Fields written at literal offsets, read through the reader.
  raw.set32(cache::Block(2), 7);
  raw.set32(cache::Block(2) + 4, 100);
  raw.body()[cache::Block(2) + 24] = 0xAB;
  raw.set32(cache::kMostRecentBlock, 7);
  raw.set32(cache::kBlocksAllocated, 3);
  raw.set64(cache::kFilePosition, 7 * 65536);
  QvSTC_Reader& r = NewReader();
  ASSERT_EQ(r.Open(feed_.c_str()), 0);
  uint32_t count = 0;
  bool over = true;
  // Block 7 is found at ring position 2. Its byte count of 100 comes from the word at +4, and its
  // data begins at +24. It is not overwritten, because it is the newest block.
  QvCacheBlock* b = r.PinBlock(7, 0, &count, &over);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->data[0], 0xAB);
  EXPECT_EQ(count, 100u);
  EXPECT_FALSE(over);
  EXPECT_EQ(r.GetLag(7), 6u);
  // The tape offset is block * 65536 + offset, here 7 * 65536 + 0. It is granted because it does
  // not pass the file position word.
  EXPECT_EQ(r.SeekTapeFile(7, 0), 7u * 65536);
  // The reader's slot, seen at literal offsets.
  const uint32_t k = r.Slot();
  ASSERT_EQ(k, 0u);
  EXPECT_EQ(raw.u32(cache::ReaderPid(k)), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(raw.u32(cache::ReaderThread(k)), ThisThreadId());
  // Pinned holds the ring index (2), not the block number. The pin also raises the block's reader
  // count at +8 to 1.
  EXPECT_EQ(raw.u32(cache::Pinned(k)), 2u);
  EXPECT_EQ(raw.u32(cache::Block(2) + 8), 1u);  // readers
  EXPECT_EQ(raw.u32(cache::Record(k)), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(raw.u32(cache::Record(k) + 40), ThisThreadId());
}

TEST_F(StcTest, AbsentCacheFailsWithoutCreatingAnything) {
  QvSharedPool::GetInstance();
  // The pool is created first, so the slot count before the open already includes its own objects.
  const uint32_t before = SlotsInUse();
  QvSTC_Reader& r = NewReader();
  // 3 means no cache object exists. A second try gives the same result and creates nothing in
  // between.
  EXPECT_EQ(r.Open(feed_.c_str()), 3);
  EXPECT_EQ(r.Open(feed_.c_str()), 3);
  EXPECT_TRUE(ShmEntries("QvSTC_" + feed_).empty());
  EXPECT_EQ(SlotsInUse(), before);  // no named objects for a cache that is not there
  // A 54-character feed name is refused with 1 before any lookup. An empty name falls through to
  // "no cache", 3.
  EXPECT_EQ(r.Open(std::string(54, 'f').c_str()), 1);
  EXPECT_EQ(r.Open(""), 3);
  // A reader that never opened answers lag class 2 and the all-ones seek result.
  EXPECT_EQ(r.GetLag(0), 2u);
  EXPECT_EQ(r.SeekTapeFile(0, 0), kAllOnes64);
}

TEST_F(StcTest, TapeFileProblemsGiveFiveAndLeaveNoSlot) {
  QvSTC& w = MakeCache(4);
  Raw raw(Object());
  struct Case {
    const char* what;
    std::string name;
  } cases[] = {
      {"missing", "/tmp/" + RunTag() + "-no-such-tape.qv"},
      {"unterminated", std::string(256, 'a')},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The name is copied with its terminator, at most 256 bytes. So the 256-character case fills
    // the field with no terminator, and the empty case writes only a terminator.
    memcpy(w.Header()->tapeFileName, c.name.c_str(), std::min<size_t>(256, c.name.size() + 1));
    QvSTC_Reader& r = NewReader();
    // 5 means the tape file could not be used. The reader is left closed, and every one of the 26
    // reader thread words stays 0.
    EXPECT_EQ(r.Open(feed_.c_str()), 5);
    EXPECT_FALSE(r.IsOpen());
    for (uint32_t k = 0; k < 26; ++k) EXPECT_EQ(raw.u32(cache::ReaderThread(k)), 0u);
    if (c.name[0] == '/') {
      EXPECT_NE(access(c.name.c_str(), F_OK), 0);  // never created
    }
  }
}

TEST_F(StcTest, TwentySeventhReaderGetsSevenAndClaimsNothing) {
  MakeCache(4);
  Raw raw(Object());
  // The ring has 26 reader slots. All of them are filled here from this one thread.
  for (int i = 0; i < 26; ++i) ASSERT_EQ(NewReader().Open(feed_.c_str()), 0) << i;
  QvSTC_Reader& last = NewReader();
  // The 27th open returns 7, maps nothing and changes no slot.
  EXPECT_EQ(last.Open(feed_.c_str()), 7);
  EXPECT_EQ(last.Header(), nullptr);
  for (uint32_t k = 0; k < 26; ++k)
    EXPECT_EQ(raw.u32(cache::ReaderThread(k)), ThisThreadId());
  // A slot given back is claimed again.
  readers_[5]->Close();
  // Closing reader 5 zeroes its thread word. The next open scans from slot 0 and takes 5 as the
  // first free one.
  EXPECT_EQ(raw.u32(cache::ReaderThread(5)), 0u);
  EXPECT_EQ(last.Open(feed_.c_str()), 0);
  EXPECT_EQ(last.Slot(), 5u);
}

TEST_F(StcTest, CorruptHeadersFailTheOpenWithThree) {
  MakeCache(4);
  Raw raw(Object());
  struct Case {
    const char* what;
    uint32_t numBlocks;
    uint64_t totalSize;
  } cases[] = {
      {"ring larger than the object", 1000, 17136 + 1000ull * 65568},
      {"one block", 1, 17136 + 65568},
      {"zero blocks", 0, 17136},
      {"total size inconsistent", 4, 17136 + 5ull * 65568},
      {"ring smaller than the object", 3, 17136 + 4ull * 65568},
  };
  // Each case leaves block count and total size disagreeing with each other or with the object.
  // Too few blocks (0 or 1) also fail. Every case gives 3, with nothing mapped and no slot
  // claimed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    raw.set32(cache::kNumBlocks, c.numBlocks);
    raw.set64(cache::kTotalSize, c.totalSize);
    QvSTC_Reader& r = NewReader();
    EXPECT_EQ(r.Open(feed_.c_str()), 3);
    EXPECT_EQ(r.Header(), nullptr);
    for (uint32_t k = 0; k < 26; ++k) EXPECT_EQ(raw.u32(cache::ReaderThread(k)), 0u);
  }
  // A smaller valid ring inside a larger object is accepted (the header says 3 blocks).
  raw.set32(cache::kNumBlocks, 3);
  // The words now agree for 3 blocks, so the reader maps a ring of 3 inside an object made for 4.
  raw.set64(cache::kTotalSize, 17136 + 3ull * 65568);
  QvSTC_Reader& r = NewReader();
  EXPECT_EQ(r.Open(feed_.c_str()), 0);
  EXPECT_EQ(r.RingBlocks(), 3u);
}

TEST_F(StcTest, NewerCacheIsRefusedAndLoggedWithoutStoppingTheOpener) {
  QvSTC& w = MakeCache(4);
  Raw raw(Object());
  *reinterpret_cast<uint32_t*>(raw.page() + 8) = 0x01000002;
  Child c;
  // The child opens the cache whose stamp is now 0x01000002, newer than this build's.
  ASSERT_TRUE(c.Start(Helper({"reader", feed_})));
  // The opener is told (9), keeps no slot and goes on living.
  EXPECT_EQ(c.ReadLine(), "9 " + std::to_string(kQvNotSet));
  c.Send("");
  const int st = c.Wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  // The log line names the object, the version found and the version required, built with the
  // platform string.
  EXPECT_NE(c.Stderr().find("Velto Shared Pool: Error mapping shared pool file " + Object() +
                            " with version 1.0.2 (" QVT_PLATFORM " - BETA). Requires version 1.0.1 (" QVT_PLATFORM " - BETA)\n"),
            std::string::npos);
  for (uint32_t k = 0; k < 26; ++k) EXPECT_EQ(raw.u32(cache::ReaderThread(k)), 0u);
  // In this process too: the stamp is given, nothing is mapped.
  QvSTC_Reader& r = NewReader();
  // In this process the same open gives QvSTC_NEWER_CACHE. It maps nothing and keeps the newer
  // stamp for the caller to read.
  EXPECT_EQ(r.Open(feed_.c_str()), QvSTC_NEWER_CACHE);
  EXPECT_EQ(r.Header(), nullptr);
  EXPECT_EQ(r.NewerFileVersion().PackedVersion, 0x01000002u);
  // The opener let the cache mutex go: its lock word is free (no holder to be judged gone first),
  // and another process takes it at once.
  const int32_t slot = w.MaintenanceMutex().SlotIndex();
  ASSERT_GE(slot, 0);
  // A holder word of 0 means the refused open left the maintenance mutex unheld.
  EXPECT_EQ(__atomic_load_n(&QvSharedPool::GetInstance()->Body()->mutexSlots[slot].lock.holder, __ATOMIC_ACQUIRE), 0u);
  {
    Child t;
    // A second process tries the mutex with a zero argument. It answers "1" at once, so no wait
    // for a dead holder stands between them.
    ASSERT_TRUE(t.Start(Helper({"mtry", w.MaintenanceMutex().Name(), "0"})));
    EXPECT_EQ(t.ReadLine(), "1");
  }
  // An older cache is accepted.
  *reinterpret_cast<uint32_t*>(raw.page() + 8) = 0x01000000;
  // A stamp older than this build's (0x01000000) opens with 0.
  EXPECT_EQ(NewReader().Open(feed_.c_str()), 0);
}

TEST_F(StcTest, PinBlockTable) {
  MakeCache(4);
  Raw raw(Object());
  // Ring positions 0 to 3 hold blocks 10 to 13. Each is full at 65536 bytes, and 13 is the newest.
  const uint32_t numbers[4] = {10, 11, 12, 13};
  for (uint32_t i = 0; i < 4; ++i) {
    raw.set32(cache::Block(i), numbers[i]);
    raw.set32(cache::Block(i) + 4, 65536);
  }
  raw.set32(cache::kMostRecentBlock, 13);
  QvSTC_Reader& r = NewReader();
  ASSERT_EQ(r.Open(feed_.c_str()), 0);
  const uint32_t k = r.Slot();
  auto readers = [&](uint32_t i) { return static_cast<int32_t>(raw.u32(cache::Block(i) + 8)); };
  uint32_t count;
  bool over;

  // Block 13 is at ring index 3, so Pinned becomes 3.
  QvCacheBlock* b13 = r.PinBlock(13, 0, &count, &over);  // last ring position, nothing pinned
  ASSERT_NE(b13, nullptr);
  EXPECT_EQ(raw.u32(cache::Pinned(k)), 3u);
  EXPECT_EQ(count, 65536u);
  EXPECT_EQ(r.PinBlock(13, 0, &count, &over), b13);  // same block again
  EXPECT_EQ(readers(3), 1);
  // Pinning block 11 drops the pin on ring index 3 (its reader count goes back to 0) and raises
  // index 1's count.
  ASSERT_NE(r.PinBlock(11, 0, &count, &over), nullptr);  // another: the old pin goes
  EXPECT_EQ(readers(3), 0);
  EXPECT_EQ(readers(1), 1);

  struct Case {
    uint32_t block;
    bool overwritten;
  } misses[] = {{14, false}, {100, false}, {9, true}, {0, true}};
  for (const Case& c : misses) {
    EXPECT_EQ(r.PinBlock(c.block, 0, &count, &over), nullptr) << c.block;
    EXPECT_EQ(over, c.overwritten) << c.block;
    EXPECT_EQ(raw.u32(cache::Pinned(k)), ~0u);
  }
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(readers(i), 0);

  // Too few bytes: nothing stays pinned, the caller waits.
  raw.set32(cache::Block(2) + 4, 1000);
  // Asking for 2000 bytes when the block holds 1000 returns null without "overwritten". The block
  // is not held while the caller waits.
  EXPECT_EQ(r.PinBlock(12, 2000, &count, &over), nullptr);
  EXPECT_FALSE(over);
  EXPECT_EQ(raw.u32(cache::Pinned(k)), ~0u);
  EXPECT_EQ(readers(2), 0);
  ASSERT_NE(r.PinBlock(12, 1000, &count, &over), nullptr);
  EXPECT_EQ(count, 1000u);
  // A byte count beyond a block is clamped.
  raw.set32(cache::Block(2) + 4, 70000);
  // A byte count of 70000 in the shared word is reported as 65536, the block's data size.
  ASSERT_NE(r.PinBlock(12, 0, &count, &over), nullptr);
  EXPECT_EQ(count, 65536u);
  // A pinned index out of range (written by someone else) touches no block.
  raw.set32(cache::Pinned(k), 99);
  EXPECT_EQ(r.PinBlock(14, 0, &count, &over), nullptr);
  EXPECT_EQ(raw.u32(cache::Pinned(k)), ~0u);
}

TEST_F(StcTest, UnusedRingBlocksAreNeverTakenForBlockZero) {
  MakeCache(4);
  Raw raw(Object());
  QvSTC_Reader& r = NewReader();
  ASSERT_EQ(r.Open(feed_.c_str()), 0);
  uint32_t count;
  bool over;
  // Unused blocks marked "not set": block 6 is the writer's first; nothing is "past" block 7.
  raw.set32(cache::Block(2), 6);
  raw.set32(cache::Block(2) + 4, 500);
  raw.set32(cache::kMostRecentBlock, 6);
  // Block 7 is past the newest (6), so it is not yet written: null with over false.
  EXPECT_EQ(r.PinBlock(7, 0, &count, &over), nullptr);
  EXPECT_FALSE(over);
  // Block 0 is older than 6 and no ring position holds it, so the ring has passed it.
  EXPECT_EQ(r.PinBlock(0, 0, &count, &over), nullptr);
  EXPECT_TRUE(over);  // the ring is past block 0: read it from disk
  // Unused blocks numbered 0 (a writer's plain zero init): an empty block that is not the
  // newest is not block 0.
  for (uint32_t i : {0u, 1u, 3u}) raw.set32(cache::Block(i), 0);
  // Positions numbered 0 that are not the newest block are not taken for block 0, so block 0 still
  // counts as overwritten.
  EXPECT_EQ(r.PinBlock(0, 0, &count, &over), nullptr);
  EXPECT_TRUE(over);
  // ...but block 0 just started by the writer (newest, still empty) is.
  raw.set32(cache::Block(2), ~0u);
  raw.set32(cache::kMostRecentBlock, 0);
  // With the most recent block set to 0, the empty position numbered 0 is block 0, and it pins
  // with a count of 0.
  EXPECT_NE(r.PinBlock(0, 0, &count, &over), nullptr);
  EXPECT_EQ(count, 0u);
}

TEST_F(StcTest, LagClassTable) {
  MakeCache(4);
  Raw raw(Object());
  QvSTC_Reader& r = NewReader();
  // Before Open the class is 2, the same answer as for a block far behind.
  EXPECT_EQ(r.GetLag(5), 2u);  // not open
  ASSERT_EQ(r.Open(feed_.c_str()), 0);
  struct Case {
    uint32_t newest, allocated, block, lag;
  } cases[] = {
      {300, 128, 300, 6}, {300, 128, 299, 5}, {300, 128, 236, 4}, {300, 128, 235, 3},
      {300, 128, 173, 3}, {300, 128, 172, 2}, {300, 128, 0, 2},   {300, 128, 301, 4},
      {300, 0, 299, 5},   {300, 0, 298, 2},   {~0u, 4, 5, 2},     {~0u, 4, ~0u, 6},
  };
  for (const Case& c : cases) {
    raw.set32(cache::kMostRecentBlock, c.newest);
    raw.set32(cache::kBlocksAllocated, c.allocated);
    EXPECT_EQ(r.GetLag(c.block), c.lag) << c.newest << " " << c.allocated << " " << c.block;
  }
}

TEST_F(StcTest, SeekTapeFileTable) {
  MakeCache(4);
  Raw raw(Object());
  QvSTC_Reader& r = NewReader();
  ASSERT_EQ(r.Open(feed_.c_str()), 0);
  struct Case {
    uint64_t filePosition;
    uint32_t block, offset;
    uint64_t result;
  } cases[] = {
      {196708, 3, 100, 196708},
      {196707, 3, 100, kAllOnes64},
      {0, 0, 0, 0},
      {70000ull * 65536, 70000, 0, 70000ull * 65536},  // past 4 GiB: 64-bit arithmetic
      {70000ull * 65536 - 1, 70000, 0, kAllOnes64},
  };
  for (const Case& c : cases) {
    raw.set64(cache::kFilePosition, c.filePosition);
    EXPECT_EQ(r.SeekTapeFile(c.block, c.offset), c.result) << c.block << "," << c.offset;
    if (c.result != kAllOnes64) {
      // A granted seek also moves the reader's tape descriptor to that offset.
      EXPECT_EQ(static_cast<uint64_t>(lseek(r.TapeFd(), 0, SEEK_CUR)), c.result);
    }
  }
  // The descriptor reads the tape file.
  raw.set64(cache::kFilePosition, 4 * 65536);
  ASSERT_EQ(r.SeekTapeFile(1, 5), 65541u);
  uint8_t byte = 0;
  ASSERT_EQ(read(r.TapeFd(), &byte, 1), 1);
  EXPECT_EQ(byte, static_cast<uint8_t>(65541u * 7 + 1));
}

TEST_F(StcTest, CloseGivesTheSlotBackAndUnpins) {
  QvSTC& w = MakeCache(4);
  Raw raw(Object());
  raw.set32(cache::Block(1), 3);
  raw.set32(cache::Block(1) + 4, 65536);
  raw.set32(cache::kMostRecentBlock, 3);
  // The writer's status words are set before the reader opens, to show that Open leaves them as
  // they are.
  w.AccessStatus()->status.Version = 0x01020003;
  w.AccessStatus()->status.Status = 9;
  QvSTC_Reader& r = NewReader();
  ASSERT_EQ(r.Open(feed_.c_str()), 0);
  // Opening never clears the writer's access status.
  EXPECT_EQ(r.AccessStatus()->status.Version, 0x01020003u);
  EXPECT_EQ(r.AccessStatus()->status.Status, 9);
  const uint32_t k = r.Slot();
  uint32_t count;
  bool over;
  ASSERT_NE(r.PinBlock(3, 0, &count, &over), nullptr);
  r.Record()->version = 0x0302000B;
  r.Record()->controlFlags = 5;
  // A waiting word is written by hand, so Close must clear it too.
  raw.set32(cache::Waiting(k), 1234);
  EXPECT_EQ(raw.u32(cache::Block(1) + 8), 1u);
  r.Close();
  EXPECT_EQ(raw.u32(cache::ReaderThread(k)), 0u);
  EXPECT_EQ(raw.u32(cache::ReaderPid(k)), 0u);
  EXPECT_EQ(raw.u32(cache::Waiting(k)), 0u);
  EXPECT_EQ(raw.u32(cache::Pinned(k)), ~0u);
  EXPECT_EQ(raw.u32(cache::Block(1) + 8), 0u);
  // The reader's record is cleared over all 44 bytes, one 32-bit word at a time.
  for (uint32_t off = 0; off < 44; off += 4) EXPECT_EQ(raw.u32(cache::Record(k) + off), 0u) << off;
  EXPECT_EQ(r.Header(), nullptr);
  // Close leaves the writer's status as it was.
  EXPECT_EQ(w.AccessStatus()->status.Status, 9);
}

TEST_F(StcTest, CloseWakesASleepEventWaiterInAnotherProcess) {
  QvSTC& w = MakeCache(4);
  // The sleep event is marked set before the child waits on it.
  w.FileWriteSleep().SetSlotState(1);
  QvSTC_Reader& r = NewReader();
  ASSERT_EQ(r.Open(feed_.c_str()), 0);
  Child c;
  // The child waits on the sleep event, named for the feed with the .FTS suffix. It prints "ready"
  // before its wait, then 1 when woken.
  ASSERT_TRUE(c.Start(Helper({"evwait", "QvSTC_" + feed_ + ".FTS", "10000"})));
  ASSERT_EQ(c.ReadLine(), "ready");
  r.Close();
  EXPECT_EQ(c.ReadLine(), "1");
}

TEST_F(StcTest, DeadReaderKeepsItsSlotUntilTheWriterReclaimsIt) {
  QvSTC& w = MakeCache(4);
  Raw raw(Object());
  Child c;
  ASSERT_TRUE(c.Start(Helper({"reader", feed_})));
  ASSERT_EQ(c.ReadLine(), "0 0");
  EXPECT_TRUE(w.IsReaderAlive(0));
  // SIGKILL runs no cleanup, so the child's slot stays claimed under its pid.
  c.Signal(SIGKILL);
  c.Wait();
  EXPECT_EQ(raw.u32(cache::ReaderPid(0)), static_cast<uint32_t>(c.Pid() > 0 ? c.Pid() : raw.u32(cache::ReaderPid(0))));
  EXPECT_NE(raw.u32(cache::ReaderThread(0)), 0u);  // still claimed
  // The writer judges the slot's owner gone even though the words still claim it.
  EXPECT_FALSE(w.IsReaderAlive(0));
  // The slot is released under the maintenance mutex, which is taken with a 5000 argument.
  w.MaintenanceMutex().Lock(5000);
  w.ReleaseReaderSlot(0);
  w.MaintenanceMutex().Unlock();
  // The freed slot is slot 0, and a new reader claims it.
  EXPECT_EQ(raw.u32(cache::ReaderThread(0)), 0u);
  QvSTC_Reader& r = NewReader();
  EXPECT_EQ(r.Open(feed_.c_str()), 0);
  EXPECT_EQ(r.Slot(), 0u);
}

TEST_F(StcTest, DumpOfASmallCache) {
  QvSTC& w = MakeCache(4);
  QvSTC_Reader& r = NewReader();
  ASSERT_EQ(r.Open(feed_.c_str()), 0);
  char* text = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  w.Dump(f);
  fclose(f);
  const std::string s(text, len);
  free(text);
  const std::string base = "QvSTC_" + feed_;
  // The expected text gives each named object as the base name plus its suffix. The mapped memory
  // size is the total-size word, 17136 + 4 * 65568 = 279408, and the only reader line is this
  // process and thread.
  const std::string want =
      "Shared Tape Cache for service " + feed_ + "\n" + "          Object Base Name: " + base + "\n" +
      "         Maintenance Mutex: " + base + ".MTX\n" + "   File Write Active Event: " + base + ".FWA\n" +
      "     File Write Wake Event: " + base + ".FTW\n" + "    File Write Sleep Event: " + base + ".FTS\n" +
      "          Mapped File Name: /" + base + ".MMF\n" +
      "        Mapped Memory Size: 279,408 bytes\n"
      "     Number of Data Blocks: 4\n"
      "          Blocks Allocated: 0\n"
      "               Write Index: 0\n"
      "         Most Recent Block: Not Set  Byte: 0\n"
      "            Tape File Name: " +
      tape_ + "\n" +
      "Writer:\n"
      "               Process PID: 0 (Not Running)\n"
      "            Writer Version: 0\n"
      "             File Position: 0\n"
      "Readers:\n"
      "    Reader 0: Read Ix - Not Set - Event:  (Not Waiting) - PID: " +
      std::to_string(getpid()) + " - ThreadID: " + std::to_string(ThisThreadId()) + "\n" + "Observers:\n";
  EXPECT_EQ(s, want);
  // A reader-mode cache that was never opened dumps a single line.
  QvSTC closed(kQvSTCModeReader);
  f = open_memstream(&text, &len);
  closed.Dump(f);
  fclose(f);
  EXPECT_EQ(std::string(text, len), "QvSTC is not opened.\n");
  free(text);
}

}  // namespace

namespace {

// The header is written by another process: arbitrary values in any reader-visible word must give
// an open result or a null pin, never a crash, an overrun or a hang.
TEST_F(StcTest, CorruptHeaderWordsNeverCrashTheReader) {
  MakeCache(3);
  Raw raw(Object());
  // The saved copy covers the header, reader records and block headers up to the data of ring
  // position 3, so each round starts from the same words.
  const size_t blocksEnd = cache::Block(3);
  std::vector<uint8_t> pristine(raw.body(), raw.body() + blocksEnd);
  std::vector<uint64_t> offsets;  // every word of the header and of the block headers
  // The header is mutated in 4-byte words up to the end of reader record 0's 44 bytes, together
  // with the first 24 bytes of each block header.
  for (uint64_t off = 0; off < cache::Record(0) + 44; off += 4) offsets.push_back(off);
  for (uint32_t i = 0; i < 3; ++i)
    for (uint64_t off = 0; off < 24; off += 4) offsets.push_back(cache::Block(i) + off);
  const uint32_t specials[] = {0, 1, 2, 3, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, 65535, 65536, 65537};
  // A fixed-seed xorshift makes every run mutate the same words with the same values.
  uint32_t x = 2463534242u;
  auto next = [&x]() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  int opened = 0;
  for (int round = 0; round < 400; ++round) {
    memcpy(raw.body(), pristine.data(), pristine.size());
    const int mutations = 1 + static_cast<int>(next() % 6);
    for (int m = 0; m < mutations; ++m) {
      const uint64_t off = offsets[next() % offsets.size()];
      // Half the values come from the boundary list, the rest are random 32-bit values.
      const uint32_t v = next() % 2 ? specials[next() % 10] : next();
      raw.set32(off, v);
    }
    QvSTC_Reader r;
    const int rc = r.Open(feed_.c_str());
    // Corrupt words may only give success, no cache (3), a tape-file problem (5) or a full ring
    // (7).
    ASSERT_TRUE(rc == 0 || rc == 3 || rc == 5 || rc == 7) << rc;
    if (rc != 0) continue;
    ++opened;
    for (int i = 0; i < 8; ++i) {
      uint32_t count = 0;
      bool over = false;
      // Half the block numbers are small enough to land in the ring, the rest are arbitrary. The
      // byte need goes up to 69999, past a block's size.
      const uint32_t b = next() % 2 ? next() % 8 : next();
      QvCacheBlock* blk = r.PinBlock(b, next() % 70000, &count, &over);
      if (blk) {
        EXPECT_LE(count, 65536u);
        const uint8_t* base = raw.body();
        // A returned block must lie among the 3 ring positions, so a corrupt count or number never
        // points outside the object.
        EXPECT_GE(reinterpret_cast<const uint8_t*>(blk), base + cache::Block(0));
        EXPECT_LT(reinterpret_cast<const uint8_t*>(blk), base + cache::Block(3));
      }
      r.GetLag(b);
      r.SeekTapeFile(b, next() % 65536);
    }
    const uint32_t k = r.Slot();
    // Close must still give the slot back, whatever the mutated words held.
    r.Close();
    EXPECT_EQ(raw.u32(cache::ReaderThread(k)), 0u);
  }
  // At least 50 of the 400 rounds must open, so the pin, lag and seek calls are really tried.
  EXPECT_GT(opened, 50);
}

}  // namespace

namespace {

TEST_F(StcTest, ReaderReopenedForAnotherFeedUsesThatFeedsObjects) {
  MakeCache(4);
  QvSTC_Reader& r = NewReader();
  ASSERT_EQ(r.Open(feed_.c_str()), 0);
  // The reader's event names follow the feed it opened.
  EXPECT_EQ(std::string(r.FileWriteActive().Name()), "QvSTC_" + feed_ + ".FWA");
  r.Close();
  // A second feed with its own cache.
  const std::string other = UniqueName("feed");
  // A second writer with a 2-block ring for another feed.
  QvSTC w2(kQvSTCModeWriter);
  ASSERT_EQ(w2.Open(other.c_str(), 2), 0);
  // The tape name is copied from the first feed so the reader's open does not fail with 5.
  snprintf(w2.Header()->tapeFileName, 256, "%s", tape_.c_str());
  // The same reader object reopens on the other feed. Its objects and ring size follow the new
  // feed, not the first one.
  ASSERT_EQ(r.Open(other.c_str()), 0);
  EXPECT_EQ(std::string(r.FileWriteActive().Name()), "QvSTC_" + other + ".FWA");
  EXPECT_EQ(std::string(r.MaintenanceMutex().Name()), "QvSTC_" + other + ".MTX");
  EXPECT_EQ(r.RingBlocks(), 2u);
  r.Close();
  w2.RemoveCacheFile();
}

}  // namespace
