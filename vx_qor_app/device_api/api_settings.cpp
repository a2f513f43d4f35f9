// Settings, Wi-Fi and service-command endpoints: stored settings go to the
// configuration databases and are read back into get_device_config; changes
// that need a restart, a reboot or the storage-card thread are handed over
// through their request flags.
#include "device_api/api_settings.h"

#include <cjson/cJSON.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/convert_data_type.h"
#include "core/device_para.h"
#include "core/file_function.h"
#include "core/mdvr_debug.h"
#include "core/sql_info_device.h"
#include "core/terminal_cmd.h"
#include "core/update_time.h"
#include "core/variable_mdvr.h"
#include "device_api/api_routes.h"
#include "device_api/network_function.h"
#include "maintenance/gpio_output.h"
#include "qor_clock.h"
#include "qor_root.h"

namespace {

// Table in the device-information database holding the id_tb and seri columns.
constexpr const char kTableInfoDevice[] = "info_device";
// Upper bound for a logout limit time, the largest value the uint16_t cache fields can hold.
constexpr unsigned kLimitMax = 65535;

// Writes one key of the common table in the device configuration database; callers treat 0 as
// stored.
int store_config(const char* key, const char* value) {
  return update_database_row(qor_path(DB_DEVICE_CONFIG).c_str(), TABLE_COMMON, key, value);
}

// Reads a stored key back into its cache field (`bytes` as the field's size).
template <size_t N>
void read_back(const char* key, unsigned bytes, sync_text<N>& field) {
  // v is 64 bytes whatever N is; bytes is the read limit handed to the database read, 2 for the
  // one-character flags and 4 for the volume.
  char v[64] = "";
  read_database_get_value_by_para(qor_path(DB_DEVICE_CONFIG).c_str(), TABLE_COMMON, key, v, bytes);
  field.set(v);
}

// ---- stored settings ----------------------------------------------------------

void api_setting_offline_mode(api_request& req) {
  char v[4];
  // Stored as given, up to 3 characters, with no check and no read-back into the cache.
  api_param(req, "offlineMode", v, sizeof v);
  api_body_status(req, store_config("offlineMode", v) == 0 ? 1 : 0);
}

void api_setting_seri(api_request& req) {
  char id[32];
  api_param(req, "id", id, sizeof id);
  // A rejected serial stores nothing.
  if (!device_seri_valid(id)) {
    api_body_status_message(req, 0, "Vui lòng cài đặt Seri với 12 ký tự cuối là dạng chữ số");
    return;
  }
  const std::string db = qor_path(DB_INFO_DEVICE);
  // The same serial goes into both id_tb and seri; when the first write fails the second is not
  // attempted.
  if (update_database_row(db.c_str(), kTableInfoDevice, "id_tb", id) != 0 ||
      update_database_row(db.c_str(), kTableInfoDevice, "seri", id) != 0) {
    api_body_status_message(req, 0, "");
    return;
  }
  char msg[96];
  std::snprintf(msg, sizeof msg, "Cài đặt Seri: %s thành công", id);
  api_body_status_message(req, 1, msg);
  // Answer first: the restart may come before a reply still in the handler.
  api_reply_now(req);
  info_power.reset_app = 1;
}

void api_setting_sound_reverse_pin(api_request& req) {
  char v[4];
  api_param(req, "reversePin", v, sizeof v);
  // A failed store answers 0 and leaves the cache alone; on success the value is read back, so the
  // cache holds what the database holds rather than the raw parameter.
  if (store_config("soundReversePin", v) != 0) return api_body_status(req, 0);
  read_back("soundReversePin", 2, get_device_config.soundReversePin);
  api_body_status(req, 1);
}

void api_setting_sound_volume(api_request& req) {
  char v[4];
  api_param(req, "volume", v, sizeof v);
  if (store_config("soundVolume", v) != 0) return api_body_status(req, 0);
  read_back("soundVolume", 4, get_device_config.soundVolume);
  api_body_status(req, 1);
}

// Shared by the on and off endpoints, which differ only in the value stored.
void buzzer_use(api_request& req, const char* value) {
  if (store_config("buzzerUse", value) != 0) return api_body_status(req, 0);
  read_back("buzzerUse", 2, get_device_config.buzzerUse);
  api_body_status(req, 1);
}

void api_setting_buzzer_on(api_request& req) {
  buzzer_use(req, "1");
}
void api_setting_buzzer_off(api_request& req) {
  buzzer_use(req, "0");
}

// ---- camera -------------------------------------------------------------------

std::string feature_file(const char* name) {
  // An empty feature_path falls back to the feature folder under QOR_APP_DIR; the result goes
  // through qor_path.
  const char* folder =
      data_config.feature_path[0] != '\0' ? data_config.feature_path : QOR_APP_DIR "/feature";
  return qor_path(std::string(folder) + "/" + name);
}

// 1 when the setting was stored (the device then reboots), else 0; `msg` filled.
int camera_resolution(const char* resolution, char* msg, size_t msg_size) {
  // FHD selects the _fhd ini file and stores "1", HD selects the plain one and stores "0"; any
  // other text, including one cut short by the caller's 4-byte buffer, is refused with a message.
  const char* ini_format;
  const char* value;
  if (std::strcmp(resolution, "FHD") == 0) {
    ini_format = "%s/bt656_ini/qor_ch%d_fhd.ini";
    value = "1";
  } else if (std::strcmp(resolution, "HD") == 0) {
    ini_format = "%s/bt656_ini/qor_ch%d.ini";
    value = "0";
  } else {
    std::snprintf(msg, msg_size, "Không hỗ trợ độ phân giải camera %s", resolution);
    return 0;
  }
  char ini[128];
  // Only channel 0's file is checked, e.g. QOR_APP_DIR followed by "/bt656_ini/qor_ch0_fhd.ini"
  // for FHD.
  std::snprintf(ini, sizeof ini, ini_format, QOR_APP_DIR, 0);
  if (access(qor_path(ini).c_str(), F_OK) != 0) {
    std::snprintf(msg, msg_size, "Chưa có file cấu hình độ phân giải camera %s", resolution);
    return 0;
  }
  std::string path = feature_file("camera_resolution.txt");
  // On a failed write msg keeps what the caller put there, an empty string from
  // api_setting_camera.
  if (safe_write_file(path.c_str(), value, 1) != 0) return 0;  // no reboot for nothing
  std::snprintf(msg, msg_size,
                "Cấu hình độ phân giải camera %s thành công, đang khởi động lại thiết bị ...",
                resolution);
  return 1;
}

void api_setting_camera(api_request& req) {
  char msg[256] = "";
  int status = 0;
  // The form is picked by searching the request line for the path with its first query key; the
  // resolution form is tried first.
  if (std::strstr(req.line, "api/Setting/Camera?resolution") != nullptr) {
    char resolution[4];
    api_param(req, "resolution", resolution, sizeof resolution);
    status = camera_resolution(resolution, msg, sizeof msg);
    api_body_status_message(req, status, msg);
    // The pulse holds the reply for about four seconds; the reply then goes out before the reboot
    // flag is raised.
    if (status == 1) {
      // The camera board takes the new resolution on a low pulse of its line.
      gpio_set_value(GPIO_RESOLUTION_PULSE, 0);
      qor_sleep_ms(2000);
      gpio_set_value(GPIO_RESOLUTION_PULSE, 1);
      qor_sleep_ms(2000);
      api_reply_now(req);
      info_power.reboot = 1;
    }
    return;
  }
  if (std::strstr(req.line, "api/Setting/Camera?channelUse") != nullptr) {
    char channel[4];
    api_param(req, "channelUse", channel, sizeof channel);
    // Through atoi only "1" and "2" are accepted; anything else, an empty value included, leaves
    // status 0.
    int n = std::atoi(channel);
    if (n == 1 || n == 2) {
      std::string path = feature_file("camera_channel_use.txt");
      if (safe_write_file(path.c_str(), channel, std::strlen(channel)) == 0) {
        status = 1;
        std::snprintf(msg, sizeof msg, "Cấu hình camera kênh %s thành công", channel);
        // After a successful write read_feature_para reloads the feature parameters.
        read_feature_para();
      }
    } else {
      std::snprintf(msg, sizeof msg, "Không hỗ trợ camera kênh %s", channel);
    }
    api_body_status_message(req, status, msg);
  }
  // Neither form: an empty body.
}

// ---- clock --------------------------------------------------------------------

void api_setting_system_time(api_request& req) {
  char date[16], hour[16];
  api_param(req, "date", date, sizeof date);
  api_param(req, "hour", hour, sizeof hour);
  struct tm t;
  std::memset(&t, 0, sizeof t);
  char iso[32];
  // Validates with parse_setting_time, rebuilds zero-padded ISO text, so date "2024-3-7" with hour
  // "9:05" becomes "2024-03-07T09:05:00", and applies it; any failed step answers status 0 with an
  // empty message.
  if (parse_setting_time(date, hour, &t) == 0 &&
      std::snprintf(iso, sizeof iso, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900,
                    t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec) > 0 &&
      update_system_time_from_iso8601(iso) == 0) {
    api_body_status_message(req, 1, "Thành công");
    return;
  }
  api_body_status_message(req, 0, "");
}

// ---- automatic logout limits --------------------------------------------------

struct logout_keys {
  // The enable and limit key names in the common table, the hours text shown in the message, and
  // the cache fields the stored values are read back into.
  const char* enable;
  const char* limit;
  const char* hours;
  std::atomic<uint8_t>& enable_field;
  std::atomic<uint16_t>& limit_field;
};

void logout_limit(api_request& req, const logout_keys& k) {
  char msg[256] = "Cập nhật cài đặt thất bại";
  int status = 0;
  // enable holds one character, limitTime up to seven.
  char enable[2], limit[8];
  api_param(req, "enable", enable, sizeof enable);
  api_param(req, "limitTime", limit, sizeof limit);
  int n = std::atoi(limit);
  // atoi turns a missing or non-numeric limitTime into 0, which fails the range check; "300"
  // passes and "70000" fails.
  if (n < 1 || n > static_cast<int>(kLimitMax)) {
    // Out of range stores nothing.
    std::snprintf(msg, sizeof msg, "Nhập giá trị Giới hạn thời gian trong khoảng [0-%d]",
                  static_cast<int>(kLimitMax));
  } else if (store_config(k.enable, enable) == 0 && store_config(k.limit, limit) == 0) {
    status = 1;
    // Both keys are stored, enable first, and the limit is not written if the enable write fails;
    // the cache fields are then filled from what the database returns, and the message reports
    // those values.
    const std::string db = qor_path(DB_DEVICE_CONFIG);
    char v[8] = "";
    read_database_get_value_by_para(db.c_str(), TABLE_COMMON, k.enable, v, sizeof v);
    k.enable_field = static_cast<uint8_t>(std::atoi(v));
    read_database_get_value_by_para(db.c_str(), TABLE_COMMON, k.limit, v, sizeof v);
    k.limit_field = static_cast<uint16_t>(std::atoi(v));
    std::snprintf(msg, sizeof msg,
                  "Cài đặt phiên học quá %s: Chế độ đăng xuất tự động: %s - Giới hạn thời gian: "
                  "%d giây",
                  k.hours, k.enable_field.load() == 1 ? "Bật" : "Tắt", k.limit_field.load());
  }
  api_body_status_message(req, status, msg);
}

void api_setting_logout_4h(api_request& req) {
  auto& c = get_device_config;
  // One handler serves the 4-hour and 10-hour limits, each binding its own keys and cache fields.
  logout_limit(req,
               {"logoutForSessionsOver4HoursEnable", "logoutForSessionsOver4HoursLimitTime", "4h",
                c.logoutForSessionsOver4HoursEnable, c.logoutForSessionsOver4HoursLimitTime});
}

void api_setting_logout_10h(api_request& req) {
  auto& c = get_device_config;
  logout_limit(
      req, {"logoutForSessionsOver10HoursEnable", "logoutForSessionsOver10HoursLimitTime", "10h",
            c.logoutForSessionsOver10HoursEnable, c.logoutForSessionsOver10HoursLimitTime});
}

// ---- Wi-Fi mode, list and join --------------------------------------------------

void wifi_mode(api_request& req, const char* mode) {
  // The value is read back even when the store failed; status is 1 only when the store succeeded
  // and the cache now equals mode, e.g. "1" after STAMode.
  int stored = store_config("wifiUse", mode);
  read_back("wifiUse", 2, get_device_config.wifiUse);
  std::string now = get_device_config.wifiUse.str();
  QLOG_GREEN("Get device config: wifiUse: %s\n", now.c_str());
  api_body_status(req, stored == 0 && now == mode ? 1 : 0);
}

void api_wifi_turn_on(api_request& req) {
  const char* mode = nullptr;
  // STAMode stores "1", APMode stores "2"; a line with neither answers 0.
  if (std::strstr(req.line, "api/Wifi/TurnOn/STAMode") != nullptr)
    mode = "1";
  else if (std::strstr(req.line, "api/Wifi/TurnOn/APMode") != nullptr)
    mode = "2";
  if (mode != nullptr)
    wifi_mode(req, mode);
  else
    api_body_status(req, 0);
  // wifiReset is raised in every case, even when no mode matched.
  get_device_config.wifiReset = 1;
}

void api_wifi_turn_off(api_request& req) {
  wifi_mode(req, "0");  // the network pass stops Wi-Fi when it sees mode 0
}

void api_wifi_list(api_request& req) {
  const std::string cli = qor_path(WIFI_CLI_PATH);
  int status = 0;
  // The first command starts a scan, and its output and status are ignored; the second collects
  // the results into a 64 KiB buffer.
  qor_spawn({cli, "-i", "wlan0", "scan"}, 10000, nullptr, 0, &status);
  std::string out(65536, '\0');
  if (qor_spawn({cli, "-i", "wlan0", "scan_results"}, 10000, out.data(), out.size(), &status) !=
      0) {
    api_body_status_message(req, 0, "Không tìm kiếm được danh sách mạng Wifi");
    return;
  }
  // A failed results command answers status 0; otherwise the list becomes JSON and is copied into
  // the body, cut to its size.
  std::string body = wifi_scan_list_json(out.c_str());
  api_body_printf(req, "%s", body.c_str());
}

// A JSON member as text of at most 63 characters ("" when absent or not a string).
void member_text(const cJSON* body, const char* name, char* out, size_t out_size) {
  // A null body, as after an unparsable POST, yields no item, so the field reads as empty.
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(body, name);
  std::snprintf(out, out_size, "%s", cJSON_IsString(item) ? item->valuestring : "");
}

void api_wifi_connect(api_request& req) {
  char ssid[64], password[64];
  cJSON* body = api_parse_json_body(req);
  member_text(body, "ssid", ssid, sizeof ssid);
  member_text(body, "password", password, sizeof password);
  // The tree is freed once both texts are copied out; cJSON_Delete accepts null.
  cJSON_Delete(body);

  // An empty password passes; a non-empty one needs at least 8 characters.
  if (ssid[0] == '\0') return api_body_status_message(req, 0, "Vui lòng nhập tên Wifi");
  if (password[0] != '\0' && std::strlen(password) < 8)
    return api_body_status_message(req, 0, "Mật khẩu không đủ 8 ký tự");
  // Quotes, backslashes or control characters could end the value in the
  // configuration file and add lines of their own.
  if (!wifi_config_text_ok(ssid) || !wifi_config_text_ok(password)) {
    const char* refused = "Tên hoặc mật khẩu Wifi chứa ký tự không hợp lệ";
    QLOG_RED("%s\n", refused);
    return api_body_status_message(req, 0, refused);
  }

  char msg[256];
  // Logs and reply show a fixed mask instead of the password.
  const char* shown = wifi_masked_password(password);
  std::snprintf(msg, sizeof msg, "Kết nối Wifi: %s/%s thất bại", ssid, shown);
  int status = 0;
  // After the station configuration is written the network is flagged for reset; the handler waits
  // 10 s, then polls wlan0 once a second up to 10 times, so the reply can take about 20 s.
  if (write_wpa_config(qor_path(WIFI_STA_CONF_PATH).c_str(), ssid, password) == 0) {
    get_device_config.wifiReset = 1;
    qor_sleep_ms(10000);
    for (int i = 0; i < 10; ++i) {
      if (check_wifi_status("wlan0") == 1) {
        status = 1;
        std::snprintf(msg, sizeof msg, "Kết nối Wifi: %s/%s thành công", ssid, shown);
        break;
      }
      qor_sleep_ms(1000);
    }
  }
  if (status == 1)
    QLOG_GREEN("%s\n", msg);
  else
    QLOG_RED("%s\n", msg);
  api_body_status_message(req, status, msg);
}

// ---- service commands -----------------------------------------------------------

void api_command(api_request& req) {
  // The request line only: a body or header that merely mentions a word must
  // not format the card.
  struct command {
    const char* word;
    flag_t& flag;
    const char* message;
  };
  // Table order decides when a line holds several words: the first match sets its flag to 1 and
  // answers.
  const command commands[] = {
      {"ForceSpeedZero", gps_info.forceSpeedZero, "Ép vận tốc = 0 thành công\n"},
      {"SDCardFormat", sd_card[0].flag_format_by_server, "Lệnh format thẻ nhớ từ người dùng\n"},
      {"SDCardRemovePartitions", sd_card[0].flag_remove_partitions_by_server,
       "Lệnh xóa phân vùng thẻ nhớ từ người dùng\n"},
      {"SDCardCreatPartitions", sd_card[0].flag_creat_partitions_by_server,
       "Lệnh tạo phân vùng thẻ nhớ từ người dùng\n"},
  };
  for (const command& c : commands) {
    // Plain substring match on the request line.
    if (std::strstr(req.line, c.word) == nullptr) continue;
    c.flag = 1;
    QLOG_GREEN("%s", c.message);
    api_body_status_message(req, 1, c.message);
    return;
  }
  // No known word: status 0 with an empty message.
  api_body_status_message(req, 0, "");
}


// Reads 1..max_digits decimal digits at *p, advancing it. -1 when none.
int read_number(const char*& p, int max_digits) {
  // For "2024-03" with max_digits 4 this returns 2024 and leaves p on '-'; with max_digits 2,
  // "123" yields 12 and leaves p on '3'.
  int v = 0, n = 0;
  while (n < max_digits && std::isdigit(static_cast<unsigned char>(*p))) {
    v = v * 10 + (*p++ - '0');
    ++n;
  }
  return n == 0 ? -1 : v;
}

int days_in_month(int year, int month) {
  // month must be in 1..12; parse_setting_time range-checks it before the call.
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

std::string wifi_scan_list_json(const char* scan_results) {
  // Builds the network list from the scan_results text, one object per data line with ssid, signal
  // class, frequency and security.
  cJSON* list = cJSON_CreateArray();
  const char* p = scan_results != nullptr ? scan_results : "";
  bool header = true;
  while (*p != '\0') {
    size_t len = std::strcspn(p, "\n");
    // Each line is cut to 511 characters before parsing.
    std::string line(p, len < 511 ? len : 511);
    p += len;
    if (*p == '\n') ++p;
    // The first line is a column header and is skipped.
    if (header) {
      header = false;
      continue;
    }
    char bssid[32] = "", flags[256] = "", raw_ssid[128] = "";
    int freq = 0, level = 0;
    // Fields are bssid, frequency, signal level, flags and the rest of the line as the SSID;
    // "<bssid> 2437 -52 [WPA2-PSK-CCMP][ESS] Home" gives five fields.
    int fields = std::sscanf(line.c_str(), "%31s %d %d %255s %127[^\n]", bssid, &freq, &level,
                             flags, raw_ssid);
    // Lines with fewer than four fields are skipped; with exactly four the network is listed as
    // "unknown".
    if (fields < 4) continue;
    char ssid[64] = "unknown";
    if (fields == 5) decode_ssid(raw_ssid, ssid, sizeof ssid);  // at most 63 bytes
    // Any WPA, WEP or RSN tag in the flags counts as secured.
    bool secured = std::strstr(flags, "WPA") != nullptr || std::strstr(flags, "WEP") != nullptr ||
                   std::strstr(flags, "RSN") != nullptr;
    cJSON* net = cJSON_CreateObject();
    cJSON_AddStringToObject(net, "ssid", ssid);
    cJSON_AddNumberToObject(net, "signal", wifi_signal_class(level));
    cJSON_AddNumberToObject(net, "frequency", freq);
    cJSON_AddStringToObject(net, "security", secured ? "secured" : "open");
    cJSON_AddItemToArray(list, net);
  }
  char* text = cJSON_Print(list);
  // A failed print yields an empty array; the text always ends in a newline.
  std::string body = text != nullptr ? std::string(text) + "\n" : "[]\n";
  cJSON_free(text);
  cJSON_Delete(list);
  return body;
}

int parse_setting_time(const char* date, const char* hour, struct tm* out) {
  if (date == nullptr || hour == nullptr || out == nullptr) return -1;
  const char* d = date;
  // The date must start with four digits, so a year of three digits or fewer is refused before
  // parsing.
  if (std::strlen(date) < 4) return -1;
  for (int i = 0; i < 4; ++i)
    if (!std::isdigit(static_cast<unsigned char>(date[i]))) return -1;
  int year = read_number(d, 4);
  // Month and day take one or two digits, so "2024-3-7" parses; a missing number reads as -1 and
  // fails the range check below.
  if (*d++ != '-') return -1;
  int month = read_number(d, 2);
  if (*d++ != '-') return -1;
  int day = read_number(d, 2);
  if (*d != '\0') return -1;
  const char* h = hour;
  int hh = read_number(h, 2);
  if (*h++ != ':') return -1;
  int mm = read_number(h, 2);
  int ss = 0;
  // Seconds are optional and default to 0.
  if (*h == ':') {
    ++h;
    ss = read_number(h, 2);
  }
  // A trailing character after the time is refused, as is text after the day.
  if (*h != '\0') return -1;
  if (year < 2000 || year > 2099 || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, month) || hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 ||
      ss > 59)
    return -1;
  // out is written only after every check passes; 2024-03-07 09:05 gives tm_year 124 and tm_mon 2.
  std::memset(out, 0, sizeof *out);
  out->tm_year = year - 1900;
  out->tm_mon = month - 1;
  out->tm_mday = day;
  out->tm_hour = hh;
  out->tm_min = mm;
  out->tm_sec = ss;
  return 0;
}

const char* wifi_masked_password(const char* password) {
  // The same mask whatever the password length, and "" when there is none; both are string
  // literals, so the pointer stays valid.
  return password != nullptr && password[0] != '\0' ? "********" : "";
}

// Rows 45 to 59 and 64 are not set here.
void api_settings_routes(api_handler* rows) {
  rows[35] = api_setting_offline_mode;
  rows[36] = api_setting_seri;
  rows[37] = api_setting_sound_reverse_pin;
  rows[38] = api_setting_sound_volume;
  rows[39] = api_setting_buzzer_on;
  rows[40] = api_setting_buzzer_off;
  rows[41] = api_setting_camera;
  rows[42] = api_setting_system_time;
  rows[43] = api_setting_logout_4h;
  rows[44] = api_setting_logout_10h;
  rows[60] = api_wifi_turn_on;
  rows[61] = api_wifi_turn_off;
  rows[62] = api_wifi_list;
  rows[63] = api_wifi_connect;
  rows[65] = api_command;
}
