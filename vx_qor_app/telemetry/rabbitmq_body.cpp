/*
 * Builds the JSON text bodies of GPS and authentication records. A body_writer collects members in
 * call order, puts ",\n" between them and closes the object in done(). Each public builder writes
 * a fixed sequence of keys. The GPS body shifts its time, and the auth body picks its number
 * formats by `resent`.
 */
#include "telemetry/rabbitmq_body.h"

#include "core/json_text.h"

#include <cmath>
#include <cstdio>

namespace {

// One body under construction: members are joined with ",\n".
class body_writer {
 public:
  body_writer() { out_ = "{\n"; }

  void text(const char* key, const char* value) {
    begin(key);
    out_ += '"';
    out_ += rabbitmq_json_escape(value);
    out_ += '"';
  }
  void integer(const char* key, long value) {
    begin(key);
    out_ += std::to_string(value);
  }
  // `fmt` is one floating conversion such as "%.7f".
  void number(const char* key, const char* fmt, float value) {
    begin(key);
    // JSON has no NaN or infinity, and snprintf would print "nan" or "inf", so a non-finite value
    // is written as 0.
    double v = std::isfinite(value) ? static_cast<double>(value) : 0.0;
    char buf[64];
    std::snprintf(buf, sizeof(buf), fmt, v);
    out_ += buf;
  }
  std::string done() {
    out_ += "\n}\n";
    // Moving out_ leaves the writer's string unspecified, so done() must be the last call on a
    // writer.
    return std::move(out_);
  }

 private:
  void begin(const char* key) {
    // The first member gets no separator. Two members give "{\n  \"A\": 1,\n  \"B\": 2\n}\n".
    if (!first_) out_ += ",\n";
    first_ = false;
    out_ += "  \"";
    // The key is written unescaped; every key passed in this file is a plain literal.
    out_ += key;
    out_ += "\": ";
  }

  std::string out_;
  bool first_ = true;
};

}  // namespace

std::string rabbitmq_json_escape(const char* s) {
  return json_escape(s);
}

std::string rabbitmq_gps_body(time_t Time, const char* Status, const char* UserCode,
                              const char* Dir, float Dis, float Lat, float Lng, float Vel,
                              int GpsStatus, int GsmStatus, const char* Seri, int Sent,
                              const char* TeacherCode, const char* SessionId) {
  body_writer w;
  // Only the GPS time is shifted by RABBITMQ_GPS_TIME_OFFSET; the auth body sends Time as given.
  w.integer("Time", static_cast<long>(Time - RABBITMQ_GPS_TIME_OFFSET));
  w.text("Status", Status);
  w.text("UserCode", UserCode);
  w.text("Dir", Dir);
  w.number("Dis", "%.1f", Dis);
  w.number("Lat", "%.7f", Lat);
  w.number("Lng", "%.7f", Lng);
  w.number("Vel", "%.1f", Vel);
  w.integer("GpsStatus", GpsStatus);
  w.integer("GsmStatus", GsmStatus);
  w.text("Seri", Seri);
  w.integer("Sent", Sent);
  w.text("TeacherCode", TeacherCode);
  w.text("SessionId", SessionId);
  return w.done();
}

std::string rabbitmq_auth_body(bool resent, time_t Time, const char* Seri, const char* UserCode,
                               const char* Status, const char* FilePath, float Lat, float Lng,
                               float Dis, const char* TeacherCode, const char* SessionId, int Sent,
                               const char* FilePathLocal, float Speed) {
  body_writer w;
  w.integer("Time", static_cast<long>(Time));
  w.text("Seri", Seri);
  w.text("UserCode", UserCode);
  w.text("Status", Status);
  w.text("FilePath", FilePath);
  // When resent, the digits are fixed: 7 for coordinates, 1 for distance and speed. Otherwise "%f"
  // gives 6 digits and speed gets 2.
  w.number("Lat", resent ? "%.7f" : "%f", Lat);
  w.number("Lng", resent ? "%.7f" : "%f", Lng);
  w.number("Dis", resent ? "%.1f" : "%f", Dis);
  w.text("TeacherCode", TeacherCode);
  w.text("SessionId", SessionId);
  w.integer("Sent", Sent);
  w.text("FilePathLocal", FilePathLocal);
  w.number("Speed", resent ? "%.1f" : "%.02f", Speed);
  return w.done();
}
