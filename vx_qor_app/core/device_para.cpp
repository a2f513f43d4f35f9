/*
 * Sets up and reloads the device's stored parameters. read_feature_para fills
 * data_config.feature_info from small text files under the feature folder, writing a default file
 * when one is missing. read_device_para creates the folders and SQL databases, adds default rows
 * without overwriting existing ones, loads the device and server databases, stamps a version code
 * derived from data_config.firm_cam, removes a previous program file and presets the GPS link and
 * two stream records. reload_device_config and reload_objects_linked_qor copy database rows into
 * the atomic and sync_text fields of get_device_config and of the given response.
 */
#include "core/device_para.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/convert_data_type.h"
#include "core/folder_function.h"
#include "core/mdvr_debug.h"
#include "core/sql_info_device.h"
#include "core/variable_mdvr.h"
#include "qor_root.h"

namespace {

// One name/value pair that is added to a table when the name is missing; both members point at
// string literals.
struct default_row {
  const char* name;
  const char* value;
};

// These are the rows of table "common". The versionCode value here is only the first-start value,
// because read_device_para replaces it at every start with make_version_code.
const default_row kCommonDefaults[] = {
    {"version", "3.3.5_37"},
    {"versionCode", "30305037"},
    {"active", "0"},
    {"offlineMode", "1"},
    {"offlineStartSession", "1"},
    {"offlineFinishSession", "1"},
    {"threshRecog", "30"},
    {"model", "VX-Smart QOR2.0"},
    {"soundReversePin", "0"},
    {"soundVolume", "50"},
    {"buzzerUse", "1"},
    {"wifiUse", "0"},
    {"logoutForSessionsOver4HoursEnable", "0"},
    {"logoutForSessionsOver4HoursLimitTime", "14400"},
    {"logoutForSessionsOver10HoursEnable", "0"},
    {"logoutForSessionsOver10HoursLimitTime", "36000"},
};

const default_row kVehicleDefaults[] = {
    {"plate", "0"}, {"isAutomaticTransmission", "0"}, {"licenseExpiryDate", "0"}};
const default_row kTrainingCenterDefaults[] = {{"id", "0"}, {"name", "0"}};

// Creates or truncates the file and writes the text as given, without a newline. It returns false
// only when fopen fails.
bool write_small_file(const char* path, const char* text) {
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) return false;
  std::fputs(text, f);
  std::fclose(f);
  return true;
}

// Reads one integer from the file. 1 and *value when a number was read.
int read_int_file(const char* path, int* value) {
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  // fscanf skips leading white space, so "1\n" gives 1. Text such as "abc", or an empty file,
  // gives 0 and leaves *value as it was.
  int ok = std::fscanf(f, "%d", value) == 1 ? 1 : 0;
  std::fclose(f);
  return ok;
}

// Holds the board path of the file in feature_name; returns its path under the root.
std::string set_feature_name(const char* file) {
  // data_config.feature_path must be set before this is called. snprintf cuts a joined path that
  // is too long for feature_name.
  std::snprintf(data_config.feature_info.feature_name, sizeof data_config.feature_info.feature_name,
                "%s/%s", data_config.feature_path, file);
  return qor_path(data_config.feature_info.feature_name);
}

// add_database_row_if_not_exist keeps any existing row. Running this at every start therefore
// leaves values written since in place and only restores names that are missing.
void add_defaults(const std::string& db, const char* table, const default_row* rows, size_t n) {
  for (size_t i = 0; i < n; ++i)
    add_database_row_if_not_exist(db.c_str(), table, rows[i].name, rows[i].value);
}

// Reads one text row of "common" into a cache field.
template <size_t N>
void reload_text(const std::string& db, const char* name, unsigned bytes, sync_text<N>& field,
                 char* out) {
  // The read is limited to `bytes`, at most 64 here (for the "model" row). The text is stored in
  // the shared field and copied to `out` for the caller's log line.
  char tmp[64];
  read_database_get_value_by_para(db.c_str(), TABLE_COMMON, name, tmp, bytes);
  field.set(tmp);
  std::snprintf(out, 64, "%s", tmp);
}

// atoi gives 0 for an empty or non-numeric value, so a missing row reads as 0.
int reload_int(const std::string& db, const char* table, const char* name) {
  char tmp[32];
  read_database_get_value_by_para(db.c_str(), table, name, tmp, sizeof tmp);
  return std::atoi(tmp);
}

}  // namespace

// Example: firm_cam "cam_v12.bin" gives "512". With out_size 3 the same name gives "51", since
// each digit needs room for the terminator after it. A null firm_cam gives "5", and out_size 1
// gives an empty string.
void make_version_code(const char* firm_cam, char* out, unsigned out_size) {
  if (out == nullptr || out_size == 0) return;
  size_t j = 0;
  if (j + 1 < out_size) out[j++] = '5';
  for (const char* p = firm_cam; p != nullptr && *p != '\0' && j + 1 < out_size; ++p)
    if (*p >= '0' && *p <= '9') out[j++] = *p;
  out[j] = '\0';
}

void read_feature_para() {
  // feature_path must be set before set_feature_name is called, because it joins this path with
  // each file name.
  std::snprintf(data_config.feature_path, sizeof data_config.feature_path, "%s",
                QOR_APP_DIR "/feature");
  creat_folder(qor_path(data_config.feature_path).c_str());
  feature_info_s& fi = data_config.feature_info;

  // Camera resolution: a first start writes "1" but keeps HD until the next start.
  fi.camera_resolution = 0;
  std::string path = set_feature_name("camera_resolution.txt");
  if (access(path.c_str(), F_OK) != 0) {
    write_small_file(path.c_str(), "1");
  } else {
    int v = 0;
    if (read_int_file(path.c_str(), &v)) {
      if (v == 1) {
        fi.camera_resolution = 1;
        QLOG_GREEN("Set camera resolution: FULL HD\n");
      } else {
        fi.camera_resolution = 0;
        QLOG_GREEN("Set camera resolution: HD\n");
      }
    }
  }

  // Defaults to 1 when the file is missing or holds no number. A value outside 0..255 wraps in the
  // uint8_t cast, so 256 becomes 0.
  fi.camera_channel_use = 1;
  path = set_feature_name("camera_channel_use.txt");
  if (access(path.c_str(), F_OK) != 0) {
    write_small_file(path.c_str(), "1");
  } else {
    int v = 0;
    if (read_int_file(path.c_str(), &v)) {
      fi.camera_channel_use = static_cast<uint8_t>(v);
      QLOG_GREEN("Set camera channel use: %d\n", fi.camera_channel_use);
    }
  }

  fi.fake_gps = 0;
  path = set_feature_name("fake_gps.txt");
  // Unlike the two files above, the default written here is read back at once, so a first start
  // logs "Fake GPS: 0". If the file cannot be created, the read fails and fake_gps stays 0.
  if (access(path.c_str(), F_OK) != 0) write_small_file(path.c_str(), "0");
  int v = 0;
  if (read_int_file(path.c_str(), &v)) {
    fi.fake_gps = static_cast<uint8_t>(v);
    QLOG_GREEN("Fake GPS: %d\n", fi.fake_gps);
  }
}

void read_device_para() {
  info_power.power_camera = 1;

  // Each folder is created together with its missing parents, and an existing folder is left as it
  // is.
  for (const char* d : {QOR_STORAGE_DIR, QOR_APP_DIR "/qor", QOR_APP_DIR "/qor/current_session",
                        QOR_APP_DIR "/feature"})
    creat_folder(qor_path(d).c_str());

  const std::string cfg = qor_path(DB_DEVICE_CONFIG);
  // Each table is created before its default rows are added. The linked-objects database holds two
  // tables, and each is filled with its own defaults.
  creat_sql_database(cfg.c_str(), TABLE_COMMON);
  add_defaults(cfg, TABLE_COMMON, kCommonDefaults, std::size(kCommonDefaults));

  const std::string linked = qor_path(DB_OBJECTS_LINKED);
  creat_sql_database(linked.c_str(), TABLE_VEHICLE);
  add_defaults(linked, TABLE_VEHICLE, kVehicleDefaults, std::size(kVehicleDefaults));
  creat_sql_database(linked.c_str(), TABLE_TRAINING_CENTER);
  add_defaults(linked, TABLE_TRAINING_CENTER, kTrainingCenterDefaults,
               std::size(kTrainingCenterDefaults));

  // These loads run before data_config.firm_cam, old_firm_cam and the GPS server fields are used
  // below.
  read_database_info_device(qor_path(DB_INFO_DEVICE).c_str());
  read_database_info_server_cam(qor_path(DB_INFO_SERVER_CAM).c_str());

  char code[96];
  make_version_code(data_config.firm_cam, code, sizeof code);
  // Overwrites the default versionCode row at every start, so the row follows the firmware file
  // name rather than the table default.
  update_database_row(cfg.c_str(), TABLE_COMMON, "versionCode", code);

  // Only a program name of this board, and never the one recorded to run: a
  // damaged row must not delete another file or the program itself.
  if (std::strlen(data_config.old_firm_cam) > 2 && firmware_name_safe(0, data_config.old_firm_cam) &&
      std::strcmp(data_config.old_firm_cam, data_config.firm_cam) != 0) {
    // n is the length the joined path would have had even when it was cut, and the check below
    // compares that length with the field size.
    int n = std::snprintf(data_config.old_firm_cam_path, sizeof data_config.old_firm_cam_path,
                          "%s%s", QOR_APP_DIR, data_config.old_firm_cam);
    // A name too long for the field would name another file: leave it alone.
    bool whole = n > 0 && static_cast<size_t>(n) < sizeof data_config.old_firm_cam_path;
    std::string old = qor_path(data_config.old_firm_cam_path);
    // The file is removed only when the path was not cut and the file exists. A failed unlink is
    // not logged.
    if (whole && access(old.c_str(), F_OK) == 0 && unlink(old.c_str()) == 0)
      std::printf(QOR_COLOR_GREEN "Remove old firm %s success\n" QOR_COLOR_RESET,
                  data_config.old_firm_cam_path);
  }

  std::snprintf(info_socket_GPS.socket_ip, sizeof info_socket_GPS.socket_ip, "%s",
                data_config.ip_server_gps);
  info_socket_GPS.socket_port = data_config.port_server_gps;
  // Presets the same values for both entries, index 0 and 1, of the stream, timer and save-file
  // arrays.
  for (int i = 0; i < 2; ++i) {
    stream_video[i].socket_status = 5;
    info_socket_GPS.timer_handle_jt808_0x9101[i] = 30;
    info_save_ts[i].time_creat_new_file = 120;
    stream_video[i].bitrate = 629145;
    stream_video[i].frame_sent = 15;
  }
  info_socket_GPS.flag_jt808_0x0102 = 1;
  info_socket_GPS.flag_jt808_0x0200 = 1;
}

// Re-reads every row that kCommonDefaults creates. Text rows go through reload_text with a byte
// limit per row, and the four logout rows are parsed as integers.
void reload_device_config() {
  const std::string db = qor_path(DB_DEVICE_CONFIG);
  get_device_config_s& c = get_device_config;
  char v[64];
  reload_text(db, "version", 32, c.version, v);
  QLOG_GREEN("Get device config: version: %s\n", v);
  reload_text(db, "versionCode", 32, c.versionCode, v);
  QLOG_GREEN("Get device config: versionCode: %s\n", v);
  reload_text(db, "active", 2, c.active, v);
  // Logged as true only for the value 1. Any other text, including "2", is logged as false.
  QLOG_GREEN("Get device config: active: %s\n", std::atoi(v) == 1 ? "true" : "false");
  reload_text(db, "offlineMode", 2, c.offlineMode, v);
  QLOG_GREEN("Get device config: offlineMode: %s\n", v);
  reload_text(db, "offlineStartSession", 2, c.offlineStartSession, v);
  QLOG_GREEN("Get device config: offlineStartSession: %s\n", v);
  reload_text(db, "offlineFinishSession", 2, c.offlineFinishSession, v);
  QLOG_GREEN("Get device config: offlineFinishSession: %s\n", v);
  reload_text(db, "threshRecog", 4, c.threshRecog, v);
  QLOG_GREEN("Get device config: threshRecog: %s\n", v);
  reload_text(db, "model", 64, c.model, v);
  QLOG_GREEN("Get device config: model: %s\n", v);
  reload_text(db, "soundReversePin", 2, c.soundReversePin, v);
  QLOG_GREEN("Get device config: soundReversePin: %s\n", v);
  reload_text(db, "soundVolume", 4, c.soundVolume, v);
  QLOG_GREEN("Get device config: soundVolume: %s\n", v);
  reload_text(db, "buzzerUse", 2, c.buzzerUse, v);
  QLOG_GREEN("Get device config: buzzerUse: %s\n", v);
  reload_text(db, "wifiUse", 2, c.wifiUse, v);
  QLOG_GREEN("Get device config: wifiUse: %s\n", v);

  c.logoutForSessionsOver4HoursEnable =
      static_cast<uint8_t>(reload_int(db, TABLE_COMMON, "logoutForSessionsOver4HoursEnable"));
  QLOG_GREEN("Get device config: logoutForSessionsOver4HoursEnable: %d\n",
             c.logoutForSessionsOver4HoursEnable.load());
  // The uint16_t cast keeps the defaults 14400 and 36000 but wraps larger values, so 70000 becomes
  // 4464.
  c.logoutForSessionsOver4HoursLimitTime =
      static_cast<uint16_t>(reload_int(db, TABLE_COMMON, "logoutForSessionsOver4HoursLimitTime"));
  QLOG_GREEN("Get device config: logoutForSessionsOver4HoursLimitTime: %d\n",
             c.logoutForSessionsOver4HoursLimitTime.load());
  c.logoutForSessionsOver10HoursEnable =
      static_cast<uint8_t>(reload_int(db, TABLE_COMMON, "logoutForSessionsOver10HoursEnable"));
  QLOG_GREEN("Get device config: logoutForSessionsOver10HoursEnable: %d\n",
             c.logoutForSessionsOver10HoursEnable.load());
  c.logoutForSessionsOver10HoursLimitTime =
      static_cast<uint16_t>(reload_int(db, TABLE_COMMON, "logoutForSessionsOver10HoursLimitTime"));
  QLOG_GREEN("Get device config: logoutForSessionsOver10HoursLimitTime: %d\n",
             c.logoutForSessionsOver10HoursLimitTime.load());
}

// One buffer serves all five reads. Each read limit equals the size of the sync_text field it
// fills: 32, 64, 128 and 1024.
void reload_objects_linked_qor(var_linked_objects_response& out) {
  const std::string db = qor_path(DB_OBJECTS_LINKED);
  char v[1024];
  read_database_get_value_by_para(db.c_str(), TABLE_VEHICLE, "plate", v, 32);
  out.vehicle.plate.set(v);
  QLOG_GREEN("Get objects linked qor: vehicle: plate: %s\n", v);
  // A missing or non-numeric row stores 0, the same as the table default.
  out.vehicle.isAutomaticTransmission = reload_int(db, TABLE_VEHICLE, "isAutomaticTransmission");
  QLOG_GREEN("Get objects linked qor: vehicle: isAutomaticTransmission: %d\n",
             out.vehicle.isAutomaticTransmission.load());
  read_database_get_value_by_para(db.c_str(), TABLE_VEHICLE, "licenseExpiryDate", v, 64);
  out.vehicle.licenseExpiryDate.set(v);
  QLOG_GREEN("Get objects linked qor: vehicle: licenseExpiryDate: %s\n", v);
  read_database_get_value_by_para(db.c_str(), TABLE_TRAINING_CENTER, "id", v, 128);
  out.trainingCenter.id.set(v);
  QLOG_GREEN("Get objects linked qor: trainingCenter: id: %s\n", v);
  read_database_get_value_by_para(db.c_str(), TABLE_TRAINING_CENTER, "name", v, 1024);
  out.trainingCenter.name.set(v);
  QLOG_GREEN("Get objects linked qor: trainingCenter: name: %s\n", v);
}
