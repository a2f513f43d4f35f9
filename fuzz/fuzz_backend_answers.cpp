// The backend's answers: the first byte picks one of the calls that parse a
// JSON answer, the rest is the answer body every request of that call gets
// (downloads included). The calls run whole, against a private root.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "session/backend_client.h"
#include "session/backend_http.h"
#include "telemetry/backup_image_authen.h"

namespace {

// Point into the current input just past the selector byte; the answer source reads them on every
// backend request, so they are only valid while one LLVMFuzzerTestOneInput call runs.
const uint8_t* g_body = nullptr;
size_t g_body_size = 0;

// Ignores which call is made: each request, downloads included, gets the same body with status 200
// and a return of 0.
int answer_from_input(const backend_call&, std::string* body, long* http_code) {
  body->assign(reinterpret_cast<const char*>(g_body), g_body_size);
  *http_code = 200;
  return 0;
}

// Path of the picture written on the first input; its emptiness is the first-run test, and the
// upload cases reuse it.
std::string g_photo;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz_root();
  if (g_photo.empty()) {
    const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 0xFF, 0xD9};
    g_photo = fuzz_write_file("/tmp/fuzz_photo.jpg", jpeg, sizeof jpeg);
    backend_set_answer_source(answer_from_input);
  }
  // A one-byte input leaves an empty body for every request.
  g_body = data + 1;
  g_body_size = size - 1;
  // Shared output buffer for the cases that hand back text.
  char buf[4096];
  // Seventeen cases, 0 to 16: a selector of 0x14 (20) gives 20 % 17 = 3, http_check_login, and
  // since 0x14 has bit 0x10 set it passes 1.
  switch (data[0] % 17) {
    case 0: backend_get_user_info(0, nullptr); break;
    case 1: {
      backend_user_answer a;
      backend_get_user_info(1, &a);
      break;
    }
    case 2: {
      char images[6][128];
      http_get_sample_avatar_on_server("HV001", buf, sizeof buf, images, 6);
      break;
    }
    case 3: http_check_login(data[0] & 0x10 ? 1 : 0); break;
    case 4: http_upload_image_authen(g_photo.c_str(), "SSR0001", "HV001"); break;
    case 5: backend_start_rider_session(); break;
    case 6: backend_finish_rider_session(); break;
    case 7: http_check_user_in_session(); break;
    case 8: http_fetch_rider_session(); break;
    case 9: {
      std::vector<backend_miss_range> auth, gps;
      backend_check_missdata_ranges("65a1b2c3", "HV001", &auth, &gps);
      break;
    }
    case 10: http_get_objects_linked_qor(); break;
    case 11: http_get_device_config_qor(); break;
    case 12: http_update_device_info("SSR105", "SSD45"); break;
    case 13: http_get_version_qor(buf, sizeof buf); break;
    case 14: http_upload_sample_avatar(g_photo.c_str(), "HV001", buf, sizeof buf); break;
    case 15: {
      std::string path;
      backup_image_authen_upload(g_photo.c_str(), "HV001", &path);
      break;
    }
    case 16: http_upload_files_log(g_photo.c_str()); break;
  }
  return 0;
}
