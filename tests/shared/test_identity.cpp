// Process identities and their probes, against real processes: a process's own identity, live,
// stopped, zombie and reaped children, ids that another process took, pid namespaces (root only)
// and a /proc that belongs to another namespace.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "decoder/platform/QvProcessIdentity.h"
#include "decoder/platform/QvTarget.h"
#include "shared/shm_test_util.h"

using namespace shmtest;

namespace {

const char* ProbeText(QvProcessProbe p) {
  switch (p) {
    case QvProcessProbe::kSame:
      return "same";
    case QvProcessProbe::kGone:
      return "gone";
    case QvProcessProbe::kUnknown:
      return "unknown";
  }
  return "?";
}

// An identity as qv_shm_helper prints it: "pid pidNs clockNs start incarnation".
bool ParseIdentity(const std::string& line, QvProcessIdentity* id) {
  std::istringstream in(line);
  unsigned long long start = 0, incarnation = 0;
  *id = QvProcessIdentity{};
  if (!(in >> id->pid >> id->pidNs >> id->clockNs >> start >> incarnation)) return false;
  id->start = start;
  id->incarnation = incarnation;
  return true;
}

std::vector<std::string> IdentityWords(const QvProcessIdentity& id) {
  return {std::to_string(id.pid), std::to_string(id.pidNs), std::to_string(id.clockNs), std::to_string(id.start),
          std::to_string(id.incarnation)};
}

// The helper's command line for a pool that no command here brings up.
std::vector<std::string> HelperArgs(std::initializer_list<std::string> more) {
  std::vector<std::string> a{QV_SHM_HELPER, "/" + UniqueName("nopool") + ".MMF"};
  a.insert(a.end(), more);
  return a;
}

TEST(ProcessIdentity, OwnIdentityIsWhatTheSystemRecordsOfThisProcess) {
  const QvProcessIdentity& id = QvSelfIdentity();
  EXPECT_EQ(id.pid, static_cast<uint32_t>(getpid()));
  EXPECT_NE(id.incarnation, 0u);
  EXPECT_NE(id.start, 0u);
  EXPECT_EQ(id.reserved, 0u);
  EXPECT_EQ(&QvSelfIdentity(), &id);
  EXPECT_TRUE(QvSameProcess(id, QvSelfIdentity()));
  if (QV_TARGET_MACOS) {
    EXPECT_EQ(id.pidNs, 1u);  // the machine's only namespace
    EXPECT_EQ(id.clockNs, 0u);
  } else {
    struct stat st;
    ASSERT_EQ(stat("/proc/self/ns/pid", &st), 0);
    EXPECT_EQ(id.pidNs, static_cast<uint32_t>(st.st_ino));
    EXPECT_EQ(std::to_string(id.start), StatField(getpid(), 22));
  }
  EXPECT_EQ(QvProbeProcess(id), QvProcessProbe::kSame);
  EXPECT_EQ(QvProbeThread(id, ThisThreadId()), QvProcessProbe::kSame);
  // Not the empty identity, and not an identity that differs in one word.
  EXPECT_FALSE(QvSameProcess(QvProcessIdentity{}, QvProcessIdentity{}));
  QvProcessIdentity other = id;
  other.incarnation ^= 1;
  EXPECT_FALSE(QvSameProcess(id, other));
  // This process holds its id in its namespace: an identity of that id with another incarnation
  // is an earlier process's, gone.
  EXPECT_EQ(QvProbeProcess(other), QvProcessProbe::kGone);
}

// A forked child is another process: it reads an identity of its own.
TEST(ProcessIdentity, ForkedChildHasItsOwnIdentity) {
  const QvProcessIdentity parent = QvSelfIdentity();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const QvProcessIdentity& id = QvSelfIdentity();
    const bool parentSeen = QvProbeProcess(parent) == QvProcessProbe::kSame;
    char line[160];
    const int n = snprintf(line, sizeof line, "%u %llu %d\n", id.pid, static_cast<unsigned long long>(id.incarnation),
                           parentSeen ? 1 : 0);
    if (write(fds[1], line, static_cast<size_t>(n)) < 0) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  char buf[160] = {};
  ASSERT_GT(read(fds[0], buf, sizeof buf - 1), 0);
  close(fds[0]);
  waitpid(child, nullptr, 0);
  unsigned pid = 0;
  unsigned long long incarnation = 0;
  int parentSeen = 0;
  ASSERT_EQ(sscanf(buf, "%u %llu %d", &pid, &incarnation, &parentSeen), 3) << buf;
  EXPECT_EQ(pid, static_cast<uint32_t>(child));
  EXPECT_NE(incarnation, parent.incarnation);
  EXPECT_NE(incarnation, 0u);
  EXPECT_EQ(parentSeen, 1);
}

TEST(ProcessIdentity, ThreadProbeTellsAnEndedThread) {
  uint32_t tid = 0;
  std::thread t([&] { tid = ThisThreadId(); });
  t.join();
  // Where thread ids are the kernel's, an ended thread of a live process is gone; elsewhere the
  // thread is its process.
  EXPECT_EQ(QvProbeThread(QvSelfIdentity(), tid),
            kQvThreadIdsAreKernelIds ? QvProcessProbe::kGone : QvProcessProbe::kSame);
}

// What a probe says of a child recorded as it ran, after what happened to it since.
TEST(ProcessIdentity, ProbesOfARecordedChild) {
  enum Then { kRunning, kStopped, kZombie, kReaped };
  struct Case {
    const char* what;
    Then then;
    void (*edit)(QvProcessIdentity*);
    QvProcessProbe want;
  } cases[] = {
      {"running", kRunning, nullptr, QvProcessProbe::kSame},
      {"stopped", kStopped, nullptr, QvProcessProbe::kSame},
      {"killed, not yet waited for (a zombie)", kZombie, nullptr, QvProcessProbe::kGone},
      {"killed and waited for", kReaped, nullptr, QvProcessProbe::kGone},
      {"its id taken by a process started later", kRunning, [](QvProcessIdentity* i) { i->start += 1; },
       QvProcessProbe::kGone},
      {"recorded without a start time", kRunning, [](QvProcessIdentity* i) { i->start = 0; }, QvProcessProbe::kUnknown},
      {"start time read on another clock", kRunning, [](QvProcessIdentity* i) { i->clockNs += 1; },
       QvProcessProbe::kUnknown},
      {"recorded in another pid namespace", kRunning, [](QvProcessIdentity* i) { i->pidNs += 1; },
       QvProcessProbe::kUnknown},
      {"recorded in no known namespace", kRunning, [](QvProcessIdentity* i) { i->pidNs = 0; },
       QvProcessProbe::kUnknown},
      {"recorded in another namespace, its id free here", kReaped, [](QvProcessIdentity* i) { i->pidNs += 1; },
       QvProcessProbe::kUnknown},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Child c;
    ASSERT_TRUE(c.Start(HelperArgs({"identity"})));
    QvProcessIdentity id;
    ASSERT_TRUE(ParseIdentity(c.ReadLine(), &id));
    ASSERT_EQ(id.pid, static_cast<uint32_t>(c.Pid()));
    if (k.edit) k.edit(&id);
    switch (k.then) {
      case kRunning:
        break;
      case kStopped:
        c.Signal(SIGSTOP);
        ASSERT_TRUE(WaitForState(c.Pid(), 'T'));
        break;
      case kZombie:
        c.Signal(SIGKILL);
        ASSERT_TRUE(WaitForState(c.Pid(), 'Z'));
        break;
      case kReaped:
        c.Signal(SIGKILL);
        c.Wait();
        break;
    }
    EXPECT_STREQ(ProbeText(QvProbeProcess(id)), ProbeText(k.want));
    EXPECT_STREQ(ProbeText(QvProbeThread(id, id.pid)), ProbeText(k.want));
    if (k.then == kStopped) c.Signal(SIGCONT);
  }
}

// Pid namespaces (containers that share /dev/shm): an id recorded in one namespace is never probed
// in another, though a process of that number lives there (pid 1 always does); a namespace that
// sees another namespace's /proc looks nothing up in it.
TEST(ProcessIdentity, ProbesAcrossPidNamespaces) {
  if (geteuid() != 0) GTEST_SKIP() << "pid namespaces need root";
  if (QV_TARGET_MACOS) GTEST_SKIP() << "macOS has no pid namespaces";
  auto unshare = [](std::vector<std::string> helper, bool ownProc) {
    std::vector<std::string> a{"/usr/bin/unshare", "--pid", "--fork"};
    if (ownProc) a.push_back("--mount-proc");
    a.insert(a.end(), helper.begin(), helper.end());
    return a;
  };
  // A process that is pid 1 of its namespace, probed from here.
  {
    Child c;
    ASSERT_TRUE(c.Start(unshare(HelperArgs({"identity"}), true)));
    QvProcessIdentity id;
    const std::string line = c.ReadLine();
    if (line.empty()) GTEST_SKIP() << "no pid namespace here: " << c.Stderr();
    ASSERT_TRUE(ParseIdentity(line, &id)) << line;
    EXPECT_EQ(id.pid, 1u);
    EXPECT_NE(id.pidNs, QvSelfIdentity().pidNs);
    EXPECT_EQ(QvProbeProcess(id), QvProcessProbe::kUnknown);
    // The same words recorded in this namespace would name this namespace's pid 1, another process.
    id.pidNs = QvSelfIdentity().pidNs;
    EXPECT_EQ(QvProbeProcess(id), QvProcessProbe::kGone);
  }
  // This process probed from pid 1 of another namespace.
  {
    std::vector<std::string> words = IdentityWords(QvSelfIdentity());
    std::vector<std::string> probe = HelperArgs({"probe"});
    probe.insert(probe.end(), words.begin(), words.end());
    Child c;
    ASSERT_TRUE(c.Start(unshare(probe, true)));
    EXPECT_EQ(c.ReadLine(), "unknown");
    c.Wait();
  }
  // A namespace without a /proc of its own (it sees this one's): a process of that namespace,
  // recorded there, is probed there while it runs and after it ended. Its id names some other
  // process in the /proc it sees.
  {
    const std::string script =
        "\"$0\" \"$1\" identity 3000 > \"$2\" & sleep 0.5; words=$(cat \"$2\"); "
        "\"$0\" \"$1\" probe $words; kill -9 $!; wait; \"$0\" \"$1\" probe $words";
    const std::string out = "/tmp/" + UniqueName("idns");
    std::vector<std::string> args = HelperArgs({});
    Child c;
    ASSERT_TRUE(c.Start({"/usr/bin/unshare", "--pid", "--fork", "/bin/sh", "-c", script, args[0], args[1], out}));
    EXPECT_EQ(c.ReadLine(), "unknown");
    EXPECT_EQ(c.ReadLine(), "gone");
    c.Wait();
    unlink(out.c_str());
  }
}

}  // namespace
