// Device clock and time utilities.
//
// Clock convention: the system clock holds Vietnamese civil time (UTC+7) as
// wall-clock values with the system zone at UTC, so a time_t from here counts
// seconds of UTC+7 wall time; a true Unix time is that minus 25200. ISO text is
// "%Y-%m-%dT%H:%M:%S" (19 characters); zoned text carries "+07:00".
// The wall clock is read and set only through the clock seam (qor_clock.h).
#pragma once

#include <cstddef>
#include <ctime>

#define VN_UTC_OFFSET_SECONDS 25200

// Logs "Cập nhật thời gian RTC\n" and writes the hardware clock ("hwclock -w").
void update_time_rtc();

// Sets the clock to the given local values (year with century, month 1-12).
// Logs "Command set system time: date -s \"...\"\n".
void update_systemTime_from_gpsTime(int year, int mon, int day, int hour, int min, int sec);

// Sets the clock from ISO text. 0, or -1 (clock unchanged) on malformed text.
int update_system_time_from_iso8601(const char* datetime);

// Scans at most 19 characters of ISO text into `result` (year-1900, month-1,
// tm_isdst -1; other members untouched). 0, or -1 on null or fewer than six numbers.
int parse_iso8601_to_tm(const char* datetime_str, struct tm* result);

// mktime of what strptime could parse (no validation); -1 only when mktime fails.
time_t parse_iso8601_to_unix_v2(const char* datetime_str);

// Local time of `unix_time`. 0, or -1 on a null output or conversion failure.
int parse_unix_to_tm(time_t unix_time, struct tm* out_tm);

void convert_seconds_to_hm(int total_seconds, int* hours, int* minutes);

// Seconds of [start_time, end_time) inside the nightly window from_hour:00 to
// to_hour:00 (next day when from_hour >= to_hour). Only windows that begin on the
// calendar day of start_time or later count.
time_t calc_night_seconds(time_t start_time, time_t end_time, int from_hour, int to_hour);

// Refreshes the display clock time_rtc, only when the clock reads 2025 or later.
void get_time_system();

// Current clock value, -1 if it cannot be read.
time_t get_local_unix_time();

// Current local time as ISO text.
void get_system_time_iso8601(char* buffer, size_t buffer_size);

// Current local time as ISO text followed by "+07:00".
void getCurrentDateTime(char* buffer, size_t buffer_size);

// The point of the grid source_time + k*cycle_seconds nearest to target_time;
// an exact half rounds to the earlier point. cycle_seconds must be positive.
time_t sync_time_to_cycle(time_t target_time, time_t source_time, int cycle_seconds);

// Day of the month of tomorrow (1-31).
int get_day_tomorrow();
