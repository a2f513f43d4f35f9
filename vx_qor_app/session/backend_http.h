// HTTP transport of the backend calls (libcurl).
//
// Each call keeps the behaviour of the curl command lines it replaces: the same
// method, headers and body, "--max-time N" as a whole-transfer limit, or
// "--speed-limit 1024 --speed-time 10" as a stall limit, and the answer body
// (whatever the HTTP status, as "curl -s" prints it) truncated to the buffer.
// A call that fails leaves whatever arrived before the failure, usually nothing.
// Any thread may call; each thread keeps its own connection cache.
#pragma once

#include <string>
#include <vector>

struct backend_form_part {
  std::string name;
  std::string value;     // the text, or the path of the file to send
  bool is_file = false;  // text values are always sent as they are, never read as a file
};

struct backend_call {
  bool post = true;
  std::string url;
  std::vector<std::string> headers;
  std::string body;                     // POST data
  std::vector<backend_form_part> form;  // multipart/form-data instead of `body` when non-empty
  int max_time_s = 0;                   // whole transfer limit ("--max-time"), 0 = none
  bool speed_limit = false;             // abort below 1024 bytes/s for 10 s
};

// The limits one transfer hands to libcurl, in seconds and bytes/s (0 = not set).
struct backend_limits {
  long timeout_s = 0;          // whole transfer
  long low_speed_limit = 0;    // stall: below this many bytes/s ...
  long low_speed_time_s = 0;   // ... for this long
  long connect_timeout_s = 0;  // connection set-up
};

// Called with the URL and the limits of every transfer just before it starts
// (tests check which limits each call kind gets). Null: none.
using backend_limits_observer = void (*)(const std::string& url, const backend_limits& limits);
void backend_set_limits_observer(backend_limits_observer observer);

// Where the answers come from instead of the network, for tests and fuzz
// targets: fills *body and *http_code for the call and returns a libcurl result
// code. The answer then goes through the same truncation (and, for downloads,
// the same file handling) as one that arrived. Null: the network again.
using backend_answer_source = int (*)(const backend_call& call, std::string* body,
                                      long* http_code);
void backend_set_answer_source(backend_answer_source source);

// Performs the call. Up to out_size-1 bytes of the answer body are kept in
// `out`, terminated (out may be null). Returns the libcurl result code (0 =
// transfer complete); *http_code gets the HTTP status (0 without an answer).
int backend_perform(const backend_call& call, char* out, unsigned out_size,
                    long* http_code = nullptr);

// The backend base URL of the settings followed by `path`.
std::string backend_url(const char* path);

// Percent-encoding of a query value or path segment (RFC 3986 unreserved kept).
std::string backend_url_escape(const char* s);

// POST of a JSON text with "Content-Type: application/json" and --max-time.
int backend_post_json(const char* path, const std::string& body, int max_time_s, char* out,
                      unsigned out_size);

// Downloads base URL + path + "/" + id (speed limit as above) into `dest`. The
// file is written beside `dest` under a temporary name and moved into place only
// after a complete transfer with an HTTP 2xx status, so an error page never
// replaces or becomes a picture. 0 on success, -1 otherwise (no file left).
int backend_download(const char* path, const char* id, const char* dest);

// Same with a full URL.
int backend_download_url(const std::string& url, const char* dest);
