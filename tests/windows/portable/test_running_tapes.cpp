// The running-tape list of the Windows builds: 63 listed runs at most, order kept on removal,
// the wait-event signal from another thread, and teardown racing signals. Built natively (host
// lock and event) and for Windows (critical section and kernel event, run under wine).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "decoder/windows/QvRunningTapes.h"

namespace {

struct List {
  QvRunList list;
  List() { QvRunListInit(&list); }
  ~List() { QvRunListDelete(&list); }
};

// A stand-in for a decoder session: the entry it embeds and the system record it hands out.
struct FakeRun {
  QvRunEntry entry{};
  YarmicSystem system{};
  FakeRun() { system.ThreadInstance = this; }
};

TEST(RunningTapes, SixtyThreeListedTheSixtyFourthUnlisted) {
  List l;
  std::vector<std::unique_ptr<FakeRun>> runs;
  for (int i = 0; i < 64; ++i) {
    runs.emplace_back(new FakeRun);
    ASSERT_TRUE(QvRunRegister(&l.list, &runs.back()->entry, runs.back().get()));
    EXPECT_NE(runs.back()->entry.waitEvent, nullptr);
  }
  EXPECT_EQ(QvRunListCount(&l.list), 63);
  EXPECT_EQ(runs[63]->entry.listed, 0);
  EXPECT_EQ(QvRunSignal(&l.list, &runs[63]->system, true), -1) << "an unlisted run cannot be reached";
  EXPECT_EQ(QvRunSignal(&l.list, &runs[62]->system, false), 0);
  // Removing entries keeps the others in registration order.
  for (int i : {0, 10, 62, 30}) QvRunUnregister(&l.list, &runs[i]->entry);
  std::vector<const void*> expected;
  for (int i = 1; i < 62; ++i) {
    if (i != 10 && i != 30) expected.push_back(runs[i].get());
  }
  ASSERT_EQ(l.list.count, int(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(l.list.entries[i]->instance, expected[i]) << i;
  QvRunListLock(&l.list);
  EXPECT_EQ(QvRunListFirst(&l.list), runs[1].get());
  QvRunListUnlock(&l.list);
  // With room again, a new run is listed at the end.
  auto late = std::make_unique<FakeRun>();
  ASSERT_TRUE(QvRunRegister(&l.list, &late->entry, late.get()));
  EXPECT_EQ(l.list.entries[l.list.count - 1], &late->entry);
  EXPECT_EQ(QvRunSignal(&l.list, &runs[10]->system, true), -1) << "removed runs are gone";
  QvRunUnregister(&l.list, &late->entry);
  for (int i = 0; i < 64; ++i) {
    if (runs[i]->entry.waitEvent) QvRunUnregister(&l.list, &runs[i]->entry);
  }
  EXPECT_EQ(QvRunListCount(&l.list), 0);
  QvRunListLock(&l.list);
  EXPECT_EQ(QvRunListFirst(&l.list), nullptr);
  QvRunListUnlock(&l.list);
}

TEST(RunningTapes, SignalResults) {
  List l;
  FakeRun run, stranger;
  ASSERT_TRUE(QvRunRegister(&l.list, &run.entry, &run));
  EXPECT_EQ(QvRunSignal(&l.list, nullptr, true), -1);
  EXPECT_EQ(QvRunSignal(&l.list, &stranger.system, true), -1);
  YarmicSystem blank{};
  EXPECT_EQ(QvRunSignal(&l.list, &blank, true), -1);
  // Not waiting, not forced: 0 and no signal, so the next wait runs its full time.
  EXPECT_EQ(QvRunSignal(&l.list, &run.system, false), 0);
  EXPECT_FALSE(QvRunWait(&run.entry, 50));
  // Not waiting but forced: 0, and the next wait ends at once.
  EXPECT_EQ(QvRunSignal(&l.list, &run.system, true), 0);
  EXPECT_TRUE(QvRunWait(&run.entry, 0));
  // The event resets itself.
  EXPECT_FALSE(QvRunWait(&run.entry, 0));
  QvRunUnregister(&l.list, &run.entry);
  EXPECT_EQ(run.entry.waitEvent, nullptr);
}

TEST(RunningTapes, SignalFromAnotherThreadWakesTheWait) {
  List l;
  FakeRun run;
  ASSERT_TRUE(QvRunRegister(&l.list, &run.entry, &run));
  std::atomic<int> result{-2};
  std::thread signaller([&] {
    // Wait until the run is blocked in its wait, then signal it without force.
    for (int i = 0; i < 2000 && result == -2; ++i) {
      const int r = QvRunSignal(&l.list, &run.system, false);
      if (r == 1) result = r;
      if (r != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const bool woken = QvRunWait(&run.entry, 20000);
  const auto waited = std::chrono::steady_clock::now() - start;
  signaller.join();
  EXPECT_TRUE(woken);
  EXPECT_EQ(result, 1) << "a waiting run answers 1";
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_EQ(run.entry.waiting, 0);
  QvRunUnregister(&l.list, &run.entry);
}

// Runs registering and tearing down while other threads signal them, forced, as fast as they
// can: a signal never reaches an event that teardown has closed (the sanitizers and the system
// see any use after close), and every result is -1, 0 or 1.
TEST(RunningTapes, TeardownRacingSignals) {
  List l;
  constexpr int kRuns = 4;
  FakeRun runs[kRuns];
  std::atomic<bool> stop{false};
  std::atomic<long> bad{0}, signals{0};
  std::vector<std::thread> signallers;
  for (int t = 0; t < 3; ++t) {
    signallers.emplace_back([&, t] {
      while (!stop) {
        const int r = QvRunSignal(&l.list, &runs[(t + signals) % kRuns].system, true);
        if (r < -1 || r > 1) ++bad;
        ++signals;
      }
    });
  }
  std::vector<std::thread> owners;
  for (int k = 0; k < kRuns; ++k) {
    owners.emplace_back([&, k] {
      for (int i = 0; i < 400; ++i) {
        if (!QvRunRegister(&l.list, &runs[k].entry, &runs[k])) {
          ++bad;
          return;
        }
        QvRunWait(&runs[k].entry, 0);
        QvRunUnregister(&l.list, &runs[k].entry);
      }
    });
  }
  for (auto& t : owners) t.join();
  stop = true;
  for (auto& t : signallers) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(signals, 0);
  EXPECT_EQ(QvRunListCount(&l.list), 0);
}

}  // namespace
