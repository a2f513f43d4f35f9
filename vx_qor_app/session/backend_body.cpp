/*
 * A small builder that writes a backend request body one key per line: str escapes its value and
 * quotes it, while raw, num, num_long and real append their value bare.
 */
#include "session/backend_body.h"


// Adds the separator before every key except the first, so no comma ever follows the last pair.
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
