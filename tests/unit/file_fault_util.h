// Helpers for the tests of a card that fills up while pictures are written.
#pragma once

#include <cstddef>
#include <string>

#include "core/file_function.h"

// Ends an injected write failure whatever the test's outcome.
struct write_fault_guard {
  write_fault_guard(int err, long long after) { file_write_fault_inject(err, after); }
  ~write_fault_guard() { file_write_fault_inject(0, 0); }
};

// How many times `what` stands in `text` (a log line written once or more).
inline size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}
