/*
 * Checks the event log writer. Each call stamps the message with the time_rtc clock and a numeric
 * code, appends it to /var/log_main.txt under the test root and echoes it to stdout. Colour
 * escapes appear only in the console copy. A busy flag in info_log makes the default writer drop a
 * message, and concurrent writers must still produce whole lines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/mdvr_debug.h"
#include "core/variable_mdvr.h"
#include "test_root.h"

namespace {
// Restores time_rtc at scope exit so a test's fixed clock does not leak into later tests.
struct clock_guard {
  struct tm saved = time_rtc.get();
  ~clock_guard() { time_rtc.set(saved); }
};
}  // namespace

TEST(EventLog, LineFormatAndColourOnlyOnConsole) {
  test_root root;
  clock_guard g;
  struct tm t = {};
  // The stamp prints 2000 plus tm_year and tm_mon unchanged, so 25 and 3 appear as 2025 and 03.
  t.tm_year = 25;
  t.tm_mon = 3;
  t.tm_mday = 1;
  t.tm_hour = 8;
  t.tm_min = 5;
  t.tm_sec = 9;
  time_rtc.set(t);
  testing::internal::CaptureStdout();
  // A return of 1 means the line was written; the code 42 is zero-padded to four digits.
  EXPECT_EQ(mdvr_event_log_colour(QOR_COLOR_RED, "Fail to open watchdog!\n", 42), 1);
  std::string console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_all(root("/var/log_main.txt")), "[2025-03-01 08:05:09][0042] Fail to open watchdog!\n");
  EXPECT_EQ(console, "\033[1;31m[2025-03-01 08:05:09][0042] Fail to open watchdog!\n\033[0;37m");
}

TEST(EventLog, UnsetClockStampsYear2000AndNoNewlineIsAdded) {
  test_root root;
  clock_guard g;
  // An all-zero clock stamps 2000-00-00. A code wider than four digits keeps all its digits, and a
  // message without a newline is not ended, so both parts share one line.
  time_rtc.set(tm{});
  testing::internal::CaptureStdout();
  mdvr_event_log("part one, ", 7);
  mdvr_event_log("part two\n", 12345);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_all(root("/var/log_main.txt")),
            "[2000-00-00 00:00:00][0007] part one, [2000-00-00 00:00:00][12345] part two\n");
}

TEST(EventLog, LongestMessageIsWrittenWhole) {
  test_root root;
  // QOR_LOG_MSG_SIZE - 2 plus the newline is 10239 characters, one less than the buffer size,
  // which is the longest message that fits.
  std::string msg(QOR_LOG_MSG_SIZE - 2, 'a');
  msg += "\n";  // 10239 characters
  ASSERT_EQ(msg.size(), 10239u);
  testing::internal::CaptureStdout();
  qor_log(nullptr, 1, "%s", msg.c_str());
  testing::internal::GetCapturedStdout();
  std::string file = read_all(root("/var/log_main.txt"));
  ASSERT_GE(file.size(), msg.size());
  EXPECT_EQ(file.substr(file.size() - msg.size()), msg);
}

TEST(EventLog, BusyLoggerDropsTheMessage) {
  test_root root;
  // While the flag is set the call returns 0 and writes nothing.
  info_log.key_write_log = 1;  // another thread is writing
  EXPECT_EQ(mdvr_event_log("lost\n", 1), 0);
  info_log.key_write_log = 0;
  EXPECT_EQ(read_all(root("/var/log_main.txt")), "");
  testing::internal::CaptureStdout();
  EXPECT_EQ(mdvr_event_log("kept\n", 2), 1);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(read_all(root("/var/log_main.txt")).find("kept\n"), std::string::npos);
}

TEST(EventLog, ConcurrentWritersNeverInterleave) {
  test_root root;
  testing::internal::CaptureStdout();
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i, &written] {
      // The writer returns 1 only for an accepted message, so written counts exactly the lines
      // that should appear; dropped messages add 0.
      for (int k = 0; k < 200; ++k) written += QLOG_GREEN("thread %d message %d\n", i, k);
    });
  for (auto& t : threads) t.join();
  testing::internal::GetCapturedStdout();
  std::istringstream in(read_all(root("/var/log_main.txt")));
  std::regex line(R"(\[20\d\d-\d\d-\d\d \d\d:\d\d:\d\d\]\[\d{4}\] thread \d message \d+)");
  int lines = 0;
  for (std::string l; std::getline(in, l); ++lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_EQ(lines, written.load());  // every accepted message is one whole line
  EXPECT_GT(lines, 0);
}

TEST(EventLog, WithPathAppendsWithoutTheBusyFlag) {
  test_root root;
  info_log.key_write_log = 1;
  std::string p = root("/var/log_ssd.txt");
  // Writing to an explicit path ignores the busy flag.
  mdvr_event_log_with_path(p.c_str(), "from display\n", 3);
  info_log.key_write_log = 0;
  EXPECT_NE(read_all(p).find("][0003] from display\n"), std::string::npos);
}
