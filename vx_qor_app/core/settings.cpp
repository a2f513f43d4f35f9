/*
 * Loads ini settings into a process-wide qor_settings that settings() exposes read-only.
 * settings_load builds a fresh record from the built-in defaults, overwrites each field whose key
 * is present, and stores it only after the whole file was read, so a failed load leaves the
 * earlier values in force. settings_load_default resolves the device path under the root and logs
 * which case happened.
 */
#include "core/settings.h"

#include <iniparser.h>

#include "core/mdvr_debug.h"
#include "qor_root.h"

namespace {

qor_settings g_settings;

// A missing key returns nullptr, leaving the field at its default.
void get_str(dictionary* d, const char* key, std::string& field) {
  const char* v = iniparser_getstring(d, key, nullptr);
  if (v != nullptr) field = v;
}

void get_int(dictionary* d, const char* key, int& field) {
  // The current value is the fallback, so a missing key keeps it.
  field = iniparser_getint(d, key, field);
}

}  // namespace

const qor_settings& settings() { return g_settings; }

int settings_load(const char* path) {
  dictionary* d = path != nullptr ? iniparser_load(path) : nullptr;
  // A null path and an unreadable file both give -1 and leave g_settings unchanged.
  if (d == nullptr) return -1;
  qor_settings s;
  get_str(d, "backend:base_url", s.backend_base_url);
  get_str(d, "backend:username", s.backend_username);
  get_str(d, "backend:caller_id", s.backend_caller_id);
  get_str(d, "broker:host", s.broker_host);
  get_int(d, "broker:port", s.broker_port);
  get_str(d, "broker:vhost", s.broker_vhost);
  get_str(d, "broker:user", s.broker_user);
  get_str(d, "broker:password", s.broker_password);
  get_str(d, "ftp:server", s.ftp_server);
  get_str(d, "ftp:user", s.ftp_user);
  get_str(d, "ftp:password", s.ftp_password);
  get_int(d, "ftp:port", s.ftp_port);
  get_str(d, "firmware:public_key", s.firmware_public_key);
  get_str(d, "jt808:auth_code", s.jt808_auth_code);
  get_int(d, "jt808:run_text_commands", s.jt808_run_text_commands);
  get_str(d, "wifi:ap_passphrase", s.wifi_ap_passphrase);
  get_str(d, "wifi:sta_ssid", s.wifi_sta_ssid);
  get_str(d, "wifi:sta_password", s.wifi_sta_password);
  get_str(d, "display:address", s.display_address);
  get_int(d, "display:transfer_port", s.display_transfer_port);
  get_int(d, "display:command_port", s.display_command_port);
  get_str(d, "device_api:allowed_peers", s.device_api_allowed_peers);
  get_int(d, "device_api:port", s.device_api_port);
  get_int(d, "rtsp:port", s.rtsp_port);
  get_str(d, "rtsp:user", s.rtsp_user);
  get_str(d, "rtsp:password", s.rtsp_password);
  get_int(d, "video:http_port", s.http_video_port);
  iniparser_freedict(d);
  if (!s.backend_base_url.empty() && s.backend_base_url.back() != '/') s.backend_base_url += '/';
  g_settings = s;
  return 0;
}

int settings_load_default() {
  std::string path = qor_path("/customer/Desktop/settings.ini");
  if (settings_load(path.c_str()) != 0) {
    QLOG_YELLOW("Settings file %s not found, using defaults\n", path.c_str());
    return -1;
  }
  QLOG_GREEN("Settings loaded from %s\n", path.c_str());
  return 0;
}
