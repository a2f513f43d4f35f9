/*
 * Helpers shared by the device API endpoints for reading a request and answering it. Endpoints
 * read query parameters through api_param and a POST body through api_parse_json_body, then write
 * the reply body into the request's json buffer through api_body_printf or its fixed-format
 * wrappers. api_reply_now wraps that body in an HTTP 200 header with api_frame_reply and pushes it
 * out with api_send_all. It then closes the socket and sets replied with client -1, so a second
 * call sends nothing. api_reply_file sends a stored file instead and also marks the request
 * replied.
 */
#include "device_api/api_reply.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/convert_data_type.h"
#include "core/file_function.h"
#include "core/json_text.h"
#include "core/log_escape.h"
#include "device_api/http_api_device.h"

void api_param(const api_request& req, const char* name, char* out, unsigned out_size) {
  if (out == nullptr || out_size == 0) return;
  std::memset(out, 0, out_size);
  get_api_param_value(req.line, name, out, out_size);
}

std::string api_log_text(const char* s) {
  return qor_log_escape(s != nullptr ? s : "", API_LOG_LINE_LIMIT);
}

void api_json_escape(const char* s, char* out, size_t out_size) {
  if (out == nullptr || out_size == 0) return;
  size_t len = 0;
  char one[2] = {0, 0};
  for (const char* p = s != nullptr ? s : ""; *p != '\0'; ++p) {
    one[0] = *p;
    std::string e = json_escape(one);
    // Each byte is escaped on its own and copied only if its whole escape plus the terminator
    // fits; with out_size 4 and "ab" followed by a newline, the two-byte newline escape would need
    // a fifth byte, so out holds "ab".
    if (len + e.size() > out_size - 1) {
      // Cut whole characters only: drop a partial UTF-8 sequence at the end.
      if ((static_cast<unsigned char>(*p) & 0xC0) == 0x80) {
        size_t k = len;
        while (k > 0 && (static_cast<unsigned char>(out[k - 1]) & 0xC0) == 0x80) --k;
        // Steps back over the continuation bytes already copied, then one more to drop the
        // sequence's lead byte as well.
        if (k > 0) len = k - 1;
      }
      break;
    }
    std::memcpy(out + len, e.data(), e.size());
    len += e.size();
  }
  out[len] = '\0';
}

void api_body_printf(api_request& req, const char* fmt, ...) {
  if (req.json == nullptr || req.json_size == 0) return;
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf cuts a long body at json_size-1 bytes and always terminates it.
  std::vsnprintf(req.json, req.json_size, fmt, ap);
  va_end(ap);
}

void api_body_status(api_request& req, int status) {
  api_body_printf(req, "{\n  \"status\": %d\n}\n", status);
}

void api_body_status_message(api_request& req, int status, const char* message) {
  std::string m = json_escape(message);
  api_body_printf(req, "{\n  \"status\": %d,\n  \"message\": \"%s\"\n}\n", status, m.c_str());
}

void api_body_message(api_request& req, const char* message) {
  std::string m = json_escape(message);
  api_body_printf(req, "{\n  \"message\": \"%s\"\n}\n", m.c_str());
}

cJSON* api_parse_json_body(const api_request& req) {
  if (req.body == nullptr || req.body_len == 0) return nullptr;
  return cJSON_ParseWithLength(req.body, req.body_len);
}

size_t api_frame_reply(const char* body, char* out, size_t out_size) {
  if (out == nullptr || out_size == 0) return 0;
  if (body == nullptr) body = "";
  int n = std::snprintf(
      out, out_size,
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s",
      static_cast<int>(std::strlen(body)), body);
  if (n < 0) return 0;
  // snprintf reports the untruncated length, so the result is capped at out_size-1 and the caller
  // never sends past the terminator.
  return static_cast<size_t>(n) < out_size ? static_cast<size_t>(n) : out_size - 1;
}

void api_send_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; an interrupted send is retried, while
    // any other failure or a zero return ends the loop with the rest unsent.
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    len -= static_cast<size_t>(n);
  }
}

void api_reply_now(api_request& req) {
  if (req.replied || req.client < 0) return;
  // Twice the body buffer's size, leaving room for the status line and headers ahead of a full
  // body.
  std::string framed(API_REPLY_SIZE, '\0');
  size_t n = api_frame_reply(req.json, framed.data(), framed.size());
  api_send_all(req.client, framed.data(), n);
  close(req.client);
  req.client = -1;
  req.replied = true;
}

void api_reply_file(api_request& req, const char* path) {
  if (req.client >= 0) send_file(req.client, path);
  // Set even when the connection is already closed, so the request counts as answered.
  req.replied = true;
}
