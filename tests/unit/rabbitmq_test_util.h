// Helpers of the broker-record tests: settings pointing at test peers, a TCP
// port that counts connection attempts, and the session state the publishers read.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/variable_mdvr.h"
#include "test_root.h"

namespace rmq_test {

// A loopback TCP port. listening: connections complete (and are counted when
// polled) but nothing is ever said; otherwise the port is held without a
// listener, so a connection is refused at once.
class tcp_port {
 public:
  explicit tcp_port(bool listening) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (listening) {
      listen(fd_, 16);
      fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
  }
  ~tcp_port() {
    for (int c : clients_) close(c);
    close(fd_);
  }
  tcp_port(const tcp_port&) = delete;
  tcp_port& operator=(const tcp_port&) = delete;

  int port() const { return port_; }
  // Connections accepted so far (kept open until the end, silent).
  int accepted() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      clients_.push_back(c);
    }
    return static_cast<int>(clients_.size());
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> clients_;
};

// Writes settings.ini into the root and loads it.
inline void load_settings(const test_root& root, const std::string& broker_host, int broker_port,
                          const std::string& password, const std::string& backend_url) {
  std::string ini = root("/customer/Desktop/settings.ini");
  write_all_text(ini, "[broker]\nhost = " + broker_host + "\nport = " +
                          std::to_string(broker_port) + "\nuser = admin\npassword = " + password +
                          "\nvhost = /\n[backend]\nbase_url = " + backend_url + "\n");
  settings_load(ini.c_str());
}

// Back to the built-in defaults.
inline void reset_settings(const test_root& root) {
  std::string ini = root("/customer/Desktop/settings-empty.ini");
  write_all_text(ini, "; defaults\n");
  settings_load(ini.c_str());
}

// An open session of student `student` with teacher `teacher`, started at `loginDate`.
inline void open_session(const char* sessionId, const char* loginDate, const char* student,
                         const char* teacher, const char* seri) {
  zero_fill(rabbitmq_info.gps);
  zero_fill(rabbitmq_info.auth);
  zero_fill(rabbitmq_info.gps_save);
  zero_fill(rabbitmq_info.auth_save);
  zero_fill(http_info.data_transmission_status);
  zero_fill(http_info.start_rider_session);
  zero_fill(http_info.check_user_in_session);
  zero_fill(http_info.upload_image_authen);
  zero_fill(http_info.backup_image_authen);
  http_info.start_rider_session.respone.sessionId.set(sessionId);
  http_info.start_rider_session.respone.loginDate.set(loginDate);
  rfid_info.studentCode.set(student);
  rfid_info.teacherCode.set(teacher);
  std::snprintf(data_config.seri, sizeof data_config.seri, "%s", seri);
  http_info.fetch_rider_session.session_created.store(1);
}

inline void set_position(const char* lat, const char* lon, const char* speed, int fix) {
  gps_info.lat.set(lat);
  gps_info.lon.set(lon);
  gps_info.speed.set(speed);
  gps_info.status.store(static_cast<uint8_t>(fix));
}

// Clock value of an ISO local time (the zone is UTC, so this is the wall time).
inline time_t clock_value(const char* iso) {
  struct tm t {};
  strptime(iso, "%Y-%m-%dT%H:%M:%S", &t);
  return timegm(&t);
}

}  // namespace rmq_test
