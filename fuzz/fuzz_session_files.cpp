// The current-session files read at a resume. The first byte picks the file
// the rest of the input becomes: realtimedata.json or nonrealtimedata.json
// (the other one as the application last wrote it), or opening.json.
#include <cstdint>
#include <string>

#include "fuzz_common.h"
#include "session/current_session_files.h"

namespace {

const char* const kDir = "/customer/Desktop/qor/current_session";
std::string g_realtime, g_nonrealtime;

void put(const char* name, const std::string& text) {
  fuzz_write_file((std::string(kDir) + "/" + name).c_str(),
                  reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  if (g_realtime.empty()) {
    fuzz_root();
    g_realtime = current_session_realtime_text();
    g_nonrealtime = current_session_nonrealtime_text();
  }
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      put("realtimedata.json", text);
      put("nonrealtimedata.json", g_nonrealtime);
      read_current_session_data();
      break;
    case 1:
      put("realtimedata.json", g_realtime);
      put("nonrealtimedata.json", text);
      read_current_session_data();
      break;
    case 2: {
      put("opening.json", text);
      std::string student, teacher;
      current_session_read_opening(&student, &teacher);
      break;
    }
  }
  return 0;
}
