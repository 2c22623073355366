// qv_feedsim: a test feed. It creates a feed's shared tape cache in the cache layout, registers
// as an access server in the shared pool (with its heartbeat), and replays the bytes of a tape
// file into the ring and into a tape file on disk, stepped by line commands on stdin (one result
// line each on stdout) or at a chosen pace. It never reuses a block a live reader has pinned
// (unless told to): waiting for such a block, it gives back the slots and pins of pinning readers
// that are gone (QvSTC::TakeWriteBlock), so a killed reader never stalls it. It signals the
// readers' events after every write.
//
//   qv_feedsim --feed NAME --source TAPE --disk PATH [--blocks N] [--start B] [--chunk BYTES]
//              [--zero-init] [--pool OBJECT] [--version PACKED] [--block-wait MS] [--stamp PACKED]
//              [--keep-disk] [--remove-disk]
//
// --keep-disk opens an existing disk file as it is (a feed restarted on its tape: the blocks
// before --start are written again only where the file does not hold them yet); without it the
// disk file starts empty.
//
// The disk file is always a whole prefix of the tape: a block that cannot be written (a full file
// system) is written again, with every block after it, at the next block written and at every
// pace of `run` (also after the tape's end), and the file position in the cache header counts
// only what the file holds without a gap. "error disk" is said once when writes start failing.
//
// --stamp stamps the cache it creates with that packed version (as a newer feed program would)
// before any reader can map it.
//
// An existing cache of the feed whose writer is gone is taken over (removed and made anew), as a
// restarted feed program does; one whose writer is alive is refused ("error open 0"). The feed
// records its identity with its pid in the cache header, and judges other processes (a writer
// before it, readers) by theirs, never by a pid number alone (pid namespaces, reused pids).
//
// Commands:
//   write K        write the next K tape blocks whole          -> "ok <next>", "eof <next>", "blocked <b>"
//   chunk BYTES    write BYTES more of the current block       -> "ok <block> <bytes>"
//   run MS         write one block every MS ms in the background -> "ok"
//   pause          stop the background writer                  -> "ok <next>"
//   jump K         put the next K blocks on disk only (the ring skips them) -> "ok <next>"
//   reuse          write the next block into the next ring block even if it is pinned -> "ok <next>"
//   fwa on|off     the file-write-active event signalled or not -> "ok"
//   newday PATH    the tape continues in a new file (tapeFileName changes) -> "ok"
//   newday PATH SOURCE   the next day: the tape SOURCE from its block 0, in the new disk file
//                  PATH (tapeFileName changes); ring blocks no reader pins are emptied and the
//                  newest block is unset; a background writer stops (send `run` again)
//                  -> "ok", "error source", "error newday", "error partial" (the old day's last
//                  block is still being written)
//   progress       -> "next <block> of <blocks> disk <filePosition> size <tape bytes>"
//   stamp PACKED   writes a packed version on the cache's version page -> "ok"
//   reclaim        gives back reader slots whose reader is gone, with their pins, at once -> "ok <count>"
//                  (not needed for the feed to go on: a block wait does it for the readers that
//                  pin the block); "busy" while a live process holds the cache's maintenance mutex
//   status         -> "block <mostRecentBlock> bytes <mostRecentBytes> disk <filePosition> readers <claimed>"
//   dump           the cache dump, then "end"
//   pooldump       the shared pool dump, then "end"
//   exit           removes the cache object (and the disk file with --remove-disk) -> "bye"
//   die            ends at once by SIGKILL
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "decoder/shared/QvSTC.h"
#include "decoder/shared/QvSharedPool.h"
#include "fault_stack.h"

using namespace qvshm;

namespace {

struct Options {
  std::string feed, source, disk, pool;
  uint32_t blocks = 4;
  uint32_t start = 0;
  uint32_t chunk = kQvTapeBlockSize;
  bool zeroInit = false;
  bool removeDisk = false;
  bool keepDisk = false;
  uint32_t version = 0x01000001;
  uint32_t blockWaitMs = 2000;
  uint32_t stamp = 0;
};

Options g_opt;
std::vector<uint8_t> g_tape;  // the source bytes
QvSTC* g_cache = nullptr;
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
int g_diskFd = -1;
uint32_t g_next = 0;          // next tape block to write
uint32_t g_partialBytes = 0;  // bytes of block g_next already in the ring (chunk mode)
int32_t g_partialIndex = -1;  // its ring index
uint32_t g_used = 0;          // ring blocks used so far
uint32_t g_diskNext = 0;      // first tape block the disk file does not hold yet
bool g_diskFailing = false;   // the last disk write failed
volatile bool g_running = false;
uint32_t g_paceMs = 0;
pthread_t g_pacer;
bool g_pacerStarted = false;

void SleepMs(uint32_t ms) {
  timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

uint32_t BlockCount() { return static_cast<uint32_t>((g_tape.size() + kQvTapeBlockSize - 1) / kQvTapeBlockSize); }

uint32_t BlockSize(uint32_t b) {
  const uint64_t off = uint64_t(b) * kQvTapeBlockSize;
  if (off >= g_tape.size()) return 0;
  const uint64_t left = g_tape.size() - off;
  return left < kQvTapeBlockSize ? static_cast<uint32_t>(left) : kQvTapeBlockSize;
}

// One line, written at once: the background writer says "error disk" while the main thread answers.
void Reply(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Reply(const char* fmt, ...) {
  char line[512];
  va_list a;
  va_start(a, fmt);
  int n = vsnprintf(line, sizeof line - 1, fmt, a);
  va_end(a);
  if (n < 0) n = 0;
  if (n > int(sizeof line) - 2) n = int(sizeof line) - 2;
  line[n] = '\n';
  line[n + 1] = '\0';
  fputs(line, stdout);
  fflush(stdout);
}

void SignalReaders() {
  QvSTCHeader* h = g_cache->Header();
  for (uint32_t k = 0; k < kQvCacheReaders; ++k) {
    if (Load32(&h->readerThread[k]) == 0) continue;
    QvEvent& e = g_cache->ReaderEvent(k);
    if (!e.IsOpen()) {
      char name[kQvNameSize];
      g_cache->ReaderEventName(k, name);
      QvEvent::Create(&e, name, false, 1);
    }
    e.Signal();
  }
}

// Writes the blocks up to b that are not on disk yet, in order, and publishes the file position:
// the bytes the file holds without a gap. A write that fails (a full file system) leaves that
// block and those after it for the next call; "error disk" is said when writes start failing.
void WriteDisk(uint32_t b) {
  for (; g_diskNext <= b && g_diskNext < BlockCount(); ++g_diskNext) {
    const uint32_t n = BlockSize(g_diskNext);
    const uint64_t off = uint64_t(g_diskNext) * kQvTapeBlockSize;
    if (pwrite(g_diskFd, g_tape.data() + off, n, static_cast<off_t>(off)) != static_cast<ssize_t>(n)) {
      if (!g_diskFailing) Reply("error disk");
      g_diskFailing = true;
      return;
    }
    g_diskFailing = false;
    Store64(&g_cache->Header()->filePosition, off + n);
  }
}

// Blocks written to the ring that the disk file does not hold yet are written again.
void RetryDisk() {
  if (g_next > g_diskNext) WriteDisk(g_next - 1);
}

// Takes the ring block at writeIndex for block b: false when live readers still pin it after the
// block wait. The library's writer side waits: the slots of pinning readers that are gone are
// given back on the way, with their pins, so a dead reader never holds the feed.
bool TakeRingBlock(uint32_t b, bool force, int32_t* indexOut) {
  QvSTCHeader* h = g_cache->Header();
  const uint32_t idx = Load32(&h->writeIndex) % g_cache->RingBlocks();
  if (!g_cache->TakeWriteBlock(idx, b, g_opt.blockWaitMs, force)) return false;
  Store32(&h->mostRecentBlock, b);
  Store32(&h->mostRecentBytes, 0u);
  if (g_used < g_cache->RingBlocks()) ++g_used;
  Store32(&h->blocksAllocated, g_used);
  *indexOut = static_cast<int32_t>(idx);
  return true;
}

void PublishBytes(int32_t idx, uint32_t b, uint32_t bytes) {
  QvCacheBlock* blk = g_cache->Block(static_cast<uint32_t>(idx));
  Store32(&blk->bytes, bytes);
  Store32(&g_cache->Header()->mostRecentBytes, bytes);
  (void)b;
}

void FinishBlock(int32_t idx, uint32_t b) {
  QvSTCHeader* h = g_cache->Header();
  WriteDisk(b);
  g_cache->Block(static_cast<uint32_t>(idx))->flushed = 1;
  Store32(&h->writeIndex, (static_cast<uint32_t>(idx) + 1) % g_cache->RingBlocks());
  g_next = b + 1;
  g_partialBytes = 0;
  g_partialIndex = -1;
  SignalReaders();
}

// Writes `bytes` more bytes of the current block. Returns 1 done, 0 end of tape, -1 blocked.
int WriteBytes(uint32_t bytes, bool force) {
  const uint32_t b = g_next;
  const uint32_t size = BlockSize(b);
  if (size == 0) return 0;
  if (g_partialIndex < 0) {
    int32_t idx;
    if (!TakeRingBlock(b, force, &idx)) return -1;
    g_partialIndex = idx;
    g_partialBytes = 0;
  }
  QvCacheBlock* blk = g_cache->Block(static_cast<uint32_t>(g_partialIndex));
  while (bytes > 0 && g_partialBytes < size) {
    uint32_t step = g_opt.chunk < bytes ? g_opt.chunk : bytes;
    if (step > size - g_partialBytes) step = size - g_partialBytes;
    memcpy(blk->data + g_partialBytes, g_tape.data() + uint64_t(b) * kQvTapeBlockSize + g_partialBytes, step);
    g_partialBytes += step;
    bytes -= step;
    PublishBytes(g_partialIndex, b, g_partialBytes);
    SignalReaders();
  }
  if (g_partialBytes >= size) FinishBlock(g_partialIndex, b);
  return 1;
}

int WriteBlock(bool force) { return WriteBytes(kQvTapeBlockSize, force); }

// The background writer: one block every pace; after the tape's end it goes on writing to disk
// what a full file system held back.
void* Pacer(void*) {
  while (g_running) {
    pthread_mutex_lock(&g_lock);
    RetryDisk();
    WriteBlock(false);
    pthread_mutex_unlock(&g_lock);
    SleepMs(g_paceMs);
  }
  return nullptr;
}

void StopPacer() {
  if (!g_pacerStarted) return;
  g_running = false;
  pthread_join(g_pacer, nullptr);
  g_pacerStarted = false;
}

bool LoadSource(const std::string& path, std::vector<uint8_t>* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  std::vector<uint8_t> tape;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) tape.insert(tape.end(), buf, buf + n);
  fclose(f);
  out->swap(tape);
  return true;
}

// keep: the file's bytes stay (a restarted feed); the file position counts the whole blocks of
// the tape it holds already (a gap-free prefix is assumed: this feed never leaves gaps).
bool OpenDisk(const std::string& path, bool keep = false) {
  if (g_diskFd >= 0) close(g_diskFd);
  g_diskFd = open(path.c_str(), O_RDWR | O_CREAT | (keep ? 0 : O_TRUNC) | O_CLOEXEC, 0640);
  g_diskNext = 0;
  g_diskFailing = false;
  if (g_diskFd < 0) return false;
  struct stat st {};
  if (keep && fstat(g_diskFd, &st) == 0) {
    while (g_diskNext < BlockCount() &&
           uint64_t(g_diskNext) * kQvTapeBlockSize + BlockSize(g_diskNext) <= static_cast<uint64_t>(st.st_size))
      ++g_diskNext;
  }
  return true;
}

void SetTapeFileName(const std::string& path) {
  QvSTCHeader* h = g_cache->Header();
  char full[256] = {};
  snprintf(full, sizeof full, "%s", path.c_str());
  memcpy(h->tapeFileName, full, sizeof full);
}

// The next day: its tape from block 0 in a new disk file. Ring blocks that no reader pins are
// emptied, so that a reader of the new day never takes a block of the old one for its own.
// The caller has stopped the background writer and holds the feed's lock.
void NewDay(const std::string& path, const std::string& source) {
  if (g_partialIndex >= 0) {
    Reply("error partial");  // the old day's last block is still being written
    return;
  }
  std::vector<uint8_t> tape;
  if (!LoadSource(source, &tape)) {
    Reply("error source");
    return;
  }
  g_tape.swap(tape);
  if (!OpenDisk(path)) {
    Reply("error newday");
    return;
  }
  QvSTCHeader* h = g_cache->Header();
  Store32(&h->mostRecentBlock, kQvNotSet);
  Store32(&h->mostRecentBytes, 0u);
  Store64(&h->filePosition, 0u);
  for (uint32_t i = 0; i < g_cache->RingBlocks(); ++i) g_cache->TakeWriteBlock(i, kQvNotSet, 0, false);
  SetTapeFileName(path);
  g_next = 0;
  g_partialBytes = 0;
  g_partialIndex = -1;
  SignalReaders();
  Reply("ok");
}

bool StampVersion(uint32_t packed) {
  const std::string path = std::string("/") + g_cache->BaseName() + ".MMF";
  const int fd = shm_open(path.c_str(), O_RDWR, 0);
  if (fd < 0) return false;
  void* m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (m == MAP_FAILED) return false;
  Store32(static_cast<uint32_t*>(m) + 2, packed);
  munmap(m, 4096);
  return true;
}

// Whether the writer of an existing cache is gone, by the library's rule (QvSTC::WriterAlive: the
// identity the writer recorded, never its pid number alone). A writer that cannot be seen from here
// (another pid namespace) lives on through its heartbeat in the shared pool for up to two seconds
// after it was killed, so this waits up to three. A cache that records no writer is gone when no
// other live access server serves the feed.
bool WriterGone(QvSTC& cache, QvSharedPool* pool) {
  QvSTCHeader* h = cache.Header();
  if (!h) return false;
  if (Load32(&h->writerPid) == 0) {
    bool served = false;
    const QvEntryOwner self = QvSelfOwner();
    pool->Lock();
    QvPoolBody* b = pool->Body();
    for (uint32_t i = 0; i < kQvPoolAccessServers; ++i) {
      const QvAccessServerSlot& a = b->accessServers[i];
      if (Load32(&a.pid) == 0) continue;
      const QvEntryOwner owner = pool->AccessServerOwner(i);
      if (QvSameOwner(owner, self)) continue;
      if (strncmp(a.name, g_opt.feed.c_str(), sizeof a.name) == 0 && pool->IsOwnerAliveLocked(owner)) served = true;
    }
    pool->Unlock();
    return !served;
  }
  for (uint32_t waited = 0; waited < 3000; waited += 100) {
    if (!cache.WriterAlive()) return true;
    SleepMs(100);
  }
  return false;
}

// Opens (or creates) the feed's cache. The cache's maintenance mutex may be held by a process that
// died inside it: that holder is seen gone at once in this pid namespace, else once its heartbeat in
// the shared pool has aged (about two seconds), and its lock is then taken over. Meanwhile an open
// fails with QvSTC_NO_MUTEX, and is tried again for up to ten seconds (a live holder keeps the
// mutex for milliseconds).
int OpenCache(QvSTC& cache) {
  int rc = QvSTC_NO_MUTEX;
  for (uint32_t waited = 0; waited <= 10000; waited += 100) {
    rc = cache.Open(g_opt.feed.c_str(), g_opt.blocks);
    if (rc != QvSTC_NO_MUTEX) break;
    SleepMs(100);
  }
  return rc;
}

// The cache object at path exists and is the same (inode, size, change time) after a second, and
// still cannot be opened as a cache: half made by a feed that died while it made it (one that is
// still making it finishes within the second).
bool UnfinishedCacheObject(const char* path) {
  struct stat a {}, b {};
  auto look = [&](struct stat* st) {
    const int fd = shm_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = fstat(fd, st) == 0;
    close(fd);
    return ok;
  };
  if (!look(&a)) return false;
  SleepMs(1000);
  if (!look(&b) || a.st_ino != b.st_ino || a.st_size != b.st_size || a.st_ctim.tv_sec != b.st_ctim.tv_sec ||
      a.st_ctim.tv_nsec != b.st_ctim.tv_nsec)
    return false;
  QvSTC probe(kQvSTCModeReader);
  const bool unreadable = probe.Open(g_opt.feed.c_str(), g_opt.blocks) == QvSTC_NO_CACHE;
  probe.Close();
  return unreadable;
}

// This feed's own access-server entry goes (never another feed's of the same name: one that runs
// while this one was refused, say).
void RemoveOwnAccessServer(QvSharedPool* pool) {
  pool->Lock();
  pool->RemoveAccessServer(0);
  pool->Unlock();
}

void Usage() {
  fprintf(stderr,
          "usage: qv_feedsim --feed NAME --source TAPE --disk PATH [--blocks N] [--start B] "
          "[--chunk BYTES] [--zero-init] [--remove-disk] [--pool OBJECT] [--version PACKED] "
          "[--block-wait MS] [--stamp PACKED] [--keep-disk]\n");
}

}  // namespace

int main(int argc, char** argv) {
  qvtools::ReportFaults();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--feed")
      g_opt.feed = next();
    else if (a == "--source")
      g_opt.source = next();
    else if (a == "--disk")
      g_opt.disk = next();
    else if (a == "--pool")
      g_opt.pool = next();
    else if (a == "--blocks")
      g_opt.blocks = static_cast<uint32_t>(strtoul(next().c_str(), nullptr, 0));
    else if (a == "--start")
      g_opt.start = static_cast<uint32_t>(strtoul(next().c_str(), nullptr, 0));
    else if (a == "--chunk")
      g_opt.chunk = static_cast<uint32_t>(strtoul(next().c_str(), nullptr, 0));
    else if (a == "--version")
      g_opt.version = static_cast<uint32_t>(strtoul(next().c_str(), nullptr, 0));
    else if (a == "--stamp")
      g_opt.stamp = static_cast<uint32_t>(strtoul(next().c_str(), nullptr, 0));
    else if (a == "--block-wait")
      g_opt.blockWaitMs = static_cast<uint32_t>(strtoul(next().c_str(), nullptr, 0));
    else if (a == "--zero-init")
      g_opt.zeroInit = true;
    else if (a == "--remove-disk")
      g_opt.removeDisk = true;
    else if (a == "--keep-disk")
      g_opt.keepDisk = true;
    else {
      Usage();
      return 2;
    }
  }
  if (g_opt.feed.empty() || g_opt.source.empty() || g_opt.disk.empty() || g_opt.chunk == 0) {
    Usage();
    return 2;
  }
  if (!g_opt.pool.empty()) QvSharedPoolSetNameForTesting(g_opt.pool.c_str());
  if (!LoadSource(g_opt.source, &g_tape)) {
    Reply("error source");
    return 1;
  }
  // A full user table whose entries may be of processes that have just ended is waited out, as
  // the library's readers do (at most ten seconds in all; live users keep it full for good).
  QvSharedPool* pool = QvSharedPool::GetInstance();
  for (uint32_t waited = 0; !pool && waited < 10000;) {
    const uint32_t w = QvSharedPoolJoinWaitMs();
    if (w == 0) break;
    const uint32_t step = w < 500 ? w : 500;
    SleepMs(step);
    waited += step;
    pool = QvSharedPool::GetInstance();
  }
  if (!pool) {
    fprintf(stderr, "qv_feedsim: the shared pool %s is not available: %s\n", QvSharedPoolName(), QvSharedPoolError());
    Reply("error pool");
    return 1;
  }
  if (!pool->RegisterAccessServer(g_opt.feed.c_str(), g_opt.version)) {
    Reply("error access-server");
    return 1;
  }
  static QvSTC cache(kQvSTCModeWriter);
  g_cache = &cache;
  cache.SetCreateStamp(g_opt.stamp);
  int rc = OpenCache(cache);
  if (rc == QvSTC_NO_CACHE && UnfinishedCacheObject(cache.ObjectPath())) {
    // A cache object that is no cache and stands still: a feed killed while it made it left it
    // half made. A restarted feed makes it anew (else no feed could ever start again by name).
    cache.Close();
    cache.RemoveCacheFile();
    rc = OpenCache(cache);
  }
  if (rc == QvSTC_OK && !cache.CreatedHere() && WriterGone(cache, pool)) {
    // The cache of a feed that died: a restarted feed takes its name over with a new cache. Its
    // readers still hold the old one; they let it go when they find its writer gone and open
    // the feed again by name.
    cache.Close();
    cache.RemoveCacheFile();
    rc = OpenCache(cache);
  }
  if (rc != QvSTC_OK || !cache.CreatedHere()) {
    // Why (no room for the ring, a cache object already there) is on standard error.
    if (rc == QvSTC_OK)
      fprintf(stderr, "qv_feedsim: the cache object %s exists already\n", cache.ObjectPath());
    else
      fprintf(stderr, "qv_feedsim: the cache object %s of %u ring blocks could not be created\n", cache.ObjectPath(),
              g_opt.blocks);
    Reply("error open %d", rc);
    RemoveOwnAccessServer(pool);
    return 1;
  }
  QvSTCHeader* h = cache.Header();
  if (g_opt.zeroInit) {
    // The plain layout's fresh cache: every block numbered 0, newest block 0.
    for (uint32_t i = 0; i < cache.RingBlocks(); ++i) Store32(&cache.Block(i)->number, 0u);
    Store32(&h->mostRecentBlock, 0u);
  }
  // The disk file exists before any reader can see its name.
  if (!OpenDisk(g_opt.disk, g_opt.keepDisk)) {
    Reply("error disk");
    return 1;
  }
  // Its identity with its pid: readers and a restarted feed tell by it whether this writer runs.
  cache.RecordWriter();
  SetTapeFileName(g_opt.disk);
  cache.AccessStatus()->status.Version = g_opt.version;
  cache.AccessStatus()->status.Status = 1;
  // Blocks before the start are on disk already (a writer restarted mid-session); a kept file
  // counts with what it holds.
  if (g_diskNext > 0)
    Store64(&h->filePosition, uint64_t(g_diskNext - 1) * kQvTapeBlockSize + BlockSize(g_diskNext - 1));
  if (g_opt.start > 0) WriteDisk(g_opt.start - 1);
  g_next = g_opt.start;
  cache.FileWriteActive().Signal();
  Reply("ready %d", static_cast<int>(getpid()));

  char line[512];
  while (fgets(line, sizeof line, stdin)) {
    char cmd[32] = {}, arg[400] = {};
    if (sscanf(line, "%31s %399s", cmd, arg) < 1) continue;
    const std::string c = cmd;
    const uint32_t n = static_cast<uint32_t>(strtoul(arg, nullptr, 0));
    if (c == "die") raise(SIGKILL);
    if (c == "pause") {
      StopPacer();
      Reply("ok %u", g_next);
      continue;
    }
    char source[400] = {};
    if (c == "newday" && sscanf(line, "%*s %*s %399s", source) == 1) {
      StopPacer();
      pthread_mutex_lock(&g_lock);
      NewDay(arg, source);
      pthread_mutex_unlock(&g_lock);
      continue;
    }
    pthread_mutex_lock(&g_lock);
    if (c == "write") {
      int r = 1;
      for (uint32_t i = 0; i < n && r == 1; ++i) r = WriteBlock(false);
      if (r == 1)
        Reply("ok %u", g_next);
      else if (r == 0)
        Reply("eof %u", g_next);
      else
        Reply("blocked %u", g_next);
    } else if (c == "chunk") {
      const uint32_t b = g_next;
      const int r = WriteBytes(n, false);
      if (r == 1)
        Reply("ok %u %u", b, g_partialIndex < 0 ? BlockSize(b) : g_partialBytes);
      else if (r == 0)
        Reply("eof %u", g_next);
      else
        Reply("blocked %u", g_next);
    } else if (c == "run") {
      if (!g_pacerStarted) {
        g_paceMs = n;
        g_running = true;
        g_pacerStarted = pthread_create(&g_pacer, nullptr, &Pacer, nullptr) == 0;
      }
      Reply("ok");
    } else if (c == "jump") {
      for (uint32_t i = 0; i < n && BlockSize(g_next); ++i) WriteDisk(g_next++);
      Reply("ok %u", g_next);
    } else if (c == "reuse") {
      const int r = WriteBlock(true);
      Reply(r == 1 ? "ok %u" : "eof %u", g_next);
    } else if (c == "fwa") {
      if (std::string(arg) == "on")
        cache.FileWriteActive().Signal();
      else
        cache.FileWriteActive().SetSlotState(1);
      Reply("ok");
    } else if (c == "newday") {
      if (OpenDisk(arg)) {
        g_diskNext = g_next;  // the new file holds the tape from here on
        SetTapeFileName(arg);
        Reply("ok");
      } else {
        Reply("error disk");
      }
    } else if (c == "stamp") {
      Reply(StampVersion(n) ? "ok" : "error stamp");
    } else if (c == "reclaim") {
      // The library's rule for dead readers (QvSTC::ReaderSlotDead), as readers apply it.
      if (cache.MaintenanceMutex().Lock(kQvMaintenanceWaitMs)) {
        const uint32_t count = cache.ReclaimDeadReaders();
        cache.MaintenanceMutex().Unlock();
        Reply("ok %u", count);
      } else {
        Reply("busy");  // a live process holds the cache's maintenance mutex
      }
    } else if (c == "status") {
      uint32_t claimed = 0;
      for (uint32_t k = 0; k < kQvCacheReaders; ++k) claimed += Load32(&h->readerThread[k]) != 0;
      Reply("block %u bytes %u disk %llu readers %u", Load32(&h->mostRecentBlock), Load32(&h->mostRecentBytes),
            static_cast<unsigned long long>(Load64(&h->filePosition)), claimed);
    } else if (c == "progress") {
      Reply("next %u of %u disk %llu size %llu", g_next, BlockCount(),
            static_cast<unsigned long long>(Load64(&h->filePosition)), static_cast<unsigned long long>(g_tape.size()));
    } else if (c == "pooldump") {
      pool->Dump(stdout);
      Reply("end");
    } else if (c == "dump") {
      cache.dumpBlocks_ = cache.dumpDecoders_ = cache.dumpAccessServer_ = true;
      cache.Dump(stdout);
      Reply("end");
    } else if (c == "exit") {
      pthread_mutex_unlock(&g_lock);
      break;
    } else {
      Reply("error command");
    }
    pthread_mutex_unlock(&g_lock);
  }
  StopPacer();
  cache.FileWriteActive().SetSlotState(1);
  cache.RemoveCacheFile();
  cache.Close();
  if (g_opt.removeDisk) unlink(g_opt.disk.c_str());
  RemoveOwnAccessServer(pool);
  Reply("bye");
  return 0;
}
