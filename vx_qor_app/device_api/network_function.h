// Network management: Wi-Fi station / access point, routes, reachability of the
// backend and the modem link's byte counters.
//
// Paths given to the functions are real paths (resolve the board locations
// below with qor_path() first).
#pragma once

#include <cstdint>

// Board locations of the Wi-Fi services.
#define WIFI_STA_CONF_PATH "/customer/Desktop/wifi/STA/wpa_supplicant.conf"
#define WIFI_AP_CONF_PATH "/customer/Desktop/wifi/AP/hostapd.conf"
#define WIFI_STA_SCRIPT_PATH "/customer/Desktop/wifi/STA/start_sta.sh"
#define WIFI_AP_SCRIPT_PATH "/customer/Desktop/wifi/AP/start_ap.sh"
#define WIFI_DRIVER_PATH "/customer/Desktop/wifi/8733bu.ko"
#define WIFI_CLI_PATH "/customer/Desktop/wifi/STA/wpa_cli"

// 1 when `text` may be placed in a Wi-Fi configuration file: no quote, no
// backslash, no control character (any of them could end the value and add
// lines of its own). 0 otherwise, also for null.
int wifi_config_text_ok(const char* text);

// Writes the station configuration (wpa_supplicant) for one network, WPA-PSK
// with a password, open without. The file is mode 0600 and replaced whole.
// 0, or -1 when the SSID or password is refused (nothing written) or the file
// cannot be created ("fopen" error text on the console).
int write_wpa_config(const char* path, const char* ssid, const char* password);

// Writes the access-point configuration (hostapd): WPA2-PSK with a passphrase,
// open without. Same rules and results as write_wpa_config.
int write_hostapd_config(const char* path, const char* ssid, const char* passphrase);

// 1 when "wpa_cli -i <interface> status" reports "wpa_state=COMPLETED", else 0.
int check_wifi_status(const char* interface);

// Signal class of a level in dBm: >= -55 is 4, -56..-70 is 3, -71..-85 is 2,
// below is 1.
int wifi_signal_class(int rssi_dbm);

// Network the station is associated with: 0 with the SSID, signal class and
// frequency (MHz) filled; -1 with an empty SSID, class 0 and the frequency as
// read when there is none (frequency 0 too when the interface or wpa_supplicant
// is absent); -1 with the outputs untouched when wpa_cli cannot be started.
int get_connected_wifi_info(char* ssid, unsigned ssid_size, int* signal_class, int* frequency);

// Starts the board's script of the mode (1 station, 2 access point) in a
// session of its own and returns at once.
void start_wifi_detached(int mode);

// 1 when a line of "route -n" contains `text`, else 0.
int route_check(const char* text);

// Byte counter "/sys/class/net/<interface>/statistics/<dir>_bytes" (dir "rx" or
// "tx"); 1 when it cannot be read.
uint64_t get_net_usage(const char* interface, const char* dir);

// Replies received by "ping -c 1 -W 5 <host>" (0 or 1); -1 when ping cannot run.
int ping_to_server(const char* host);

// One Wi-Fi supervision pass (the housekeeping thread runs it every 5 s): keeps
// the mode of `get_device_config.wifiUse` running, then sets
// `http_info.device_status.gsm` / `wifi` from the routes.
void network_wifi_pass();
