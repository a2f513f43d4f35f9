// Device API server: the HTTP/JSON service on port 8080 through which the
// display unit drives the application.
//
// One thread serves one connection at a time: it accepts only the peers allowed
// in the settings, reads one whole request (headers, then the body up to its
// Content-Length; at most API_REQUEST_LIMIT bytes within 2 s), finds the
// endpoint by searching the request line for the fixed patterns in table order,
// answers and closes the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#define API_REQUEST_LIMIT 65536
#define API_REQUEST_TIMEOUT_MS 2000

// Starts the server thread (never joined). The pthread_create result.
int create_http_api_device_thread();

// The thread body: returns only when the listening socket cannot be set up.
void* http_api_device_process(void* arg);

// Handles one received request (NUL-terminated text) and closes the client
// socket on every path. 0 when an endpoint answered, -1 for the not-found reply.
int handleRequest(int client_socket, char* received);

// ---- duty functions (used by the thread and by tests) ------------------------

// Socket, SO_REUSEADDR, bind to all addresses on `port`, listen (backlog 10),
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

// The 1-based row of the endpoint table whose pattern the request line
// contains first, 0 when none does.
int device_api_endpoint_index(const char* request_line);

// Accepts one connection on the listening socket and serves it completely.
void device_api_serve_one(int listen_fd);
