/*
 * Drives board outputs through the sysfs GPIO files under qor_path(GPIO_SYSFS_DIR). A line counts
 * as exported when its gpioN folder exists, and value writes go only to exported lines.
 */
#include "maintenance/gpio_output.h"

#include <sys/stat.h>

#include <string>

#include "core/file_function.h"
#include "qor_gpio.h"
#include "qor_root.h"

namespace {

std::string line_path(int line, const char* attr) {
  std::string p = qor_path(GPIO_SYSFS_DIR) + "/gpio" + std::to_string(line);
  if (attr != nullptr) p = p + "/" + attr;
  return p;
}

}  // namespace

int gpio_line_exported(int line) {
  struct stat st;
  return stat(line_path(line, nullptr).c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

void init_output_gpio() {
  const std::string dir = qor_path(GPIO_SYSFS_DIR);
  for (int line : {GPIO_SPARE, GPIO_CAM12_POWER, GPIO_START_HIGH, GPIO_RESOLUTION_PULSE,
                   GPIO_BUZZER_A, GPIO_BUZZER_B, GPIO_SPEAKER_ENABLE}) {
    if (gpio_line_exported(line)) continue;  // keeps its direction
    // The direction is written only right after this export, and its result is not checked.
    qor_gpio_export(dir.c_str(), line);
    write_text_to_file(line_path(line, "direction").c_str(), "out\n");
  }
}

int gpio_set_value(int line, int value) {
  // The value file exists only for an exported line; never create it here.
  if (!gpio_line_exported(line)) return -1;
  return write_text_to_file(line_path(line, "value").c_str(), value ? "1\n" : "0\n");
}

int gpio_pwr_cam12_on() {
  return gpio_set_value(GPIO_CAM12_POWER, 1);
}

int gpio_pwr_cam12_off() {
  return gpio_set_value(GPIO_CAM12_POWER, 0);
}

int gpio_buzzer_set(int value) {
  // Line B is left untouched when the write to line A fails, so the two lines can then differ.
  if (gpio_set_value(GPIO_BUZZER_A, value) != 0) return -1;
  return gpio_set_value(GPIO_BUZZER_B, value);
}
