/*
 * Prepares a scratch root for fuzz targets: a temporary directory holding the board's top folders,
 * published through QOR_ROOT and qor_set_root and removed at exit by remove_root. fuzz_root does
 * this only while g_root is still empty, so repeated calls return the same path; fuzz_write_file
 * calls it first, so writing a file is enough to trigger the whole setup.
 */
#include "fuzz_common.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/file_function.h"
#include "core/folder_function.h"
#include "core/mdvr_debug.h"
#include "qor_clock_sim.h"
#include "qor_root.h"

namespace {

std::string g_root;

void remove_root() {
  if (!g_root.empty()) remove_path(g_root.c_str());
}

}  // namespace

const std::string& fuzz_root() {
  if (!g_root.empty()) return g_root;
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp fills in the XXXXXX in place, which is
  // why it gets tmpl.data().
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qor-fuzz-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  g_root = tmpl;
  for (const char* d : {"/var", "/tmp", "/dev", "/customer/Desktop", "/customer/storage"})
    creat_folder((g_root + d).c_str());
  setenv("QOR_ROOT", g_root.c_str(), 1);
  qor_set_root(g_root.c_str());
  std::atexit(remove_root);
  // Millions of inputs: the event log goes nowhere (file and console), the
  // fuzzer's own report is on stderr.
  if (symlink("/dev/null", (g_root + LOG_MAIN_PATH).c_str()) != 0) std::abort();
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd >= 0) {
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
  }
  // Nothing a parser does may wait on the real clock.
  qor_clock_sim_manual(true);
  return g_root;
}

std::string fuzz_write_file(const char* fixed, const uint8_t* data, size_t size) {
  std::string path = fuzz_root() + fixed;
  creat_folder(path.substr(0, path.rfind('/')).c_str());
  if (safe_write_file(path.c_str(), data, size, false) != 0) std::abort();
  return path;
}

std::string fuzz_text(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  // Copying through c_str cuts at the first NUL: the bytes a, b, 0, c give "ab".
  return std::string(s.c_str());
}
