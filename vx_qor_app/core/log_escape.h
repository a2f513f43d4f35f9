// Outside text (a request line, a value from the service tool) made safe for
// one event-log line: at most `max_in` bytes of it, with control characters and
// the backslash escaped (\n, \r, \t, \\, \xHH), so it can neither break the
// line nor forge a stamped one nor drive the console; a text that was cut ends
// in "...". Bytes of 0x80 and above (UTF-8) stay as they are.
#pragma once

#include <cstddef>
#include <string>

std::string qor_log_escape(const char* text, size_t len, size_t max_in);
std::string qor_log_escape(const char* text, size_t max_in = 256);
