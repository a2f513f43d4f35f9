// Device information and firmware version checks (endpoints 51-53).
//
// Both boards' codes carry the markers of convert_data_type.h ("SSR"/"SSD");
// the endpoint patterns keep their own names ("?RER?", "?DOD?").
#include "device_api/api_firmware.h"

#include <cstring>
#include <mutex>

#include "core/convert_data_type.h"
#include "core/variable_mdvr.h"
#include "device_api/api_status_group.h"
#include "maintenance/update_code.h"
#include "session/backend_client.h"

namespace {

// What a board's latest check learnt; kept between requests.
struct fw_versions {
  char version[32] = "";   // the backend's version text
  char current[16] = "";   // the board's running code
  char new_code[16] = "";  // the code offered by the backend
};

std::mutex fw_mutex;
fw_versions fw[2];

struct fw_texts {
  const char* marker;
  const char* pattern;  // the board's part of the request line
  const char* has_new;
  const char* no_new;
  const char* updating;
};

const fw_texts kTexts[2] = {
    {VERSION_MARK_CAMERA, "?RER?", "Có phiên bản RER mới", "Không có phiên bản RER mới",
     "Thực hiện cập nhật phần mềm RER"},
    {VERSION_MARK_DISPLAY, "?DOD?", "Có phiên bản DOD mới", "Không có phiên bản DOD mới",
     "Thực hiện cập nhật phần mềm DOD"},
};

void check_new_version(api_request& req, int board, const char* current) {
  char version[32] = "";
  int rc = http_get_version_qor(version, sizeof version);
  char code[16] = "";
  parse_version_code(version, kTexts[board].marker, code, sizeof code);
  // A code that could not be a file name is no version we can install.
  if (!version_code_safe(code)) code[0] = '\0';
  bool is_new = rc == 1 && code[0] != '\0' && std::strcmp(code, current) != 0;
  {
    std::lock_guard<std::mutex> g(fw_mutex);
    fw_versions& v = fw[board];
    std::snprintf(v.version, sizeof v.version, "%s", version);
    std::snprintf(v.current, sizeof v.current, "%s", current);
    std::snprintf(v.new_code, sizeof v.new_code, "%s", code);
  }
  api_body_status_message(req, is_new ? 1 : 0,
                          is_new ? kTexts[board].has_new : kTexts[board].no_new);
}

// Starts the update of the remembered new version on the update worker and
// answers at once, so the display unit's polls keep being answered during a
// download of minutes. A code never offered gives an empty name, which the
// update refuses (error prompt) after the reply.
void start_update(api_request& req, int board) {
  char code[16];
  api_firmware_new_code(board, code, sizeof code);
  char name[32] = "";
  firmware_user_file_name(board, code, name, sizeof name);
  uint8_t type = board == API_FW_CAMERA ? FIRMWARE_TYPE_CAMERA : FIRMWARE_TYPE_DISPLAY;
  if (firmware_update_start_user(name, type) != 0) {
    api_body_status_message(req, 0, "");  // one runs already
    return;
  }
  api_body_status_message(req, 1, kTexts[board].updating);
  api_reply_now(req);
}

void firmware_endpoint(api_request& req, int board, const char* current) {
  if (std::strstr(req.line, "CheckNewVersion") != nullptr) {
    check_new_version(req, board, current);
    return;
  }
  // "Update" after the board's part ("FirmwareUpdate" itself holds the word).
  const char* action = std::strstr(req.line, kTexts[board].pattern);
  if (action != nullptr && std::strstr(action, "Update") != nullptr) {
    start_update(req, board);
    return;
  }
  api_body_status_message(req, 0, "");
}

}  // namespace

void api_firmware_new_code(int board, char* out, size_t n) {
  if (out == nullptr || n == 0) return;
  out[0] = '\0';
  if (board != API_FW_CAMERA && board != API_FW_DISPLAY) return;
  std::lock_guard<std::mutex> g(fw_mutex);
  std::snprintf(out, n, "%s", fw[board].new_code);
}

void api_update_device_info(api_request& req) {
  char ssd[16];
  api_param(req, "SSDVersionCode", ssd, sizeof ssd);
  char ssr[16];
  camera_version_code(data_config.firm_cam, ssr, sizeof ssr);
  int rc = http_update_device_info(ssr, ssd);
  api_body_status(req, rc);
  get_device_config.firmwareVersion.setf("%s%s", ssr, ssd);
  get_device_config.SSDFirmwareVersion.set(ssd);
}

void api_firmware_update_camera(api_request& req) {
  char current[16];
  camera_version_code(data_config.firm_cam, current, sizeof current);
  firmware_endpoint(req, API_FW_CAMERA, current);
}

void api_firmware_update_display(api_request& req) {
  char current[16];
  api_param(req, "VersionCode", current, sizeof current);
  firmware_endpoint(req, API_FW_DISPLAY, current);
}
