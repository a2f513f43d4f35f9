// Session warning rules: lost and restored links, no distance change, the
// 4-hour and 10-hour limits with their advance warnings, repeat counters and
// the automatic close.
#include "session/session_warning.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/variable_mdvr.h"

namespace {

using pass_warnings = std::map<int, std::vector<std::string>>;

class SessionWarningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& ds = http_info.device_status;
    for (auto* f : {&ds.gnss, &ds.gsm, &ds.wifi, &ds.storage, &ds.server, &ds.camera}) *f = 1;
    http_info.fetch_rider_session.respone.totalDis = 0;
    http_info.fetch_rider_session.respone.totalTime = 0;
    http_info.start_rider_session.respone.timeIn24H = 0;
    http_info.start_rider_session.respone.sessionId.set("S1");
    http_info.finish_rider_session.finish_abnormal = 0;
    limits(14400, 0, 36000, 0);
    http_info.fetch_rider_session.session_created = 1;
    session_warning_start(st);
  }
  void TearDown() override {
    http_info.fetch_rider_session.session_created = 0;
    http_info.finish_rider_session.finish_abnormal = 0;
    http_info.start_rider_session.respone.sessionId.set("");
    limits(0, 0, 0, 0);
  }

  static void limits(uint16_t l4, uint8_t e4, uint16_t l10, uint8_t e10) {
    get_device_config.logoutForSessionsOver4HoursLimitTime = l4;
    get_device_config.logoutForSessionsOver4HoursEnable = e4;
    get_device_config.logoutForSessionsOver10HoursLimitTime = l10;
    get_device_config.logoutForSessionsOver10HoursEnable = e10;
  }

  // Runs `n` passes (before each, `each(pass)` may change the inputs) and keeps
  // the texts given per pass number (1-based).
  // The car keeps moving (no distance warning in the way).
  std::function<void(int)> moving = [](int p) {
    http_info.fetch_rider_session.respone.totalDis = static_cast<float>(p);
  };

  pass_warnings run(int n, const std::function<void(int)>& each = nullptr) {
    pass_warnings out;
    for (int p = 1; p <= n; ++p) {
      if (each) each(p);
      session_warning_list w = session_warning_step(st);
      for (int i = 0; i < w.count; ++i) out[p].push_back(session_warning_text(w.item[i]));
    }
    return out;
  }

  session_warning_state st;
};

struct link_case {
  const char* name;
  std::function<void(uint8_t)> set;  // 1 connected, 0 lost
  const char* lost;
  const char* back;
  const char* lost_file;
};

// Each link: lost at once, repeated every 60 passes while lost, back once.
TEST_F(SessionWarningTest, LinkLostAndBack) {
  auto& ds = http_info.device_status;
  const link_case cases[] = {
      {"gnss", [&](uint8_t v) { ds.gnss = v; }, "Mất kết nối định vị", "Định vị đã kết nối trở lại",
       "%s/voice_warning/mat_ket_noi_dinh_vi.wav"},
      {"internet",
       [&](uint8_t v) {
         ds.gsm = v;
         ds.wifi = v;
       },
       "Mất kết nối internet", "Kết nối internet trở lại",
       "%s/voice_warning/mat_ket_noi_internet.wav"},
      {"storage", [&](uint8_t v) { ds.storage = v; }, "Mất kết nối bộ nhớ",
       "Bộ nhớ đã kết nối trở lại", "%s/voice_warning/mat_ket_noi_bo_nho.wav"},
      {"server", [&](uint8_t v) { ds.server = v; }, "Mất kết nối với máy chủ",
       "Kết nối với máy chủ trở lại", "%s/voice_warning/mat_ket_noi_voi_may_chu.wav"},
      {"camera", [&](uint8_t v) { ds.camera = v; }, "Mất kết nối camera", "Kết nối camera trở lại",
       "%s/voice_warning/mat_ket_noi_camera.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_warning_start(st);
    // Lost from pass 3 to pass 130, back from pass 131.
    pass_warnings got = run(140, [&](int p) { c.set(p >= 3 && p <= 130 ? 0 : 1); });
    pass_warnings want = {{3, {c.lost}}, {63, {c.lost}}, {123, {c.lost}}, {131, {c.back}}};
    EXPECT_EQ(got, want);
  }
  session_warning_list one;
  session_warning_start(st);
  ds.camera = 0;
  one = session_warning_step(st);
  ASSERT_EQ(one.count, 1);
  EXPECT_STREQ(session_warning_file(one.item[0]), cases[4].lost_file);
  ds.camera = 1;

  // Internet needs both links down.
  session_warning_start(st);
  ds.gsm = 0;
  ds.wifi = 1;
  EXPECT_TRUE(run(5).empty());
  ds.gsm = 1;
}

TEST_F(SessionWarningTest, NothingOutsideASession) {
  auto& ds = http_info.device_status;
  for (auto* f : {&ds.gnss, &ds.gsm, &ds.wifi, &ds.storage, &ds.server, &ds.camera}) *f = 0;
  http_info.fetch_rider_session.respone.totalTime = 50000;
  http_info.fetch_rider_session.session_created = 0;
  EXPECT_TRUE(run(400).empty());
  const auto& t = http_info.warning_status.type;
  EXPECT_EQ(t.session_over_4h.timer.load(), 0);
  EXPECT_EQ(t.session_prepare_over_10h_in_day.timer.load(), 0);
  EXPECT_EQ(t.no_distance_change_3_min.timer.load(), 0);
  EXPECT_EQ(http_info.finish_rider_session.finish_abnormal.load(), 0);
}

// Every 180 passes the distance is compared with the previous comparison's:
// 10 m or less is "no change".
TEST_F(SessionWarningTest, NoDistanceChange) {
  auto& dis = http_info.fetch_rider_session.respone.totalDis;
  const std::string w = "Quãng đường không thay đổi trong 3 phút";
  EXPECT_EQ(run(360, [&](int p) { dis = p == 1     ? 1000.0f
                                        : p <= 180 ? 1010.0f
                                                   : 1021.5f; }),
            (pass_warnings{{180, {w}}}));  // +10 m: warned; +11.5 m: not
  EXPECT_EQ(run(180), (pass_warnings{{180, {w}}}));

  // The session closes at 6000 m; the next one starts with the stale total and
  // drives 500 m in its first 3 minutes: no warning.
  dis = 6000;
  http_info.fetch_rider_session.session_created = 0;
  run(1);
  http_info.start_rider_session.respone.sessionId.set("S2");
  http_info.fetch_rider_session.session_created = 1;
  EXPECT_TRUE(run(180, [&](int p) { dis = p < 5 ? 6000.0f : 100.0f * (p / 36); }).empty());

  // Straight into a third session without a pass in between: its own base and
  // its own 180 passes (not the 80 left of the previous session's period).
  EXPECT_TRUE(run(100).empty());
  http_info.start_rider_session.respone.sessionId.set("S3");
  EXPECT_TRUE(run(180, [&](int p) { dis = p <= 80 ? 505.0f : 600.0f; }).empty());
}

struct limit_case {
  const char* name;
  uint16_t l4;
  uint8_t e4;
  uint16_t l10;
  uint8_t e10;
  float total_time, time_in_24h;
  pass_warnings want;  // over 700 passes
  uint8_t abnormal;
};

TEST_F(SessionWarningTest, SessionAndDailyLimits) {
  const std::string o4 = "Phiên học đã quá 4 tiếng, vui lòng đăng xuất";
  const std::string p4 = "Chuẩn bị phiên học quá 4 tiếng";
  const std::string o10 = "Đã quá 10 tiếng học lái xe trong ngày";
  const std::string p10 = "Chuẩn bị quá 10 tiếng học lái xe trong ngày";
  const limit_case cases[] = {
      {"under both", 14400, 1, 36000, 1, 13500, 0, {}, 0},
      {"4h prepare", 14400, 1, 36000, 0, 13501, 0, {{1, {p4}}, {301, {p4}}, {601, {p4}}}, 0},
      {"4h at the limit", 14400, 1, 36000, 0, 14400, 0, {{1, {p4}}, {301, {p4}}, {601, {p4}}}, 0},
      {"4h over, no logout",
       14400,
       0,
       36000,
       0,
       14401,
       0,
       {{1, {o4}}, {301, {o4}}, {601, {o4}}},
       0},
      {"4h over, logout", 14400, 1, 36000, 0, 14401, 0, {{1, {o4}}, {301, {o4}}, {601, {o4}}}, 1},
      {"4h limit 0 is no limit", 0, 1, 36000, 1, 20000, 0, {}, 0},
      {"10h prepare", 14400, 0, 36000, 1, 5500, 29601, {{1, {p10}}, {301, {p10}}, {601, {p10}}}, 0},
      {"10h over, logout",
       14400,
       0,
       36000,
       1,
       6001,
       30000,
       {{1, {o10}}, {301, {o10}}, {601, {o10}}},
       1},
      {"both over",
       14400,
       0,
       36000,
       0,
       15000,
       30000,
       {{1, {o4, o10}}, {301, {o4, o10}}, {601, {o4, o10}}},
       0},
      {"10h limit 0 is no limit", 14400, 0, 0, 1, 100, 90000, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    limits(c.l4, c.e4, c.l10, c.e10);
    http_info.fetch_rider_session.respone.totalTime = c.total_time;
    http_info.start_rider_session.respone.timeIn24H = c.time_in_24h;
    http_info.finish_rider_session.finish_abnormal = 0;
    session_warning_start(st);
    EXPECT_EQ(run(700, moving), c.want);
    EXPECT_EQ(http_info.finish_rider_session.finish_abnormal.load(), c.abnormal);
  }
}

// A repeat counter past 300 (however it got there) still gives its warning;
// while no session is open the counters stay at 0, so a new session's first
// limit warning waits 300 passes.
TEST_F(SessionWarningTest, RepeatCountersFireWhenReached) {
  http_info.fetch_rider_session.respone.totalTime = 15000;
  http_info.warning_status.type.session_over_4h.timer = 450;
  EXPECT_EQ(run(1), (pass_warnings{{1, {"Phiên học đã quá 4 tiếng, vui lòng đăng xuất"}}}));

  http_info.fetch_rider_session.session_created = 0;
  run(3);
  http_info.fetch_rider_session.session_created = 1;
  EXPECT_EQ(run(301, moving),
            (pass_warnings{{301, {"Phiên học đã quá 4 tiếng, vui lòng đăng xuất"}}}));
}

}  // namespace
