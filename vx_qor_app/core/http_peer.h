// What the small HTTP services of the device (device API on 8080, live video on
// 8081) and the RTSP server share: which peers may connect, where a request
// ends, and how an oversized one is refused without a TCP reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// 1 when the IPv4 address (host byte order) lies in one of the comma-separated
// networks of `allowed` ("127.0.0.0/8,192.168.113.0/24"; a bare address is /32).
int qor_peer_allowed(const char* allowed, uint32_t addr);

// Logs "<service>: Từ chối kết nối từ <address>" the first time `addr` is refused
// by `service` (a bounded number of addresses is remembered).
void qor_peer_refused(const char* service, uint32_t addr);

// Offset of the first byte after the header block (the blank line may end in
// CRLF or in a bare LF), 0 while the block is not complete. A simple request
// line without an HTTP version ("GET /path") is a whole header block by itself.
size_t qor_http_header_end(const char* text, size_t len);

enum qor_http_state {
  QOR_HTTP_INCOMPLETE = 0,
  QOR_HTTP_COMPLETE = 1,  // `*total` bytes make the request (header block and body)
  QOR_HTTP_TOO_LARGE = 2  // the request would exceed the limit
};

// The state of a request of which `len` bytes have arrived.
int qor_http_request_state(const char* text, size_t len, size_t limit, size_t* total);

// Reads one request from a blocking socket within `timeout_ms` (measured on the
// monotonic clock). QOR_HTTP_COMPLETE with the request, or with what arrived
// before the peer stopped or time ran out; QOR_HTTP_TOO_LARGE when it is over
// `limit`.
int qor_http_read_request(int fd, std::string& out, int timeout_ms, size_t limit);

// How long, and how much, an oversized request is read away after its refusal.
#define QOR_HTTP_DRAIN_MS 1000
#define QOR_HTTP_DRAIN_BYTES (16u << 20)

// Sends `reply`, closes the write side and reads away what the client still
// sends (until it closes, or QOR_HTTP_DRAIN_MS / QOR_HTTP_DRAIN_BYTES), then
// closes `fd`: the client reads the whole refusal instead of a reset.
void qor_http_refuse(int fd, const char* reply, size_t len);
