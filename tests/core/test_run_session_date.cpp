// The session date a client sees: every callback after the tape opens carries the tape's day
// number and its calendar fields in YarmicSystem.qvDate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drv_libqv.h"
#include "drv_tape.h"

namespace {

struct Seen {
  std::vector<QvDate> dates;
};
thread_local Seen* t_seen = nullptr;

int Keep(const YarmicSystem* sys, const YarmicMessage*) {
  if (sys->qvDate.NDays != 0) t_seen->dates.push_back(sys->qvDate);
  return 0;
}

TEST(SessionDate, CallbacksCarryTheTapeDay) {
  const std::string path = drvtest::TempPath("sessiondate") + ".qv1";
  drvtest::TempFile keep(path);
  ASSERT_TRUE(drvtest::WriteFile(path, drvtest::TickTape(40)));
  Seen seen;
  t_seen = &seen;
  ASSERT_EQ(drvtest::Lib().processTape(path.c_str(), nullptr, 0, 0, &Keep), 0);
  t_seen = nullptr;
  ASSERT_FALSE(seen.dates.empty());
  for (const QvDate& d : seen.dates) {
    // 2024-01-02 is day 51501, a Tuesday (0 = Sunday), the second day of its year.
    EXPECT_EQ(d.NDays, drvtest::kTapeDate);
    EXPECT_EQ(d.Year, 2024);
    EXPECT_EQ(d.Month, 1);
    EXPECT_EQ(d.Day, 2);
    EXPECT_EQ(d.DayOfWeek, 2);
    EXPECT_EQ(d.DayOfYear, 2);
  }
}

}  // namespace
