// The platform link: each server command with good and hostile frames, the
// link duties (answer window, watchdog) and the two threads against a peer on
// loopback through the stepped clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/convert_data_type.h"
#include "core/device_para.h"
#include "core/mdvr_debug.h"
#include "core/settings.h"
#include "core/sql_info_device.h"
#include "core/variable_mdvr.h"
#include "qor_clock_sim.h"
#include "telemetry/jt808_commands.h"
#include "telemetry/package_jt808.h"
#include "telemetry/socket_gps.h"
#include "test_root.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes hex(const std::string& h) {
  bytes out;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

void add(bytes& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
}
void add16(bytes& b, unsigned v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void add32(bytes& b, unsigned v) {
  add16(b, v >> 16);
  add16(b, v & 0xFFFF);
}

// A server frame as the handlers see it: unescaped, flags included.
bytes server_frame(unsigned id, unsigned serial, const bytes& body) {
  bytes f{0x7E};
  add16(f, id);
  add16(f, static_cast<unsigned>(body.size()));
  bytes term = hex("01 23 45 67 89 01");
  f.insert(f.end(), term.begin(), term.end());
  add16(f, serial);
  f.insert(f.end(), body.begin(), body.end());
  uint8_t x = 0;
  for (size_t i = 1; i < f.size(); ++i) x ^= f[i];
  f.push_back(x);
  f.push_back(0x7E);
  return f;
}

// The same frame escaped for the wire.
bytes wire(const bytes& f) {
  bytes out{0x7E};
  for (size_t i = 1; i + 1 < f.size(); ++i) {
    if (f[i] == 0x7E || f[i] == 0x7D) {
      out.push_back(0x7D);
      out.push_back(f[i] == 0x7E ? 0x02 : 0x01);
    } else {
      out.push_back(f[i]);
    }
  }
  out.push_back(0x7E);
  return out;
}

// A received device frame decoded: id, serial and body.
struct decoded {
  unsigned id = 0, serial = 0;
  bytes body;
};

decoded decode(const bytes& frame) {
  uint8_t u[4096];
  int n = jt808_unescape(frame.data(), frame.size(), u, sizeof u);
  decoded d;
  if (n < 15) return d;
  d.id = (u[1] << 8) | u[2];
  size_t hdr = d.id == 0x0102 ? 16 : 11;
  d.serial = (u[hdr] << 8) | u[hdr + 1];
  d.body.assign(u + hdr + 2, u + n - 2);
  return d;
}

std::vector<bytes> g_sent;
long record(const uint8_t* d, size_t n) {
  g_sent.emplace_back(d, d + n);
  return static_cast<long>(n);
}

int g_try_result = 0;
std::string g_tried;
int fake_try(const char* ip, uint16_t port) {
  g_tried = std::string(ip) + ":" + std::to_string(port);
  return g_try_result;
}

int g_update_calls = 0;
int g_update_result = 0;
int fake_update(uint8_t*, uint32_t) {
  ++g_update_calls;
  return g_update_result;
}

// General answers sent: "id result" per 0x0001.
std::vector<std::string> general_answers() {
  std::vector<std::string> out;
  for (const bytes& f : g_sent) {
    decoded d = decode(f);
    if (d.id != 0x0001 || d.body.size() != 5) continue;
    char s[32];
    std::snprintf(s, sizeof s, "%02x%02x %d", d.body[2], d.body[3], d.body[4]);
    out.push_back(s);
  }
  return out;
}

void handle(const bytes& f) {
  bytes copy = wire(f);
  socket_GPS_recv_analyzer(copy.data(), static_cast<unsigned>(copy.size()));
}

class Jt808Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sent.clear();
    jt808_set_sender(record);
    jt808_set_try_connect(fake_try);
    jt808_set_admin_update(fake_update);
    g_try_result = 0;
    g_tried.clear();
    g_update_calls = 0;
    g_update_result = 0;
    Jt808_MsgNum = 5;
    info_power.reset_app = 0;
    info_power.reboot = 0;
    info_power.time_updated = 0;
    std::snprintf(data_config.feature_path, sizeof data_config.feature_path, "%s",
                  QOR_APP_DIR "/feature");
    creat_folder(root_("/customer/Desktop/feature").c_str());
    std::string db = root_(DB_INFO_SERVER_CAM);
    unlink(db.c_str());
    creat_sql_database(db.c_str(), table_info_server_cam);
    save_sql_database_row(db.c_str(), table_info_server_cam, "ip_cam", "127.0.0.1");
    save_sql_database_row(db.c_str(), table_info_server_cam, "port_cam", "6808");
    save_sql_database_row(db.c_str(), table_info_server_cam, "time_ping", "30");
    info_socket_GPS.socket_port = 6808;
    for (int i = 0; i < 2; ++i) {
      info_socket_GPS.timer_handle_jt808_0x9101[i] = 30;
      info_socket_GPS.flag_jt808_0x9101[i] = 0;
      info_snap_jpeg[i].flag_save_img = 0;
      stream_video[i].socket_status = 5;
    }
    info_socket_GPS.flag_jt808_0x9201 = 0;
    info_socket_GPS.flag_upload_mp4 = 0;
  }
  void TearDown() override {
    jt808_set_sender(nullptr);
    jt808_set_admin_update(nullptr);
    jt808_set_try_connect(nullptr);
    info_power.reset_app = 0;
    info_power.reboot = 0;
  }
  std::string db_value(const char* name) {
    char v[64] = {};
    read_database_get_value_by_para(root_(DB_INFO_SERVER_CAM).c_str(), table_info_server_cam, name,
                                    v, sizeof v);
    return v;
  }
  std::string log() { return read_all(root_("/var/log_main.txt")); }
  test_root root_;
};

bytes params(const std::vector<std::pair<unsigned, bytes>>& items) {
  bytes b{static_cast<uint8_t>(items.size())};
  for (const auto& it : items) {
    add32(b, it.first);
    b.push_back(static_cast<uint8_t>(it.second.size()));
    b.insert(b.end(), it.second.begin(), it.second.end());
  }
  return b;
}
bytes txt(const std::string& s) {
  return bytes(s.begin(), s.end());
}
bytes u32(unsigned v) {
  bytes b;
  add32(b, v);
  return b;
}

}  // namespace

TEST_F(Jt808Commands, CheckCodeAndForm) {
  info_socket_GPS.flag_send = 2;
  bytes f = wire(server_frame(0x8105, 1, hex("04")));
  f[f.size() - 2] ^= 0x01;  // wrong check code
  socket_GPS_recv_analyzer(f.data(), static_cast<unsigned>(f.size()));
  EXPECT_EQ(info_socket_GPS.flag_send, 2);
  EXPECT_EQ(info_power.reboot, 0);
  EXPECT_NE(log().find("Check code fail:"), std::string::npos);
  bytes tiny = hex("7e 81 05 7e");
  socket_GPS_recv_analyzer(tiny.data(), static_cast<unsigned>(tiny.size()));
  bytes lone = hex("7e 81 05 00 00 01 23 45 67 89 01 00 01 7d 7e");
  socket_GPS_recv_analyzer(lone.data(), static_cast<unsigned>(lone.size()));
  EXPECT_TRUE(g_sent.empty());
  handle(server_frame(0x8105, 1, hex("04")));
  EXPECT_EQ(info_socket_GPS.flag_send, 3);
  EXPECT_EQ(info_power.reboot, 1);
  EXPECT_EQ(general_answers(), std::vector<std::string>{"8105 0"});
}

TEST_F(Jt808Commands, GeneralAnswerAndClockHint) {
  info_socket_GPS.flag_jt808_0x0200 = 2;
  info_socket_GPS.num_packet_recv = 0;
  info_socket_GPS.time_out_GPS_count = 1;
  struct tm before = {};
  before.tm_year = 1;
  time_rtc.set(before);
  struct row {
    const char* body;
    int year;  // expected display-clock year after the frame
  } rows[] = {
      {"00 01 02 00 00", 1},                       // standard answer: no hint
      {"00 01 02 00 00 25 13 01 00 00 00", 1},     // month 13
      {"00 01 02 00 00 25 0a 01 00 00 00", 1},     // not BCD
      {"00 01 02 00 00 25 03 14 08 09 10 11", 1},  // seven bytes
      {"00 01 02 00 00 25 03 14 08 09 10", 25},
  };
  for (const row& r : rows) {
    handle(server_frame(0x8001, 3, hex(r.body)));
    EXPECT_EQ(time_rtc.get().tm_year, r.year) << r.body;
  }
  struct tm t = time_rtc.get();
  EXPECT_EQ(t.tm_mon, 3);
  EXPECT_EQ(t.tm_mday, 14);
  EXPECT_EQ(t.tm_sec, 10);
  // Only the first answer to the report counted.
  EXPECT_EQ(info_socket_GPS.num_packet_recv, 1);
  EXPECT_EQ(info_socket_GPS.flag_jt808_0x0200, 3);
  EXPECT_EQ(info_socket_GPS.time_out_GPS_count, 0);
  // A confirmed clock takes no hint.
  info_power.time_updated = 1;
  handle(server_frame(0x8001, 4, hex("00 01 02 00 00 26 01 01 00 00 00")));
  EXPECT_EQ(time_rtc.get().tm_year, 25);
}

TEST_F(Jt808Commands, SetParametersTable) {
  struct row {
    const char* what;
    bytes body;
    std::vector<std::string> answers;
    const char* ping;  // stored row afterwards
    const char* ip;
    int restart;
    int reachable;
  } rows[] = {
      {"time_ping only", params({{0x27, u32(60)}}), {}, "60", "127.0.0.1", 0, 1},
      {"reserved first id", params({{0x64, u32(1)}, {0x27, u32(90)}}), {}, "30", "127.0.0.1", 0, 1},
      {"unreachable",
       params({{0x13, txt("10.9.9.9")}, {0x18, u32(7000)}}),
       {"8103 1"},
       "30",
       "127.0.0.1",
       0,
       0},
      {"new server",
       params({{0x13, txt("10.1.2.3")}, {0x18, u32(7000)}, {0x27, u32(20)}}),
       {"8103 0"},
       "20",
       "10.1.2.3",
       1,
       1},
      {"address with a shell",
       params({{0x13, txt("1.2.3.4;reboot")}}),
       {"8103 1"},
       "30",
       "127.0.0.1",
       0,
       1},
      {"address too long",
       params({{0x13, txt(std::string(32, 'a'))}}),
       {"8103 1"},
       "30",
       "127.0.0.1",
       0,
       1},
      {"port 0",
       params({{0x13, txt("10.1.2.3")}, {0x18, u32(0)}}),
       {"8103 1"},
       "30",
       "127.0.0.1",
       0,
       1},
      {"port 65536",
       params({{0x13, txt("h")}, {0x18, u32(65536)}}),
       {"8103 1"},
       "30",
       "127.0.0.1",
       0,
       1},
      {"time_ping 4", params({{0x27, u32(4)}}), {"8103 1"}, "30", "127.0.0.1", 0, 1},
      {"time_ping 3601", params({{0x27, u32(3601)}}), {"8103 1"}, "30", "127.0.0.1", 0, 1},
      {"count beyond the items",
       hex("03 00 00 00 27 04 00 00 00 3c"),
       {"8103 1"},
       "30",
       "127.0.0.1",
       0,
       1},
      {"length beyond the frame",
       hex("01 00 00 00 13 40 31 32"),
       {"8103 1"},
       "30",
       "127.0.0.1",
       0,
       1},
      {"empty", bytes{}, {"8103 1"}, "30", "127.0.0.1", 0, 1},
  };
  for (const row& r : rows) {
    SetUp();
    g_try_result = r.reachable ? 0 : -1;
    handle(server_frame(0x8103, 0x1234, r.body));
    EXPECT_EQ(general_answers(), r.answers) << r.what;
    EXPECT_EQ(db_value("time_ping"), r.ping) << r.what;
    EXPECT_EQ(db_value("ip_cam"), r.ip) << r.what;
    EXPECT_EQ(info_power.reset_app, r.restart) << r.what;
    if (r.restart) {
      EXPECT_EQ(g_tried, "10.1.2.3:7000");
    }
  }
  // The answer to serial 0x1234 ends 12 34 81 03 01.
  SetUp();
  g_try_result = -1;
  handle(server_frame(0x8103, 0x1234, params({{0x13, txt("10.9.9.9")}})));
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(decode(g_sent[0]).body, hex("12 34 81 03 01"));
}

TEST_F(Jt808Commands, QueryParametersAnswers0x0104) {
  std::snprintf(data_config.ip_server_gps, sizeof data_config.ip_server_gps, "%s", "127.0.0.1");
  handle(server_frame(0x8104, 0x0A0B, {}));
  ASSERT_EQ(g_sent.size(), 1u);
  decoded d = decode(g_sent[0]);
  EXPECT_EQ(d.id, 0x0104u);
  EXPECT_EQ(bytes(d.body.begin(), d.body.begin() + 3), hex("0a 0b 03"));
}

TEST_F(Jt808Commands, ChannelRequests) {
  // Snapshot: camera 1 and 2 only.
  for (uint8_t ch : {0, 3, 255}) handle(server_frame(0x8801, 1, bytes{ch}));
  handle(server_frame(0x8801, 1, {}));
  EXPECT_EQ(info_snap_jpeg[0].flag_save_img + info_snap_jpeg[1].flag_save_img, 0);
  handle(server_frame(0x8801, 1, bytes{2}));
  EXPECT_EQ(info_snap_jpeg[1].flag_save_img, 1);
  EXPECT_EQ(info_socket_GPS.flag_jt808_0x0801, 1);

  // Real-time video: the address is stored; a second request is ignored.
  bytes v = {9};
  add(v, "127.0.0.9");
  add16(v, 6000);
  add16(v, 0);
  v.push_back(1);
  v.push_back(0);
  handle(server_frame(0x9101, 2, v));
  EXPECT_STREQ(stream_video[0].socket_ip, "127.0.0.9");
  EXPECT_EQ(stream_video[0].socket_port, 6000);
  EXPECT_EQ(info_socket_GPS.flag_jt808_0x9101[0], 1);
  EXPECT_EQ(img_common_type[0].stream_status, 1);
  EXPECT_EQ(info_socket_GPS.timer_handle_jt808_0x9101[0], 0u);
  info_socket_GPS.flag_jt808_0x9101[0] = 0;
  handle(server_frame(0x9101, 3, v));
  EXPECT_EQ(info_socket_GPS.flag_jt808_0x9101[0], 0);
  // Hostile: address length past the frame, channel 3, truncated after the ports.
  bytes bad1 = v;
  bad1[0] = 200;
  bytes bad2 = v;
  bad2[bad2.size() - 2] = 3;
  bytes bad3(v.begin(), v.begin() + 14);
  for (const bytes& b : {bad1, bad2, bad3}) handle(server_frame(0x9101, 4, b));
  EXPECT_EQ(info_socket_GPS.flag_jt808_0x9101[1], 0);

  // Video control: close video and audio of camera 2.
  handle(server_frame(0x9102, 5, hex("02 00 00 00")));
  EXPECT_EQ(stream_video[1].socket_status, 3);
  handle(server_frame(0x9102, 5, hex("03 00 00 00")));
  handle(server_frame(0x9102, 5, hex("01 00")));
  EXPECT_EQ(stream_video[0].socket_status, 5);
  EXPECT_TRUE(g_sent.empty());
}

TEST_F(Jt808Commands, PlaybackAndUpload) {
  bytes p = {9};
  add(p, "127.0.0.9");
  add16(p, 6001);
  add16(p, 0);
  bytes rest = hex("01 00 00 00 00 25 03 14 08 09 10 25 03 14 09 00 00");
  p.insert(p.end(), rest.begin(), rest.end());
  handle(server_frame(0x9201, 1, p));
  EXPECT_EQ(info_playback.path.str(), "/customer/storage/camera_1/14080910.ts");
  EXPECT_EQ(info_socket_GPS.flag_jt808_0x9201, 1);
  bytes bad = p;
  bad[20] = 0x99;  // start month not in range
  info_playback.path.set("");
  handle(server_frame(0x9201, 1, bad));
  handle(server_frame(0x9201, 1, bytes(p.begin(), p.begin() + 20)));
  EXPECT_EQ(info_playback.path.str(), "");

  bytes u;
  auto lp = [&u](const std::string& s) {
    u.push_back(static_cast<uint8_t>(s.size()));
    add(u, s);
  };
  lp("127.0.0.1");
  add16(u, 21);
  lp("user");
  lp("hunter2secret");
  lp("/upload");
  bytes tail = hex("02 25 03 14 08 09 10");
  u.insert(u.end(), tail.begin(), tail.end());
  handle(server_frame(0x9206, 0x0777, u));
  EXPECT_EQ(info_upload_mp4.ip.str(), "127.0.0.1");
  EXPECT_EQ(info_upload_mp4.password.str(), "hunter2secret");
  EXPECT_EQ(info_upload_mp4.start_time.str(), "250314080910");
  EXPECT_EQ(info_socket_GPS.msgNum_9206, 0x0777);
  EXPECT_EQ(info_socket_GPS.flag_upload_mp4, 1);
  EXPECT_NE(log().find("Upload mp4 to server"), std::string::npos);
  EXPECT_EQ(log().find("hunter2secret"), std::string::npos);
  // A password length running past the frame is refused.
  info_socket_GPS.flag_upload_mp4 = 0;
  bytes cut(u.begin(), u.begin() + 20);
  handle(server_frame(0x9206, 1, cut));
  EXPECT_EQ(info_socket_GPS.flag_upload_mp4, 0);
  EXPECT_TRUE(g_sent.empty());
}

TEST_F(Jt808Commands, ResourceQuery) {
  creat_folder(root_("/customer/storage/camera_1").c_str());
  write_all_text(root_("/customer/storage/camera_1/14080000.ts"), "abc");
  handle(server_frame(0x9205, 0x0102, hex("01 00 01 01 00 00 00 99 12 31 23 59 59")));
  ASSERT_EQ(g_sent.size(), 1u);
  decoded d = decode(g_sent[0]);
  EXPECT_EQ(d.id, 0x1205u);
  EXPECT_EQ(bytes(d.body.begin(), d.body.begin() + 6), hex("01 02 00 00 00 01"));
  g_sent.clear();
  handle(server_frame(0x9205, 1, hex("00 00 01 01 00 00 00 99 12 31 23 59 59")));
  handle(server_frame(0x9205, 1, hex("01 00 01 01")));
  EXPECT_TRUE(g_sent.empty());
}

namespace {
bytes text_body(const std::string& s, uint8_t type = 0) {
  bytes b{type};
  add16(b, static_cast<unsigned>(s.size()));
  add(b, s);
  return b;
}
}  // namespace

TEST_F(Jt808Commands, TextCommands) {
  handle(server_frame(0x9998, 1, text_body("$CMD,RESET_APP")));
  EXPECT_EQ(general_answers(), (std::vector<std::string>{"9998 0", "9998 0"}));
  EXPECT_EQ(info_power.reset_app, 1);

  g_sent.clear();
  handle(server_frame(0x9998, 2, text_body("$CMD,REAL_TIME_DATA")));
  ASSERT_EQ(g_sent.size(), 2u);
  decoded t = decode(g_sent[0]);
  EXPECT_EQ(t.id, 0x0998u);
  size_t len = (t.body[3] << 8) | t.body[4];
  std::string text(t.body.begin() + 5, t.body.end());
  EXPECT_EQ(text.size(), len);
  EXPECT_NE(text.find("</br>"), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(decode(g_sent[1]).id, 0x0001u);

  g_sent.clear();
  sd_card[0].flag_format_by_server = 0;
  handle(server_frame(0x9998, 3, text_body("$CMD,SD_CARD_FORMAT")));
  EXPECT_EQ(sd_card[0].flag_format_by_server, 1);
  sd_card[0].flag_format_by_server = 0;
  handle(server_frame(0x9998, 3, text_body("$CMD,TURN_ON_MODE_FAKE_GPS")));
  EXPECT_EQ(read_all(root_("/customer/Desktop/feature/fake_gps.txt")).substr(0, 1), "1");
  handle(server_frame(0x9998, 3, text_body("$CMD,NO_SUCH_WORD")));
  EXPECT_EQ(general_answers(), (std::vector<std::string>{"9998 0", "9998 0", "9998 0"}));
  EXPECT_NE(log().find("NO_SUCH_WORD"), std::string::npos);

  // Not a $CMD word: refused while running is off (the default).
  g_sent.clear();
  std::string marker = root_("/tmp/ran");
  handle(server_frame(0x9998, 4, text_body("touch " + marker)));
  EXPECT_EQ(general_answers(), std::vector<std::string>{"9998 1"});
  EXPECT_FALSE(exists(marker));
  // Hostile: a length past the frame, an embedded NUL, another text type.
  g_sent.clear();
  bytes over = text_body("$CMD,RESET_APP");
  over[2] = 0x40;
  handle(server_frame(0x9998, 5, over));
  handle(server_frame(0x9998, 5, text_body(std::string("$CMD,RE\0SET_APP", 15))));
  handle(server_frame(0x9998, 5, text_body("$CMD,RESET_APP", 1)));
  EXPECT_EQ(general_answers(), (std::vector<std::string>{"9998 1", "9998 1"}));
}

TEST_F(Jt808Commands, TextCommandRunsOnlyWhenEnabled) {
  std::string ini = root_("/customer/Desktop/settings.ini");
  write_all_text(ini, "[jt808]\nrun_text_commands = 1\n");
  ASSERT_EQ(settings_load(ini.c_str()), 0);
  std::string marker = root_("/tmp/ran");
  handle(server_frame(0x9998, 4, text_body("touch " + marker)));
  EXPECT_EQ(general_answers(), std::vector<std::string>{"9998 0"});
  for (int i = 0; i < 200 && !exists(marker); ++i) usleep(10000);
  EXPECT_TRUE(exists(marker));
  write_all_text(ini, "[jt808]\nrun_text_commands = 0\n");
  settings_load(ini.c_str());
}

namespace {
bytes admin_body(const std::string& host, uint8_t type, const std::string& user,
                 const std::string& pw, const std::string& path) {
  bytes b{static_cast<uint8_t>(host.size())};
  add(b, host);
  add16(b, 21);
  b.push_back(type);
  b.push_back(static_cast<uint8_t>(user.size()));
  add(b, user);
  b.push_back(static_cast<uint8_t>(pw.size()));
  add(b, pw);
  b.push_back(static_cast<uint8_t>(path.size()));
  add(b, path);
  return b;
}
}  // namespace

TEST_F(Jt808Commands, FirmwareUpdateByAdmin) {
  auto& w = http_info.warning_status.type;
  w.update_firmware_request = 0;
  w.update_firmware_success = 0;
  w.update_firmware_error = 0;
  bytes good = admin_body("127.0.0.1", 0, "sm6", "pw", "/QOR_SSR106");
  jt808_admin_update req;
  bytes f = server_frame(0x9999, 9, good);
  ASSERT_EQ(jt808_parse_0x9999(f.data(), f.size(), &req), 0);
  EXPECT_STREQ(req.host, "127.0.0.1");
  EXPECT_STREQ(req.path, "/QOR_SSR106");
  handle(f);
  EXPECT_EQ(g_update_calls, 1);
  EXPECT_EQ(w.update_firmware_request, 1);
  EXPECT_EQ(w.update_firmware_success, 1);
  g_update_result = -1;
  handle(f);
  EXPECT_EQ(w.update_firmware_error, 1);
  EXPECT_EQ(general_answers(), (std::vector<std::string>{"9999 0", "9999 1"}));

  g_sent.clear();
  g_update_calls = 0;
  bytes long_host = good;
  long_host[0] = 40;  // past its field
  bytes past = good;
  past[past.size() - 12] = 120;  // path length past the frame
  std::vector<bytes> hostile = {long_host,
                                past,
                                admin_body("h", 1, "u", "p", "/QOR_SSR1"),
                                admin_body("h", 0, "", "p", "/QOR_SSR1"),
                                admin_body("h", 0, "u", "p", std::string(128, 'x')),
                                bytes(good.begin(), good.begin() + 12)};
  for (const bytes& b : hostile) handle(server_frame(0x9999, 10, b));
  EXPECT_EQ(g_update_calls, 0);
  EXPECT_EQ(general_answers(), std::vector<std::string>(hostile.size(), "9999 1"));
}

// ---- link duties -----------------------------------------------------------

TEST(Jt808Watchdog, Window) {
  struct row {
    unsigned ping, window;
  } rows[] = {{5, 180}, {30, 180}, {60, 180}, {61, 183}, {600, 1800}, {3600, 10800}};
  for (const row& r : rows) EXPECT_EQ(jt808_watchdog_window(r.ping), r.window) << r.ping;
}

namespace {

// Runs link passes with the link marked up and a peer that answers each
// location report by `policy(n)` (n counts reports from 1): 'a' a real answer,
// 'o' an answer to another message (the window ends, nothing is counted),
// anything else no answer. Returns the pass at which the link was dropped, or 0.
template <typename F>
int run_passes(unsigned time_ping, int passes, F policy) {
  g_sent.clear();
  jt808_set_sender(record);
  jt808_link_reset();
  jt808_time_ping = static_cast<uint16_t>(time_ping);
  SOCKET_GPS_INFO_& s = info_socket_GPS;
  s.socket_status = 1;
  s.flag_send = 3;
  s.flag_jt808_0x0102 = 3;
  s.flag_jt808_0x0200 = 1;
  s.timer_packet_recv = 0;
  s.num_packet_recv = 0;
  s.time_out_GPS_count = 0;
  s.respone_time_out = 0;
  int reports = 0;
  for (int p = 1; p <= passes; ++p) {
    size_t before = g_sent.size();
    socket_GPS_ping_pass();
    if (s.socket_status != 1) return p;
    for (size_t i = before; i < g_sent.size(); ++i) {
      if (decode(g_sent[i]).id != 0x0200) continue;
      char c = policy(++reports);
      unsigned answered = c == 'a' ? 0x0200 : 0x0104;
      if (c != 'a' && c != 'o') continue;
      bytes body;
      add16(body, 1);
      add16(body, answered);
      body.push_back(0);
      handle(server_frame(0x8001, static_cast<unsigned>(p), body));
    }
  }
  return 0;
}

}  // namespace

class Jt808Duties : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing listens there: a reconnect attempt fails fast.
    std::snprintf(info_socket_GPS.socket_ip, sizeof info_socket_GPS.socket_ip, "%s", "127.0.0.1");
    info_socket_GPS.socket_port = 1;
  }
  void TearDown() override {
    jt808_set_sender(nullptr);
    info_socket_GPS.socket_status = 0;
  }
  test_root root_;
};

TEST_F(Jt808Duties, ReportsAtTimePingAndAnswered) {
  EXPECT_EQ(run_passes(5, 400, [](int) { return 'a'; }), 0);
  int reports = 0;
  for (const bytes& f : g_sent) reports += decode(f).id == 0x0200;
  EXPECT_EQ(reports, 80);  // one every 5 s
}

TEST_F(Jt808Duties, SilentServerDropsAfterTwoWindows) {
  // Report at pass 1, time-out at pass 4; report at pass 7, time-out at pass 10.
  EXPECT_EQ(run_passes(5, 60, [](int) { return 'x'; }), 10);
  EXPECT_NE(
      read_all(root_("/var/log_main.txt")).find("[JT808] Server không phản hồi duy trì kết nối"),
      std::string::npos);
}

TEST_F(Jt808Duties, OneTimeOutBetweenAnswersKeepsTheLink) {
  EXPECT_EQ(run_passes(5, 400, [](int n) { return n % 2 ? 'a' : 'x'; }), 0);
}

TEST_F(Jt808Duties, WatchdogWithoutLocationAnswers) {
  // Answered, but never the reports: the 3-minute watchdog drops the link.
  EXPECT_EQ(run_passes(5, 400, [](int) { return 'o'; }), 181);
  EXPECT_NE(read_all(root_("/var/log_main.txt")).find("Server không phản hồi sau 3 phút"),
            std::string::npos);
}

TEST_F(Jt808Duties, WatchdogWindowFollowsALongPeriod) {
  // Every report answered every 120 s: some 3-minute spans hold one answer,
  // every window of three periods holds three.
  EXPECT_EQ(run_passes(120, 1000, [](int) { return 'a'; }), 0);
  // Only one answer per 360 s: dropped at the end of the first window.
  EXPECT_EQ(run_passes(120, 1000, [](int n) { return n % 3 == 1 ? 'a' : 'o'; }), 361);
}

// ---- the threads against a peer --------------------------------------------

namespace {

// A platform on loopback driven by the test: accepts the link, reads frames,
// answers.
class peer {
 public:
  peer() {
    ls_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(ls_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(ls_, 4);
    socklen_t l = sizeof a;
    getsockname(ls_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
  }
  ~peer() {
    drop();
    close(ls_);
  }
  uint16_t port() const { return port_; }
  // A new connection waiting (no wait).
  bool accept_ready() {
    pollfd p{ls_, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    drop();
    c_ = accept(ls_, nullptr, nullptr);
    rx_.len = 0;
    // The clock is stepped faster than delayed acknowledgements: no Nagle.
    int one = 1;
    setsockopt(c_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return c_ >= 0;
  }
  void drop() {
    if (c_ >= 0) close(c_);
    c_ = -1;
  }
  // Frames received so far (no wait).
  std::vector<decoded> frames() {
    std::vector<decoded> out;
    if (c_ < 0) return out;
    uint8_t buf[4096];
    for (;;) {
      pollfd p{c_, POLLIN, 0};
      if (poll(&p, 1, 0) != 1) break;
      ssize_t n = recv(c_, buf, sizeof buf, 0);
      if (n <= 0) break;
      jt808_rx_append(rx_, buf, static_cast<size_t>(n));
    }
    uint8_t f[JT808_RX_FRAME_MAX];
    while (size_t n = jt808_rx_next(rx_, f, sizeof f)) out.push_back(decode(bytes(f, f + n)));
    return out;
  }
  void send_bytes(const bytes& b) { ::send(c_, b.data(), b.size(), MSG_NOSIGNAL); }
  void answer(const decoded& d) {
    bytes body;
    add16(body, d.serial);
    add16(body, d.id);
    body.push_back(0);
    send_bytes(wire(server_frame(0x8001, 1, body)));
  }

 private:
  int ls_ = -1, c_ = -1;
  uint16_t port_ = 0;
  jt808_rx_buffer rx_;
};

class Jt808Link : public ::testing::Test {
 protected:
  void SetUp() override {
    SOCKET_GPS_INFO_& s = info_socket_GPS;
    std::snprintf(s.socket_ip, sizeof s.socket_ip, "%s", "127.0.0.1");
    s.socket_port = peer_.port();
    s.socket_status = 0;
    s.flag_send = 0;
    s.flag_jt808_0x0200 = 1;
    jt808_time_ping = 5;
    jt808_link_reset();
    jt808_set_sender(socket_GPS_write);
    jt808_link_stop = false;
    qor_clock_sim_manual(true);
    recv_ = std::thread([] { socket_GPS_process(nullptr); });
    link_ = std::thread([] { socket_GPS_ping(nullptr); });
    ASSERT_TRUE(qor_clock_sim_wait_idle(2));
  }
  void TearDown() override {
    jt808_link_stop = true;
    for (int i = 0; i < 100 && (recv_.joinable() || link_.joinable()); ++i) {
      qor_clock_sim_advance(1000);
      if (qor_clock_sim_sleepers() == 0) break;
    }
    recv_.join();
    link_.join();
    qor_clock_sim_manual(false);
    socket_GPS_close();
    jt808_set_sender(nullptr);
    info_socket_GPS.socket_status = 0;
  }
  // Steps `seconds` in 50 ms steps (both threads asleep after each).
  void step(double seconds) {
    ASSERT_TRUE(qor_clock_sim_step(static_cast<int64_t>(seconds * 1000), 50, 2));
  }
  // Steps second by second until the peer has a frame of `id`; the seconds taken.
  int until_frame(unsigned id, decoded* got, int limit = 30) {
    for (int s = 1; s <= limit; ++s) {
      step(1);
      peer_.accept_ready();
      for (const decoded& d : peer_.frames()) {
        seen_.push_back(d.id);
        if (d.id == id) {
          *got = d;
          return s;
        }
      }
    }
    return -1;
  }
  test_root root_;
  peer peer_;
  std::thread recv_, link_;
  std::vector<unsigned> seen_;
};

}  // namespace

TEST_F(Jt808Link, AuthenticationFirstThenReportsAtTimePing) {
  decoded d;
  EXPECT_EQ(until_frame(0x0102, &d), 10);  // first connection check after ten seconds
  EXPECT_EQ(seen_, std::vector<unsigned>{0x0102});
  // Nothing else until the platform answers.
  EXPECT_EQ(until_frame(0x0200, &d, 2), -1);
  peer_.answer(d);
  EXPECT_EQ(until_frame(0x0200, &d), 1);
  peer_.answer(d);
  // The period runs from the connection; then every time_ping seconds.
  int first = until_frame(0x0200, &d);
  EXPECT_GT(first, 0);
  EXPECT_LE(first, 5);
  peer_.answer(d);
  EXPECT_EQ(until_frame(0x0200, &d), 5);
  peer_.answer(d);
  EXPECT_EQ(until_frame(0x0200, &d), 5);
  EXPECT_EQ(info_socket_GPS.socket_status, 1);
}

TEST_F(Jt808Link, SilentPeerReconnectsWithAuthentication) {
  decoded d;
  ASSERT_GT(until_frame(0x0102, &d), 0);
  // No answers at all: auth times out, the report times out, the link drops
  // and comes back within ten seconds starting with the authentication.
  seen_.clear();
  int s = until_frame(0x0102, &d, 40);
  ASSERT_GT(s, 0);
  EXPECT_LE(s, 3 + 3 + 1 + 10);
  EXPECT_EQ(seen_, (std::vector<unsigned>{0x0200, 0x0102}));
}

TEST_F(Jt808Link, PeerClosesThenLinkComesBack) {
  decoded d;
  ASSERT_GT(until_frame(0x0102, &d), 0);
  peer_.answer(d);
  ASSERT_GT(until_frame(0x0200, &d), 0);
  peer_.drop();
  step(1);
  EXPECT_NE(info_socket_GPS.socket_status, 1);
  seen_.clear();
  int s = until_frame(0x0102, &d);
  ASSERT_GT(s, 0);
  EXPECT_LE(s, 10);
  EXPECT_EQ(info_socket_GPS.socket_status, 1);
}

TEST_F(Jt808Link, TwoFramesInOneSegmentAndOneFrameInTwo) {
  decoded d;
  ASSERT_GT(until_frame(0x0102, &d), 0);
  peer_.answer(d);
  ASSERT_GT(until_frame(0x0200, &d), 0);
  peer_.answer(d);
  bytes two = wire(server_frame(0x8104, 0x0101, {}));
  bytes second = wire(server_frame(0x9998, 0x0102, text_body("$CMD,NOTHING")));
  two.insert(two.end(), second.begin(), second.end());
  peer_.send_bytes(two);
  step(0.5);
  std::vector<unsigned> ids;
  for (const decoded& f : peer_.frames()) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<unsigned>{0x0104, 0x0001}));

  bytes split = wire(server_frame(0x8104, 0x0103, {}));
  peer_.send_bytes(bytes(split.begin(), split.begin() + 7));
  step(0.5);
  EXPECT_TRUE(peer_.frames().empty());
  peer_.send_bytes(bytes(split.begin() + 7, split.end()));
  step(0.5);
  std::vector<decoded> got = peer_.frames();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 0x0104u);
  EXPECT_EQ(bytes(got[0].body.begin(), got[0].body.begin() + 2), hex("01 03"));
}
