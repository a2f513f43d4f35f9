// Modem reply parsers: position, GNSS time, identity, operator, access
// technology and signal level, and the distance helper.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "core/variable_mdvr.h"
#include "positioning/gps_distance.h"
#include "positioning/gps_parse.h"

namespace {

// Seeds every field the parser may write with a value a row can recognise (lat 1.0000000, lon
// 2.0000000, speed 9.9, satellite 77). A row can then tell a field left untouched from one the
// parser wrote. Status 0 and a zeroed time mean no fix.
void reset(GPS_GNSS_& g) {
  g.status = 0;
  std::memset(&g.time, 0, sizeof g.time);
  g.lat.set("1.0000000");
  g.lon.set("2.0000000");
  g.speed.set("9.9");
  g.satellite = 77;
}

// A reply as the modem sends it, echo included.
std::string cgnss(const std::string& fields) {
  // The echoed command ends in \r\r\n and OK follows a blank line, so the parser has to find the
  // +CGNSSINFO: marker inside other text, not at the start of the buffer.
  return "AT+CGNSSINFO\r\r\n+CGNSSINFO: " + fields + "\r\n\r\nOK\r\n";
}

}  // namespace

// One table row: the reply and the status, latitude, longitude, speed text and satellite count
// expected after parsing into a freshly reset record.
struct cgnss_case {
  const char* name;
  std::string reply;
  int status;
  const char* lat;
  const char* lon;
  const char* speed;
  int satellite;
};

TEST(GpsParse, CgnssinfoTable) {
  const std::string fix =
      "2,09,05,00,03,21.0285,N,105.8542,E,311224,200000.0,15.2,10.0,90.0,1.1,0.8,0.7,17";
  // Rows with at least thirteen fields write speed even without a fix: an empty or 0.0 field gives
  // 0.0, and 10.0 in the valid fix comes back as 18.5. Shorter replies leave 9.9. Satellites are
  // written only by the valid fix, from its last field, 17. A negative value paired with S or W is
  // not taken as a fix.
  const cgnss_case cases[] = {
      {"valid fix", cgnss(fix), 1, "21.0285000", "105.8542000", "18.5", 17},
      {"all fields empty", cgnss(",,,,,,,,,,,,,,,"), 0, "1.0000000", "2.0000000", "0.0", 77},
      {"southern latitude", cgnss("2,09,05,00,03,-21.0285,S,105.8542,E,311224,200000.0,15.2,0.0"),
       0, "1.0000000", "2.0000000", "0.0", 77},
      {"western longitude", cgnss("2,09,05,00,03,21.0285,N,-105.8542,W,311224,200000.0,15.2,0.0"),
       0, "1.0000000", "2.0000000", "0.0", 77},
      {"latitude 90 is no fix", cgnss("2,0,0,0,0,90.0,N,105.0,E"), 0, "1.0000000", "2.0000000",
       "9.9", 77},
      {"no marker", "AT+CGNSSINFO\r\r\nERROR\r\n", 0, "1.0000000", "2.0000000", "9.9", 77},
      {"partial reply cut after the latitude", "+CGNSSINFO: 2,09,05,00,03,21.0285", 0, "1.0000000",
       "2.0000000", "9.9", 77},
      {"marker alone", "+CGNSSINFO:", 0, "1.0000000", "2.0000000", "9.9", 77},
      {"trailing comma opens no field 17", "+CGNSSINFO: 2,0,0,0,0,10.5,N,106.5,E,,,,0,,,,,", 1,
       "10.5000000", "106.5000000", "0.0", 77},
  };
  // Each row resets its own record, so no row sees values left by an earlier one, and SCOPED_TRACE
  // names the row that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GPS_GNSS_ g;
    reset(g);
    parse_cgnssinfo(c.reply.c_str(), &g);
    EXPECT_EQ(g.status, c.status);
    EXPECT_EQ(g.lat.str(), c.lat);
    EXPECT_EQ(g.lon.str(), c.lon);
    EXPECT_EQ(g.speed.str(), c.speed);
    EXPECT_EQ(g.satellite, c.satellite);
  }
}

// Date 311224 with UTC time 200000.0, plus seven hours, crosses both midnight and the year end.
// The result is tm_year 125 (2025 - 1900), tm_mon 0, tm_mday 1 and hour 3.
TEST(GpsParse, CgnssinfoFillsGnssTimeInUtcPlus7) {
  GPS_GNSS_ g;
  reset(g);
  parse_cgnssinfo(cgnss("2,09,05,00,03,21.0285,N,105.8542,E,311224,200000.0,0.0,0.0").c_str(), &g);
  EXPECT_EQ(g.time.tm_year, 125);
  EXPECT_EQ(g.time.tm_mon, 0);
  EXPECT_EQ(g.time.tm_mday, 1);
  EXPECT_EQ(g.time.tm_hour, 3);
  EXPECT_EQ(g.time.tm_min, 0);
  EXPECT_EQ(g.time.tm_sec, 0);
}

TEST(GpsParse, GnssTimeRejectsShortOrNonNumericText) {
  struct tm t;
  std::memset(&t, 0, sizeof t);
  t.tm_year = 99;
  // A date that is not six digits, a time shorter than six characters, or a non-digit in the used
  // positions leaves the struct untouched, which the sentinel tm_year 99 shows.
  for (auto [d, u] : {std::pair{"31122", "200000"},
                      {"311224", "20000"},
                      {"3112x4", "200000"},
                      {"311224", "2000:0"}}) {
    parse_gnss_time(d, u, &t);
    EXPECT_EQ(t.tm_year, 99) << d << " " << u;
  }
  // Fractional seconds are accepted. Hour 10 plus seven gives 17 with no day change, and month 06
  // is stored zero-based as tm_mon 5.
  parse_gnss_time("150625", "101530.00", &t);
  EXPECT_EQ(t.tm_year, 125);
  EXPECT_EQ(t.tm_mon, 5);
  EXPECT_EQ(t.tm_mday, 15);
  EXPECT_EQ(t.tm_hour, 17);
  EXPECT_EQ(t.tm_min, 15);
  EXPECT_EQ(t.tm_sec, 30);
}

// 5000 commas followed by 5000 digits must neither push the field index past its array nor copy
// past a fixed buffer.
TEST(GpsParse, HugeGarbageReplyStaysInBounds) {
  GPS_GNSS_ g;
  reset(g);
  std::string junk = "+CGNSSINFO: " + std::string(5000, ',') + std::string(5000, '9');
  parse_cgnssinfo(junk.c_str(), &g);
  EXPECT_EQ(g.status, 0);
  std::string longfields = "+CGNSSINFO: 2,0,0,0,0," + std::string(3000, '1') + ",N,105.0,E";
  parse_cgnssinfo(longfields.c_str(), &g);
  EXPECT_EQ(g.status, 0);  // the latitude is cut at 511 characters and is far beyond 90
  // No fix was taken, so the latitude text keeps its short reset value and shows no part of the
  // 3000-digit field.
  EXPECT_LT(g.lat.str().size(), 16u);
}

// The identity is taken only from the text after the AT+CGSN echo; without the echo, or with
// nothing after it, the output is emptied. 100 digits are cut to 31 so that the 32-byte buffer
// keeps its terminator.
TEST(GpsParse, Cgsn) {
  char id[32];
  parse_cgsn("AT+CGSN\r\r\n867584030123456\r\n\r\nOK\r\n", id, sizeof id);
  EXPECT_STREQ(id, "867584030123456");
  parse_cgsn("\r\n867584030123456\r\n\r\nOK\r\n", id, sizeof id);  // no echo
  EXPECT_STREQ(id, "");
  parse_cgsn("AT+CGSN", id, sizeof id);  // echo, nothing after it
  EXPECT_STREQ(id, "");
  std::string longid = "AT+CGSN\r\r\n" + std::string(100, '7') + "\r\n";
  parse_cgsn(longid.c_str(), id, sizeof id);
  EXPECT_EQ(std::string(id), std::string(31, '7'));
}

// Spaces after +ICCID: are skipped, and an ERROR reply empties the output. 80 digits are cut to 31
// to fit the 32-byte buffer with its terminator.
TEST(GpsParse, Iccid) {
  char iccid[32];
  parse_iccid("AT+CICCID\r\r\n+ICCID:   89840480000123456789\r\n\r\nOK\r\n", iccid, sizeof iccid);
  EXPECT_STREQ(iccid, "89840480000123456789");
  parse_iccid("AT+CICCID\r\r\nERROR\r\n", iccid, sizeof iccid);
  EXPECT_STREQ(iccid, "");
  std::string longid = "+ICCID: " + std::string(80, '8');
  parse_iccid(longid.c_str(), iccid, sizeof iccid);
  EXPECT_EQ(std::string(iccid), std::string(31, '8'));
}

// The quoted name is copied only when the marker, the opening quote and the closing quote are all
// present and the name fits with its terminator. Every other case gives Unknown.
TEST(GpsParse, Cops) {
  char name[32];
  const std::pair<const char*, const char*> cases[] = {
      {"AT+COPS?\r\r\n+COPS: 0,0,\"Viettel\",7\r\n\r\nOK\r\n", "Viettel"},
      {"+COPS: 0\r\n\r\nOK\r\n", "Unknown"},
      {"+COPS: 0,0,\"Viettel", "Unknown"},
      {"\"Viettel\" but no marker", "Unknown"},
      {"+COPS: 0,0,\"0123456789012345678901234567890\",7", "0123456789012345678901234567890"},
      {"+COPS: 0,0,\"01234567890123456789012345678901\",7", "Unknown"},  // 32 characters do not fit
  };
  for (auto [reply, want] : cases) {
    parse_cops(reply, name, sizeof name);
    EXPECT_STREQ(name, want) << reply;
  }
}

// A reply with the expected access-technology text and signal level, 0 to 4.
struct cpsi_case {
  const char* reply;
  const char* tech;
  int level;
};

// RSRP bands shown by the LTE rows: -84 gives 4, -86 gives 3, -104 gives 2, -114 gives 1 and -120
// gives 0. An LTE reply one token short (13 tokens) counts as NoService. GSM rows give 20 → 4, 3 →
// 1 and 1 → 0.
TEST(GpsParse, CpsiTable) {
  const cpsi_case cases[] = {
      {"AT+CPSI?\r\r\n+CPSI: NO SERVICE,Online\r\n\r\nOK\r\n", "NoService", 0},
      // LTE: the RSRP (token 11) is compared as reported.
      {"+CPSI: LTE,Online,452-04,0x2F1B,12345678,256,EUTRAN-BAND3,1300,5,5,-9,-86,-60,13\r\n", "4G",
       3},
      {"+CPSI: LTE,Online,452-04,0x2F1B,12345678,256,EUTRAN-BAND3,1300,5,5,-9,-84,-60,13", "4G", 4},
      {"+CPSI: LTE,Online,452-04,0x2F1B,12345678,256,EUTRAN-BAND3,1300,5,5,-9,-104,-60,13", "4G",
       2},
      {"+CPSI: LTE,Online,452-04,0x2F1B,12345678,256,EUTRAN-BAND3,1300,5,5,-9,-114,-60,13", "4G",
       1},
      {"+CPSI: LTE,Online,452-04,0x2F1B,12345678,256,EUTRAN-BAND3,1300,5,5,-9,-120,-60,13", "4G",
       0},
      {"+CPSI: LTE,Online,452-04,0x2F1B,12345678,256,EUTRAN-BAND3,1300,5,5,-9,-86,-60", "NoService",
       0},
      {"+CPSI: WCDMA,Online,452-04,0x1234,5678,WCDMA IMT 2000,100,10700,0,-5,-69,30,40,0", "3G", 4},
      {"+CPSI: WCDMA,Online,452-04,0x1234,5678,WCDMA IMT 2000,100,10700,0,-5,-95,30,40", "3G", 1},
      {"+CPSI: GSM,Online,452-04,0x1234,5678,100,20,0,40-40", "E", 4},
      {"+CPSI: GSM,Online,452-04,0x1234,5678,100,3,0,40-40", "E", 1},
      {"+CPSI: GSM,Online,452-04,0x1234,5678,100,1,0,40-40", "E", 0},
      {"+CPSI: GSM,Online,452-04", "NoService", 0},
      {"+CPSI: CDMA,Online,452-04,1,2,3,4,5,6,7,8,9,10,11", "NoService", 0},
      {"+CPSI: LTE,Online", "NoService", 0},
      // An absent value is no signal, not the best level.
      {"+CPSI: LTE,Online,452-04,0x2F1B,12345678,256,EUTRAN-BAND3,1300,5,5,-9,,-60,13", "4G", 0},
      {"+CPSI: LTE,Online,452-04,0x2F1B,12345678,256,EUTRAN-BAND3,1300,5,5,-9, ,-60,13", "4G", 0},
      {"+CPSI: WCDMA,Online,452-04,0x1234,5678,WCDMA IMT 2000,100,10700,0,-5,,30,40", "3G", 0},
      {"+CPSI: GSM,Online,452-04,0x1234,5678,100,,0,40-40", "E", 0},
      // Values far outside any reading neither overflow nor wrap round.
      {"+CPSI: GSM,Online,452-04,0x1234,5678,100,2147483647,0,40-40", "E", 4},
      {"+CPSI: GSM,Online,452-04,0x1234,5678,100,99999999999999999999,0,40-40", "E", 4},
      {"+CPSI: GSM,Online,452-04,0x1234,5678,100,-2147483648,0,40-40", "E", 0},
      {"+CPSI: LTE,Online,452-04,0x2F1B,12345678,256,EUTRAN-BAND3,1300,5,5,-9,-99999999999,-60,13",
       "4G", 0},
      {"ERROR", "NoService", 0},
  };
  // Tech starts as "x" and level as 9, so a parser that leaves either one untouched fails the row.
  for (const auto& c : cases) {
    char tech[16] = "x";
    int level = 9;
    parse_cpsi(c.reply, tech, sizeof tech, &level);
    EXPECT_STREQ(tech, c.tech) << c.reply;
    EXPECT_EQ(level, c.level) << c.reply;
  }
}

TEST(GpsParse, CpsiOverlongReplyStaysInBounds) {
  std::string reply = "+CPSI: LTE" + std::string(4000, ',') + "-80";
  char tech[16];
  int level = 0;
  parse_cpsi(reply.c_str(), tech, sizeof tech, &level);
  EXPECT_STREQ(tech, "4G");  // token 11 is empty: atoi 0, a level-4 value
  // Even the NoService text is cut to fit a 3-byte buffer: two characters plus the terminator.
  char small[3];
  parse_cpsi("+CPSI: NO SERVICE", small, sizeof small, &level);
  EXPECT_STREQ(small, "No");
}

TEST(GpsDistance, Haversine) {
  EXPECT_DOUBLE_EQ(haversine_distance(21.0285, 105.8542, 21.0285, 105.8542), 0.0);
  // One degree of latitude on the 6371000 m sphere is R·π/180, about 111194.93 m; identical points
  // give exactly 0.
  EXPECT_NEAR(haversine_distance(21.0, 105.0, 22.0, 105.0), 6371000.0 * M_PI / 180.0, 1e-6);
  // Hanoi to Ho Chi Minh City, about 1143.5 km on the 6371 km sphere.
  EXPECT_NEAR(haversine_distance(21.0285, 105.8542, 10.7769, 106.7009), 1143504.41, 0.5);
  EXPECT_DOUBLE_EQ(deg2rad(180.0), M_PI);
}
