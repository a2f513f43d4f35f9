// Transfers of the firmware update, with libcurl: files from the firmware FTP
// server (account given as options, never inside a URL or on a command line)
// and the display unit's package pushed to its transfer service.
//
// A transfer is aborted when it stalls: fewer than `bytes_per_s` x window bytes
// moved during one window of the monotonic clock (qor_clock.h), as curl's
// "--speed-limit N --speed-time 10" does. Measured on that clock, a test steps
// a stall instead of waiting for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct ftp_account {
  std::string host;  // host name or IPv4 address
  int port = 21;
  std::string user;
  std::string password;
};

struct stall_limit {
  long bytes_per_s = 0;  // 0: no stall check
  int64_t window_ms = 10000;
};

// Stall window of every firmware transfer (10 s; tests shorten it). The
// limits in bytes per second stay the documented ones.
void firmware_transfer_set_window_ms(int64_t window_ms);
int64_t firmware_transfer_window_ms();

// "ftp://host:port" + path (path begins with "/").
std::string ftp_url(const ftp_account& acc, const char* path);

// Size the server reports for the file (FTP SIZE), or -1 when it reports none
// or cannot be reached within max_time_s.
int64_t ftp_probe_size(const ftp_account& acc, const char* path, int max_time_s);

// Fetches the file into `fd` (at most max_bytes; more aborts the transfer).
// The libcurl result code (0 = complete); *written gets the bytes written.
int ftp_fetch_to_fd(const ftp_account& acc, const char* path, int fd, int64_t max_bytes,
                    const stall_limit& stall, int64_t* written);

// Fetches a small file (at most out_size-1 bytes kept, terminated; a larger
// file fails). The libcurl result code; *len gets the bytes kept.
int ftp_fetch_small(const ftp_account& acc, const char* path, char* out, size_t out_size,
                    const stall_limit& stall, size_t* len);

// POSTs `file` as the multipart field `field` to `url` (HTTP only). Up to
// answer_size-1 bytes of the answer kept. The libcurl result code; *http_code
// gets the status (0 without an answer).
int http_push_file(const std::string& url, const char* field, const char* file,
                   const stall_limit& stall, char* answer, size_t answer_size, long* http_code);

// POSTs a JSON text to `url` with a whole-transfer limit. As above.
int http_post_json(const std::string& url, const std::string& body, int max_time_s, char* answer,
                   size_t answer_size, long* http_code);
