// Status, summary and switch endpoints of the device API: every reply byte for
// byte, the refusals, and the flags they set.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "api_test_util.h"
#include "core/folder_function.h"
#include "core/mdvr_debug.h"
#include "core/update_time.h"
#include "core/variable_mdvr.h"
#include "device_api/api_summary.h"
#include "maintenance/gpio_output.h"
#include "qor_clock_sim.h"
#include "test_root.h"

namespace {

// Everything these endpoints read or write, back to the start state.
void clear_status_records() {
  // Runs from SetUp, from TearDown and before each table case, so every test starts from zeroed
  // globals and leaves none behind. Any record a new endpoint reads must be reset here, or its
  // value leaks from one test into the next.
  auto& d = http_info.device_status;
  d.gnss = d.storage = d.gsm = d.server = d.camera = d.wifi = 0;
  d.networkOperatorName.clear();
  d.networkAccessTechnologySelected.clear();
  d.networkSignalQuality = 0;
  d.networkUploadSpeed = d.networkDownloadSpeed = 0;
  d.wifiSsid.clear();
  d.wifiSignal = d.wifiFreq = 0;
  // With lat and lon emptied, the zero document shows 0.000000 for both, so an empty text renders
  // as zero rather than as an empty field.
  gps_info.status = 0;
  gps_info.lat.clear();
  gps_info.lon.clear();
  gps_info.speed.clear();
  gps_info.satellite = 0;
  // These records are zeroed whole because they feed the authen, transmit and session blocks. The
  // start and check session records each hold a figure the summary chooses between.
  zero_fill(http_info.auth_status);
  zero_fill(http_info.data_transmission_status);
  zero_fill(http_info.fetch_rider_session);
  zero_fill(http_info.start_rider_session);
  zero_fill(http_info.check_user_in_session);
  zero_fill(http_info.get_user_info);
  http_info.face_recog_status.faceDetectionStatus = false;
  http_info.face_recog_status.faceRecognitionStatus = false;
  http_info.warning_status.status = 0;
  http_info.warning_status.message.clear();
  // These seven flags are the ones SampleTakingPrompts reads, and each must start at 0 so that a
  // case sees only the flag its request raised.
  auto& t = http_info.warning_status.type;
  for (auto* f :
       {&t.get_sample_img_1, &t.get_sample_img_2, &t.get_sample_img_3, &t.get_sample_img_4,
        &t.get_sample_img_5, &t.get_sample_img_6, &t.get_sample_img_finish})
    *f = 0;
  auto& c = get_device_config;
  for (auto* s : {&c.version, &c.versionCode, &c.firmwareVersion, &c.SSDFirmwareVersion})
    s->clear();
  c.active.clear();
  c.threshRecog.clear();
  c.model.clear();
  c.soundVolume.clear();
  c.buzzerUse.clear();
  c.wifiUse.clear();
  // These are plain numbers rather than texts; the non-realtime document prints them unquoted.
  c.logoutForSessionsOver4HoursEnable = 0;
  c.logoutForSessionsOver4HoursLimitTime = 0;
  c.logoutForSessionsOver10HoursEnable = 0;
  c.logoutForSessionsOver10HoursLimitTime = 0;
  // The whole char arrays are cleared, not just the first byte, so a shorter strcpy later leaves
  // no tail from an earlier, longer value.
  std::memset(data_config.seri, 0, sizeof data_config.seri);
  std::memset(data_config.firm_cam, 0, sizeof data_config.firm_cam);
  // A camera_resolution of 0 renders as "HD" in the zero document and 1 as "FHD" in the filled
  // one.
  data_config.feature_info.camera_resolution = 0;
  data_config.feature_info.camera_channel_use = 0;
  module_4g_info.module_id.clear();
  module_4g_info.sim_iccid.clear();
  module_4g_info.sms.sendRequest = 0;
  module_4g_info.sms.sendResult = 0;
  module_4g_info.sms.phoneNumber.clear();
  module_4g_info.sms.message.clear();
  // Only card 0 is read for sdCardTotal and sdCardFree.
  sd_card[0].total_memory = 0;
  sd_card[0].free_memory = 0;
  info_fr.fr_platform.status = 0;
  auto& lk = http_info.get_objects_linked_qor.response;
  lk.vehicle.plate.clear();
  lk.vehicle.isAutomaticTransmission = 0;
  lk.vehicle.licenseExpiryDate.clear();
  lk.trainingCenter.id.clear();
  lk.trainingCenter.name.clear();
  // The video flag goes back to off so that the TurnOn check in VideoSwitchAndBuzzer really sees a
  // change.
  stream_video[0].enable = 0;
}

// Every test in this fixture shares process-wide records, so SetUp and TearDown both clear them.
class ApiStatus : public ::testing::Test {
 protected:
  void SetUp() override { clear_status_records(); }
  void TearDown() override {
    // The manual clock is switched off before the records are cleared. TearDown runs even after a
    // failed ASSERT, so a test that stopped early still leaves the clock running for the next one.
    qor_clock_sim_manual(false);
    clear_status_records();
  }
  // Device paths such as /var/log_main.txt are passed through root_, and the result is read as a
  // file. The files the endpoints write are found through it.
  test_root root_;
};

// The date is passed straight to summary_realtime_text and copied into currentDate. The endpoint
// test swaps it for the date of the stepped clock.
const char kDate[] = "2025-06-01T08:00:00+07:00";

// This is the byte-for-byte document for cleared records. Floats print with six decimals, integers
// bare, booleans as words, and status is 1 even when every figure is zero.
const char kRealtimeZero[] =
    "{\n  \"device\": {\n    \"gnss\": 0,\n    \"storage\": 0,\n    \"gsm\": 0,\n"
    "    \"server\": 0,\n    \"camera\": 0,\n    \"wifi\": 0,\n    \"networkOperatorName\": \"\",\n"
    "    \"networkAccessTechnologySelected\": \"\",\n    \"networkSignalQuality\": 0,\n"
    "    \"networkUploadSpeed\": 0,\n    \"networkDownloadSpeed\": 0\n  },\n"
    "  \"gps\": {\n    \"status\": 0,\n    \"lat\": 0.000000,\n    \"lng\": 0.000000,\n"
    "    \"speed\": 0,\n    \"satellite\": 0\n  },\n"
    "  \"authen\": {\n    \"totalVerifyCounter\": 0,\n    \"successVerifyCounter\": 0,\n"
    "    \"lastVerifyResult\": 0,\n    \"successVerifyRatio\": 0,\n"
    "    \"faceDetectionStatus\": false,\n    \"faceRecognitionStatus\": false,\n"
    "    \"recognitionThreshold\": 0,\n    \"recognitionCurrentValue\": 0\n  },\n"
    "  \"transmit\": {\n    \"totalTransmitVerifyCounter\": 0,\n"
    "    \"successTransmitVerifyCounter\": 0,\n    \"totalTransmitGpsCounter\": 0,\n"
    "    \"successTransmitGpsCounter\": 0\n  },\n"
    "  \"session\": {\n    \"totalDis\": 0.000000,\n    \"totalTime\": 0.000000,\n"
    "    \"totalTimeIn24h\": 0.000000\n  },\n"
    "  \"warning\": {\n    \"status\": 0,\n    \"message\": \"\"\n  },\n"
    "  \"status\": 1,\n  \"message\": \"Thành công\",\n"
    "  \"currentDate\": \"2025-06-01T08:00:00+07:00\"\n}\n";

// Several fields are derived rather than copied. Speed "42.7" prints as 42, so the fraction is
// dropped, not rounded. The ratio of 2 out of 3 prints as 66. The threshold text "30" prints as
// the number 30. gsm and wifi stay 0 because fill_realtime never sets them. The quotes in the
// warning text come out escaped.
const char kRealtimeFilled[] =
    "{\n  \"device\": {\n    \"gnss\": 1,\n    \"storage\": 1,\n    \"gsm\": 0,\n"
    "    \"server\": 1,\n    \"camera\": 1,\n    \"wifi\": 0,\n"
    "    \"networkOperatorName\": \"Viettel\",\n"
    "    \"networkAccessTechnologySelected\": \"LTE\",\n    \"networkSignalQuality\": 23,\n"
    "    \"networkUploadSpeed\": 12,\n    \"networkDownloadSpeed\": 34\n  },\n"
    "  \"gps\": {\n    \"status\": 1,\n    \"lat\": 21.028511,\n    \"lng\": 105.804817,\n"
    "    \"speed\": 42,\n    \"satellite\": 9\n  },\n"
    "  \"authen\": {\n    \"totalVerifyCounter\": 3,\n    \"successVerifyCounter\": 2,\n"
    "    \"lastVerifyResult\": -1,\n    \"successVerifyRatio\": 66,\n"
    "    \"faceDetectionStatus\": true,\n    \"faceRecognitionStatus\": false,\n"
    "    \"recognitionThreshold\": 30,\n    \"recognitionCurrentValue\": 87\n  },\n"
    "  \"transmit\": {\n    \"totalTransmitVerifyCounter\": 3,\n"
    "    \"successTransmitVerifyCounter\": 2,\n    \"totalTransmitGpsCounter\": 40,\n"
    "    \"successTransmitGpsCounter\": 39\n  },\n"
    "  \"session\": {\n    \"totalDis\": 1234.500000,\n    \"totalTime\": 600.000000,\n"
    "    \"totalTimeIn24h\": 3600.000000\n  },\n"
    "  \"warning\": {\n    \"status\": 1,\n    \"message\": \"Mất tín hiệu \\\"GPS\\\"\"\n  },\n"
    "  \"status\": 1,\n  \"message\": \"Thành công\",\n"
    "  \"currentDate\": \"2025-06-01T08:00:00+07:00\"\n}\n";

// This sets a value for most fields the realtime document reads, each chosen so the
// kRealtimeFilled test can tell it apart from zero.
void fill_realtime() {
  auto& d = http_info.device_status;
  d.gnss = 1;
  d.storage = 1;
  d.server = 1;
  d.camera = 1;
  d.networkOperatorName.set("Viettel");
  d.networkAccessTechnologySelected.set("LTE");
  d.networkSignalQuality = 23;
  d.networkUploadSpeed = 12;
  d.networkDownloadSpeed = 34;
  gps_info.status = 1;
  gps_info.lat.set("21.028511");
  gps_info.lon.set("105.804817");
  // The value "42.7" is chosen so the output 42 shows the fraction is cut off; rounding would give
  // 43.
  gps_info.speed.set("42.7");
  gps_info.satellite = 9;
  auto& a = http_info.auth_status;
  a.totalVerifyCounter = 3;
  a.successVerifyCounter = 2;
  // A negative value, to check that lastVerifyResult prints signed.
  a.lastVerifyResult = -1;
  a.recognitionCurrentValue = 87;
  http_info.face_recog_status.faceDetectionStatus = true;
  // Stored as text in the config, yet printed as the number recognitionThreshold.
  get_device_config.threshRecog.set("30");
  auto& t = http_info.data_transmission_status;
  t.totalVerifyCounter = 3;
  t.successVerifyCounter = 2;
  t.totalGpsCounter = 40;
  t.successGpsCounter = 39;
  // A value of 1234.5 shows the float printing as 1234.500000.
  http_info.fetch_rider_session.respone.totalDis = 1234.5f;
  http_info.fetch_rider_session.respone.totalTime = 600;
  // No figure from the start (a resumed session): the backend's view counts.
  http_info.check_user_in_session.respone.session.timeIn24H = 3600;
  http_info.warning_status.status = 1;
  // The embedded quotes check that the message is JSON-escaped on output.
  http_info.warning_status.message.set("Mất tín hiệu \"GPS\"");
}

TEST_F(ApiStatus, RealtimeSummaryDocuments) {
  char out[8192];
  // The cleared state is checked first, so the filled comparison below proves the change came from
  // fill_realtime.
  summary_realtime_text(out, sizeof out, kDate);
  EXPECT_STREQ(out, kRealtimeZero);
  fill_realtime();
  // The return value is the length written, which equals the document's strlen when the buffer is
  // large enough.
  size_t n = summary_realtime_text(out, sizeof out, kDate);
  EXPECT_STREQ(out, kRealtimeFilled);
  EXPECT_EQ(n, std::strlen(kRealtimeFilled));

  // The start's own figure wins over the backend's view once it is there.
  http_info.start_rider_session.respone.timeIn24H = 1800;
  summary_realtime_text(out, sizeof out, kDate);
  // With the start record now at 1800, the document shows 1800 in place of the 3600 held in the
  // check record.
  EXPECT_NE(std::strstr(out, "    \"totalTimeIn24h\": 1800.000000\n"), nullptr);

  // A short buffer is cut, never overrun.
  char small[16];
  // A 16-byte buffer returns 15, one byte short for the terminator, and holds exactly the first 15
  // bytes of the full document.
  EXPECT_EQ(summary_realtime_text(small, sizeof small, kDate), 15u);
  EXPECT_EQ(std::string(small), std::string(kRealtimeFilled, 15));
}

TEST_F(ApiStatus, RealtimeEndpointTakesTheRequestDateAndLogsNothing) {
  qor_clock_sim_manual(true);  // the date of the request stays put
  fill_realtime();
  char date[64];
  // The date is read after the clock is frozen, so it matches the date the endpoint stamps into
  // currentDate.
  getCurrentDateTime(date, sizeof date);
  // A snapshot of the main log taken before the request; the final comparison shows the endpoint
  // appends nothing to it.
  std::string log_before = read_all(root_("/var/log_main.txt"));
  std::string reply = api_get("/api/SummaryData/RealTimeData");
  std::string expect = kRealtimeFilled;
  // Only the date differs between the expected reply and kRealtimeFilled, so it is replaced in
  // place.
  expect.replace(expect.find(kDate), std::strlen(kDate), date);
  EXPECT_EQ(reply, api_framed(expect));
  EXPECT_EQ(read_all(root_("/var/log_main.txt")), log_before);
}

// The cases cover the edges of success_verify_ratio. 0/0 and 5/0 give 0, so there is no division
// by zero. 1/3 gives 33 and 2/3 gives 66, truncated, not rounded to 67. 299/300 gives 99, not 100.
// 7/3 is capped at 100 when successes exceed the total.
TEST(ApiStatusRatio, SuccessRatio) {
  struct {
    uint32_t success, total;
    int ratio;
  } cases[] = {{0, 0, 0},  {5, 0, 0},   {0, 4, 0},      {1, 3, 33},
               {2, 3, 66}, {3, 3, 100}, {299, 300, 99}, {7, 3, 100}};
  for (const auto& c : cases)
    EXPECT_EQ(success_verify_ratio(c.success, c.total), c.ratio) << c.success << "/" << c.total;
}

// This is the non-realtime document for cleared records. cameraResolution still reads "HD", and
// the booleans read false.
const char kNonRealtimeZero[] =
    "{\n  \"device\": {\n    \"seri\": \"\",\n    \"version\": \"\",\n    \"versionCode\": \"\",\n"
    "    \"active\": false,\n    \"module4gImei\": \"\",\n    \"simImei\": \"\",\n"
    "    \"model\": \"\",\n    \"firmwareVersion\": \"\",\n    \"SSDFirmwareVersion\": \"\",\n"
    "    \"cameraResolution\": \"HD\",\n    \"soundVolume\": 0,\n    \"buzzerUse\": 0,\n"
    "    \"wifiUse\": 0,\n    \"wifiSsid\": \"\",\n    \"wifiSignal\": 0,\n    \"wifiFreq\": 0,\n"
    "    \"channelCameraUse\": 0,\n    \"sdCardTotal\": 0,\n    \"sdCardFree\": 0,\n"
    "    \"logoutForSessionsOver4HoursEnable\": 0,\n"
    "    \"logoutForSessionsOver4HoursLimitTime\": 0,\n"
    "    \"logoutForSessionsOver10HoursEnable\": 0,\n"
    "    \"logoutForSessionsOver10HoursLimitTime\": 0,\n    \"faceRecogPlatformStatus\": 0\n"
    "  },\n  \"vehicle\": {\n    \"plate\": \"\",\n    \"isAutomaticTransmission\": false,\n"
    "    \"licenseExpiryDate\": \"\"\n  },\n"
    "  \"trainingCenter\": {\n    \"id\": \"\",\n    \"name\": \"\"\n  },\n"
    "  \"student\": {\n    \"name\": \"\",\n    \"birthDay\": \"\",\n    \"code\": \"\",\n"
    "    \"courseCode\": \"\",\n    \"driverLicense\": \"\",\n    \"totalTime\": 0.000000,\n"
    "    \"totalDis\": 0.000000,\n    \"totalNightTime\": 0.000000,\n"
    "    \"totalAutomaticCarTime\": 0.000000,\n    \"totalRemainingTime\": 0.000000,\n"
    "    \"totalRemainingDis\": 0.000000\n  },\n"
    "  \"session\": {\n    \"id\": \"\",\n    \"loginDate\": \"\"\n  },\n"
    "  \"teacher\": {\n    \"name\": \"\",\n    \"birthDay\": \"\",\n    \"code\": \"\"\n  },\n"
    "  \"status\": 1,\n  \"message\": \"Thành công\"\n}\n";

// Several values here are derived. firmwareVersion "SSR105" is firm_cam with its "/QOR_" prefix
// removed. totalTime 75600 is the student's 1260 times 60. totalRemainingTime 32430 is (1800.5 −
// 1260) × 60. totalRemainingDis 658000.25 is 810000.25 − 152000, with no scaling.
// faceRecogPlatformStatus 1 comes from a platform status of 3.
const char kNonRealtimeFilled[] =
    "{\n  \"device\": {\n    \"seri\": \"QOR0001\",\n    \"version\": \"1.0.5\",\n"
    "    \"versionCode\": \"5105\",\n    \"active\": true,\n"
    "    \"module4gImei\": \"860000000000001\",\n    \"simImei\": \"8984040000000000001\",\n"
    "    \"model\": \"QOR-C2\",\n    \"firmwareVersion\": \"SSR105\",\n"
    "    \"SSDFirmwareVersion\": \"SSD45\",\n    \"cameraResolution\": \"FHD\",\n"
    "    \"soundVolume\": 80,\n    \"buzzerUse\": 1,\n    \"wifiUse\": 0,\n"
    "    \"wifiSsid\": \"Xe 29A\",\n    \"wifiSignal\": -55,\n    \"wifiFreq\": 2437,\n"
    "    \"channelCameraUse\": 1,\n    \"sdCardTotal\": 30000,\n    \"sdCardFree\": 29000,\n"
    "    \"logoutForSessionsOver4HoursEnable\": 1,\n"
    "    \"logoutForSessionsOver4HoursLimitTime\": 240,\n"
    "    \"logoutForSessionsOver10HoursEnable\": 0,\n"
    "    \"logoutForSessionsOver10HoursLimitTime\": 600,\n    \"faceRecogPlatformStatus\": 1\n"
    "  },\n  \"vehicle\": {\n    \"plate\": \"29A-123.45\",\n"
    "    \"isAutomaticTransmission\": false,\n    \"licenseExpiryDate\": \"2027-12-31T00:00:00\"\n"
    "  },\n  \"trainingCenter\": {\n    \"id\": \"tc-0001\",\n"
    "    \"name\": \"Trung tâm đào tạo lái xe Hà Nội\"\n  },\n"
    "  \"student\": {\n    \"name\": \"Trần Thị Bình\",\n    \"birthDay\": "
    "\"2001-09-30T00:00:00\",\n"
    "    \"code\": \"HV001\",\n    \"courseCode\": \"B2-K25-01\",\n    \"driverLicense\": \"B2\",\n"
    "    \"totalTime\": 75600.000000,\n    \"totalDis\": 152000.000000,\n"
    "    \"totalNightTime\": 120.000000,\n    \"totalAutomaticCarTime\": 30.000000,\n"
    "    \"totalRemainingTime\": 32430.000000,\n    \"totalRemainingDis\": 658000.250000\n  },\n"
    "  \"session\": {\n    \"id\": \"sess-1\",\n    \"loginDate\": \"2025-06-01T07:30:00\"\n  },\n"
    "  \"teacher\": {\n    \"name\": \"Nguyễn Văn An\",\n    \"birthDay\": "
    "\"1980-05-12T00:00:00\",\n"
    "    \"code\": \"GV001\"\n  },\n  \"status\": 1,\n  \"message\": \"Thành công\"\n}\n";

void fill_nonrealtime() {
  std::strcpy(data_config.seri, "QOR0001");
  // firmwareVersion in the config is left empty, so the reported version has to be derived from
  // this file name.
  std::strcpy(data_config.firm_cam, "/QOR_SSR105");
  data_config.feature_info.camera_resolution = 1;
  data_config.feature_info.camera_channel_use = 1;
  auto& c = get_device_config;
  c.version.set("1.0.5");
  c.versionCode.set("5105");
  c.active.set("1");
  c.model.set("QOR-C2");
  c.SSDFirmwareVersion.set("SSD45");
  c.soundVolume.set("80");
  c.buzzerUse.set("1");
  // The text "0" prints as the number 0, like soundVolume and buzzerUse.
  c.wifiUse.set("0");
  c.logoutForSessionsOver4HoursEnable = 1;
  c.logoutForSessionsOver4HoursLimitTime = 240;
  // The 10-hour limit is printed as 600 even though its enable flag stays 0; the two are reported
  // independently.
  c.logoutForSessionsOver10HoursLimitTime = 600;
  module_4g_info.module_id.set("860000000000001");
  module_4g_info.sim_iccid.set("8984040000000000001");
  auto& d = http_info.device_status;
  d.wifiSsid.set("Xe 29A");
  d.wifiSignal = -55;
  d.wifiFreq = 2437;
  sd_card[0].total_memory = 30000;
  sd_card[0].free_memory = 29000;
  // A platform status of 3 is reported as 1. The fallback table shows that 4 gives 0.
  info_fr.fr_platform.status = 3;
  auto& lk = http_info.get_objects_linked_qor.response;
  lk.vehicle.plate.set("29A-123.45");
  lk.vehicle.licenseExpiryDate.set("2027-12-31T00:00:00");
  lk.trainingCenter.id.set("tc-0001");
  lk.trainingCenter.name.set("Trung tâm đào tạo lái xe Hà Nội");
  auto& st = http_info.get_user_info.respone.student_user;
  st.name.set("Trần Thị Bình");
  st.birthDay.set("2001-09-30T00:00:00");
  st.code.set("HV001");
  st.courseCode.set("B2-K25-01");
  st.driverLicense.set("B2");
  // The time figures are multiplied by 60 on output, while totalDis and the course distance are
  // not.
  st.totalTime = 1260;
  st.totalDis = 152000;
  // A course time above totalTime leaves a positive remainder of 540.5 × 60 = 32430.
  st.totalCourseTime = 1800.5f;
  st.totalCourseDis = 810000.25f;
  auto& s = http_info.start_rider_session.respone;
  s.sessionId.set("sess-1");
  s.loginDate.set("2025-06-01T07:30:00");
  s.automaticTransmissionTime = 30;  // the start's figure wins
  auto& chk = http_info.check_user_in_session.respone.session;
  chk.nightTime = 120;  // no night time from the start: the backend's view
  // This figure loses to the start's 30. The fallback table clears the start's value to show that
  // 99 is then used.
  chk.automaticTransmissionTime = 99;
  auto& te = http_info.get_user_info.respone.teacher_user;
  te.name.set("Nguyễn Văn An");
  te.birthDay.set("1980-05-12T00:00:00");
  te.code.set("GV001");
}

TEST_F(ApiStatus, NonRealtimeSummaryDocuments) {
  char out[16384];
  // The zero document is built straight into a buffer; the filled one goes through the HTTP
  // endpoint.
  summary_nonrealtime_text(out, sizeof out);
  EXPECT_STREQ(out, kNonRealtimeZero);
  fill_nonrealtime();
  EXPECT_EQ(api_get("/api/SummaryData/NonRealTimeData"), api_framed(kNonRealtimeFilled));
}

// Each case changes one input on top of the full fill and looks for the single line it should
// produce. A configured firmwareVersion wins over the file name. A name shorter than the prefix
// gives an empty version. Time or distance past the course clamps the remainder to 0 instead of
// going negative. A nonzero night time from the start wins over the check. A zero automatic time
// from the start falls back to the check's 99.
TEST_F(ApiStatus, NonRealtimeFallbacksAndClamps) {
  fill_nonrealtime();
  struct {
    const char* name;
    void (*change)();
    const char* line;
  } cases[] = {
      {"configured firmware version wins",
       [] { get_device_config.firmwareVersion.set("SSR106SSD45"); },
       "    \"firmwareVersion\": \"SSR106SSD45\",\n"},
      {"file name shorter than the prefix", [] { std::strcpy(data_config.firm_cam, "/QO"); },
       "    \"firmwareVersion\": \"\",\n"},
      {"time beyond the course",
       [] { http_info.get_user_info.respone.student_user.totalTime = 2000; },
       "    \"totalRemainingTime\": 0.000000,\n"},
      {"distance beyond the course",
       [] { http_info.get_user_info.respone.student_user.totalDis = 900000; },
       "    \"totalRemainingDis\": 0.000000\n"},
      {"night time of the start", [] { http_info.start_rider_session.respone.nightTime = 45; },
       "    \"totalNightTime\": 45.000000,\n"},
      {"automatic time of the check",
       [] { http_info.start_rider_session.respone.automaticTransmissionTime = 0; },
       "    \"totalAutomaticCarTime\": 99.000000,\n"},
      {"inactive", [] { get_device_config.active.set("0"); }, "    \"active\": false,\n"},
      {"engine failed", [] { info_fr.fr_platform.status = 4; },
       "    \"faceRecogPlatformStatus\": 0\n"},
      {"automatic gearbox",
       [] { http_info.get_objects_linked_qor.response.vehicle.isAutomaticTransmission = 1; },
       "    \"isAutomaticTransmission\": true,\n"},
      {"quotes in a backend name",
       [] { http_info.get_user_info.respone.teacher_user.name.set("An \"Bé\""); },
       "    \"name\": \"An \\\"Bé\\\"\",\n"},
  };
  char out[16384];
  for (const auto& c : cases) {
    // Each case rebuilds from cleared records, so changes made by earlier cases never add up.
    clear_status_records();
    fill_nonrealtime();
    c.change();
    summary_nonrealtime_text(out, sizeof out);
    // The whole document is printed on failure, because the searched line can be close to a
    // correct one.
    EXPECT_NE(std::strstr(out, c.line), nullptr) << c.name << "\n" << out;
  }
}

// FetchCurrentSession reports totalTimeIn24h as 0 even though fill_realtime put 3600 in the check
// record, so this endpoint does not use the fallback the summary uses. GetGnssInfo stamps the
// frozen clock's date.
TEST_F(ApiStatus, SmallStatusBodies) {
  fill_realtime();
  qor_clock_sim_manual(true);
  char date[64];
  getCurrentDateTime(date, sizeof date);
  struct {
    const char* target;
    std::string body;
  } cases[] = {
      {"/api/GetInfo/GetGnssInfo",
       std::string("{\n  \"status\": 1,\n  \"currentDate\": \"") + date +
           "\",\n  \"lat\": 21.028511,\n  \"lng\": 105.804817,\n  \"speed\": 42,\n"
           "  \"satellite\": 9\n}\n"},
      {"/api/GetInfo/FetchCurrentSession",
       "{\n  \"totalDis\": 1234.500000,\n  \"totalTime\": 600.000000,\n"
       "  \"totalTimeIn24h\": 0.000000\n}\n"},
      {"/api/GetStatus/GetDataTransmissionStatus",
       "{\n  \"totalTransmitVerifyCounter\": 3,\n  \"successTransmitVerifyCounter\": 2,\n"
       "  \"totalTransmitGpsCounter\": 40,\n  \"successTransmitGpsCounter\": 39\n}\n"},
      {"/api/GetStatus/GetAuthStatus",
       "{\n  \"totalVerifyCounter\": 3,\n  \"successVerifyCounter\": 2,\n"
       "  \"lastVerifyResult\": -1,\n  \"successVerifyRatio\": 66\n}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(api_get(c.target), api_framed(c.body)) << c.target;
  // With the total at 0 and the success count still 2, the ratio falls to 0 while
  // successVerifyCounter is still reported as 2.
  http_info.auth_status.totalVerifyCounter = 0;
  EXPECT_EQ(api_get("/api/GetStatus/GetAuthStatus"),
            api_framed("{\n  \"totalVerifyCounter\": 0,\n  \"successVerifyCounter\": 2,\n"
                       "  \"lastVerifyResult\": -1,\n  \"successVerifyRatio\": 0\n}\n"));
}

TEST_F(ApiStatus, VideoSwitchAndBuzzer) {
  const std::string done = api_framed("{\n  \"message\": \"Thành công\"\n}\n");
  EXPECT_EQ(api_get("/api/VideoStreaming/TurnOn"), done);
  // Each endpoint's only side effect is the enable flag; both replies are identical.
  EXPECT_EQ(stream_video[0].enable.load(), 1);
  EXPECT_EQ(api_get("/api/VideoStreaming/TurnOff"), done);
  EXPECT_EQ(stream_video[0].enable.load(), 0);

  // The gpio folder must exist under the test root before init_output_gpio, whose line value files
  // are read back here.
  creat_folder(root_("/sys/class/gpio").c_str());
  init_output_gpio();
  auto value = [&](int line) {
    return read_all(root_("/sys/class/gpio/gpio" + std::to_string(line) + "/value"));
  };
  // Buzzer use switched off: refused, outputs untouched.
  for (const char* target : {"/api/Buzzer/TurnOn", "/api/Buzzer/TurnOff"}) {
    EXPECT_EQ(api_get(target),
              api_framed(api_status_message_body(0, "Đã cài đặt không sử dụng còi")))
        << target;
  }
  // Refused requests leave both buzzer lines without a '1'.
  EXPECT_EQ(value(GPIO_BUZZER_A).find('1'), std::string::npos);
  EXPECT_EQ(value(GPIO_BUZZER_B).find('1'), std::string::npos);
  // Only buzzerUse "1" unlocks the buzzer endpoints. The replies then carry status 1 and an empty
  // message.
  get_device_config.buzzerUse.set("1");
  EXPECT_EQ(api_get("/api/Buzzer/TurnOn"), api_framed(api_status_message_body(1, "")));
  // Only the first character is compared, since the value file may end in a newline. Both lines
  // switch together.
  EXPECT_EQ(value(GPIO_BUZZER_A).substr(0, 1), "1");
  EXPECT_EQ(value(GPIO_BUZZER_B).substr(0, 1), "1");
  EXPECT_EQ(api_get("/api/Buzzer/TurnOff"), api_framed(api_status_message_body(1, "")));
  EXPECT_EQ(value(GPIO_BUZZER_A).substr(0, 1), "0");
  EXPECT_EQ(value(GPIO_BUZZER_B).substr(0, 1), "0");
}

TEST_F(ApiStatus, SampleTakingPrompts) {
  auto& t = http_info.warning_status.type;
  // The order of this array matches the flag index in the cases: Num 1 to 6 map to sample images 1
  // to 6, and 7 maps to the finish flag.
  std::atomic<int>* flags[] = {&t.get_sample_img_1,     &t.get_sample_img_2, &t.get_sample_img_3,
                               &t.get_sample_img_4,     &t.get_sample_img_5, &t.get_sample_img_6,
                               &t.get_sample_img_finish};
  struct {
    const char* num;
    int status;
    int flag;  // index into flags, -1 none
  } cases[] = {{"1", 1, 0}, {"2", 1, 1},  {"3", 1, 2},  {"4", 1, 3},  {"5", 1, 4}, {"6", 1, 5},
               {"7", 1, 6}, {"12", 1, 0}, {"0", 0, -1}, {"8", 0, -1}, {"", 0, -1}, {"x", 0, -1}};
  for (const auto& c : cases) {
    // All flags are reset per case so that the check below sees only this request's effect.
    for (auto* f : flags) *f = 0;
    EXPECT_EQ(api_get(std::string("/api/Sound/Notification?Num=") + c.num),
              api_framed(api_status_body(c.status)))
        << c.num;
    // The check covers all seven flags each time, proving exactly one was raised, or none for a
    // refused number.
    for (int i = 0; i < 7; ++i)
      EXPECT_EQ(flags[i]->load(), i == c.flag ? 1 : 0) << c.num << " " << i;
  }
}

TEST_F(ApiStatus, SmsSendAndReceive) {
  auto& sms = module_4g_info.sms;
  const std::string body = "{\"phoneNumber\": \"+84901234567\", \"message\": \"Xin chào\"}";
  // One pending: refused, nothing changed.
  sms.sendRequest = 1;
  EXPECT_EQ(api_post("/api/Sms/Send", body),
            api_framed(api_status_message_body(0, "Đang xử lý sms trước đó")));
  EXPECT_EQ(api_get("/api/Sms/Receive"), api_framed(api_status_message_body(0, "Đang xử lý sms")));
  // The refused Send did not store the phone number from its body.
  EXPECT_TRUE(sms.phoneNumber.empty());
  sms.sendRequest = 0;

  // The modem thread sends it.
  std::atomic<bool> stop{false};
  // This thread stands in for the modem. When it sees request 1, it marks the request 2 with
  // result 1, and the Send call turns that into a success reply.
  std::thread modem([&] {
    while (!stop) {
      if (sms.sendRequest == 1) {
        sms.sendRequest = 2;
        sms.sendResult = 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  EXPECT_EQ(api_post("/api/Sms/Send", body),
            api_framed(api_status_message_body(1, "Gửi sms thành công")));
  // The thread is stopped only after Send has returned, so it is still polling during the whole
  // wait.
  stop = true;
  modem.join();
  // On acceptance, the number and text from the JSON body are stored in the sms record.
  EXPECT_EQ(sms.phoneNumber.str(), "+84901234567");
  EXPECT_EQ(sms.message.str(), "Xin chào");
  // sendRequest is cleared before Receive, which is refused while a message is pending.
  sms.sendRequest = 0;
  EXPECT_EQ(api_get("/api/Sms/Receive"), api_framed(api_status_message_body(1, "Xin chào")));

  // No modem: 15 one-second waits on the stepped clock, then the failure. A body
  // without members keeps the previous texts.
  qor_clock_sim_manual(true);
  std::string reply;
  // The call runs on its own thread because it sleeps on the stepped clock and would never return
  // here.
  std::thread api([&] { reply = api_post("/api/Sms/Send", "not json"); });
  for (int i = 0; i < 15; ++i) {
    // qor_clock_sim_wait_idle(1) waits until the sleeper is blocked on the stepped clock. Only
    // then is the clock advanced 1000 ms, so each of the 15 waits is used up in turn.
    ASSERT_TRUE(qor_clock_sim_wait_idle(1)) << i;
    qor_clock_sim_advance(1000);
  }
  api.join();
  EXPECT_EQ(reply, api_framed(api_status_message_body(0, "Gửi sms thất bại")));
  // After the failure the request stays at 1, still pending, which is why a following Send would
  // be refused.
  EXPECT_EQ(sms.sendRequest.load(), 1);
  // A body that is not JSON has no members, so the number from the earlier send is kept.
  EXPECT_EQ(sms.phoneNumber.str(), "+84901234567");
}

TEST_F(ApiStatus, DisplayUnitLogLines) {
  const std::string ssd = root_("/var/log_ssd.txt");
  // The content is written to log_ssd.txt, and a separate note about it goes to log_main.txt.
  EXPECT_EQ(api_post("/api/Log/DOD", "{\"content\": \"Màn hình: mở phiên\\n\"}"),
            api_framed(api_status_message_body(1, "Ghi log thành công")));
  std::string text = read_all(ssd);
  EXPECT_NE(text.find("Màn hình: mở phiên\n"), std::string::npos) << text;
  EXPECT_EQ(text[0], '[');  // time-stamped
  EXPECT_NE(read_all(root_("/var/log_main.txt")).find("Ghi log của DOD\n"), std::string::npos);
  // An empty content, a number instead of text, a missing member, unparsable text and an empty
  // body are each refused.
  for (const char* body : {"{\"content\": \"\"}", "{\"content\": 5}", "{}", "garbage", ""}) {
    EXPECT_EQ(api_post("/api/Log/DOD", body),
              api_framed(api_status_message_body(0, "Ghi log thất bại")))
        << body;
  }
  // The refused posts appended nothing to the display log.
  EXPECT_EQ(read_all(ssd), text);

  // Line feeds, escape codes and a long text: still one stamped line, escaped and cut.
  std::remove(ssd.c_str());
  // The content carries a JSON-escaped line feed followed by a look-alike timestamp, a carriage
  // return, an escape code, a tab and a backslash.
  const std::string forged =
      "{\"content\": \"a\\n[2025-01-01 00:00:00][0001] forged\\r\\u001b[31mred\\tb\\\\c\\n\"}";
  EXPECT_EQ(api_post("/api/Log/DOD", forged),
            api_framed(api_status_message_body(1, "Ghi log thành công")));
  text = read_all(ssd);
  // Each control character is written as visible escape text: a backslash and n, \x1B, a backslash
  // and t, and a doubled backslash. The only real line feed ends the line.
  EXPECT_NE(text.find("] a\\n[2025-01-01 00:00:00][0001] forged\\r\\x1B[31mred\\tb\\\\c\n"),
            std::string::npos)
      << text;
  // With exactly one line feed, the look-alike timestamp cannot start a log line of its own.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  std::remove(ssd.c_str());
  EXPECT_EQ(api_post("/api/Log/DOD", "{\"content\": \"" + std::string(60000, 'x') + "\"}"),
            api_framed(api_status_message_body(1, "Ghi log thành công")));
  text = read_all(ssd);
  EXPECT_LT(text.size(), 4000u);
  // A 60000-character text is cut to under 4000 bytes and marked by "..." before the final line
  // feed.
  EXPECT_EQ(text.substr(text.size() - 5), "x...\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

}  // namespace
