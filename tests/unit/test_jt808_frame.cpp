// JT808 framing and the outbound messages, byte for byte.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/convert_data_type.h"
#include "core/folder_function.h"
#include "core/settings.h"
#include "core/variable_mdvr.h"
#include "jt808_test_util.h"
#include "telemetry/jt808_commands.h"
#include "telemetry/package_jt808.h"
#include "test_root.h"

namespace {

using jt808_test::bytes;
using jt808_test::hex;

// Reference framing written from the protocol text, independent of the code
// under test: flag, escaped content + XOR, flag.
bytes ref_frame(const bytes& content) {
  // The check code is the XOR of every content byte, taken before escaping. For content 00 7E it
  // is 0x7E, so it must go through the escape loop like any other byte.
  uint8_t x = 0;
  for (uint8_t b : content) x ^= b;
  bytes all = content;
  all.push_back(x);
  bytes out{0x7E};
  // Escaping covers the content and the check code but not the two flags added outside the loop.
  // 0x7E becomes 7D 02 and 0x7D becomes 7D 01.
  for (uint8_t b : all) {
    if (b == 0x7E) {
      out.push_back(0x7D);
      out.push_back(0x02);
    } else if (b == 0x7D) {
      out.push_back(0x7D);
      out.push_back(0x01);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(0x7E);
  return out;
}

// Reference unescape of a whole frame; the content without flags and check code.
bytes ref_content(const bytes& frame) {
  bytes u;
  // Starts after the opening flag and stops before the closing one. The loop bound i + 1 < size
  // keeps frame[i + 1] inside the frame.
  for (size_t i = 1; i + 1 < frame.size(); ++i) {
    if (frame[i] == 0x7D) {
      // A 7D 01 pair gives back 0x7D and any other pair gives 0x7E. Frames built by ref_frame only
      // contain those two pairs.
      u.push_back(frame[i + 1] == 0x01 ? 0x7D : 0x7E);
      // Skips the second byte of the escape pair so it is not copied as data.
      ++i;
    } else {
      u.push_back(frame[i]);
    }
  }
  // After unescaping, the last byte is the check code. Dropping it leaves only header and body,
  // which is what the size checks below count.
  u.pop_back();
  return u;
}

// Every frame handed to the sender is stored here in send order. The tests read the frames back by
// index.
std::vector<bytes> g_sent;
// Reports all n bytes as written, like a complete socket write, so the code under test sees no
// failure.
long record(const uint8_t* d, size_t n) {
  g_sent.emplace_back(d, d + n);
  return static_cast<long>(n);
}

class Jt808Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sent.clear();
    // Outbound frames go to record instead of a connection, for as long as the fixture runs.
    jt808_set_sender(record);
    // Jt808_MsgNum starts at 5, so GeneralReplyAndSerials can expect the serials 00 05, 00 06 and
    // 00 07 on three successive sends.
    Jt808_MsgNum = 5;
    // The twelve digits become the six bytes 09 87 65 43 21 09 that appear in every expected
    // header.
    ascii12_to_hex6(data_config.sim_device, "098765432109");
    // The stored text has a leading slash. The authentication frame is expected to carry it
    // without the slash.
    std::snprintf(data_config.firm_cam, sizeof data_config.firm_cam, "%s", "/QOR_SSR_3.3.5_37");
    // Empty coordinates mean no fix, unless a test sets them itself.
    gps_info.lat.set("");
    gps_info.lon.set("");
    // Clears eight bytes of the stored location header. LocationReport's no-fix case resends
    // whatever coordinates are kept there, so no test inherits another test's coordinates.
    std::memset(Jt808_0x0200_Header + 21, 0, 8);
  }
  // Restores the default sender so later tests do not write into g_sent.
  void TearDown() override { jt808_set_sender(nullptr); }
};

}  // namespace

TEST(Jt808Escape, PublicAndEdgeCases) {
  struct row {
    const char* in;   // content after the leading flag
    const char* out;  // escaped
  } rows[] = {
      {"30 7e 08 7d 55", "30 7d 02 08 7d 01 55"},  // the protocol's own example
      {"7e", "7d 02"},
      {"7d", "7d 01"},
      {"7d 02", "7d 01 02"},
      {"01 02 03", "01 02 03"},
  };
  for (const row& r : rows) {
    bytes in = hex(r.in), want = hex(r.out);
    // Twice the input plus the flag is enough even if every byte doubles.
    bytes buf(2 * (in.size() + 1));
    // The function gets the length including the leading flag and escapes what follows it. Its
    // result is the new length, again with the flag, so row 7e gives n = 3 and got = 7d 02.
    buf[0] = 0x7E;
    std::memcpy(buf.data() + 1, in.data(), in.size());
    uint16_t n = edit_jt808_data_send(buf.data(), static_cast<uint16_t>(in.size() + 1));
    bytes got(buf.begin() + 1, buf.begin() + n);
    EXPECT_EQ(got, want) << r.in;
  }
}

TEST(Jt808Escape, UnescapeTable) {
  struct row {
    const char* in;
    const char* out;  // "" = malformed
  } rows[] = {
      {"30 7d 01 7d 02 31", "30 7d 7e 31"},
      {"7e 30 7d 02 08 7d 01 55 7e", "7e 30 7e 08 7d 55 7e"},
      {"7e 30 7d 7e", ""},  // an escape before the closing flag
      {"7e 30 7d", ""},     // an escape at the very end
  };
  for (const row& r : rows) {
    bytes in = hex(r.in);
    uint8_t out[64];
    // Returns -1 when 7D is followed by the closing flag or by nothing, as in the last two rows.
    int n = jt808_unescape(in.data(), in.size(), out, sizeof out);
    if (std::string(r.out).empty()) {
      EXPECT_EQ(n, -1) << r.in;
    } else {
      ASSERT_GE(n, 0) << r.in;
      EXPECT_EQ(bytes(out, out + n), hex(r.out)) << r.in;
      // The in-place form gives the same bytes.
      uint16_t m = edit_jt808_data_recv(in.data(), static_cast<uint16_t>(in.size()));
      EXPECT_EQ(bytes(in.begin(), in.begin() + m), hex(r.out)) << r.in;
    }
  }
  // In place, a trailing lone escape is dropped, never read past.
  bytes lone = hex("30 7d");
  // For 30 7d, the trailing lone 7D is dropped and the call returns length 1.
  EXPECT_EQ(edit_jt808_data_recv(lone.data(), 2), 1);
}

TEST(Jt808Escape, PublicLocationFrameCheckCode) {
  // A published 0x0200 frame (long header form, 10-digit BCD number).
  bytes f =
      hex("7e02004026010000000001391234432900000000006f0000001601dc9a0707456246007b0042000325012922"
          "33440202006401040000000c417e");
  // The check code covers the bytes between the flags minus the check code itself. That is the
  // range from index 1 with size - 3 bytes (two flags and one check byte left out), and it must
  // equal the 0x41 sent before the closing flag.
  EXPECT_EQ(jt808_check_code(f.data() + 1, f.size() - 3), 0x41);
}

TEST(Jt808Escape, CheckCodeThatNeedsEscaping) {
  // 00 7E: the check code is 0x7E and goes out as 7D 02 before the closing flag.
  uint8_t buf[16] = {0x7E, 0x00, 0x7E};
  // Takes the leading flag plus unescaped content (3 bytes here), then appends the check code,
  // escapes and adds the closing flag. 00 XOR 7E = 7E, so both the content byte and the check code
  // come out as 7D 02.
  size_t n = jt808_finish_frame(buf, 3, sizeof buf);
  EXPECT_EQ(bytes(buf, buf + n), hex("7e 00 7d 02 7d 02 7e"));
  // 00 7D: check code 0x7D as 7D 01.
  uint8_t buf2[16] = {0x7E, 0x00, 0x7D};
  n = jt808_finish_frame(buf2, 3, sizeof buf2);
  EXPECT_EQ(bytes(buf2, buf2 + n), hex("7e 00 7d 01 7d 01 7e"));
  // Too small a buffer is refused, not overrun.
  uint8_t small[6] = {0x7E, 0x7E, 0x7E, 0x7E};
  // Content 7E 7E 7E has check code 7E, so the frame needs 2 flags + 4 × 2 escaped bytes = 10
  // bytes. That is more than 6, so the result is 0.
  EXPECT_EQ(jt808_finish_frame(small, 4, sizeof small), 0u);
}

TEST_F(Jt808Frame, AuthenticationLongHeader) {
  uint8_t out[JT808_BUF_SIZE];
  int n = package_jt808_0x0102_creat(out);
  // The header is 17 bytes: id 01 02, attribute 00 29, 01, a ten-byte number, serial 00 01. The
  // body starts with length 05 and the code 70428. Body size is 1 + 5 + 15 + 20 = 41 = 0x29, for
  // 58 bytes in all.
  bytes content = hex("01 02 00 29 01 00 00 00 00 09 87 65 43 21 09 00 01 05 37 30 34 32 38");
  // Fifteen zero bytes follow the code.
  content.resize(content.size() + 15, 0);
  std::string v = "QOR_SSR_3.3.5_37";
  content.insert(content.end(), v.begin(), v.end());
  // The version text is zero-padded to a fixed 20 bytes.
  content.resize(content.size() + 20 - v.size(), 0);
  EXPECT_EQ(content.size(), 58u);
  EXPECT_EQ(bytes(out, out + n), ref_frame(content));
}

TEST_F(Jt808Frame, AuthenticationKeepsItsAttributeWordForAnyCodeLength) {
  test_root root;
  const std::string ini = root("/customer/Desktop/settings.ini");
  creat_folder(root("/customer/Desktop").c_str());
  // Codes of 4, 5, 9 and 0 characters change the body length.
  for (const char* code : {"7042", "70428", "704280001", ""}) {
    write_all_text(ini, std::string("[jt808]\nauth_code = ") + code + "\n");
    ASSERT_EQ(settings_load(ini.c_str()), 0);
    ASSERT_EQ(settings().jt808_auth_code, code);
    uint8_t out[JT808_BUF_SIZE];
    int n = package_jt808_0x0102_creat(out);
    bytes c = ref_content(bytes(out, out + n));
    // The attribute word stays 00 29 whatever the code length. Only the total size follows the
    // code: "704280001" gives 17 + 1 + 9 + 35 = 62 bytes.
    EXPECT_EQ(bytes(c.begin(), c.begin() + 4), hex("01 02 00 29")) << code;
    EXPECT_EQ(c.size(), 17u + 1 + std::strlen(code) + 15 + 20) << code;
  }
  // Puts back the 70428 code that AuthenticationLongHeader expects, since the settings are global.
  write_all_text(ini, "[jt808]\nauth_code = 70428\n");
  settings_load(ini.c_str());
}

TEST_F(Jt808Frame, LocationReport) {
  gps_info.lat.set("21.0285000");
  gps_info.lon.set("105.8542");
  struct tm t = {};
  // The clock fields go out as BCD exactly as stored. Year 25 and month 3 appear as 25 03, with no
  // 1900 or +1 adjustment.
  t.tm_year = 25;
  t.tm_mon = 3;
  t.tm_mday = 14;
  t.tm_hour = 8;
  t.tm_min = 5;
  t.tm_sec = 9;
  time_rtc.set(t);
  uint8_t out[JT808_BUF_SIZE];
  int n = package_jt808_0x0200_creat(out);
  // Coordinates are degrees × 10^6 as big-endian words. 21.0285 gives 21028500 = 01 40 de 94.
  bytes want =
      hex("02 00 01 2b 09 87 65 43 21 09 00 01"  // header, attribute as documented
          "80 04 80 02 03 80 10 02"              // alarm and status words
          "01 40 de 94 06 4f 34 f8"              // 21028500, 105854200
          "00 00 00 00 00 00"                    // altitude, speed, direction
          "25 03 14 08 05 09"                    // BCD time of the display clock
          "30 01 0f e1 01 00 e2 02 00 00 e3 04 00 00 00 00");
  EXPECT_EQ(bytes(out, out + n), ref_frame(want));
  // The content is a 12-byte short header plus a 44-byte body.
  EXPECT_EQ(ref_content(bytes(out, out + n)).size(), 12u + 44u);

  // Without a fix the last position goes out again.
  gps_info.lat.set("");
  // With latitude cleared the position counts as lost, yet the frame must be byte for byte the one
  // sent with the fix.
  n = package_jt808_0x0200_creat(out);
  EXPECT_EQ(bytes(out, out + n), ref_frame(want));
}

TEST(Jt808Coordinates, Table) {
  struct row {
    const char* text;
    char type;
    int rc;
    const char* bytes;
  } rows[] = {
      {"21.0285000", 0, 0, "01 40 de 94"},
      {"105.8542", 1, 0, "06 4f 34 f8"},
      {"0.0000005", 0, 0, "00 00 00 01"},  // rounded to the nearest
      {"90.0", 0, 0, "05 5d 4a 80"},
      {"180", 1, 0, "0a ba 95 00"},
      {"90.1", 0, -1, ""},
      {"-1.5", 0, -1, ""},
      {"21.0x", 0, -1, ""},
      {"", 0, -1, ""},
      {"nan", 0, -1, ""},
  };
  for (const row& r : rows) {
    // The sentinel bytes show that a rejected text leaves the output untouched.
    char out[4] = {0x11, 0x22, 0x33, 0x44};
    // Type 0 is bounded at 90 and type 1 at 180. Values are scaled by 10^6 and rounded: 0.0000005
    // becomes 0.5, which rounds to 1. 180 becomes 180000000 = 0a ba 95 00.
    EXPECT_EQ(fill_coordinates_to_jt808(out, r.text, r.type), r.rc) << r.text;
    bytes got(out, out + 4);
    EXPECT_EQ(got, r.rc == 0 ? hex(r.bytes) : hex("11 22 33 44")) << r.text;
  }
}

TEST_F(Jt808Frame, GeneralReplyAndSerials) {
  uint8_t serial[2] = {0x12, 0x34};
  // The body is the request serial 12 34, the replied id 81 03 and a result byte. Result 7 goes
  // out as 01 and result 0 as 00.
  package_jt808_0x0001_creat(serial, 0x8103, 7);
  package_jt808_0x0001_creat(serial, 0x9998, 0);
  ASSERT_EQ(g_sent.size(), 2u);
  EXPECT_EQ(g_sent[0], ref_frame(hex("00 01 00 05 09 87 65 43 21 09 00 05 12 34 81 03 01")));
  EXPECT_EQ(g_sent[1], ref_frame(hex("00 01 00 05 09 87 65 43 21 09 00 06 12 34 99 98 00")));
  // 0x0998 counts on the same serial.
  char text[] = "ok";
  // The body is the serial, the result byte, the two-byte length 00 02 and the text "ok". The
  // frame takes serial 00 07 from the same counter.
  package_jt808_0x0998_creat(serial, 0, 2, text);
  ASSERT_EQ(g_sent.size(), 3u);
  EXPECT_EQ(g_sent[2], ref_frame(hex("09 98 00 05 09 87 65 43 21 09 00 07 12 34 00 00 02 6f 6b")));
}

TEST_F(Jt808Frame, TextReplyCutToTheBuffer) {
  // A text of 0x7E bytes doubles when escaped: the cut keeps the frame whole.
  std::string text(3000, '~');
  uint8_t serial[2] = {0, 1};
  uint8_t out[512];
  size_t n = jt808_build_0x0998(out, sizeof out, serial, 0, static_cast<uint16_t>(text.size()),
                                text.c_str());
  ASSERT_GT(n, 0u);
  EXPECT_LE(n, sizeof out);
  bytes c = ref_content(bytes(out, out + n));
  // The text length is big-endian at content offsets 15–16, after the 12-byte header, the serial
  // and the result byte.
  size_t len = (c[15] << 8) | c[16];
  // The length field must match the bytes actually kept, so the header never overstates the text.
  EXPECT_EQ(c.size(), 17 + len);
  // At two escaped bytes per character, 512 bytes leave room for more than 200 characters.
  EXPECT_GT(len, 200u);
  // A cut never splits a UTF-8 character.
  std::string vn = "a";
  // "ệ" is three bytes in UTF-8, so the text is 1 + 1200 bytes.
  for (int i = 0; i < 400; ++i) vn += "ệ";  // 3 bytes each
  n = jt808_build_0x0998(out, sizeof out, serial, 0, static_cast<uint16_t>(vn.size()), vn.c_str());
  c = ref_content(bytes(out, out + n));
  len = (c[15] << 8) | c[16];
  // A cut between characters leaves len - 1 divisible by 3.
  EXPECT_EQ((len - 1) % 3, 0u);
}

TEST_F(Jt808Frame, ParameterReply) {
  std::snprintf(data_config.ip_server_gps, sizeof data_config.ip_server_gps, "%s", "10.0.0.7");
  data_config.port_server_gps = 6808;
  data_config.time_ping = 30;
  uint8_t serial[2] = {0xAB, 0xCD};
  package_jt808_0x0104_creat(serial);
  ASSERT_EQ(g_sent.size(), 1u);
  // After the request serial ab cd and the parameter count 03, each parameter is a four-byte id, a
  // length byte and a value. The address takes 08 bytes, the port 6808 = 1a 98 and the interval 30
  // = 1e.
  bytes want = hex("01 04 00 be 09 87 65 43 21 09 00 01 ab cd 03 00 00 00 13 08");
  std::string ip = "10.0.0.7";
  want.insert(want.end(), ip.begin(), ip.end());
  bytes tail = hex("00 00 00 18 04 00 00 1a 98 00 00 00 27 04 00 00 00 1e");
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(g_sent[0], ref_frame(want));
}

namespace {

// A recording named DDhhmmss… with its modification time.
void recording(const test_root& root, int camera, const std::string& name, time_t mtime,
               size_t size) {
  // One folder per camera. In these tests the last argument 0 reads camera_1 and 1 reads camera_2.
  std::string dir = root("/customer/storage/camera_" + std::to_string(camera));
  creat_folder(dir.c_str());
  std::string path = dir + "/" + name;
  write_all_text(path, std::string(size, 'x'));
  // Access and modification times are both set. The modification time is listed as the recording's
  // end time.
  timeval tv[2] = {{mtime, 0}, {mtime, 0}};
  utimes(path.c_str(), tv);
}

// 2025-03-14 00:00:00 as clock seconds (the clock holds local time).
const time_t kDay = 1741910400;

}  // namespace

TEST_F(Jt808Frame, ResourceListOneFrame) {
  test_root root;
  // 37 recordings in range, one outside, one hidden, one without a start time.
  for (int i = 0; i < 37; ++i) {
    char name[32];
    // Names are 14HHMM00.ts with hour i / 6 and minute (i % 6) × 10, from 00:00 up to 06:00, all
    // inside the 00:00–12:00 query. Each modification time is five minutes after the start.
    std::snprintf(name, sizeof name, "14%02d%02d00.ts", i / 6, (i % 6) * 10);
    recording(root, 1, name, kDay + (i / 6) * 3600 + (i % 6) * 600 + 300, 100 + i);
  }
  // Starts at 23:00, after the 12:00 end, so it is left out.
  recording(root, 1, "14230000.ts", kDay + 23 * 3600 + 300, 5);
  recording(root, 1, ".hidden", kDay, 1);
  recording(root, 1, "notatime.ts", kDay, 1);
  uint8_t serial[2] = {0x00, 0x42};
  uint8_t start[6] = {0x25, 0x03, 0x14, 0x00, 0x00, 0x00};
  uint8_t end[6] = {0x25, 0x03, 0x14, 0x12, 0x00, 0x00};
  uint8_t out[JT808_BUF_SIZE];
  EXPECT_EQ(package_jt808_0x1205_creat(out, serial, start, end, 0), 1);
  ASSERT_EQ(g_sent.size(), 1u);
  bytes c = ref_content(g_sent[0]);
  EXPECT_EQ(bytes(c.begin(), c.begin() + 4), hex("12 05 01 c6"));
  // Offsets 10–11 hold the header serial. Then come the request serial 00 42 and a four-byte entry
  // count, 0x25 = 37.
  EXPECT_EQ(bytes(c.begin() + 10, c.begin() + 18), hex("2b f2 00 42 00 00 00 25"));
  ASSERT_EQ(c.size(), 18u + 37 * 28);
  // First entry: channel 1, start from name, end = mtime, size 100.
  bytes e(c.begin() + 18, c.begin() + 18 + 28);
  // An entry is the channel, the start time from the name and the end time 00:05:00 from the
  // modification time. It is zero-padded to 24 bytes, then followed by the four-byte size, 100 =
  // 00 00 00 64, for 28 bytes.
  bytes want = hex("01 25 03 14 00 00 00 25 03 14 00 05 00");
  want.resize(24, 0);
  bytes size = hex("00 00 00 64");
  want.insert(want.end(), size.begin(), size.end());
  EXPECT_EQ(e, want);
  // No folder: nothing sent.
  g_sent.clear();
  // camera_2 is never created, so the call returns 0 and sends nothing.
  EXPECT_EQ(package_jt808_0x1205_creat(out, serial, start, end, 1), 0);
  EXPECT_TRUE(g_sent.empty());
}

TEST_F(Jt808Frame, ResourceListLogsAFileItCannotExamine) {
  test_root root;
  recording(root, 1, "14000000.ts", kDay + 300, 10);
  // Listed by the folder, gone when examined.
  ASSERT_EQ(symlink("missing", root("/customer/storage/camera_1/14001000.ts").c_str()), 0);
  uint8_t serial[2] = {0x00, 0x43};
  uint8_t start[6] = {0x25, 0x03, 0x14, 0x00, 0x00, 0x00};
  uint8_t end[6] = {0x25, 0x03, 0x14, 0x12, 0x00, 0x00};
  uint8_t out[JT808_BUF_SIZE];
  EXPECT_EQ(package_jt808_0x1205_creat(out, serial, start, end, 0), 1);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(ref_content(g_sent[0]).size(), 18u + 28);  // the readable one only
  // The failure must show up in the main log as the status error followed by the open failure
  // naming the path.
  const std::string log = read_all(root("/var/log_main.txt"));
  const size_t status = log.find("Error getting file status\n");
  ASSERT_NE(status, std::string::npos) << log;
  EXPECT_NE(log.find("Open file " + root("/customer/storage/camera_1/14001000.ts") + " fail\n"),
            std::string::npos)
      << log;
}

TEST_F(Jt808Frame, ResourceListSegmented) {
  test_root root;
  for (int i = 0; i < 38; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "14%02d%02d00.ts", i / 6, (i % 6) * 10);
    recording(root, 2, name, kDay + (i / 6) * 3600 + (i % 6) * 600 + 300, 10);
  }
  uint8_t serial[2] = {0x10, 0xFE};
  uint8_t start[6] = {0x25, 0x03, 0x14, 0x00, 0x00, 0x00};
  uint8_t end[6] = {0x25, 0x03, 0x14, 0x23, 0x59, 0x59};
  uint8_t out[JT808_BUF_SIZE];
  // The query covers the whole day, so all 38 recordings are listed.
  EXPECT_EQ(package_jt808_0x1205_creat(out, serial, start, end, 1), 1);
  // 38 x 28 = 1064 list bytes: 1017 in the first packet, 47 in the second.
  ASSERT_EQ(g_sent.size(), 2u);
  bytes p1 = ref_content(g_sent[0]), p2 = ref_content(g_sent[1]);
  // The attribute word has bit 13 set for a split message and its low ten bits give the body
  // length. 0x23ff carries 1023 bytes = 6 + 1017 list bytes.
  EXPECT_EQ(bytes(p1.begin(), p1.begin() + 4), hex("12 05 23 ff"));
  // After the header serial come the packet total 00 02 and packet index 00 01. The request serial
  // and the four-byte count 0x26 = 38 appear only in the first packet.
  EXPECT_EQ(bytes(p1.begin() + 10, p1.begin() + 22), hex("10 fe 00 02 00 01 10 fe 00 00 00 26"));
  EXPECT_EQ(p1.size(), 22u + 1017);
  EXPECT_EQ(bytes(p2.begin(), p2.begin() + 4), hex("12 05 20 2f"));
  // The second packet takes the next serial, 10 ff, with index 2. Its body is only the remaining
  // 47 list bytes, and its attribute is 0x202f.
  EXPECT_EQ(bytes(p2.begin() + 10, p2.begin() + 16), hex("10 ff 00 02 00 02"));
  EXPECT_EQ(p2.size(), 16u + 47);
}

TEST(Jt808Segmentation, PacketCounts) {
  struct row {
    uint32_t len;
    size_t packets;
    const char* last_attr;
  } rows[] = {{1017 + 1023, 2, "23 ff"}, {1017 + 1024, 3, "20 01"}, {1017 + 5, 2, "20 05"}};
  std::vector<uint8_t> list(4096, 0x55);
  for (const row& r : rows) {
    g_sent.clear();
    // Not a fixture test, so the sender is set and cleared by hand.
    jt808_set_sender(record);
    uint8_t serial[2] = {0, 9};
    package_jt808_0x1205_segmentation(list.data(), r.len, 40, serial);
    ASSERT_EQ(g_sent.size(), r.packets) << r.len;
    bytes last = ref_content(g_sent.back());
    EXPECT_EQ(bytes(last.begin() + 2, last.begin() + 4), hex(r.last_attr)) << r.len;
  }
  jt808_set_sender(nullptr);
}

TEST(Jt808Cutter, SegmentsAndFrames) {
  struct row {
    std::vector<std::string> reads;  // one entry per read
    std::vector<std::string> frames;
  } rows[] = {
      {{"7e 01 02 7e 7e 03 04 7e"}, {"7e 01 02 7e", "7e 03 04 7e"}},  // two in one read
      {{"7e 01 02", "03 7e"}, {"7e 01 02 03 7e"}},                    // one over two reads
      {{"ff ff 7e 01 7e"}, {"7e 01 7e"}},                             // noise first
      {{"7e 7e 05 7e"}, {"7e 05 7e"}},                                // empty frame
      {{"7e 01 7d", "01 7e"}, {"7e 01 7d 01 7e"}},                    // escape split
  };
  for (const row& r : rows) {
    // The buffer keeps partial data between reads. jt808_rx_next returns whole frames, still
    // escaped and with both flags, and returns 0 when none is complete.
    jt808_rx_buffer rx;
    std::vector<bytes> got;
    for (const std::string& s : r.reads) {
      bytes b = hex(s);
      jt808_rx_append(rx, b.data(), b.size());
      uint8_t f[JT808_RX_FRAME_MAX];
      while (size_t n = jt808_rx_next(rx, f, sizeof f)) got.emplace_back(f, f + n);
    }
    std::vector<bytes> want;
    for (const std::string& s : r.frames) want.push_back(hex(s));
    EXPECT_EQ(got, want) << r.reads[0];
  }
}

TEST(Jt808Cutter, OversizeFrameDropped) {
  jt808_rx_buffer rx;
  // The frame opens with a flag but never closes within these 1500 bytes.
  bytes big(1500, 0x11);
  big[0] = 0x7E;
  jt808_rx_append(rx, big.data(), 1000);
  uint8_t f[JT808_RX_FRAME_MAX];
  // Nothing is returned while the oversize frame is still open.
  EXPECT_EQ(jt808_rx_next(rx, f, sizeof f), 0u);
  jt808_rx_append(rx, big.data() + 1000, 500);
  EXPECT_EQ(jt808_rx_next(rx, f, sizeof f), 0u);
  bytes end = hex("7e 7e 09 7e");
  jt808_rx_append(rx, end.data(), end.size());
  // The first flag closes the oversize frame, which is dropped. The next flag starts 7e 09 7e,
  // which is returned intact.
  size_t n = jt808_rx_next(rx, f, sizeof f);
  EXPECT_EQ(bytes(f, f + n), hex("7e 09 7e"));
}
