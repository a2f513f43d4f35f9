// Supervision timers: the verification cycle's check points and close, the
// restart recovery, the GNSS tick, the device status, reachability by ping
// (the sim/bin stand-in), the data rate, the housekeeping periods, and the real
// one-second thread run through the stepped clock.
#include "session/timer_process.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/file_function.h"
#include "core/folder_function.h"
#include "core/sql_info_device.h"
#include "core/variable_mdvr.h"
#include "qor_clock.h"
#include "qor_clock_sim.h"
#include "rabbitmq_test_util.h"
#include "session/backend_client.h"
#include "session/data_storage.h"
#include "session/rider_session.h"
#include "session/session_paths.h"
#include "session/user_login.h"
#include "sim_backend.h"
#include "telemetry/rabbitmq_publish.h"
#include "test_root.h"
#include "test_paths.h"

namespace {

// Messages of the event log lines written since `from` (stamp and tag cut off).
std::vector<std::string> log_messages(const test_root& root, size_t* from) {
  std::string all = read_all(root("/var/log_main.txt"));
  std::vector<std::string> out;
  size_t pos = *from;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(pos, end - pos);
    size_t tag = line.find("] ", line.find("]["));
    out.push_back(tag == std::string::npos ? line : line.substr(tag + 2));
    pos = end + 1;
  }
  *from = all.size();
  return out;
}

std::string picture(char fill, size_t n) {
  return std::string(n, fill);
}

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zero_fill(http_info.auth_status);
    zero_fill(http_info.data_transmission_status);
    auto& w = http_info.warning_status.type;
    for (auto* i : {&w.recognizing, &w.recognition_success, &w.recognition_failed}) zero_fill(*i);
    zero_fill(rabbitmq_info.gps);
    zero_fill(rabbitmq_info.auth);
    http_info.fetch_rider_session.session_created = 0;
    http_info.device_status.server = 0;
    http_info.device_status.networkDownloadSpeed = 0;
    http_info.device_status.networkUploadSpeed = 0;
    get_device_config.threshRecog.set("30");
    http_info.auth_status.recognitionCurrentValue = 42;
    creat_folder(root("/customer/Desktop/qor/current_session").c_str());
    write_all_text(root("/tmp/auth_success.jpg"), picture('S', 2000));
    write_all_text(root("/tmp/auth_error.jpg"), picture('E', 2000));
  }
  void TearDown() override {
    qor_clock_sim_manual(false);
    if (clock_set) {
      struct timespec host;
      clock_gettime(CLOCK_REALTIME, &host);
      qor_clock_set(host.tv_sec);
    }
    http_info.fetch_rider_session.session_created = 0;
    http_info.device_status.server = 0;
    http_info.device_status.networkDownloadSpeed = 0;
    http_info.device_status.networkUploadSpeed = 0;
  }

  void open_session(int t, int first_time) {
    http_info.fetch_rider_session.session_created = 1;
    http_info.auth_status.check_auth_timer = static_cast<uint16_t>(t);
    http_info.auth_status.check_auth_first_time = static_cast<uint8_t>(first_time);
  }

  // Requests raised by the last tick (and cleared for the next).
  std::string requests() {
    auto& w = http_info.warning_status.type;
    std::string r;
    if (w.recognizing.status.exchange(0)) r += "recognizing ";
    if (w.recognition_success.status.exchange(0)) r += "success ";
    if (w.recognition_failed.status.exchange(0)) r += "failed ";
    return r;
  }

  test_root root;
  size_t log_pos = 0;
  bool clock_set = false;  // the test set the wall clock
};

struct check_row {
  int t;                          // cycle second the tick handles
  bool recognised;                // a recognition before that tick
  std::vector<std::string> logs;  // messages of that tick
  std::string requests;           // requests it raises
  bool again;                     // check-again flag afterwards
};

// A whole 300-second cycle, tick by tick: every second not in the table must
// log nothing and request nothing.
TEST_F(TimerTest, CheckPointsOfOneCycle) {
  const std::vector<check_row> rows = {
      {5,
       false,
       {"Kiểm tra nhận dạng tại thời điểm 5s", "Đang nhận dạng học viên: 42/30"},
       "recognizing ",
       true},
      {35,
       true,
       {"Kiểm tra nhận dạng tại thời điểm 35s", "Nhận dạng thành công: 42/30"},
       "success ",
       false},
      {65, false, {}, "", false},  // recognised at 35: the prompts stop
      {125,
       false,
       {"Kiểm tra nhận dạng tại thời điểm 125s", "Đang nhận dạng học viên: 42/30"},
       "recognizing ",
       true},
      {155,
       false,
       {"Kiểm tra nhận dạng tại thời điểm 155s", "Đang nhận dạng học viên: 42/30"},
       "recognizing ",
       true},
      {185,
       true,
       {"Kiểm tra nhận dạng tại thời điểm 185s", "Nhận dạng thành công: 42/30"},
       "success ",
       false},
      {215, false, {}, "", false},
      {245, false, {"Kiểm tra nhận dạng tại thời điểm 245s"}, "", true},
      {265, false, {"Đang nhận dạng học viên: 42/30"}, "recognizing ", true},
      {275, false, {}, "", true},
      {285, false, {"Đang nhận dạng học viên: 42/30"}, "recognizing ", true},
      {291, true, {"Nhận dạng thành công: 42/30 -> Chốt kết quả"}, "", false},
      {297, true, {}, "", false},
      {300, false, {}, "", false},  // close as a success: no line of its own
  };
  timer_1s_state st;
  st.recovery_armed = false;
  st.again = false;
  open_session(1, 0);
  http_info.auth_status.lastVerifyResult = -1;
  log_messages(root, &log_pos);
  size_t next = 0;
  for (int t = 1; t <= 300; ++t) {
    ASSERT_EQ(http_info.auth_status.check_auth_timer.load(), t);
    const check_row* row = next < rows.size() && rows[next].t == t ? &rows[next++] : nullptr;
    if (row != nullptr && row->recognised) http_info.auth_status.check_auth_success_cnt = 1;
    timer_1s_tick(st);
    std::vector<std::string> logs = log_messages(root, &log_pos);
    std::string req = requests();
    if (row == nullptr) {
      EXPECT_TRUE(logs.empty()) << "t=" << t << ": " << (logs.empty() ? "" : logs[0]);
      EXPECT_EQ(req, "") << "t=" << t;
      continue;
    }
    EXPECT_EQ(logs, row->logs) << "t=" << t;
    EXPECT_EQ(req, row->requests) << "t=" << t;
    if (t < 300) {
      EXPECT_EQ(st.again, row->again) << "t=" << t;
    }
  }
  ASSERT_EQ(next, rows.size());
  // The close: success, counters, the record requested, the cycle restarted.
  const auto& a = http_info.auth_status;
  EXPECT_EQ(a.lastVerifyResult.load(), 1);
  EXPECT_EQ(a.totalVerifyCounter.load(), 1u);
  EXPECT_EQ(a.successVerifyCounter.load(), 1u);
  EXPECT_EQ(rabbitmq_info.auth.call_api.load(), 1);
  EXPECT_EQ(http_info.data_transmission_status.lastTimeVerify.load(), qor_time_now());
  EXPECT_EQ(a.check_auth_timer.load(), 1);
  EXPECT_FALSE(st.cycle_success);
  EXPECT_EQ(read_all(root("/tmp/auth.jpg")), picture('S', 2000));
  EXPECT_EQ(read_all(root("/customer/Desktop/qor/current_session/auth.jpg")), picture('S', 2000));
}

// A cycle without a recognition in its last 54 seconds closes as a failure
// with the latest analysed frame, whatever was recognised earlier.
TEST_F(TimerTest, CloseAsFailureWithTheAnalysedFrame) {
  timer_1s_state st;
  st.recovery_armed = false;
  open_session(35, 0);
  http_info.auth_status.check_auth_success_cnt = 1;
  for (int t = 35; t <= 299; ++t) timer_1s_tick(st);
  requests();
  log_messages(root, &log_pos);
  timer_1s_tick(st);  // t = 300
  EXPECT_EQ(log_messages(root, &log_pos),
            std::vector<std::string>{"Nhận dạng thất bại: 42/30 -> Chốt kết quả"});
  EXPECT_EQ(requests(), "failed ");
  EXPECT_EQ(http_info.auth_status.lastVerifyResult.load(), 0);
  EXPECT_EQ(http_info.auth_status.successVerifyCounter.load(), 0u);
  EXPECT_EQ(http_info.auth_status.totalVerifyCounter.load(), 1u);
  EXPECT_EQ(rabbitmq_info.auth.call_api.load(), 1);
  EXPECT_EQ(read_all(root("/tmp/auth.jpg")), picture('E', 2000));
}

// No usable picture (missing, or 1024 bytes and less): the record is still
// requested, and no earlier cycle's /tmp/auth.jpg is left to go with it.
TEST_F(TimerTest, CloseWithoutAPictureLeavesNoEarlierPhoto) {
  for (size_t size : {size_t{0}, size_t{1024}}) {
    SCOPED_TRACE(size);
    write_all_text(root("/tmp/auth.jpg"), picture('O', 5000));  // an earlier cycle's
    if (size == 0)
      std::remove(root("/tmp/auth_error.jpg").c_str());
    else
      write_all_text(root("/tmp/auth_error.jpg"), picture('E', size));
    timer_1s_state st;
    st.recovery_armed = false;
    open_session(300, 0);
    rabbitmq_info.auth.call_api = 0;
    timer_1s_tick(st);
    EXPECT_EQ(rabbitmq_info.auth.call_api.load(), 1);
    EXPECT_EQ(http_info.auth_status.lastVerifyResult.load(), 0);
    EXPECT_FALSE(exists(root("/tmp/auth.jpg")));
    EXPECT_FALSE(exists(root("/tmp/auth.jpg.tmp")));
  }
}

// Opening sets 290 with the first-check flag: the verdict comes at 300 from
// the recognitions between 290 and 295 (the count is cleared at 290).
TEST_F(TimerTest, FirstCheckOfASession) {
  struct first_case {
    bool before_290, after_290;
    std::vector<std::string> logs_295;
    int verdict;
  };
  const first_case cases[] = {
      {true, false, {"Lần đầu kiểm tra nhận dạng tại thời điểm 295s"}, 0},
      {false,
       true,
       {"Lần đầu kiểm tra nhận dạng tại thời điểm 295s", "Nhận dạng thành công lần đầu: 42/30"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verdict);
    zero_fill(http_info.auth_status);
    http_info.auth_status.recognitionCurrentValue = 42;
    timer_1s_state st;  // a fresh process: recovery armed, but the flag is set
    open_session(290, 1);
    if (c.before_290) http_info.auth_status.check_auth_success_cnt = 4;
    timer_1s_tick(st);  // 290
    if (c.after_290) http_info.auth_status.check_auth_success_cnt = 1;
    for (int t = 291; t <= 294; ++t) timer_1s_tick(st);
    log_messages(root, &log_pos);
    timer_1s_tick(st);  // 295
    EXPECT_EQ(log_messages(root, &log_pos), c.logs_295);
    EXPECT_EQ(http_info.auth_status.check_auth_first_time.load(), 0);
    for (int t = 296; t <= 300; ++t) timer_1s_tick(st);
    EXPECT_EQ(http_info.auth_status.lastVerifyResult.load(), c.verdict);
    EXPECT_EQ(http_info.auth_status.totalVerifyCounter.load(), 1u);
    EXPECT_EQ(http_info.auth_status.check_auth_timer.load(), 1);
  }
}

// A resumed session whose cycle time is late restarts at 290 with a first
// check, once per process life.
TEST_F(TimerTest, RestartRecovery) {
  timer_1s_state st;
  open_session(400, 0);
  http_info.auth_status.totalVerifyCounter = 7;
  log_messages(root, &log_pos);
  timer_1s_tick(st);
  EXPECT_EQ(log_messages(root, &log_pos),
            std::vector<std::string>{
                "App bị reset tại thời điểm 400s của chu kỳ nhận dạng -> Nhận dạng lại lần đầu"});
  EXPECT_EQ(http_info.auth_status.totalVerifyCounter.load(), 8u);
  EXPECT_EQ(http_info.auth_status.check_auth_timer.load(), 291);
  EXPECT_EQ(http_info.auth_status.check_auth_first_time.load(), 1);
  for (int t = 291; t <= 294; ++t) timer_1s_tick(st);
  timer_1s_tick(st);
  EXPECT_EQ(log_messages(root, &log_pos),
            std::vector<std::string>{"Lần đầu kiểm tra nhận dạng tại thời điểm 295s"});

  // Never a second time in the same process life.
  open_session(250, 0);
  timer_1s_tick(st);
  EXPECT_TRUE(log_messages(root, &log_pos).empty());
  EXPECT_EQ(http_info.auth_status.check_auth_timer.load(), 251);

  // A first session tick early in the cycle disables it as well.
  timer_1s_state fresh;
  open_session(100, 0);
  timer_1s_tick(fresh);
  http_info.auth_status.check_auth_timer = 250;
  timer_1s_tick(fresh);
  EXPECT_TRUE(log_messages(root, &log_pos).empty());
  EXPECT_EQ(http_info.auth_status.check_auth_timer.load(), 251);
}

// A restored GNSS timer past 10 ticks at once, then every 10 s.
TEST_F(TimerTest, GnssTickAfterARestorePastTen) {
  timer_1s_state st;
  st.recovery_armed = false;
  open_session(1, 0);
  rabbitmq_info.gps.timer = 25;
  std::vector<int> fired;
  for (int tick = 1; tick <= 31; ++tick) {
    timer_1s_tick(st);
    if (rabbitmq_info.gps.call_api.exchange(0) == 1) {
      fired.push_back(tick);
      EXPECT_EQ(http_info.data_transmission_status.lastTimeGps.load(), qor_time_now());
    }
  }
  EXPECT_EQ(fired, (std::vector<int>{1, 11, 21, 31}));
  EXPECT_EQ(rabbitmq_info.gps.timer.load(), 1);

  // Outside a session the tick and the cycle stand still.
  http_info.fetch_rider_session.session_created = 0;
  uint16_t t = http_info.auth_status.check_auth_timer;
  for (int i = 0; i < 15; ++i) timer_1s_tick(st);
  EXPECT_EQ(rabbitmq_info.gps.call_api.load(), 0);
  EXPECT_EQ(rabbitmq_info.gps.timer.load(), 1);
  EXPECT_EQ(http_info.auth_status.check_auth_timer.load(), t);
}

// At an opening or a resume the GNSS requests are put on the session's
// 10-second grid (from its loginDate), the first within 10 s: a record asked
// for on a grid point stays on it whatever the publisher's delay.
TEST_F(TimerTest, GnssTickPhaseFollowsTheSessionGrid) {
  const time_t login = 1741420803;
  for (int late = 0; late < 23; ++late) {
    for (uint16_t left : {0, 4, 10, 25}) {
      const time_t now = login + late;
      rabbitmq_info.gps.timer = left;  // whatever the previous session left
      rabbitmq_info.gps.call_api = 0;
      gps_record_phase(login, now);
      std::vector<time_t> fired;
      for (int j = 1; j <= 25; ++j) {
        gps_record_tick(now + j);
        if (rabbitmq_info.gps.call_api.exchange(0) == 1) fired.push_back(now + j);
      }
      ASSERT_FALSE(fired.empty()) << late;
      EXPECT_GE(fired[0] - now, 1) << late;
      EXPECT_LE(fired[0] - now, 10) << late;
      for (size_t i = 0; i < fired.size(); ++i) {
        EXPECT_EQ((fired[i] - login) % 10, 0) << late << " " << left;
        if (i > 0) {
          EXPECT_EQ(fired[i] - fired[i - 1], 10) << late;
        }
      }
    }
  }
}

// Device status every 6 s from the 2nd tick; the camera shown is the one
// decided at the previous point; a channel other than 1 or 2 means camera 1.
TEST_F(TimerTest, DeviceStatusEverySixTicks) {
  struct cam_case {
    uint8_t channel_use;
    int index;
  };
  for (cam_case c : {cam_case{2, 1}, cam_case{7, 0}, cam_case{0, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.channel_use));
    data_config.feature_info.camera_channel_use = c.channel_use;
    for (auto& ic : img_common_type) {
      ic.camera_plugin = 0;
      ic.valid_frame_len_count = 0;
    }
    http_info.device_status.camera = 0;
    http_info.device_status.gnss = 0;
    gps_info.status = 1;
    sd_card[0].flag_sd_card_status = 2;
    timer_1s_state st;
    img_common_type[c.index].valid_frame_len_count = 20;
    timer_1s_tick(st);
    EXPECT_EQ(http_info.device_status.gnss.load(), 0);  // not yet: first at the 2nd tick
    timer_1s_tick(st);
    EXPECT_EQ(http_info.device_status.gnss.load(), 1);
    EXPECT_EQ(http_info.device_status.storage.load(), 0);
    EXPECT_EQ(http_info.device_status.camera.load(), 0);
    EXPECT_EQ(img_common_type[c.index].camera_plugin.load(), 1);
    EXPECT_EQ(img_common_type[c.index].valid_frame_len_count.load(), 0u);
    sd_card[0].flag_sd_card_status = 1;
    img_common_type[c.index].valid_frame_len_count = 14;  // too few: the camera stopped
    for (int i = 3; i <= 8; ++i) timer_1s_tick(st);
    EXPECT_EQ(http_info.device_status.storage.load(), 1);
    EXPECT_EQ(http_info.device_status.camera.load(), 1);
    for (int i = 9; i <= 14; ++i) timer_1s_tick(st);
    EXPECT_EQ(http_info.device_status.camera.load(), 0);
  }
  data_config.feature_info.camera_channel_use = 0;
  gps_info.status = 0;
  sd_card[0].flag_sd_card_status = 0;
}

// The status is taken at ticks 2, 8, 14, ... and at no other: the fix shown
// is the one of the last such tick.
TEST_F(TimerTest, DeviceStatusTakenAtTheSixSecondPointsOnly) {
  timer_1s_state st;
  http_info.device_status.gnss = 0;
  int shown = 0;
  for (int tick = 1; tick <= 40; ++tick) {
    gps_info.status = static_cast<char>(tick);  // a different reading every second
    timer_1s_tick(st);
    if (tick % 6 == 2) shown = tick;
    EXPECT_EQ(http_info.device_status.gnss.load(), shown) << "tick " << tick;
  }
  gps_info.status = 0;
  http_info.device_status.gnss = 0;
}

// The restart recovery starts at cycle second 210 and counts the whole cycles
// the restored timer already ran past; a pending first check is left alone.
TEST_F(TimerTest, RestartRecoveryFromSecond210) {
  struct row {
    int t, first_time;
    bool recovers;
    uint32_t counted;  // verifications added
    int after;         // cycle second after the tick
  };
  const row rows[] = {
      {209, 0, false, 0, 210}, {210, 0, true, 0, 291}, {299, 0, true, 0, 291},
      {599, 0, true, 1, 291},  {600, 0, true, 2, 291}, {250, 1, false, 0, 251},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.t);
    timer_1s_state st;  // a fresh process
    open_session(r.t, r.first_time);
    http_info.auth_status.totalVerifyCounter = 5;
    log_messages(root, &log_pos);
    timer_1s_tick(st);
    std::vector<std::string> want;
    if (r.recovers) {
      want.push_back("App bị reset tại thời điểm " + std::to_string(r.t) +
                     "s của chu kỳ nhận dạng -> Nhận dạng lại lần đầu");
    }
    EXPECT_EQ(log_messages(root, &log_pos), want);
    EXPECT_EQ(http_info.auth_status.totalVerifyCounter.load(), 5u + r.counted);
    EXPECT_EQ(http_info.auth_status.check_auth_timer.load(), r.after);
    EXPECT_EQ(http_info.auth_status.check_auth_first_time.load(), r.recovers ? 1 : r.first_time);
    requests();
  }
}

// The one-second thread keeps deadlines of its own start plus whole seconds:
// not a millisecond early, and a late wake-up catches the missed ticks up at
// once instead of shifting every later tick.
TEST_F(TimerTest, OneSecondThreadKeepsAbsoluteDeadlines) {
  qor_clock_sim_manual(true);
  const int others = qor_clock_sim_sleepers();
  // Start half-way through a second, so a deadline cut to whole seconds shows.
  qor_clock_sim_advance((1500 - qor_mono_ms() % 1000) % 1000);
  ASSERT_EQ(qor_mono_ms() % 1000, 500);
  open_session(1, 0);
  auto ticks = [] { return http_info.auth_status.check_auth_timer.load() - 1; };
  flag_t stop{0};
  pthread_t th;
  ASSERT_EQ(pthread_create(&th, nullptr, timer_1s_process, &stop), 0);
  ASSERT_TRUE(qor_clock_sim_wait_idle(others + 1));
  EXPECT_EQ(ticks(), 1);  // at the start
  ASSERT_TRUE(qor_clock_sim_step(999, 999, others + 1));
  EXPECT_EQ(ticks(), 1);
  ASSERT_TRUE(qor_clock_sim_step(1, 1, others + 1));
  EXPECT_EQ(ticks(), 2);
  // Woken 2.5 s late: the ticks of seconds 2, 3 and 4 run at once.
  ASSERT_TRUE(qor_clock_sim_step(3500, 3500, others + 1));
  EXPECT_EQ(ticks(), 5);
  ASSERT_TRUE(qor_clock_sim_step(499, 499, others + 1));
  EXPECT_EQ(ticks(), 5);
  ASSERT_TRUE(qor_clock_sim_step(1, 1, others + 1));
  EXPECT_EQ(ticks(), 6);
  stop = 1;
  qor_clock_sim_advance(1000);
  pthread_join(th, nullptr);
  requests();
}

// The round rule: one reply is enough for 1 at once; 0 only after three pings
// in a row without a reply (-1, ping not run, counts as none).
TEST_F(TimerTest, ReachabilityRounds) {
  const int replies[] = {0, 0, 0, 1, 0, 0, 0, 0, 0, -1, 1, -1};
  const int server[] = {0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 1, 1};
  timer_housekeeping_state st;
  http_info.device_status.server = 0;
  for (size_t i = 0; i < std::size(replies); ++i) {
    timer_reachability_step(st, replies[i]);
    EXPECT_EQ(http_info.device_status.server.load(), server[i]) << "ping " << i + 1;
  }
}

TEST_F(TimerTest, BackendHostOfTheBaseUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8000/", "127.0.0.1"},
      {"https://api.example.vn/qor/", "api.example.vn"},
      {"http://user:pw@host.local:81/x?y", "host.local"},
      {"http://[::1]:8000/", "::1"},
      {"backend.lan", "backend.lan"},
      {"", ""},
  };
  for (const auto& c : cases) {
    char host[64];
    timer_backend_host(c.first, host, sizeof host);
    EXPECT_STREQ(host, c.second) << c.first;
  }
}

// Housekeeping passes against the ping and route stand-ins: pings at passes
// 2, 7, 12 ... answered or not through the stand-in's override file;
// configuration at pass 2, routes at pass 6, memory release at pass 31.
TEST_F(TimerTest, HousekeepingPeriodsWithTheStandIns) {
  creat_folder(root("/sim").c_str());
  creat_folder(root("/proc/sys/vm").c_str());
  const std::string cfg = root("/customer/Desktop/get_device_config.db");
  ASSERT_EQ(creat_sql_database(cfg.c_str(), "common"), 0);
  ASSERT_EQ(save_sql_database_row(cfg.c_str(), "common", "threshRecog", "45"), 0);
  write_all_text(root("/sim/route.out"),
                 "Kernel IP routing table\n"
                 "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n"
                 "0.0.0.0         0.0.0.0         0.0.0.0         U     0      0        0 ppp0\n");
  const std::string no_reply =
      "PING 127.0.0.1 (127.0.0.1): 56 data bytes\n\n"
      "1 packets transmitted, 0 packets received, 100% packet loss\n";
  auto pings = [&] {
    std::string log = read_all(root("/sim/commands.jsonl"));
    int n = 0;
    for (size_t p = log.find("\"tool\": \"ping\""); p != std::string::npos;
         p = log.find("\"tool\": \"ping\"", p + 1))
      ++n;
    return n;
  };
  http_info.device_status.gsm = 0;
  timer_housekeeping_state st;
  timer_housekeeping_pass(st);  // 1
  EXPECT_EQ(pings(), 0);
  EXPECT_EQ(get_device_config.threshRecog.str(), "30");
  timer_housekeeping_pass(st);  // 2: reply
  EXPECT_EQ(pings(), 1);
  EXPECT_NE(read_all(root("/sim/commands.jsonl"))
                .find("[\"ping\", \"-c\", \"1\", \"-W\", \"5\", \"127.0.0.1\"]"),
            std::string::npos);
  EXPECT_EQ(http_info.device_status.server.load(), 1);
  EXPECT_EQ(get_device_config.threshRecog.str(), "45");
  write_all_text(root("/sim/ping.out"), no_reply);
  for (int n = 3; n <= 5; ++n) timer_housekeeping_pass(st);
  EXPECT_EQ(http_info.device_status.gsm.load(), 0);
  timer_housekeeping_pass(st);  // 6: routes
  EXPECT_EQ(http_info.device_status.gsm.load(), 1);
  for (int n = 7; n <= 12; ++n) timer_housekeeping_pass(st);  // pings 7, 12: no reply
  EXPECT_EQ(pings(), 3);
  EXPECT_EQ(http_info.device_status.server.load(), 1);         // that round had the reply at 2
  for (int n = 13; n <= 27; ++n) timer_housekeeping_pass(st);  // 17, 22, 27: none
  EXPECT_EQ(pings(), 6);
  EXPECT_EQ(http_info.device_status.server.load(), 0);
  for (int n = 28; n <= 30; ++n) timer_housekeeping_pass(st);
  EXPECT_FALSE(exists(root("/proc/sys/vm/drop_caches")));
  timer_housekeeping_pass(st);  // 31
  EXPECT_EQ(read_all(root("/proc/sys/vm/drop_caches")), "3");
  std::remove(root("/sim/ping.out").c_str());
  get_device_config.threshRecog.set("30");
  http_info.device_status.gsm = 0;
}

// Data rate from the ppp0 counters on the monotonic clock: a wall-clock step
// changes nothing, a counter that went backwards only sets a new base.
TEST_F(TimerTest, DataRateAcrossAClockStepAndACounterReset) {
  creat_folder(root("/sys/class/net/ppp0/statistics").c_str());
  auto counters = [&](uint64_t rx, uint64_t tx) {
    write_all_text(root("/sys/class/net/ppp0/statistics/rx_bytes"), std::to_string(rx) + "\n");
    write_all_text(root("/sys/class/net/ppp0/statistics/tx_bytes"), std::to_string(tx) + "\n");
  };
  auto& ds = http_info.device_status;
  qor_clock_sim_manual(true);
  clock_set = true;
  timer_housekeeping_state st;
  st.pass = 100;  // away from the other duties' passes
  counters(1000000, 500000);
  timer_housekeeping_pass(st);
  EXPECT_EQ(ds.networkDownloadSpeed.load(), 0);  // first sample: nothing to compare
  qor_clock_sim_advance(1000);
  counters(1050000, 520000);
  timer_housekeeping_pass(st);
  EXPECT_EQ(ds.networkDownloadSpeed.load(), 50);
  EXPECT_EQ(ds.networkUploadSpeed.load(), 20);
  // The wall clock goes back an hour: the rate still spans 2 s.
  ASSERT_EQ(qor_clock_set(qor_time_now() - 3600), 0);
  qor_clock_sim_advance(2000);
  counters(1060000, 524000);
  timer_housekeeping_pass(st);
  EXPECT_EQ(ds.networkDownloadSpeed.load(), 5);
  EXPECT_EQ(ds.networkUploadSpeed.load(), 2);
  ASSERT_EQ(qor_clock_set(qor_time_now() + 3600), 0);
  // The link restarted: its counters begin again.
  qor_clock_sim_advance(1000);
  counters(300, 100);
  timer_housekeeping_pass(st);
  EXPECT_EQ(ds.networkDownloadSpeed.load(), 5);
  EXPECT_EQ(ds.networkUploadSpeed.load(), 2);
  qor_clock_sim_advance(1000);
  counters(8300, 3100);
  timer_housekeeping_pass(st);
  EXPECT_EQ(ds.networkDownloadSpeed.load(), 8);
  EXPECT_EQ(ds.networkUploadSpeed.load(), 3);
}

// The real one-second thread over 320 stepped seconds: GNSS records every
// 10 s, the first verdict 10 s after the opening, the next 300 s later.
TEST_F(TimerTest, OneSecondThreadThroughTheSteppedClock) {
  qor_clock_sim_manual(true);
  open_session(290, 1);
  rabbitmq_info.gps.timer = 10;
  flag_t stop{0};
  pthread_t th;
  ASSERT_EQ(pthread_create(&th, nullptr, timer_1s_process, &stop), 0);
  ASSERT_TRUE(qor_clock_sim_wait_idle(1));
  // The first tick ran at the start (t = 290); recognised before 295.
  http_info.auth_status.check_auth_success_cnt = 2;
  std::vector<int> gps, auth;
  std::vector<int> verdicts;
  if (rabbitmq_info.gps.call_api.exchange(0)) gps.push_back(0);
  for (int s = 1; s <= 320; ++s) {
    ASSERT_TRUE(qor_clock_sim_step(1000, 1000, 1)) << "second " << s;
    if (rabbitmq_info.gps.call_api.exchange(0)) gps.push_back(s);
    if (rabbitmq_info.auth.call_api.exchange(0)) {
      auth.push_back(s);
      verdicts.push_back(http_info.auth_status.lastVerifyResult.load());
    }
  }
  stop = 1;
  qor_clock_sim_advance(1000);
  pthread_join(th, nullptr);
  ASSERT_EQ(gps.size(), 33u);
  for (size_t i = 0; i < gps.size(); ++i) EXPECT_EQ(gps[i], static_cast<int>(10 * i));
  EXPECT_EQ(auth, (std::vector<int>{10, 310}));
  EXPECT_EQ(verdicts, (std::vector<int>{1, 0}));
  EXPECT_EQ(http_info.auth_status.totalVerifyCounter.load(), 2u);
  EXPECT_EQ(http_info.auth_status.successVerifyCounter.load(), 1u);
}

// A lesson against the private broker, driven by tests/integration/test_timers.py
// (skipped without QOR_TEST_BROKER_PORT): a session opened through the session
// functions with the backend stand-in, then the two timer threads on the
// stepped clock with the real storage and publisher threads. The Python side
// checks the broker queue; this side the session database.
TEST(TimersBroker, LessonRecordsReachTheBrokerAndTheSessionDatabase) {
  const char* port = std::getenv("QOR_TEST_BROKER_PORT");
  if (port == nullptr) GTEST_SKIP() << "no test broker (QOR_TEST_BROKER_PORT)";
  const char* password = std::getenv("QOR_TEST_BROKER_PASSWORD");
  test_root root;
  creat_folder(root("/sim").c_str());
  sim_backend sim(root("/sim"));
  ASSERT_TRUE(sim.ok());
  rmq_test::load_settings(root, "127.0.0.1", std::atoi(port), password ? password : "", sim.url());
  std::snprintf(data_config.seri, sizeof data_config.seri, "QOR2-SIM-000000000001");
  reset_session_exchange();
  zero_fill(rabbitmq_info.gps);
  zero_fill(rabbitmq_info.auth);
  zero_fill(rabbitmq_info.gps_save);
  zero_fill(rabbitmq_info.auth_save);
  zero_fill(http_info.auth_status);
  sd_card[0].flag_sd_card_status = 1;
  rmq_test::set_position("21.0285123", "105.8542456", "0", 1);
  gps_info.vehicle_stop = 1;
  const std::string photo = std::string(qor_test_fixtures_dir()) + "/faces/man_smile.jpg";
  for (const char* p : {"/tmp/loginout.jpg", "/tmp/auth_success.jpg", "/tmp/auth_error.jpg"})
    ASSERT_EQ(copy_file_preserve(photo.c_str(), root(p).c_str()), 0);

  // Opening, as the device API does it.
  http_info.device_status.server = 1;
  rfid_info.teacherCode.set("GV001");
  ASSERT_EQ(http_get_user_info(0), 0);
  http_info.get_user_info.respone.student_user.code.set("HV001");
  rfid_info.studentCode.set("HV001");
  ASSERT_EQ(http_start_rider_session(), 1) << http_info.start_rider_session.respone.message.str();
  http_info.auth_status.check_auth_timer = 290;
  http_info.auth_status.check_auth_first_time = 1;
  http_info.fetch_rider_session.session_created = 1;
  std::string folder;
  ASSERT_EQ(
      session_folder_path(http_info.start_rider_session.respone.loginDate.str().c_str(), "HV001",
                          http_info.start_rider_session.respone.sessionId.str().c_str(), &folder),
      0);

  flag_t stop_storage{0}, stop_timers{0};
  pthread_t storage, housekeeping, beat;
  ASSERT_EQ(pthread_create(&storage, nullptr, data_storage_process, &stop_storage), 0);
  create_rabbitmq_publish_gps_thread();
  create_rabbitmq_publish_auth_thread();
  qor_clock_sim_manual(true);
  ASSERT_EQ(pthread_create(&housekeeping, nullptr, timer_process, &stop_timers), 0);
  ASSERT_EQ(pthread_create(&beat, nullptr, timer_1s_process, &stop_timers), 0);
  // 30 stepped seconds in tenths: the storage and publisher threads wait on
  // the same clock (one pass a second each), so every thread sleeping again
  // after a tenth means each has handled what the timers asked of it by then.
  const int sleepers = 5;  // housekeeping, one-second timer, storage, two publishers
  // The timers' first pass (it clears the recognition count) is over before
  // the student is seen.
  ASSERT_TRUE(qor_clock_sim_wait_idle(sleepers));
  http_info.auth_status.check_auth_success_cnt = 1;  // the student seen after the opening
  auto idle = [] {
    return rabbitmq_info.gps.call_api == 0 && rabbitmq_info.auth.call_api == 0 &&
           rabbitmq_info.gps_save.call_api == 0 && rabbitmq_info.auth_save.call_api == 0;
  };
  for (int tenth = 1; tenth <= 300; ++tenth)
    ASSERT_TRUE(qor_clock_sim_step(100, 100, sleepers, 30000)) << "tenth " << tenth;
  stop_timers = 1;
  qor_clock_sim_advance(1000);
  pthread_join(housekeeping, nullptr);
  pthread_join(beat, nullptr);
  // What the last tick asked for is handled within one pass of each worker.
  for (int tenth = 0; tenth < 20 && !idle(); ++tenth)
    ASSERT_TRUE(qor_clock_sim_step(100, 100, sleepers - 2, 30000));
  EXPECT_TRUE(idle());
  qor_clock_sim_manual(false);
  http_info.fetch_rider_session.session_created = 0;
  stop_storage = 1;
  pthread_join(storage, nullptr);

  const std::string db = folder + "/database.db";
  EXPECT_EQ(rows_of(db, "SELECT COUNT(*), SUM(Sent) FROM gps;"), std::vector<std::string>{"3|3"});
  EXPECT_EQ(rows_of(db, "SELECT Status, Sent FROM auth;"), std::vector<std::string>{"1|1"});
  EXPECT_EQ(http_info.device_status.server.load(), 1);
  EXPECT_EQ(http_info.auth_status.totalVerifyCounter.load(), 1u);
  EXPECT_EQ(http_info.data_transmission_status.successGpsCounter.load(), 3);
  EXPECT_EQ(http_info.data_transmission_status.successVerifyCounter.load(), 1);
  std::string auth_row = rows_of(db, "SELECT FilePathLocal FROM auth;").at(0);
  EXPECT_TRUE(exists(folder + "/" + auth_row)) << auth_row;
  reset_session_exchange();
  rmq_test::reset_settings(root);
}

}  // namespace

namespace {

// Ends an injected write failure whatever the test's outcome.
struct write_fault_guard {
  write_fault_guard(int err, long long after) { file_write_fault_inject(err, after); }
  ~write_fault_guard() { file_write_fault_inject(0, 0); }
};

}  // namespace

// /tmp full at the close: no cut /tmp/auth.jpg goes with the record, and the
// error is logged once however many cycles and attempts meet it.
TEST_F(TimerTest, CycleWhosePictureCannotBeWrittenKeepsNoPhoto) {
  const std::string auth = root("/tmp/auth.jpg");
  const std::string full = "Ghi ảnh " + auth + " thất bại: " + std::string(std::strerror(ENOSPC));
  log_messages(root, &log_pos);
  {
    write_fault_guard fault(ENOSPC, 1000);
    for (int cycle = 0; cycle < 2; ++cycle) {
      timer_1s_state st;
      st.recovery_armed = false;
      open_session(300, 0);
      rabbitmq_info.auth.call_api = 0;
      timer_1s_tick(st);
      EXPECT_EQ(rabbitmq_info.auth.call_api.load(), 1);
      EXPECT_FALSE(exists(auth));
      EXPECT_FALSE(exists(auth + ".tmp"));
    }
  }
  std::vector<std::string> logs = log_messages(root, &log_pos);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), full), 1) << ::testing::PrintToString(logs);

  // The card copy fails alone: the previous cycle's copy does not stay.
  const std::string kept = root("/customer/Desktop/qor/current_session/auth.jpg");
  write_all_text(kept, picture('O', 3000));
  {
    write_fault_guard fault(ENOSPC, 2000);  // room for /tmp/auth.jpg only
    timer_1s_state st;
    st.recovery_armed = false;
    open_session(300, 0);
    timer_1s_tick(st);
  }
  EXPECT_EQ(read_all(auth), picture('E', 2000));
  EXPECT_FALSE(exists(kept));
  EXPECT_FALSE(exists(kept + ".tmp"));

  // Room again: both copies made, the recovery logged once.
  timer_1s_state st;
  st.recovery_armed = false;
  open_session(300, 0);
  timer_1s_tick(st);
  EXPECT_EQ(read_all(kept), picture('E', 2000));
  logs = log_messages(root, &log_pos);
  for (const std::string& path : {auth, kept}) {
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "Ghi ảnh " + path + " thành công trở lại"), 1)
        << ::testing::PrintToString(logs);
  }
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       "Ghi ảnh " + kept + " thất bại: " + std::string(std::strerror(ENOSPC))),
            1)
      << ::testing::PrintToString(logs);
}

// A recognition anywhere from second 246 on settles the cycle as a success.
TEST_F(TimerTest, RecognitionFromSecond246SettlesTheCycle) {
  for (int t : {246, 249}) {
    SCOPED_TRACE(t);
    timer_1s_state st;
    st.recovery_armed = false;
    open_session(245, 0);
    http_info.auth_status.check_auth_success_cnt = 0;
    timer_1s_tick(st);  // 245: check again from here
    for (int s = 246; s < t; ++s) timer_1s_tick(st);
    log_messages(root, &log_pos);
    http_info.auth_status.check_auth_success_cnt = 1;
    timer_1s_tick(st);
    EXPECT_EQ(log_messages(root, &log_pos),
              std::vector<std::string>{"Nhận dạng thành công: 42/30 -> Chốt kết quả"});
    EXPECT_TRUE(st.cycle_success);
    EXPECT_FALSE(st.again);
    requests();
  }
}

// The closed cycle's picture may still be on its way: five tries 200 ms apart
// (on the stepped clock), then the cycle goes without one.
TEST_F(TimerTest, CyclePictureTriedFiveTimes200MsApart) {
  qor_clock_sim_manual(true);
  const int others = qor_clock_sim_sleepers();
  const std::string src = root("/tmp/auth_error.jpg");
  for (int appears_after : {4, 0}) {  // waits before the picture is there; 0: never
    SCOPED_TRACE(appears_after);
    std::remove(src.c_str());
    std::remove(root("/tmp/auth.jpg").c_str());
    timer_1s_state st;
    st.recovery_armed = false;
    open_session(300, 0);
    std::atomic<bool> done{false};
    std::thread closing([&] {
      timer_1s_tick(st);
      done = true;
    });
    int waits = 0;
    while (!done) {
      if (!qor_clock_sim_wait_idle(others + 1, 50)) continue;
      ++waits;
      if (waits == appears_after) write_all_text(src, picture('L', 3000));
      qor_clock_sim_advance(199);
      EXPECT_GE(qor_clock_sim_sleepers(), others + 1) << "woke before 200 ms";
      qor_clock_sim_advance(1);
      if (waits > 10) break;
    }
    closing.join();
    EXPECT_EQ(waits, 4);
    EXPECT_EQ(rabbitmq_info.auth.call_api.exchange(0), 1);
    if (appears_after != 0) {
      EXPECT_EQ(read_all(root("/tmp/auth.jpg")), picture('L', 3000));
    } else {
      EXPECT_FALSE(exists(root("/tmp/auth.jpg")));
    }
    requests();
  }
  write_all_text(src, picture('E', 2000));
}

// An idle link reads 0, not the last rate; more than 65535 bytes per
// millisecond shows as 65535.
TEST_F(TimerTest, DataRateOfAnIdleAndAnOverfullLink) {
  auto& ds = http_info.device_status;
  timer_housekeeping_state st;
  timer_data_rate_step(st, 1000, 1000, 5000);
  timer_data_rate_step(st, 101000, 51000, 6000);
  EXPECT_EQ(ds.networkDownloadSpeed.load(), 100);
  EXPECT_EQ(ds.networkUploadSpeed.load(), 50);
  timer_data_rate_step(st, 101000, 51000, 7000);
  EXPECT_EQ(ds.networkDownloadSpeed.load(), 0);
  EXPECT_EQ(ds.networkUploadSpeed.load(), 0);
  timer_data_rate_step(st, 101000 + 70000000ull, 51000 + 65535000ull, 8000);
  EXPECT_EQ(ds.networkDownloadSpeed.load(), 65535);
  EXPECT_EQ(ds.networkUploadSpeed.load(), 65535);
}
