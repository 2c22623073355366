// Heap state image: layout, round trips {same address, another address} x {same process, fresh
// process}, version refusals, malformed images (each refused with nothing left behind), a seeded
// mutation loop and an incompressible heap.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "decoder/memory/QvLZ.h"
#include "decoder/memory/QvNewState.h"
#include "decoder/platform/QvVirtualMemory.h"
#include "heap_test_util.h"

using namespace heaptest;

namespace {

constexpr uint32_t H = 20;
const uint8_t kHeader[H] = {0x2e, 0xc0, 0xed, 0xfe, 20, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

std::string TempPath(const std::string& tag) {
  return "/tmp/qv_state_" + tag + "_" + std::to_string(getpid()) + ".qvs";
}

// ---- the test's own "session": plain records with pointers, relocated by the test itself ----
struct Node {
  Node* next;
  Node* other;
  uint64_t id;
  uint64_t size;
  uint8_t payload[1];
};
struct Root {
  uint64_t magic;
  uint64_t count;
  Node* first;
  Node** all;
};
constexpr uint64_t kMagic = 0x5153544154454731ull;

uint64_t NodeSize(uint64_t i) { return 32 + (i * 37 % 7 == 0 ? 700 + i * 13 % 3000 : i * 29 % 400); }
uint8_t PayloadByte(uint64_t id, uint64_t k) { return (uint8_t)(id * 131 + k * 7 + 1); }

// Builds the graph (and garbage that is released again, so both kinds of pools hold free space).
Root* BuildGraph(QvNew* h, uint64_t count) {
  Root* root = (Root*)QvNew::Alloc(h, sizeof(Root));
  root->magic = kMagic;
  root->count = count;
  root->all = (Node**)QvNew::Alloc(h, count * sizeof(Node*));
  std::vector<void*> garbage;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t sz = NodeSize(i);
    Node* n = (Node*)QvNew::Alloc(h, offsetof(Node, payload) + sz);
    n->id = i;
    n->size = sz;
    for (uint64_t k = 0; k < sz; ++k) n->payload[k] = PayloadByte(i, k);
    root->all[i] = n;
    garbage.push_back(QvNew::Alloc(h, 8 + i % 600));
  }
  for (uint64_t i = 0; i < count; ++i) {
    root->all[i]->next = i + 1 < count ? root->all[i + 1] : nullptr;
    root->all[i]->other = root->all[(i * 7) % count];
  }
  root->first = root->all[0];
  // A pool of 8-byte slots filled to its end, then every third slot given back: slots of both
  // free lists (the second list holds the pool's top part).
  std::vector<void*> small;
  for (int i = 0; i < 9000; ++i) small.push_back(QvNew::Alloc(h, 8));
  for (size_t i = 0; i < small.size(); i += 3) QvNew::Free(h, small[i]);
  for (size_t i = 0; i < garbage.size(); i += 2) QvNew::Free(h, garbage[i]);
  return root;
}

void RelocateGraph(Root* root, int64_t d) {
  auto mv = [d](auto*& p) {
    if (p) p = (std::remove_reference_t<decltype(p)>)((uint8_t*)p + d);
  };
  mv(root->first);
  mv(root->all);
  for (uint64_t i = 0; i < root->count; ++i) {
    mv(root->all[i]);
    mv(root->all[i]->next);
    mv(root->all[i]->other);
  }
}

// Checks the graph at its (moved) place; returns a description of the first difference.
std::string CheckGraph(QvNew* h, Root* root, uint64_t count) {
  if (!h->Contains(root) || root->magic != kMagic || root->count != count) return "root";
  for (uint64_t i = 0; i < count; ++i) {
    Node* n = root->all[i];
    if (!h->Contains(n) || n->id != i || n->size != NodeSize(i)) return "node " + std::to_string(i);
    for (uint64_t k = 0; k < n->size; ++k)
      if (n->payload[k] != PayloadByte(i, k)) return "payload " + std::to_string(i);
    if (n->next != (i + 1 < count ? root->all[i + 1] : nullptr)) return "next " + std::to_string(i);
    if (n->other != root->all[(i * 7) % count]) return "other " + std::to_string(i);
  }
  if (root->first != root->all[0]) return "first";
  return "";
}

// Aligned words of the committed blocks that point into [oldStart, oldEnd): pointers a relocation
// missed.
uint64_t StaleWords(QvNew* h, uint64_t oldStart, uint64_t oldEnd) {
  uint64_t n = 0;
  const uint64_t g = h->m_config.AllocationGranularity;
  for (uint32_t b = 0; b < h->m_numBlocks; ++b) {
    if (h->m_commit[b].kind == QvBLOCK_FREE) continue;
    const uint64_t* w = (const uint64_t*)(h->m_rangeStart + (uint64_t)b * g);
    for (uint64_t k = 0; k < g / 8; ++k)
      if (w[k] >= oldStart && w[k] < oldEnd) ++n;
  }
  return n;
}

// After a load: the heap verifies clean, keeps serving and releasing memory.
void ExpectWorkingHeap(QvNew* h) {
  EXPECT_EQ(QvNew::Verify(h), 0);
  ExpectHeapClean(h);
  std::vector<void*> more;
  for (int i = 0; i < 3000; ++i) {
    void* p = QvNew::Alloc(h, 8 + (uint64_t)i % 900);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(AllZero(p, 8));
    memset(p, 0x5A, 8);
    more.push_back(p);
  }
  for (void* p : more) EXPECT_GT(QvNew::Free(h, p), 0u);
  EXPECT_EQ(QvNew::Verify(h), 0);
}

QvNewConfig GraphConfig(uint64_t address) {
  QvNewConfig c = SmallConfig(256, 128, 16);
  c.DesiredVMAddress = address;
  return c;
}

// Saves a heap with the graph to a file; returns the saved range start and the root's address.
struct Saved {
  uint64_t start = 0, end = 0, root = 0;
};
Saved SaveGraphFile(const std::string& path, uint64_t address, uint64_t count, QvNew** keep = nullptr) {
  QvNew* h = new QvNew;
  h->m_config = GraphConfig(address);
  EXPECT_TRUE(QvNew::Init(h, h->m_config.DesiredVMBlocks, address, -1));
  Root* root = BuildGraph(h, count);
  Saved s{(uint64_t)(uintptr_t)h->m_rangeStart, (uint64_t)(uintptr_t)h->m_rangeEnd, (uint64_t)(uintptr_t)root};
  EXPECT_TRUE(QvNewState::WriteStateFile(h, path.c_str(), s.root, kHeader, H));
  EXPECT_EQ(h->m_stateImage, nullptr);
  if (keep)
    *keep = h;
  else
    delete h;
  return s;
}

constexpr uint64_t kGraphCount = 1500;

// ---------------------------------------------------------------------------------------------

TEST(StateImage, LayoutOfAFreshRunHeap) {
  QvNew* h = new QvNew;
  h->m_config = QvNewRunConfiguration(QvNEW_RUN_BLOCKS, 0);
  ASSERT_TRUE(QvNew::Init(h, QvNEW_RUN_BLOCKS, 0, -1));
  const uint64_t value = (uint64_t)(uintptr_t)h->m_rangeStart + 0x30000;
  uint64_t len = 0;
  uint8_t* img = QvNewState::SaveStateImage(h, value, &len, kHeader, H);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(h->m_stateImage, img);
  EXPECT_LE(len, h->m_stateImageCapacity);
  EXPECT_EQ(memcmp(img, kHeader, H), 0);
  uint32_t w32;
  uint64_t w64;
  memcpy(&w32, img + 20, 4);
  EXPECT_EQ(w32, 0x04010001u);
  memcpy(&w32, img + 24, 4);
  EXPECT_EQ(w32, 264u);
  memcpy(&w64, img + 28, 8);
  EXPECT_EQ(w64, value);
  memcpy(&w32, img + 44, 4);
  EXPECT_EQ(w32, 16384u);
  memcpy(&w64, img + 140, 8);
  EXPECT_EQ(w64, (uint64_t)(uintptr_t)h->m_rangeStart);
  memcpy(&w32, img + 248, 4);
  EXPECT_EQ(w32, 65536u);
  memcpy(&w32, img + 284, 4);
  EXPECT_EQ(w32, 0x04010001u);  // the version record's packed version
  memcpy(&w64, img + 36, 8);
  EXPECT_EQ(w64, 0u) << "no code address in the image";
  // Block records: blocks 0 to 3 committed (commit array, random array, two of fixed slots).
  const uint8_t want[4][4] = {{0, 0, 1, 0}, {0, 0, 3, 0}, {0, 0, 2, 1}, {0, 0, 2, 0}};
  uint64_t pos = 300, compressed = 0;
  for (int b = 0; b < 4; ++b) {
    EXPECT_EQ(memcmp(img + pos, want[b], 4), 0) << "entry " << b;
    memcpy(&w32, img + pos + 4, 4);
    compressed += 8 + w32;
    pos += 8 + w32;
  }
  EXPECT_EQ(len, H + 280 + 4ull * 16380 + compressed);
  QvNew::FreeStateImage(h);
  EXPECT_EQ(h->m_stateImage, nullptr);
  EXPECT_EQ(h->m_stateImageCapacity, 0u);
  delete h;
}

struct MatrixCase {
  const char* name;
  bool fresh;       // load in a freshly started process
  bool occupy;      // keep the saved range occupied: the image must move
  uint64_t wanted;  // the loader's wanted address (0: the saved start)
};

// The loading side of the matrix: runs in this process or in a re-executed child.
void LoadAndCheck(const std::string& path, const Saved& s, bool expectMoved, uint64_t wanted) {
  QvNew* h = new QvNew;
  uint64_t fileLen = 0;
  int64_t delta = 0;
  void* v = QvNewState::LoadStateFile(h, path.c_str(), H, &fileLen, &delta, wanted, CaptureMessage, CaptureError);
  ASSERT_NE(v, nullptr) << "load error " << (int)QvNewLastLoadError();
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(fileLen, (uint64_t)st.st_size);
  EXPECT_EQ((uint64_t)(uintptr_t)v, s.root + (uint64_t)delta);
  EXPECT_EQ((uint64_t)(uintptr_t)h->m_rangeStart, s.start + (uint64_t)delta);
  EXPECT_EQ(h->m_print, &CaptureMessage);
  if (expectMoved)
    EXPECT_NE(delta, 0);
  else
    EXPECT_EQ(delta, 0);
  Root* root = (Root*)v;
  if (delta != 0) RelocateGraph(root, delta);
  EXPECT_EQ(CheckGraph(h, root, kGraphCount), "");
  if (delta != 0) {
    EXPECT_EQ(StaleWords(h, s.start, s.end), 0u);
  }
  ExpectWorkingHeap(h);
  delete h;  // through the live object's own virtual destructor
}

// Child role of the fresh-process cells (skipped unless the parent started it).
TEST(StateImageChild, Load) {
  const char* file = getenv("QV_STATE_CHILD_FILE");
  if (!file) GTEST_SKIP() << "runs only as the child of StateImage.RoundTripMatrix";
  Saved s;
  s.start = strtoull(getenv("QV_STATE_CHILD_START"), nullptr, 16);
  s.end = strtoull(getenv("QV_STATE_CHILD_END"), nullptr, 16);
  s.root = strtoull(getenv("QV_STATE_CHILD_ROOT"), nullptr, 16);
  const uint64_t wanted = strtoull(getenv("QV_STATE_CHILD_WANTED"), nullptr, 16);
  const bool occupy = getenv("QV_STATE_CHILD_OCCUPY")[0] == '1';
  void* blocker = nullptr;
  if (occupy) {
    blocker =
        mmap((void*)(uintptr_t)s.start, 65536, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_NE(blocker, MAP_FAILED);
  }
  LoadAndCheck(file, s, occupy || wanted != 0, wanted);
  if (blocker) munmap(blocker, 65536);
}

int RunChild(const std::string& path, const Saved& s, bool occupy, uint64_t wanted) {
  const pid_t pid = fork();
  if (pid == 0) {
    char buf[32];
    setenv("QV_STATE_CHILD_FILE", path.c_str(), 1);
    snprintf(buf, sizeof buf, "%llx", (unsigned long long)s.start);
    setenv("QV_STATE_CHILD_START", buf, 1);
    snprintf(buf, sizeof buf, "%llx", (unsigned long long)s.end);
    setenv("QV_STATE_CHILD_END", buf, 1);
    snprintf(buf, sizeof buf, "%llx", (unsigned long long)s.root);
    setenv("QV_STATE_CHILD_ROOT", buf, 1);
    snprintf(buf, sizeof buf, "%llx", (unsigned long long)wanted);
    setenv("QV_STATE_CHILD_WANTED", buf, 1);
    setenv("QV_STATE_CHILD_OCCUPY", occupy ? "1" : "0", 1);
    execl("/proc/self/exe", "child", "--gtest_filter=StateImageChild.Load", "--gtest_brief=1", (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(StateImage, RoundTripMatrix) {
  const MatrixCase cases[] = {
      {"same process, same address", false, false, 0},
      {"same process, saved range occupied", false, true, 0},
      {"same process, another wanted address", false, false, 0x3a000000},
      {"fresh process, same address", true, false, 0},
      {"fresh process, saved range occupied", true, true, 0},
      {"fresh process, another wanted address", true, false, 0x3a000000},
  };
  const uint64_t address = 0x31000000;
  for (const MatrixCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = TempPath("matrix");
    QvNew* keep = nullptr;
    const Saved s = SaveGraphFile(path, address, kGraphCount, c.occupy && !c.fresh ? &keep : nullptr);
    ASSERT_EQ(s.start, address);
    if (c.fresh) {
      EXPECT_EQ(RunChild(path, s, c.occupy, c.wanted), 0);
    } else {
      LoadAndCheck(path, s, c.occupy || c.wanted != 0, c.wanted);
    }
    delete keep;
    unlink(path.c_str());
  }
}

TEST(StateImage, VersionRefusals) {
  const std::string path = TempPath("version");
  SaveGraphFile(path, 0, 50);
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  struct Case {
    uint32_t version;
    const char* message;  // null: loads
  } cases[] = {
      {0x03FFFFFF, "Cannot load state file created by QvNew version 67108863"},
      {0x04000009, "Cannot load state file created by QvNew version 4.0.9"},
      {0x04010000, "Cannot load state file created by QvNew version 4.1.0"},
      {0x04010001, nullptr},
      {0x04020000, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    std::vector<uint8_t> img(file.begin() + H, file.end());
    memcpy(img.data(), &c.version, 4);
    QvNew* h = new QvNew;
    TakeCaptured();
    int64_t d = 0;
    void* v = QvNewState::LoadStateImage(h, img.data(), img.size(), &d, 0, CaptureMessage, CaptureError);
    if (c.message) {
      EXPECT_EQ(v, nullptr);
      EXPECT_EQ(TakeCaptured(), c.message);
      EXPECT_EQ(QvNewLastLoadError(), QvNEW_LOAD_OLD_VERSION);
      EXPECT_FALSE(h->HasRange());
    } else {
      EXPECT_NE(v, nullptr);
      EXPECT_EQ(TakeCaptured(), "");
    }
    delete h;
  }
  unlink(path.c_str());
}

TEST(StateImage, LoaderPreconditions) {
  const std::string path = TempPath("pre");
  SaveGraphFile(path, 0, 50);
  {  // a heap that already has a range
    Heap live(SmallConfig(32));
    ASSERT_TRUE(live.ok());
    EXPECT_EQ(QvNewState::LoadStateFile(live.get(), path.c_str(), H, nullptr, nullptr, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(QvNewLastLoadError(), QvNEW_LOAD_HAS_RANGE);
  }
  {  // a missing file
    QvNew* h = new QvNew;
    uint64_t len = 7;
    EXPECT_EQ(QvNewState::LoadStateFile(h, (path + ".missing").c_str(), H, &len, nullptr, 0, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(QvNewLastLoadError(), QvNEW_LOAD_OPEN);
    EXPECT_EQ(len, 0u);
    delete h;
  }
  unlink(path.c_str());
}

// ---- malformed images ----------------------------------------------------------------------

// An image taken apart into its object prefix and block records, to be changed and rebuilt.
struct Parts {
  std::vector<uint8_t> prefix;  // version, size, caller value, object
  std::vector<CommitBlock> entries;
  std::vector<std::vector<uint8_t>> data;

  static Parts Parse(const std::vector<uint8_t>& img) {
    Parts p;
    p.prefix.assign(img.begin(), img.begin() + 280);
    uint32_t n;
    memcpy(&n, img.data() + 16 + 8, 4);
    size_t pos = 280;
    for (uint32_t i = 0; i < n; ++i) {
      CommitBlock e;
      memcpy(&e, img.data() + pos, 4);
      pos += 4;
      p.entries.push_back(e);
      std::vector<uint8_t> d;
      if (e.kind != 0) {
        uint32_t l;
        memcpy(&l, img.data() + pos, 4);
        d.assign(img.begin() + pos + 4, img.begin() + pos + 4 + l);
        pos += 4 + l;
      }
      p.data.push_back(d);
    }
    return p;
  }
  std::vector<uint8_t> Build() const {
    std::vector<uint8_t> out = prefix;
    for (size_t i = 0; i < entries.size(); ++i) {
      const uint8_t* e = (const uint8_t*)&entries[i];
      out.insert(out.end(), e, e + 4);
      if (entries[i].kind != 0) {
        const uint32_t l = (uint32_t)data[i].size();
        out.insert(out.end(), (const uint8_t*)&l, (const uint8_t*)&l + 4);
        out.insert(out.end(), data[i].begin(), data[i].end());
      }
    }
    return out;
  }
  uint64_t Obj64(uint32_t off) const {
    uint64_t v;
    memcpy(&v, prefix.data() + 16 + off, 8);
    return v;
  }
  void SetObj64(uint32_t off, uint64_t v) { memcpy(prefix.data() + 16 + off, &v, 8); }
  void SetObj32(uint32_t off, uint32_t v) { memcpy(prefix.data() + 16 + off, &v, 4); }
  std::vector<uint8_t> Block(size_t i) const {
    std::vector<uint8_t> out(65536);
    alignas(8) static uint8_t work[QvLZ_WORK_SIZE];
    uint32_t got = 0;
    EXPECT_TRUE(QvDecompressBlock(work, data[i].data(), (uint32_t)data[i].size(), out.data(), 65536, &got));
    return out;
  }
  void SetBlock(size_t i, const std::vector<uint8_t>& raw) {
    alignas(8) static uint8_t work[QvLZ_WORK_SIZE];
    std::vector<uint8_t> out(raw.size() + QvLZ_DST_SLACK);
    uint32_t len = 0;
    QvCompressBlock(work, raw.data(), (uint32_t)raw.size(), out.data(), &len);
    out.resize(len);
    data[i] = out;
  }
};

TEST(StateImage, MalformedImagesAreRefusedWithNothingLeftBehind) {
  const std::string path = TempPath("bad");
  SaveGraphFile(path, 0x32000000, 300);
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  unlink(path.c_str());
  const std::vector<uint8_t> good(file.begin() + H, file.end());
  const Parts base = Parts::Parse(good);
  const uint64_t start = base.Obj64(104), end = base.Obj64(112);
  size_t lastCommitted = 0, fixedArray = 0;
  for (size_t i = 0; i < base.entries.size(); ++i) {
    if (base.entries[i].kind != 0) lastCommitted = i;
    if (base.entries[i].kind == QvBLOCK_FIXED_ARRAY && fixedArray == 0) fixedArray = i;
  }

  using Edit = std::function<void(Parts&, std::vector<uint8_t>&)>;
  auto raw = [](Edit e) { return e; };
  struct Case {
    const char* name;
    Edit edit;  // on the parts (rebuilt afterwards) or, when it sets the bytes itself, on the bytes
    QvNewLoadError want;
  };
  const Case cases[] = {
      {"truncated inside the prefix", raw([](Parts&, std::vector<uint8_t>& b) { b.resize(100); }), QvNEW_LOAD_FORMAT},
      {"truncated after the object", raw([](Parts&, std::vector<uint8_t>& b) { b.resize(280); }), QvNEW_LOAD_FORMAT},
      {"truncated inside the entries", raw([](Parts&, std::vector<uint8_t>& b) { b.resize(2000); }), QvNEW_LOAD_FORMAT},
      {"truncated by one byte", raw([](Parts&, std::vector<uint8_t>& b) { b.pop_back(); }), QvNEW_LOAD_FORMAT},
      {"one byte too many", raw([](Parts&, std::vector<uint8_t>& b) { b.push_back(0); }), QvNEW_LOAD_FORMAT},
      {"size word 263",
       [](Parts& p, auto&) {
         uint32_t v = 263;
         memcpy(p.prefix.data() + 4, &v, 4);
       },
       QvNEW_LOAD_FORMAT},
      {"size word 265",
       [](Parts& p, auto&) {
         uint32_t v = 265;
         memcpy(p.prefix.data() + 4, &v, 4);
       },
       QvNEW_LOAD_FORMAT},
      {"size word 0",
       [](Parts& p, auto&) {
         uint32_t v = 0;
         memcpy(p.prefix.data() + 4, &v, 4);
       },
       QvNEW_LOAD_FORMAT},
      {"caller value 0", [](Parts& p, auto&) { memset(p.prefix.data() + 8, 0, 8); }, QvNEW_LOAD_NO_VALUE},
      {"caller value outside the range", [end](Parts& p, auto&) { memcpy(p.prefix.data() + 8, &end, 8); },
       QvNEW_LOAD_FORMAT},
      {"N = 0", [](Parts& p, auto&) { p.SetObj32(8, 0); }, QvNEW_LOAD_FORMAT},
      {"N = 2^32 - 1", [](Parts& p, auto&) { p.SetObj32(8, 0xFFFFFFFFu); }, QvNEW_LOAD_FORMAT},
      {"G = 0", [](Parts& p, auto&) { p.SetObj32(212, 0); }, QvNEW_LOAD_FORMAT},
      {"G = 3", [](Parts& p, auto&) { p.SetObj32(212, 3); }, QvNEW_LOAD_FORMAT},
      {"range end off its size", [](Parts& p, auto&) { p.SetObj64(112, p.Obj64(112) + 65536); }, QvNEW_LOAD_FORMAT},
      {"free count off", [](Parts& p, auto&) { p.SetObj32(12, 3); }, QvNEW_LOAD_FORMAT},
      {"block length past the end", raw([lastCommitted, &base](Parts&, std::vector<uint8_t>& b) {
         // The length word of the last committed block.
         size_t pos = 280;
         for (size_t i = 0; i < lastCommitted; ++i) pos += 4 + (base.entries[i].kind ? 4 + base.data[i].size() : 0);
         uint32_t l = 0x7FFFFFFF;
         memcpy(b.data() + pos + 4, &l, 4);
       }),
       QvNEW_LOAD_FORMAT},
      {"block of G - 1 bytes",
       [lastCommitted](Parts& p, auto&) {
         p.data[lastCommitted] = std::vector<uint8_t>(4 + 65535, 0);
         p.data[lastCommitted][0] = 1;
       },
       QvNEW_LOAD_BLOCK},
      {"block of G + 1 bytes",
       [lastCommitted](Parts& p, auto&) {
         p.data[lastCommitted] = std::vector<uint8_t>(4 + 65537, 0);
         p.data[lastCommitted][0] = 1;
       },
       QvNEW_LOAD_FORMAT},
      {"block whose items overrun",
       [lastCommitted](Parts& p, auto&) {
         std::vector<uint8_t>& d = p.data[lastCommitted];
         d = {0, 0, 0, 0};
         for (int g = 0; g < 300; ++g) {  // 300 groups of 16 copies of 18 bytes: 86,400 bytes
           d.push_back(0xFF);
           d.push_back(0xFF);
           for (int k = 0; k < 16; ++k) {
             d.push_back(0x0F);
             d.push_back(0x00);
           }
         }
       },
       QvNEW_LOAD_BLOCK},
      {"kind 9", [lastCommitted](Parts& p, auto&) { p.entries[lastCommitted].kind = 9; }, QvNEW_LOAD_FORMAT},
      {"pool index past the array",
       [](Parts& p, auto&) {
         for (auto& e : p.entries)
           if (e.kind == QvBLOCK_FIXED_POOL) e.poolIndex = 128;
       },
       QvNEW_LOAD_FORMAT},
      {"run broken in its middle", [](Parts& p, auto&) { p.entries[2].kind = QvBLOCK_RANDOM_ARRAY; },
       QvNEW_LOAD_FORMAT},
      {"random array outside the range", [start](Parts& p, auto&) { p.SetObj64(144, start - 65536); },
       QvNEW_LOAD_FORMAT},
      {"fixed slots at the range end", [end](Parts& p, auto&) { p.SetObj64(152, end); }, QvNEW_LOAD_FORMAT},
      {"NumberOfFixedPools larger than its array", [](Parts& p, auto&) { p.SetObj32(220, 65536); }, QvNEW_LOAD_FORMAT},
      {"a free-list link outside its pool",
       [fixedArray, start](Parts& p, auto&) {
         // The first fixed pool with a free list: its first node's link is pointed elsewhere.
         std::vector<uint8_t> slots = p.Block(fixedArray);
         for (uint32_t i = 0; i < 128; ++i) {
           uint64_t head;
           memcpy(&head, slots.data() + i * 80 + offsetof(FixedSizePool, pFreeList), 8);
           if (head == 0) continue;
           const size_t blk = (head - start) / 65536;
           std::vector<uint8_t> b = p.Block(blk);
           const uint64_t bad = start + 8;
           memcpy(b.data() + (head - start) % 65536, &bad, 8);
           p.SetBlock(blk, b);
           return;
         }
         ADD_FAILURE() << "no free list in the image";
       },
       QvNEW_LOAD_FORMAT},
      {"a free-list cycle",
       [fixedArray, start](Parts& p, auto&) {
         std::vector<uint8_t> slots = p.Block(fixedArray);
         for (uint32_t i = 0; i < 128; ++i) {
           uint64_t head;
           memcpy(&head, slots.data() + i * 80 + offsetof(FixedSizePool, pFreeList), 8);
           if (head == 0) continue;
           const size_t blk = (head - start) / 65536;
           std::vector<uint8_t> b = p.Block(blk);
           memcpy(b.data() + (head - start) % 65536, &head, 8);  // the node links to itself
           p.SetBlock(blk, b);
           return;
         }
         ADD_FAILURE() << "no free list in the image";
       },
       QvNEW_LOAD_FORMAT},
      {"size-class entry outside the slots",
       [fixedArray](Parts& p, auto&) {
         std::vector<uint8_t> slots = p.Block(fixedArray);
         const uint64_t bad = p.Obj64(104) + 5;
         memcpy(slots.data() + 128 * 80 + 8, &bad, 8);
         p.SetBlock(fixedArray, slots);
       },
       QvNEW_LOAD_FORMAT},
  };
  const QvNewRegistryStats before = QvNewGetRegistryStats();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parts p = Parts::Parse(good);
    std::vector<uint8_t> bytes = good;
    c.edit(p, bytes);
    if (bytes == good) bytes = p.Build();  // the edit changed the parts
    QvNew* h = new QvNew;
    const QvNewConfig defaults = h->m_config;
    int64_t d = 5;
    EXPECT_EQ(QvNewState::LoadStateImage(h, bytes.data(), bytes.size(), &d, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(QvNewLastLoadError(), c.want);
    EXPECT_EQ(d, 0);
    EXPECT_FALSE(h->HasRange());
    EXPECT_EQ(h->m_commit, nullptr);
    EXPECT_EQ(memcmp(&h->m_config, &defaults, sizeof defaults), 0) << "the heap is as it was";
    EXPECT_EQ(QvNewGetRegistryStats().liveHeaps, before.liveHeaps);
    delete h;
  }
  // The unchanged image loads.
  QvNew* h = new QvNew;
  EXPECT_NE(QvNewState::LoadStateImage(h, good.data(), good.size(), nullptr, 0, nullptr, nullptr), nullptr);
  delete h;
}

TEST(StateImage, MutatedImagesLoadCleanlyOrNotAtAll) {
  const std::string path = TempPath("mutate");
  SaveGraphFile(path, 0x33000000, 200);
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
  unlink(path.c_str());
  const std::vector<uint8_t> good(file.begin() + H, file.end());
  std::mt19937 rng(4242);
  int loaded = 0;
  for (int round = 0; round < 120; ++round) {
    std::vector<uint8_t> b = good;
    const int flips = 1 + (int)(rng() % 4);
    for (int k = 0; k < flips; ++k) {
      // Mostly the prefix and the entries, where a flip means most.
      const size_t at = rng() % 2 ? rng() % 1400 : rng() % b.size();
      b[at] ^= (uint8_t)(1u << (rng() % 8));
    }
    QvNew* h = new QvNew;
    if (QvNewState::LoadStateImage(h, b.data(), b.size(), nullptr, 0, nullptr, nullptr) != nullptr) {
      ++loaded;
      EXPECT_EQ(QvNew::Verify(h), 0);
    } else {
      EXPECT_FALSE(h->HasRange());
    }
    delete h;
  }
  std::printf("mutated images that still loaded: %d of 120\n", loaded);
}

// The blank pages a load reports are what a relocation walk passes over unread, so the map must
// never call a page blank that holds a byte other than zero: every page with data is written, the
// heap's own arrays never count, and the zero pages inside a block in use, the granules of zeros
// and the free blocks are blank. A refused load leaves no map.
TEST(StateImage, BlankPagesOfALoadAreTheZeroPagesItLeftUntouched) {
  QvNew* h = new QvNew;
  h->m_config = SmallConfig(128, 16, 8);
  ASSERT_TRUE(QvNew::Init(h, 128, 0, -1));
  const uint64_t page = QvVmPageSize();  // the page the heap works in (16 KiB in the macOS build)
  // A large block with data only in its first and last page, and a small one full of data.
  const uint64_t big = 12 * page;
  uint8_t* p = (uint8_t*)QvNew::Alloc(h, big);
  ASSERT_NE(p, nullptr);
  p[0] = 1;
  p[big - 1] = 2;
  uint64_t* words = (uint64_t*)QvNew::Alloc(h, 256);
  ASSERT_NE(words, nullptr);
  for (int i = 0; i < 32; ++i) words[i] = 0x0101010101010101ull * (i + 1);
  uint64_t len = 0;
  uint8_t* img = QvNewState::SaveStateImage(h, (uint64_t)(uintptr_t)p, &len, kHeader, H);
  ASSERT_NE(img, nullptr);
  std::vector<uint8_t> copy(img + H, img + len);
  QvNew::FreeStateImage(h);

  QvNew* h2 = new QvNew;
  QvNewBlankPages blank;
  int64_t d = 0;
  ASSERT_NE(QvNewState::LoadStateImage(h2, copy.data(), copy.size(), &d, 0, nullptr, nullptr, &blank), nullptr);
  ASSERT_NE(d, 0);  // the first heap still holds its range
  EXPECT_EQ(blank.PageSize(), page);
  const uint8_t* q = p + d;
  EXPECT_EQ(q[0], 1);
  EXPECT_EQ(q[big - 1], 2);
  uint64_t blankPages = 0;
  for (const uint8_t* pg = h2->m_rangeStart; pg < h2->m_rangeEnd; pg += page) {
    if (!blank.Holds(pg, page)) continue;
    ++blankPages;
    ASSERT_TRUE(AllZero(pg, page)) << "a blank page holds data at offset " << (pg - h2->m_rangeStart);
  }
  EXPECT_GT(blankPages, 0u);
  // The heap's commit array (the range's first page), the pages with data: never blank.
  EXPECT_FALSE(blank.Holds(h2->m_rangeStart, 1));
  EXPECT_FALSE(blank.Holds(q, 1));
  EXPECT_FALSE(blank.Holds(q + big - 1, 1));
  EXPECT_FALSE(blank.Holds((const uint8_t*)words + d, 256));
  // The zero pages inside the large block are blank; a span reaching a page with data is not.
  const uint8_t* inner = (const uint8_t*)(((uintptr_t)q + page) & ~(uintptr_t)(page - 1)) + page;
  EXPECT_TRUE(blank.Holds(inner, 4 * page));
  EXPECT_FALSE(blank.Holds(inner - page - 1, page));
  // Outside the range, or empty: never blank.
  EXPECT_FALSE(blank.Holds(h2->m_rangeEnd, 1));
  EXPECT_FALSE(blank.Holds(h2->m_rangeStart - page, 1));
  EXPECT_FALSE(blank.Holds(inner, 0));
  // A write reported after the load makes its page count again.
  blank.Written(inner);
  EXPECT_FALSE(blank.Holds(inner, 1));
  EXPECT_TRUE(blank.Holds(inner + page, page));

  // A refused load (a block cut short) drops the map.
  QvNew* h3 = new QvNew;
  std::vector<uint8_t> cut(copy.begin(), copy.end() - 1);
  EXPECT_EQ(QvNewState::LoadStateImage(h3, cut.data(), cut.size(), &d, 0, nullptr, nullptr, &blank), nullptr);
  EXPECT_FALSE(blank.Holds(inner + page, 1));
  delete h3;
  delete h2;
  delete h;
}

// A loaded heap is the heap that saved it, also in what it does next: the same script of
// requests and releases, run on the saving heap and on one loaded from its image at another
// address, gets every block at the same offset and runs out at the same request. The image is
// taken where a long run's heap stands: every fixed pool slot handed out once, the first pools of
// some size classes empty, random pools with free blocks among used ones.
TEST(StateImage, ALoadedHeapGoesOnAsTheHeapThatSavedIt) {
  struct Script {
    std::mt19937_64 rng{17};
    std::vector<uint64_t> live;  // offsets in the heap's range
    bool allClasses = false;     // else none of 129 to 136, 257 to 264 and 385 to 392 bytes
    uint64_t Size() {
      const uint64_t kind = rng() % 100;
      if (kind < 70) {
        const uint64_t n = 1 + rng() % 512;
        return !allClasses && (n - 1) / 8 % 16 == 0 && n > 8 ? n + 8 : n;
      }
      if (kind < 95) return 513 + rng() % 8000;
      return 8000 + rng() % 300000;
    }
    // One request (or, one time in `releases` out of 10, a release of a live block): the offset
    // handed out, 0 for a release, ~0 for a request the heap refused.
    uint64_t Step(QvNew* h, int releases) {
      if (!live.empty() && (int)(rng() % 10) < releases) {
        const size_t i = rng() % live.size();
        EXPECT_GT(QvNew::Free(h, h->m_rangeStart + live[i]), 0u);
        live[i] = live.back();
        live.pop_back();
        return 0;
      }
      uint8_t* p = (uint8_t*)QvNew::Alloc(h, Size());
      if (p == nullptr) return ~0ull;
      live.push_back((uint64_t)(p - h->m_rangeStart));
      return live.back();
    }
  };
  QvNew* h = new QvNew;
  h->m_config = SmallConfig(256, 64, 16);
  ASSERT_TRUE(QvNew::Init(h, 256, 0, -1));
  // Three classes used and given back whole: their first pools stay, empty.
  for (uint64_t size : {136u, 264u, 392u}) {
    std::vector<void*> burst;
    for (int i = 0; i < 300; ++i) burst.push_back(QvNew::Alloc(h, size));
    for (void* p : burst) EXPECT_GT(QvNew::Free(h, p), 0u);
  }
  Script a;
  for (int i = 0; i < 6000; ++i) ASSERT_NE(a.Step(h, 5), ~0ull) << i;
  ASSERT_EQ(h->m_nextFixedSlot, h->m_config.NumberOfFixedPools);
  for (uint64_t size : {136u, 264u, 392u}) {
    ASSERT_NE(h->m_classLists[(size - 1) / 8], nullptr) << size;
    ASSERT_EQ(h->m_classLists[(size - 1) / 8]->allocated, 0u) << size;
  }

  uint64_t len = 0;
  uint8_t* img = QvNewState::SaveStateImage(h, (uint64_t)(uintptr_t)h->m_rangeStart + 8, &len, kHeader, H);
  ASSERT_NE(img, nullptr);
  QvNew* loaded = new QvNew;
  int64_t d = 0;
  ASSERT_NE(QvNewState::LoadStateImage(loaded, img + H, len - H, &d, 0, nullptr, nullptr), nullptr);
  QvNew::FreeStateImage(h);
  ASSERT_NE(d, 0);  // the saving heap still holds its range

  a.allClasses = true;
  Script b = a;
  uint64_t refused = 0;
  for (int i = 0; refused < 200; ++i) {
    const uint64_t got = a.Step(h, 3);
    ASSERT_EQ(b.Step(loaded, 3), got) << "request " << i;
    if (got == ~0ull) ++refused;
    ASSERT_LT(i, 1000000);
  }
  EXPECT_EQ(loaded->m_freeBlocks, h->m_freeBlocks);
  EXPECT_EQ(loaded->m_netAllocBytes, h->m_netAllocBytes);
  EXPECT_EQ(QvNew::Verify(loaded), 0);
  delete loaded;
  delete h;
}

TEST(StateImage, IncompressibleHeapFitsItsBuffer) {
  QvNew* h = new QvNew;
  h->m_config = SmallConfig(128, 16, 8);
  ASSERT_TRUE(QvNew::Init(h, 128, 0, -1));
  std::mt19937 rng(5);
  std::vector<std::pair<uint8_t*, uint64_t>> blocks;
  for (int i = 0; i < 40; ++i) {
    uint8_t* p = (uint8_t*)QvNew::Alloc(h, 60000);
    ASSERT_NE(p, nullptr);
    for (int k = 0; k < 60000; ++k) p[k] = (uint8_t)rng();
    blocks.push_back({p, 60000});
  }
  uint64_t len = 0;
  uint8_t* img = QvNewState::SaveStateImage(h, (uint64_t)(uintptr_t)blocks[0].first, &len, kHeader, H);
  ASSERT_NE(img, nullptr);
  EXPECT_LE(len, h->m_stateImageCapacity);
  std::vector<uint8_t> copy(img + H, img + len);
  std::vector<std::vector<uint8_t>> want;
  for (auto& b : blocks) want.emplace_back(b.first, b.first + b.second);
  const uint64_t oldStart = (uint64_t)(uintptr_t)h->m_rangeStart;
  QvNew* h2 = new QvNew;
  int64_t d = 0;
  void* v = QvNewState::LoadStateImage(h2, copy.data(), copy.size(), &d, 0, nullptr, nullptr);
  ASSERT_NE(v, nullptr);
  EXPECT_NE(d, 0);  // the first heap still holds its range
  for (size_t i = 0; i < blocks.size(); ++i)
    EXPECT_EQ(memcmp((uint8_t*)blocks[i].first + d, want[i].data(), want[i].size()), 0) << i;
  EXPECT_EQ((uint64_t)(uintptr_t)h2->m_rangeStart, oldStart + (uint64_t)d);
  delete h2;
  delete h;
}

}  // namespace
