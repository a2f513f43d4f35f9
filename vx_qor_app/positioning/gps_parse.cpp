/*
 * Parses modem AT replies into a position, UTC+7 time, serial number, ICCID, operator name and
 * access technology with signal level. Each parser finds its marker with strstr and reads only the
 * text after it. The comma-field parsers copy at most 511 characters into a local buffer and split
 * that copy, so the reply itself is never changed. parse_cgsn, parse_iccid, parse_cops and
 * parse_cpsi write a default first, so a reply without the marker leaves that default.
 */
#include "positioning/gps_parse.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kMaxCopy = 511;  // characters taken after a marker
constexpr int kMaxFields = 20;

// Copies at most max characters of `src` into `dst` (size > max), terminated.
void copy_bounded(char* dst, const char* src, size_t max) {
  // strnlen stops at max, so src need not be terminated within max characters. dst must hold max +
  // 1 bytes.
  size_t n = strnlen(src, max);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

// Splits `text` in place at every comma. A comma at the very end opens no
// further field; empty fields between commas count. Returns the field count.
int split_fields(char* text, char* fields[kMaxFields]) {
  // Example: "a,,b," gives 3 fields, "a", "" and "b". Once 20 fields are taken, the comma after
  // the last one is cut and the rest of the text is ignored.
  int n = 0;
  if (*text == '\0') return 0;
  char* p = text;
  while (n < kMaxFields) {
    fields[n++] = p;
    char* comma = std::strchr(p, ',');
    if (comma == nullptr) break;
    *comma = '\0';
    p = comma + 1;
    if (*p == '\0') break;
  }
  return n;
}

void set_text(char* out, size_t size, const char* text) {
  if (out == nullptr || size == 0) return;
  std::snprintf(out, size, "%s", text);
}

// A signal value as the modem wrote it, clamped far beyond any real reading so
// the arithmetic on it cannot overflow. False for an empty or non-numeric field.
bool signal_value(const char* s, int* v) {
  char* end = nullptr;
  // Base 10, with leading spaces and a sign accepted. Text after the number is ignored.
  long x = std::strtol(s, &end, 10);
  if (end == s) return false;
  // The clamp keeps the GSM conversion 2 * v - 113 within int.
  if (x > 100000) x = 100000;
  if (x < -100000) x = -100000;
  *v = static_cast<int>(x);
  return true;
}

bool two_digits(const char* s, int* v) {
  // Callers check with strnlen that both characters exist. A non-digit first character stops the
  // test before s[1] is read.
  if (!std::isdigit(static_cast<unsigned char>(s[0])) ||
      !std::isdigit(static_cast<unsigned char>(s[1])))
    return false;
  *v = (s[0] - '0') * 10 + (s[1] - '0');
  return true;
}

}  // namespace

// The date is read as ddmmyy and the time as hhmmss, using the first six characters of each, so
// fractional seconds are ignored. If any part is missing or not a digit, *time is left as it was.
void parse_gnss_time(const char* date, const char* utc_time, struct tm* time) {
  if (date == nullptr || utc_time == nullptr || time == nullptr) return;
  if (strnlen(date, 6) < 6 || strnlen(utc_time, 6) < 6) return;
  int day, mon, year, hour, min, sec;
  if (!two_digits(date, &day) || !two_digits(date + 2, &mon) || !two_digits(date + 4, &year) ||
      !two_digits(utc_time, &hour) || !two_digits(utc_time + 2, &min) ||
      !two_digits(utc_time + 4, &sec))
    return;
  struct tm t;
  std::memset(&t, 0, sizeof t);
  t.tm_mday = day;
  t.tm_mon = mon - 1;
  // Two-digit years map to 2000 through 2099.
  t.tm_year = year + 2000 - 1900;
  t.tm_hour = hour + 7;  // UTC+7 wall time
  t.tm_min = min;
  t.tm_sec = sec;
  t.tm_isdst = 0;
  // The board's zone is UTC, so normalising as UTC is what mktime does there,
  // independent of the zone a test runs in.
  time_t v = timegm(&t);
  struct tm out;
  if (gmtime_r(&v, &out) == nullptr) return;
  out.tm_isdst = 0;
  *time = out;
}

void parse_cgnssinfo(const char* response, GPS_GNSS_* gps_data) {
  if (response == nullptr || gps_data == nullptr) return;
  const char* p = std::strstr(response, "+CGNSSINFO:");
  if (p == nullptr) return;
  char copy[kMaxCopy + 1];
  copy_bounded(copy, p + std::strlen("+CGNSSINFO:"), kMaxCopy);
  char* f[kMaxFields];
  int n = split_fields(copy, f);
  auto field = [&](int i) -> const char* { return i < n ? f[i] : nullptr; };

  // Fields are counted from 0 after the marker: 5 is latitude, 7 longitude, 9 date, 10 time, 12
  // speed (multiplied by 1.852, knots to km/h), and 17 the satellite count.
  double lat = field(5) != nullptr ? std::atof(field(5)) : 0.0;
  double lon = field(7) != nullptr ? std::atof(field(7)) : 0.0;
  // A fix needs latitude strictly inside (0, 90) and longitude strictly inside (0, 180). Otherwise
  // status becomes 0 and lat and lon keep their earlier text.
  if (lat > 0.0 && lat < 90.0 && lon > 0.0 && lon < 180.0) {
    gps_data->status = 1;
    gps_data->lat.setf("%.7f", lat);
    gps_data->lon.setf("%.7f", lon);
  } else {
    gps_data->status = 0;
  }
  // Time changes only when both fields exist and parse.
  if (field(9) != nullptr && field(10) != nullptr)
    parse_gnss_time(field(9), field(10), &gps_data->time);
  if (field(12) != nullptr) gps_data->speed.setf("%.1f", std::atof(field(12)) * 1.852);
  // atoi gives 0 for a field that is not a number.
  if (field(17) != nullptr) gps_data->satellite = static_cast<uint16_t>(std::atoi(field(17)));
}

void parse_cgsn(const char* response, char* id, uint8_t id_size) {
  if (id == nullptr || id_size == 0) return;
  id[0] = '\0';
  if (response == nullptr) return;
  // The number is taken from the line after the echoed command, so the reply must contain the echo
  // AT+CGSN. Leading line breaks and spaces are skipped, and the copy stops at the end of the line
  // or at id_size - 1 characters.
  const char* p = std::strstr(response, "AT+CGSN");
  if (p == nullptr) return;
  p = std::strchr(p, '\n');
  if (p == nullptr) return;
  ++p;
  while (*p == '\r' || *p == '\n' || *p == ' ') ++p;
  size_t n = 0;
  while (p[n] != '\0' && p[n] != '\r' && p[n] != '\n' && n + 1 < id_size) {
    id[n] = p[n];
    ++n;
  }
  id[n] = '\0';
}

void parse_iccid(const char* response, char* iccid, uint8_t iccid_size) {
  if (iccid == nullptr || iccid_size == 0) return;
  iccid[0] = '\0';
  if (response == nullptr) return;
  // Copies up to the end of the line, cut to iccid_size - 1 characters.
  const char* p = std::strstr(response, "+ICCID:");
  if (p == nullptr) return;
  p += std::strlen("+ICCID:");
  while (*p == ' ') ++p;
  size_t n = 0;
  while (p[n] != '\0' && p[n] != '\r' && p[n] != '\n' && n + 1 < iccid_size) {
    iccid[n] = p[n];
    ++n;
  }
  iccid[n] = '\0';
}

void parse_cops(const char* response, char* operator_name, size_t name_len) {
  if (operator_name == nullptr || name_len == 0) return;
  set_text(operator_name, name_len, "Unknown");
  if (response == nullptr) return;
  const char* p = std::strstr(response, "+COPS:");
  if (p == nullptr) return;
  const char* q1 = std::strchr(p, '"');
  if (q1 == nullptr) return;
  const char* q2 = std::strchr(q1 + 1, '"');
  if (q2 == nullptr) return;
  size_t n = static_cast<size_t>(q2 - (q1 + 1));
  // A quoted name too long to fit with its terminator leaves "Unknown".
  if (n >= name_len) return;
  std::memcpy(operator_name, q1 + 1, n);
  operator_name[n] = '\0';
}

// Levels relative to thresholds a and b: 4 at a + 20 or above, 3 at a + 10, 2 at a, 1 from b up,
// and 0 below b. Example with the LTE values a = -104 and b = -114: -80 gives 4, -90 gives 3, -100
// gives 2, -110 gives 1, -120 gives 0.
int cpsi_signal_level(int v, int a, int b) {
  if (v >= a + 20) return 4;
  if (v >= a + 10) return 3;
  if (v >= a) return 2;
  if (v >= b) return 1;
  return 0;
}

void parse_cpsi(const char* response, char* accessTech, size_t accessTechSize, int* signalQuality) {
  set_text(accessTech, accessTechSize, "NoService");
  if (signalQuality != nullptr) *signalQuality = 0;
  if (response == nullptr) return;
  const char* p = std::strstr(response, "+CPSI:");
  if (p == nullptr) return;
  p += std::strlen("+CPSI:");
  while (*p == ' ') ++p;
  // "NO SERVICE" leaves the defaults "NoService" and level 0.
  if (std::strncmp(p, "NO SERVICE", 10) == 0) return;

  char copy[kMaxCopy + 1];
  copy_bounded(copy, p, kMaxCopy);
  char* t[kMaxFields];
  int n = split_fields(copy, t);
  for (int i = 0; i < n; ++i)
    while (*t[i] == ' ') ++t[i];
  // Fewer than 3 fields, or a technology other than the three below, leaves the defaults.
  if (n < 3) return;

  const char* tech;
  int v = 0, a, b;
  bool have;  // an absent or unreadable value is no signal
  // LTE reads field 11 and needs 14 fields, WCDMA reads field 10 and needs 13, and GSM reads field
  // 6 and needs 7.
  if (std::strcmp(t[0], "LTE") == 0 && n >= 14) {
    // RSRP in dBm, compared as reported (-86 dBm is a good signal, not 86).
    tech = "4G";
    have = signal_value(t[11], &v);
    a = -104;
    b = -114;
  } else if (std::strcmp(t[0], "WCDMA") == 0 && n >= 13) {
    tech = "3G";
    have = signal_value(t[10], &v);
    a = -89;
    b = -99;
  } else if (std::strcmp(t[0], "GSM") == 0 && n >= 7) {
    tech = "E";
    have = signal_value(t[6], &v);
    // The GSM reading becomes 2 * v - 113 dBm: 20 gives -73, level 4, and 0 gives -113, level 0.
    v = 2 * v - 113;
    a = -104;
    b = -109;
  } else {
    return;
  }
  // The technology is set even when its signal value is unreadable, in which case the level is 0.
  set_text(accessTech, accessTechSize, tech);
  if (signalQuality != nullptr) *signalQuality = have ? cpsi_signal_level(v, a, b) : 0;
}
