// Deployment settings: addresses, accounts and secrets that differ between
// installations. Read once at start from "/customer/Desktop/settings.ini" (under
// the root); a missing file or key keeps the built-in default. Values here are
// never written to a log line, a reply or a command line.
#pragma once

#include <string>

struct qor_settings {
  // [backend]
  std::string backend_base_url = "http://127.0.0.1:8000/";  // scheme, host, trailing "/"
  std::string backend_username = "string";                  // placeholder caller fields
  std::string backend_caller_id = "0db38a91-6199-8373-a9ea-1b542e31dbc5";
  // [broker]
  std::string broker_host = "localhost";
  int broker_port = 5672;
  std::string broker_vhost = "/";
  std::string broker_user = "admin";
  std::string broker_password = "795318q!";
  // [ftp] firmware server of the user update path
  std::string ftp_server = "127.0.0.1";
  std::string ftp_user = "sm6";
  std::string ftp_password = "RT8391";
  int ftp_port = 21;  // also used for the platform's update message
  // [firmware] PEM public key of the firmware publisher; when set, a firmware
  // is installed only with a valid signature ("<name>.sig" on the server)
  std::string firmware_public_key;
  // [jt808]
  std::string jt808_auth_code = "70428";
  // 1 lets a platform text command that is not a "$CMD" word run as a program
  // (split on spaces, never through a shell). Off by default: anyone on the
  // network path could send one.
  int jt808_run_text_commands = 0;
  // [wifi] access-point passphrase; network the station joins while no
  // station configuration exists
  std::string wifi_ap_passphrase = "86420975";
  std::string wifi_sta_ssid = "ABC";
  std::string wifi_sta_password = "@90817263";
  // [display] the display unit
  std::string display_address = "192.168.113.21";
  int display_transfer_port = 8081;  // file transfer service (firmware package)
  int display_command_port = 8080;   // command service (unpack and reboot)
  // [device_api] peers allowed on the device API (comma-separated IPv4 networks)
  std::string device_api_allowed_peers = "127.0.0.0/8,192.168.113.0/24";
  int device_api_port = 8080;
  // [rtsp] first port tried by the RTSP server; viewers must authenticate
  // (digest) only when a user is set
  int rtsp_port = 554;
  std::string rtsp_user;
  std::string rtsp_password;
  // [video] port of the HTTP live video service
  int http_video_port = 8081;
};

// The settings in force (defaults until settings_load is called).
const qor_settings& settings();

// Loads `path` (an ini file) over the defaults. 0 when the file was read, -1
// when it is missing or unreadable (the defaults stay).
int settings_load(const char* path);

// Loads the settings file of the device ("/customer/Desktop/settings.ini").
int settings_load_default();
