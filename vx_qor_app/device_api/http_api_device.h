// Device API server: the HTTP/JSON service on port 8080 through which the
// display unit drives the application.
//
// One request is answered at a time: the handler thread finds the endpoint by
// searching the request line for the fixed patterns in table order, answers
// and closes the connection. A second thread reads all connections at once
// (api_collector.h): it accepts only the peers allowed in the settings and
// hands on each whole request (headers, then the body up to its
// Content-Length; at most API_REQUEST_LIMIT bytes within 2 s of the
// connection) as soon as it is there. The device status, answered from memory,
// the reading thread answers itself while the handler is idle: no hand-over
// between threads on the display unit's most frequent call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#define API_REQUEST_LIMIT 65536
#define API_REQUEST_TIMEOUT_MS 2000
// Connections the kernel holds until accepted: a burst of as many clients as
// are read at once (API_MAX_CONNECTIONS) never waits for a SYN retransmission.
#define API_LISTEN_BACKLOG 128
// Characters of the request line an event-log line shows.
#define API_LOG_LINE_LIMIT 300

// Starts the server thread (never joined). The pthread_create result.
int create_http_api_device_thread();

// The thread body: returns only when the listening socket cannot be set up.
void* http_api_device_process(void* arg);

// Handles one received request (NUL-terminated text) and closes the client
// socket on every path. 0 when an endpoint answered, -1 for the not-found reply.
int handleRequest(int client_socket, char* received);

// ---- duty functions (used by the thread and by tests) ------------------------

// Socket, SO_REUSEADDR, bind to all addresses on `port`, listen,
// with the documented log lines on failure. The socket, or -1.
int device_api_open_listener(int port);

enum device_api_read_result {
  API_READ_DONE = 0,  // a whole request, or what arrived before the peer stopped or time ran out
  API_READ_TOO_LARGE = 1  // the request is larger than the limit: refused
};

// Reads one request: the header block, then the body up to Content-Length.
int device_api_read_request(int fd, std::string& out, int timeout_ms = API_REQUEST_TIMEOUT_MS,
                            size_t limit = API_REQUEST_LIMIT);

// 1 when the IPv4 address (host byte order) lies in one of the comma-separated
// networks of `allowed` ("127.0.0.0/8,192.168.113.0/24"; a bare address is /32).
int device_api_peer_allowed(const char* allowed, uint32_t addr);

// Points req.line (kept in `line`) at the request line of req.text and
// req.body/body_len at the bytes after the header block (none without one).
struct api_request;
void device_api_split_request(api_request& req, std::string& line);

// The 1-based row of the endpoint table whose pattern the request line
// contains first, 0 when none does.
int device_api_endpoint_index(const char* request_line);

// true for the rows answered at once from memory (the device status): the
// reading thread answers them itself while the handler has nothing to do, and
// their log line follows the reply. Their handler writes its body as one string
// from the start of the buffer, and nothing else.
bool device_api_answer_inline(int index);
