// Export time of a 10-hour session report (3600 GNSS rows, 120 verification
// rows with 640x360 JPEG pictures): the device's exporter (libxlsxwriter)
// against openpyxl writing the same workbook from the same database, in one run.
//
//   build/<dir>/bench/bench_excel_export
//
// The openpyxl figure is the script's own time from opening the database to the
// saved file (Python start-up not counted). The goal: at least 5x faster.
// "pictures:0" is the same session without its picture files: the workbook
// alone, without the JPEG compression into the archive that both writers do.
// Each case prints its runs and spread (wall milliseconds per export) and the
// openpyxl case the ratio of the medians as a "RATIO" line.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "core/file_function.h"
#include "core/folder_function.h"
#include "core/terminal_cmd.h"
#include "qor_root.h"
#include "session/excel_writer.h"

namespace {

constexpr int kGpsRows = 3600;
constexpr int kAuthRows = 120;

std::string source_dir() {
  return QOR_BENCH_SOURCE_DIR "/bench";
}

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

struct session_fixture {
  std::string root, folder, text_only;
  session_fixture() {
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
  ~session_fixture() { remove_path(root.c_str()); }
};

session_fixture& fixture() {
  static session_fixture f;
  return f;
}

double cpu_now() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Mean wall and CPU seconds of one device export (without, with pictures).
double g_device_wall[2] = {0, 0}, g_device_cpu[2] = {0, 0};

void BM_ExportReport_libxlsxwriter(benchmark::State& state) {
  session_fixture& f = fixture();
  const int pictures = static_cast<int>(state.range(0));
  double wall = 0, cpu = 0;
  int n = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = cpu_now();
    if (export_excel_report(f.session(pictures).c_str()) != 0) state.SkipWithError("export failed");
    cpu += cpu_now() - c0;
    const double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    wall += w;
    ms.push_back(w * 1000);
    ++n;
  }
  bench_report(state, "libxlsxwriter_pictures" + std::to_string(pictures), ms, "ms");
  if (n > 0) {
    g_device_wall[pictures] = wall / n;
    g_device_cpu[pictures] = cpu / n;
  }
}
BENCHMARK(BM_ExportReport_libxlsxwriter)
    ->ArgName("pictures")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// Manual time = the script's wall time; the counters compare both ways (wall
// and CPU, the latter steadier on a shared machine).
void BM_ExportReport_openpyxl(benchmark::State& state) {
  session_fixture& f = fixture();
  const int pictures = static_cast<int>(state.range(0));
  std::string script = source_dir() + "/export_openpyxl.py";
  std::string out = f.root + "/openpyxl_report.xlsx";
  double wall = 0, cpu = 0;
  int n = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    char buf[128];
    int status = 0;
    if (qor_spawn({"/usr/bin/python3", script, f.session(pictures), out}, 600000, buf, sizeof buf,
                  &status) != 0 ||
        status != 0) {
      state.SkipWithError("openpyxl run failed (python3-openpyxl and python3-pil needed)");
      break;
    }
    double w = 0, c = 0;
    std::sscanf(buf, "%lf %lf", &w, &c);
    state.SetIterationTime(w);
    ms.push_back(w * 1000);
    wall += w;
    cpu += c;
    ++n;
  }
  const double dw = g_device_wall[pictures], dc = g_device_cpu[pictures];
  if (n > 0 && dw > 0 && dc > 0) {
    state.counters["openpyxl_cpu_ms"] = cpu / n * 1000;
    state.counters["device_wall_ms"] = dw * 1000;
    state.counters["device_cpu_ms"] = dc * 1000;
    state.counters["x_faster_wall"] = (wall / n) / dw;
    state.counters["x_faster_cpu"] = (cpu / n) / dc;
  }
  const std::string name = "openpyxl_pictures" + std::to_string(pictures);
  bench_report(state, name, ms, "ms");
  bench_ratio(state, name, "libxlsxwriter_pictures" + std::to_string(pictures), "ms");
}
BENCHMARK(BM_ExportReport_openpyxl)
    ->ArgName("pictures")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace
