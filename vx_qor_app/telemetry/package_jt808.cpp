#include "telemetry/package_jt808.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/convert_data_type.h"
#include "core/mdvr_debug.h"
#include "core/settings.h"
#include "core/variable_mdvr.h"
#include "qor_root.h"

// ---- templates -------------------------------------------------------------

uint8_t Jt808_0x0102_Package[59] = {
    0x7E, 0x01, 0x02, 0x00, 0x29, 0x01,                          // id, attribute, version
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // terminal number
    0x00, 0x01,                                                  // serial
    0x05, '7',  '0',  '4',  '2',  '8',                           // authentication code
};
uint8_t Jt808_0x0104_Header[16] = {0x7E, 0x01, 0x04, 0x00, 0xBE, 0x00, 0x00, 0x00,
                                   0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x03};
uint8_t Jt808_0x0200_Header[41] = {
    0x7E, 0x02, 0x00, 0x01, 0x2B, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // header
    0x80, 0x04, 0x80, 0x02,                                                        // alarm
    0x03, 0x80, 0x10, 0x02,                                                        // status
};
uint8_t Jt808_0x0001_Header[18] = {0x7E, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
uint8_t Jt808_0x0998_Header[18] = {0x7E, 0x09, 0x98, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
uint8_t Jt808_0x1205_Header[19] = {0x7E, 0x12, 0x05, 0x01, 0xC6, 0x00, 0x00, 0x00, 0x00, 0x00,
                                   0x00, 0x2B, 0xF2, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
uint8_t Jt808_0x1205_Segmentation_Header[13] = {0x7E, 0x12, 0x05, 0x23, 0xFF, 0x00, 0x00,
                                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

std::atomic<uint16_t> Jt808_MsgNum{5};

uint8_t index_sim = 5;
uint8_t index_msg_num = 11;
uint8_t index_count = 17;

namespace {

std::atomic<jt808_sender_fn> g_sender{nullptr};
std::atomic<jt808_link_fn> g_link_current{nullptr};
std::atomic<jt808_link_sender_fn> g_link_sender{nullptr};

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void put_terminal(uint8_t* frame, uint8_t at) {
  config_SIM(frame, data_config.sim_device, at, 6);
}

size_t esc_len(uint8_t b) {
  return (b == 0x7E || b == 0x7D) ? 2 : 1;
}

// Takes the next serial of the counted messages.
uint16_t next_msg_num() {
  return Jt808_MsgNum.fetch_add(1);
}

bool bcd_ok(uint8_t b, int lo, int hi) {
  if ((b >> 4) > 9 || (b & 0x0F) > 9) return false;
  int v = (b >> 4) * 10 + (b & 0x0F);
  return v >= lo && v <= hi;
}

}  // namespace

// ---- framing ---------------------------------------------------------------

uint8_t jt808_check_code(const uint8_t* data, size_t n) {
  uint8_t c = 0;
  for (size_t i = 0; i < n; ++i) c ^= data[i];
  return c;
}

uint16_t edit_jt808_data_send(uint8_t* data_in, uint16_t len_in) {
  if (data_in == nullptr || len_in == 0) return 0;
  size_t extra = 0;
  for (size_t i = 1; i < len_in; ++i) extra += esc_len(data_in[i]) - 1;
  // Back to front, so every byte is moved before it is overwritten.
  size_t w = len_in + extra;
  for (size_t i = len_in; i-- > 1;) {
    uint8_t b = data_in[i];
    if (b == 0x7E || b == 0x7D) {
      data_in[--w] = b == 0x7E ? 0x02 : 0x01;
      data_in[--w] = 0x7D;
    } else {
      data_in[--w] = b;
    }
  }
  data_in[0] = 0x7E;
  return static_cast<uint16_t>(len_in + extra);
}

uint16_t edit_jt808_data_recv(uint8_t* data_in, uint16_t len_in) {
  if (data_in == nullptr) return 0;
  size_t w = 0;
  for (size_t i = 0; i < len_in; ++i) {
    if (data_in[i] == 0x7D) {
      if (i + 1 >= len_in) break;  // lone escape at the end: nothing follows
      data_in[w++] = data_in[i + 1] == 0x01 ? 0x7D : 0x7E;
      ++i;
    } else {
      data_in[w++] = data_in[i];
    }
  }
  return static_cast<uint16_t>(w);
}

int jt808_unescape(const uint8_t* in, size_t n, uint8_t* out, size_t cap) {
  if (in == nullptr || out == nullptr) return -1;
  size_t w = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = in[i];
    if (b == 0x7D) {
      // The escaped byte must be there and must not be a flag.
      if (i + 1 >= n || in[i + 1] == 0x7E) return -1;
      b = in[i + 1] == 0x01 ? 0x7D : 0x7E;
      ++i;
    }
    if (w >= cap) return -1;
    out[w++] = b;
  }
  return static_cast<int>(w);
}

size_t jt808_escaped_size(const uint8_t* frame, size_t n) {
  if (frame == nullptr || n == 0) return 0;
  size_t size = 1;
  for (size_t i = 1; i < n; ++i) size += esc_len(frame[i]);
  return size + esc_len(jt808_check_code(frame + 1, n - 1)) + 1;
}

size_t jt808_finish_frame(uint8_t* frame, size_t n, size_t cap) {
  if (frame == nullptr || n == 0 || n > 0xFFFF) return 0;
  size_t need = jt808_escaped_size(frame, n);
  if (need > cap) return 0;
  uint8_t check = jt808_check_code(frame + 1, n - 1);
  size_t len = edit_jt808_data_send(frame, static_cast<uint16_t>(n));
  if (check == 0x7E || check == 0x7D) {
    frame[len++] = 0x7D;
    frame[len++] = check == 0x7E ? 0x02 : 0x01;
  } else {
    frame[len++] = check;
  }
  frame[len++] = 0x7E;
  return len;
}

int jt808_bcd_time_valid(const uint8_t* t) {
  if (t == nullptr) return 0;
  return bcd_ok(t[0], 0, 99) && bcd_ok(t[1], 1, 12) && bcd_ok(t[2], 1, 31) && bcd_ok(t[3], 0, 23) &&
         bcd_ok(t[4], 0, 59) && bcd_ok(t[5], 0, 59);
}

// ---- sending ---------------------------------------------------------------

void jt808_set_sender(jt808_sender_fn fn) {
  g_sender.store(fn);
}

long jt808_send_frame(const uint8_t* data, size_t len) {
  jt808_sender_fn fn = g_sender.load();
  if (fn == nullptr || data == nullptr || len == 0) return -1;
  return fn(data, len);
}

void jt808_set_link_sender(jt808_link_fn current, jt808_link_sender_fn send_on) {
  g_link_current.store(current);
  g_link_sender.store(send_on);
}

uint32_t jt808_current_link() {
  jt808_link_fn fn = g_link_current.load();
  return fn != nullptr ? fn() : 0;
}

long jt808_send_frame_on(uint32_t link, const uint8_t* data, size_t len) {
  jt808_link_sender_fn fn = g_link_sender.load();
  if (fn == nullptr || data == nullptr || len == 0) return -1;
  return fn(link, data, len);
}

// ---- outbound messages -----------------------------------------------------

int package_jt808_0x0102_creat(uint8_t* data_out) {
  if (data_out == nullptr) return 0;
  uint8_t* t = Jt808_0x0102_Package;
  // The last six of the ten number bytes carry the terminal number.
  put_terminal(t, 10);
  std::memcpy(data_out, t, 18);
  const std::string& code = settings().jt808_auth_code;
  size_t code_len = std::min<size_t>(code.size(), 64);
  size_t n = 18;
  data_out[n++] = static_cast<uint8_t>(code_len);
  std::memcpy(data_out + n, code.data(), code_len);
  n += code_len;
  std::memset(data_out + n, 0, 15);  // IMEI field
  n += 15;
  const char* firm =
      data_config.firm_cam[0] == '/' ? data_config.firm_cam + 1 : data_config.firm_cam;
  size_t firm_len = strnlen(firm, 20);
  std::memset(data_out + n, 0, 20);
  std::memcpy(data_out + n, firm, firm_len);
  n += 20;
  // The attribute word stays the template's (0x0029) whatever the code's
  // length: the platform reads the body by its fields.
  return static_cast<int>(jt808_finish_frame(data_out, n, JT808_BUF_SIZE));
}

int fill_coordinates_to_jt808(char* data_out, const char* data_in, char data_type) {
  if (data_out == nullptr || data_in == nullptr || data_in[0] == '\0') return -1;
  char* end = nullptr;
  double deg = std::strtod(data_in, &end);
  if (end == data_in || *end != '\0' || !std::isfinite(deg)) return -1;
  double limit = data_type == 0 ? 90.0 : 180.0;
  if (deg < 0.0 || deg > limit) return -1;
  put32(reinterpret_cast<uint8_t*>(data_out), static_cast<uint32_t>(std::llround(deg * 1000000.0)));
  return 0;
}

int package_jt808_0x0200_creat(uint8_t* data_out) {
  if (data_out == nullptr) return 0;
  uint8_t* t = Jt808_0x0200_Header;
  put_terminal(t, index_sim);
  char lat[16], lon[16];
  gps_info.lat.get(lat, sizeof lat);
  gps_info.lon.get(lon, sizeof lon);
  if (lat[0] != '\0' && lon[0] != '\0') {
    char la[4], lo[4];
    // Both or neither: a half-updated position would be a wrong place.
    if (fill_coordinates_to_jt808(la, lat, 0) == 0 && fill_coordinates_to_jt808(lo, lon, 1) == 0) {
      std::memcpy(t + 21, la, 4);
      std::memcpy(t + 25, lo, 4);
    }
  }
  struct tm rtc = time_rtc.get();
  const int fields[6] = {rtc.tm_year, rtc.tm_mon, rtc.tm_mday, rtc.tm_hour, rtc.tm_min, rtc.tm_sec};
  for (int i = 0; i < 6; ++i) {
    int v = fields[i] < 0 ? 0 : fields[i] % 100;
    t[35 + i] = convert_dec_to_hex(static_cast<unsigned char>(v));
  }
  std::memcpy(data_out, t, sizeof Jt808_0x0200_Header);
  size_t n = sizeof Jt808_0x0200_Header;
  static const uint8_t items[] = {0x30, 0x01, 0x0F, 0xE1, 0x01, 0x00, 0xE2, 0x02,
                                  0x00, 0x00, 0xE3, 0x04, 0x00, 0x00, 0x00, 0x00};
  std::memcpy(data_out + n, items, sizeof items);
  n += sizeof items;
  return static_cast<int>(jt808_finish_frame(data_out, n, JT808_BUF_SIZE));
}

size_t jt808_build_0x0104(uint8_t* out, size_t cap, const uint8_t* msg_num) {
  if (out == nullptr || msg_num == nullptr) return 0;
  uint8_t* t = Jt808_0x0104_Header;
  put_terminal(t, index_sim);
  t[13] = msg_num[0];
  t[14] = msg_num[1];
  size_t ip_len = strnlen(data_config.ip_server_gps, sizeof data_config.ip_server_gps);
  if (cap < JT808_FRAME_CAP(16 + 5 + ip_len + 18 + 1)) return 0;
  std::memcpy(out, t, sizeof Jt808_0x0104_Header);
  size_t n = sizeof Jt808_0x0104_Header;
  put32(out + n, 0x13);
  out[n + 4] = static_cast<uint8_t>(ip_len);
  std::memcpy(out + n + 5, data_config.ip_server_gps, ip_len);
  n += 5 + ip_len;
  put32(out + n, 0x18);
  out[n + 4] = 4;
  put32(out + n + 5, data_config.port_server_gps);
  n += 9;
  put32(out + n, 0x27);
  out[n + 4] = 4;
  put32(out + n + 5, data_config.time_ping);
  n += 9;
  return jt808_finish_frame(out, n, cap);
}

void package_jt808_0x0104_creat(uint8_t* msg_num) {
  uint8_t frame[JT808_BUF_SIZE];
  size_t len = jt808_build_0x0104(frame, sizeof frame, msg_num);
  if (len > 0) jt808_send_frame(frame, len);
}

size_t jt808_build_0x0001(uint8_t* out, size_t cap, const uint8_t* manual_msgnum, uint16_t msg_id,
                          uint8_t result) {
  if (out == nullptr || manual_msgnum == nullptr || cap < JT808_FRAME_CAP(18)) return 0;
  uint8_t* t = Jt808_0x0001_Header;
  put_terminal(t, index_sim);
  std::memcpy(out, t, sizeof Jt808_0x0001_Header);
  put16(out + index_msg_num, next_msg_num());
  out[13] = manual_msgnum[0];
  out[14] = manual_msgnum[1];
  put16(out + 15, msg_id);
  out[17] = result == 0 ? 0 : 1;
  return jt808_finish_frame(out, 18, cap);
}

void package_jt808_0x0001_creat(uint8_t* manual_msgnum, uint16_t msg_id, uint8_t result) {
  uint8_t frame[JT808_FRAME_CAP(18)];
  size_t len = jt808_build_0x0001(frame, sizeof frame, manual_msgnum, msg_id, result);
  if (len > 0) jt808_send_frame(frame, len);
}

size_t jt808_build_0x0998(uint8_t* out, size_t cap, const uint8_t* manual_msgnum, uint8_t result,
                          uint16_t msgLen, const char* msgData) {
  if (out == nullptr || manual_msgnum == nullptr || (msgData == nullptr && msgLen > 0)) return 0;
  uint8_t* t = Jt808_0x0998_Header;
  put_terminal(t, index_sim);
  std::memcpy(out, t, sizeof Jt808_0x0998_Header);
  put16(out + index_msg_num, 0);  // the serial is taken once the frame fits
  out[13] = manual_msgnum[0];
  out[14] = manual_msgnum[1];
  out[15] = result == 0 ? 0 : 1;
  // Room: the flag, the escaped fixed bytes (the serial may escape), the
  // text, the worst-case check code and the closing flag.
  size_t used = 1 + 2 * 17 + 2 + 1;
  if (cap < used) return 0;
  const uint8_t* text = reinterpret_cast<const uint8_t*>(msgData);
  size_t len = 0;
  for (size_t room = cap - used; len < msgLen && esc_len(text[len]) <= room; ++len)
    room -= esc_len(text[len]);
  // Never end inside a multi-byte character.
  if (len < msgLen)
    while (len > 0 && (text[len] & 0xC0) == 0x80) --len;
  put16(out + 16, static_cast<uint32_t>(len));
  if (len > 0) std::memcpy(out + 18, text, len);
  put16(out + index_msg_num, next_msg_num());
  return jt808_finish_frame(out, 18 + len, cap);
}

void package_jt808_0x0998_creat(uint8_t* manual_msgnum, uint8_t result, uint16_t msgLen,
                                char* msgData) {
  static uint8_t frame[JT808_0998_BUF_SIZE];  // receive thread only
  size_t len = jt808_build_0x0998(frame, sizeof frame, manual_msgnum, result, msgLen, msgData);
  if (len > 0) jt808_send_frame(frame, len);
}

// ---- resource list ---------------------------------------------------------

namespace {

// Start time of a recording: year and month of its modification time, day,
// hour, minute and second from the first eight characters of its name. False
// for a name that carries no such time.
bool recording_start(const char* name, const uint8_t* mtime_bcd, uint8_t* start) {
  for (int i = 0; i < 8; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  start[0] = mtime_bcd[0];
  start[1] = mtime_bcd[1];
  for (int i = 0; i < 4; ++i)
    start[2 + i] = static_cast<uint8_t>(((name[2 * i] - '0') << 4) | (name[2 * i + 1] - '0'));
  return jt808_bcd_time_valid(start) != 0;
}

void bcd_of_time(time_t t, uint8_t* out) {
  struct tm tmv;
  gmtime_r(&t, &tmv);
  const int f[6] = {(tmv.tm_year + 1900 - 2000) % 100,
                    tmv.tm_mon + 1,
                    tmv.tm_mday,
                    tmv.tm_hour,
                    tmv.tm_min,
                    tmv.tm_sec};
  for (int i = 0; i < 6; ++i)
    out[i] = convert_dec_to_hex(static_cast<unsigned char>(f[i] < 0 ? 0 : f[i]));
}

}  // namespace

int package_jt808_0x1205_creat(uint8_t* data_out, uint8_t* msgnum, uint8_t* data_begin_time,
                               uint8_t* data_end_time, uint8_t channel) {
  if (data_out == nullptr || msgnum == nullptr || data_begin_time == nullptr ||
      data_end_time == nullptr || channel > 1)
    return 0;
  char folder[96];
  std::snprintf(folder, sizeof folder, "%s/camera_%d", QOR_STORAGE_DIR, channel + 1);
  std::string dir_path = qor_path(folder);
  DIR* dir = opendir(dir_path.c_str());
  if (dir == nullptr) return 0;
  std::vector<std::string> names;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  closedir(dir);
  std::sort(names.begin(), names.end());

  std::vector<uint8_t> list;
  list.reserve(JT808_1205_ENTRY_SIZE * 64);
  uint16_t count = 0;
  for (const std::string& name : names) {
    if (list.size() + JT808_1205_ENTRY_SIZE > JT808_1205_LIST_SIZE) break;  // list is full
    std::string path = dir_path + "/" + name;
    struct stat st;
    const bool examined = stat(path.c_str(), &st) == 0;
    if (!examined) QLOG_RED("Error getting file status\n");  // no modification time
    if (!examined || !S_ISREG(st.st_mode)) {
      // One unreadable file does not cancel the whole answer.
      QLOG_RED("[%s][%d] Open file %s fail\n", __func__, __LINE__, path.c_str());
      continue;
    }
    uint8_t mtime[6], start[6];
    bcd_of_time(st.st_mtime, mtime);
    if (!recording_start(name.c_str(), mtime, start)) continue;
    if (std::memcmp(start, data_begin_time, 6) < 0 || std::memcmp(start, data_end_time, 6) > 0)
      continue;
    uint8_t e[JT808_1205_ENTRY_SIZE] = {};
    e[0] = static_cast<uint8_t>(channel + 1);
    std::memcpy(e + 1, start, 6);
    std::memcpy(e + 7, mtime, 6);
    // alarm flags (8), resource, stream and storage type stay 0
    put32(e + 24, static_cast<uint32_t>(st.st_size));
    list.insert(list.end(), e, e + sizeof e);
    ++count;
  }

  if (count > JT808_1205_ENTRIES_ONE_FRAME) {
    package_jt808_0x1205_segmentation(list.data(), static_cast<uint32_t>(list.size()), count,
                                      msgnum);
    return 1;
  }
  uint8_t* t = Jt808_0x1205_Header;
  put_terminal(t, index_sim);
  t[13] = msgnum[0];
  t[14] = msgnum[1];
  std::memcpy(data_out, t, sizeof Jt808_0x1205_Header);
  put16(data_out + index_count, count);
  std::memcpy(data_out + sizeof Jt808_0x1205_Header, list.data(), list.size());
  size_t len =
      jt808_finish_frame(data_out, sizeof Jt808_0x1205_Header + list.size(), JT808_BUF_SIZE);
  if (len == 0) return 0;
  jt808_send_frame(data_out, len);
  return 1;
}

void package_jt808_0x1205_segmentation(uint8_t* data_in, uint32_t u32BufSize, uint16_t file_count,
                                       uint8_t* msgnum) {
  if (data_in == nullptr || msgnum == nullptr || u32BufSize == 0) return;
  const uint32_t first = 1017, rest = 1023;
  uint32_t total = 1;
  if (u32BufSize > first) {
    uint32_t more = u32BufSize - first;
    total = more / rest + (more % rest != 0 ? 2 : 1);
  }
  uint16_t serial = static_cast<uint16_t>((msgnum[0] << 8) | msgnum[1]);
  uint32_t offset = 0;
  uint8_t frame[JT808_BUF_SIZE];
  for (uint32_t pkt = 1; pkt <= total; ++pkt) {
    std::memcpy(frame, Jt808_0x1205_Segmentation_Header, sizeof Jt808_0x1205_Segmentation_Header);
    put_terminal(frame, index_sim);
    put16(frame + index_msg_num, static_cast<uint16_t>(serial + pkt - 1));
    put16(frame + 13, total);
    put16(frame + 15, pkt);
    size_t n = 17;
    size_t body = 0;
    if (pkt == 1) {
      frame[n++] = msgnum[0];
      frame[n++] = msgnum[1];
      put32(frame + n, file_count);
      n += 4;
      body = 6;
    }
    uint32_t chunk = std::min(u32BufSize - offset, pkt == 1 ? first : rest);
    std::memcpy(frame + n, data_in + offset, chunk);
    offset += chunk;
    n += chunk;
    body += chunk;
    put16(frame + 3, pkt < total ? 0x23FF : 0x2000 + static_cast<uint32_t>(body));
    size_t len = jt808_finish_frame(frame, n, sizeof frame);
    if (len > 0) jt808_send_frame(frame, len);
  }
}
