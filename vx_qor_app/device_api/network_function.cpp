// Network management: the Wi-Fi supervision pass, its configuration files and
// the link helpers it shares with the housekeeping loop.
#include "device_api/network_function.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/file_function.h"
#include "core/mdvr_debug.h"
#include "core/settings.h"
#include "core/terminal_cmd.h"
#include "core/variable_mdvr.h"
#include "qor_root.h"

namespace {

// Every process of either Wi-Fi mode, so one stop call clears station and access point alike
// before a mode starts, and mode 0 checks all four.
const char* const kWifiProcesses[] = {"wpa_supplicant", "udhcpc", "hostapd", "dnsmasq"};

// The configuration holds a passphrase: only the owner may read it, and a
// reader sees the old or the new file, never a part.
int write_private_file(const char* path, const std::string& text) {
  // Each path has a fixed temporary name. A stale one from an interrupted write is removed first,
  // because O_EXCL would otherwise make open fail.
  std::string tmp = std::string(path) + ".tmp";
  unlink(tmp.c_str());
  // O_EXCL with O_NOFOLLOW refuses to open through a link at the temporary name. Mode 0600 is
  // still narrowed by the umask, so fchmod below sets it exactly.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    std::perror("fopen");
    return -1;
  }
  bool ok = fchmod(fd, 0600) == 0;
  // Partial writes are resumed from `done`, and a write interrupted by a signal is retried. A zero
  // or negative count stops the loop and marks the write failed.
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  // The data is flushed to storage before the rename, so the replaced file never appears with
  // missing contents.
  ok = ok && fsync(fd) == 0;
  // close is on the left of && so that it runs even when an earlier step failed, and its own
  // failure also counts.
  ok = close(fd) == 0 && ok;
  // Only a fully written temporary file replaces `path`. On any failure it is removed and the old
  // file stays as it was.
  if (!ok || std::rename(tmp.c_str(), path) != 0) {
    std::perror("fopen");
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

// Logs only the last component of the path, then returns the -1 that the config writers pass on.
int refuse(const char* path) {
  const char* name = std::strrchr(path, '/');
  QLOG_RED("Tên hoặc mật khẩu wifi chứa ký tự không hợp lệ, không ghi %s\n",
           name != nullptr ? name + 1 : path);
  return -1;
}

void stop_wifi_processes() {
  for (const char* name : kWifiProcesses) kill_process(name);
}

void load_wifi_driver() {
  run_cmd({"insmod", qor_path(WIFI_DRIVER_PATH)}, 10000);
}

// The locals start from the current status because get_connected_wifi_info leaves its outputs
// untouched when wpa_cli cannot start. The old values are then written back rather than cleared.
// An SSID longer than 31 characters is cut to fit the buffer.
void refresh_connected_wifi() {
  auto& st = http_info.device_status;
  char ssid[32];
  st.wifiSsid.get(ssid, sizeof ssid);
  int signal = st.wifiSignal.load();
  int freq = st.wifiFreq.load();
  get_connected_wifi_info(ssid, sizeof ssid, &signal, &freq);
  st.wifiSsid.set(ssid);
  st.wifiSignal.store(signal);
  st.wifiFreq.store(freq);
}

// Mode 1. Either process missing means the station is down: wpa_supplicant
// without udhcpc gets no address, udhcpc without wpa_supplicant no link.
void wifi_station_pass() {
  // A pending reset request forces a restart even while both processes run. It is cleared before
  // the restart so that one request causes one restart.
  if (get_device_config.wifiReset.load() == 1 || !check_process("wpa_supplicant") ||
      !check_process("udhcpc")) {
    get_device_config.wifiReset.store(0);
    load_wifi_driver();
    stop_wifi_processes();
    // The stored configuration is kept when present. Only a missing or nearly empty file (under 10
    // bytes) is rebuilt from the settings.
    std::string conf = qor_path(WIFI_STA_CONF_PATH);
    if (size_of_file_v2(conf.c_str()) < 10)
      write_wpa_config(conf.c_str(), settings().wifi_sta_ssid.c_str(),
                       settings().wifi_sta_password.c_str());
    QLOG_GREEN("Khởi tạo wifi STA\n");
    start_wifi_detached(1);
  }
  refresh_connected_wifi();
}

// Mode 2, with the same either-missing rule for hostapd and dnsmasq.
void wifi_access_point_pass() {
  // Returns early while no reset is pending and both hostapd and dnsmasq run. Otherwise the access
  // point is rebuilt from scratch.
  if (get_device_config.wifiReset.load() != 1 && check_process("hostapd") &&
      check_process("dnsmasq"))
    return;
  get_device_config.wifiReset.store(0);
  load_wifi_driver();
  stop_wifi_processes();
  QLOG_GREEN("Khởi tạo wifi AP\n");
  char ssid[64];
  // The network name carries the device serial, cut to 63 characters by the buffer.
  std::snprintf(ssid, sizeof ssid, "VX_QOR2.0_%s", data_config.seri);
  write_hostapd_config(qor_path(WIFI_AP_CONF_PATH).c_str(), ssid,
                       settings().wifi_ap_passphrase.c_str());
  start_wifi_detached(2);
}

// Mode 0: Wi-Fi off, the default route back through the modem.
void wifi_off_pass() {
  bool any = false;
  // Nothing is done while all four processes are already stopped. The route is therefore changed
  // only once, on the pass that turns Wi-Fi off.
  for (const char* name : kWifiProcesses) any = any || check_process(name) == 1;
  if (!any) return;
  QLOG_YELLOW("Ngắt wifi -> Bật 4G\n");
  stop_wifi_processes();
  auto& st = http_info.device_status;
  st.wifiSsid.clear();
  st.wifiSignal.store(0);
  st.wifiFreq.store(0);
  // The new default route through ppp0 is added only after the flush succeeded.
  if (run_cmd({"ip", "route", "flush", "0/0"}, 10000) == 0)
    run_cmd({"ip", "route", "add", "default", "via", "10.64.64.64", "dev", "ppp0"}, 10000);
}

}  // namespace

// Bytes from 0x80 up pass, so UTF-8 names are accepted. Null, a quote, a backslash, control
// characters and DEL are refused. For example, `my"net` gives 0.
int wifi_config_text_ok(const char* text) {
  if (text == nullptr) return 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p)
    if (*p < 0x20 || *p == 0x7f || *p == '"' || *p == '\\') return 0;
  return 1;
}

int write_wpa_config(const char* path, const char* ssid, const char* password) {
  if (path == nullptr) return -1;
  // The check also rejects null, so `password` is known to be a string below.
  if (!wifi_config_text_ok(ssid) || !wifi_config_text_ok(password)) return refuse(path);
  std::string text = "ctrl_interface=/var/run/wpa_supplicant\nupdate_config=1\ncountry=VN\n\n";
  text += "network={\n    ssid=\"";
  text += ssid;
  // An empty password gives an open network with key_mgmt=NONE instead of a psk line.
  if (*password != '\0') {
    text += "\"\n    psk=\"";
    text += password;
    text += "\"\n    key_mgmt=WPA-PSK\n}\n";
  } else {
    text += "\"\n    key_mgmt=NONE\n}\n";
  }
  return write_private_file(path, text);
}

int write_hostapd_config(const char* path, const char* ssid, const char* passphrase) {
  if (path == nullptr) return -1;
  if (!wifi_config_text_ok(ssid) || !wifi_config_text_ok(passphrase)) return refuse(path);
  std::string text = "interface=wlan0\ndriver=nl80211\n\n";
  text += "ssid=";
  text += ssid;
  text += "\nhw_mode=g\nchannel=6\nieee80211n=0\n\n";
  // An empty passphrase gives an open access point (wpa=0).
  if (*passphrase != '\0') {
    text += "wpa=2\nwpa_key_mgmt=WPA-PSK\nwpa_passphrase=";
    text += passphrase;
    text += "\nrsn_pairwise=CCMP\n";
  } else {
    text += "wpa=0\n";
  }
  return write_private_file(path, text);
}

int check_wifi_status(const char* interface) {
  if (interface == nullptr) return 0;
  char out[4096];
  int status = 0;
  // Only the output text is tested, not the exit status. A spawn failure counts as not connected.
  if (qor_spawn({qor_path(WIFI_CLI_PATH), "-i", interface, "status"}, 5000, out, sizeof out,
                &status) != 0)
    return 0;
  return std::strstr(out, "wpa_state=COMPLETED") != nullptr ? 1 : 0;
}

// For example, -60 dBm is below -55 but at least -70, so it is class 3.
int wifi_signal_class(int rssi_dbm) {
  if (rssi_dbm >= -55) return 4;
  if (rssi_dbm >= -70) return 3;
  if (rssi_dbm >= -85) return 2;
  return 1;
}

int get_connected_wifi_info(char* ssid, unsigned ssid_size, int* signal_class, int* frequency) {
  if (ssid == nullptr || ssid_size == 0 || signal_class == nullptr || frequency == nullptr)
    return -1;
  auto none = [&](int freq) {
    ssid[0] = '\0';
    *signal_class = 0;
    *frequency = freq;
    return -1;
  };
  // Without the interface or the wpa_supplicant control socket there is no association to query,
  // and wpa_cli is not started.
  if (access(qor_path("/sys/class/net/wlan0").c_str(), F_OK) != 0 ||
      access(qor_path("/var/run/wpa_supplicant/wlan0").c_str(), F_OK) != 0)
    return none(0);

  const std::string cli = qor_path(WIFI_CLI_PATH);
  char out[4096];
  int status = 0;
  if (qor_spawn({cli, "-i", "wlan0", "status"}, 5000, out, sizeof out, &status) != 0) return -1;
  bool completed = false;
  std::string seen_ssid;
  bool have_ssid = false;
  int freq = 0;
  char* save = nullptr;
  for (char* line = strtok_r(out, "\n", &save); line != nullptr;
       line = strtok_r(nullptr, "\n", &save)) {
    // Cuts any overlong line to 255 characters before parsing it.
    if (std::strlen(line) > 255) line[255] = '\0';  // the tool's lines are short
    if (std::strncmp(line, "wpa_state=", 10) == 0) {
      if (std::strstr(line, "COMPLETED") != nullptr) completed = true;
    } else if (std::strncmp(line, "ssid=", 5) == 0) {
      seen_ssid.assign(line + 5);
      have_ssid = true;
    } else if (std::strncmp(line, "freq=", 5) == 0) {
      freq = std::atoi(line + 5);
    }
  }
  // An SSID is reported only once the state is COMPLETED and an ssid line was seen. The frequency
  // read so far is still passed out.
  if (!completed || !have_ssid) return none(freq);

  if (qor_spawn({cli, "-i", "wlan0", "signal_poll"}, 5000, out, sizeof out, &status) != 0)
    return none(freq);
  // The first RSSI line decides the result. If signal_poll prints none, the outputs are cleared as
  // if no network were associated.
  for (char* line = strtok_r(out, "\n", &save); line != nullptr;
       line = strtok_r(nullptr, "\n", &save)) {
    if (std::strncmp(line, "RSSI=", 5) != 0) continue;
    std::snprintf(ssid, ssid_size, "%s", seen_ssid.c_str());
    *signal_class = wifi_signal_class(std::atoi(line + 5));
    *frequency = freq;
    return 0;
  }
  return none(freq);
}

void start_wifi_detached(int mode) {
  // Any mode other than 1 or 2 starts nothing.
  const char* script = mode == 1 ? WIFI_STA_SCRIPT_PATH : mode == 2 ? WIFI_AP_SCRIPT_PATH : nullptr;
  if (script == nullptr) return;
  if (qor_spawn_session({"/bin/sh", qor_path(script)}) < 0)
    QLOG_RED("Command /bin/sh %s fail\n", script);
}

// A plain substring test on each line of the routing table. "ppp0" or "wlan0" match wherever that
// interface name appears as a route's interface.
int route_check(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  char out[8192];
  if (result_of_terminal_cmd(out, {"route", "-n"}, sizeof out, 5000) != 0) return 0;
  char* save = nullptr;
  for (char* line = strtok_r(out, "\n", &save); line != nullptr;
       line = strtok_r(nullptr, "\n", &save))
    if (std::strstr(line, text) != nullptr) return 1;
  return 0;
}

uint64_t get_net_usage(const char* interface, const char* dir) {
  char path[256];
  std::snprintf(path, sizeof path, "/sys/class/net/%s/statistics/%s_bytes", interface, dir);
  FILE* f = std::fopen(qor_path(path).c_str(), "r");
  // 1, not 0, stands for a counter that is missing or unreadable.
  if (f == nullptr) return 1;
  uint64_t v = 1;
  if (std::fscanf(f, "%" SCNu64, &v) != 1) v = 1;
  std::fclose(f);
  return v;
}

int ping_to_server(const char* host) {
  // A host beginning with '-' is refused, so ping cannot read it as an option.
  if (host == nullptr || *host == '\0' || *host == '-') return -1;
  char out[2048];
  int wait = 0;
  if (qor_spawn({"ping", "-c", "1", "-W", "5", host}, 10000, out, sizeof out, &wait) != 0)
    return -1;
  const char* p = std::strstr(out, "packets transmitted");
  if (p == nullptr) return 0;
  while (p > out && p[-1] != '\n') --p;
  int sent = 0, received = 0;
  // Two wordings of the summary line are accepted. Output matching neither counts as 0 replies.
  if (std::sscanf(p, "%d packets transmitted, %d packets received", &sent, &received) != 2 &&
      std::sscanf(p, "%d packets transmitted, %d received", &sent, &received) != 2)
    return 0;
  return received;
}

void network_wifi_pass() {
  char mode_text[4];
  get_device_config.wifiUse.get(mode_text, sizeof mode_text);
  // Non-numeric text gives atoi 0, which means Wi-Fi off. Values other than 0, 1 and 2 leave the
  // processes as they are.
  switch (std::atoi(mode_text)) {
    case 0:
      wifi_off_pass();
      break;
    case 1:
      wifi_station_pass();
      break;
    case 2:
      wifi_access_point_pass();
      break;
    default:
      break;
  }
  // Both flags are refreshed on every pass, whatever the mode, from whether a route through each
  // interface exists.
  http_info.device_status.gsm = route_check("ppp0") ? 1 : 0;
  http_info.device_status.wifi = route_check("wlan0") ? 1 : 0;
}
