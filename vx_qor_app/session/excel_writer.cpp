#include "session/excel_writer.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/file_function.h"
#include "core/mdvr_debug.h"
#include "core/update_time.h"
#include "core/variable_mdvr.h"
#include "qor_root.h"
#include "session/session_paths.h"

namespace {

// Rows of sheet 1 with a fixed place.
constexpr int kLoginPictureRow = 11;
constexpr int kLogoutPictureRow = 14;
constexpr int kHeadingRow = 17;
constexpr double kPictureRowHeight = 175;
constexpr double kTextRowHeight = 15;

std::string format_time(time_t t) {
  struct tm tm;
  std::memset(&tm, 0, sizeof tm);
  parse_unix_to_tm(t, &tm);
  char b[64];
  std::snprintf(b, sizeof b, "%02d-%02d-%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1,
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return b;
}

// A decimal text as the report prints it: single precision.
float as_float(const unsigned char* text) {
  return text != nullptr ? static_cast<float>(std::atof(reinterpret_cast<const char*>(text)))
                         : 0.0f;
}

std::string printf_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printf_text(const char* fmt, ...) {
  char b[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(b, sizeof b, fmt, ap);
  va_end(ap);
  return b;
}

class report {
 public:
  explicit report(const std::string& folder) : folder_(folder), db_path_(folder + "/database.db") {}
  ~report() { sqlite3_close(db_); }
  report(const report&) = delete;
  report& operator=(const report&) = delete;

  int run() {
    // The database must exist: opening a missing one would create an empty file.
    if (!file_exists(db_path_)) return -1;
    // One read-only connection for every read of the export.
    if (sqlite3_open_v2(db_path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
      return -1;
    }
    sqlite3_busy_timeout(db_, 2000);
    char code[64], session_id[64];
    value("finish", "code", code, sizeof code);
    value("finish", "sessionId", session_id, sizeof session_id);
    // Both become the file name.
    if (!session_code_valid(code) || !session_code_valid(session_id)) return -1;
    std::string out = folder_ + "/" + code + "_" + session_id + ".csv";
    // Written beside the report and moved over it only when complete, so a
    // failed export never leaves half a file in place of a good one.
    std::string tmp = out + ".tmp";
    std::string tmpdir = qor_path(QOR_TMP_DIR);
    // Constant memory: each row goes out to the sheet's file as soon as a later
    // row is begun, instead of one node per cell kept to the end (the track
    // sheet alone has ~14,000 cells on a 10-hour lesson), and strings are
    // written in their cells. Rows are therefore written in order, each row's
    // height set before its cells.
    lxw_workbook_options options = {LXW_TRUE, tmpdir.data(), LXW_FALSE};
    wb_ = workbook_new_opt(tmp.c_str(), &options);
    if (wb_ == nullptr) return -1;
    fmt_ = workbook_add_format(wb_);
    format_set_font_name(fmt_, "Arial");

    int rc = write_session_sheet(session_id);
    if (rc == 0) rc = write_track_sheet();
    if (rc != 0) {
      lxw_workbook_free(wb_);
      unlink(tmp.c_str());
      return -1;
    }
    lxw_error err = workbook_close(wb_);
    wb_ = nullptr;
    if (err != LXW_NO_ERROR || rename(tmp.c_str(), out.c_str()) != 0) {
      unlink(tmp.c_str());
      return -1;
    }
    return 0;
  }

 private:
  // The value of `para` in a key/value table ("finish", "start"), "" when absent.
  void value(const char* table, const char* para, char* out, unsigned size) {
    out[0] = '\0';
    const std::string sql = std::string("SELECT value FROM ") + table + " WHERE para = ?;";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, para, -1, SQLITE_STATIC);
      if (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* v = sqlite3_column_text(st, 0);
        std::snprintf(out, size, "%s", v != nullptr ? reinterpret_cast<const char*>(v) : "");
      }
    }
    sqlite3_finalize(st);
  }

  void text(lxw_worksheet* ws, int row, int col, const std::string& s) {
    if (ws == session_ws_) session_rows_up_to(row);
    worksheet_write_string(ws, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col), s.c_str(),
                           fmt_);
  }

  // Heights of the session sheet's rows, from the first not yet begun up to
  // `row`: the picture rows (login, logout, every verification) are tall.
  void session_rows_up_to(int row) {
    for (; session_next_row_ <= row; ++session_next_row_) {
      const int r = session_next_row_;
      const bool tall = r == kLoginPictureRow || r == kLogoutPictureRow || r > kHeadingRow;
      worksheet_set_row(session_ws_, static_cast<lxw_row_t>(r),
                        tall ? kPictureRowHeight : kTextRowHeight, nullptr);
    }
  }

  void picture(lxw_worksheet* ws, int row, int col, const std::string& path) {
    if (ws == session_ws_) session_rows_up_to(row);
    // A missing picture leaves its cell empty.
    if (file_exists(path))
      worksheet_insert_image(ws, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col),
                             path.c_str());
  }

  // Prepares "SELECT * FROM <table>;". A table that was never created (no
  // record of that kind) reads as empty: *st stays null. -1 when the database
  // cannot be queried.
  int query(const char* table, sqlite3_stmt** st) {
    *st = nullptr;
    sqlite3* const db = db_;
    sqlite3_stmt* probe = nullptr;
    int exists = 0;
    if (sqlite3_prepare_v2(db,
                           "SELECT 1 FROM sqlite_master WHERE name=? AND type IN ('table','view');",
                           -1, &probe, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(probe, 1, table, -1, SQLITE_STATIC);
      exists = sqlite3_step(probe) == SQLITE_ROW;
    }
    sqlite3_finalize(probe);
    if (!exists) return 0;
    std::string sql = std::string("SELECT * FROM ") + table + ";";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, st, nullptr) != SQLITE_OK) {
      QLOG_RED("Lỗi database %s: %s\n", db_path_.c_str(), sqlite3_errmsg(db));
      sqlite3_finalize(*st);
      *st = nullptr;
      return -1;
    }
    return 0;
  }

  int write_session_sheet(const char* session_id) {
    lxw_worksheet* ws = workbook_add_worksheet(wb_, "Phiên học");
    if (ws == nullptr) return -1;
    session_ws_ = ws;
    session_next_row_ = 0;
    char buf[128], t[32], lat[16], lng[16];

    text(ws, 0, 0, printf_text("Thông tin phiên học: %s", session_id));
    value("finish", "name", buf, sizeof buf);
    text(ws, 1, 0, printf_text("Tên học viên: %s", buf));
    value("finish", "code", buf, sizeof buf);
    text(ws, 2, 0, printf_text("Mã học viên: %s", buf));
    value("finish", "plate", buf, sizeof buf);
    text(ws, 3, 0, printf_text("Biển số xe: %s", buf));
    value("finish", "seri", buf, sizeof buf);
    text(ws, 4, 0, printf_text("Seri thiết bị: %s", buf));
    value("finish", "teacherCode", buf, sizeof buf);
    text(ws, 5, 0, printf_text("Mã giáo viên: %s", buf));
    value("finish", "totalTime", buf, sizeof buf);
    int hours = 0, minutes = 0;
    convert_seconds_to_hm(static_cast<int>(std::atof(buf)), &hours, &minutes);
    text(ws, 6, 0, printf_text("Tổng thời gian: %d GIỜ %d PHÚT", hours, minutes));
    value("finish", "totalDis", buf, sizeof buf);
    text(ws, 7, 0, printf_text("Tổng quãng đường: %.2f KM", std::atof(buf) / 1000));

    text(ws, 9, 0, "Thông tin điểm danh");
    value("start", "time", t, sizeof t);
    value("start", "lat", lat, sizeof lat);
    value("start", "lng", lng, sizeof lng);
    text(ws, 10, 0,
         printf_text("Đăng nhập: %s (%s, %s)", format_time(std::atol(t)).c_str(), lat, lng));
    picture(ws, kLoginPictureRow, 0, folder_ + "/login.jpg");
    value("finish", "time", t, sizeof t);
    value("finish", "lat", lat, sizeof lat);
    value("finish", "lng", lng, sizeof lng);
    text(ws, 13, 0,
         printf_text("Đăng xuất: %s (%s, %s)", format_time(std::atol(t)).c_str(), lat, lng));
    picture(ws, kLogoutPictureRow, 0, folder_ + "/logout.jpg");
    text(ws, 16, 0, "Thông tin điểm danh");
    const char* headings[] = {"STT", "Thời gian", "Tọa độ", "Vận tốc(km/h)", "Xác thực", "Ảnh"};
    for (int c = 0; c < 6; ++c) text(ws, kHeadingRow, c, headings[c]);

    sqlite3_stmt* st = nullptr;
    if (query("auth", &st) != 0) return -1;
    int row = kHeadingRow;
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      ++row;
      text(ws, row, 0, std::to_string(row - kHeadingRow));
      text(ws, row, 1, format_time(static_cast<time_t>(sqlite3_column_int64(st, 1))));
      text(ws, row, 2,
           printf_text("%.7f, %.7f", as_float(sqlite3_column_text(st, 4)),
                       as_float(sqlite3_column_text(st, 5))));
      text(ws, row, 3, printf_text("%.1f", as_float(sqlite3_column_text(st, 6))));
      const unsigned char* status = sqlite3_column_text(st, 7);
      bool ok = status != nullptr && std::atoi(reinterpret_cast<const char*>(status)) == 1;
      text(ws, row, 4, ok ? "Thành công" : "Thất bại");
      const unsigned char* local = sqlite3_column_text(st, 8);
      if (local != nullptr && local[0] != '\0')
        picture(ws, row, 5, folder_ + "/" + reinterpret_cast<const char*>(local));
    }
    sqlite3_finalize(st);

    worksheet_set_column(ws, 0, 0, 58, nullptr);
    worksheet_set_column(ws, 1, 1, 25, nullptr);
    worksheet_set_column(ws, 2, 2, 25, nullptr);
    worksheet_set_column(ws, 3, 3, 15, nullptr);
    worksheet_set_column(ws, 4, 4, 15, nullptr);
    worksheet_set_column(ws, 5, 5, 58, nullptr);
    session_rows_up_to(row);
    session_ws_ = nullptr;
    return 0;
  }

  int write_track_sheet() {
    lxw_worksheet* ws = workbook_add_worksheet(wb_, "Hành trình xe");
    if (ws == nullptr) return -1;
    sqlite3_stmt* st = nullptr;
    if (query("gps", &st) != 0) return -1;
    const char* headings[] = {"STT", "Thời gian", "Tọa độ", "Vận tốc(km/h)"};
    for (int c = 0; c < 4; ++c) text(ws, 0, c, headings[c]);
    int row = 0;
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
      ++row;
      text(ws, row, 0, std::to_string(row));
      text(ws, row, 1, format_time(static_cast<time_t>(sqlite3_column_int64(st, 1))));
      text(ws, row, 2,
           printf_text("%.7f, %.7f", as_float(sqlite3_column_text(st, 4)),
                       as_float(sqlite3_column_text(st, 5))));
      text(ws, row, 3, printf_text("%.1f", as_float(sqlite3_column_text(st, 6))));
    }
    sqlite3_finalize(st);
    worksheet_set_column(ws, 0, 0, 5, nullptr);
    worksheet_set_column(ws, 1, 1, 25, nullptr);
    worksheet_set_column(ws, 2, 2, 25, nullptr);
    worksheet_set_column(ws, 3, 3, 15, nullptr);
    return 0;
  }

  std::string folder_;
  std::string db_path_;
  sqlite3* db_ = nullptr;
  lxw_workbook* wb_ = nullptr;
  lxw_format* fmt_ = nullptr;
  lxw_worksheet* session_ws_ = nullptr;  // while the session sheet is written
  int session_next_row_ = 0;             // its first row whose height is not set yet
};

}  // namespace

int export_excel_report(const char* folder) {
  if (folder == nullptr || folder[0] == '\0') return -1;
  report r(folder);
  return r.run();
}
