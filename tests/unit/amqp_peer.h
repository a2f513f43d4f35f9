// A stand-in AMQP 0-9-1 peer on loopback: answers the handshake of each
// connection, then acks, nacks or stays silent about every message published
// (a message is taken to come in one body frame, as records up to 128 KiB do).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace rmq_test {

enum class verdict { ack, nack, silent };

// Connections one after another, served on a thread of its own until the
// peer is destroyed; each message gets the verdict given for all or chosen
// from its body.
class amqp_peer {
 public:
  explicit amqp_peer(verdict v) : amqp_peer([v](const std::string&) { return v; }) {}
  // The verdict chosen per message, from its body.
  explicit amqp_peer(std::function<verdict(const std::string&)> judge) : judge_(std::move(judge)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  ~amqp_peer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // The body of the last message published to the peer.
  std::string published() {
    std::lock_guard<std::mutex> g(m_);
    return body_;
  }
  // Messages published to the peer so far.
  int messages() {
    std::lock_guard<std::mutex> g(m_);
    return messages_;
  }

 private:
  static void put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v & 0xff);
  }
  static void put32(std::string& s, uint32_t v) {
    put16(s, static_cast<uint16_t>(v >> 16));
    put16(s, static_cast<uint16_t>(v & 0xffff));
  }
  static void put64(std::string& s, uint64_t v) {
    put32(s, static_cast<uint32_t>(v >> 32));
    put32(s, static_cast<uint32_t>(v & 0xffffffffu));
  }
  static uint32_t get32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
  }

  void send_method(int c, uint16_t channel, uint16_t cls, uint16_t method, const std::string& args) {
    std::string payload;
    put16(payload, cls);
    put16(payload, method);
    payload += args;
    std::string f(1, '\x01');
    put16(f, channel);
    put32(f, static_cast<uint32_t>(payload.size()));
    f += payload;
    f += '\xce';
    (void)!write(c, f.data(), f.size());
  }

  // Reads exactly n bytes, giving up when the test ends.
  bool read_n(int c, std::string& out, size_t n) {
    out.clear();
    while (out.size() < n) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) {
        if (stop_) return false;
        continue;
      }
      char buf[4096];
      ssize_t got = read(c, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) return false;
      out.append(buf, static_cast<size_t>(got));
    }
    return true;
  }

  void serve() {
    while (!stop_) {
      int c = -1;
      while (!stop_ && c < 0) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) c = accept(fd_, nullptr, nullptr);
      }
      if (c < 0) return;
      std::string hdr;
      if (read_n(c, hdr, 8)) {  // "AMQP" 0 0 9 1
        std::string start;
        start += '\0';
        start += '\x09';
        put32(start, 0);  // no server properties
        put32(start, 5);
        start += "PLAIN";
        put32(start, 5);
        start += "en_US";
        send_method(c, 0, 10, 10, start);
        session(c);
      }
      close(c);
    }
  }

  // Answers the frames of one connection.
  void session(int c) {
    std::string head, payload, end;
    while (read_n(c, head, 7)) {
      const uint8_t type = static_cast<uint8_t>(head[0]);
      const uint16_t channel =
          static_cast<uint16_t>((static_cast<uint8_t>(head[1]) << 8) | static_cast<uint8_t>(head[2]));
      if (!read_n(c, payload, get32(head, 3)) || !read_n(c, end, 1)) return;
      if (type == 3) {  // the message body: the peer's verdict
        {
          std::lock_guard<std::mutex> g(m_);
          body_ = payload;
          ++messages_;
        }
        const verdict v = judge_(payload);
        std::string tag;
        put64(tag, 1);
        if (v == verdict::ack) send_method(c, channel, 60, 80, tag + '\0');
        if (v == verdict::nack) send_method(c, channel, 60, 120, tag + '\0');
        continue;
      }
      if (type != 1 || payload.size() < 4) continue;
      const uint32_t id = get32(payload, 0);
      switch (id) {
        case (10u << 16) | 11: {  // connection.start-ok: tune
          std::string tune;
          put16(tune, 1);
          put32(tune, 131072);
          put16(tune, 0);
          send_method(c, 0, 10, 30, tune);
          break;
        }
        case (10u << 16) | 40:  // connection.open
          send_method(c, 0, 10, 41, std::string(1, '\0'));
          break;
        case (20u << 16) | 10:  // channel.open
          send_method(c, channel, 20, 11, std::string(4, '\0'));
          break;
        case (85u << 16) | 10:  // confirm.select
          send_method(c, channel, 85, 11, "");
          break;
        case (20u << 16) | 40:  // channel.close
          send_method(c, channel, 20, 41, "");
          break;
        case (10u << 16) | 50:  // connection.close
          send_method(c, 0, 10, 51, "");
          return;
        default:
          break;  // tune-ok, basic.publish, the content header
      }
    }
  }

  std::function<verdict(const std::string&)> judge_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::string body_;
  int messages_ = 0;
};
}  // namespace rmq_test
