/*
 * Reads and sets the device clock through the qor_clock seam and converts between ISO text, struct
 * tm and time_t in local time. The setters build a struct tm from calendar numbers or parsed text,
 * turn it into a time_t with mktime and pass that to qor_clock_set. The readers take qor_time_now
 * and format it with localtime_r and strftime. calc_night_seconds, sync_time_to_cycle and
 * get_day_tomorrow do date arithmetic by letting mktime normalise out-of-range struct tm fields.
 */
#include "core/update_time.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/mdvr_debug.h"
#include "core/terminal_cmd.h"
#include "core/variable_mdvr.h"
#include "qor_clock.h"

void update_time_rtc() {
  QLOG_GREEN("Cập nhật thời gian RTC\n");
  // The status from run_cmd is not checked; the hardware clock gets whatever the system clock
  // holds right now.
  run_cmd({"hwclock", "-w"}, 10000);
}

void update_systemTime_from_gpsTime(int year, int mon, int day, int hour, int min, int sec) {
  char command[256];
  // This text only goes to the log line; the clock itself is set below through mktime and
  // qor_clock_set.
  std::snprintf(command, sizeof command, "date -s \"%04d-%02d-%02d %02d:%02d:%02d\"", year, mon,
                day, hour, min, sec);
  QLOG_PLAIN("Command set system time: %s\n", command);
  struct tm t;
  std::memset(&t, 0, sizeof t);
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  // With tm_isdst 0, mktime reads the values as standard time; out-of-range values are normalised,
  // so sec 60 becomes the next minute.
  t.tm_isdst = 0;
  time_t v = mktime(&t);
  if (v != static_cast<time_t>(-1)) qor_clock_set(v);
}

int update_system_time_from_iso8601(const char* datetime) {
  struct tm t;
  std::memset(&t, 0, sizeof t);
  if (datetime == nullptr ||
      std::sscanf(datetime, "%4d-%2d-%2dT%2d:%2d:%2d", &t.tm_year, &t.tm_mon, &t.tm_mday,
                  &t.tm_hour, &t.tm_min, &t.tm_sec) != 6) {
    std::perror("sscanf");
    return -1;
  }
  // sscanf stored plain calendar numbers; "2025-03-07T..." gives 2025 and 3, which become 125 and
  // 2 in struct tm's origins.
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  time_t v = mktime(&t);
  if (v == static_cast<time_t>(-1)) {
    std::perror("mktime");
    return -1;
  }
  if (qor_clock_set(v) != 0) {
    std::perror("stime");
    return -1;
  }
  QLOG_GREEN("Command set system time: stime(&t) \"%04d-%02d-%02d %02d:%02d:%02d\"\n",
             t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return 0;
}

int parse_iso8601_to_tm(const char* datetime_str, struct tm* result) {
  if (datetime_str == nullptr || result == nullptr) return -1;
  char buf[20];
  // At most 19 characters are copied, so a trailing "+07:00" is ignored; strncpy leaves no
  // terminator for longer input, hence buf[19].
  std::strncpy(buf, datetime_str, 19);
  buf[19] = '\0';
  int y, mo, d, h, mi, s;
  if (std::sscanf(buf, "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) return -1;
  result->tm_year = y - 1900;
  result->tm_mon = mo - 1;
  result->tm_mday = d;
  result->tm_hour = h;
  result->tm_min = mi;
  result->tm_sec = s;
  // -1 lets mktime decide whether daylight saving applies.
  result->tm_isdst = -1;
  return 0;
}

time_t parse_iso8601_to_unix_v2(const char* datetime_str) {
  struct tm t;
  std::memset(&t, 0, sizeof t);
  if (datetime_str != nullptr) strptime(datetime_str, "%Y-%m-%dT%H:%M:%S", &t);
  return mktime(&t);
}

int parse_unix_to_tm(time_t unix_time, struct tm* out_tm) {
  if (out_tm == nullptr) return -1;
  return localtime_r(&unix_time, out_tm) != nullptr ? 0 : -1;
}

void convert_seconds_to_hm(int total_seconds, int* hours, int* minutes) {
  if (hours != nullptr) *hours = total_seconds / 3600;
  if (minutes != nullptr) *minutes = (total_seconds % 3600) / 60;
}

time_t calc_night_seconds(time_t start_time, time_t end_time, int from_hour, int to_hour) {
  time_t total = 0;
  if (end_time <= start_time) return 0;
  struct tm day;
  if (localtime_r(&start_time, &day) == nullptr) return 0;
  // A bound on the loop: one window per day of the interval, plus margin.
  for (int guard = 0; guard < 100000; ++guard) {
    struct tm ns = day;
    ns.tm_hour = from_hour;
    ns.tm_min = 0;
    ns.tm_sec = 0;
    ns.tm_isdst = 0;
    // Each pass builds one window starting on `day`; with from_hour 22 and to_hour 5 it runs 22:00
    // to 05:00 the next day.
    time_t t_start = mktime(&ns);
    struct tm ne = ns;  // normalised by mktime
    if (from_hour >= to_hour) ne.tm_mday += 1;
    ne.tm_hour = to_hour;
    ne.tm_min = 0;
    ne.tm_sec = 0;
    time_t t_end = mktime(&ne);
    if (t_start == static_cast<time_t>(-1) || t_end == static_cast<time_t>(-1)) break;
    // Windows that end before the interval starts are skipped, and the loop stops at the first
    // window that begins at or after end_time. Example: 23:00 to 01:00 the next day against 22-5
    // gives 7200 s.
    if (t_end > start_time) {
      if (t_start >= end_time) break;
      time_t a = start_time > t_start ? start_time : t_start;
      time_t b = end_time < t_end ? end_time : t_end;
      if (b > a) total += b - a;
    }
    day.tm_mday += 1;
    day.tm_hour = 12;  // stay clear of day boundaries while normalising
    mktime(&day);
  }
  return total;
}

void get_time_system() {
  time_t now = qor_time_now();
  struct tm t;
  if (localtime_r(&now, &t) == nullptr || t.tm_year <= 124) return;
  struct tm d;
  std::memset(&d, 0, sizeof d);
  // time_rtc.set gets years since 2000 and months 1-12: March 2025 (tm_year 125, tm_mon 2) becomes
  // 25 and 3.
  d.tm_year = t.tm_year - 100;
  d.tm_mon = t.tm_mon + 1;
  d.tm_mday = t.tm_mday;
  d.tm_hour = t.tm_hour;
  d.tm_min = t.tm_min;
  d.tm_sec = t.tm_sec;
  time_rtc.set(d);
}

time_t get_local_unix_time() { return qor_time_now(); }

void get_system_time_iso8601(char* buffer, size_t buffer_size) {
  if (buffer == nullptr || buffer_size == 0) return;
  time_t now = qor_time_now();
  struct tm t;
  localtime_r(&now, &t);
  if (strftime(buffer, buffer_size, "%Y-%m-%dT%H:%M:%S", &t) == 0) buffer[0] = '\0';
}

void getCurrentDateTime(char* buffer, size_t buffer_size) {
  if (buffer == nullptr || buffer_size == 0) return;
  char scratch[40];
  time_t now = qor_time_now();
  struct tm t;
  localtime_r(&now, &t);
  // "2025-03-07T08:15:00+07:00" has 25 characters, so buffer_size needs 26 for the whole text;
  // snprintf cuts anything shorter.
  if (strftime(scratch, 39, "%Y-%m-%dT%H:%M:%S", &t) == 0) scratch[0] = '\0';
  std::snprintf(buffer, buffer_size, "%s+07:00", scratch);
}

time_t sync_time_to_cycle(time_t target_time, time_t source_time, int cycle_seconds) {
  if (cycle_seconds <= 0) return target_time;
  // Example: source 100, cycle 60, target 250 gives diff 150, two cycles, remainder 30; 30 is not
  // above 30, so the result is 220.
  int64_t diff = static_cast<int64_t>(target_time) - static_cast<int64_t>(source_time);
  int64_t cycles = diff / cycle_seconds;
  int64_t remainder = diff % cycle_seconds;
  // C++ division truncates toward zero, so negative differences are moved onto a floor grid:
  // target 50 gives diff -50, cycles 0, remainder -50, which becomes remainder 10 and cycles -1,
  // hence 40.
  if (remainder < 0) {
    remainder += cycle_seconds;
    cycles -= 1;
  }
  if (remainder > cycle_seconds / 2) cycles += 1;
  return static_cast<time_t>(static_cast<int64_t>(source_time) + cycles * cycle_seconds);
}

int get_day_tomorrow() {
  time_t now = qor_time_now();
  struct tm t;
  localtime_r(&now, &t);
  t.tm_mday += 1;
  // Noon keeps normalisation on the right day; 31 January plus one becomes 1 February.
  t.tm_hour = 12;
  mktime(&t);
  return t.tm_mday;
}
