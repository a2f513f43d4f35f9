// The session report, read back with openpyxl (Debian's python3).
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "core/folder_function.h"
#include "session/excel_writer.h"
#include "test_excel_dump.h"
#include "test_root.h"

namespace {

// Runs a whole SQL batch on its own connection. A failed ASSERT here only leaves this helper, not
// the calling test.
void exec_sql(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// Draws a coloured picture with a white block so a real image is encoded; a failed write stops the
// helper.
void write_jpeg(const std::string& path, int w, int h) {
  cv::Mat img(h, w, CV_8UC3, cv::Scalar(40, 120, 200));
  cv::rectangle(img, cv::Point(w / 4, h / 4), cv::Point(w / 2, h / 2), cv::Scalar(255, 255, 255),
                -1);
  ASSERT_TRUE(cv::imwrite(path, img));
}

class Report : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = root("/customer/storage/qor/2025/3/7/HV001/S-100");
    db = folder + "/database.db";
    creat_folder((folder + "/image").c_str());
  }

  // The tables as the session wrote them.
  void make_session(bool with_auth_table, bool with_gps_table) {
    // The finish rows feed the header lines and the logout line, and the start rows feed the login
    // line. Time values are epoch seconds.
    std::string sql =
        "CREATE TABLE finish (ID INTEGER PRIMARY KEY, para TEXT, value TEXT);"
        "INSERT INTO finish VALUES(NULL,'code','HV001'),(NULL,'name','Nguyễn Văn A'),"
        "(NULL,'plate','29A12345'),(NULL,'sessionId','S-100'),(NULL,'lat','21.0291000'),"
        "(NULL,'lng','105.8550000'),(NULL,'seri','QOR2-SIM-000000000001'),(NULL,'teacherCode','"
        "GV001'),"
        "(NULL,'totalTime','5430.000000'),(NULL,'totalDis','24680.000000'),(NULL,'time','"
        "1741395600'),"
        "(NULL,'isSentGeneral','true'),(NULL,'coverReSend','false');"
        "CREATE TABLE start (ID INTEGER PRIMARY KEY, para TEXT, value TEXT);"
        "INSERT INTO start "
        "VALUES(NULL,'code','HV001'),(NULL,'lat','21.0285123'),(NULL,'lng','105.8542456'),"
        "(NULL,'loginType','1'),(NULL,'time','1741391990');";
    // The auth and gps tables are optional so tests can cover sessions where they were never
    // created.
    if (with_auth_table)
      sql +=
          "CREATE TABLE auth(TimeGMT TEXT,Time INTEGER,UserCode TEXT,Dis TEXT,Lat TEXT,Lng TEXT,"
          "Speed TEXT,Status TEXT,FilePathLocal TEXT,TeacherCode TEXT,Sent INTEGER);";
    if (with_gps_table)
      sql +=
          "CREATE TABLE gps(TimeGMT TEXT,Time INTEGER,UserCode TEXT,Dis TEXT,Lat TEXT,Lng TEXT,"
          "Vel TEXT,GpsStatus INTEGER,GsmStatus INTEGER,TeacherCode TEXT,Sent INTEGER);";
    exec_sql(db, sql);
  }

  // The dump script is written into the root's /tmp.
  cJSON* dump(const std::string& xlsx) { return report_dump(root("/tmp"), xlsx); }

  static std::string cell(const cJSON* sheet, const char* ref) { return report_cell(sheet, ref); }
  static double number(const cJSON* sheet, const char* group, const char* key) {
    const cJSON* c =
        cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(sheet, group), key);
    // A missing or non-numeric entry gives -1, which height uses to fall back to the sheet
    // default.
    return cJSON_IsNumber(c) ? c->valuedouble : -1;
  }
  static std::vector<std::string> strings(const cJSON* sheet, const char* key) {
    return report_strings(sheet, key);
  }
  // The height a reader shows for a row (1-based): its own, or the sheet's default.
  static double height(const cJSON* sheet, int row) {
    double h = number(sheet, "heights", std::to_string(row).c_str());
    return h >= 0 ? h : cJSON_GetObjectItemCaseSensitive(sheet, "default_height")->valuedouble;
  }
  // The count check makes the listed columns the only ones with a custom width.
  static void expect_widths(const cJSON* sheet, std::vector<std::pair<const char*, double>> w) {
    const cJSON* widths = cJSON_GetObjectItemCaseSensitive(sheet, "widths");
    EXPECT_EQ(cJSON_GetArraySize(widths), static_cast<int>(w.size()));
    // The file carries the width plus the padding of the font's digit width.
    for (auto& [col, width] : w) {
      double got = number(sheet, "widths", col);
      EXPECT_GE(got, width) << col;
      EXPECT_LT(got, width + 1) << col;
    }
  }

  test_root root;
  std::string folder, db;
  // The report keeps a .csv name although its content is a workbook.
  const std::string report = "/HV001_S-100.csv";
};

}  // namespace

TEST_F(Report, WholeWorkbookAsAReaderSeesIt) {
  make_session(true, true);
  exec_sql(
      db,
      "INSERT INTO auth VALUES('2025-03-08T00:04:50',1741392290,'HV001','0.0000000','21.0285123',"
      "'105.8542456','35.55','1','image/000450.jpg','GV001',1);"
      "INSERT INTO auth VALUES('2025-03-08T00:59:50',1741395590,'HV001','0.0000000','21.0291',"
      "'105.8550','0','0','image/005950.jpg','GV001',0);"
      "INSERT INTO gps "
      "VALUES('x',1741391990,'HV001','0','21.0285123','105.8542456','35.55',1,1,'GV001',1);"
      "INSERT INTO gps VALUES('x',1741392290,'HV001','0','21.03','105.86','0',1,1,'GV001',0);");
  // login.jpg and logout.jpg become the pictures at A12 and A15. The two image files are the ones
  // named by FilePathLocal, and they appear in F19 and F20.
  write_jpeg(folder + "/login.jpg", 640, 360);
  write_jpeg(folder + "/logout.jpg", 640, 360);
  write_jpeg(folder + "/image/000450.jpg", 640, 360);
  write_jpeg(folder + "/image/005950.jpg", 640, 360);

  ASSERT_EQ(export_excel_report(folder.c_str()), 0);
  cJSON* wb = dump(folder + report);
  ASSERT_NE(wb, nullptr);
  EXPECT_EQ(strings(wb, "sheets"), (std::vector<std::string>{"Phiên học", "Hành trình xe"}));

  const cJSON* s1 = cJSON_GetObjectItemCaseSensitive(wb, "Phiên học");
  // A7 comes from totalTime 5430 s, which is 1 h 30 min 30 s, and the seconds are dropped. A8
  // shows totalDis 24680 divided by 1000. The login and logout lines keep the stored coordinate
  // text, while the table rows print a changed value (21.0285123 shows as 21.0285130). Speed 35.55
  // shows with one decimal as 35.5, and Status 1 and 0 map to the success and failure texts.
  struct {
    const char* ref;
    const char* text;
  } cells[] = {
      {"A1", "Thông tin phiên học: S-100"},
      {"A2", "Tên học viên: Nguyễn Văn A"},
      {"A3", "Mã học viên: HV001"},
      {"A4", "Biển số xe: 29A12345"},
      {"A5", "Seri thiết bị: QOR2-SIM-000000000001"},
      {"A6", "Mã giáo viên: GV001"},
      {"A7", "Tổng thời gian: 1 GIỜ 30 PHÚT"},
      {"A8", "Tổng quãng đường: 24.68 KM"},
      {"A10", "Thông tin điểm danh"},
      {"A11", "Đăng nhập: 07-03-2025 23:59:50 (21.0285123, 105.8542456)"},
      {"A14", "Đăng xuất: 08-03-2025 01:00:00 (21.0291000, 105.8550000)"},
      {"A17", "Thông tin điểm danh"},
      {"A18", "STT"},
      {"B18", "Thời gian"},
      {"C18", "Tọa độ"},
      {"D18", "Vận tốc(km/h)"},
      {"E18", "Xác thực"},
      {"F18", "Ảnh"},
      {"A19", "1"},
      {"B19", "08-03-2025 00:04:50"},
      {"C19", "21.0285130, 105.8542480"},
      {"D19", "35.5"},
      {"E19", "Thành công"},
      {"A20", "2"},
      {"B20", "08-03-2025 00:59:50"},
      {"C20", "21.0291004, 105.8550034"},
      {"D20", "0.0"},
      {"E20", "Thất bại"},
  };
  for (const auto& c : cells) EXPECT_EQ(cell(s1, c.ref), c.text) << c.ref;
  // Equal counts mean nothing beyond the listed cells is written, so rows 9 and 16 stay empty.
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(s1, "cells")),
            static_cast<int>(sizeof cells / sizeof cells[0]));
  EXPECT_EQ(strings(s1, "fonts"), std::vector<std::string>{"Arial"});
  expect_widths(s1, {{"A", 58}, {"B", 25}, {"C", 25}, {"D", 15}, {"E", 15}, {"F", 58}});
  for (int r = 1; r <= 20; ++r) {
    // Rows 12 and 15 hold the login and logout pictures, and every verification row from 19 on
    // holds a picture, so all of these are 175 high. Every other row uses the default 15.
    double want = (r == 12 || r == 15 || r > 18) ? 175 : 15;
    EXPECT_EQ(height(s1, r), want) << "row " << r;
  }
  EXPECT_EQ(number(s1, "heights", "21"), -1);  // nothing set past the last row
  EXPECT_EQ(strings(s1, "images"), (std::vector<std::string>{"A12", "A15", "F19", "F20"}));

  // The track sheet lists the gps rows in order, with times taken from the Time column; the 'x' in
  // TimeGMT never appears.
  const cJSON* s2 = cJSON_GetObjectItemCaseSensitive(wb, "Hành trình xe");
  struct {
    const char* ref;
    const char* text;
  } track[] = {
      {"A1", "STT"},
      {"B1", "Thời gian"},
      {"C1", "Tọa độ"},
      {"D1", "Vận tốc(km/h)"},
      {"A2", "1"},
      {"B2", "07-03-2025 23:59:50"},
      {"C2", "21.0285130, 105.8542480"},
      {"D2", "35.5"},
      {"A3", "2"},
      {"B3", "08-03-2025 00:04:50"},
      {"C3", "21.0300007, 105.8600006"},
      {"D3", "0.0"},
  };
  for (const auto& c : track) EXPECT_EQ(cell(s2, c.ref), c.text) << c.ref;
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(s2, "cells")), 12);
  EXPECT_EQ(strings(s2, "fonts"), std::vector<std::string>{"Arial"});
  // Column A is 5 wide here, against 58 on the first sheet.
  expect_widths(s2, {{"A", 5}, {"B", 25}, {"C", 25}, {"D", 15}});
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(s2, "heights")), 0);
  EXPECT_TRUE(strings(s2, "images").empty());
  cJSON_Delete(wb);
}

TEST_F(Report, NoVerificationRowsNoTrackAndNoPictures) {
  // A short session: the verification table was never created, the track is
  // empty, the pictures are missing.
  make_session(false, true);
  ASSERT_EQ(export_excel_report(folder.c_str()), 0);
  cJSON* wb = dump(folder + report);
  ASSERT_NE(wb, nullptr);
  const cJSON* s1 = cJSON_GetObjectItemCaseSensitive(wb, "Phiên học");
  // max_row is 18 because the verification header is written even with no rows under it.
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(s1, "max_row")->valueint, 18);
  for (int r = 1; r <= 18; ++r) EXPECT_EQ(height(s1, r), (r == 12 || r == 15) ? 175 : 15) << r;
  EXPECT_EQ(number(s1, "heights", "19"), -1);
  EXPECT_TRUE(strings(s1, "images").empty());
  const cJSON* s2 = cJSON_GetObjectItemCaseSensitive(wb, "Hành trình xe");
  // Only the four header cells are written when the gps table is empty.
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(s2, "cells")), 4);
  cJSON_Delete(wb);

  // Same with an empty verification table.
  exec_sql(db,
           "CREATE TABLE auth(TimeGMT TEXT,Time INTEGER,UserCode TEXT,Dis TEXT,Lat TEXT,Lng TEXT,"
           "Speed TEXT,Status TEXT,FilePathLocal TEXT,TeacherCode TEXT,Sent INTEGER);");
  // An auth table that exists but is empty must also export.
  ASSERT_EQ(export_excel_report(folder.c_str()), 0);
}

TEST_F(Report, ExportingTwiceReplacesTheReport) {
  make_session(true, true);
  ASSERT_EQ(export_excel_report(folder.c_str()), 0);
  exec_sql(db, "UPDATE finish SET value='Lê Văn C' WHERE para='name';");
  ASSERT_EQ(export_excel_report(folder.c_str()), 0);
  cJSON* wb = dump(folder + report);
  ASSERT_NE(wb, nullptr);
  EXPECT_EQ(cell(cJSON_GetObjectItemCaseSensitive(wb, "Phiên học"), "A2"),
            "Tên học viên: Lê Văn C");
  cJSON_Delete(wb);
  // Only the report itself is left in the folder (no temporary file).
  EXPECT_NE(access((folder + report + ".tmp").c_str(), F_OK), 0);
}

TEST_F(Report, DatabaseFailuresWriteNothing) {
  // No database at all.
  EXPECT_EQ(export_excel_report(folder.c_str()), -1);
  // A failed export must not create database.db as a side effect of opening it.
  EXPECT_NE(access(db.c_str(), F_OK), 0);  // not created by the attempt
  // A file that is not a database.
  write_all_text(db, std::string(4096, 'z'));
  EXPECT_EQ(export_excel_report(folder.c_str()), -1);
  // A verification "table" that cannot be queried: the error is logged.
  unlink(db.c_str());
  make_session(false, true);
  // The view opens but fails when it is queried. The export must return -1, log the database path
  // with the error and write no report.
  exec_sql(db, "CREATE VIEW auth AS SELECT * FROM missing_table;");
  EXPECT_EQ(export_excel_report(folder.c_str()), -1);
  EXPECT_NE(read_all(root("/var/log_main.txt")).find("Lỗi database " + db + ": "),
            std::string::npos);
  EXPECT_NE(access((folder + report).c_str(), F_OK), 0);
  // A session code that cannot be a file name.
  exec_sql(db, "DROP VIEW auth; UPDATE finish SET value='../x' WHERE para='code';");
  EXPECT_EQ(export_excel_report(folder.c_str()), -1);
}
