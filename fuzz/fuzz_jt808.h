// Stand-ins the JT808 targets install once: answers are dropped, a new server
// is never really connected to, and the firmware update of a 0x9999 runs its
// real parser (firmware_admin_parse) but never downloads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fuzz_common.h"
#include "maintenance/update_code.h"
#include "telemetry/jt808_commands.h"
#include "telemetry/package_jt808.h"

inline long fuzz_jt808_drop(const uint8_t*, size_t len) {
  return static_cast<long>(len);
}
inline int fuzz_jt808_no_connect(const char*, uint16_t port) {
  return port % 2 == 0 ? 0 : -1;
}
// The update's own reading of the frame; a frame it takes is answered as if
// another update ran (nothing is fetched, `done` is never called).
inline int fuzz_jt808_parse_update(const uint8_t* frame, uint32_t len, jt808_admin_done_fn, void*) {
  firmware_admin_request req;
  return firmware_admin_parse(frame, len, &req) == 0 ? JT808_ADMIN_BUSY : JT808_ADMIN_REFUSED;
}

inline void fuzz_jt808_setup() {
  static bool done = false;
  if (done) return;
  done = true;
  fuzz_root();
  jt808_set_sender(fuzz_jt808_drop);
  jt808_set_try_connect(fuzz_jt808_no_connect);
  jt808_set_admin_update(fuzz_jt808_parse_update);
}
