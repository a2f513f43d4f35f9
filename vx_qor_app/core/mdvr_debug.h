// Event log: one time-stamped line per event, appended to the RAM log
// "/var/log_main.txt" and echoed on the console.
//
// Line: "[20YY-MM-DD hh:mm:ss][line] message" from the display clock; the message
// carries its own line end. Logging never blocks: while another message is being
// written a new one is dropped (one atomic test-and-set).
//
// Use the QLOG_* macros: they format into the caller's own buffer, colour the
// console echo and pass the source line as the location tag.
#pragma once

#include <cstddef>

#define QOR_COLOR_RED "\033[1;31m"
#define QOR_COLOR_GREEN "\033[0;32m"
#define QOR_COLOR_YELLOW "\033[0;33m"
#define QOR_COLOR_RESET "\033[0;37m"

// The largest message: 10239 characters.
#define QOR_LOG_MSG_SIZE 10240

// Writes one line with `content` and the location tag `line`. Returns 1 when
// written, 0 when dropped because another message was being written.
int mdvr_event_log(const char* content, int line);

// Same, with a console colour (null: none) around the console echo only.
int mdvr_event_log_colour(const char* colour, const char* content, int line);

// Appends one line in the same format to `log_path` (no console echo, no busy flag).
void mdvr_event_log_with_path(const char* log_path, const char* content, int line);

// Moves the RAM log `path` to `taken_path` (same folder) once no line is being
// written to it; the next line starts a new file at `path`. 0, or -1 with
// errno (ENOENT: there was no file).
int mdvr_take_ram_log(const char* path, const char* taken_path);

// Appends `text` as it is (no stamp, no console echo) to "/var/log_main.txt",
// for tool output and memory figures that belong in the log.
void mdvr_append_ram_log(const char* text, size_t len);

// Formats the stamped line into `out` (at most out_size-1 characters).
// Returns the number of characters written.
size_t mdvr_format_log_line(char* out, size_t out_size, const char* content, int line);

// printf-style logging into a private buffer of QOR_LOG_MSG_SIZE bytes.
__attribute__((format(printf, 3, 4))) int qor_log(const char* colour, int line, const char* fmt, ...);

#define QLOG_RED(...) qor_log(QOR_COLOR_RED, __LINE__, __VA_ARGS__)
#define QLOG_GREEN(...) qor_log(QOR_COLOR_GREEN, __LINE__, __VA_ARGS__)
#define QLOG_YELLOW(...) qor_log(QOR_COLOR_YELLOW, __LINE__, __VA_ARGS__)
#define QLOG_PLAIN(...) qor_log(nullptr, __LINE__, __VA_ARGS__)

// Console-only diagnostics of the media modules (never written to a log file).
#define ST_ERR(fmt, ...) \
  std::printf("\033[0;31m[ERR]:%s[%d]: \033[0m" fmt, __func__, __LINE__, ##__VA_ARGS__)
#define ST_WARN(fmt, ...) \
  std::printf("\033[1;33m[WARN]:%s[%d]: \033[0m" fmt, __func__, __LINE__, ##__VA_ARGS__)
#define ST_DBG(fmt, ...) \
  std::printf("\033[0;32m[DBG]:%s[%d]: \033[0m" fmt, __func__, __LINE__, ##__VA_ARGS__)

// The RAM log files.
#define LOG_MAIN_PATH "/var/log_main.txt"
#define LOG_SSD_PATH "/var/log_ssd.txt"
#define LOG_MNG_PATH "/var/log_mng.txt"
