/*
 * Escapes C strings as the inside of JSON string literals, either appending to a caller's string
 * or returning a new one.
 */
#include "core/json_text.h"

#include <cstdio>

void json_escape_append(std::string& out, const char* s) {
  // A null string appends nothing, so json_escape(nullptr) is empty.
  if (s == nullptr) return;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p != 0; ++p) {
    switch (*p) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (*p < 0x20) {
          char u[8];
          std::snprintf(u, sizeof u, "\\u%04x", *p);
          out += u;
        } else {
          out += static_cast<char>(*p);
        }
    }
  }
}

std::string json_escape(const char* s) {
  std::string out;
  json_escape_append(out, s);
  return out;
}
