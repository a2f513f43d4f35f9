// Driving the device API's request handler over a socket pair in unit tests.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "device_api/http_api_device.h"

inline std::string api_read_to_eof(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Hands `request` to handleRequest and returns every byte the peer received
// until the handler closed the connection.
inline std::string api_handle(const std::string& request) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return "socketpair failed";
  std::string got;
  std::thread reader([&] { got = api_read_to_eof(sv[1]); });
  std::vector<char> text(request.begin(), request.end());
  text.push_back('\0');
  handleRequest(sv[0], text.data());
  reader.join();
  close(sv[1]);
  return got;
}

// A GET of `target` ("/api/...") as the display unit sends it.
inline std::string api_get(const std::string& target) {
  return api_handle("GET " + target + " HTTP/1.1\r\nHost: 192.168.113.20:8080\r\n\r\n");
}

// A POST of a JSON body.
inline std::string api_post(const std::string& target, const std::string& body) {
  return api_handle("POST " + target + " HTTP/1.1\r\nHost: 192.168.113.20:8080\r\n" +
                    "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
}

inline std::string api_framed(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string api_status_body(int status) {
  return "{\n  \"status\": " + std::to_string(status) + "\n}\n";
}

inline std::string api_status_message_body(int status, const std::string& message) {
  return "{\n  \"status\": " + std::to_string(status) + ",\n  \"message\": \"" + message +
         "\"\n}\n";
}
