#include "session/backend_body.h"

#include <cstdio>

void json_escape_append(std::string& out, const char* s) {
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

void backend_body::key(const char* k) {
  if (!out_.empty()) out_ += ",\n";
  out_ += "  \"";
  json_escape_append(out_, k);
  out_ += "\": ";
}

backend_body& backend_body::str(const char* k, const char* value) {
  key(k);
  out_ += '"';
  json_escape_append(out_, value);
  out_ += '"';
  return *this;
}

backend_body& backend_body::raw(const char* k, const char* text) {
  key(k);
  out_ += text;
  return *this;
}

backend_body& backend_body::num(const char* k, int v) {
  char t[16];
  std::snprintf(t, sizeof t, "%d", v);
  return raw(k, t);
}

backend_body& backend_body::num_long(const char* k, long v) {
  char t[24];
  std::snprintf(t, sizeof t, "%ld", v);
  return raw(k, t);
}

backend_body& backend_body::real(const char* k, double v) {
  char t[64];
  std::snprintf(t, sizeof t, "%f", v);
  return raw(k, t);
}
