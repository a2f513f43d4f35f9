// Device API endpoints that reach the backend or the network: user and
// missing-data pass-throughs, device information, firmware checks, uploads and
// the picture download. Against sim/backend.py on a free port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <dirent.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-enum-enum-conversion"
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#pragma GCC diagnostic pop

#include "api_test_util.h"
#include "core/convert_data_type.h"
#include "core/file_function.h"
#include "core/folder_function.h"
#include "core/log_storage.h"
#include "core/variable_mdvr.h"
#include "device_api/api_firmware.h"
#include "device_api/api_reply.h"
#include "session/backend_client.h"
#include "sim_backend.h"
#include "test_root.h"

namespace {

// This returns what follows the first blank line of an HTTP reply, or an empty string when there
// is no header end.
std::string body_of(const std::string& reply) {
  size_t p = reply.find("\r\n\r\n");
  return p == std::string::npos ? "" : reply.substr(p + 4);
}

// Answers each connection on a loopback port with one fixed HTTP response.
class canned_http {
 public:
  // The zeroed address leaves port 0, so the kernel picks a free loopback port, which getsockname
  // then reads back. Several instances can run side by side without clashing.
  explicit canned_http(std::string response) : response_(std::move(response)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 4);
    // The thread serves connections one at a time until accept fails. That happens once the
    // destructor shuts the socket down.
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)recv(c, buf, sizeof buf, 0);
        // The whole response is sent, and then the connection is closed, so a client reading to
        // the end sees where the body stops.
        api_send_all(c, response_.data(), response_.size());
        close(c);
      }
    });
  }
  // shutdown wakes the accept blocked in the thread. Without it, join would wait forever.
  ~canned_http() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  // The path is only part of the URL; the server answers any path the same way.
  std::string url(const char* path = "/x.jpg") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // This is sent unchanged, so malformed or lying headers can be served on purpose.
  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The suite shares one sim_ backend process and checks its recorded requests.
class ApiBackendEndpoints : public backend_suite<> {
 protected:
  void SetUp() override {
    // Without the simulated backend, every test here would fail for unrelated reasons, so the test
    // is stopped at once.
    ASSERT_TRUE(sim_->ok()) << "sim/backend.py did not start";
    // The tests count the recorded requests exactly, such as one or two uploads, and rely on this
    // reset to start from none.
    sim_->reset();
    // The serial is the one the backend receives, and "/QOR_SSR105" gives the camera code SSR105
    // used by the version checks.
    std::strcpy(data_config.seri, "QOR0001");
    std::strcpy(data_config.firm_cam, "/QOR_SSR105");
    http_info.check_missdata_session.call_api = 0;
    http_info.check_missdata_session.buffer.clear();
    // UpdateDeviceInfo writes both version fields, so they are cleared before and after each test.
    get_device_config.firmwareVersion.clear();
    get_device_config.SSDFirmwareVersion.clear();
  }
  void TearDown() override {
    std::memset(data_config.seri, 0, sizeof data_config.seri);
    std::memset(data_config.firm_cam, 0, sizeof data_config.firm_cam);
    http_info.check_missdata_session.call_api = 0;
    http_info.check_missdata_session.buffer.clear();
    get_device_config.firmwareVersion.clear();
    get_device_config.SSDFirmwareVersion.clear();
  }

  // Recorded requests to `path`, oldest first (free with cJSON_Delete).
  static cJSON* requests_to(const char* path) {
    cJSON* all = sim_->requests();
    cJSON* out = cJSON_CreateArray();
    cJSON* e = nullptr;
    cJSON_ArrayForEach(e, all) {
      if (str_of(e, "path") == path) cJSON_AddItemToArray(out, cJSON_Duplicate(e, 1));
    }
    cJSON_Delete(all);
    return out;
  }
  static int count(const char* path) {
    cJSON* r = requests_to(path);
    int n = cJSON_GetArraySize(r);
    cJSON_Delete(r);
    return n;
  }

  // This sets the firmware version and release flag that the simulated backend reports.
  void set_version(const char* text, bool available) {
    sim_->control("_sim/model", std::string("{\"version\": {\"version\": \"") + text +
                                    "\", \"status\": " + (available ? "true" : "false") + "}}");
  }

  test_root root_;
};

TEST_F(ApiBackendEndpoints, UserInfoPassesTheBackendTextThrough) {
  char expect[2048] = "";
  // The backend client is called directly to get the exact text the endpoint should pass through
  // unchanged.
  http_get_user_info_from_server("HV001", expect, sizeof expect);
  ASSERT_NE(std::strstr(expect, "Trần Thị Bình"), nullptr) << expect;
  std::string reply = api_get("/api/GetInfo/GetUserInfoFromServer?seri=X&codeOrIdNo=HV001");
  EXPECT_EQ(reply, api_framed(expect));
  cJSON* r = requests_to("api/User/v2024/v1/get_by_idCard");
  cJSON* last = cJSON_GetArrayItem(r, cJSON_GetArraySize(r) - 1);
  const cJSON* js = cJSON_GetObjectItemCaseSensitive(last, "json");
  EXPECT_EQ(str_of(js, "codeOrIdNo"), "HV001");
  // The seri=X in the query is ignored.
  EXPECT_EQ(str_of(js, "seri"), "QOR0001");  // the device's serial, not the request's
  cJSON_Delete(r);
  // Backend down: an empty body.
  sim_->mode("{\"mode\": \"down\"}");
  // A backend that is down yields an empty body with the usual framing, not an error status.
  EXPECT_EQ(api_get("/api/GetInfo/GetUserInfoFromServer?codeOrIdNo=HV001"), api_framed(""));
}

TEST_F(ApiBackendEndpoints, MissingDataRequestStoresTheRequestLineOnly) {
  // The simulated backend is given one gap in the GPS data for session s-77.
  sim_->control("_sim/model",
                "{\"missing\": {\"s-77\": {\"listMissDataGps\": [{\"fromTime\": "
                "\"2025-06-01T08:00:00\", \"toTime\": \"2025-06-01T08:05:00\"}]}}}");
  const std::string line =
      "GET /api/GetInfo/CheckMissDataSession?sessionId=s-77&studentCode=HV001 HTTP/1.1";
  // The request is built by hand, so the request line and headers are exactly known.
  std::string reply = api_handle(line + "\r\nHost: x\r\n\r\n");
  std::string body = body_of(reply);
  EXPECT_NE(body.find("\"listMissDataGps\": [{\"fromTime\": \"2025-06-01T08:00:00\""),
            std::string::npos)
      << body;
  // The backend's JSON is passed through as the reply body unchanged.
  EXPECT_EQ(reply, api_framed(body));
  // Only the request line is stored, without its CRLF or any header.
  EXPECT_EQ(http_info.check_missdata_session.buffer.str(), line);
  // call_api reads 2 once the backend call has been made.
  EXPECT_EQ(http_info.check_missdata_session.call_api.load(), 2);

  // Parameters offered in a header never reach the stored text.
  http_info.check_missdata_session.call_api = 0;
  // The request line has an empty query, and the parameters appear only in a header.
  api_handle(
      "GET /api/GetInfo/CheckMissDataSession? HTTP/1.1\r\n"
      "X-Forward: sessionId=s-evil&studentCode=HV0042&\r\n\r\n");
  std::string stored = http_info.check_missdata_session.buffer.str();
  EXPECT_EQ(stored, "GET /api/GetInfo/CheckMissDataSession? HTTP/1.1");
  EXPECT_EQ(stored.find("s-evil"), std::string::npos);
  cJSON* r = requests_to("api/Session/check-missdata-session");
  cJSON* last = cJSON_GetArrayItem(r, cJSON_GetArraySize(r) - 1);
  // The backend was called with an empty sessionId; the header's values were not used.
  EXPECT_EQ(str_of(cJSON_GetObjectItemCaseSensitive(last, "json"), "sessionId"), "");
  cJSON_Delete(r);

  // A long line is cut to the record's 511 characters.
  std::string long_line =
      "GET /api/GetInfo/CheckMissDataSession?sessionId=" + std::string(600, 'a') + " HTTP/1.1";
  // A request line of about 670 characters is stored cut to its first 511.
  api_handle(long_line + "\r\n\r\n");
  EXPECT_EQ(http_info.check_missdata_session.buffer.str(), long_line.substr(0, 511));
}

TEST_F(ApiBackendEndpoints, DeviceInformationJoinsBothCodes) {
  // The version sent to the backend is the camera code from firm_cam joined with the query's
  // display code: "SSR105" + "SSD45".
  EXPECT_EQ(api_get("/api/Device/UpdateDeviceInfo?SSDVersionCode=SSD45"),
            api_framed(api_status_body(1)));
  cJSON* r = requests_to("api/Device/v2024/updatedeviceinfo");
  ASSERT_EQ(cJSON_GetArraySize(r), 1);
  EXPECT_EQ(
      str_of(cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(r, 0), "json"), "versionAppQor"),
      "SSR105SSD45");
  cJSON_Delete(r);
  EXPECT_EQ(get_device_config.firmwareVersion.str(), "SSR105SSD45");
  EXPECT_EQ(get_device_config.SSDFirmwareVersion.str(), "SSD45");

  // With the backend answering HTML, the reply carries status -1. The display code from the query
  // is still stored.
  sim_->mode("{\"mode\": \"html\"}");
  EXPECT_EQ(api_get("/api/Device/UpdateDeviceInfo?SSDVersionCode=SSD46"),
            api_framed(api_status_body(-1)));
  EXPECT_EQ(get_device_config.SSDFirmwareVersion.str(), "SSD46");
}

// The backend's version text holds a camera part and an optional display part. The RER check
// compares the camera part with the code taken from firm_cam, while DOD compares the display part
// with the VersionCode parameter. "remembered" is what api_firmware_new_code then returns for that
// board. A board of −1 marks a case where that check is skipped.
TEST_F(ApiBackendEndpoints, FirmwareChecks) {
  struct {
    const char* name;
    const char* version;
    bool available;
    const char* firm_cam;
    const char* target;
    int status;
    const char* message;
    int board;
    const char* remembered;
  } cases[] = {
      {"camera up to date", "SSR105SSD45", true, "/QOR_SSR105",
       "/api/Device/FirmwareUpdate?RER?CheckNewVersion", 0, "Không có phiên bản RER mới",
       API_FW_CAMERA, "SSR105"},
      {"camera behind", "SSR105SSD45", true, "/QOR_SSR104",
       "/api/Device/FirmwareUpdate?RER?CheckNewVersion", 1, "Có phiên bản RER mới", API_FW_CAMERA,
       "SSR105"},
      {"not released", "SSR106SSD45", false, "/QOR_SSR105",
       "/api/Device/FirmwareUpdate?RER?CheckNewVersion", 0, "Không có phiên bản RER mới",
       API_FW_CAMERA, "SSR106"},
      {"display behind", "SSR105SSD45", true, "/QOR_SSR105",
       "/api/Device/FirmwareUpdate?DOD?CheckNewVersion&VersionCode=SSD44", 1,
       "Có phiên bản DOD mới", API_FW_DISPLAY, "SSD45"},
      {"display up to date", "SSR105SSD45", true, "/QOR_SSR105",
       "/api/Device/FirmwareUpdate?DOD?CheckNewVersion&VersionCode=SSD45", 0,
       "Không có phiên bản DOD mới", API_FW_DISPLAY, "SSD45"},
      {"no display part", "SSR105", true, "/QOR_SSR105",
       "/api/Device/FirmwareUpdate?DOD?CheckNewVersion&VersionCode=SSD44", 0,
       "Không có phiên bản DOD mới", API_FW_DISPLAY, ""},
      // The other pair of markers: the same codes, remembered as the files are named.
      {"other markers, camera behind", "RER106DOD46", true, "/QOR_SSR105",
       "/api/Device/FirmwareUpdate?RER?CheckNewVersion", 1, "Có phiên bản RER mới", API_FW_CAMERA,
       "SSR106"},
      {"other markers, camera up to date", "RER105DOD46", true, "/QOR_SSR105",
       "/api/Device/FirmwareUpdate?RER?CheckNewVersion", 0, "Không có phiên bản RER mới",
       API_FW_CAMERA, "SSR105"},
      {"other markers, display behind", "RER106DOD46", true, "/QOR_SSR105",
       "/api/Device/FirmwareUpdate?DOD?CheckNewVersion&VersionCode=SSD45", 1,
       "Có phiên bản DOD mới", API_FW_DISPLAY, "SSD46"},
      // A code that could not be a file name is never offered nor remembered.
      {"path in the code", "SSR1/../x", true, "/QOR_SSR105",
       "/api/Device/FirmwareUpdate?RER?CheckNewVersion", 0, "Không có phiên bản RER mới",
       API_FW_CAMERA, ""},
      {"space in the code", "SSR105SSD4 5", true, "/QOR_SSR105",
       "/api/Device/FirmwareUpdate?DOD?CheckNewVersion&VersionCode=SSD44", 0,
       "Không có phiên bản DOD mới", API_FW_DISPLAY, ""},
      // Neither word asks nothing ("Update" itself: test_update_code.cpp).
      {"neither", "SSR105SSD45", true, "/QOR_SSR104", "/api/Device/FirmwareUpdate?DOD?", 0, "", -1,
       nullptr},
  };
  for (const auto& c : cases) {
    set_version(c.version, c.available);
    // Changing firm_cam per case changes the installed camera code, for example SSR104 in "camera
    // behind".
    std::strcpy(data_config.firm_cam, c.firm_cam);
    EXPECT_EQ(api_get(c.target), api_framed(api_status_message_body(c.status, c.message)))
        << c.name;
    // The "neither" case asks no check, so it has no remembered code to compare.
    if (c.board >= 0) {
      char code[16];
      api_firmware_new_code(c.board, code, sizeof code);
      EXPECT_STREQ(code, c.remembered) << c.name;
    }
  }
  // Backend down: no new version.
  sim_->mode("{\"mode\": \"down\"}");
  // With the backend down, the reply is the same status 0 as for an up-to-date camera.
  EXPECT_EQ(api_get("/api/Device/FirmwareUpdate?RER?CheckNewVersion"),
            api_framed(api_status_message_body(0, "Không có phiên bản RER mới")));
}

// The card thread's flush runs only with a valid clock and a usable card.
struct flush_ready {
  // The card thread's flush requires both flags, as stated above. log_storage_reset starts each
  // test with empty storage state.
  flush_ready() {
    info_power.time_updated = 1;
    sd_card[0].flag_sd_card_status = 1;
    log_storage_reset();
  }
  ~flush_ready() {
    info_power.time_updated = 0;
    sd_card[0].flag_sd_card_status = 0;
    // This is cleared too because LogUploadFlushesThroughTheCardThreadsFlush marks a session open.
    http_info.fetch_rider_session.session_created = 0;
    log_storage_reset();
  }
};

TEST_F(ApiBackendEndpoints, LogUploadFlushesFirstAndNeedsBothFiles) {
  flush_ready ready;
  // The day folder is named after the RTC's day of the month, so the test builds the same name the
  // flush uses.
  const int mday = time_rtc.get().tm_mday;
  const std::string day = root_("/customer/storage/log/day" + std::to_string(mday));
  ASSERT_EQ(creat_folder(day.c_str()), 0);
  write_all_text(root_("/var/log_main.txt"), "main line\n");
  write_all_text(root_("/var/log_ssd.txt"), "ssd line\n");
  EXPECT_EQ(api_get("/api/Upload/UploadLogToServer"), api_framed(api_status_body(1)));
  cJSON* r = requests_to("api/Device/v2024/upload_files_log");
  // Two uploads, the main log first and the display log second.
  ASSERT_EQ(cJSON_GetArraySize(r), 2);
  const cJSON* f0 = cJSON_GetObjectItemCaseSensitive(
      cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(r, 0), "form"), "Files");
  const cJSON* f1 = cJSON_GetObjectItemCaseSensitive(
      cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(r, 1), "form"), "Files");
  EXPECT_EQ(str_of(f0, "filename"), "log_main.txt");
  EXPECT_EQ(str_of(f1, "filename"), "log_ssd.txt");
  cJSON_Delete(r);
  // The RAM lines went to the day files once and left RAM.
  EXPECT_EQ(read_all(day + "/log_ssd.txt"), "ssd line\n");
  std::string main_day = read_all(day + "/log_main.txt");
  EXPECT_EQ(main_day.find("main line\n"), 0u);
  // The main line appears exactly once in the day file, so the flush did not write it twice.
  EXPECT_EQ(main_day.find("main line\n", 1), std::string::npos);
  EXPECT_FALSE(exists(root_("/var/log_ssd.txt")));

  // The first upload refused, the second accepted: not a success.
  sim_->mode("{\"mode\": \"status0\", \"path\": \"upload_files_log\", \"count\": 1}");
  EXPECT_EQ(api_get("/api/Upload/UploadLogToServer"), api_framed(api_status_body(0)));
  // Two more uploads were recorded, four in total, so the second file was still sent after the
  // first was refused.
  EXPECT_EQ(count("api/Device/v2024/upload_files_log"), 4);
  // The second refused.
  sim_->reset();
  sim_->mode("{\"mode\": \"html\", \"path\": \"upload_files_log\", \"count\": 2}");
  // This direct call uses one of the two HTML answers, so the endpoint meets the other and reports
  // −1 instead of 0.
  http_upload_files_log((day + "/log_main.txt").c_str());  // uses up one failure
  EXPECT_EQ(api_get("/api/Upload/UploadLogToServer"), api_framed(api_status_body(-1)));
}

TEST_F(ApiBackendEndpoints, LogUploadFlushesThroughTheCardThreadsFlush) {
  flush_ready ready;
  // An open session: the flush also gives the session's log its lines.
  zero_fill(http_info.start_rider_session);
  http_info.start_rider_session.respone.sessionId.set("S-LOG");
  http_info.start_rider_session.respone.loginDate.set("2025-06-01T08:00:00");
  rfid_info.studentCode.set("HV001");
  http_info.fetch_rider_session.session_created = 1;
  const int mday = time_rtc.get().tm_mday;
  const std::string day = root_("/customer/storage/log/day" + std::to_string(mday));
  // The session folder is built from the login date's year, month and day without zero padding,
  // then the student code and session id.
  const std::string session = root_("/customer/storage/qor/2025/6/1/HV001/S-LOG");
  ASSERT_EQ(creat_folder(day.c_str()), 0);
  ASSERT_EQ(creat_folder(session.c_str()), 0);
  write_all_text(root_("/var/log_main.txt"), "main line\n");
  write_all_text(root_("/var/log_ssd.txt"), "ssd line\n");
  EXPECT_EQ(api_get("/api/Upload/UploadLogToServer"), api_framed(api_status_body(1)));
  // The session's log file is named from the student code and session id, and gets the main lines
  // first, then the display lines.
  const std::string kept = read_all(session + "/HV001_S-LOG.txt");
  EXPECT_EQ(kept.find("main line\n"), 0u) << kept;
  EXPECT_NE(kept.find("ssd line\n"), std::string::npos) << kept;
  zero_fill(http_info.start_rider_session);
  rfid_info.studentCode.clear();
}

TEST_F(ApiBackendEndpoints, LogUploadSendsTheDayFilesThatExist) {
  flush_ready ready;
  const int mday = time_rtc.get().tm_mday;
  const std::string day = root_("/customer/storage/log/day" + std::to_string(mday));
  ASSERT_EQ(creat_folder(day.c_str()), 0);
  // Files left by earlier tests in the same day folder are removed, so only what this test writes
  // can be sent.
  unlink((day + "/log_main.txt").c_str());
  unlink((day + "/log_ssd.txt").c_str());
  unlink(root_("/var/log_ssd.txt").c_str());
  // Only the application log: it goes whole, alone.
  write_all_text(root_("/var/log_main.txt"), "main line\n");
  EXPECT_EQ(api_get("/api/Upload/UploadLogToServer"), api_framed(api_status_body(1)));
  cJSON* r = requests_to("api/Device/v2024/upload_files_log");
  // With the display log missing, exactly one upload is made, for the main log.
  ASSERT_EQ(cJSON_GetArraySize(r), 1);
  const cJSON* f0 = cJSON_GetObjectItemCaseSensitive(
      cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(r, 0), "form"), "Files");
  EXPECT_EQ(str_of(f0, "filename"), "log_main.txt");
  cJSON_Delete(r);
  // A file that is not there is never sent as a cut form.
  sim_->reset();
  // A missing file returns −1 before any request is made.
  EXPECT_EQ(http_upload_files_log((day + "/log_ssd.txt").c_str()), -1);
  EXPECT_EQ(count("api/Device/v2024/upload_files_log"), 0);
}

TEST_F(ApiBackendEndpoints, ReportAndSessionLogUploads) {
  const std::string folder = root_("/customer/storage/qor/2025/6/1/HV001/s-1");
  ASSERT_EQ(creat_folder(folder.c_str()), 0);
  // The .csv file is the report and the .txt file is the session log; each endpoint sends its own
  // file from the same folder.
  write_all_text(folder + "/HV001_s-1.csv", "report");
  write_all_text(folder + "/HV001_s-1.txt", "log");
  const char* q = "year=2025&month=6&day=1&userCode=HV001&sessionId=s-1";
  EXPECT_EQ(
      api_get(std::string("/api/Upload/UploadReportToServer?") + q),
      api_framed(api_status_message_body(1, "Đẩy báo cáo phiên học s-1 lên server thành công")));
  EXPECT_EQ(api_get(std::string("/api/Upload/UploadSessionLogToServer?") + q),
            api_framed(api_status_message_body(1, "Đẩy log phiên học s-1 lên server thành công")));
  cJSON* r = requests_to("api/Device/v2024/upload_files_log");
  ASSERT_EQ(cJSON_GetArraySize(r), 2);
  // The first recorded upload is the report, the second the session log.
  EXPECT_EQ(str_of(cJSON_GetObjectItemCaseSensitive(
                       cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(r, 0), "form"), "Files"),
                   "filename"),
            "HV001_s-1.csv");
  cJSON_Delete(r);
  // Leading zeros name the same folder (folders are not zero-padded).
  EXPECT_EQ(
      api_get("/api/Upload/UploadReportToServer?year=2025&month=06&day=01&userCode=HV001&"
              "sessionId=s-1"),
      api_framed(api_status_message_body(1, "Đẩy báo cáo phiên học s-1 lên server thành công")));
  // Backend refuses.
  sim_->mode("{\"mode\": \"status0\"}");
  EXPECT_EQ(api_get(std::string("/api/Upload/UploadSessionLogToServer?") + q),
            api_framed(api_status_message_body(0, "Đẩy log phiên học s-1 lên server thất bại")));
  sim_->reset();

  // Only a date in range and codes that may name a folder build a path: the rest
  // is refused without a request.
  const char* refused[] = {
      "year=2025&month=6&day=1&userCode=..&sessionId=s-1",
      "year=2025&month=6&day=1&userCode=HV001&sessionId=../../../etc",
      "year=2025&month=6&day=1&userCode=HV001&sessionId=",
      "year=2025&month=6&day=1&userCode=a/b&sessionId=s-1",
      "year=2025&month=13&day=1&userCode=HV001&sessionId=s-1",
      "year=2025&month=0&day=1&userCode=HV001&sessionId=s-1",
      "year=2025&month=6&day=32&userCode=HV001&sessionId=s-1",
      "year=..&month=6&day=1&userCode=HV001&sessionId=s-1",
      "year=1999&month=6&day=1&userCode=HV001&sessionId=s-1",
      "month=6&day=1&userCode=HV001&sessionId=s-1",
  };
  for (const char* params : refused) {
    std::string sid;
    char v[64] = "";
    // The expected reply repeats whatever sessionId the query holds, even a refused one. " HTTP"
    // is appended because get_api_param_value is handed a request line here.
    if (get_api_param_value((std::string(params) + " HTTP").c_str(), "sessionId", v, sizeof v))
      sid = v;
    EXPECT_EQ(api_get(std::string("/api/Upload/UploadReportToServer?") + params),
              api_framed(api_status_message_body(
                  0, "Đẩy báo cáo phiên học " + sid + " lên server thất bại")))
        << params;
  }
  // None of the refused queries reached the backend.
  EXPECT_EQ(count("api/Device/v2024/upload_files_log"), 0);
}

TEST_F(ApiBackendEndpoints, PictureDownload) {
  // A download file left in /tmp, or "".
  auto tmp_left = [&] {
    std::string found;
    if (DIR* d = opendir(root_("/tmp").c_str())) {
      while (dirent* e = readdir(d))
        if (std::strncmp(e->d_name, "DownloadImageFromServer", 23) == 0) found = e->d_name;
      closedir(d);
    }
    return found;
  };
  // A picture over http: sent as the file reply, nothing left behind.
  const std::string pic_url = sim_->url() + "api/Resource/v2024/get_link_image/img-HV001-1";
  std::string reply =
      api_post("/api/Download/DownloadImageFromServer", "{\"url\": \"" + pic_url + "\"}");
  // A picture is sent back as the status line, a blank line and the raw bytes, without the JSON
  // framing.
  ASSERT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n\r\n", 0), 0u) << reply.substr(0, 200);
  std::string jpeg = reply.substr(std::strlen("HTTP/1.1 200 OK\r\n\r\n"));
  ASSERT_GT(jpeg.size(), 100u);
  // A body starting with 0xFF 0xD8, the JPEG start marker, shows the bytes are a JPEG and not an
  // error text.
  EXPECT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[1]), 0xD8);
  EXPECT_EQ(tmp_left(), "");

  // A picture on this machine, reachable by file:// only.
  const std::string local = root_("/customer/Desktop/face.jpg");
  write_all_text(local, jpeg);
  canned_http to_file("HTTP/1.1 302 Found\r\nLocation: file://" + local +
                      "\r\nContent-Length: 0\r\n\r\n");
  canned_http html(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\n\r\n"
      "<html></html>");
  // The body claims 20000000 bytes and then sends the JPEG plus 1 MiB of zeros, to hit the size
  // cap.
  std::string huge_head = "HTTP/1.1 200 OK\r\nContent-Length: 20000000\r\n\r\n";
  canned_http huge(huge_head + jpeg + std::string(1 << 20, '\0'));
  // A few KB that claim 16 megapixels: refused from the header, never decoded.
  std::vector<uchar> big_png;
  // A blank 4000×4000 image is 16,000,000 pixels but compresses to under 200000 bytes. The refusal
  // must come from the header's dimensions, not the download size.
  ASSERT_TRUE(cv::imencode(".png", cv::Mat(4000, 4000, CV_8UC1, cv::Scalar(0)), big_png));
  ASSERT_LT(big_png.size(), 200000u);
  canned_http too_many_pixels("HTTP/1.1 200 OK\r\nContent-Length: " +
                              std::to_string(big_png.size()) + "\r\n\r\n" +
                              std::string(big_png.begin(), big_png.end()));
  // The body is a valid JPEG, so only the 404 status can cause the refusal.
  canned_http not_found("HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(jpeg.size()) +
                        "\r\n\r\n" + jpeg);
  struct {
    const char* name;
    std::string body;
  } refused[] = {
      {"file scheme", "{\"url\": \"file://" + local + "\"}"},
      {"redirect to file", "{\"url\": \"" + to_file.url() + "\"}"},
      {"other scheme", "{\"url\": \"ftp://127.0.0.1/x.jpg\"}"},
      {"not a picture", "{\"url\": \"" + html.url() + "\"}"},
      {"over the size cap", "{\"url\": \"" + huge.url() + "\"}"},
      {"over the pixel bound", "{\"url\": \"" + too_many_pixels.url() + "\"}"},
      {"error status", "{\"url\": \"" + not_found.url() + "\"}"},
      {"empty url", "{\"url\": \"\"}"},
      {"url not text", "{\"url\": 7}"},
      {"no body", ""},
  };
  // Every refusal gets the same reply and leaves no download file behind in /tmp.
  for (const auto& c : refused) {
    EXPECT_EQ(api_post("/api/Download/DownloadImageFromServer", c.body),
              api_framed(api_status_message_body(0, "Không tồn tại ảnh này")))
        << c.name;
    EXPECT_EQ(tmp_left(), "") << c.name;
  }
}

}  // namespace
