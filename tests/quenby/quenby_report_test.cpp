/*
 * Checks the exact text of a report line, with and without the verbose time stamp.
 */
#include "driver/quenby/quenby_report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

namespace {

TEST(QuenbyReportTest, PlainLinesCarryNoTimeStamp) {
  const quenby::Report report(false);
  EXPECT_EQ(report.Format("loaded", std::chrono::system_clock::now()), "quenby: loaded\n");
}

// A verbose line starts with the local time of day to the millisecond.
TEST(QuenbyReportTest, VerboseLinesStartWithTheTimeOfDay) {
  const quenby::Report report(true);
  std::tm noon{};
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 mean December 2026.
  noon.tm_year = 126;
  noon.tm_mon = 11;
  noon.tm_mday = 18;
  noon.tm_hour = 12;
  noon.tm_min = 34;
  noon.tm_sec = 56;
  // A negative value lets mktime work out daylight saving, which keeps the local hour at 12.
  noon.tm_isdst = -1;
  const auto at = std::chrono::system_clock::from_time_t(std::mktime(&noon)) + std::chrono::milliseconds(7);
  EXPECT_EQ(report.Format("link up", at), "quenby: 12:34:56.007 link up\n");
}

}  // namespace
