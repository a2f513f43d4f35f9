#include "telemetry/jt808_commands.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/convert_data_type.h"
#include "core/device_para.h"
#include "core/file_function.h"
#include "core/mdvr_debug.h"
#include "core/settings.h"
#include "core/sql_info_device.h"
#include "core/terminal_cmd.h"
#include "core/variable_mdvr.h"
#include "device_api/api_summary.h"
#include "qor_root.h"
#include "telemetry/package_jt808.h"

std::atomic<uint16_t> jt808_time_ping{0};

namespace {

std::atomic<jt808_admin_update_fn> g_admin_update{nullptr};
std::atomic<jt808_try_connect_fn> g_try_connect{nullptr};

// Number of cameras a channel byte (1-based) may name.
constexpr unsigned kCameras = 2;

uint16_t be16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The body of an unescaped frame: from byte 13 up to the check code.
struct body_view {
  const uint8_t* p;
  size_t n;
};

bool body_of(const uint8_t* d, unsigned n, body_view* b) {
  if (d == nullptr || n < 15) return false;
  b->p = d + 13;
  b->n = n - 15;
  return true;
}

// Reads a length-prefixed text at *pos: 1..max bytes, no control character.
bool take_text(const body_view& b, size_t* pos, size_t max, char* out, size_t out_size) {
  if (*pos >= b.n) return false;
  size_t len = b.p[*pos];
  if (len == 0 || len > max || len >= out_size || *pos + 1 + len > b.n) return false;
  for (size_t i = 0; i < len; ++i)
    if (b.p[*pos + 1 + i] < 0x20 || b.p[*pos + 1 + i] == 0x7F) return false;
  std::memcpy(out, b.p + *pos + 1, len);
  out[len] = '\0';
  *pos += 1 + len;
  return true;
}

void channel_fail(uint8_t ch) {
  QLOG_RED("-> Channel Fail: %02x\n", ch);
}

bool channel_ok(uint8_t ch) {
  if (ch == 0 || ch > kCameras) {
    channel_fail(ch);
    return false;
  }
  return true;
}

// The general answer to the frame (d, n) quotes its serial number (bytes
// 11-12): a frame too short to have one gets no answer.
void answer(uint8_t* d, unsigned n, uint16_t id, uint8_t result) {
  if (d == nullptr || n < 15) return;
  package_jt808_0x0001_creat(d + 11, id, result);
}

// A platform text for the log: control characters would forge log lines.
std::string printable(const uint8_t* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return s;
}

int write_feature_flag(const char* file, const char* value) {
  std::string path =
      qor_path((std::string(data_config.feature_path[0] != '\0' ? data_config.feature_path
                                                                : QOR_APP_DIR "/feature") +
                "/" + file)
                   .c_str());
  int rc = write_text_to_file(path.c_str(), value);
  read_feature_para();
  return rc;
}

void send_summary(uint8_t* d, bool realtime) {
  static char text[2048];  // receive thread only
  static char with_br[4096];
  if (realtime)
    summary_realtime_text(text, sizeof text);
  else
    summary_nonrealtime_text(text, sizeof text);
  replace_newline_with_br(text, with_br, sizeof with_br);
  package_jt808_0x0998_creat(d + 11, 0, static_cast<uint16_t>(std::strlen(with_br)), with_br);
}

// Splits a command text on spaces into an argument vector (no shell).
qor_argv split_words(const std::string& s) {
  qor_argv v;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) v.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return v;
}

}  // namespace

void jt808_set_admin_update(jt808_admin_update_fn fn) {
  g_admin_update.store(fn);
}
void jt808_set_try_connect(jt808_try_connect_fn fn) {
  g_try_connect.store(fn);
}

int jt808_address_valid(const char* s, size_t n) {
  if (s == nullptr || n == 0 || n > JT808_ADDRESS_MAX) return 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-';
    if (!ok) return 0;
  }
  return s[0] != '-' && s[0] != '.';
}

// ---- receive buffer --------------------------------------------------------

void jt808_rx_append(jt808_rx_buffer& rx, const uint8_t* p, size_t n) {
  if (p == nullptr) return;
  if (rx.len + n > sizeof rx.data) rx.len = 0;  // a runaway frame: start over
  if (n > sizeof rx.data) return;
  std::memcpy(rx.data + rx.len, p, n);
  rx.len += n;
}

size_t jt808_rx_next(jt808_rx_buffer& rx, uint8_t* out, size_t cap) {
  for (;;) {
    size_t s = 0;
    while (s < rx.len && rx.data[s] != 0x7E) ++s;
    if (s > 0) {
      std::memmove(rx.data, rx.data + s, rx.len - s);
      rx.len -= s;
    }
    if (rx.len == 0) return 0;
    size_t e = 1;
    while (e < rx.len && rx.data[e] != 0x7E) ++e;
    if (e >= rx.len) {
      if (rx.len > JT808_RX_FRAME_MAX) rx.len = 0;  // no frame is that long
      return 0;
    }
    if (e == 1) {  // two flags in a row: the second opens the frame
      std::memmove(rx.data, rx.data + 1, rx.len - 1);
      rx.len -= 1;
      continue;
    }
    size_t flen = e + 1;
    bool fits = flen <= cap && flen <= JT808_RX_FRAME_MAX;
    if (fits) std::memcpy(out, rx.data, flen);
    std::memmove(rx.data, rx.data + flen, rx.len - flen);
    rx.len -= flen;
    if (fits) return flen;
  }
}

// ---- one frame -------------------------------------------------------------

void socket_GPS_recv_analyzer(uint8_t* data_in, unsigned len_in) {
  if (data_in == nullptr || len_in > JT808_RX_FRAME_MAX) return;
  uint8_t d[JT808_RX_FRAME_MAX];
  int n = jt808_unescape(data_in, len_in, d, sizeof d);
  // flag, 12 header bytes, check code, flag
  if (n < 15 || d[0] != 0x7E || d[n - 1] != 0x7E) {
    QLOG_RED("[JT808] Gói tin không hợp lệ, độ dài %u\n", len_in);
    return;
  }
  uint8_t check = jt808_check_code(d + 1, static_cast<size_t>(n - 3));
  if (check != d[n - 2]) {
    QLOG_RED("Check code fail: %02x, %02x", check, d[n - 2]);
    return;
  }
  info_socket_GPS.flag_send = 3;
  unsigned un = static_cast<unsigned>(n);
  switch (be16(d + 1)) {
    case 0x8001:
      command_jt808_0x8001_analyzer(d, un);
      break;
    case 0x8103:
      command_jt808_0x8103_analyzer(d, un);
      break;
    case 0x8104:
      command_jt808_0x8104_analyzer(d, un);
      break;
    case 0x8105:
      command_jt808_0x8105_analyzer(d, un);
      break;
    case 0x8801:
      command_jt808_0x8801_analyzer(d, un);
      break;
    case 0x9101:
      command_jt808_0x9101_analyzer(d, un);
      break;
    case 0x9102:
      command_jt808_0x9102_analyzer(d, un);
      break;
    case 0x9201:
      command_jt808_0x9201_analyzer(d, un);
      break;
    case 0x9205:
      command_jt808_0x9205_analyzer(d, un);
      break;
    case 0x9206:
      command_jt808_0x9206_analyzer(d, un);
      break;
    case 0x9998:
      command_jt808_0x9998_analyzer(d, un);
      break;
    case 0x9999:
      command_jt808_0x9999_analyzer(d, un);
      break;
    default:
      break;
  }
}

// ---- handlers --------------------------------------------------------------

void command_jt808_0x8001_analyzer(uint8_t* d, unsigned n) {
  body_view b;
  if (!body_of(d, n, &b) || b.n < 5) return;
  // Clock hint: a standard 5-byte answer followed by exactly six BCD time bytes.
  if (b.n == 11 && info_power.time_updated != 1 && jt808_bcd_time_valid(b.p + 5)) {
    struct tm t = {};
    t.tm_year = convert_hex_to_dec(b.p[5]);
    t.tm_mon = convert_hex_to_dec(b.p[6]);
    t.tm_mday = convert_hex_to_dec(b.p[7]);
    t.tm_hour = convert_hex_to_dec(b.p[8]);
    t.tm_min = convert_hex_to_dec(b.p[9]);
    t.tm_sec = convert_hex_to_dec(b.p[10]);
    time_rtc.set(t);
  }
  switch (be16(b.p + 2)) {
    case 0x0102:
      QLOG_GREEN("[JT808] Server phản hồi xác thực thành công\n");
      break;
    case 0x0104:
      QLOG_GREEN("-> Send device parameter OK!\n");
      break;
    case 0x0200:
      if (info_socket_GPS.flag_jt808_0x0200 == 2) {
        info_socket_GPS.time_out_GPS_count = 0;
        info_socket_GPS.flag_jt808_0x0200 = 3;
        info_socket_GPS.num_packet_recv.fetch_add(1);
        QLOG_GREEN("[JT808] Server phản hồi duy trì kết nối thành công\n");
      }
      break;
    default:
      break;
  }
}

void command_jt808_0x8103_analyzer(uint8_t* d, unsigned n) {
  body_view b;
  if (!body_of(d, n, &b)) return;
  char ip[JT808_ADDRESS_MAX + 1] = {};
  bool has_ip = false, has_port = false, has_ping = false, bad = false;
  uint32_t port = 0, ping = 0;
  // Body: parameter count, then items of id (4), length (1) and value.
  size_t count = b.n > 0 ? b.p[0] : 0;
  size_t pos = 1;
  for (size_t i = 0; i < count && !bad; ++i) {
    if (pos + 5 > b.n) {
      bad = true;
      break;
    }
    uint32_t id = be32(b.p + pos);
    size_t len = b.p[pos + 4];
    const uint8_t* v = b.p + pos + 5;
    if (pos + 5 + len > b.n) {
      bad = true;
      break;
    }
    if (i == 0 && id == 0x64) return;  // not ours to answer
    uint32_t num = 0;
    for (size_t k = 0; k < len && k < 4; ++k) num = (num << 8) | v[k];
    if (id == 0x13) {
      has_ip = jt808_address_valid(reinterpret_cast<const char*>(v), len) != 0;
      bad = !has_ip;
      if (has_ip) std::memcpy(ip, v, len);
    } else if (id == 0x18) {
      has_port = len >= 1 && len <= 4 && num >= 1 && num <= 65535;
      bad = !has_port;
      port = num;
    } else if (id == 0x27) {
      has_ping = len >= 1 && len <= 4 && num >= JT808_TIME_PING_MIN && num <= JT808_TIME_PING_MAX;
      bad = !has_ping;
      ping = num;
    }
    pos += 5 + len;
  }
  if (bad || count == 0) {
    QLOG_RED("[JT808] Tham số cấu hình không hợp lệ (0x8103)\n");
    answer(d, n, 0x8103, 1);
    return;
  }
  const std::string db = qor_path(DB_INFO_SERVER_CAM);
  if (has_ping) {
    char text[12];
    std::snprintf(text, sizeof text, "%u", ping);
    if (update_info_server_cam(db.c_str(), "time_ping", text) != 0) {
      QLOG_RED("Config time_ping: %s fail\n", text);
      answer(d, n, 0x8103, 1);
      return;
    }
    jt808_time_ping = static_cast<uint16_t>(ping);
    QLOG_GREEN("Config time_ping: %s\n", text);
  }
  if (!has_ip) return;
  if (!has_port) port = info_socket_GPS.socket_port;
  jt808_try_connect_fn test = g_try_connect.load();
  if (port == 0 || test == nullptr || test(ip, static_cast<uint16_t>(port)) != 0) {
    answer(d, n, 0x8103, 1);
    return;
  }
  char port_text[12];
  std::snprintf(port_text, sizeof port_text, "%u", port);
  if (update_info_server_cam(db.c_str(), "ip_cam", ip) != 0) {
    QLOG_RED("Config ip_cam: %s fail\n", ip);
    answer(d, n, 0x8103, 1);
    return;
  }
  if (update_info_server_cam(db.c_str(), "port_cam", port_text) != 0) {
    QLOG_RED("Config port_cam: %s fail\n", port_text);
    answer(d, n, 0x8103, 1);
    return;
  }
  QLOG_GREEN("Config ip_cam: %s port_cam: %s success\n", ip, port_text);
  answer(d, n, 0x8103, 0);
  info_power.reset_app.store(1);
}

void command_jt808_0x8104_analyzer(uint8_t* d, unsigned n) {
  if (d == nullptr || n < 15) return;
  QLOG_PLAIN("Query device parameter\n");
  std::printf("8104: ");
  for (unsigned i = 0; i < n; ++i) std::printf("%02x,", d[i]);
  std::printf("\n");
  package_jt808_0x0104_creat(d + 11);
  QLOG_PLAIN("-> Start send device parameter\n");
}

void command_jt808_0x8105_analyzer(uint8_t* d, unsigned n) {
  if (d == nullptr || n < 15) return;
  QLOG_YELLOW("Request reboot from Server!\n");
  answer(d, n, 0x8105, 0);
  info_power.reboot = 1;
}

void command_jt808_0x8801_analyzer(uint8_t* d, unsigned n) {
  body_view b;
  if (!body_of(d, n, &b) || b.n < 1) return;
  uint8_t ch = b.p[0];
  if (!channel_ok(ch)) return;
  QLOG_GREEN("Server Request Snap Image Channel %d\n", ch);
  info_snap_jpeg[ch - 1].flag_save_img = 1;
  info_socket_GPS.flag_jt808_0x0801 = 1;
}

// Address (length-prefixed), TCP port and UDP port of a video request.
static bool take_stream_address(const body_view& b, size_t* pos, char* ip, uint16_t* tcp) {
  if (!take_text(b, pos, 31, ip, 32) || *pos + 4 > b.n) return false;
  *tcp = be16(b.p + *pos);
  *pos += 4;
  return true;
}

void command_jt808_0x9101_analyzer(uint8_t* d, unsigned n) {
  body_view b;
  if (!body_of(d, n, &b)) return;
  char ip[32];
  uint16_t tcp = 0;
  size_t pos = 0;
  if (!take_stream_address(b, &pos, ip, &tcp) || pos + 2 > b.n) {
    QLOG_RED("[JT808] Yêu cầu video không hợp lệ (0x9101)\n");
    return;
  }
  uint8_t ch = b.p[pos], type = b.p[pos + 1];
  if (!channel_ok(ch)) return;
  int c = ch - 1;
  std::snprintf(stream_video[c].socket_ip, sizeof stream_video[c].socket_ip, "%s", ip);
  stream_video[c].socket_port = tcp;
  if (info_socket_GPS.timer_handle_jt808_0x9101[c] < 30) return;
  info_socket_GPS.timer_handle_jt808_0x9101[c] = 0;
  if (type == 0) {
    QLOG_GREEN("-> Send video and audio channel %d\n", ch);
    img_common_type[c].stream_status = 1;
    audio_common_type[c].stream_status = 1;
    stream_video[c].first_stream = 1;
    stream_audio[c].first_stream = 1;
  } else if (type == 1) {
    QLOG_GREEN("-> Only send video channel %d\n", ch);
  } else {
    QLOG_RED("-> Stream Not Support With Mode: %02x\n", type);
  }
  if (stream_video_playback[c].socket_status == 1) stream_video_playback[c].socket_status = 4;
  info_socket_GPS.flag_jt808_0x9101[c] = 1;
}

void command_jt808_0x9102_analyzer(uint8_t* d, unsigned n) {
  body_view b;
  if (!body_of(d, n, &b) || b.n < 3) return;
  uint8_t ch = b.p[0], control = b.p[1], close_type = b.p[2];
  if (!channel_ok(ch)) return;
  if (control != 0) {
    QLOG_RED("-> Close Stream Not Support With Mode: %02x\n", control);
    return;
  }
  int c = ch - 1;
  if (close_type == 0) {
    QLOG_GREEN("-> Command: Close video and audio channel %d\n", ch);
    stream_video[c].socket_status = 3;
  } else if (close_type == 1) {
    QLOG_GREEN("-> Only close audio\n");
  } else if (close_type == 2) {
    QLOG_GREEN("-> Only close video\n");
    stream_video[c].socket_status = 3;
  }
}

void command_jt808_0x9201_analyzer(uint8_t* d, unsigned n) {
  body_view b;
  if (!body_of(d, n, &b)) return;
  char ip[32];
  uint16_t tcp = 0;
  size_t pos = 0;
  // address, ports, channel, four type bytes, start time
  if (!take_stream_address(b, &pos, ip, &tcp) || pos + 1 + 4 + 6 > b.n) {
    QLOG_RED("[JT808] Yêu cầu phát lại không hợp lệ (0x9201)\n");
    return;
  }
  uint8_t ch = b.p[pos];
  if (!channel_ok(ch)) return;
  const uint8_t* start = b.p + pos + 5;
  if (!jt808_bcd_time_valid(start)) {
    QLOG_RED("[JT808] Yêu cầu phát lại không hợp lệ (0x9201)\n");
    return;
  }
  int c = ch - 1;
  std::snprintf(stream_video_playback[c].socket_ip, sizeof stream_video_playback[c].socket_ip, "%s",
                ip);
  stream_video_playback[c].socket_port = tcp;
  QLOG_GREEN("-> Send video Playback channel %d\n", ch);
  info_playback.channel = static_cast<uint8_t>(c);
  char name[9];
  std::snprintf(name, sizeof name, "%02X%02X%02X%02X", start[2], start[3], start[4], start[5]);
  info_playback.path.setf("%s/camera_%d/%s.ts", QOR_STORAGE_DIR, ch, name);
  if (info_socket_GPS.flag_jt808_0x9201 == 0) {
    info_socket_GPS.flag_jt808_0x9201 = 1;
    stream_video_playback[c].first_stream = 1;
    stream_audio_playback[c].first_stream = 1;
  }
}

void command_jt808_0x9205_analyzer(uint8_t* d, unsigned n) {
  body_view b;
  if (!body_of(d, n, &b) || b.n < 13) return;
  uint8_t ch = b.p[0];
  if (!channel_ok(ch)) return;
  uint8_t start[6], end[6];
  std::memcpy(start, b.p + 1, 6);
  std::memcpy(end, b.p + 7, 6);
  static uint8_t frame[JT808_BUF_SIZE];  // receive thread only
  package_jt808_0x1205_creat(frame, d + 11, start, end, static_cast<uint8_t>(ch - 1));
  QLOG_GREEN("Send list file playback channel %d to server\n", ch);
}

void command_jt808_0x9206_analyzer(uint8_t* d, unsigned n) {
  body_view b;
  if (!body_of(d, n, &b)) return;
  char ip[64], user[64], password[64], path[128];
  size_t pos = 0;
  bool ok = take_text(b, &pos, 63, ip, sizeof ip) && pos + 2 <= b.n;
  uint16_t port = ok ? be16(b.p + pos) : 0;
  if (ok) pos += 2;
  ok = ok && take_text(b, &pos, 63, user, sizeof user) &&
       take_text(b, &pos, 63, password, sizeof password) &&
       take_text(b, &pos, 127, path, sizeof path) && pos + 1 + 6 <= b.n;
  if (!ok) {
    QLOG_RED("[JT808] Yêu cầu tải lên không hợp lệ (0x9206)\n");
    return;
  }
  uint8_t ch = b.p[pos];
  if (!channel_ok(ch)) return;
  const uint8_t* start = b.p + pos + 1;
  if (!jt808_bcd_time_valid(start)) {
    QLOG_RED("[JT808] Yêu cầu tải lên không hợp lệ (0x9206)\n");
    return;
  }
  info_upload_mp4.ip.set(ip);
  info_upload_mp4.port = port;
  info_upload_mp4.user.set(user);
  info_upload_mp4.password.set(password);
  info_upload_mp4.path.set(path);
  info_upload_mp4.channel = ch;
  info_upload_mp4.start_time.setf("%02X%02X%02X%02X%02X%02X", start[0], start[1], start[2],
                                  start[3], start[4], start[5]);
  info_socket_GPS.msgNum_9206 = be16(d + 11);
  if (info_socket_GPS.flag_upload_mp4 == 0) info_socket_GPS.flag_upload_mp4 = 1;
  QLOG_GREEN("Upload mp4 to server\n");
}

void command_jt808_0x9998_analyzer(uint8_t* d, unsigned n) {
  body_view b;
  if (!body_of(d, n, &b) || b.n < 3) return;
  if (b.p[0] != 0) return;  // other text types are not ours
  size_t len = be16(b.p + 1);
  if (3 + len > b.n || std::memchr(b.p + 3, 0, len) != nullptr) {
    QLOG_RED("[JT808] Lệnh văn bản không hợp lệ (0x9998)\n");
    answer(d, n, 0x9998, 1);
    return;
  }
  std::string text(reinterpret_cast<const char*>(b.p + 3), len);
  QLOG_PLAIN("Lệnh từ server: %s\n", printable(b.p + 3, len).c_str());
  if (text.compare(0, 4, "$CMD") != 0) {
    if (settings().jt808_run_text_commands != 1) {
      QLOG_RED("[JT808] Lệnh văn bản bị từ chối: chạy lệnh từ server đang tắt\n");
      answer(d, n, 0x9998, 1);
      return;
    }
    qor_argv argv = split_words(text);
    int rc = argv.empty() ? -1 : qor_spawn_detached(argv);
    answer(d, n, 0x9998, rc == 0 ? 0 : 1);
    return;
  }
  std::string word = text.size() > 5 ? text.substr(5) : std::string();
  if (word == "TURN_OFF_CAM12") {
    info_camera_abnormal[0].flag_camera_hangup = 1;
  } else if (word == "TURN_OFF_CAM34") {
    info_camera_abnormal[1].flag_camera_hangup = 1;
  } else if (word == "SET_REVERSE_INPUT_POWER_OFF" || word == "SET_REVERSE_INPUT_POWER_ON") {
    write_feature_flag("reverse_input_power.txt", word.back() == 'F' ? "0" : "1");
  } else if (word == "TURN_OFF_MODE_ACC_ALWAYS_ON" || word == "TURN_ON_MODE_ACC_ALWAYS_ON") {
    write_feature_flag("acc_always_on.txt", word.compare(0, 8, "TURN_OFF") == 0 ? "0" : "1");
  } else if (word == "TURN_OFF_MODE_FAKE_GPS" || word == "TURN_ON_MODE_FAKE_GPS") {
    write_feature_flag("fake_gps.txt", word.compare(0, 8, "TURN_OFF") == 0 ? "0" : "1");
  } else if (word == "REAL_TIME_DATA") {
    send_summary(d, true);
  } else if (word == "NON_REAL_TIME_DATA") {
    send_summary(d, false);
  } else if (word == "SD_CARD_FORMAT") {
    QLOG_YELLOW("Sd card: Lệnh format thẻ từ server\n");
    sd_card[0].flag_format_by_server = 1;
  } else if (word == "SD_CARD_REMOVE_PARTITIONS") {
    QLOG_YELLOW("Sd card: Lệnh xóa phân vùng của thẻ từ server\n");
    sd_card[0].flag_remove_partitions_by_server = 1;
  } else if (word == "SD_CARD_CREAT_PARTITIONS") {
    QLOG_YELLOW("Sd card: Lệnh tạo phân vùng của thẻ từ server\n");
    sd_card[0].flag_creat_partitions_by_server = 1;
  } else if (word == "RESET_APP") {
    answer(d, n, 0x9998, 0);
    info_power.reset_app.store(1);
  } else {
    QLOG_YELLOW("[JT808] Lệnh $CMD không hỗ trợ: %s\n", printable(b.p + 3, len).c_str());
  }
  answer(d, n, 0x9998, 0);
}

int jt808_parse_0x9999(const uint8_t* frame, size_t n, jt808_admin_update* out) {
  body_view b;
  if (out == nullptr || !body_of(frame, static_cast<unsigned>(n), &b)) return -1;
  *out = jt808_admin_update{};
  size_t pos = 0;
  if (!take_text(b, &pos, 31, out->host, sizeof out->host) || pos + 3 > b.n) return -1;
  out->port = be16(b.p + pos);
  out->type = b.p[pos + 2];
  pos += 3;
  if (out->type != 0 && out->type != 2) return -1;
  if (!take_text(b, &pos, 31, out->user, sizeof out->user) ||
      !take_text(b, &pos, 31, out->password, sizeof out->password) ||
      !take_text(b, &pos, 127, out->path, sizeof out->path))
    return -1;
  // The update reads the fields at one-byte offsets of the frame.
  if (13 + pos > 255) return -1;
  return 0;
}

namespace {

// What the answer to a 0x9999 needs once its update ends: the serial it quotes
// and the connection it came in on.
struct admin_asker {
  uint8_t serial[2];
  uint32_t link;
};

void admin_update_done(int result, void* arg) {
  auto* a = static_cast<admin_asker*>(arg);
  uint8_t frame[JT808_FRAME_CAP(18)];
  size_t len = jt808_build_0x0001(frame, sizeof frame, a->serial, 0x9999, result == 0 ? 0 : 1);
  if (len == 0 || jt808_send_frame_on(a->link, frame, len) < 0)
    QLOG_YELLOW("[JT808] Kết nối yêu cầu cập nhật firmware đã đóng: không gửi phản hồi 0x9999\n");
  delete a;
}

}  // namespace

void command_jt808_0x9999_analyzer(uint8_t* d, unsigned n) {
  jt808_admin_update req;
  // A message that is refused, or that meets a running update, starts nothing
  // on the device: answered 1, with no voice prompt (the running update keeps
  // its own prompts).
  if (jt808_parse_0x9999(d, n, &req) != 0) {
    QLOG_RED("[JT808] Lệnh cập nhật firmware không hợp lệ (0x9999)\n");
    answer(d, n, 0x9999, 1);
    return;
  }
  std::memset(req.password, 0, sizeof req.password);
  jt808_admin_update_fn update = g_admin_update.load();
  if (update == nullptr || n < 15) {
    answer(d, n, 0x9999, 1);
    return;
  }
  auto* asker = new admin_asker{{d[11], d[12]}, jt808_current_link()};
  // The prompts ("updating", then success or error) and the answer come from
  // the update worker.
  int rc = update(d, n, admin_update_done, asker);
  if (rc == JT808_ADMIN_STARTED) return;
  delete asker;
  answer(d, n, 0x9999, 1);
}
