// Settings, Wi-Fi and service-command endpoints of the device API: each reply
// byte for byte with the row or feature file it stored, the flags handed to
// other threads, and the refusals (clock text, serial rule, logout range, Wi-Fi
// texts, command words outside the request line).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api_test_util.h"
#include "core/device_para.h"
#include "core/sql_info_device.h"
#include "core/terminal_cmd.h"
#include "core/variable_mdvr.h"
#include "core/convert_data_type.h"
#include "device_api/api_settings.h"
#include "device_api/network_function.h"
#include "maintenance/uart_browser.h"
#include "qor_clock.h"
#include "qor_clock_sim.h"
#include "test_root.h"
#include "test_paths.h"

namespace {

// Rows seeded into the device config table when missing, so each test starts from known values:
// offline mode on, Wi-Fi off (wifiUse 0), and logout limits of 14400 and 36000 seconds, both
// disabled.
const char* const kConfigKeys[][2] = {
    {"offlineMode", "1"},
    {"soundReversePin", "0"},
    {"soundVolume", "50"},
    {"buzzerUse", "1"},
    {"wifiUse", "0"},
    {"logoutForSessionsOver4HoursEnable", "0"},
    {"logoutForSessionsOver4HoursLimitTime", "14400"},
    {"logoutForSessionsOver10HoursEnable", "0"},
    {"logoutForSessionsOver10HoursLimitTime", "36000"},
};

// Resets the in-memory settings and every flag the handlers raise for other threads. SetUp,
// TearDown and each row of the service-command table call it, so a flag set by one request cannot
// satisfy a later check.
void clear_settings_records() {
  auto& c = get_device_config;
  c.offlineMode.clear();
  c.soundReversePin.clear();
  c.soundVolume.clear();
  c.buzzerUse.clear();
  c.wifiUse.clear();
  // Handlers set wifiReset to 1 to ask for a Wi-Fi restart, so it starts at 0 here for the tests
  // to see the change.
  c.wifiReset = 0;
  c.logoutForSessionsOver4HoursEnable = 0;
  c.logoutForSessionsOver4HoursLimitTime = 0;
  c.logoutForSessionsOver10HoursEnable = 0;
  c.logoutForSessionsOver10HoursLimitTime = 0;
  info_power.reset_app = 0;
  info_power.reboot = 0;
  gps_info.forceSpeedZero = 0;
  sd_card[0].flag_format_by_server = 0;
  sd_card[0].flag_remove_partitions_by_server = 0;
  sd_card[0].flag_creat_partitions_by_server = 0;
}

// Reads /proc/<pid>/stat, where the state letter sits two characters after the last ')'. The last
// one is used because the command name inside the parentheses may itself contain ')'. For "812
// (wpa_supplicant) S ..." the letter is 'S', so the process counts as alive. A missing file gives
// empty text and returns false. A zombie ('Z') also counts as gone.
bool alive(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Polls the condition every 20 ms. It returns true as soon as the condition holds, and false once
// the deadline (15 s by default) has passed while it is still false.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 15000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Returns the permission bits, including setuid, setgid and sticky (mask 07777), or -1 if stat
// fails. A file written private reads 0600.
int file_mode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Each test gets its own root_ tree, and root_(path) places device paths inside it. The databases,
// feature files, GPIO values and logs the handlers touch therefore stay apart from the host and
// from other tests.
class ApiSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_settings_records();
    // Creates the common table and seeds only the keys that are missing, so values already on the
    // card are kept.
    const std::string cfg = root_(DB_DEVICE_CONFIG);
    creat_sql_database(cfg.c_str(), TABLE_COMMON);
    for (auto& kv : kConfigKeys)
      add_database_row_if_not_exist(cfg.c_str(), TABLE_COMMON, kv[0], kv[1]);
    // The identity table starts with an old serial in both id_tb and seri, so a refused serial can
    // be seen to leave them unchanged.
    const std::string dev = root_(DB_INFO_DEVICE);
    creat_sql_database(dev.c_str(), "info_device");
    add_database_row_if_not_exist(dev.c_str(), "info_device", "id_tb", "QOR2-OLD-000000000001");
    add_database_row_if_not_exist(dev.c_str(), "info_device", "seri", "QOR2-OLD-000000000001");
    // read_feature_para loads the feature settings and prints as it goes. Its output is captured
    // and thrown away to keep the test log quiet.
    testing::internal::CaptureStdout();
    read_feature_para();
    testing::internal::GetCapturedStdout();
  }
  void TearDown() override {
    // Turns the manual clock off in case a test ended while the clock was still frozen.
    qor_clock_sim_manual(false);
    clear_settings_records();
  }

  // Reads one value of the device config table into a 64-byte buffer. This is how tests check what
  // a handler stored on the card, as opposed to its in-memory copy.
  std::string config(const char* key) {
    char v[64] = "";
    read_database_get_value_by_para(root_(DB_DEVICE_CONFIG).c_str(), TABLE_COMMON, key, v,
                                    sizeof v);
    return v;
  }
  std::string identity(const char* key) {
    char v[64] = "";
    read_database_get_value_by_para(root_(DB_INFO_DEVICE).c_str(), "info_device", key, v, sizeof v);
    return v;
  }
  // The main log under the test root. Tests search it for lines a handler wrote.
  std::string log() { return read_all(root_("/var/log_main.txt")); }

  // Runs a request whose handler waits through the clock seam: the clock is
  // frozen and moved one second whenever the handler sleeps. `advanced` is the
  // time the handler waited.
  std::string stepped(const std::function<std::string()>& request, int64_t* advanced) {
    // The clock is frozen before the request starts, so the handler cannot see real time pass.
    qor_clock_sim_manual(true);
    std::atomic<bool> done{false};
    std::string reply;
    // The request runs on its own thread because it blocks inside the clock seam while this thread
    // drives the clock.
    std::thread t([&] {
      reply = request();
      done = true;
    });
    int64_t moved = 0;
    // Each time the seam reports the handler asleep, the clock moves 1000 ms and the step is
    // counted. A handler that waits ten times therefore reports advanced == 10000. One that never
    // sleeps returns with 0.
    while (!done) {
      if (qor_clock_sim_wait_idle(1, 50)) {
        qor_clock_sim_advance(1000);
        moved += 1000;
      }
    }
    t.join();
    // Real time is restored before the caller checks anything.
    qor_clock_sim_manual(false);
    if (advanced != nullptr) *advanced = moved;
    return reply;
  }

  test_root root_;
};

// ---- stored settings ----------------------------------------------------------------

TEST_F(ApiSettings, StoredSettingsAnswerAndReadBack) {
  // One table row per endpoint: the request, the config key and the text expected on the card, the
  // reply status, and an optional reader of the in-memory copy. The reader is null for
  // offlineMode, whose memory copy is not checked.
  struct row {
    const char* target;
    const char* key;
    const char* stored;
    int status;
    std::function<std::string()> cache;  // the in-memory copy afterwards
  };
  auto& c = get_device_config;
  const row rows[] = {
      {"/api/Setting/DeviceConfig?offlineMode=0", "offlineMode", "0", 1, nullptr},
      {"/api/Setting/Sound?reversePin=1", "soundReversePin", "1", 1,
       [&] { return c.soundReversePin.str(); }},
      {"/api/Setting/Sound?volume=80", "soundVolume", "80", 1, [&] { return c.soundVolume.str(); }},
      // A value longer than its buffer is cut, not refused.
      {"/api/Setting/Sound?volume=1000", "soundVolume", "100", 1,
       [&] { return c.soundVolume.str(); }},
      {"/api/Setting/buzzerUse?TurnOff", "buzzerUse", "0", 1, [&] { return c.buzzerUse.str(); }},
      {"/api/Setting/buzzerUse?TurnOn", "buzzerUse", "1", 1, [&] { return c.buzzerUse.str(); }},
      {"/api/Wifi/TurnOn/APMode", "wifiUse", "2", 1, [&] { return c.wifiUse.str(); }},
      {"/api/Wifi/TurnOn/STAMode", "wifiUse", "1", 1, [&] { return c.wifiUse.str(); }},
      {"/api/Wifi/TurnOff", "wifiUse", "0", 1, [&] { return c.wifiUse.str(); }},
  };
  // wifiReset is cleared before every row, so only that row's own request can raise it.
  for (const row& r : rows) {
    SCOPED_TRACE(r.target);
    c.wifiReset = 0;
    EXPECT_EQ(api_get(r.target), api_framed(api_status_body(r.status)));
    EXPECT_EQ(config(r.key), r.stored);
    if (r.cache) {
      EXPECT_EQ(r.cache(), r.stored);
    }
    // Only the Wi-Fi rows containing "TurnOn/" expect a restart request.
    // "/api/Wifi/TurnOn/STAMode" gives 1, while "/api/Wifi/TurnOff" and the settings rows give 0.
    bool turn_on =
        std::strstr(r.target, "TurnOn/") != nullptr && std::strstr(r.target, "Wifi") != nullptr;
    EXPECT_EQ(c.wifiReset.load(), turn_on ? 1 : 0);
  }
  // The log must hold a line reporting wifiUse 0 somewhere.
  EXPECT_NE(log().find("Get device config: wifiUse: 0\n"), std::string::npos);
}

// The stored mode (station or access point) stays as it was, on the card and
// in memory; only the restart is asked for.
TEST_F(ApiSettings, WifiTurnOnWithoutModeOnlyRestarts) {
  // Both stored modes are tried. The card row and memory copy are set first, then a plain TurnOn
  // is checked to answer status 0 while still setting wifiReset to 1.
  for (const char* mode : {"1", "2"}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(update_database_row(root_(DB_DEVICE_CONFIG).c_str(), TABLE_COMMON, "wifiUse", mode), 0);
    get_device_config.wifiUse.set(mode);
    get_device_config.wifiReset = 0;
    EXPECT_EQ(api_get("/api/Wifi/TurnOn"), api_framed(api_status_body(0)));
    EXPECT_EQ(config("wifiUse"), mode);
    EXPECT_EQ(get_device_config.wifiUse.str(), mode);
    EXPECT_EQ(get_device_config.wifiReset.load(), 1);
  }
}

TEST_F(ApiSettings, StoreFailureAnswersZero) {
  // With the config database removed, every store fails, and each of these handlers must answer
  // status 0.
  unlink(root_(DB_DEVICE_CONFIG).c_str());
  for (const char* t :
       {"/api/Setting/DeviceConfig?offlineMode=0", "/api/Setting/Sound?volume=80",
        "/api/Setting/Sound?reversePin=1", "/api/Setting/buzzerUse?TurnOn", "/api/Wifi/TurnOff"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(api_get(t), api_framed(api_status_body(0)));
  }
}

// ---- serial ---------------------------------------------------------------------------

TEST_F(ApiSettings, SerialFollowsTheSharedRule) {
  // The exact refusal message the handler must send for a serial that breaks the rule.
  const char kRefused[] = "Vui lòng cài đặt Seri với 12 ký tự cuối là dạng chữ số";
  struct row {
    const char* id;
    bool accepted;
  };
  const row rows[] = {
      {"QOR2-SIM-000000000077", true},
      {"000000000042", true},
      {"a_b-000000000042", true},
      {"ABC", false},
      {"00000000004A", false},
      {"00000000042", false},              // 11 characters
      {"QOR2;reboot000000000042", false},  // passes a digits-only tail check
      {"QOR2%20X000000000042", false},     // no decoding: "%" is not allowed
      {"QOR2'X\"000000000042", false},
      {"XXXXXXXXXXXXXXXXXXXXXXXXXXX000000000042", false},  // cut at 31: "000" tail
  };
  // reset_app is cleared per row, and id_tb is read first, so a refused row can be shown to change
  // neither.
  for (const row& r : rows) {
    SCOPED_TRACE(r.id);
    info_power.reset_app = 0;
    std::string before = identity("id_tb");
    std::string reply = api_get(std::string("/api/Setting/Seri?id=") + r.id);
    EXPECT_EQ(device_seri_valid(r.id) == 1, r.accepted);
    // The API check and the serial-console check must agree on every input, accepted or refused.
    EXPECT_EQ(uart_browser_seri_valid(r.id), device_seri_valid(r.id));
    // An accepted serial is echoed in the message and written to both id_tb and seri, and an
    // application restart is requested.
    if (r.accepted) {
      EXPECT_EQ(reply, api_framed(api_status_message_body(
                           1, std::string("Cài đặt Seri: ") + r.id + " thành công")));
      EXPECT_EQ(identity("id_tb"), r.id);
      EXPECT_EQ(identity("seri"), r.id);
      EXPECT_EQ(info_power.reset_app.load(), 1);
    } else {
      EXPECT_EQ(reply, api_framed(api_status_message_body(0, kRefused)));
      EXPECT_EQ(identity("id_tb"), before);
      EXPECT_EQ(info_power.reset_app.load(), 0);
    }
  }
}

TEST_F(ApiSettings, SerialStoreFailureKeepsRunning) {
  // Without the identity database the store fails. The reply is status 0 with an empty message,
  // and no restart is requested.
  unlink(root_(DB_INFO_DEVICE).c_str());
  EXPECT_EQ(api_get("/api/Setting/Seri?id=QOR2-SIM-000000000077"),
            api_framed(api_status_message_body(0, "")));
  EXPECT_EQ(info_power.reset_app.load(), 0);
}

// ---- camera ---------------------------------------------------------------------------

TEST_F(ApiSettings, CameraResolutionPulsesTheLineThenReboots) {
  // Setup for the FHD case: an FHD ini file exists, GPIO 12 reads "1", and the stored resolution
  // is "0".
  creat_folder(root_("/customer/Desktop/bt656_ini").c_str());
  write_all_text(root_("/customer/Desktop/bt656_ini/qor_ch0_fhd.ini"), "[x]\n");
  creat_folder(root_("/sys/class/gpio/gpio12").c_str());
  write_all_text(root_("/sys/class/gpio/gpio12/value"), "1\n");
  write_all_text(root_("/customer/Desktop/feature/camera_resolution.txt"), "0");

  // With the clock frozen, the handler runs on a thread so its two sleeps can be stepped one at a
  // time.
  qor_clock_sim_manual(true);
  std::string reply;
  std::thread t([&] { reply = api_get("/api/Setting/Camera?resolution=FHD"); });
  // At the first sleep the line has been driven low, and no reboot has been requested yet.
  ASSERT_TRUE(qor_clock_sim_wait_idle(1));
  EXPECT_EQ(read_all(root_("/sys/class/gpio/gpio12/value")), "0\n");
  EXPECT_EQ(info_power.reboot.load(), 0);
  // Moving 2 s ends the first sleep. The handler drives the line back high and sleeps again, still
  // without asking for a reboot.
  qor_clock_sim_advance(2000);
  ASSERT_TRUE(qor_clock_sim_wait_idle(1));
  EXPECT_EQ(read_all(root_("/sys/class/gpio/gpio12/value")), "1\n");
  EXPECT_EQ(info_power.reboot.load(), 0);
  // The second 2 s step lets the handler finish. It then stores "1" as the resolution and raises
  // the reboot flag.
  qor_clock_sim_advance(2000);
  t.join();

  EXPECT_EQ(reply, api_framed(api_status_message_body(
                       1,
                       "Cấu hình độ phân giải camera FHD thành công, đang khởi động lại "
                       "thiết bị ...")));
  EXPECT_EQ(read_all(root_("/customer/Desktop/feature/camera_resolution.txt")), "1");
  EXPECT_EQ(info_power.reboot.load(), 1);
}

TEST_F(ApiSettings, CameraRefusalsChangeNothing) {
  // Same files as above, but with the resolution already stored as "1". Only an FHD ini file
  // exists, so the HD row has no configuration file.
  creat_folder(root_("/customer/Desktop/bt656_ini").c_str());
  write_all_text(root_("/customer/Desktop/bt656_ini/qor_ch0_fhd.ini"), "[x]\n");
  creat_folder(root_("/sys/class/gpio/gpio12").c_str());
  write_all_text(root_("/sys/class/gpio/gpio12/value"), "1\n");
  write_all_text(root_("/customer/Desktop/feature/camera_resolution.txt"), "1");
  struct row {
    const char* target;
    const char* body;
  };
  // HD lacks its ini file, lowercase "fhd" is not a supported name, and channel 3 is not
  // supported. An unknown parameter (zoom) gets an empty body.
  const row rows[] = {
      {"/api/Setting/Camera?resolution=HD",
       "{\n  \"status\": 0,\n  \"message\": \"Chưa có file cấu hình độ phân giải camera HD\"\n}\n"},
      {"/api/Setting/Camera?resolution=fhd",
       "{\n  \"status\": 0,\n  \"message\": \"Không hỗ trợ độ phân giải camera fhd\"\n}\n"},
      {"/api/Setting/Camera?channelUse=3",
       "{\n  \"status\": 0,\n  \"message\": \"Không hỗ trợ camera kênh 3\"\n}\n"},
      {"/api/Setting/Camera?zoom=2", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(api_get(r.target), api_framed(r.body));
  }
  // After all four refusals the GPIO line, the resolution file and the channel file (which reads
  // "1") are unchanged, and no reboot is requested.
  EXPECT_EQ(read_all(root_("/sys/class/gpio/gpio12/value")), "1\n");
  EXPECT_EQ(read_all(root_("/customer/Desktop/feature/camera_resolution.txt")), "1");
  EXPECT_EQ(read_all(root_("/customer/Desktop/feature/camera_channel_use.txt")), "1");
  EXPECT_EQ(info_power.reboot.load(), 0);
}

TEST_F(ApiSettings, CameraChannelIsStoredAndReloaded) {
  // The channel is written to its feature file and reloaded into data_config, with no reboot.
  // Going back to channel 1 updates memory again.
  EXPECT_EQ(api_get("/api/Setting/Camera?channelUse=2"),
            api_framed(api_status_message_body(1, "Cấu hình camera kênh 2 thành công")));
  EXPECT_EQ(read_all(root_("/customer/Desktop/feature/camera_channel_use.txt")), "2");
  EXPECT_EQ(data_config.feature_info.camera_channel_use, 2);
  EXPECT_EQ(info_power.reboot.load(), 0);
  api_get("/api/Setting/Camera?channelUse=1");
  EXPECT_EQ(data_config.feature_info.camera_channel_use, 1);
}

// ---- clock ------------------------------------------------------------------------------

struct host_clock_back {
  // Runs when the test scope ends, including when an assertion stops the test early. It puts the
  // clock back in real-time mode and sets the device clock from the host's real time, so dates set
  // by the rows do not reach later tests.
  ~host_clock_back() {
    qor_clock_sim_manual(false);
    struct timespec host;
    clock_gettime(CLOCK_REALTIME, &host);
    qor_clock_set(host.tv_sec);
  }
};

// Formats the device clock in local time, e.g. "2025-06-01T08:30:00", to compare with each row.
std::string clock_text() {
  time_t now = qor_time_now();
  struct tm t;
  localtime_r(&now, &t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t);
  return buf;
}

TEST_F(ApiSettings, SystemTimeSetsTheClockThroughTheSeam) {
  host_clock_back restore;
  // The frozen clock keeps time from ticking between the set and the read, so exact seconds can be
  // compared.
  qor_clock_sim_manual(true);
  struct row {
    const char* query;
    const char* clock;  // null: refused, clock unchanged
  };
  // An hour without seconds gets ":00". Fields may be unpadded and the parameters may come in
  // either order. Refusals include month 13, 29 February of 2025, hour 24, minute or second 60,
  // empty fields, the year 1999, slashes, a plus sign, and shell text.
  const row rows[] = {
      {"date=2025-06-01&hour=08:30:00", "2025-06-01T08:30:00"},
      {"date=2024-02-29&hour=23:59", "2024-02-29T23:59:00"},
      {"hour=7:05:09&date=2026-1-2", "2026-01-02T07:05:09"},
      {"date=2025-13-01&hour=08:30:00", nullptr},
      {"date=2025-02-29&hour=08:30:00", nullptr},
      {"date=2025-06-01&hour=24:00:00", nullptr},
      {"date=2025-06-01&hour=08:60", nullptr},
      {"date=2025-06-01&hour=08:30:60", nullptr},
      {"date=2025-06-01&hour=", nullptr},
      {"date=&hour=08:30:00", nullptr},
      {"date=1999-12-31&hour=08:30:00", nullptr},
      {"date=2025/06/01&hour=08:30:00", nullptr},
      {"date=2025-06-01\";reboot;\"&hour=08:30", nullptr},
      {"date=2025-06-01&hour=08:30$(reboot)", nullptr},
      {"date=2025-06-01&hour=+8:30", nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.query);
    // The clock is read before each request, so a refused row can be shown to leave it unchanged.
    std::string before = clock_text();
    std::string reply = api_get(std::string("/api/Setting/SystemTime?") + r.query);
    if (r.clock != nullptr) {
      EXPECT_EQ(reply, api_framed(api_status_message_body(1, "Thành công")));
      EXPECT_EQ(clock_text(), r.clock);
    } else {
      EXPECT_EQ(reply, api_framed(api_status_message_body(0, "")));
      EXPECT_EQ(clock_text(), before);
    }
  }
  // No program ran: neither date nor a shell.
  EXPECT_EQ(read_all(root_("/sim/commands.jsonl")), "");
  // The log records the value set through stime for the first row.
  EXPECT_NE(log().find("Command set system time: stime(&t) \"2025-06-01 08:30:00\"\n"),
            std::string::npos);
}

// ---- automatic logout limits -------------------------------------------------------------

TEST_F(ApiSettings, LogoutLimitsStoreOnlyInRange) {
  // The message every out-of-range or non-numeric limit must produce.
  const std::string kRange = "Nhập giá trị Giới hạn thời gian trong khoảng [0-65535]";
  auto& c = get_device_config;
  // Each row holds the request, the reply status and message, the two config keys with their
  // stored text, and the expected in-memory values with pointers to the atomics holding them.
  struct row {
    const char* target;
    int status;
    std::string message;
    const char* enable_key;
    const char* enable;  // stored afterwards
    const char* limit_key;
    const char* limit;
    uint8_t cache_enable;
    uint16_t cache_limit;
    std::atomic<uint8_t>* enable_field;
    std::atomic<uint16_t>* limit_field;
  };
  // The parameters may come in either order. 65535 is stored as is, and so is a small limit such
  // as 30.
  const row rows[] = {
      {"/api/Setting/logoutForSessionsOver4Hours?enable=1&limitTime=14400", 1,
       "Cài đặt phiên học quá 4h: Chế độ đăng xuất tự động: Bật - Giới hạn thời gian: 14400 giây",
       "logoutForSessionsOver4HoursEnable", "1", "logoutForSessionsOver4HoursLimitTime", "14400", 1,
       14400, &c.logoutForSessionsOver4HoursEnable, &c.logoutForSessionsOver4HoursLimitTime},
      {"/api/Setting/logoutForSessionsOver4Hours?limitTime=65535&enable=0", 1,
       "Cài đặt phiên học quá 4h: Chế độ đăng xuất tự động: Tắt - Giới hạn thời gian: 65535 giây",
       "logoutForSessionsOver4HoursEnable", "0", "logoutForSessionsOver4HoursLimitTime", "65535", 0,
       65535, &c.logoutForSessionsOver4HoursEnable, &c.logoutForSessionsOver4HoursLimitTime},
      {"/api/Setting/logoutForSessionsOver10Hours?enable=1&limitTime=30", 1,
       "Cài đặt phiên học quá 10h: Chế độ đăng xuất tự động: Bật - Giới hạn thời gian: 30 giây",
       "logoutForSessionsOver10HoursEnable", "1", "logoutForSessionsOver10HoursLimitTime", "30", 1,
       30, &c.logoutForSessionsOver10HoursEnable, &c.logoutForSessionsOver10HoursLimitTime},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(api_get(r.target), api_framed(api_status_message_body(r.status, r.message)));
    EXPECT_EQ(config(r.enable_key), r.enable);
    EXPECT_EQ(config(r.limit_key), r.limit);
    EXPECT_EQ(r.enable_field->load(), r.cache_enable);
    EXPECT_EQ(r.limit_field->load(), r.cache_limit);
  }

  // Out of range: the range message and nothing stored or changed.
  for (const char* t : {"/api/Setting/logoutForSessionsOver4Hours?enable=1&limitTime=0",
                        "/api/Setting/logoutForSessionsOver4Hours?enable=1&limitTime=65536",
                        "/api/Setting/logoutForSessionsOver10Hours?enable=0&limitTime=70000",
                        "/api/Setting/logoutForSessionsOver10Hours?enable=0&limitTime=abc"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(api_get(t), api_framed(api_status_message_body(0, kRange)));
  }
  // The card and memory still hold the last accepted values: 0/65535 for the 4-hour setting and
  // 1/30 for the 10-hour setting.
  EXPECT_EQ(config("logoutForSessionsOver4HoursEnable"), "0");
  EXPECT_EQ(config("logoutForSessionsOver4HoursLimitTime"), "65535");
  EXPECT_EQ(config("logoutForSessionsOver10HoursEnable"), "1");
  EXPECT_EQ(config("logoutForSessionsOver10HoursLimitTime"), "30");
  EXPECT_EQ(c.logoutForSessionsOver10HoursLimitTime.load(), 30);
}

TEST_F(ApiSettings, LogoutLimitStoreFailureKeepsTheFirstMessage) {
  // With the config database removed, the reply is status 0 with the update-failed message instead
  // of the confirmation.
  unlink(root_(DB_DEVICE_CONFIG).c_str());
  EXPECT_EQ(api_get("/api/Setting/logoutForSessionsOver4Hours?enable=1&limitTime=14400"),
            api_framed(api_status_message_body(0, "Cập nhật cài đặt thất bại")));
}

// ---- service commands ------------------------------------------------------------------------

TEST_F(ApiSettings, ServiceCommandsSetTheirFlag) {
  struct row {
    const char* target;
    flag_t* flag;
    const char* message;
  };
  // Commands work both as a path word and as ?cmd=. Each message ends in an escaped newline inside
  // the JSON string, while the log line gets a real newline.
  const row rows[] = {
      {"/api/Command/ForceSpeedZero", &gps_info.forceSpeedZero, "Ép vận tốc = 0 thành công\\n"},
      {"/api/Command?cmd=SDCardFormat", &sd_card[0].flag_format_by_server,
       "Lệnh format thẻ nhớ từ người dùng\\n"},
      {"/api/Command/SDCardRemovePartitions", &sd_card[0].flag_remove_partitions_by_server,
       "Lệnh xóa phân vùng thẻ nhớ từ người dùng\\n"},
      {"/api/Command/SDCardCreatPartitions", &sd_card[0].flag_creat_partitions_by_server,
       "Lệnh tạo phân vùng thẻ nhớ từ người dùng\\n"},
      // First word of the order wins.
      {"/api/Command/SDCardFormat/ForceSpeedZero", &gps_info.forceSpeedZero,
       "Ép vận tốc = 0 thành công\\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.target);
    // All flags are cleared per row, so the sum below counts only this request.
    clear_settings_records();
    EXPECT_EQ(api_get(r.target), api_framed("{\n  \"status\": 1,\n  \"message\": \"" +
                                            std::string(r.message) + "\"\n}\n"));
    EXPECT_EQ(r.flag->load(), 1);
    // The sum of all four flags must be exactly 1: the matching flag is raised and no other.
    int set = gps_info.forceSpeedZero + sd_card[0].flag_format_by_server +
              sd_card[0].flag_remove_partitions_by_server +
              sd_card[0].flag_creat_partitions_by_server;
    EXPECT_EQ(set, 1);
  }
  EXPECT_NE(log().find("Lệnh format thẻ nhớ từ người dùng\n"), std::string::npos);
}

TEST_F(ApiSettings, ServiceCommandWordsOnlyInTheRequestLine) {
  // None of these carries a command word in the request path or query. The words appear only in a
  // JSON body, a custom header or a Referer. Each reply is status 0 with an empty message, and no
  // flag is raised.
  const std::string none = api_framed(api_status_message_body(0, ""));
  EXPECT_EQ(api_get("/api/Command"), none);
  EXPECT_EQ(api_post("/api/Command", "{\"command\": \"SDCardFormat\"}"), none);
  EXPECT_EQ(api_handle("GET /api/Command HTTP/1.1\r\nX-Action: SDCardRemovePartitions\r\n"
                       "Referer: /ForceSpeedZero/SDCardCreatPartitions\r\n\r\n"),
            none);
  EXPECT_EQ(sd_card[0].flag_format_by_server.load(), 0);
  EXPECT_EQ(sd_card[0].flag_remove_partitions_by_server.load(), 0);
  EXPECT_EQ(sd_card[0].flag_creat_partitions_by_server.load(), 0);
  EXPECT_EQ(gps_info.forceSpeedZero.load(), 0);
}

// ---- Wi-Fi list and join, against the stand-ins on a provisioned root -------------------------

class ApiSettingsWifi : public ApiSettings {
 protected:
  // The provisioning script fills the root before the base SetUp seeds the databases. A nonzero
  // exit stops the test.
  void SetUp() override {
    std::string prov = std::string(qor_test_source_dir()) + "/sim/provision.py";
    ASSERT_EQ(run_cmd({"/usr/bin/python3", prov, "--no-fr-models", root_.path()}), 0);
    ApiSettings::SetUp();
  }
  void TearDown() override {
    // Every process listed under /sim/running that is still alive gets SIGTERM. Each is then given
    // up to 15 s to exit, and a survivor fails the test with its pid.
    for (int pid : registered())
      if (alive(pid)) kill(pid, SIGTERM);
    for (int pid : registered()) EXPECT_TRUE(wait_until([pid] { return !alive(pid); })) << pid;
    ApiSettings::TearDown();
  }
  // Parses whitespace-separated "name pid" pairs and stops at the first pair that does not parse.
  std::vector<int> registered() {
    std::vector<int> out;
    std::istringstream in(read_all(root_("/sim/running")));
    std::string name;
    int pid;
    while (in >> name >> pid) out.push_back(pid);
    return out;
  }
  // The station daemon as the board's start script runs it.
  void start_station() {
    // A missing or empty station config gets only the control-socket line before the daemon starts
    // in the background on wlan0.
    if (read_all(sta_conf()).empty())
      write_all_text(sta_conf(), "ctrl_interface=/var/run/wpa_supplicant\n");
    ASSERT_EQ(run_cmd({std::string(qor_test_source_dir()) + "/sim/bin/wpa_supplicant", "-B", "-i", "wlan0",
                       "-c", WIFI_STA_CONF_PATH}),
              0);
  }
  // The station config path inside the test root.
  std::string sta_conf() { return root_(WIFI_STA_CONF_PATH); }
};

TEST_F(ApiSettingsWifi, ListParsesEveryScanLine) {
  // Scan text the list request reads: a header, five networks and one line that does not parse.
  creat_folder(root_("/sim").c_str());
  write_all_text(root_("/sim/wpa_cli.out"),
                 "bssid / frequency / signal level / flags / ssid\n"
                 "02:00:5e:10:00:01\t2437\t-55\t[WPA2-PSK-CCMP][ESS]\tABC\n"
                 "02:00:5e:10:00:02\t2412\t-70\t[WEP][ESS]\tTruong lai xe\n"
                 "02:00:5e:10:00:03\t5180\t-71\t[ESS]\tQu\\xc3\\xa1n \\x41\\xzz\n"
                 "02:00:5e:10:00:04\t2462\t-86\t[RSN-SAE][ESS]\n"
                 "02:00:5e:10:00:05\t2462\t-85\t[ESS]\tx\n"
                 "garbage line\n");
  // The header and the garbage line are dropped. Signal levels map -55 to 4, -70 to 3, -71 and -85
  // to 2, and -86 to 1. Any WPA, WEP or RSN flag gives "secured", while plain [ESS] gives "open".
  // A missing name becomes "unknown". \xc3\xa1 decodes to á and \x41 to A, while the invalid \xzz
  // is kept with its backslash escaped in the JSON.
  const char kBody[] =
      "[{\n\t\t\"ssid\":\t\"ABC\",\n\t\t\"signal\":\t4,\n\t\t\"frequency\":\t2437,\n"
      "\t\t\"security\":\t\"secured\"\n\t}, {\n"
      "\t\t\"ssid\":\t\"Truong lai xe\",\n\t\t\"signal\":\t3,\n\t\t\"frequency\":\t2412,\n"
      "\t\t\"security\":\t\"secured\"\n\t}, {\n"
      "\t\t\"ssid\":\t\"Quán A\\\\xzz\",\n\t\t\"signal\":\t2,\n\t\t\"frequency\":\t5180,\n"
      "\t\t\"security\":\t\"open\"\n\t}, {\n"
      "\t\t\"ssid\":\t\"unknown\",\n\t\t\"signal\":\t1,\n\t\t\"frequency\":\t2462,\n"
      "\t\t\"security\":\t\"secured\"\n\t}, {\n"
      "\t\t\"ssid\":\t\"x\",\n\t\t\"signal\":\t2,\n\t\t\"frequency\":\t2462,\n"
      "\t\t\"security\":\t\"open\"\n\t}]\n";
  EXPECT_EQ(api_get("/api/Wifi/List"), api_framed(kBody));
  // Both a scan and a scan_results call on wlan0 must have run.
  std::string cmds = read_all(root_("/sim/commands.jsonl"));
  EXPECT_NE(cmds.find("\"argv\": [\"wpa_cli\", \"-i\", \"wlan0\", \"scan\"]"), std::string::npos);
  EXPECT_NE(cmds.find("\"argv\": [\"wpa_cli\", \"-i\", \"wlan0\", \"scan_results\"]"),
            std::string::npos);
}

TEST_F(ApiSettingsWifi, ListFromTheStandInsNetworks) {
  // With the daemon started, the list holds the three networks it reports.
  start_station();
  const char kBody[] =
      "[{\n\t\t\"ssid\":\t\"ABC\",\n\t\t\"signal\":\t4,\n\t\t\"frequency\":\t2437,\n"
      "\t\t\"security\":\t\"secured\"\n\t}, {\n"
      "\t\t\"ssid\":\t\"Truong lai xe\",\n\t\t\"signal\":\t3,\n\t\t\"frequency\":\t2412,\n"
      "\t\t\"security\":\t\"secured\"\n\t}, {\n"
      "\t\t\"ssid\":\t\"Quán cà phê\",\n\t\t\"signal\":\t2,\n\t\t\"frequency\":\t5180,\n"
      "\t\t\"security\":\t\"open\"\n\t}]\n";
  EXPECT_EQ(api_get("/api/Wifi/List"), api_framed(kBody));
}

TEST_F(ApiSettingsWifi, ListWithoutTheToolFails) {
  // Removing the wpa_cli binary from the station folder makes the list fail with its message.
  unlink(root_("/customer/Desktop/wifi/STA/wpa_cli").c_str());
  EXPECT_EQ(api_get("/api/Wifi/List"),
            api_framed(api_status_message_body(0, "Không tìm kiếm được danh sách mạng Wifi")));
}

TEST_F(ApiSettingsWifi, JoinRefusalsWriteNothing) {
  std::string before = read_all(sta_conf());
  struct row {
    const char* body;
    const char* message;
  };
  const char kBad[] = "Tên hoặc mật khẩu Wifi chứa ký tự không hợp lệ";
  // A missing or empty name, or a body that is not JSON, asks for a name. A 7-character password
  // is too short. Quotes, backslashes, a newline that would open a second network block, and
  // control characters are refused as invalid.
  const row rows[] = {
      {"{\"password\": \"12345678\"}", "Vui lòng nhập tên Wifi"},
      {"{\"ssid\": \"\", \"password\": \"12345678\"}", "Vui lòng nhập tên Wifi"},
      {"not json", "Vui lòng nhập tên Wifi"},
      {"{\"ssid\": \"ABC\", \"password\": \"1234567\"}", "Mật khẩu không đủ 8 ký tự"},
      {"{\"ssid\": \"AB\\\"C\", \"password\": \"12345678\"}", kBad},
      {"{\"ssid\": \"ABC\", \"password\": \"1234\\\\5678\"}", kBad},
      {"{\"ssid\": \"ABC\\\"\\n}\\nnetwork={\\n ssid=\\\"X\", \"password\": \"\"}", kBad},
      {"{\"ssid\": \"ABC\", \"password\": \"12345678\\u0001\"}", kBad},
  };
  // Each refusal must come back without any clock wait (waited stays 0), with no restart requested
  // and the station config unchanged.
  for (const row& r : rows) {
    SCOPED_TRACE(r.body);
    int64_t waited = -1;
    std::string reply = stepped([&] { return api_post("/api/Wifi/Connect", r.body); }, &waited);
    EXPECT_EQ(reply, api_framed(api_status_message_body(0, r.message)));
    EXPECT_EQ(waited, 0);
    EXPECT_EQ(get_device_config.wifiReset.load(), 0);
    EXPECT_EQ(read_all(sta_conf()), before);
  }
}

TEST_F(ApiSettingsWifi, JoinWritesPrivateConfigAndMasksThePassword) {
  start_station();
  int64_t waited = -1;
  std::string reply = stepped(
      [] { return api_post("/api/Wifi/Connect", "{\"ssid\":\"ABC\",\"password\":\"@90817263\"}"); },
      &waited);
  // The password shows as eight asterisks. The handler waits 10 simulated seconds before
  // confirming.
  EXPECT_EQ(reply, api_framed(api_status_message_body(1, "Kết nối Wifi: ABC/******** thành công")));
  EXPECT_EQ(waited, 10000);
  EXPECT_EQ(get_device_config.wifiReset.load(), 1);
  // The whole file is rewritten, holding the control socket, update_config, the country code and
  // one WPA-PSK network block, and it is written with mode 0600.
  EXPECT_EQ(read_all(sta_conf()),
            "ctrl_interface=/var/run/wpa_supplicant\nupdate_config=1\ncountry=VN\n\n"
            "network={\n    ssid=\"ABC\"\n    psk=\"@90817263\"\n    key_mgmt=WPA-PSK\n}\n");
  EXPECT_EQ(file_mode(sta_conf()), 0600);
  EXPECT_NE(log().find("Kết nối Wifi: ABC/******** thành công\n"), std::string::npos);
  // The plain password must never reach the log.
  EXPECT_EQ(log().find("@90817263"), std::string::npos);
}

TEST_F(ApiSettingsWifi, JoinFailsAfterTwentySeconds) {
  start_station();
  int64_t waited = -1;
  std::string reply = stepped(
      [] {
        return api_post("/api/Wifi/Connect", "{\"ssid\":\"ABC\",\"password\":\"wrong-pass\"}");
      },
      &waited);
  EXPECT_EQ(reply, api_framed(api_status_message_body(0, "Kết nối Wifi: ABC/******** thất bại")));
  // A wrong password makes the handler wait 20 simulated seconds before failing. The file keeps
  // mode 0600 and the password stays out of the log.
  EXPECT_EQ(waited, 20000);
  EXPECT_EQ(file_mode(sta_conf()), 0600);
  EXPECT_EQ(log().find("wrong-pass"), std::string::npos);
}

TEST_F(ApiSettingsWifi, JoinOpenNetwork) {
  start_station();
  int64_t waited = -1;
  std::string reply = stepped(
      [] { return api_post("/api/Wifi/Connect", "{\"ssid\":\"Quán cà phê\",\"password\":\"\"}"); },
      &waited);
  // An empty password gives a block with key_mgmt=NONE and no psk line. The reply shows nothing
  // after the "/".
  EXPECT_EQ(reply, api_framed(api_status_message_body(1, "Kết nối Wifi: Quán cà phê/ thành công")));
  EXPECT_EQ(read_all(sta_conf()),
            "ctrl_interface=/var/run/wpa_supplicant\nupdate_config=1\ncountry=VN\n\n"
            "network={\n    ssid=\"Quán cà phê\"\n    key_mgmt=NONE\n}\n");
}

// ---- helpers --------------------------------------------------------------------------------

TEST(SettingsHelpers, DecodeSsid) {
  struct row {
    const char* in;
    std::string out;
  };
  // \xHH decodes with either case of hex digit. A short or non-hex escape is copied as written,
  // and a backslash that does not begin a valid escape is kept, so \\x41 gives "\A". Empty input
  // gives empty output.
  const row rows[] = {
      {"ABC", "ABC"},     {"\\x41\\x42", "AB"}, {"Qu\\xC3\\xA1n", "Quán"},
      {"a\\x4", "a\\x4"}, {"a\\xg1", "a\\xg1"}, {"\\\\x41", "\\A"},
      {"", ""},
  };
  for (const row& r : rows) {
    char out[64];
    decode_ssid(r.in, out, sizeof out);
    EXPECT_EQ(std::string(out), r.out) << r.in;
  }
  // The network list keeps at most 63 bytes of a name.
  std::string longer(100, 'z');
  // A 100-character name must appear cut to exactly 63 'z' characters between quotes.
  std::string list = wifi_scan_list_json(("bssid / frequency / signal level / flags / ssid\n"
                                          "00:11:22:33:44:55\t2412\t-40\t[WPA2-PSK]\t" +
                                          longer + "\n").c_str());
  EXPECT_NE(list.find("\"" + std::string(63, 'z') + "\""), std::string::npos) << list;
  // The mask is always eight asterisks whatever the password length, and an empty password stays
  // empty.
  EXPECT_EQ(wifi_masked_password("secret-pass"), std::string("********"));
  EXPECT_EQ(wifi_masked_password(""), std::string(""));
}

}  // namespace
