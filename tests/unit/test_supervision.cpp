/*
 * Tests the supervision loop one tick at a time: watchdog feeding, restart and reboot requests
 * that save the RAM log into the card's day folder, the one-time start announcement while the
 * clock is valid, and overlay reloads through replaceable hooks. The fixture resets the shared
 * globals, the clock and the watchdog file before each test and captures the console. Results are
 * read back from files under the test root: the RAM log, the day folder's log and the record of
 * commands that were run.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "core/folder_function.h"
#include "core/log_storage.h"
#include "core/supervision.h"
#include "core/variable_mdvr.h"
#include "test_root.h"

namespace {

struct supervision_fixture : ::testing::Test {
  test_root root;
  // Taken when the fixture is built, before SetUp moves the clock, so TearDown can restore it.
  struct tm saved = time_rtc.get();
  void SetUp() override {
    info_power.reboot = 0;
    info_power.reset_app = 0;
    info_power.time_updated = 0;
    info_osd.osd_status = 0;
    struct tm t = {};
    // Year 25 counts as 2025 here (tm_year 24 is treated as 2024 below), and day 7 selects the
    // day7 log folder that the tests create.
    t.tm_year = 25;
    t.tm_mon = 3;
    t.tm_mday = 7;
    time_rtc.set(t);
    // An empty file stands in for the device, so the test can read back each write that the
    // watchdog code makes to it.
    write_all_text(root("/dev/watchdog"), "");
    testing::internal::CaptureStdout();
  }
  void TearDown() override {
    // One pass without a request ends the reboot a test left behind.
    info_power.reboot = 0;
    info_power.reset_app = 0;
    // With the flag already set, the closing tick does not announce the start again.
    info_power.time_updated = 1;
    supervision_tick(-1);
    // Ends the capture begun in SetUp and discards the console text.
    testing::internal::GetCapturedStdout();
    info_power.time_updated = 0;
    sd_card[0].flag_sd_card_status = 0;
    log_storage_reset();
    time_rtc.set(saved);
    supervision_set_osd_hooks({});
  }
  size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Searching again from p + 1 counts overlapping matches as well.
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  std::string commands() { return read_all(root("/sim/commands.jsonl")); }
  // Log saving needs both a set clock flag and a usable card.
  void card_usable_with_clock() {
    info_power.time_updated = 1;
    sd_card[0].flag_sd_card_status = 1;
  }
};

}  // namespace

TEST_F(supervision_fixture, WatchdogIsOpenedUnderTheRootAndFed) {
  int fd = supervision_open_watchdog();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(supervision_tick(fd), SUPERVISION_CONTINUE);
  EXPECT_EQ(supervision_tick(fd), SUPERVISION_CONTINUE);
  // The timeout is written once when the device is opened, then one keepalive per tick.
  EXPECT_EQ(read_all(root("/dev/watchdog")), "timeout 60\nkeepalive\nkeepalive\n");
  close(fd);

  remove_path(root("/dev/watchdog").c_str());
  EXPECT_EQ(supervision_open_watchdog(), -1);
  EXPECT_NE(read_all(root("/var/log_main.txt")).find("Fail to open watchdog!\n"),
            std::string::npos);
  // A negative descriptor skips feeding, and the loop still goes on.
  EXPECT_EQ(supervision_tick(-1), SUPERVISION_CONTINUE);  // runs unwatched
}

// When both flags are set, the restart is handled: the tick asks to exit, clears reset_app and
// never runs reboot.
TEST_F(supervision_fixture, RestartWinsOverRebootAndSavesTheLogFirst) {
  creat_folder(root("/customer/storage/log/day7").c_str());
  card_usable_with_clock();
  write_all_text(root("/var/log_main.txt"), "earlier lines\n");
  info_power.reset_app = 1;
  info_power.reboot = 1;
  EXPECT_EQ(supervision_tick(-1), SUPERVISION_EXIT);
  EXPECT_EQ(info_power.reset_app, 0);
  std::string saved_log = read_all(root("/customer/storage/log/day7/log_main.txt"));
  EXPECT_EQ(saved_log.rfind("earlier lines\n", 0), 0u);
  EXPECT_NE(saved_log.find("Reset App!\n"), std::string::npos);
  EXPECT_EQ(commands().find("reboot"), std::string::npos);
  // The saved lines left the RAM log: the next start's flush does not copy them again.
  EXPECT_FALSE(exists(root("/var/log_main.txt")));
  log_storage_flush(log_flush_input_now());
  EXPECT_EQ(read_all(root("/customer/storage/log/day7/log_main.txt")), saved_log);
}

// The reboot flag stays set, so the command is issued on every tick, but the log is copied only on
// the first tick of a request.
TEST_F(supervision_fixture, RebootRunsEverySecondButSavesTheLogOnce) {
  creat_folder(root("/customer/storage/log/day7").c_str());
  card_usable_with_clock();
  info_power.reboot = 1;
  EXPECT_EQ(supervision_tick(-1), SUPERVISION_CONTINUE);
  EXPECT_EQ(supervision_tick(-1), SUPERVISION_CONTINUE);
  EXPECT_EQ(count(commands(), "\"argv\": [\"reboot\"]"), 2u);
  EXPECT_EQ(info_power.reboot, 1);
  EXPECT_EQ(count(read_all(root("/customer/storage/log/day7/log_main.txt")), "Reboot!\n"), 1u);
  EXPECT_EQ(count(read_all(root("/var/log_main.txt")), "Reboot!\n"), 1u);

  // A new request saves again, once.
  info_power.reboot = 0;
  // A tick without the request resets the once-per-request copy.
  supervision_tick(-1);
  info_power.reboot = 1;
  supervision_tick(-1);
  supervision_tick(-1);
  EXPECT_EQ(count(read_all(root("/customer/storage/log/day7/log_main.txt")), "Reboot!\n"), 3u);
}

// Without the day folder the append fails, but the reboot still runs and the failure is written to
// the RAM log.
TEST_F(supervision_fixture, RebootWithoutTheDayFolderSaysTheAppendFailed) {
  card_usable_with_clock();
  info_power.reboot = 1;
  supervision_tick(-1);
  EXPECT_EQ(count(commands(), "\"argv\": [\"reboot\"]"), 1u);
  std::string log = read_all(root("/var/log_main.txt"));
  EXPECT_NE(log.find("Append file " + root("/var/log_main.txt") + " to " +
                     root("/customer/storage/log/day7/log_main.txt") + " error\n"),
            std::string::npos);
}

TEST_F(supervision_fixture, RestartWithoutRamLogAppendsNothing) {
  card_usable_with_clock();
  const std::string day = root("/customer/storage/log/day7");
  creat_folder(day.c_str());
  write_all_text(day + "/log_main.txt", "earlier line\n");
  // No RAM log can be written ("Reset App!" only reaches the console).
  remove_path(root("/var").c_str());
  info_power.reset_app = 1;
  EXPECT_EQ(supervision_tick(-1), SUPERVISION_EXIT);
  std::string console = testing::internal::GetCapturedStdout();
  // Restarts the capture so that TearDown's read still has a capture to end.
  testing::internal::CaptureStdout();
  EXPECT_NE(console.find("Reset App!"), std::string::npos) << console;
  EXPECT_EQ(console.find("Append file"), std::string::npos) << console;
  EXPECT_EQ(read_all(day + "/log_main.txt"), "earlier line\n");
  for (const char* name : {"/log_ssd.txt", "/log_mng.txt"}) EXPECT_FALSE(exists(day + name)) << name;
  EXPECT_FALSE(exists(root("/var")));
  creat_folder(root("/var").c_str());
}

TEST_F(supervision_fixture, StartAnnouncedOnceWhileTheClockIsValid) {
  std::snprintf(data_config.seri, sizeof data_config.seri, "QOR2-A-730219846501");
  // The leading slash does not appear in the logged firmware version.
  std::snprintf(data_config.firm_cam, sizeof data_config.firm_cam, "/QOR_SSR_3.3.5_37");
  // Six device ID bytes; the log is expected to show them as twelve hex digits.
  const char id[6] = {0x73, 0x02, 0x19, static_cast<char>(0x84), 0x65, 0x01};
  std::memcpy(data_config.sim_device, id, 6);

  // Three ticks with a valid clock must produce one announcement, which also sets time_updated.
  for (int i = 0; i < 3; ++i) supervision_tick(-1);
  std::string log = read_all(root("/var/log_main.txt"));
  EXPECT_EQ(count(log, "Start App!\n"), 1u);
  EXPECT_NE(log.find("ID JT808: 730219846501\n"), std::string::npos);
  EXPECT_NE(log.find("Firmware version: QOR_SSR_3.3.5_37\n"), std::string::npos);
  EXPECT_NE(log.find("Seri: QOR2-A-730219846501\n"), std::string::npos);
  EXPECT_EQ(info_power.time_updated, 1);
  // The loopback link is brought up once, together with the announcement.
  EXPECT_EQ(count(commands(), "\"argv\": [\"ip\", \"link\", \"set\", \"lo\", \"up\"]"), 1u);

  // A clock back in 2024 clears the flag; a valid clock announces again, once.
  struct tm old = {};
  old.tm_year = 24;
  time_rtc.set(old);
  supervision_tick(-1);
  EXPECT_EQ(info_power.time_updated, 0);
  struct tm t = {};
  t.tm_year = 25;
  time_rtc.set(t);
  supervision_tick(-1);
  supervision_tick(-1);
  EXPECT_EQ(count(read_all(root("/var/log_main.txt")), "Start App!\n"), 2u);
}

TEST_F(supervision_fixture, NoAnnouncementBefore2025) {
  struct tm old = {};
  old.tm_year = 24;
  old.tm_mon = 12;
  time_rtc.set(old);
  supervision_tick(-1);
  EXPECT_EQ(read_all(root("/var/log_main.txt")).find("Start App!"), std::string::npos);
  EXPECT_EQ(info_power.time_updated, 0);
}

namespace {
// Call counters for the fake hooks; g_init_result decides what the fake init returns.
int g_inits = 0, g_deinits = 0, g_init_result = 0;
int fake_init() {
  ++g_inits;
  return g_init_result;
}
int fake_deinit() {
  ++g_deinits;
  return 0;
}
}  // namespace

// Status 1 asks for a reload: every tick runs deinit and then init, logging "Reload OSD", until
// init returns 0. Two failed ticks plus one successful tick give 3 inits and 3 log lines, and
// status 2 stops further reloads.
TEST_F(supervision_fixture, OverlayIsReinitialisedUntilItSucceeds) {
  supervision_set_osd_hooks({fake_init, fake_deinit});
  g_inits = g_deinits = 0;
  g_init_result = -1;
  info_osd.osd_status = 1;
  supervision_tick(-1);
  supervision_tick(-1);
  EXPECT_EQ(g_inits, 2);
  EXPECT_EQ(g_deinits, 2);
  EXPECT_EQ(info_osd.osd_status, 1);
  g_init_result = 0;
  supervision_tick(-1);
  supervision_tick(-1);
  EXPECT_EQ(g_inits, 3);
  EXPECT_EQ(info_osd.osd_status, 2);
  EXPECT_EQ(count(read_all(root("/var/log_main.txt")), "Reload OSD\n"), 3u);
}
