// Request bodies of the backend calls.
//
// The backend receives the bodies as the device has always written them: one key
// per line, two-space indent, "{" and "}" on their own lines, strings quoted and
// JSON-escaped, numbers and booleans bare, no comma after the last key.
#pragma once

#include <string>

#include "core/json_text.h"

class backend_body {
 public:
  backend_body& str(const char* key, const char* value);
  backend_body& str(const char* key, const std::string& value) { return str(key, value.c_str()); }
  // A bare value (number, true, false) already formatted.
  backend_body& raw(const char* key, const char* text);
  backend_body& num(const char* key, int v);
  backend_body& num_long(const char* key, long v);  // "%ld"
  backend_body& real(const char* key, double v);    // "%f"
  // "{\n  \"k\": v,\n ...\n}\n"
  std::string text() const { return out_.empty() ? "{\n}\n" : "{\n" + out_ + "\n}\n"; }

 private:
  void key(const char* k);
  std::string out_;
};
