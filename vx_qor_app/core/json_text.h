// The one JSON string escaper: every JSON text the device writes by hand
// (backend bodies, broker records, device API replies) escapes through here.
#pragma once

#include <string>

// Appends `s` to `out` as the inside of a JSON string (quotes, backslashes and
// control characters escaped; other bytes, UTF-8 included, unchanged).
void json_escape_append(std::string& out, const char* s);
std::string json_escape(const char* s);
