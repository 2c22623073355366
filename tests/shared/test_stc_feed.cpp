// The test feed (qv_feedsim, its own process) against the cache reader in this process: following
// the ring through a wrap, catching up from disk, pinned blocks never reused, a start above
// block 0, partial blocks, the access-server entry and reader-slot reclaim.
#include <gtest/gtest.h>

#include <memory>

#include "decoder/shared/QvSTC_Reader.h"
#include "shared/shm_pool_fixture.h"

using namespace shmtest;

namespace {

const auto* const g_leftovers = ::testing::AddGlobalTestEnvironment(new ShmLeftoverCheck);

constexpr uint32_t kBlock = 65536;

class FeedTest : public PoolFixture {
 protected:
  void SetUp() override {
    PoolFixture::SetUp();
    feed_ = UniqueName("feed");
    source_ = "/tmp/" + feed_ + ".src";
    disk_ = "/tmp/" + feed_ + ".disk";
    tape_.resize(10 * kBlock + 1000);
    uint32_t x = 12345;
    for (auto& byte : tape_) {
      x = x * 1103515245u + 12345u;
      byte = static_cast<uint8_t>(x >> 16);
    }
    FILE* f = fopen(source_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(tape_.data(), 1, tape_.size(), f);
    fclose(f);
  }
  void TearDown() override {
    reader_.reset();
    if (feed_proc_) {
      if (feed_proc_->Pid() > 0) {
        feed_proc_->Send("exit");
        feed_proc_->ReadLine(5000);
      }
      feed_proc_.reset();
    }
    shm_unlink(("/QvSTC_" + feed_ + ".MMF").c_str());
    unlink(source_.c_str());
    unlink(disk_.c_str());
    unlink((disk_ + "2").c_str());
    PoolFixture::TearDown();
  }
  void StartFeed(std::initializer_list<std::string> extra) {
    std::vector<std::string> a{QV_FEEDSIM, "--pool", name_, "--feed",   feed_, "--source",
                               source_,    "--disk", disk_, "--blocks", "4"};
    a.insert(a.end(), extra);
    feed_proc_ = std::make_unique<Child>();
    ASSERT_TRUE(feed_proc_->Start(a));
    const std::string ready = feed_proc_->ReadLine();
    ASSERT_EQ(ready.rfind("ready ", 0), 0u) << ready << feed_proc_->Stderr();
  }
  std::string Feed(const std::string& command) {
    feed_proc_->Send(command);
    return feed_proc_->ReadLine();
  }
  QvSTC_Reader& OpenReader() {
    reader_ = std::make_unique<QvSTC_Reader>();
    EXPECT_EQ(reader_->Open(feed_.c_str()), 0);
    return *reader_;
  }
  uint32_t BlockSize(uint32_t b) const {
    const uint64_t off = uint64_t(b) * kBlock;
    return off >= tape_.size() ? 0 : static_cast<uint32_t>(std::min<uint64_t>(kBlock, tape_.size() - off));
  }
  // Reads tape block b whole: from the ring when it is there, else from the disk file; waits on
  // the reader's event for the writer. Records where it came from.
  bool ReadBlock(uint32_t b, std::vector<uint8_t>* out, char* source) {
    QvSTC_Reader& r = *reader_;
    const uint32_t want = BlockSize(b);
    const uint64_t end = NowMs() + 20000;
    while (NowMs() < end) {
      uint32_t count = 0;
      bool over = false;
      QvCacheBlock* blk = r.PinBlock(b, 0, &count, &over);
      if (blk && count >= want) {
        out->assign(blk->data, blk->data + want);
        *source = 'R';
        return true;
      }
      if (!blk && over) {
        if (r.SeekTapeFile(b, 0) == uint64_t(b) * kBlock) {
          out->resize(want);
          if (read(r.TapeFd(), out->data(), want) == static_cast<ssize_t>(want)) {
            *source = 'D';
            return true;
          }
        }
      }
      r.Header()->waiting[r.Slot()] = 1;
      r.ReaderEvent(r.Slot()).Wait(200);
      r.Header()->waiting[r.Slot()] = 0;
    }
    return false;
  }
  std::vector<uint8_t> Expected(uint32_t b) const {
    return std::vector<uint8_t>(tape_.begin() + b * kBlock, tape_.begin() + b * kBlock + BlockSize(b));
  }

  std::string feed_, source_, disk_;
  std::vector<uint8_t> tape_;
  std::unique_ptr<Child> feed_proc_;
  std::unique_ptr<QvSTC_Reader> reader_;
};

TEST_F(FeedTest, ReaderFollowsTheRingThroughAWrapAndSeesEveryByte) {
  StartFeed({"--chunk", "5000"});
  OpenReader();
  EXPECT_EQ(Feed("run 3"), "ok");
  std::string sources;
  for (uint32_t b = 0; b < 11; ++b) {
    std::vector<uint8_t> data;
    char from = '?';
    ASSERT_TRUE(ReadBlock(b, &data, &from)) << b;
    EXPECT_TRUE(data == Expected(b)) << "block " << b;
    sources += from;
  }
  EXPECT_NE(sources.find('R'), std::string::npos) << sources;
  EXPECT_EQ(Feed("pause"), "ok 11");
}

TEST_F(FeedTest, LaggingReaderCatchesUpFromDiskThenFollows) {
  StartFeed({});
  OpenReader();
  EXPECT_EQ(Feed("write 8"), "ok 8");  // the ring holds 4..7
  QvSTC_Reader& r = *reader_;
  EXPECT_EQ(r.GetLag(0), 2u);
  EXPECT_EQ(r.GetLag(5), 4u);
  EXPECT_EQ(r.GetLag(6), 5u);
  EXPECT_EQ(r.GetLag(7), 6u);
  std::string sources;
  for (uint32_t b = 0; b < 11; ++b) {
    if (b == 8) {
      EXPECT_EQ(Feed("write 5"), "eof 11");
    }
    std::vector<uint8_t> data;
    char from = '?';
    ASSERT_TRUE(ReadBlock(b, &data, &from)) << b;
    EXPECT_TRUE(data == Expected(b)) << "block " << b;
    sources += from;
  }
  EXPECT_EQ(sources.substr(0, 4), "DDDD");
  EXPECT_EQ(sources[7], 'R');
}

TEST_F(FeedTest, PinnedBlockIsNeverReused) {
  StartFeed({"--block-wait", "300"});
  QvSTC_Reader& r = OpenReader();
  EXPECT_EQ(Feed("write 1"), "ok 1");
  uint32_t count;
  bool over;
  ASSERT_NE(r.PinBlock(0, 0, &count, &over), nullptr);
  EXPECT_EQ(Feed("write 3"), "ok 4");
  EXPECT_EQ(Feed("write 1"), "blocked 4");  // block 4 would reuse the pinned ring block
  EXPECT_EQ(r.PinBlock(0, 0, &count, &over)->data[0], tape_[0]);
  r.Unpin();
  EXPECT_EQ(Feed("write 1"), "ok 5");
  EXPECT_EQ(r.PinBlock(0, 0, &count, &over), nullptr);
  EXPECT_TRUE(over);
}

TEST_F(FeedTest, FeedStartingAboveBlockZeroWithZeroedRing) {
  StartFeed({"--start", "5", "--zero-init"});
  QvSTC_Reader& r = OpenReader();
  EXPECT_EQ(Feed("write 1"), "ok 6");
  uint32_t count;
  bool over;
  // Block 0 is not one of the zero-numbered empty ring blocks: it is behind the writer, on disk.
  EXPECT_EQ(r.PinBlock(0, 0, &count, &over), nullptr);
  EXPECT_TRUE(over);
  std::vector<uint8_t> data;
  char from;
  for (uint32_t b = 0; b < 6; ++b) {
    ASSERT_TRUE(ReadBlock(b, &data, &from)) << b;
    EXPECT_TRUE(data == Expected(b)) << b;
    EXPECT_EQ(from, b < 5 ? 'D' : 'R') << b;
  }
}

TEST_F(FeedTest, PartialBlocksPublishTheirByteCounts) {
  StartFeed({"--chunk", "1000"});
  QvSTC_Reader& r = OpenReader();
  EXPECT_EQ(Feed("chunk 65534"), "ok 0 65534");
  EXPECT_EQ(Feed("status"), "block 0 bytes 65534 disk 0 readers 1");
  uint32_t count;
  bool over;
  ASSERT_NE(r.PinBlock(0, 0, &count, &over), nullptr);
  EXPECT_EQ(count, 65534u);
  EXPECT_EQ(r.PinBlock(0, 65535, &count, &over), nullptr);
  EXPECT_FALSE(over);
  EXPECT_EQ(Feed("chunk 2"), "ok 0 65536");
  ASSERT_NE(r.PinBlock(0, 65535, &count, &over), nullptr);
  EXPECT_EQ(count, 65536u);
  EXPECT_EQ(Feed("status"), "block 0 bytes 65536 disk 65536 readers 1");
}

TEST_F(FeedTest, FeedIsTheFirstAccessServerAndReclaimsDeadReaders) {
  StartFeed({});
  QvSharedPool* p = QvSharedPool::GetInstance();
  char name[64];
  ASSERT_TRUE(p->FirstAccessServerFeed(name, sizeof name));
  EXPECT_EQ(std::string(name), feed_);
  Child c;
  ASSERT_TRUE(c.Start(Helper({"reader", feed_})));
  ASSERT_EQ(c.ReadLine(), "0 0");
  EXPECT_EQ(Feed("reclaim"), "ok 0");
  c.Signal(SIGKILL);
  c.Wait();
  EXPECT_EQ(Feed("reclaim"), "ok 1");
  EXPECT_EQ(Feed("status"), "block 4294967295 bytes 0 disk 0 readers 0");
  // A new day: the cache names another tape file.
  QvSTC_Reader& r = OpenReader();
  EXPECT_EQ(Feed("newday " + disk_ + "2"), "ok");
  EXPECT_EQ(std::string(r.Header()->tapeFileName), disk_ + "2");
}

}  // namespace

namespace {

TEST_F(FeedTest, JumpReuseDumpAndSuddenDeath) {
  StartFeed({"--block-wait", "200"});
  QvSTC_Reader& r = OpenReader();
  EXPECT_EQ(Feed("write 2"), "ok 2");
  EXPECT_EQ(Feed("jump 3"), "ok 5");  // blocks 2..4 reach the disk only
  EXPECT_EQ(Feed("write 1"), "ok 6");
  std::vector<uint8_t> data;
  char from;
  for (uint32_t b = 0; b < 6; ++b) {
    ASSERT_TRUE(ReadBlock(b, &data, &from)) << b;
    EXPECT_TRUE(data == Expected(b)) << b;
    EXPECT_EQ(from, (b >= 2 && b <= 4) ? 'D' : 'R') << b;
  }
  // Told to, the feed reuses a pinned block: the reader's block changes under it.
  uint32_t count;
  bool over;
  ASSERT_NE(r.PinBlock(0, 0, &count, &over), nullptr);
  EXPECT_EQ(Feed("write 1"), "ok 7");  // ring index 3
  EXPECT_EQ(Feed("write 1"), "blocked 7");
  EXPECT_EQ(Feed("reuse"), "ok 8");
  EXPECT_EQ(r.PinBlock(0, 0, &count, &over), nullptr);
  EXPECT_TRUE(over);

  feed_proc_->Send("dump");
  std::string text, line;
  while (!(line = feed_proc_->ReadLine()).empty() && line != "end") text += line + "\n";
  EXPECT_NE(text.find("    Index 0:  Block: 7 (bytes: 65536) - Readers: 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("         Most Recent Block: 7  Byte: 65536\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Access Server:\n    Version: 1.0.1\n"), std::string::npos) << text;

  // The feed dies: the reader's cache stays readable, and the dead feed is swept from the pool.
  const uint32_t feedPid = static_cast<uint32_t>(feed_proc_->Pid());
  feed_proc_->Send("die");
  const int st = feed_proc_->Wait();
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  ASSERT_TRUE(ReadBlock(7, &data, &from));
  EXPECT_TRUE(data == Expected(7));
  Raw raw(name_);
  EXPECT_EQ(raw.u32(pool::AccessSlot(0)), feedPid);
  for (uint32_t i = 0; i < 64; ++i)  // its heartbeat ages (backdated instead of waiting)
    if (raw.u32(pool::UserSlot(i) + 4) == feedPid) raw.set64(pool::UserSlot(i) + 8, QvShmNowNs() - 5000ull * 1000000);
  QvSharedPool::GetInstance()->SweepDeadUsers();
  char name[64];
  EXPECT_FALSE(QvSharedPool::GetInstance()->FirstAccessServerFeed(name, sizeof name));
  EXPECT_EQ(raw.u32(pool::kNumAccessServers), 0u);
}

}  // namespace

namespace {

TEST_F(FeedTest, WriteActiveEventAndNewerVersionStamp) {
  StartFeed({});
  QvSTC_Reader& r = OpenReader();
  ASSERT_TRUE(r.FileWriteActive().IsOpen());
  EXPECT_EQ(r.FileWriteActive().Wait(0), 1);  // active: signalled, manual reset
  EXPECT_EQ(Feed("fwa off"), "ok");
  EXPECT_EQ(r.FileWriteActive().Wait(0), -1);
  EXPECT_EQ(Feed("fwa on"), "ok");
  EXPECT_EQ(r.FileWriteActive().Wait(1000), 1);
  // A cache stamped newer than this library is refused (9) and logged; the opener lives on.
  EXPECT_EQ(Feed("stamp 0x01000002"), "ok");
  Child c;
  ASSERT_TRUE(c.Start(Helper({"reader", feed_})));
  EXPECT_EQ(c.ReadLine().rfind("9 ", 0), 0u);
  c.Send("");
  const int st = c.Wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_NE(c.Stderr().find("with version 1.0.2 (" QVT_PLATFORM " - BETA). Requires version 1.0.1 (" QVT_PLATFORM " - BETA)"),
            std::string::npos);
}

}  // namespace

namespace {

// A reader stopped (SIGSTOP) between two steps of a pin or an unpin, holding the block's spin,
// then killed (SIGKILL): at every step, and for a peer of the original protocol (a count without
// its pin entry, an unpin half done without the spin, a spin word left taken). While the reader
// is stopped the feed answers every command (it waits on a taken spin for a bounded time only) and
// takes the block exactly when the slot records no pin of it; once the reader is dead the feed
// writes on to the end of the tape with no reclaim command, and no count or spin is left behind.
TEST_F(FeedTest, ReaderKilledInsideAPinOrAnUnpinNeverHoldsTheFeed) {
  struct Case {
    const char* how;
    bool pinRecorded;  // the stopped reader's slot records its pin: a live reader's block
  } cases[] = {
      {"step1", false}, {"step2", true},    {"step3", true},  {"step4", true},     {"step5", true},
      {"step6", false}, {"oldpin", false}, {"oldunpin", true}, {"spinheld", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    StartFeed({"--block-wait", "300"});
    ASSERT_EQ(Feed("write 2"), "ok 2");  // blocks 0 and 1 at ring indexes 0 and 1
    Child reader;
    ASSERT_TRUE(reader.Start(Helper({"pinstop", feed_, c.how})));
    ASSERT_EQ(reader.ReadLine(), "stopping");
    int st = 0;
    ASSERT_EQ(waitpid(reader.Pid(), &st, WUNTRACED), reader.Pid());
    ASSERT_TRUE(WIFSTOPPED(st));
    EXPECT_EQ(Feed("write 3"), "ok 5");  // ring indexes 2, 3 and 0
    // Block 5 needs ring index 1, the stopped reader's block.
    std::string r = Feed("write 1");
    EXPECT_EQ(r, c.pinRecorded ? "blocked 5" : "ok 6");
    reader.Signal(SIGKILL);
    reader.Wait();
    const uint64_t end = NowMs() + 30000;  // generous: a dead reader is seen gone within seconds
    while (!r.empty() && r.rfind("eof", 0) != 0 && NowMs() < end) {
      r = Feed("write 1");
      EXPECT_TRUE(r.empty() || r.rfind("ok", 0) == 0 || r.rfind("blocked", 0) == 0 || r.rfind("eof", 0) == 0) << r;
    }
    EXPECT_EQ(r, "eof 11") << "the feed stays at the dead reader's block (no answer: it hangs)";
    if (r.empty()) {  // a feed that no longer answers is ended here
      feed_proc_->Signal(SIGKILL);
      feed_proc_->Wait();
      feed_proc_.reset();
      continue;
    }
    feed_proc_->Send("dump");
    std::string text, line;
    while (!(line = feed_proc_->ReadLine()).empty() && line != "end") text += line + "\n";
    EXPECT_EQ(text.find(" - LOCKED"), std::string::npos) << text;
    for (size_t at = text.find(" - Readers: "); at != std::string::npos; at = text.find(" - Readers: ", at + 1))
      EXPECT_EQ(text.compare(at, 13, " - Readers: 0"), 0) << text;
    EXPECT_EQ(Feed("exit"), "bye");
    feed_proc_->Wait();
    feed_proc_.reset();
  }
}

}  // namespace
