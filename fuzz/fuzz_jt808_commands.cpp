// One server message straight into its handler, past the frame check: the
// first byte picks the handler, the rest is the unescaped frame (flags
// included) as the dispatcher hands it on. A 0x9999 frame also goes to the
// firmware update's own parser directly, whatever the handler's check says.
#include <cstdint>
#include <vector>

#include "fuzz_common.h"
#include "fuzz_jt808.h"
#include "telemetry/jt808_commands.h"

namespace {

using handler = void (*)(uint8_t*, unsigned);
const handler kHandlers[] = {
    command_jt808_0x8001_analyzer, command_jt808_0x8103_analyzer, command_jt808_0x8104_analyzer,
    command_jt808_0x8105_analyzer, command_jt808_0x8801_analyzer, command_jt808_0x9101_analyzer,
    command_jt808_0x9102_analyzer, command_jt808_0x9201_analyzer, command_jt808_0x9205_analyzer,
    command_jt808_0x9206_analyzer, command_jt808_0x9998_analyzer, command_jt808_0x9999_analyzer};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > JT808_RX_FRAME_MAX) return 0;
  fuzz_jt808_setup();
  // A frame of exactly the input's size: a read past its end shows.
  std::vector<uint8_t> frame(data + 1, data + size);
  const handler h = kHandlers[data[0] % (sizeof kHandlers / sizeof kHandlers[0])];
  if (h == command_jt808_0x9999_analyzer) {
    firmware_admin_request req;
    firmware_admin_parse(frame.data(), frame.size(), &req);
  }
  h(frame.data(), static_cast<unsigned>(frame.size()));
  return 0;
}
