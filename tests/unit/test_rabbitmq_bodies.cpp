// Exact texts of the broker record bodies.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "telemetry/rabbitmq_body.h"

namespace {

// The GNSS body takes Time 25200 s back: 1740816013 − 25200 = 1740790813. Dis and Vel are printed
// with one decimal (153.27 → 153.3, 12.34 → 12.3). Lat and Lng are printed with seven decimals, so
// float rounding shows (21.0285f → 21.0284996). The comparison covers the whole text, so member
// order, indentation and the final newline all have to match.
TEST(RabbitmqBody, GpsRecordMembersInOrderWithTrueUnixTime) {
  std::string body = rabbitmq_gps_body(1740816013, "0001", "HV001", "null", 153.27f, 21.0285f,
                                       105.8542f, 12.34f, 1, -1, "QOR2-SIM-1", 0, "GV001", "S-1");
  EXPECT_EQ(body,
            "{\n"
            "  \"Time\": 1740790813,\n"
            "  \"Status\": \"0001\",\n"
            "  \"UserCode\": \"HV001\",\n"
            "  \"Dir\": \"null\",\n"
            "  \"Dis\": 153.3,\n"
            "  \"Lat\": 21.0284996,\n"
            "  \"Lng\": 105.8542023,\n"
            "  \"Vel\": 12.3,\n"
            "  \"GpsStatus\": 1,\n"
            "  \"GsmStatus\": -1,\n"
            "  \"Seri\": \"QOR2-SIM-1\",\n"
            "  \"Sent\": 0,\n"
            "  \"TeacherCode\": \"GV001\",\n"
            "  \"SessionId\": \"S-1\"\n"
            "}\n");
}

// Time 25200 becomes exactly 0. The Sent value passed in (1) is written as given, and empty codes
// still appear as "" rather than being left out.
TEST(RabbitmqBody, GpsRecordWithoutFixAndResentFlag) {
  std::string body =
      rabbitmq_gps_body(25200, "0001", "", "null", 0.0f, 0.0f, 0.0f, 0.0f, 0, -1, "", 1, "", "");
  EXPECT_EQ(
      body,
      "{\n  \"Time\": 0,\n  \"Status\": \"0001\",\n  \"UserCode\": \"\",\n  \"Dir\": \"null\",\n"
      "  \"Dis\": 0.0,\n  \"Lat\": 0.0000000,\n  \"Lng\": 0.0000000,\n  \"Vel\": 0.0,\n"
      "  \"GpsStatus\": 0,\n  \"GsmStatus\": -1,\n  \"Seri\": \"\",\n  \"Sent\": 1,\n"
      "  \"TeacherCode\": \"\",\n  \"SessionId\": \"\"\n}\n");
}

// One parameter per resent flag, holding the complete body that flag must produce.
struct auth_case {
  bool resent;
  const char* expected;
};

// Lets gtest show a failing parameter as live or resent instead of dumping the struct's bytes.
void PrintTo(const auth_case& c, std::ostream* os) { *os << (c.resent ? "resent" : "live"); }

class RabbitmqAuthBody : public ::testing::TestWithParam<auth_case> {};

// Both cases pass identical arguments, so any difference between the expected texts comes from the
// resent flag alone.
TEST_P(RabbitmqAuthBody, FormatsOfLiveAndResentRecords) {
  const auth_case& c = GetParam();
  std::string body =
      rabbitmq_auth_body(c.resent, 1740816300, "QOR2-SIM-1", "HV001", "1", "uploads/auth/a.jpg",
                         21.0285f, 105.8542f, 153.27f, "GV001", "S-1", 0, "/tmp/auth.jpg", 12.345f);
  EXPECT_EQ(body, c.expected);
}

// A live body keeps Time unshifted. Lat, Lng and Dis get six decimals (153.27f → 153.270004) and
// Speed gets two (12.345f → 12.35). A resent body formats Lat and Lng like the GNSS body (seven
// decimals) and Dis and Speed with one. Member order and Sent 0 are the same in both.
INSTANTIATE_TEST_SUITE_P(
    Variants, RabbitmqAuthBody,
    ::testing::Values(
        auth_case{
            false,
            "{\n  \"Time\": 1740816300,\n  \"Seri\": \"QOR2-SIM-1\",\n  \"UserCode\": \"HV001\",\n"
            "  \"Status\": \"1\",\n  \"FilePath\": \"uploads/auth/a.jpg\",\n"
            "  \"Lat\": 21.028500,\n  \"Lng\": 105.854202,\n  \"Dis\": 153.270004,\n"
            "  \"TeacherCode\": \"GV001\",\n  \"SessionId\": \"S-1\",\n  \"Sent\": 0,\n"
            "  \"FilePathLocal\": \"/tmp/auth.jpg\",\n  \"Speed\": 12.35\n}\n"},
        auth_case{
            true,
            "{\n  \"Time\": 1740816300,\n  \"Seri\": \"QOR2-SIM-1\",\n  \"UserCode\": \"HV001\",\n"
            "  \"Status\": \"1\",\n  \"FilePath\": \"uploads/auth/a.jpg\",\n"
            "  \"Lat\": 21.0284996,\n  \"Lng\": 105.8542023,\n  \"Dis\": 153.3,\n"
            "  \"TeacherCode\": \"GV001\",\n  \"SessionId\": \"S-1\",\n  \"Sent\": 0,\n"
            "  \"FilePathLocal\": \"/tmp/auth.jpg\",\n  \"Speed\": 12.3\n}\n"}),
    [](const ::testing::TestParamInfo<auth_case>& info) {
      // The suffix names the instantiated cases …/Live and …/Resent.
      return info.param.resent ? "Resent" : "Live";
    });

// Each text argument holds a character JSON must escape. Every check includes the following ",\n",
// which proves the escaped value did not end its string early.
TEST(RabbitmqBody, TextsAreEscapedSoTheBodyStaysJson) {
  std::string body = rabbitmq_auth_body(true, 1, "S\"1", "a\\b", "0", "x\ty", 0, 0, 0, "l\nm",
                                        "id\x01", 0, "/p/\"q\".jpg", 0);
  EXPECT_NE(body.find("\"Seri\": \"S\\\"1\",\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\"UserCode\": \"a\\\\b\",\n"), std::string::npos);
  EXPECT_NE(body.find("\"FilePath\": \"x\\ty\",\n"), std::string::npos);
  EXPECT_NE(body.find("\"TeacherCode\": \"l\\nm\",\n"), std::string::npos);
  EXPECT_NE(body.find("\"SessionId\": \"id\\u0001\",\n"), std::string::npos);
  EXPECT_NE(body.find("\"FilePathLocal\": \"/p/\\\"q\\\".jpg\",\n"), std::string::npos);
}

// Only quotes, backslashes and control characters change. ASCII codes and multi-byte UTF-8 pass
// through byte for byte.
TEST(RabbitmqBody, EscapeTable) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"plain-CODE_1", "plain-CODE_1"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\r\n\b\f", "\\r\\n\\b\\f"},
      {"\x1f", "\\u001f"},
      {"Học viên", "Học viên"},  // UTF-8 unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(rabbitmq_json_escape(c.in), c.out) << c.in;
  // A null pointer yields an empty string instead of being dereferenced.
  EXPECT_EQ(rabbitmq_json_escape(nullptr), "");
}

// JSON has no NaN or Infinity, so each non-finite value is written as zero in its member's usual
// precision.
TEST(RabbitmqBody, NumbersThatAreNotFiniteAreWrittenAsZero) {
  std::string body = rabbitmq_gps_body(25200, "0001", "", "null", NAN, INFINITY, -INFINITY, NAN, 0,
                                       -1, "", 0, "", "");
  EXPECT_NE(
      body.find("\"Dis\": 0.0,\n  \"Lat\": 0.0000000,\n  \"Lng\": 0.0000000,\n  \"Vel\": 0.0,"),
      std::string::npos)
      << body;
}

}  // namespace
