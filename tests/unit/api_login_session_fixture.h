// What the tests of the login and session endpoints share: one stand-in
// backend (sim/backend.py) per suite, a fresh root per test, requests handled
// as the server does and the documented reply bodies.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-enum-enum-conversion"
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#pragma GCC diagnostic pop

#include "core/folder_function.h"
#include "core/sql_info_device.h"
#include "core/update_time.h"
#include "core/variable_mdvr.h"
#include "device_api/api_login_session.h"
#include "device_api/http_api_device.h"
#include "qor_clock_sim.h"
#include "session/backend_body.h"
#include "session/backend_client.h"
#include "session/backend_http.h"
#include "session/current_session_files.h"
#include "session/data_storage.h"
#include "session/rider_session.h"
#include "session/session_finish.h"
#include "session/session_lock.h"
#include "session/session_paths.h"
#include "session/user_login.h"
#include "sim_backend.h"
#include "test_root.h"

namespace api_ls {

// The serial SetUp copies into data_config.seri, so every test starts with the same device serial.
inline const char kSeri[] = "QOR2-SIM-000000000001";

// Stops at end of file (read returns 0) or on an error (negative), so an error simply yields the
// bytes that arrived before it.
inline std::string read_to_eof(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// What the display unit receives for one request.
inline std::string handle(const std::string& request) {
  // The reader thread drains sv[1] while handleRequest writes to sv[0], so a reply larger than the
  // socket buffer cannot stall the handler. The join returns only once sv[0] is closed, and this
  // function never closes it, so the handler must close its end.
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string got;
  std::thread reader([&] { got = read_to_eof(sv[1]); });
  // handleRequest gets a NUL-terminated, writable copy of the request text.
  std::vector<char> text(request.begin(), request.end());
  text.push_back('\0');
  handleRequest(sv[0], text.data());
  reader.join();
  close(sv[1]);
  return got;
}

inline std::string get(const std::string& path) {
  // The path is given without its leading slash: get("api/x") sends "GET /api/x".
  return handle("GET /" + path + " HTTP/1.1\r\nHost: 192.168.113.20:8080\r\n\r\n");
}

// Content-Length counts the body's bytes, so a 20-byte body gives "Content-Length: 20".
inline std::string framed(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The reply with its "currentDate" (the request's own time) checked and put
// back as "<date>", so the rest compares byte for byte.
inline std::string dated(const std::string& reply) {
  // Only the exact "YYYY-MM-DDTHH:MM:SS+07:00" form matches; any other offset or format stays in
  // the body, and the byte comparison then fails.
  static const std::regex date(
      "\"currentDate\": \"\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\+07:00\"");
  // The body is everything after the first blank line. framed then rebuilds the header, because
  // swapping the timestamp for "<date>" shortens the body and the old Content-Length would no
  // longer match.
  std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
  return framed(std::regex_replace(body, date, "\"currentDate\": \"<date>\""));
}

// Produces the served layout exactly: two-space indent, fields in a fixed order, and "<date>" to
// match dated(). The defaults leave id, name, birthDay and code as empty strings.
inline std::string teacher_body(int status, const std::string& message, bool is_student,
                                const char* id = "", const char* name = "", const char* birth = "",
                                const char* code = "") {
  return "{\n  \"status\": " + std::to_string(status) + ",\n  \"message\": \"" + message +
         "\",\n  \"isStudent\": " + (is_student ? "true" : "false") +
         ",\n  \"currentDate\": \"<date>\",\n  \"id\": \"" + id + "\",\n  \"name\": \"" + name +
         "\",\n  \"birthDay\": \"" + birth + "\",\n  \"code\": \"" + code + "\"\n}\n";
}

// Student fields when no student is known: empty strings, and zero totals printed with six
// decimals.
inline const char kEmptyStudentTail[] =
    "  \"id\": \"\",\n  \"name\": \"\",\n  \"birthDay\": \"\",\n  \"code\": \"\",\n"
    "  \"courseCode\": \"\",\n  \"driverLicense\": \"\",\n  \"driverNo\": \"\",\n"
    "  \"totalTime\": 0.000000,\n  \"totalDis\": 0.000000,\n  \"totalCourseTime\": 0.000000,\n"
    "  \"totalCourseDis\": 0.000000\n}\n";
// Totals keep six decimals as the server prints them, e.g. 810000.25 appears as 810000.250000.
inline const char kHV001Tail[] =
    "  \"id\": \"s-0001\",\n  \"name\": \"Trần Thị Bình\",\n  \"birthDay\": "
    "\"2001-09-30T00:00:00\",\n  \"code\": \"HV001\",\n  \"courseCode\": \"B2-K25-01\",\n"
    "  \"driverLicense\": \"B2\",\n  \"driverNo\": \"\",\n  \"totalTime\": 75600.000000,\n"
    "  \"totalDis\": 152000.000000,\n  \"totalCourseTime\": 108030.000000,\n"
    "  \"totalCourseDis\": 810000.250000\n}\n";

// Same head as teacher_body. The tail supplies the remaining fields and the closing brace, e.g.
// kEmptyStudentTail or kHV001Tail.
inline std::string student_body(int status, const std::string& message, bool is_student,
                                const char* tail) {
  return "{\n  \"status\": " + std::to_string(status) + ",\n  \"message\": \"" + message +
         "\",\n  \"isStudent\": " + (is_student ? "true" : "false") +
         ",\n  \"currentDate\": \"<date>\",\n" + tail;
}

inline std::string status_message(int status, const std::string& message) {
  return "{\n  \"status\": " + std::to_string(status) + ",\n  \"message\": \"" + message +
         "\"\n}\n";
}

class ApiLoginSession : public backend_suite<> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_->ok()) << "sim/backend.py did not start";
    sim_->reset();
    std::snprintf(data_config.seri, sizeof data_config.seri, "%s", kSeri);
    reset_session_exchange();
    zero_fill(http_info.data_transmission_status);
    zero_fill(http_info.auth_status);
    http_info.warning_status.type.swipe_teacher_card = 0;
    http_info.warning_status.type.swipe_student_card = 0;
    http_info.warning_status.type.start_rider_session = 0;
    http_info.warning_status.type.finish_rider_session = 0;
    http_info.check_missdata_session.call_api = 0;
    // The server is marked reachable for the test; TearDown sets it back to 0.
    http_info.device_status.server = 1;
    info_fr.fr_recog.status = 0;
    info_fr.fr_platform.status = 0;  // no registration: logins stay quick
    // A 10 ms handover keeps tests quick; TearDown restores 2000.
    sync_avatar_set_handover_ms(10);
    // GPS is valid, the vehicle is stopped and the position is fixed, so replies that carry them
    // compare byte for byte.
    gps_info.status = 1;
    gps_info.vehicle_stop = 1;
    gps_info.lat.set("21.0285123");
    gps_info.lon.set("105.8542456");
  }
  void TearDown() override {
    // Puts back the values the rest of the suite expects: manual clock off, server and GPS down,
    // no session created, handover 2000 ms.
    qor_clock_sim_manual(false);
    http_info.device_status.server = 0;
    http_info.fetch_rider_session.session_created = 0;
    gps_info.status = 0;
    gps_info.vehicle_stop = 0;
    info_fr.fr_recog.status = 0;
    sync_avatar_set_handover_ms(2000);
  }

  // Paths of the recorded requests, in order.
  std::vector<std::string> request_paths() {
    std::vector<std::string> out;
    // The array from requests() is deleted here once the paths are copied out.
    cJSON* all = sim_->requests();
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, all) out.push_back(str_of(e, "path"));
    cJSON_Delete(all);
    return out;
  }
  // Body of the last recorded request to `path` ("<none>" without one).
  std::string last_body(const char* path) {
    std::string body = "<none>";
    cJSON* all = sim_->requests();
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, all) if (str_of(e, "path") == path) body = str_of(e, "body");
    cJSON_Delete(all);
    return body;
  }
  // The stand-in's own answer to a body, as the device would pass it through.
  std::string backend_answer(const char* path, const std::string& body) {
    // A 1 MiB zeroed buffer. Returning c_str() cuts at the first NUL, so only the answer comes
    // back, not the padding.
    std::string out(1 << 20, '\0');
    backend_post_json(path, body, 5, out.data(), static_cast<unsigned>(out.size()));
    return out.c_str();
  }
  size_t count_log(const std::string& text) {
    std::string log = read_all(root("/var/log_main.txt"));
    size_t n = 0;
    // Counts non-overlapping hits because p skips past each match: "aa" in "aaaa" counts 2.
    for (size_t p = 0; (p = log.find(text, p)) != std::string::npos; p += text.size()) ++n;
    return n;
  }
  void picture(const char* fixed = "/tmp/loginout.jpg") { cv_jpeg(root(fixed)); }
  // A small real JPEG (the image reply decodes it).
  static void cv_jpeg(const std::string& path);

  // Teacher GV001 and student HV001 logged in by code, the login picture taken.
  void both_logged_in() {
    // An ASSERT failure only returns from this helper; callers such as open_session carry on after
    // it.
    ASSERT_NE(get("api/Login/Teacher/LogInByManualEntry?ID=GV001").find("\"status\": 1"),
              std::string::npos);
    ASSERT_NE(get("api/Login/Student/LogInByManualEntry?ID=HV001").find("\"status\": 1"),
              std::string::npos);
    picture();
  }
  std::string open_session() {
    both_logged_in();
    std::string r = get("api/Session/StartRiderSession");
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
    // string.
    EXPECT_NE(r.find("\"status\": 1,"), std::string::npos) << r;
    return http_info.start_rider_session.respone.sessionId.str();
  }
  std::string session_folder() {
    std::string f;
    // The folder comes from the started session's login date, the student code HV001 and its
    // session id.
    session_folder_path(http_info.start_rider_session.respone.loginDate.str().c_str(), "HV001",
                        http_info.start_rider_session.respone.sessionId.str().c_str(), &f);
    return f;
  }

  test_root root;
};

inline void ApiLoginSession::cv_jpeg(const std::string& path) {
  // A 160x90 three-channel image in a single colour; imwrite chooses JPEG from the file extension.
  cv::Mat m(90, 160, CV_8UC3, cv::Scalar(40, 120, 200));
  cv::imwrite(path, m);
}

}  // namespace api_ls

using namespace api_ls;
