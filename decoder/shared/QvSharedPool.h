// QvSharedPool: the machine-wide shared pool file. It holds the named process-shared mutexes and
// events and a registry of user processes (with heartbeats), access servers (feed programs) and
// running decoders. One pool object per process, created on first use; it lives until process
// exit or library unload (calloc'ed, never from a run heap), and its heartbeat thread
// QvPoolManager refreshes this process's heartbeats every 500 ms.
#pragma once

#include <cstdint>
#include <cstdio>

#include "decoder/platform/QvProcessIdentity.h"
#include "decoder/platform/QvThread.h"
#include "decoder/runtime/QvVersion.h"
#include "decoder/shared/QvSharedLayout.h"

// The default name of the pool object.
inline constexpr const char* kQvSharedPoolName = "/QvSharedPool.MMF";
// Liveness: a heartbeat at most this many whole milliseconds old is alive.
constexpr uint32_t kQvAliveMs = 2000;
constexpr uint32_t kQvHeartbeatPeriodMs = 500;

// The calling thread's kernel id (cached per thread, refreshed in a forked child).
uint32_t QvShmThreadId();
// This process's id (cached, refreshed in a forked child).
uint32_t QvShmProcessId();
// The heartbeat clock: the wall clock in nanoseconds (replaceable for tests).
uint64_t QvShmNowNs();
// Liveness of a heartbeat read at `nowNs`: its age in whole ms is 0..2000. A heartbeat in the
// future is dead.
bool QvShmHeartbeatAlive(uint64_t heartbeatNs, uint64_t nowNs);
// Liveness probe of a process or thread id: alive unless it is known not to exist.
bool QvShmTaskExists(uint32_t pidOrTid);
// What else the process gives back when a termination request makes it leave the pool's tables:
// run by the termination leave first (the tape cache's readers give their slots and pins back).
// One hook for the process; the last one set wins.
void QvSharedPoolSetLeaveHook(void (*hook)());
// Whether this process is out of the pool's tables after a termination leave and has not joined
// them again (a process whose own SIGTERM handler keeps it running joins them again at once; one
// that ends never does): it claims nothing in shared memory meanwhile that others would judge by
// its pool entries.
bool QvSharedPoolOutOfTables();

// The process that wrote an entry of the pool or a record of a tape cache: its identity when it
// recorded one (`known`), else only its process id (a process that knows nothing of identities).
struct QvEntryOwner {
  uint32_t pid;
  bool known;
  QvProcessIdentity id;
};
// The calling process as an owner.
QvEntryOwner QvSelfOwner();
// Whether two owners are the same process: two identities that are equal, or two pid-only owners
// of one pid. An owner with an identity is never one without.
bool QvSameOwner(const QvEntryOwner& a, const QvEntryOwner& b);
// The owner words of an entry whose pid and heartbeat are given, as read from shared memory: the
// identity when the words describe the entry (see QvOwnerWords), else a pid-only owner.
QvEntryOwner QvReadOwnerWords(const QvOwnerWords& words, uint32_t entryPid, uint64_t entryHeartbeat);
// Whether the owner of a record kept outside the pool's tables (a tape cache's reader slot or
// writer) runs, and with tid (not 0) that thread of it: alive while this process sees it run
// (QvProbeThread: kSame), dead once it sees it gone for certain (kGone); otherwise (another pid
// namespace, or an owner without an identity) by the pool's rule (QvSharedPool::IsOwnerAlive), and
// alive when this process has no pool. Never by a process id alone.
bool QvOwnerAlive(const QvEntryOwner& owner, uint32_t tid = 0);
// Writes owner words (the identity last but its incarnation, which makes them count).
void QvWriteOwnerWords(QvOwnerWords* words, const QvProcessIdentity& id, uint64_t beat);
void QvClearOwnerWords(QvOwnerWords* words);

class QvSharedPool {
 public:
  // The process's pool, created, mapped and registered on first use. Null when it cannot be
  // brought up (the object cannot be created, sized, opened or mapped, is older than this code,
  // or its user table is full): the reason is logged and QvSharedPoolError gives it; a later
  // call tries again. Never ends the process.
  static QvSharedPool* GetInstance();
  // The pool if this process has brought it up, else null (never creates it).
  static QvSharedPool* Peek();
  // The process's cached thread id, recorded as pool-lock owner by every thread.
  static uint32_t GetThreadId();

  QvPoolBody* Body() const { return body_; }
  const QvVersion& FileVersion() const { return fileVersion_; }
  uint32_t OwnUserSlot() const { return ownUserSlot_; }
  uint32_t OwnPid() const { return ownPid_; }

  // Pool lock: a spin word tried 1000 times 1 ms apart, then taken over.
  void Lock();
  void Unlock();

  // Entries are this process's (pid 0 or its own pid: found by its identity) or, for another pid,
  // pid-only entries of that pid (never another process's identified entry of that number).
  // RegisterUser(0) registers this process with its identity, after removing its own earlier
  // entry and those of earlier processes that held its id in its pid namespace.
  QvUserSlot* RegisterUser(uint32_t pid);
  void RemoveUser(uint32_t pid);
  bool SetUserType(uint32_t type);  // this process's entry; under the lock
  // Null while the process is out of the tables after a termination leave (nothing registered).
  QvAccessServerSlot* RegisterAccessServer(const char* name, uint32_t version);
  void RemoveAccessServer(uint32_t pid);  // the first entry of that owner; under the lock
  void RemoveAccessServerByName(const char* name);
  // The calling thread as a running decoder until its RemoveDecoder: its entry comes back whenever
  // the process joins the tables again. Null (the decoder only kept) while the process is out of
  // the tables after a termination leave, or when every decoder slot is live.
  QvDecoderSlot* AddDecoder(uint32_t version);
  void RemoveDecoder(uint32_t pid, uint32_t threadId);
  void RemoveDecoders(uint32_t pid);  // under the lock
  // The liveness rule for a pid-only entry (one whose process recorded no identity): alive while
  // the first user slot holding that pid without an identity has a fresh heartbeat.
  bool IsProcessAlive(uint32_t pid);
  // Whether a process recorded with its identity runs: alive while this process can see it run
  // (QvProbeProcess: kSame), dead once it is certainly gone (kGone), otherwise alive while the user
  // entry of that identity keeps a fresh heartbeat. Never by a process id alone.
  bool IsIdentityAlive(const QvProcessIdentity& id);
  // The owner of an entry: by its identity when it has one, else by the pid-only rule.
  bool IsOwnerAlive(const QvEntryOwner& owner);
  // Whether the owner's user entry (by its identity, else a pid-only entry of its pid) keeps a
  // fresh heartbeat: the rule for a process this process cannot see.
  bool IsHeartbeatFresh(const QvEntryOwner& owner);
  // The identity of the user whose entry carries that incarnation: false when no entry does.
  bool FindUserIdentity(uint64_t incarnation, QvProcessIdentity* id);
  // Removes, with their access-server and decoder entries, the users (other than this process)
  // that are dead by the liveness rule: seen gone by this process (even while their heartbeat is
  // fresh), or, where it cannot see them (another pid namespace, a pid-only entry), with a
  // heartbeat that has aged.
  void SweepDeadUsers();
  bool RegisterThread();
  void UnregisterThread();
  // Feed name of access-server slot 0 when its process is alive; false otherwise.
  bool FirstAccessServerFeed(char* name, uint32_t nameSize);
  // Writes the pool as text.
  void Dump(FILE* stream);

  // At process exit or library unload (only when this process created its pool object).
  static void Shutdown();

  // Lock-free inner forms (the caller holds the pool lock).
  bool IsProcessAliveLocked(uint32_t pid);
  bool IsIdentityAliveLocked(const QvProcessIdentity& id);
  bool IsOwnerAliveLocked(const QvEntryOwner& owner);
  void RemoveUserLocked(uint32_t pid);
  // The owners of the registry's entries.
  QvEntryOwner UserOwner(uint32_t i) const;
  QvEntryOwner AccessServerOwner(uint32_t i) const;
  QvEntryOwner DecoderOwner(uint32_t i) const;

  // Internal state, public for the implementation's helpers.
  uint32_t cachedThreadId_;
  bool registered_;
  volatile bool stopRequested_;
  uint32_t ownUserSlot_;
  uint32_t ownPid_;
  uint32_t pageSize_;
  uint32_t registeredThreadCount_;
  uint32_t registeredThreads_[32];
  uint8_t* base_;
  QvPoolBody* body_;
  QvThreadHandle heartbeatThread_;
  bool heartbeatRunning_;
  QvVersion fileVersion_;

  // What this process has registered and still runs, kept in its own memory so that it joins the
  // tables again with them when it is back after a termination leave (or after others swept its
  // entries away): the decoders it runs (thread id and version, from AddDecoder to its
  // RemoveDecoder), the feeds it serves as an access server (name and version, from
  // RegisterAccessServer to the removal of its entry) and the user type it set last. Changed
  // under the pool lock.
  struct OwnDecoder {
    uint32_t threadId;
    uint32_t version;
  };
  struct OwnAccessServer {
    char name[kQvNameSize];
    uint32_t version;
  };
  OwnDecoder ownDecoders_[kQvPoolDecoders];
  uint32_t ownDecoderCount_;
  OwnAccessServer ownAccessServers_[kQvPoolAccessServers];
  uint32_t ownAccessServerCount_;
  uint32_t ownType_;
  // Out of the tables after a termination leave, until the heartbeat thread brings it back (never,
  // once the process exits): registrations are then only kept here (set and cleared under the
  // pool lock, read without it).
  bool outOfTables_;
  // A termination request has been passed on to the host's action: a process that exits
  // afterwards leaves the tables even while another thread still runs a live tape.
  bool terminationPassedOn_;
};

// ------------------------------------------------------------------------------------------
// Internal hooks for tests and test tools (not exported from libqv.so).
// Name of the pool object to use instead of "/QvSharedPool.MMF"; must be set before first use.
// Null restores the default. The text is copied (at most 63 characters).
void QvSharedPoolSetNameForTesting(const char* name);
const char* QvSharedPoolName();
// The reason the last attempt to bring the pool up failed, in a few words (empty when none did);
// the log has the full text.
const char* QvSharedPoolError();
// After GetInstance failed because the user table was full: in how many ms a new attempt may find
// room, because entries of the table that only their heartbeat can judge (processes of other pid
// namespaces, pid-only entries) have not been refreshed since this process first found the table
// full and have aged out by then. 0 when no entry can be waited out: the table is held by live
// users (each one seen running, or refreshed since), or the attempt failed for another reason.
uint32_t QvSharedPoolJoinWaitMs();
// Replaces the heartbeat clock (null restores the wall clock).
void QvSharedPoolSetClockForTesting(uint64_t (*now)());
// Bounded waits of an opener for the creator (size/stamp and `ready`), in ms.
void QvSharedPoolSetOpenWaitForTesting(uint32_t ms);
// Called while the pool object is brought up, with the stage reached: "created" (this process has
// just created the object, before it takes the object's creation lock) and "initialising" (it
// holds the creation lock and is about to initialise the body). Null: none.
void QvSharedPoolSetStageHookForTesting(void (*hook)(const char* stage));
