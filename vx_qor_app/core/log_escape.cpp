/*
 * Escapes at most max_in bytes of outside text for one log line; the C-string overload measures
 * the length first.
 */
#include "core/log_escape.h"

#include <cstdio>
#include <cstring>

std::string qor_log_escape(const char* text, size_t len, size_t max_in) {
  std::string out;
  if (text == nullptr) return out;
  size_t n = len < max_in ? len : max_in;
  out.reserve(n + 8);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02X", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  // With len 300 and max_in 256, 256 bytes are escaped, then "..." is added.
  if (len > n) out += "...";
  return out;
}

std::string qor_log_escape(const char* text, size_t max_in) {
  if (text == nullptr) return {};
  // strnlen stops at max_in+1 bytes, enough to know the text is longer than max_in without
  // scanning all of it; that extra byte makes len exceed n, which adds "...".
  return qor_log_escape(text, strnlen(text, max_in + 1), max_in);
}
