// The server commands: each handler with good and hostile frames, through the
// frame check and dispatch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/convert_data_type.h"
#include "core/device_para.h"
#include "core/mdvr_debug.h"
#include "core/settings.h"
#include "core/sql_info_device.h"
#include "core/variable_mdvr.h"
#include "jt808_test_util.h"
#include "telemetry/jt808_commands.h"
#include "telemetry/package_jt808.h"
#include "test_root.h"

using namespace jt808_test;

namespace {

// Fake connect probe. It keeps the ip:port it was asked to try and returns g_try_result: 0 makes
// the address reachable and -1 makes it unreachable.
int g_try_result = 0;
std::string g_tried;
int fake_try(const char* ip, uint16_t port) {
  g_tried = std::string(ip) + ":" + std::to_string(port);
  return g_try_result;
}

int g_update_calls = 0;
int g_update_result = JT808_ADMIN_STARTED;
jt808_admin_done_fn g_update_done = nullptr;
void* g_update_arg = nullptr;
// Counts calls and keeps the completion callback and its argument only when it returns
// JT808_ADMIN_STARTED. A test then ends the update itself by calling g_update_done.
int fake_update(const uint8_t*, uint32_t, jt808_admin_done_fn done, void* arg) {
  ++g_update_calls;
  if (g_update_result == JT808_ADMIN_STARTED) {
    g_update_done = done;
    g_update_arg = arg;
  }
  return g_update_result;
}

// The link the frames come in on, and frames sent on a given link.
uint32_t g_link = 7;
// Changing g_link makes the link the message came in on look replaced by a new connection.
uint32_t fake_link() {
  return g_link;
}
std::vector<uint32_t> g_sent_on;
long record_on(uint32_t link, const uint8_t* data, size_t len);

// General answers sent: "id result" per 0x0001.
std::vector<std::string> general_answers() {
  // Only 0x0001 frames with a 5-byte body count. Bytes 2-3 are the answered id and byte 4 the
  // result, so the body 12 34 81 03 01 becomes "8103 1".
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

// A send on any link but the current one fails with -1, as on a closed connection, and is not
// recorded.
long record_on(uint32_t link, const uint8_t* data, size_t len) {
  if (link != g_link) return -1;  // that connection is gone
  g_sent_on.push_back(link);
  return record(data, len);
}

// The analyzer gets a mutable copy of the frame's wire form, through the same entry that
// CheckCodeAndForm calls directly.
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
    jt808_set_link_sender(fake_link, record_on);
    g_link = 7;
    g_sent_on.clear();
    g_try_result = 0;
    g_tried.clear();
    g_update_calls = 0;
    g_update_result = JT808_ADMIN_STARTED;
    g_update_done = nullptr;
    g_update_arg = nullptr;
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
    // Timers at 30 let the first video request be taken at once, and socket_status 5 makes a
    // change by the video-control frame visible.
    for (int i = 0; i < 2; ++i) {
      info_socket_GPS.timer_handle_jt808_0x9101[i] = 30;
      info_socket_GPS.flag_jt808_0x9101[i] = 0;
      info_snap_jpeg[i].flag_save_img = 0;
      stream_video[i].socket_status = 5;
    }
    info_socket_GPS.flag_jt808_0x9201 = 0;
    info_socket_GPS.flag_upload_mp4 = 0;
  }
  // Clears every hook so that later tests cannot reach these fakes or their globals.
  void TearDown() override {
    jt808_set_sender(nullptr);
    jt808_set_admin_update(nullptr);
    jt808_set_link_sender(nullptr, nullptr);
    jt808_set_try_connect(nullptr);
    info_power.reset_app = 0;
    info_power.reboot = 0;
  }
  // Reads one row of the server table under the test root into a zeroed 64-byte buffer, so a
  // missing row gives "".
  std::string db_value(const char* name) {
    char v[64] = {};
    read_database_get_value_by_para(root_(DB_INFO_SERVER_CAM).c_str(), table_info_server_cam, name,
                                    v, sizeof v);
    return v;
  }
  std::string log() { return read_all(root_("/var/log_main.txt")); }
  test_root root_;
};

// Set-parameters body: a count byte, then for each item a 32-bit id, a one-byte length and the
// value. For example, {{0x27, u32(60)}} gives 01 00 00 00 27 04 00 00 00 3c.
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

// Flipping the check-code byte drops the frame with only a log line. The two hand-built frames are
// also dropped unanswered. Only the intact frame sets reboot, moves flag_send from 2 to 3 and is
// answered "8105 0".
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

// The display clock starts at tm_year 1 so that any hint shows. A hint is taken only as exactly
// six valid BCD bytes after the 5-byte standard answer; 25 03 14 08 09 10 gives tm_year 25, tm_mon
// 3, tm_mday 14 and tm_sec 10.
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
  // The year stays 25 although the hint carries 26.
  handle(server_frame(0x8001, 4, hex("00 01 02 00 00 26 01 01 00 00 00")));
  EXPECT_EQ(time_rtc.get().tm_year, 25);
}

TEST_F(Jt808Commands, SetParametersTable) {
  // answers lists the general answers expected. ping and ip are the stored rows afterwards,
  // restart is the expected reset_app, and reachable picks what fake_try returns.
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
  // The row runs SetUp again so that the database, the flags and the sent frames start clean. A
  // first item with id 0x64 drops the whole body: nothing is answered and time_ping stays 30. Ping
  // values 4 and 3601, ports 0 and 65536, a 32-character address and one containing ';' are each
  // refused with result 1.
  for (const row& r : rows) {
    SetUp();
    g_try_result = r.reachable ? 0 : -1;
    handle(server_frame(0x8103, 0x1234, r.body));
    EXPECT_EQ(general_answers(), r.answers) << r.what;
    EXPECT_EQ(db_value("time_ping"), r.ping) << r.what;
    EXPECT_EQ(db_value("ip_cam"), r.ip) << r.what;
    EXPECT_EQ(info_power.reset_app, r.restart) << r.what;
    // Only an accepted new server is tried, on the address and port from the same message, and
    // only then is a restart asked for.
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
  // The 0x0104 reply echoes serial 0x0A0B in its first two body bytes; the third byte is checked
  // as 03.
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
  // Body layout: address length 9, the address, two 16-bit ports, then two bytes, of which the
  // second-last is the channel (1 here).
  handle(server_frame(0x9101, 2, v));
  EXPECT_STREQ(stream_video[0].socket_ip, "127.0.0.9");
  EXPECT_EQ(stream_video[0].socket_port, 6000);
  EXPECT_EQ(info_socket_GPS.flag_jt808_0x9101[0], 1);
  EXPECT_EQ(img_common_type[0].stream_status, 1);
  EXPECT_EQ(info_socket_GPS.timer_handle_jt808_0x9101[0], 0u);
  // The first request set the timer to 0, so clearing the flag alone is not enough for a second
  // request to be taken (see the 30 s test below).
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
  // Channel 3 and a 2-byte body leave camera 1 at status 5. None of these frames is answered.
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
  // The file name comes from the start day, hour, minute and second 14 08 09 10, under camera_1
  // for channel 01.
  handle(server_frame(0x9201, 1, p));
  EXPECT_EQ(info_playback.path.str(), "/customer/storage/camera_1/14080910.ts");
  EXPECT_EQ(info_socket_GPS.flag_jt808_0x9201, 1);
  bytes bad = p;
  bad[20] = 0x99;  // start month not in range
  info_playback.path.set("");
  handle(server_frame(0x9201, 1, bad));
  // A body cut at 20 bytes, inside the start time, is refused as well.
  handle(server_frame(0x9201, 1, bytes(p.begin(), p.begin() + 20)));
  EXPECT_EQ(info_playback.path.str(), "");

  // Upload body: the address, user, password and path are each prefixed with a one-byte length, a
  // 16-bit port 21 follows the address, and the tail adds a byte 02 and six BCD time bytes, stored
  // as the text 250314080910.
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
  // 20 bytes end two bytes into the 13-byte password, whose length byte sits at offset 18 (1 + 9 +
  // 2 + 1 + 4 + 1).
  bytes cut(u.begin(), u.begin() + 20);
  handle(server_frame(0x9206, 1, cut));
  EXPECT_EQ(info_socket_GPS.flag_upload_mp4, 0);
  EXPECT_TRUE(g_sent.empty());
}

TEST_F(Jt808Commands, ResourceQuery) {
  creat_folder(root_("/customer/storage/camera_1").c_str());
  write_all_text(root_("/customer/storage/camera_1/14080000.ts"), "abc");
  // The answer echoes serial 0x0102 and then 00 00 00 01, with the one file under camera_1
  // present. A request for channel 0 and a 4-byte body get no reply.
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

TEST_F(Jt808Commands, TextCommands) {
  handle(server_frame(0x9998, 1, text_body("$CMD,RESET_APP")));
  // A RESET_APP frame is expected to produce two "9998 0" answers.
  EXPECT_EQ(general_answers(), (std::vector<std::string>{"9998 0", "9998 0"}));
  EXPECT_EQ(info_power.reset_app, 1);

  g_sent.clear();
  handle(server_frame(0x9998, 2, text_body("$CMD,REAL_TIME_DATA")));
  ASSERT_EQ(g_sent.size(), 2u);
  decoded t = decode(g_sent[0]);
  EXPECT_EQ(t.id, 0x0998u);
  // The text length is read big-endian from body bytes 3-4 and must equal the number of text bytes
  // that follow.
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
  // An unknown $CMD word is still answered 0, and the word is written to the log.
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
  // The three hostile frames together produce only two refusals, so one of them is dropped with no
  // answer at all.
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
  // The answer comes before the command has run, so the marker is polled for up to 2 s (200 × 10
  // ms).
  for (int i = 0; i < 200 && !exists(marker); ++i) usleep(10000);
  EXPECT_TRUE(exists(marker));
  // Switches text commands back off so that later tests see the default.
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
  // The parser fills host and path straight from the frame, without the update hook.
  ASSERT_EQ(jt808_parse_0x9999(f.data(), f.size(), &req), 0);
  EXPECT_STREQ(req.host, "127.0.0.1");
  EXPECT_STREQ(req.path, "/QOR_SSR106");
  // Started on the update worker: no answer from the receive thread; the
  // worker's end answers on the link the message came in on.
  handle(f);
  // The receive thread only starts the update. Both the "9999 0" and the "9999 1" answer come from
  // the completion callback, on link 7.
  EXPECT_EQ(g_update_calls, 1);
  EXPECT_TRUE(general_answers().empty());
  ASSERT_NE(g_update_done, nullptr);
  g_update_done(0, g_update_arg);
  EXPECT_EQ(general_answers(), std::vector<std::string>{"9999 0"});
  EXPECT_EQ(g_sent_on, std::vector<uint32_t>{7});
  g_sent.clear();
  handle(f);
  g_update_done(-1, g_update_arg);
  EXPECT_EQ(general_answers(), std::vector<std::string>{"9999 1"});
  // The link that asked closed meanwhile: nothing goes out on the new one.
  g_sent.clear();
  handle(f);
  // The callback finds link 8 instead of 7, so record_on refuses the send and g_sent_on keeps only
  // the two earlier sends.
  g_link = 8;
  g_update_done(0, g_update_arg);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(g_sent_on, (std::vector<uint32_t>{7, 7}));
  g_link = 7;
  // The prompts are the worker's: the receive thread sets none.
  EXPECT_EQ(w.update_firmware_request, 0);
  EXPECT_EQ(w.update_firmware_success, 0);
  EXPECT_EQ(w.update_firmware_error, 0);
  // Another update running, or a message the firmware side refuses: answered
  // 1 at once, and no failure prompt over the running update.
  for (int refusal : {JT808_ADMIN_BUSY, JT808_ADMIN_REFUSED}) {
    g_sent.clear();
    g_update_result = refusal;
    handle(f);
    EXPECT_EQ(general_answers(), std::vector<std::string>{"9999 1"}) << refusal;
    EXPECT_EQ(w.update_firmware_error, 0) << refusal;
  }
  EXPECT_EQ(w.update_firmware_request, 0);
  // No update installed: failed.
  jt808_set_admin_update(nullptr);
  g_sent.clear();
  handle(f);
  EXPECT_EQ(general_answers(), std::vector<std::string>{"9999 1"});
  jt808_set_admin_update(fake_update);

  g_sent.clear();
  g_update_calls = 0;
  bytes long_host = good;
  long_host[0] = 40;  // past its field
  bytes past = good;
  past[past.size() - 12] = 120;  // path length past the frame
  // Offset 20 of 32 is the path length, set to 120. The list also holds type 1, an empty user, a
  // 128-character path and a body cut at 12 bytes. Each is answered "9999 1" and none reaches the
  // update hook.
  std::vector<bytes> hostile = {long_host,
                                past,
                                admin_body("h", 1, "u", "p", "/QOR_SSR1"),
                                admin_body("h", 0, "", "p", "/QOR_SSR1"),
                                admin_body("h", 0, "u", "p", std::string(128, 'x')),
                                bytes(good.begin(), good.begin() + 12)};
  for (const bytes& b : hostile) handle(server_frame(0x9999, 10, b));
  EXPECT_EQ(g_update_calls, 0);
  EXPECT_EQ(general_answers(), std::vector<std::string>(hostile.size(), "9999 1"));
  EXPECT_EQ(w.update_firmware_request, 0);
  EXPECT_EQ(w.update_firmware_error, 0);
}

TEST_F(Jt808Commands, HandlersGiveNoAnswerToAFrameWithoutSerial) {
  // A handler called with less than a whole header (no serial at bytes 11-12)
  // refuses it without reading past the frame and sends nothing.
  using handler = void (*)(uint8_t*, unsigned);
  for (handler h : {command_jt808_0x8103_analyzer, command_jt808_0x8105_analyzer,
                    command_jt808_0x9998_analyzer, command_jt808_0x9999_analyzer}) {
    // Eleven bytes: the serial's second byte at offset 12 is missing.
    bytes f = hex("23 45 67 36 2e 30 2e 30 2e 39 17");
    h(f.data(), static_cast<unsigned>(f.size()));
  }
  EXPECT_TRUE(g_sent.empty());
}

// The reserved id is passed over only as the first item; a new address
// without a port of its own takes the link's port, and with none (0) is refused
// without trying it.
TEST_F(Jt808Commands, SetParametersReservedIdAndMissingPort) {
  // The same 0x64 item placed second is skipped: time_ping 90 is stored and no general answer is
  // sent.
  handle(server_frame(0x8103, 0x1234, params({{0x27, u32(90)}, {0x64, u32(1)}})));
  EXPECT_EQ(db_value("time_ping"), "90");
  EXPECT_TRUE(general_answers().empty());

  SetUp();
  // With no port item, the link's port 6808 is tried and stored.
  handle(server_frame(0x8103, 0x1234, params({{0x13, txt("10.1.2.3")}})));
  EXPECT_EQ(general_answers(), std::vector<std::string>{"8103 0"});
  EXPECT_EQ(g_tried, "10.1.2.3:6808");
  EXPECT_EQ(db_value("port_cam"), "6808");

  SetUp();
  // With the link's port 0, the address is refused before fake_try is called and nothing is
  // stored.
  info_socket_GPS.socket_port = 0;
  handle(server_frame(0x8103, 0x1234, params({{0x13, txt("10.1.2.3")}})));
  EXPECT_EQ(general_answers(), std::vector<std::string>{"8103 1"});
  EXPECT_EQ(g_tried, "");
  EXPECT_EQ(db_value("ip_cam"), "127.0.0.1");
  EXPECT_EQ(info_power.reset_app, 0);
  info_socket_GPS.socket_port = 6808;
}

// A real-time video request is taken again only 30 s after the last one.
TEST_F(Jt808Commands, VideoRequestTakenAgainAfter30Seconds) {
  bytes v = {9};
  add(v, "127.0.0.9");
  add16(v, 6000);
  add16(v, 0);
  v.push_back(1);
  v.push_back(1);
  handle(server_frame(0x9101, 2, v));
  EXPECT_EQ(info_socket_GPS.flag_jt808_0x9101[0], 1);
  // The timer counts seconds since the last accepted request: 29 refuses a new request and 30
  // accepts it.
  for (uint16_t since : {29, 30}) {
    info_socket_GPS.flag_jt808_0x9101[0] = 0;
    info_socket_GPS.timer_handle_jt808_0x9101[0] = since;
    handle(server_frame(0x9101, 3, v));
    EXPECT_EQ(info_socket_GPS.flag_jt808_0x9101[0], since >= 30 ? 1 : 0) << since;
  }
}
