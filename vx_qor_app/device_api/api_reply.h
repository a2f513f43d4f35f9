// One device API request and the helpers every endpoint uses to answer it.
//
// An endpoint composes its JSON body into `json` with the fixed formats below
// and returns; the server frames it as "HTTP/1.1 200 OK" with a Content-Length,
// sends it and closes the connection. An endpoint that answers itself (a file,
// or an early reply before a long action) uses the helpers that mark the
// request as replied.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <string>

// Sizes of the per-request buffers.
#define API_JSON_BODY_SIZE 131072
#define API_REPLY_SIZE 262144

struct api_request {
  int client = -1;        // the connection (-1 once closed by an early reply)
  const char* text = "";  // the whole request (request line, headers, body), terminated
  size_t text_len = 0;
  const char* line = "";       // the request line only ("GET /api/... HTTP/1.1"), terminated
  const char* body = nullptr;  // the bytes after the header block, or null without one
  size_t body_len = 0;
  char current_date[64] = {};  // "%Y-%m-%dT%H:%M:%S+07:00" at the start of the request
  char* json = nullptr;        // reply body (API_JSON_BODY_SIZE bytes, zeroed)
  size_t json_size = 0;
  bool replied = false;  // the endpoint has sent its own reply
};

// Reads a query parameter from the request line (see get_api_param_value): the
// output is zeroed first, so an absent parameter reads as "".
void api_param(const api_request& req, const char* name, char* out, unsigned out_size);

// The common bodies (texts JSON-escaped):
//   "{\n  \"status\": %d\n}\n"
//   "{\n  \"status\": %d,\n  \"message\": \"%s\"\n}\n"
//   "{\n  \"message\": \"%s\"\n}\n"
void api_body_status(api_request& req, int status);
void api_body_status_message(api_request& req, int status, const char* message);
void api_body_message(api_request& req, const char* message);

// printf into the reply body (bounded by its size).
__attribute__((format(printf, 2, 3))) void api_body_printf(api_request& req, const char* fmt, ...);

// Outside text (a parameter, a card's or the backend's answer) as a log line
// shows it: escaped and cut as the request line is, so it neither forges lines
// nor drives the console nor floods the card.
std::string api_log_text(const char* s);

// `s` JSON-escaped into out (at most out_size-1 characters, never a cut escape).
void api_json_escape(const char* s, char* out, size_t out_size);

// The JSON body of a POST (after the first "\r\n\r\n"), parsed; null when there
// is none or it does not parse (the endpoint then proceeds as with no members).
// Free with cJSON_Delete.
cJSON* api_parse_json_body(const api_request& req);

// "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
// into out (at most out_size-1 bytes); returns the framed length.
size_t api_frame_reply(const char* body, char* out, size_t out_size);

// Sends every byte (send errors ignored: the peer may be gone).
void api_send_all(int fd, const void* data, size_t len);

// Frames and sends the body now, closes the connection and marks the request
// replied: for endpoints that carry on with a long action after answering.
void api_reply_now(api_request& req);

// A stored file as the reply (send_file); the request is marked replied.
void api_reply_file(api_request& req, const char* path);
