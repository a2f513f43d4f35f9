// The service tool's command lines on the browser port: the bytes fed to the
// browser's receive state as they arrive, every complete line executed against
// a small storage tree; answers go to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "fuzz_common.h"
#include "maintenance/uart_browser.h"

namespace {

int g_out = -1;

void setup() {
  fuzz_root();
  uart_browser_set_pause_ms(0);
  const uint8_t text[] = "[2026-12-14 08:00:00][0042] Bắt đầu phiên học\n";
  fuzz_write_file("/customer/storage/qor/log/day14/log_main.txt", text, sizeof text - 1);
  fuzz_write_file("/customer/storage/qor/HV001/1734163200.jpg", text, 16);
  fuzz_write_file("/customer/storage/qor/data.db", text, 4);
  g_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_out < 0) setup();
  uart_browser_state st;
  uart_browser_feed(st, g_out, reinterpret_cast<const char*>(data), size);
  return 0;
}
