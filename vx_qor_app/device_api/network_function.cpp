// Network management. (Wi-Fi supervision is filled in by its own change.)
#include "device_api/network_function.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/terminal_cmd.h"
#include "core/variable_mdvr.h"
#include "qor_root.h"

int route_check(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  char out[8192];
  if (result_of_terminal_cmd(out, {"route", "-n"}, sizeof out, 5000) != 0) return 0;
  for (char* line = std::strtok(out, "\n"); line != nullptr; line = std::strtok(nullptr, "\n"))
    if (std::strstr(line, text) != nullptr) return 1;
  return 0;
}

uint64_t get_net_usage(const char* interface, const char* dir) {
  char path[256];
  std::snprintf(path, sizeof path, "/sys/class/net/%s/statistics/%s_bytes", interface, dir);
  FILE* f = std::fopen(qor_path(path).c_str(), "r");
  if (f == nullptr) return 1;
  uint64_t v = 1;
  if (std::fscanf(f, "%" SCNu64, &v) != 1) v = 1;
  std::fclose(f);
  return v;
}

int ping_to_server(const char* host) {
  if (host == nullptr || *host == '\0' || *host == '-') return -1;
  char out[2048];
  int wait = 0;
  if (qor_spawn({"ping", "-c", "1", "-W", "5", host}, 10000, out, sizeof out, &wait) != 0)
    return -1;
  const char* p = std::strstr(out, "packets transmitted");
  if (p == nullptr) return 0;
  while (p > out && p[-1] != '\n') --p;
  int sent = 0, received = 0;
  if (std::sscanf(p, "%d packets transmitted, %d packets received", &sent, &received) != 2 &&
      std::sscanf(p, "%d packets transmitted, %d received", &sent, &received) != 2)
    return 0;
  return received;
}

void network_wifi_pass() {
  http_info.device_status.gsm = route_check("ppp0") ? 1 : 0;
  http_info.device_status.wifi = route_check("wlan0") ? 1 : 0;
}
