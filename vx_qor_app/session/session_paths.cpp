/*
 * Builds the session, index, user-cache and current-session paths from the storage and app roots.
 * Every code and id is checked before use, and a login date is accepted only when it reads as a
 * calendar day.
 */
#include "session/session_paths.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/update_time.h"
#include "core/variable_mdvr.h"
#include "qor_root.h"

int session_code_valid(const char* code) {
  if (code == nullptr) return 0;
  size_t n = std::strlen(code);
  // Rejects null, empty and anything over 63 characters.
  if (n == 0 || n > 63) return 0;
  for (size_t i = 0; i < n; ++i) {
    char c = code[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return 0;
  }
  return 1;
}

static int login_day(const char* loginDate, struct tm* t) {
  std::memset(t, 0, sizeof *t);
  // `t` is zeroed first, so a failed parse never leaves partial fields for a caller.
  if (loginDate == nullptr || parse_iso8601_to_tm(loginDate, t) != 0) return -1;
  // A date that cannot be a calendar day would name a folder of nothing.
  if (t->tm_year < 0 || t->tm_mon < 0 || t->tm_mon > 11 || t->tm_mday < 1 || t->tm_mday > 31)
    return -1;
  return 0;
}

int session_student_day_path(const char* loginDate, const char* studentCode, std::string* out) {
  if (out == nullptr) return -1;
  out->clear();
  struct tm t;
  if (login_day(loginDate, &t) != 0 || !session_code_valid(studentCode)) return -1;
  char buf[256];
  // Month and day are shifted to 1-based numbers without padding, e.g. tm_mon 2 and tm_mday 5 give
  // ".../3/5/<student>". Text beyond 255 characters is cut off by snprintf.
  std::snprintf(buf, sizeof buf, "%s/qor/%d/%d/%d/%s", qor_path(QOR_STORAGE_DIR).c_str(),
                t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, studentCode);
  *out = buf;
  return 0;
}

int session_folder_path(const char* loginDate, const char* studentCode, const char* sessionId,
                        std::string* out) {
  if (out == nullptr) return -1;
  // The session id is checked first. `out` is emptied on any failure because the day path may
  // already have filled it.
  if (!session_code_valid(sessionId) ||
      session_student_day_path(loginDate, studentCode, out) != 0) {
    out->clear();
    return -1;
  }
  *out += "/";
  *out += sessionId;
  return 0;
}

std::string session_index_path() {
  return qor_path(QOR_STORAGE_DIR) + "/qor/all_session_info.db";
}

int user_cache_folder(const char* code, std::string* out) {
  if (out == nullptr) return -1;
  out->clear();
  if (!session_code_valid(code)) return -1;
  *out = qor_path(QOR_APP_DIR) + "/qor/" + code;
  return 0;
}

std::string current_session_folder() {
  return qor_path(QOR_APP_DIR) + "/qor/current_session";
}
