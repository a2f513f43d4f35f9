#include "maintenance/gpio_process.h"

#include <chrono>
#include <thread>

#include "core/mdvr_debug.h"
#include "maintenance/gpio_output.h"

void gpio_startup_sequence(unsigned camera_off_ms) {
  init_output_gpio();
  gpio_set_value(GPIO_START_HIGH, 1);
  gpio_pwr_cam12_off();
  QLOG_RED("Turn off camera\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(camera_off_ms));
  gpio_pwr_cam12_on();
  QLOG_GREEN("Turn on camera\n");
}

int create_gpio_thread() {
  gpio_startup_sequence(GPIO_CAMERA_OFF_MS);
  return 0;
}
