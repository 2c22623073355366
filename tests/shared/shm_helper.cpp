// Child helper for the cross-process shared-memory tests.
//   qv_shm_helper <poolName> <command> [arguments]
// Results go to stdout, one line each ("ready" once it is set up); stdin lines step it on.
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "decoder/platform/QvProcessIdentity.h"
#include "decoder/platform/QvVirtualMemory.h"
#include "decoder/shared/QvSTC_Reader.h"
#include "decoder/shared/QvSharedEvent.h"
#include "decoder/shared/QvSharedMutex.h"
#include "decoder/shared/QvSharedPool.h"
#include "tests/shared/shm_counter.h"

namespace {

void Say(const char* text) {
  printf("%s\n", text);
  fflush(stdout);
}
void SayInt(long v) {
  printf("%ld\n", v);
  fflush(stdout);
}

// Waits for one stdin line (or its end).
void WaitLine() {
  char line[256];
  if (!fgets(line, sizeof line, stdin)) return;
}

uint32_t g_stopStep = 0;

// Stops this process (SIGSTOP) at the chosen step of a pin or an unpin, holding the block's spin.
void StopAtStep(uint32_t step) {
  if (step != g_stopStep) return;
  Say("stopping");
  raise(SIGSTOP);
}

// The stage of bringing the pool up at which this process stops itself (SIGSTOP), as a process
// descheduled or stopped by an operator there would.
char g_stopAt[32] = "";
void StopAtStage(const char* stage) {
  if (std::strcmp(stage, g_stopAt) == 0) raise(SIGSTOP);
}

void OnTerm(int) {
  const char text[] = "handler\n";
  if (write(1, text, sizeof text - 1) < 0) {
  }
  _exit(42);
}

// A SIGTERM handler that keeps the program running; with g_termStopsRun it also ends the
// "run" of the decoder thread (which then removes its decoder entry, as a live run that stops does).
volatile sig_atomic_t g_termStopsRun = 0;
volatile sig_atomic_t g_runStop = 0;
void OnTermKeep(int) {
  const char text[] = "handler\n";
  if (write(1, text, sizeof text - 1) < 0) {
  }
  if (g_termStopsRun) g_runStop = 1;
}

void* DecoderRun(void* arg) {
  QvSharedPool* p = static_cast<QvSharedPool*>(arg);
  p->AddDecoder(0x0302000B);
  printf("ready %llu %u\n", static_cast<unsigned long long>(QvSelfIdentity().incarnation), QvShmThreadId());
  fflush(stdout);
  while (!g_runStop) usleep(1000);
  p->RemoveDecoder(p->OwnPid(), QvShmThreadId());
  Say("stopped");
  for (;;) pause();
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  QvSharedPoolSetNameForTesting(argv[1]);
  const std::string cmd = argv[2];
  const char* arg = argc > 3 ? argv[3] : "";
  const int num = argc > 4 ? atoi(argv[4]) : 0;

  if (cmd == "nobodyexists") {  // as another user: does task arg exist? (and a task that does not)
    if (getuid() != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
      Say("skip");
      return 0;
    }
    printf("%d %d\n", QvShmTaskExists(static_cast<uint32_t>(atoi(arg))) ? 1 : 0, QvShmTaskExists(4000001) ? 1 : 0);
    fflush(stdout);
    return 0;
  }
  if (cmd == "identity") {  // its own identity ("pid pidNs clockNs start incarnation"), held for arg
                            // ms, or until stdin ends
    const QvProcessIdentity& id = QvSelfIdentity();
    printf("%u %u %u %llu %llu\n", id.pid, id.pidNs, id.clockNs, static_cast<unsigned long long>(id.start),
           static_cast<unsigned long long>(id.incarnation));
    fflush(stdout);
    if (atoi(arg) > 0)
      usleep(static_cast<useconds_t>(atoi(arg)) * 1000u);
    else
      WaitLine();
    return 0;
  }
  if (cmd == "probe") {  // probes the identity given as five words: "same", "gone" or "unknown"
    QvProcessIdentity id{};
    unsigned long long start = 0, incarnation = 0;
    if (argc < 8) return 2;
    id.pid = static_cast<uint32_t>(strtoul(argv[3], nullptr, 10));
    id.pidNs = static_cast<uint32_t>(strtoul(argv[4], nullptr, 10));
    id.clockNs = static_cast<uint32_t>(strtoul(argv[5], nullptr, 10));
    start = strtoull(argv[6], nullptr, 10);
    incarnation = strtoull(argv[7], nullptr, 10);
    id.start = start;
    id.incarnation = incarnation;
    const QvProcessProbe p = QvProbeProcess(id);
    Say(p == QvProcessProbe::kSame ? "same" : p == QvProcessProbe::kGone ? "gone" : "unknown");
    return 0;
  }
  if (cmd == "lifecycle") {  // a pool user's life, one step per stdin line: registers ("<slot>
                             // <thread id>"), adds a decoder and access server arg ("entries"),
                             // removes them ("removed"), leaves at exit
    WaitLine();
    QvSharedPool* p = QvSharedPool::GetInstance();
    if (!p) return 3;
    printf("%u %u\n", p->OwnUserSlot(), QvShmThreadId());
    fflush(stdout);
    WaitLine();
    const bool ok = p->AddDecoder(0x0302000B) && p->RegisterAccessServer(arg, 1);
    Say(ok ? "entries" : "noentries");
    WaitLine();
    p->RemoveDecoder(p->OwnPid(), QvShmThreadId());
    p->Lock();
    p->RemoveAccessServer(p->OwnPid());
    p->Unlock();
    Say("removed");
    WaitLine();
    return 0;
  }
  if (cmd == "touchpage") {  // reads the inaccessible version page of its own mapping
    QvSharedPool* p = QvSharedPool::GetInstance();
    volatile uint8_t* page = reinterpret_cast<uint8_t*>(p->Body()) - QvVmVersionPageSize();
    SayInt(page[0]);
    return 0;
  }
  if (cmd == "register") {  // register, report the user slot, hold until stdin ends
    if (num > 0) QvSharedPoolSetOpenWaitForTesting(static_cast<uint32_t>(num));
    QvSharedPool* p = QvSharedPool::GetInstance();
    // A full user table whose entries may be of processes that ended is waited out, as a live run
    // does.
    for (uint32_t w; !p && (w = QvSharedPoolJoinWaitMs()) != 0; p = QvSharedPool::GetInstance())
      usleep(w * 1000u);
    if (!p) {  // no pool (the reason is logged): the process goes on
      printf("nopool %s\n", QvSharedPoolError());
      fflush(stdout);
      return 3;
    }
    SayInt(static_cast<long>(p->OwnUserSlot()));
    WaitLine();
    return 0;
  }
  if (cmd == "join") {  // arg "stage:mutex": brings the pool up, stopping itself at that stage
                        // (none when empty); then creates the named mutex and reports "joined
                        // <user slot> <create result>"; holds until stdin ends. num: open wait ms
    const char* colon = std::strchr(arg, ':');
    if (!colon) return 2;
    snprintf(g_stopAt, sizeof g_stopAt, "%.*s", static_cast<int>(colon - arg), arg);
    QvSharedPoolSetStageHookForTesting(&StopAtStage);
    if (num > 0) QvSharedPoolSetOpenWaitForTesting(static_cast<uint32_t>(num));
    QvSharedPool* p = QvSharedPool::GetInstance();
    if (!p) {
      printf("nopool %s\n", QvSharedPoolError());
      fflush(stdout);
      return 3;
    }
    QvMutex m;
    printf("joined %u %d\n", p->OwnUserSlot(), QvMutex::Create(&m, colon + 1));
    fflush(stdout);
    WaitLine();
    return 0;
  }
  if (cmd == "decoder") {  // a running decoder entry
    QvSharedPool* p = QvSharedPool::GetInstance();
    SayInt(p->AddDecoder(0x0302000B) ? 1 : 0);
    WaitLine();
    return 0;
  }
  if (cmd == "access") {  // an access server for feed arg
    QvSharedPool* p = QvSharedPool::GetInstance();
    SayInt(p->RegisterAccessServer(arg, 0x01020003) ? 1 : 0);
    WaitLine();
    return 0;
  }
  if (cmd == "lockhold") {  // takes the pool lock ("ready" and the thread id it took it with),
                            // releases it after a stdin line
    QvSharedPool* p = QvSharedPool::GetInstance();
    p->Lock();
    printf("ready %u\n", QvSharedPool::GetThreadId());
    fflush(stdout);
    WaitLine();
    p->Unlock();
    Say("unlocked");
    return 0;
  }
  if (cmd == "term" || cmd == "termhandler") {  // waits for SIGTERM as a decoder
    if (cmd == "termhandler") {
      struct sigaction sa {};
      sa.sa_handler = &OnTerm;
      sigaction(SIGTERM, &sa, nullptr);
    }
    QvSharedPool* p = QvSharedPool::GetInstance();
    p->AddDecoder(0x0302000B);
    Say("ready");
    for (;;) pause();
  }
  if (cmd == "termkeep") {  // a SIGTERM handler that keeps it running ("handler"), an access server
                            // for feed arg, a decoder run on a thread of its own ("ready
                            // <incarnation> <decoder thread id>"); num 1: the handler also ends
                            // that run ("stopped" once its entry is removed); ends with stdin
    struct sigaction sa {};
    sa.sa_handler = &OnTermKeep;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    g_termStopsRun = num == 1;
    QvSharedPool* p = QvSharedPool::GetInstance();
    if (!p || !p->RegisterAccessServer(arg, 0x01020003)) return 3;
    pthread_t run;
    if (pthread_create(&run, nullptr, &DecoderRun, p) != 0) return 3;
    WaitLine();
    return 0;
  }
  if (cmd == "forkchild") {  // a forked child's exit must not remove the parent's entries
    QvSharedPool* p = QvSharedPool::GetInstance();
    const uint32_t me = p->OwnPid();
    const pid_t c = fork();
    if (c == 0) exit(0);
    int st = 0;
    waitpid(c, &st, 0);
    bool present = false;
    for (uint32_t i = 0; i < kQvPoolUsers; ++i)
      if (qvshm::Load32(&p->Body()->users[i].pid) == me) present = true;
    Say(present ? "present" : "lost");
    return 0;
  }
  if (cmd == "evwait") {  // opens event arg, waits num ms, reports the result
    QvEvent e;
    if (QvEvent::Open(&e, arg) != 1) {
      Say("noevent");
      return 1;
    }
    Say("ready");
    SayInt(e.Wait(num));
    return 0;
  }
  if (cmd == "evsignal") {
    QvEvent e;
    if (QvEvent::Open(&e, arg) != 1) return 1;
    SayInt(e.Signal());
    return 0;
  }
  if (cmd == "evcreate") {  // waits for a stdin line, then creates (a start line for races)
    QvSharedPool::GetInstance();
    Say("ready");
    WaitLine();
    QvEvent e;
    SayInt(QvEvent::Create(&e, arg, false, 1));
    return 0;
  }
  if (cmd == "evlockdie") {  // takes an event slot's mutex and ends while holding it
    QvEvent e;
    if (QvEvent::Open(&e, arg) != 1) return 1;
    pthread_mutex_lock(
        reinterpret_cast<pthread_mutex_t*>(&QvSharedPool::GetInstance()->Body()->eventSlots[e.SlotIndex()].mutex));
    Say("ready");
    _exit(0);
  }
  if (cmd == "evclosesignal") {  // closes its handle with signal
    QvEvent e;
    if (QvEvent::Open(&e, arg) != 1) return 1;
    SayInt(QvEvent::Close(&e, true));
    return 0;
  }
  if (cmd == "mcreate") {
    QvSharedPool::GetInstance();
    Say("ready");
    WaitLine();
    QvMutex m;
    SayInt(QvMutex::Create(&m, arg));
    return 0;
  }
  if (cmd == "mlockdie" || cmd == "mlockhold") {  // locks mutex arg, then ends (or holds)
    QvMutex m;
    if (QvMutex::Create(&m, arg) == 2 || !m.Lock(30000)) return 1;
    Say("ready");
    if (cmd == "mlockdie") _exit(0);
    WaitLine();
    m.Unlock();
    return 0;
  }
  if (cmd == "mtry") {  // tries mutex arg for num ms: 1 got it, 0 not
    QvMutex m;
    if (QvMutex::Open(&m, arg) != 1) return 1;
    SayInt(m.Lock(static_cast<uint32_t>(num)) ? 1 : 0);
    return 0;
  }
  if (cmd == "mhammer" || cmd == "mvictim") {
    // mhammer MUTEX COUNT COUNTER INDEX: takes mutex MUTEX (twice: recursively) COUNT times once
    // told to go, and adds one to the counter object COUNTER under it each time, as process INDEX;
    // "done COUNT" at the end. mvictim MUTEX HOLDMS COUNTER INDEX does the same until it is killed,
    // saying "in" each time it holds the mutex and holding it HOLDMS ms more. The counter object:
    // the total, then per process its increments and its intent (shm_counter.h).
    if (argc < 7) return 2;
    const bool victim = cmd == "mvictim";
    const uint32_t index = static_cast<uint32_t>(atoi(argv[6]));
    shmtest::Counter* counter = shmtest::MapCounter(argv[5]);
    QvMutex m;
    if (!counter || index >= shmtest::kCounterProcesses || QvMutex::Create(&m, arg) == 2) return 1;
    Say("ready");
    WaitLine();
    // The lock is not fair: on a loaded machine, and where a freed lock is found by polling (the
    // macOS form), one process may wait while the others take it many times over. The bound only
    // catches a lock that is never given back.
    for (long n = 0; victim || n < num; ++n) {
      if (!m.Lock(300000) || !m.Lock(0)) {
        Say("timeout");
        return 3;
      }
      shmtest::AddToCounter(counter, index);
      if (victim) {
        Say("in");
        usleep(static_cast<useconds_t>(num) * 1000u);
      }
      if (!m.Unlock() || !m.Unlock()) {
        Say("unlock refused");
        return 4;
      }
    }
    printf("done %d\n", num);
    fflush(stdout);
    return 0;
  }
  if (cmd == "pinstop") {  // a reader of feed arg that stops inside a pin or an unpin of the newest block
    QvSTC_Reader r;
    if (r.Open(arg) != 0) {
      Say("noreader");
      return 1;
    }
    const std::string how = argc > 4 ? argv[4] : "";
    QvSTCHeader* h = r.Header();
    const uint32_t newest = qvshm::Load32(&h->mostRecentBlock);
    uint32_t count = 0;
    bool over = false;
    if (how.rfind("step", 0) == 0) {  // the library's own steps: 1-3 pin, 4-6 unpin
      g_stopStep = static_cast<uint32_t>(atoi(how.c_str() + 4));
      if (g_stopStep >= 4 && !r.PinBlock(newest, 0, &count, &over)) return 1;
      QvSTCSetPinStepHookForTesting(&StopAtStep);
      if (g_stopStep >= 4)
        r.Unpin();
      else
        r.PinBlock(newest, 0, &count, &over);
      Say("step not reached");
      return 1;
    }
    // A peer of the original protocol (no pin entry under the spin, unpin without the spin).
    uint32_t idx = 0;
    while (idx < r.RingBlocks() && qvshm::Load32(&r.Block(idx)->number) != newest) ++idx;
    QvCacheBlock* b = r.Block(idx);
    if (!b) return 1;
    if (how == "oldpin") {  // spin taken and the block counted, its pin entry not yet written
      while (!qvshm::Cas32(&b->spin, 0, 1)) {
      }
      qvshm::Add32(&b->readers, 1);
    } else if (how == "oldunpin") {  // pinned, then counted down without the spin; entry left
      if (!r.PinBlock(newest, 0, &count, &over)) return 1;
      qvshm::Add32(&b->readers, -1);
    } else if (how == "spinheld") {  // only the spin word taken
      while (!qvshm::Cas32(&b->spin, 0, 1)) {
      }
    } else {
      return 2;
    }
    Say("stopping");
    raise(SIGSTOP);
    return 0;
  }
  if (cmd == "reader") {  // opens a reader on feed arg, reports the code, holds until stdin
    QvSTC_Reader r;
    const int rc = r.Open(arg);
    printf("%d %u\n", rc, r.Slot());
    fflush(stdout);
    WaitLine();
    r.Close();
    return 0;
  }
  return 2;
}
