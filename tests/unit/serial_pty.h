// A pseudo-terminal pair for the serial-line tests: the code under test uses
// the slave like its serial port; the test (or a scripted peer thread) holds the
// master, as the device on the other end of the line would.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class serial_pty {
 public:
  serial_pty() {
    struct termios raw;
    cfmakeraw(&raw);
    char name[128];
    if (openpty(&master_, &slave_, name, &raw, nullptr) == 0) name_ = name;
  }
  ~serial_pty() {
    stop_reader();
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  int master() const { return master_; }
  int slave() const { return slave_; }
  const std::string& name() const { return name_; }

  void send(const std::string& bytes) const {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = write(master_, bytes.data() + off, bytes.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  // Collects everything the code under test writes, in the background.
  void start_reader() {
    run_ = true;
    reader_ = std::thread([this] {
      char buf[4096];
      while (run_) {
        struct pollfd p = {master_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) continue;
        std::lock_guard<std::mutex> g(m_);
        got_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  void stop_reader() {
    run_ = false;
    if (reader_.joinable()) reader_.join();
  }
  std::string received() {
    std::lock_guard<std::mutex> g(m_);
    return got_;
  }
  // Waits (up to timeout_ms) until pred(received()) holds.
  bool wait_for(const std::function<bool(const std::string&)>& pred, int timeout_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      if (pred(received())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred(received());
  }

 private:
  int master_ = -1, slave_ = -1;
  std::string name_;
  std::atomic<bool> run_{false};
  std::thread reader_;
  std::mutex m_;
  std::string got_;
};
