// Network management: Wi-Fi station / access point, routes, reachability of the
// backend and the modem link's byte counters.
#pragma once

#include <cstdint>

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
