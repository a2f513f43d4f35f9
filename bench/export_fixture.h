// The session of a 10-hour lesson as the device stores it: its database (3600
// GNSS rows, 120 face verifications) and 640x360 camera-like JPEG pictures, built
// under a root of its own. Shared by the export benchmarks.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include "core/file_function.h"
#include "core/folder_function.h"
#include "qor_root.h"

namespace bench_export {

constexpr int kGpsRows = 3600;
constexpr int kAuthRows = 120;

// One distinct camera-like picture per cycle (the writer stores each only once
// when two are identical, so identical pictures would flatter it).
void write_picture(const std::string& path, int n) {
  cv::Mat img(360, 640, CV_8UC3);
  cv::randu(img, cv::Scalar(0, 0, 0), cv::Scalar(60, 60, 60));
  cv::GaussianBlur(img, img, cv::Size(5, 5), 0);
  cv::circle(img, cv::Point(200 + n % 240, 180), 90, cv::Scalar(90, 140, 200), -1);
  cv::putText(img, std::to_string(n), cv::Point(20, 60), cv::FONT_HERSHEY_SIMPLEX, 2,
              cv::Scalar(255, 255, 255), 3);
  cv::imwrite(path, img, {cv::IMWRITE_JPEG_QUALITY, 90});
}

// `keep`: the folder stays after the fixture (a driver that runs other
// processes on it removes it itself).
struct session_fixture {
  std::string root, folder, text_only;
  bool keep = false;
  explicit session_fixture(bool keep_files = false) : keep(keep_files) {
    char tmpl[] = "/tmp/qor-bench-XXXXXX";
    root = mkdtemp(tmpl);
    qor_set_root(root.c_str());
    creat_folder((root + "/tmp").c_str());
    folder = root + "/customer/storage/qor/2025/3/7/HV001/S-100";
    creat_folder((folder + "/image").c_str());
    sqlite3* db = nullptr;
    sqlite3_open((folder + "/database.db").c_str(), &db);
    std::string sql =
        "BEGIN;"
        "CREATE TABLE finish (ID INTEGER PRIMARY KEY, para TEXT, value TEXT);"
        "INSERT INTO finish VALUES(NULL,'code','HV001'),(NULL,'name','Nguyễn Văn A'),"
        "(NULL,'plate','29A12345'),(NULL,'sessionId','S-100'),(NULL,'lat','21.0291000'),"
        "(NULL,'lng','105.8550000'),(NULL,'seri','QOR2-SIM-000000000001'),(NULL,'teacherCode','"
        "GV001'),"
        "(NULL,'totalTime','36000.000000'),(NULL,'totalDis','245000.000000'),(NULL,'time','"
        "1741428000');"
        "CREATE TABLE start (ID INTEGER PRIMARY KEY, para TEXT, value TEXT);"
        "INSERT INTO start "
        "VALUES(NULL,'lat','21.0285123'),(NULL,'lng','105.8542456'),(NULL,'time','1741392000');"
        "CREATE TABLE gps(TimeGMT TEXT,Time INTEGER,UserCode TEXT,Dis TEXT,Lat TEXT,Lng TEXT,Vel "
        "TEXT,"
        "GpsStatus INTEGER,GsmStatus INTEGER,TeacherCode TEXT,Sent INTEGER);"
        "CREATE TABLE auth(TimeGMT TEXT,Time INTEGER,UserCode TEXT,Dis TEXT,Lat TEXT,Lng "
        "TEXT,Speed TEXT,"
        "Status TEXT,FilePathLocal TEXT,TeacherCode TEXT,Sent INTEGER);";
    char row[512];
    for (int i = 0; i < kGpsRows; ++i) {
      std::snprintf(
          row, sizeof row,
          "INSERT INTO gps VALUES('2025-03-08T00:00:00',%d,'HV001','68.0000000','%.7f','%.7f',"
          "'%.1f',1,1,'GV001',1);",
          1741392000 + 10 * i, 21.0 + i * 1e-5, 105.8 + i * 1e-5, 20.0 + i % 40);
      sql += row;
    }
    for (int i = 0; i < kAuthRows; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "image/%06d.jpg", i);
      write_picture(folder + "/" + name, i);
      std::snprintf(
          row, sizeof row,
          "INSERT INTO auth VALUES('2025-03-08T00:00:00',%d,'HV001','0.0000000','%.7f','%.7f',"
          "'%.1f','%d','%s','GV001',1);",
          1741392000 + 300 * i, 21.0 + i * 1e-4, 105.8 + i * 1e-4, 30.0, i % 5 != 0, name);
      sql += row;
    }
    sql += "COMMIT;";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    write_picture(folder + "/login.jpg", 1000);
    write_picture(folder + "/logout.jpg", 1001);
    // The same session without its picture files: the cost of the workbook
    // itself, without the pictures' compression that both writers share.
    text_only = root + "/customer/storage/qor/2025/3/7/HV001/S-101";
    creat_folder(text_only.c_str());
    copy_file_preserve((folder + "/database.db").c_str(), (text_only + "/database.db").c_str());
  }
  const std::string& session(int with_pictures) const { return with_pictures ? folder : text_only; }
  ~session_fixture() {
    if (!keep) remove_path(root.c_str());
  }
};

}  // namespace bench_export
