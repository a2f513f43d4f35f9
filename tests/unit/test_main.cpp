#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "test_root.h"
#include "test_paths.h"

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::vector<std::string> rows_of(const std::string& db_path, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
          if (c > 0) row += "|";
          const unsigned char* t = sqlite3_column_text(st, c);
          row += t != nullptr ? reinterpret_cast<const char*>(t) : "NULL";
        }
        out.push_back(row);
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

void write_all_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

int main(int argc, char** argv) {
  // Same zone as the board: the clock values are UTC+7 wall time, zone UTC.
  setenv("TZ", "UTC", 1);
  tzset();
  signal(SIGPIPE, SIG_IGN);
  // Programs the code under test runs (reboot, hwclock, ip, ...) must be the
  // stand-ins of the simulated board, never the host's own tools.
  std::string path = std::string(qor_test_source_dir()) + "/sim/bin:" + (getenv("PATH") ? getenv("PATH") : "");
  setenv("PATH", path.c_str(), 1);
  unsetenv("QOR_SIM_REBOOT_KILLS");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// ThreadSanitizer: GDAL, which OpenCV's image reading loads, takes its own
// mutexes in an order TSan reports; that is not our code.
extern "C" const char* __tsan_default_suppressions() { return "deadlock:libgdal.so\n"; }
