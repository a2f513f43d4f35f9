// Message bodies of the broker records.
//
// Layout: "{" and a line feed, one member per line indented by two spaces as
// "  \"Key\": value", members separated by a comma at the end of the line, then
// "}" and a line feed. Texts are JSON-escaped, so a quote or backslash in a code,
// session id or path still gives valid JSON; a number that is not finite is
// written as 0 for the same reason.
#pragma once

#include <ctime>
#include <string>

// Seconds between the device clock (UTC+7 wall time) and true Unix time.
#define RABBITMQ_GPS_TIME_OFFSET 25200

// The GNSS record (routing key "qor.gps"). `Time` is the record time as the
// device clock counts it; the body carries Time - 25200.
std::string rabbitmq_gps_body(time_t Time, const char* Status, const char* UserCode,
                              const char* Dir, float Dis, float Lat, float Lng, float Vel,
                              int GpsStatus, int GsmStatus, const char* Seri, int Sent,
                              const char* TeacherCode, const char* SessionId);

// The verification record (routing key "qor.authen"), with the number formats of
// a live record ("%f" position and distance, "%.02f" speed) or, when `resent`,
// of a re-sent one ("%.7f" position, "%.1f" distance and speed). Time unchanged.
std::string rabbitmq_auth_body(bool resent, time_t Time, const char* Seri, const char* UserCode,
                               const char* Status, const char* FilePath, float Lat, float Lng,
                               float Dis, const char* TeacherCode, const char* SessionId, int Sent,
                               const char* FilePathLocal, float Speed);

// `s` escaped for use inside a JSON string (quotes not included).
std::string rabbitmq_json_escape(const char* s);
