// Duties of the GNSS/modem thread: stop detection, fake mode, forced stop,
// GNSS time to clock, the modem-information pass counter.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/variable_mdvr.h"
#include "positioning/gps_process.h"
#include "qor_clock.h"
#include "test_root.h"

namespace {

// g is cleared before each test. TearDown sets the qor clock back to host time because the time
// tests move it.
struct gps_fixture : ::testing::Test {
  test_root root;
  GPS_GNSS_ g;
  gps_thread_state st;
  void SetUp() override { gps_info_clear(g); }
  void TearDown() override {
    struct timespec host;
    clock_gettime(CLOCK_REALTIME, &host);
    qor_clock_set(host.tv_sec);
  }
  std::string log() { return read_all(root("/var/log_main.txt")); }
  static size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    // Searching resumes one past each hit, so overlapping occurrences are counted too.
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
  }
};

}  // namespace

TEST_F(gps_fixture, StopAfterThreeSlowReadingsMovingAtOnce) {
  struct step {
    const char* speed;
    int stop;
  };
  // Trace: a stop is set on the third reading in a row below 3.0. "3.0" is not slow and restarts
  // the count. Empty speeds count as slow and stop on the third, "0.0" keeps the stop, and "45.2"
  // clears it at once.
  const step steps[] = {{"2.9", 0}, {"2.9", 0}, {"2.9", 1}, {"3.0", 0}, {"", 0},
                        {"", 0},    {"", 1},    {"0.0", 1}, {"45.2", 0}};
  for (const auto& s : steps) {
    g.speed.set(s.speed);
    gps_stop_detection(st, g);
    EXPECT_EQ(g.vehicle_stop, s.stop) << "speed '" << s.speed << "'";
  }
}

TEST_F(gps_fixture, FakeModeMovesAndCyclesTheSpeed) {
  // The return value is the pause before the next pass, in seconds, as the comment at the forced
  // stop spells out.
  EXPECT_EQ(gps_fake_pass(st, g), 1u);
  EXPECT_EQ(g.status, 1);
  // Single-precision values printed "%f", as the board shows them.
  EXPECT_EQ(g.lat.str(), "21.123455");
  EXPECT_EQ(g.lon.str(), "105.123459");
  EXPECT_EQ(g.speed.str(), "0");
  EXPECT_EQ(g.vehicle_stop, 0);
  gps_fake_pass(st, g);
  EXPECT_EQ(g.speed.str(), "1");
  // Each pass adds 0.00005 to the latitude.
  EXPECT_EQ(g.lat.str(), "21.123505");  // +0.00005 in single precision
  std::vector<std::string> seen;
  // After two passes the speed is "1"; these 125 passes give seen[0] = "2" up to seen[118] =
  // "120", then the speed wraps back to "1".
  for (int i = 0; i < 125; ++i) {
    gps_fake_pass(st, g);
    seen.push_back(g.speed.str());
  }
  // 2 ... 120, then 1 again (never 0 after the start).
  EXPECT_EQ(seen[118], "120");
  EXPECT_EQ(seen[119], "1");
}

TEST_F(gps_fixture, FakeModeForcedStop) {
  gps_fake_pass(st, g);
  // A forced stop pauses longer, clears the flag, blanks the speed and sets vehicle_stop; the next
  // pass moves again.
  g.forceSpeedZero = 1;
  EXPECT_EQ(gps_fake_pass(st, g), 6u);  // 5 s stop pause and the 1 s pass pause
  EXPECT_EQ(g.forceSpeedZero, 0);
  EXPECT_EQ(g.speed.str(), "");
  EXPECT_EQ(g.vehicle_stop, 1);
  gps_fake_pass(st, g);
  EXPECT_EQ(g.vehicle_stop, 0);
  gps_info_clear(g);
  EXPECT_EQ(g.status, 0);
  EXPECT_EQ(g.lat.str(), "");
}

TEST_F(gps_fixture, ForcedStopInRealMode) {
  EXPECT_FALSE(gps_forced_stop(g));
  g.speed.set("30.0");
  g.forceSpeedZero = 1;
  EXPECT_TRUE(gps_forced_stop(g));
  EXPECT_EQ(g.speed.str(), "");
  EXPECT_EQ(g.vehicle_stop, 1);
  EXPECT_EQ(g.forceSpeedZero, 0);
}

TEST_F(gps_fixture, ClockSetOnceFromARegainedFixWhileTheBackendAnswers) {
  // tm_year counts from 1900 and tm_mon from 0, so this is 2025-06-15 17:15:30.
  g.time = {};
  g.time.tm_year = 125;
  g.time.tm_mon = 5;
  g.time.tm_mday = 15;
  g.time.tm_hour = 17;
  g.time.tm_min = 15;
  g.time.tm_sec = 30;
  g.status = 1;
  EXPECT_TRUE(gps_time_duty(st, g, true));
  // The test copies status into prev_status after each call, as the thread does, so later passes
  // do not count as a regained position.
  st.prev_status = g.status;
  struct tm want = g.time;
  // timegm reads the fields as UTC; the clock must be within 5 s of that instant.
  time_t expected = timegm(&want);
  EXPECT_NEAR(static_cast<double>(qor_time_now()), static_cast<double>(expected), 5.0);
  for (int i = 0; i < 5000; ++i) {
    EXPECT_FALSE(gps_time_duty(st, g, true));
    st.prev_status = g.status;
  }
  std::string l = log();
  EXPECT_EQ(count(l, "Có kết nối GPS trở lại\n"), 1u);
  EXPECT_EQ(count(l, "Cập nhật thời gian theo thời gian của GPS\n"), 1u);
  EXPECT_NE(l.find("Cập nhật thời gian RTC"), std::string::npos);
}

TEST_F(gps_fixture, ClockSetAgainEvery3600PassesWithoutBackend) {
  g.time = {};
  g.time.tm_year = 126;
  g.time.tm_mon = 0;
  g.time.tm_mday = 2;
  g.status = 1;
  int sets = 0;
  // Without a backend the clock is set on the first pass, on pass 3601 and on pass 7201, which the
  // 7201 iterations just reach.
  for (int i = 0; i < 3600 * 2 + 1; ++i) {
    sets += gps_time_duty(st, g, false) ? 1 : 0;
    st.prev_status = g.status;
  }
  EXPECT_EQ(sets, 3);  // at the fix, after 3600 passes, after 7200
}

TEST_F(gps_fixture, NoClockFromAYearOutside2025To2030OrWithoutFix) {
  g.time = {};
  // 2024 and then 2031 lie outside 2025..2030, so the clock is not set, yet the log still records
  // the regained connection.
  g.time.tm_year = 124;
  g.status = 1;
  EXPECT_FALSE(gps_time_duty(st, g, false));
  EXPECT_NE(log().find("Có kết nối GPS trở lại"), std::string::npos);
  g.time.tm_year = 131;
  EXPECT_FALSE(gps_time_duty(st, g, false));
  // A fresh state with status 0 has no valid position, so a year in range still sets nothing.
  gps_thread_state fresh;
  g.status = 0;
  g.time.tm_year = 125;
  EXPECT_FALSE(gps_time_duty(fresh, g, false));
}

TEST_F(gps_fixture, ModemInformationOnPass16AndEvery15th) {
  std::vector<int> due;
  // The first pass that is due is 16, then every 15th after it.
  for (int pass = 1; pass <= 50; ++pass)
    if (gps_info_due(st)) due.push_back(pass);
  EXPECT_EQ(due, (std::vector<int>{16, 31, 46}));
}

// A modem that stops answering: after 5 silent passes the fix is invalid (a
// frozen position never goes out as valid), after 10 the port is due to be
// opened again; one answer starts the count anew.
TEST_F(gps_fixture, SilentModemInvalidatesTheFixThenIsReopened) {
  g.status = 1;
  g.lat.set("21.0285000");
  // Passes 1 to 4 without an answer leave the status as it is; pass 5 invalidates it, and pass 10
  // marks the modem lost.
  for (int pass = 1; pass <= 4; ++pass) gps_answer_duty(st, g, false);
  EXPECT_EQ(g.status, 1);
  gps_answer_duty(st, g, false);
  EXPECT_EQ(g.status, 0);
  EXPECT_FALSE(gps_modem_lost(st));
  for (int pass = 6; pass <= 9; ++pass) gps_answer_duty(st, g, false);
  EXPECT_FALSE(gps_modem_lost(st));
  gps_answer_duty(st, g, false);
  EXPECT_TRUE(gps_modem_lost(st));
  EXPECT_EQ(count(log(), "Modem không trả lời, vị trí GPS không còn hợp lệ\n"), 1u);
  // A single answer clears both the silent count and the lost state.
  gps_answer_duty(st, g, true);
  EXPECT_FALSE(gps_modem_lost(st));
  EXPECT_EQ(st.silent_passes, 0);
}
