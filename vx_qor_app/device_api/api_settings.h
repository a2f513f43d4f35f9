// Settings, Wi-Fi and service-command endpoints: the pieces other code and the
// tests call directly. The handlers themselves are put into the endpoint table
// by api_settings_routes() (api_routes.h).
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

// The reply body of the network list from the output of "wpa_cli scan_results":
// the header line skipped, one {"ssid", "signal", "frequency", "security"} per
// line with at least four fields, printed by cJSON in its formatted style and
// followed by a newline.
std::string wifi_scan_list_json(const char* scan_results);

// Date "YYYY-MM-DD" and hour "hh:mm" or "hh:mm:ss" (month, day and time parts
// of one or two digits) of the clock setting, into `out` (tm_year since 1900,
// tm_mon 0-11, tm_isdst 0). Every part must be digits and in range (year
// 2000-2099, the day within its month). 0, or -1 with `out` untouched.
int parse_setting_time(const char* date, const char* hour, struct tm* out);

// The password as the join reply and its log line show it: "********" for any
// non-empty password, "" for an open network.
const char* wifi_masked_password(const char* password);
