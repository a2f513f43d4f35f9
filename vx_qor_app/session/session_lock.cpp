/*
 * Process-wide recursive mutex, built on first call.
 */
#include "session/session_lock.h"

std::recursive_mutex& session_lock() {
  static std::recursive_mutex m;
  return m;
}
