/*
 * Exercises the startup configuration path. read_feature_para turns the text files in the feature
 * folder into data_config.feature_info and logs what it applies. read_device_para creates folders
 * and SQLite parameter tables, then fills data_config and the socket, stream and power globals
 * from the info_device and info_server_cam rows that provision writes beforehand. Each test builds
 * a fresh tree under test_root, so files are reached through root(...). Stdout is captured around
 * calls that print, and log lines are checked in /var/log_main.txt under that root.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/device_para.h"
#include "core/sql_info_device.h"
#include "core/variable_mdvr.h"
#include "test_root.h"

namespace {

// Writes the provisioned rows read_device_para reads back: one row per parameter in each of the
// two databases. The terminal number, firmware name and ping interval are arguments so each test
// can pick them; old_firm_cam is always stored empty.
void provision(const test_root& root, const char* id_tb, const char* firm, const char* ping) {
  std::string dev = root(DB_INFO_DEVICE), srv = root(DB_INFO_SERVER_CAM);
  creat_sql_database(dev.c_str(), "info_device");
  save_sql_database_row(dev.c_str(), "info_device", "id_tb", id_tb);
  save_sql_database_row(dev.c_str(), "info_device", "seri", "QOR2-TEST-000000000042");
  save_sql_database_row(dev.c_str(), "info_device", "firm_cam", firm);
  save_sql_database_row(dev.c_str(), "info_device", "old_firm_cam", "");
  creat_sql_database(srv.c_str(), "info_server_cam");
  save_sql_database_row(srv.c_str(), "info_server_cam", "ip_cam", "10.1.2.3");
  save_sql_database_row(srv.c_str(), "info_server_cam", "port_cam", "6808");
  save_sql_database_row(srv.c_str(), "info_server_cam", "time_ping", ping);
}

// The return code is ignored, so a missing row reads as "" because a failed lookup clears the
// buffer. Values longer than 127 characters come back cut.
std::string value_of(const std::string& db, const char* table, const char* name) {
  char out[128];
  read_database_get_value_by_para(db.c_str(), table, name, out, sizeof out);
  return out;
}

}  // namespace

// On a first start the default files are written, and the file for camera_resolution holds "1".
// The value in memory stays 0, so HD runs until a later call reads FULL HD back from the file.
TEST(FeatureFiles, FirstStartCreatesDefaultsButRunsHd) {
  test_root root;
  testing::internal::CaptureStdout();
  read_feature_para();
  EXPECT_EQ(data_config.feature_info.camera_resolution, 0);
  EXPECT_EQ(data_config.feature_info.camera_channel_use, 1);
  EXPECT_EQ(data_config.feature_info.fake_gps, 0);
  EXPECT_EQ(read_all(root("/customer/Desktop/feature/camera_resolution.txt")), "1");
  EXPECT_EQ(read_all(root("/customer/Desktop/feature/camera_channel_use.txt")), "1");
  EXPECT_EQ(read_all(root("/customer/Desktop/feature/fake_gps.txt")), "0");

  // The next start uses FULL HD.
  write_all_text(root("/customer/Desktop/feature/camera_channel_use.txt"), "258");
  write_all_text(root("/customer/Desktop/feature/fake_gps.txt"), "1");
  // "258" is 0x102, and only its low byte, 2, becomes camera_channel_use.
  read_feature_para();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(data_config.feature_info.camera_resolution, 1);
  EXPECT_EQ(data_config.feature_info.camera_channel_use, 2);  // low byte
  EXPECT_EQ(data_config.feature_info.fake_gps, 1);
  // The applied settings are checked in the log file; the captured stdout is discarded.
  std::string log = read_all(root("/var/log_main.txt"));
  EXPECT_NE(log.find("Set camera resolution: FULL HD\n"), std::string::npos);
  EXPECT_NE(log.find("Set camera channel use: 2\n"), std::string::npos);
  EXPECT_NE(log.find("Fake GPS: 1\n"), std::string::npos);
  // feature_path keeps the device path without the test root prefix, even though the files were
  // created under the root.
  EXPECT_STREQ(data_config.feature_path, "/customer/Desktop/feature");
}

// The folder is created so the malformed file can be in place before the first read. A file
// without a number leaves the value at 0 and writes no log line for it.
TEST(FeatureFiles, FileWithoutNumberChangesNothing) {
  test_root root;
  creat_folder(root("/customer/Desktop/feature").c_str());
  write_all_text(root("/customer/Desktop/feature/camera_resolution.txt"), "abc");
  testing::internal::CaptureStdout();
  read_feature_para();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(data_config.feature_info.camera_resolution, 0);
  EXPECT_EQ(read_all(root("/var/log_main.txt")).find("Set camera resolution"), std::string::npos);
}

TEST(DeviceParameters, FirstStartCreatesDatabasesAndDefaults) {
  test_root root;
  provision(root, "0000730219846501", "/QOR_SSR_3.3.5_37", "3");
  testing::internal::CaptureStdout();
  read_device_para();
  testing::internal::GetCapturedStdout();

  // One call must create every folder, including the nested current_session.
  for (const char* d : {"/customer/storage", "/customer/Desktop/qor",
                        "/customer/Desktop/qor/current_session", "/customer/Desktop/feature"})
    EXPECT_EQ(access(root(d).c_str(), F_OK), 0) << d;

  std::string cfg = root(DB_DEVICE_CONFIG);
  // version is firm_cam with its leading name part removed: "/QOR_SSR_3.3.5_37" gives "3.3.5_37".
  EXPECT_EQ(value_of(cfg, "common", "version"), "3.3.5_37");
  EXPECT_EQ(value_of(cfg, "common", "model"), "VX-Smart QOR2.0");
  // 36000 seconds is the 10-hour limit its parameter name refers to.
  EXPECT_EQ(value_of(cfg, "common", "logoutForSessionsOver10HoursLimitTime"), "36000");
  // inserted with its default, then replaced by the code computed from firm_cam
  EXPECT_EQ(value_of(cfg, "common", "versionCode"), "533537");
  // The linked-object tables start with "0" as their placeholder value.
  std::string linked = root(DB_OBJECTS_LINKED);
  EXPECT_EQ(value_of(linked, "vehicle", "plate"), "0");
  EXPECT_EQ(value_of(linked, "trainingCenter", "name"), "0");

  // The six bytes are the last twelve digits of id_tb, packed two digits per byte.
  const unsigned char expect[6] = {0x73, 0x02, 0x19, 0x84, 0x65, 0x01};
  EXPECT_EQ(std::memcmp(data_config.sim_device, expect, 6), 0);
  EXPECT_STREQ(data_config.seri, "QOR2-TEST-000000000042");
  EXPECT_STREQ(data_config.ip_server_gps, "10.1.2.3");
  EXPECT_EQ(data_config.port_server_gps, 6808);
  EXPECT_EQ(data_config.time_ping, 5);  // "3" is raised to 5
  EXPECT_STREQ(info_socket_GPS.socket_ip, "10.1.2.3");
  // These fields come from no provisioned row, so the expected values are the fixed startup values
  // read_device_para assigns.
  EXPECT_EQ(stream_video[1].socket_status, 5);
  EXPECT_EQ(stream_video[0].bitrate, 629145u);
  EXPECT_EQ(info_save_ts[1].time_creat_new_file, 120u);
  EXPECT_EQ(info_socket_GPS.flag_jt808_0x0102, 1);
  EXPECT_EQ(info_socket_GPS.flag_jt808_0x0200, 1);
  EXPECT_EQ(info_power.power_camera, 1);

  // A second start keeps rows already present.
  update_database_row(cfg.c_str(), "common", "soundVolume", "80");
  // The second call must keep the edited soundVolume and must add no second copy of any default
  // row.
  read_device_para();
  EXPECT_EQ(value_of(cfg, "common", "soundVolume"), "80");
  sqlite3* db = nullptr;
  sqlite3_open(cfg.c_str(), &db);
  EXPECT_EQ(mdvr_save_data_show_table(db, "common"), 17);  // 16 rows, no duplicates
  sqlite3_close(db);
}

// Calls the row callback directly, one parameter and value at a time, without any database.
TEST(DeviceParameters, ProvisionedValuesEdgeCases) {
  test_root root;
  // time_ping as unsigned 16-bit: 65540 wraps to 4, which is raised to 5
  read_info_device_call_back("time_ping", "65540");
  EXPECT_EQ(data_config.time_ping, 5);
  // Values of 5 and above are kept as given.
  read_info_device_call_back("time_ping", "30");
  EXPECT_EQ(data_config.time_ping, 30);
  // A null value falls back to the floor of 5 instead of keeping the previous 30.
  read_info_device_call_back("time_ping", nullptr);
  EXPECT_EQ(data_config.time_ping, 5);
  // a short terminal number is left-padded with zeros, never read before its start
  read_info_device_call_back("id_tb", "123");
  // Digits are right-aligned: "123" fills only the last two bytes, and the bytes before them are
  // zero.
  const unsigned char short_id[6] = {0, 0, 0, 0, 0x01, 0x23};
  EXPECT_EQ(std::memcmp(data_config.sim_device, short_id, 6), 0);
  // An empty terminal number clears all six bytes.
  read_info_device_call_back("id_tb", "");
  const unsigned char zero[6] = {};
  EXPECT_EQ(std::memcmp(data_config.sim_device, zero, 6), 0);
  // over-long texts are cut to their fields
  std::string long_ip(100, '9');
  read_info_device_call_back("ip_cam", long_ip.c_str());
  // The copy stops after 31 characters, leaving room for the terminator.
  EXPECT_EQ(std::strlen(data_config.ip_server_gps), 31u);
  // A null value empties the field instead of keeping the old text.
  read_info_device_call_back("seri", nullptr);
  EXPECT_STREQ(data_config.seri, "");

  char code[32];
  make_version_code("/QOR_SSR_3.3.5_37", code, sizeof code);
  EXPECT_STREQ(code, "533537");
  // A firmware name without a version part still gives a one-digit code.
  make_version_code("/QOR_SSR", code, sizeof code);
  EXPECT_STREQ(code, "5");
}

// Quotes and SQL text in values must be stored and read back unchanged.
TEST(ParameterTables, ValuesAreBoundNotSpliced) {
  test_root root;
  std::string db = root("/customer/Desktop/t.db");
  ASSERT_EQ(creat_sql_database(db.c_str(), "common"), 0);
  EXPECT_EQ(has_row(db.c_str(), "common", "model"), 0);
  EXPECT_EQ(save_sql_database_row(db.c_str(), "common", "model", "Xe O'Brien"), 0);
  EXPECT_EQ(has_row(db.c_str(), "common", "model"), 1);
  EXPECT_EQ(value_of(db, "common", "model"), "Xe O'Brien");
  EXPECT_EQ(update_database_row(db.c_str(), "common", "model", "a'); DROP TABLE common; --"), 0);
  EXPECT_EQ(value_of(db, "common", "model"), "a'); DROP TABLE common; --");
  // Returns success but keeps the existing value when the row is already there.
  EXPECT_EQ(add_database_row_if_not_exist(db.c_str(), "common", "model", "other"), 0);
  EXPECT_EQ(value_of(db, "common", "model"), "a'); DROP TABLE common; --");

  // names that are not plain identifiers are refused
  EXPECT_EQ(creat_sql_database(db.c_str(), "x; DROP TABLE common"), -1);
  EXPECT_EQ(has_row(db.c_str(), "common WHERE 1=1 --", "model"), -1);

  // out is filled with "zz" first so the test can show that a failed lookup clears it.
  char out[8] = "zz";
  EXPECT_EQ(read_database_get_value_by_para(db.c_str(), "common", "missing", out, sizeof out), -1);
  EXPECT_STREQ(out, "");
  // With an 8-byte buffer only 7 characters fit before the terminator.
  EXPECT_EQ(read_database_get_value_by_para(db.c_str(), "common", "model", out, sizeof out), 0);
  EXPECT_STREQ(out, "a'); DR");  // cut to size-1
}

TEST(ParameterTables, GenericColumnHelpers) {
  test_root root;
  std::string db = root("/customer/storage/s.db");
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  // Per these checks the helper returns the row count plus one: a missing table gives 1 and two
  // rows give 3.
  EXPECT_EQ(mdvr_save_data_show_table(h, "gps"), 1);  // missing table
  sqlite3_exec(h,
               "CREATE TABLE gps (Time TEXT, Lat REAL, Lng REAL, Sent INTEGER);"
               "INSERT INTO gps VALUES ('2025-03-01T08:00:00', 21.0, 105.8, 1);"
               "INSERT INTO gps VALUES ('2025-03-01T08:00:10', 21.5, 105.9, 0);",
               nullptr, nullptr, nullptr);
  EXPECT_EQ(mdvr_save_data_show_table(h, "gps"), 3);
  sqlite3_close(h);

  char out[64];
  // Returns 1 and the Time of a row whose Sent is 0; only the second row qualifies.
  EXPECT_EQ(read_database_where_column_negative(db.c_str(), "gps", "Sent", "Time", out, sizeof out), 1);
  EXPECT_STREQ(out, "2025-03-01T08:00:10");
  EXPECT_EQ(read_column_where_column_equals(db.c_str(), "gps", "Time", "2025-03-01T08:00:00", "Lat",
                                            out, sizeof out),
            1);
  EXPECT_EQ(std::stod(out), 21.0);
  // After Sent is set to 1 for that row no unsent row remains, so the next lookup returns 0.
  EXPECT_EQ(update_column_type_int_where_column_equals(db.c_str(), "gps", "Time",
                                                       "2025-03-01T08:00:10", "Sent", 1),
            1);
  EXPECT_EQ(read_database_where_column_negative(db.c_str(), "gps", "Sent", "Time", out, sizeof out), 0);
  float lat = 0, lng = 0;
  // The second row is both the last inserted and the one with the latest Time, so its Lat and Lng
  // are expected.
  EXPECT_EQ(get_latest_data_row(db.c_str(), "gps", &lat, &lng), 0);
  EXPECT_FLOAT_EQ(lat, 21.5f);
  EXPECT_FLOAT_EQ(lng, 105.9f);
  // A missing table returns -1.
  EXPECT_EQ(get_latest_data_row(db.c_str(), "nothing", &lat, &lng), -1);
}

TEST(ConfigReload, ReadsEveryRowIntoTheCache) {
  test_root root;
  provision(root, "730219846501", "/QOR_SSR_3.3.5_37", "30");
  testing::internal::CaptureStdout();
  read_device_para();
  std::string cfg = root(DB_DEVICE_CONFIG);
  // Both values are changed after read_device_para, so the checks prove that reload_device_config
  // reads the table again rather than reusing earlier values.
  update_database_row(cfg.c_str(), "common", "active", "1");
  update_database_row(cfg.c_str(), "common", "logoutForSessionsOver4HoursEnable", "1");
  reload_device_config();
  var_linked_objects_response linked;
  reload_objects_linked_qor(linked);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(get_device_config.version.str(), "3.3.5_37");
  EXPECT_EQ(get_device_config.versionCode.str(), "533537");
  // threshRecog and soundVolume still hold the defaults that read_device_para inserted.
  EXPECT_EQ(get_device_config.threshRecog.str(), "30");
  EXPECT_EQ(get_device_config.soundVolume.str(), "50");
  EXPECT_EQ(get_device_config.logoutForSessionsOver4HoursEnable, 1);
  // 14400 seconds is the 4-hour limit, stored as an integer field rather than text.
  EXPECT_EQ(get_device_config.logoutForSessionsOver4HoursLimitTime, 14400);
  EXPECT_EQ(get_device_config.logoutForSessionsOver10HoursLimitTime, 36000);
  EXPECT_EQ(linked.vehicle.plate.str(), "0");
  std::string log = read_all(root("/var/log_main.txt"));
  // Boolean parameters are logged as true or false, here after "1" was stored.
  EXPECT_NE(log.find("Get device config: active: true\n"), std::string::npos);
  EXPECT_NE(log.find("Get device config: logoutForSessionsOver4HoursLimitTime: 14400\n"),
            std::string::npos);
  EXPECT_NE(log.find("Get objects linked qor: trainingCenter: name: 0\n"), std::string::npos);
}
