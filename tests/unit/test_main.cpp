#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "test_root.h"

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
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
  std::string path = std::string(QOR_SOURCE_DIR) + "/sim/bin:" + (getenv("PATH") ? getenv("PATH") : "");
  setenv("PATH", path.c_str(), 1);
  unsetenv("QOR_SIM_REBOOT_KILLS");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// ThreadSanitizer: GDAL, which OpenCV's image reading loads, takes its own
// mutexes in an order TSan reports; that is not our code.
extern "C" const char* __tsan_default_suppressions() { return "deadlock:libgdal.so\n"; }
