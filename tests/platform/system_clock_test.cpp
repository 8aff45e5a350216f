#include "platform/nt/system_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Unix times and the system times (100 ns units since 1601) they stand for.
struct SystemTimeCase {
  const char* when;
  sys_time<nanoseconds> unix;
  std::int64_t systemTime;
};

const SystemTimeCase kSystemTimes[] = {
    {"Unix epoch", sys_time<nanoseconds>(0s), 116'444'736'000'000'000},
    {"2000-01-01", sys_time<nanoseconds>(946'684'800s), 125'911'584'000'000'000},
    {"2026-12-15", sys_time<nanoseconds>(1'797'292'800s), 134'417'664'000'000'000},
    // Below 100 ns: whole units count, the remainder is dropped towards the past.
    {"epoch + 250 ns", sys_time<nanoseconds>(250ns), 116'444'736'000'000'002},
    {"epoch - 50 ns", sys_time<nanoseconds>(-50ns), 116'444'735'999'999'999},
};

TEST(SystemTime, CountsHundredNanosecondUnitsSince1601) {
  for (const SystemTimeCase& c : kSystemTimes) {
    SCOPED_TRACE(c.when);
    EXPECT_EQ(nt::SystemTimeFromUnix(c.unix), c.systemTime);
    EXPECT_EQ(nt::UnixFromSystemTime(c.systemTime), floor<nt::HundredNanoseconds>(c.unix));
  }
  // Times beyond the range of nanoseconds, in coarser units.
  EXPECT_EQ(nt::SystemTimeFromUnix(sys_days(1601y / January / 1)), 0);
  EXPECT_EQ(nt::UnixFromSystemTime(0), sys_days(1601y / January / 1));
  // The calendar agrees with the table.
  EXPECT_EQ(nt::SystemTimeFromUnix(sys_days(2026y / December / 15)), 134'417'664'000'000'000);
}

TEST(SystemTime, RealClockReadsTheSystemClock) {
  const std::int64_t expected = nt::SystemTimeFromUnix(system_clock::now());
  const std::int64_t read = nt::DefaultClock().SystemTime();
  // A day's leeway allows for a step of the wall clock; a reading from another epoch or in
  // other units would be years away.
  constexpr std::int64_t kDay = 864'000'000'000;
  EXPECT_LT(read > expected ? read - expected : expected - read, kDay);
  const nt::HundredNanoseconds first = nt::DefaultClock().Monotonic();
  EXPECT_LE(first, nt::DefaultClock().Monotonic());
}

TEST(ManualClock, AdvanceMovesBothReadingsAndNeverBack) {
  nt::ManualClock clock(125'911'584'000'000'000);
  EXPECT_EQ(clock.Monotonic(), nt::HundredNanoseconds(0));
  clock.Advance(1500ms);
  EXPECT_EQ(clock.SystemTime(), 125'911'584'015'000'000);
  EXPECT_EQ(clock.Monotonic(), nt::HundredNanoseconds(15'000'000));
  clock.Advance(1ns);  // a part of a unit counts as a whole one
  EXPECT_EQ(clock.Monotonic(), nt::HundredNanoseconds(15'000'001));
  clock.Advance(-1s);
  EXPECT_EQ(clock.Monotonic(), nt::HundredNanoseconds(15'000'001));
  // A change of the wall clock moves system time alone.
  clock.SetSystemTime(0);
  EXPECT_EQ(clock.SystemTime(), 0);
  EXPECT_EQ(clock.Monotonic(), nt::HundredNanoseconds(15'000'001));
}

// Due times as the driver gives them, against a system time of 1000 units.
struct DueTimeCase {
  const char* what;
  std::int64_t dueTime;
  nanoseconds delay;
};

const DueTimeCase kDueTimes[] = {
    {"relative 1 ms", -10'000, 1ms},
    {"relative 1 unit", -1, 100ns},
    {"zero is an absolute time long past", 0, 0ns},
    {"absolute, already past", 999, 0ns},
    {"absolute, now", 1000, 0ns},
    {"absolute, 5 units ahead", 1005, 500ns},
};

TEST(DueTime, NegativeIsRelativeAndNonNegativeIsAbsolute) {
  for (const DueTimeCase& c : kDueTimes) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(nt::TimeUntilDue<nanoseconds>(c.dueTime, 1000), c.delay);
  }
}

TEST(DueTime, RoundsUpToTheResolutionAndSaturates) {
  EXPECT_EQ(nt::TimeUntilDue<milliseconds>(-1, 0), 1ms) << "a wait never ends early";
  EXPECT_EQ(nt::TimeUntilDue<milliseconds>(-10'001, 0), 2ms);
  EXPECT_EQ(nt::TimeUntilDue<nanoseconds>(INT64_MIN, 0), nanoseconds::max());
  EXPECT_EQ(nt::TimeUntilDue<nanoseconds>(INT64_MAX, 0), nanoseconds::max());
  EXPECT_EQ(nt::TimeUntilDue<seconds>(INT64_MIN, 0), seconds(922'337'203'686));
}

}  // namespace
