// Log storage: moves the RAM logs of the event log onto the storage card.
//
// Every 5 s the flush appends "/var/log_main.txt", "/var/log_ssd.txt" and
// "/var/log_mng.txt" to today's day folder "<storage>/log/day<d>" (and, while a
// session is open, the first two to the session's own log) and removes them.
// Each RAM file is first moved to a private name, then copied, then unlinked:
// a line logged meanwhile goes to a fresh RAM file and is copied next time,
// never lost and never copied twice. Without a valid clock or a usable card the
// RAM logs are discarded.
//
// The storage-card thread runs the three duties (flush, day-folder rotation,
// memory status); the restart and reboot path calls the save once.
#pragma once

#include <string>

// What one flush needs to know, read from the shared records by
// log_flush_input_now(); tests fill it themselves.
struct log_flush_input {
  bool clock_valid = false;  // the clock has been set (info_power.time_updated)
  bool card_usable = false;  // the card is mounted and writable
  int day = 0;               // day of the month of the display clock: the day folder
  bool session_open = false;
  std::string login_date;  // the session's loginDate (ISO text)
  std::string student_code;
  std::string session_id;
};

log_flush_input log_flush_input_now();

// The flush duty. Remembers the session log between calls so the flush after
// the close still appends the session's last lines there.
void log_storage_flush(const log_flush_input& in);

// Before a restart or reboot: one flush with the present state, so the lines
// are on the card and the next start does not copy them again.
void log_storage_save_before_restart();

// Forgets the remembered session log (tests).
void log_storage_reset();

// The session log "<session folder>/<student>_<session>.txt"; false when the
// date or a code does not name a folder.
bool log_storage_session_log_path(const std::string& login_date, const std::string& student,
                                  const std::string& session_id, std::string* out);

// Day-folder rotation: when the clock is valid, removes the "log*" files of
// "<storage>/log/day<tomorrow>" and logs "Xóa file: ..."; the number of files
// removed, or -1 when the clock is not valid.
int log_storage_rotate_day_folder(bool clock_valid, int tomorrow);

// The memory figures: the "MemTotal", "MemAvailable" and "Dirty" lines of
// `meminfo` and the "Name" and "VmRSS" lines of `status` (the files' own
// lines, in order).
std::string log_storage_memory_figures(const char* meminfo, const char* status);

// Memory status duty: logs "Log trạng thái RAM\n" and appends the figures of
// "/proc/meminfo" and "/proc/self/status" to the RAM log.
void log_storage_ram_status();
