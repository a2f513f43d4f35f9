// Stand-ins the JT808 targets install once: answers are dropped, a new server
// is never really connected to, the firmware update is refused.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fuzz_common.h"
#include "telemetry/jt808_commands.h"
#include "telemetry/package_jt808.h"

inline long fuzz_jt808_drop(const uint8_t*, size_t len) {
  return static_cast<long>(len);
}
inline int fuzz_jt808_no_connect(const char*, uint16_t port) {
  return port % 2 == 0 ? 0 : -1;
}
inline int fuzz_jt808_no_update(const uint8_t*, uint32_t, jt808_admin_done_fn, void*) {
  return JT808_ADMIN_REFUSED;
}

inline void fuzz_jt808_setup() {
  static bool done = false;
  if (done) return;
  done = true;
  fuzz_root();
  jt808_set_sender(fuzz_jt808_drop);
  jt808_set_try_connect(fuzz_jt808_no_connect);
  jt808_set_admin_update(fuzz_jt808_no_update);
}
