/*
 * Checks the time helpers of core/update_time against local times built by at(), so every expected
 * value depends on the machine's time zone. The clock tests move the simulated clock with
 * clock_at, whose destructor returns it to real host time and restores time_rtc, so later tests
 * start from an unchanged clock. The set-time tests also read the main log under the test root to
 * confirm which command was recorded.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/update_time.h"
#include "core/variable_mdvr.h"
#include "qor_clock.h"
#include "test_root.h"

namespace {

// The zeroed struct leaves tm_isdst at 0, so mktime reads the fields as standard time.
time_t at(int y, int mo, int d, int h, int mi, int s) {
  struct tm t = {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return mktime(&t);
}

// Sets the simulated clock for one test and puts it back afterwards.
struct clock_at {
  // Member initialisers run before the constructor body, so time_rtc is saved before the clock
  // moves.
  struct tm saved_rtc = time_rtc.get();
  explicit clock_at(time_t t) { qor_clock_set(t); }
  ~clock_at() {
    struct timespec host;
    // The host clock is read at destruction, so the restored time is the current real time rather
    // than the time at construction.
    clock_gettime(CLOCK_REALTIME, &host);
    qor_clock_set(host.tv_sec);
    time_rtc.set(saved_rtc);
  }
};

}  // namespace

// Worked case: 22:30 to 01:00 inside a 22->5 window counts 2.5 h = 9000 s, and 20:00 to 06:00 two
// days later counts two full 7-hour nights = 50400 s.
TEST(NightSeconds, WindowsAcrossMidnight) {
  struct c {
    time_t start, end;
    int from, to;
    time_t expect;
  } cases[] = {
      {at(2025, 3, 1, 21, 0, 0), at(2025, 3, 1, 23, 30, 0), 22, 5, 5400},
      {at(2025, 3, 1, 22, 30, 0), at(2025, 3, 2, 1, 0, 0), 22, 5, 9000},
      // the window that began the evening before does not count
      {at(2025, 3, 1, 3, 0, 0), at(2025, 3, 1, 4, 0, 0), 22, 5, 0},
      {at(2025, 3, 1, 20, 0, 0), at(2025, 3, 3, 6, 0, 0), 22, 5, 2 * 25200},
      // a 24-hour window counts everything
      {at(2025, 3, 1, 10, 0, 0), at(2025, 3, 2, 11, 0, 0), 0, 0, 25 * 3600},
      // a same-day window
      {at(2025, 3, 1, 12, 0, 0), at(2025, 3, 1, 20, 0, 0), 13, 15, 7200},
      {at(2025, 3, 1, 12, 0, 0), at(2025, 3, 1, 12, 0, 0), 22, 5, 0},
      {at(2025, 3, 1, 12, 0, 0), at(2025, 3, 1, 11, 0, 0), 22, 5, 0},
      // across the end of a month and of a year
      {at(2024, 12, 31, 21, 0, 0), at(2025, 1, 1, 6, 0, 0), 22, 5, 25200},
  };
  for (const auto& k : cases)
    EXPECT_EQ(calc_night_seconds(k.start, k.end, k.from, k.to), k.expect)
        << k.start << " " << k.end << " " << k.from << "->" << k.to;
}

// Worked case: 1015 lies 1.5 cycles of 10 past source 1000, so the tie goes down to 1010, while
// 1016 goes to 1020 and -5 goes to -10.
TEST(CycleSnapping, NearestGridPointHalfRoundsDown) {
  struct c {
    time_t target, source;
    int cycle;
    time_t expect;
  } cases[] = {
      {1014, 1000, 10, 1010}, {1015, 1000, 10, 1010}, {1016, 1000, 10, 1020},
      {995, 1000, 10, 990},   {996, 1000, 10, 1000},  {1150, 1000, 300, 1000},
      {1151, 1000, 300, 1300}, {1000, 1000, 300, 1000}, {-5, 0, 10, -10},
  };
  for (const auto& k : cases)
    EXPECT_EQ(sync_time_to_cycle(k.target, k.source, k.cycle), k.expect) << k.target;
}

TEST(TimeConversions, IsoParsingAndHoursMinutes) {
  int h = -1, m = -1;
  // 3725 s is 1 h 2 min 5 s, and the leftover seconds are dropped.
  convert_seconds_to_hm(3725, &h, &m);
  EXPECT_EQ(h, 1);
  EXPECT_EQ(m, 2);
  // A null hours pointer is accepted and only the minutes are written.
  convert_seconds_to_hm(59, nullptr, &m);
  EXPECT_EQ(m, 0);

  struct tm t;
  // Every byte is set to 0x55 so that any field the parser fails to set shows up, including
  // tm_isdst, which must come back as -1.
  std::memset(&t, 0x55, sizeof t);
  ASSERT_EQ(parse_iso8601_to_tm("2025-03-01T08:05:09.123+07:00", &t), 0);
  EXPECT_EQ(t.tm_year, 125);
  EXPECT_EQ(t.tm_mon, 2);
  EXPECT_EQ(t.tm_mday, 1);
  EXPECT_EQ(t.tm_hour, 8);
  EXPECT_EQ(t.tm_sec, 9);
  EXPECT_EQ(t.tm_isdst, -1);
  // A rejected string must leave the output struct exactly as it was.
  struct tm untouched = t;
  EXPECT_EQ(parse_iso8601_to_tm("2025-03-01 08:05", &t), -1);
  EXPECT_EQ(std::memcmp(&t, &untouched, sizeof t), 0);
  EXPECT_EQ(parse_iso8601_to_tm(nullptr, &t), -1);

  EXPECT_EQ(parse_iso8601_to_unix_v2("2025-03-01T08:05:09"), at(2025, 3, 1, 8, 5, 9));
  // The +07:00 offset gives the same result as no offset at all.
  EXPECT_EQ(parse_iso8601_to_unix_v2("2025-03-01T08:05:09+07:00"), at(2025, 3, 1, 8, 5, 9));
  struct tm back;
  ASSERT_EQ(parse_unix_to_tm(at(2025, 3, 1, 8, 5, 9), &back), 0);
  EXPECT_EQ(back.tm_hour, 8);
  EXPECT_EQ(parse_unix_to_tm(0, nullptr), -1);
}

TEST(ClockSeam, SettingFromIsoTextMovesTheWholeApplicationsClock) {
  test_root root;
  clock_at c(at(2025, 3, 1, 8, 5, 9));
  char buf[40];
  getCurrentDateTime(buf, sizeof buf);
  EXPECT_EQ(std::string(buf).substr(0, 16), "2025-03-01T08:05");
  // Expects a fixed +07:00 suffix after the seconds.
  EXPECT_EQ(std::string(buf).substr(19), "+07:00");
  get_system_time_iso8601(buf, sizeof buf);
  EXPECT_EQ(std::strlen(buf), 19u);

  testing::internal::CaptureStdout();
  // month 13, day 45: accepted and normalised into the next year
  ASSERT_EQ(update_system_time_from_iso8601("2025-13-45T10:00:00"), 0);
  EXPECT_EQ(update_system_time_from_iso8601("not a date"), -1);
  testing::internal::GetCapturedStdout();
  time_t now = get_local_unix_time();
  // Month 13 becomes January 2026, and day 45 of January is 14 February, which gives the bounds
  // checked here.
  EXPECT_GE(now, at(2026, 2, 14, 10, 0, 0));
  EXPECT_LT(now, at(2026, 2, 14, 10, 1, 0));
  EXPECT_NE(read_all(root("/var/log_main.txt"))
                .find("Command set system time: stime(&t) \"2026-02-14 10:00:00\"\n"),
            std::string::npos);

  testing::internal::CaptureStdout();
  update_systemTime_from_gpsTime(2025, 6, 30, 23, 59, 58);
  testing::internal::GetCapturedStdout();
  EXPECT_GE(get_local_unix_time(), at(2025, 6, 30, 23, 59, 58));
  EXPECT_NE(read_all(root("/var/log_main.txt"))
                .find("Command set system time: date -s \"2025-06-30 23:59:58\"\n"),
            std::string::npos);
}

TEST(ClockSeam, DisplayClockOnlyFromAValidClock) {
  test_root root;
  struct tm before = {};
  before.tm_year = 24;
  before.tm_mon = 7;
  time_rtc.set(before);
  {
    // At 2024-12-31 23:59, get_time_system leaves time_rtc as it was set above, but one minute
    // later, in the block below, it overwrites it.
    clock_at c(at(2024, 12, 31, 23, 59, 0));
    get_time_system();
    EXPECT_EQ(time_rtc.get().tm_year, 24);
    EXPECT_EQ(time_rtc.get().tm_mon, 7);
  }
  {
    clock_at c(at(2025, 1, 1, 0, 0, 0));
    get_time_system();
    struct tm r = time_rtc.get();
    EXPECT_EQ(r.tm_year, 25);
    EXPECT_EQ(r.tm_mon, 1);
    EXPECT_EQ(r.tm_mday, 1);
  }
}

// Day 28 of February rolls to 1 in 2025 but to 29 in the leap year 2024.
TEST(ClockSeam, Tomorrow) {
  test_root root;
  struct c {
    time_t now;
    int expect;
  } cases[] = {
      {at(2025, 1, 31, 23, 0, 0), 1},
      {at(2025, 2, 28, 12, 0, 0), 1},
      {at(2024, 2, 28, 12, 0, 0), 29},
      {at(2025, 3, 14, 0, 0, 1), 15},
  };
  for (const auto& k : cases) {
    clock_at c(k.now);
    EXPECT_EQ(get_day_tomorrow(), k.expect);
  }
}
