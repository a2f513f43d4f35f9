// Simulated sysfs GPIO: the tree under the root is a plain folder, so an export
// also lays out what the kernel would create, a "gpioN" folder with "direction"
// ("in") and "value" ("0"). Files that exist already are kept. The export file
// keeps every number written to it, one a line, so the order can be checked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "qor_gpio.h"

namespace {

enum write_mode { kAppend, kKeepExisting };

int write_text(const std::string& path, const char* text, write_mode mode) {
  bool keep_existing = mode == kKeepExisting;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (keep_existing ? O_EXCL : O_APPEND);
  int fd = open(path.c_str(), flags, 0644);
  if (fd < 0) return keep_existing && errno == EEXIST ? 0 : -1;
  size_t len = std::strlen(text);
  ssize_t n = write(fd, text, len);
  close(fd);
  return n == static_cast<ssize_t>(len) ? 0 : -1;
}

}  // namespace

int qor_gpio_export(const char* gpio_class_dir, int line) {
  if (gpio_class_dir == nullptr || line < 0) return -1;
  std::string dir(gpio_class_dir);
  char num[16];
  std::snprintf(num, sizeof num, "%d\n", line);
  if (write_text(dir + "/export", num, kAppend) != 0) return -1;
  std::string gpio = dir + "/gpio" + std::to_string(line);
  if (mkdir(gpio.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  if (write_text(gpio + "/direction", "in\n", kKeepExisting) != 0) return -1;
  if (write_text(gpio + "/value", "0\n", kKeepExisting) != 0) return -1;
  return 0;
}
