/*
 * Tests the log store: flushing the RAM logs into the card's folder for the day and into the open
 * session's log, dropping them when the clock or card cannot be used, picking up a leftover of an
 * interrupted flush, keeping each line once while other threads log, emptying a day folder on
 * rotation, and reading memory figures. Every test runs in a fixture that sets the RTC, resets the
 * store's state before and after, creates the folder of day 7 and captures stdout. Each flush
 * takes a `log_flush_input` that says whether the clock and card are usable, which day it is and
 * which session is open. The store remembers the last open session between flushes, so the order
 * of flushes within a test matters.
 */
#include "core/log_storage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/folder_function.h"
#include "core/mdvr_debug.h"
#include "core/variable_mdvr.h"
#include "test_root.h"

namespace {

struct log_storage_fixture : ::testing::Test {
  test_root root;
  // Taken when the fixture is built, before SetUp changes the RTC, so TearDown can put the host's
  // value back.
  struct tm saved = time_rtc.get();
  void SetUp() override {
    struct tm t = {};
    // struct tm counts months from 0, so tm_mon 4 is the fifth month; tm_mday 7 is the day that
    // day7() and usable() use.
    t.tm_year = 25;
    t.tm_mon = 4;
    t.tm_mday = 7;
    time_rtc.set(t);
    log_storage_reset();
    // Only day 7 gets a folder: the failed-append test depends on day 9 having none.
    creat_folder(day7().c_str());
    // Balanced by GetCapturedStdout in TearDown; a second capture left open would break the next
    // test's capture.
    testing::internal::CaptureStdout();
  }
  void TearDown() override {
    testing::internal::GetCapturedStdout();
    log_storage_reset();
    time_rtc.set(saved);
  }
  std::string day7() { return root("/customer/storage/log/day7"); }
  // With session_open the login date, student code and session id lead to
  // …/qor/2025/4/7/HV001/S42/HV001_S42.txt, as the first test checks.
  static log_flush_input usable(bool session_open = false) {
    log_flush_input in;
    in.clock_valid = true;
    in.card_usable = true;
    in.day = 7;
    in.session_open = session_open;
    if (session_open) {
      in.login_date = "2025-04-07T08:30:00";
      in.student_code = "HV001";
      in.session_id = "S42";
    }
    return in;
  }
  // read_all yields empty text for a missing file, so the first call creates the RAM log and later
  // calls append to it.
  void ram(const char* fixed, const std::string& text) {
    write_all_text(root(fixed), read_all(root(fixed)) + text);
  }
};

}  // namespace

TEST_F(log_storage_fixture, FlushCopiesToTheDayFolderAndTheSessionLogThenRemoves) {
  const std::string session_dir = root("/customer/storage/qor/2025/4/7/HV001/S42");
  const std::string session_log = session_dir + "/HV001_S42.txt";
  creat_folder(session_dir.c_str());
  std::string path;
  // Date parts come from the login text without leading zeros: "2025-04-07" becomes 2025/4/7.
  ASSERT_TRUE(log_storage_session_log_path("2025-04-07T08:30:00", "HV001", "S42", &path));
  EXPECT_EQ(path, session_log);

  ram(LOG_MAIN_PATH, "main 1\n");
  ram(LOG_SSD_PATH, "ssd 1\n");
  ram(LOG_MNG_PATH, "mng 1\n");
  log_storage_flush(usable(true));
  EXPECT_EQ(read_all(day7() + "/log_main.txt"), "main 1\n");
  EXPECT_EQ(read_all(day7() + "/log_ssd.txt"), "ssd 1\n");
  EXPECT_EQ(read_all(day7() + "/log_mng.txt"), "mng 1\n");
  // The session log takes the main and ssd lines but not the mng line.
  EXPECT_EQ(read_all(session_log), "main 1\nssd 1\n");
  for (const char* f : {LOG_MAIN_PATH, LOG_SSD_PATH, LOG_MNG_PATH})
    EXPECT_FALSE(exists(root(f))) << f;

  // The session closed since: its last lines still go to its log, once.
  ram(LOG_MAIN_PATH, "main 2\n");
  // The session that was open on the last flush still receives this flush's lines, once; the flush
  // at 519 adds nothing to it.
  log_storage_flush(usable(false));
  EXPECT_EQ(read_all(session_log), "main 1\nssd 1\nmain 2\n");
  ram(LOG_MAIN_PATH, "main 3\n");
  log_storage_flush(usable(false));
  EXPECT_EQ(read_all(session_log), "main 1\nssd 1\nmain 2\n");
  // The day file gets every flush whether or not a session is open.
  EXPECT_EQ(read_all(day7() + "/log_main.txt"), "main 1\nmain 2\nmain 3\n");
}

TEST_F(log_storage_fixture, WithoutClockOrCardTheRamLogsAreDiscarded) {
  struct row {
    const char* name;
    bool clock, card;
  } rows[] = {{"clock not set", false, true}, {"no usable card", true, false}};
  for (const row& r : rows) {
    ram(LOG_MAIN_PATH, "lost\n");
    ram(LOG_SSD_PATH, "lost\n");
    log_flush_input in = usable();
    in.clock_valid = r.clock;
    in.card_usable = r.card;
    // Both cases still remove the RAM files: nothing is copied and nothing is kept.
    log_storage_flush(in);
    EXPECT_FALSE(exists(root(LOG_MAIN_PATH))) << r.name;
    EXPECT_FALSE(exists(root(LOG_SSD_PATH))) << r.name;
    EXPECT_FALSE(exists(day7() + "/log_main.txt")) << r.name;
  }
}

TEST_F(log_storage_fixture, FailedAppendIsLoggedAndTheRamFileStillRemoved) {
  ram(LOG_MAIN_PATH, "line\n");
  log_flush_input in = usable();
  // The day 9 folder does not exist, so the append into it fails.
  in.day = 9;  // no folder of day 9 on the card
  log_storage_flush(in);
  // The error line went to the fresh RAM log; the copied line did not come back.
  std::string log = read_all(root(LOG_MAIN_PATH));
  EXPECT_NE(log.find("Append file " + root(LOG_MAIN_PATH) + " to " +
                     root("/customer/storage/log/day9/log_main.txt") + " error\n"),
            std::string::npos);
  // The RAM file is removed anyway, and its line is not written back into the new RAM log.
  EXPECT_EQ(log.find("line\n"), std::string::npos);
}

TEST_F(log_storage_fixture, LeftoverOfAnInterruptedFlushIsCopiedFirst) {
  // A ".flush" file is what a flush left before it ended; the next flush copies only that, and
  // "after" waits for the flush at 560.
  write_all_text(root(LOG_MAIN_PATH) + ".flush", "before the crash\n");
  ram(LOG_MAIN_PATH, "after\n");
  log_storage_flush(usable());
  EXPECT_EQ(read_all(day7() + "/log_main.txt"), "before the crash\n");
  log_storage_flush(usable());
  EXPECT_EQ(read_all(day7() + "/log_main.txt"), "before the crash\nafter\n");
}

// Lines logged while the flush copies are neither lost nor copied twice.
TEST_F(log_storage_fixture, FlushUnderConcurrentLoggingKeepsEveryLineOnce) {
  // Each logger writes at least kLines lines and keeps going until the main thread has run
  // kFlushes flushes.
  constexpr int kThreads = 4, kLines = 1500, kFlushes = 8;
  std::atomic<int> running{kThreads};
  std::atomic<int> flushes{0};
  std::vector<std::vector<int>> written(kThreads);
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([t, &written, &running, &flushes] {
      char msg[64];
      // Keep logging until several flushes ran in between, however slow the machine.
      for (int i = 0; i < kLines || flushes.load() < kFlushes; ++i) {
        std::snprintf(msg, sizeof msg, "T%d L%d\n", t, i);
        // Dropped on contention by design: only the written ones count.
        if (mdvr_event_log(msg, 1) == 1) written[t].push_back(i);
      }
      running.fetch_sub(1);
    });
  }
  // Flushes run back to back on this thread for as long as any logger is still writing.
  while (running.load() > 0) {
    log_storage_flush(usable());
    flushes.fetch_add(1);
  }
  for (auto& th : loggers) th.join();
  // Picks up the lines written after the last flush of the loop.
  log_storage_flush(usable());

  std::map<std::string, int> seen;
  std::istringstream in(read_all(day7() + "/log_main.txt"));
  std::string line;
  while (std::getline(in, line)) {
    // The text after "] " is the logged message, e.g. "T2 L17"; p + 2 skips the bracket and the
    // space.
    size_t p = line.find("] T");
    ASSERT_NE(p, std::string::npos) << line;
    ++seen[line.substr(p + 2)];
  }
  size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i : written[t]) {
      std::string key = "T" + std::to_string(t) + " L" + std::to_string(i);
      EXPECT_EQ(seen[key], 1) << key;
    }
    total += written[t].size();
  }
  // Duplicates already fail at 602; equal sizes also mean no line appears that was never reported
  // written.
  EXPECT_EQ(seen.size(), total);
  EXPECT_GE(flushes.load(), kFlushes);
  EXPECT_FALSE(exists(root(LOG_MAIN_PATH)));
}

TEST_F(log_storage_fixture, RotationEmptiesTomorrowsFolderOnlyWithAValidClock) {
  const std::string day15 = root("/customer/storage/log/day15");
  creat_folder(day15.c_str());
  for (const char* f : {"/log_main.txt", "/log_ssd.txt", "/log_mng.txt", "/notes.txt"})
    write_all_text(day15 + f, "x");

  // With no valid clock, rotation returns -1 and deletes nothing.
  EXPECT_EQ(log_storage_rotate_day_folder(false, 15), -1);
  EXPECT_TRUE(exists(day15 + "/log_main.txt"));

  // 3 counts the log files removed; notes.txt stays because only names starting with "log" match.
  EXPECT_EQ(log_storage_rotate_day_folder(true, 15), 3);
  EXPECT_FALSE(exists(day15 + "/log_main.txt"));
  EXPECT_FALSE(exists(day15 + "/log_ssd.txt"));
  EXPECT_FALSE(exists(day15 + "/log_mng.txt"));
  EXPECT_TRUE(exists(day15 + "/notes.txt"));
  EXPECT_NE(read_all(root(LOG_MAIN_PATH)).find("Xóa file: rm -f " + day15 + "/log*\n"),
            std::string::npos);
}

// Keeps MemTotal, MemAvailable and Dirty from the first file and Name and VmRSS from the second,
// lines unchanged and in file order; all other lines are dropped.
TEST_F(log_storage_fixture, MemoryFiguresAreTheChosenLinesOfTheProcFiles) {
  write_all_text(
      root("/meminfo"),
      "MemTotal:         123456 kB\nMemFree:           1000 kB\n"
      "MemAvailable:      98765 kB\nBuffers:            10 kB\nDirty:                12 kB\n");
  write_all_text(root("/status"),
                 "Name:\tQOR_SSR\nUmask:\t0022\nState:\tS (sleeping)\nVmPeak:\t  9999 kB\n"
                 "VmRSS:\t   4321 kB\nThreads:\t20\n");
  EXPECT_EQ(
      log_storage_memory_figures(root("/meminfo").c_str(), root("/status").c_str()),
      "MemTotal:         123456 kB\nMemAvailable:      98765 kB\nDirty:                12 kB\n"
      "Name:\tQOR_SSR\nVmRSS:\t   4321 kB\n");
}

// With no paths given, it reads this process's own figures and writes them under a heading in the
// main RAM log.
TEST_F(log_storage_fixture, RamStatusLogsTheFiguresOfThisProcessWithoutAShell) {
  log_storage_ram_status();
  std::string log = read_all(root(LOG_MAIN_PATH));
  size_t head = log.find("Log trạng thái RAM\n");
  ASSERT_NE(head, std::string::npos);
  for (const char* w : {"\nMemTotal:", "\nMemAvailable:", "\nName:\t", "\nVmRSS:"})
    EXPECT_NE(log.find(w, head), std::string::npos) << w;
  EXPECT_FALSE(exists(root("/sim/commands.jsonl")));  // nothing was run
}
