// settings.ini as read at start, then the one value the application parses
// further on every connection: the device API's allowed peer networks.
#include <cstdint>

#include "core/http_peer.h"
#include "core/settings.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  const std::string path = fuzz_write_file("/customer/Desktop/settings.ini", data, size);
  if (settings_load(path.c_str()) != 0) return 0;
  const char* allowed = settings().device_api_allowed_peers.c_str();
  for (uint32_t addr : {0x7F000001u, 0xC0A87115u, 0x0A000001u, 0xFFFFFFFFu, 0u})
    qor_peer_allowed(allowed, addr);
  return 0;
}
