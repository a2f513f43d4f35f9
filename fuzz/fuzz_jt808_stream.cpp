// The platform's byte stream as the JT808 link receives it: appended to the
// receive buffer in reads of varying size, cut into frames, each frame checked
// and dispatched to its handler. Answers go to a sender that drops them; the
// test connection to a new server and the firmware update are stand-ins.
#include <cstdint>

#include "fuzz_common.h"
#include "fuzz_jt808.h"
#include "telemetry/jt808_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  fuzz_jt808_setup();
  // The first byte sets the size of each read (1 to 256 bytes).
  const size_t chunk = static_cast<size_t>(data[0]) + 1;
  jt808_rx_buffer rx;
  uint8_t frame[JT808_RX_FRAME_MAX];
  for (size_t off = 1; off < size; off += chunk) {
    size_t n = size - off < chunk ? size - off : chunk;
    jt808_rx_append(rx, data + off, n);
    while (size_t len = jt808_rx_next(rx, frame, sizeof frame))
      socket_GPS_recv_analyzer(frame, static_cast<unsigned>(len));
  }
  return 0;
}
