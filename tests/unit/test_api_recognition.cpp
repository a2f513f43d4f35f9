// Device API recognition endpoints: face status, verification picture, sample
// photos (take, show, upload, show from the backend, remove) and the card write.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-enum-enum-conversion"
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#pragma GCC diagnostic pop

#include "core/folder_function.h"
#include "core/mdvr_debug.h"
#include "core/variable_mdvr.h"
#include "device_api/http_api_device.h"
#include "identity/face_process.h"
#include "media/snapshot.h"
#include "qor_clock_sim.h"
#include "session/backend_client.h"
#include "sim_backend.h"
#include "test_root.h"

namespace {

// Serial that RecognitionUpload::SetUp copies into data_config.seri; the upload test expects it
// back both as the Seri form field and in the stored request.
const char kSeri[] = "QOR2-SIM-000000000001";
// Start of a file reply: a bare status line and a blank line, with no headers in between. JSON
// replies put headers there, so they never match. picture_of strips this prefix before decoding.
const char kFileHead[] = "HTTP/1.1 200 OK\r\n\r\n";

// Expected reply for a JSON body. Content-Length counts bytes, so UTF-8 messages count by byte,
// not by character. For example, status_body(1) is 18 bytes, giving "Content-Length: 18".
std::string framed(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Body in the server's own layout (two-space indent, trailing newline), since replies are compared
// byte for byte.
std::string status_body(int status) {
  return "{\n  \"status\": " + std::to_string(status) + "\n}\n";
}

// The message is inserted as it stands, so an escaped newline must be written as "\\n" in the
// expected text, as the card-write cases do.
std::string status_message(int status, const std::string& message) {
  return "{\n  \"status\": " + std::to_string(status) + ",\n  \"message\": \"" + message +
         "\"\n}\n";
}

// Serves one request through the server's handler; what the peer received.
std::string handle(const std::string& request) {
  // sv[0] goes to handleRequest as the client socket, and sv[1] is read here as the peer.
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return "<socketpair>";
  std::string got;
  // The reply is drained while the handler writes, so a reply larger than the socket buffer cannot
  // stall it. The join below returns only once a read on sv[1] sees end of stream or an error, and
  // this code closes only sv[1].
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = read(sv[1], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  // handleRequest takes a writable, NUL-terminated buffer; this copy supplies one and leaves the
  // caller's string untouched.
  std::vector<char> text(request.begin(), request.end());
  text.push_back('\0');
  handleRequest(sv[0], text.data());
  reader.join();
  close(sv[1]);
  return got;
}

// path_and_query has no leading slash; it is added here, inside a minimal HTTP/1.1 GET.
std::string get(const std::string& path_and_query) {
  return handle("GET /" + path_and_query + " HTTP/1.1\r\nHost: 192.168.113.20:8080\r\n\r\n");
}

// The same on another thread, for endpoints that wait on the stepped clock.
std::future<std::string> get_async(const std::string& path_and_query) {
  // The path is captured by value because the future can outlive the caller's string.
  // std::launch::async forces a separate thread, so the test thread can step the simulated clock
  // while the handler sleeps.
  return std::async(std::launch::async, [path_and_query] { return get(path_and_query); });
}

// The picture of a file reply, decoded (empty when the reply is not one).
cv::Mat picture_of(const std::string& reply) {
  const std::string head = kFileHead;
  // Any reply that is not a file reply gives an empty Mat, as does an undecodable body, since
  // imdecode returns empty then. Tests check this with ASSERT_FALSE(got.empty()).
  if (reply.compare(0, head.size(), head) != 0) return {};
  std::vector<uchar> jpg(reply.begin() + static_cast<long>(head.size()), reply.end());
  return cv::imdecode(jpg, cv::IMREAD_COLOR);
}

void write_picture(const std::string& path, const cv::Scalar& bgr) {
  // Creates everything before the last '/', then writes a single-colour 80x60 BGR image. The
  // ASSERT ends only this helper, not the calling test.
  creat_folder(path.substr(0, path.rfind('/')).c_str());
  cv::Mat img(60, 80, CV_8UC3, bgr);
  ASSERT_TRUE(cv::imwrite(path, img)) << path;
}

// A plain snapshot stand-in: leaves a small JPEG in snap.jpg.
int fake_snap(int, int mode) {
  // Answers only normal snapshots. It returns the file size, or 0 for other modes or when stat
  // fails. The failing-engine case shows the engine reports failure when the result is 0.
  if (mode != SNAP_MODE_NORMAL) return 0;
  write_picture(qor_path(SNAP_FILE), cv::Scalar(0, 200, 0));
  struct stat st;
  return stat(qor_path(SNAP_FILE).c_str(), &st) == 0 ? static_cast<int>(st.st_size) : 0;
}

// Snapshot that never yields a picture.
int no_snap(int, int) {
  return 0;
}

// Clears every shared field these tests set or read, so leftovers such as take_sample.status = 1
// cannot make a later test pass.
void reset_recognition_state() {
  auto& fs = http_info.face_recog_status;
  fs.faceDetectionStatus = false;
  fs.faceRecognitionStatus = false;
  fs.snap = 0;
  auto& u = http_info.upload_recog_avatar;
  u.request.UserCode.clear();
  u.request.ImageNum.clear();
  u.respone.status = 0;
  u.respone.message.clear();
  u.take_sample.takeCmd = 0;
  u.take_sample.imageNum = 0;
  u.take_sample.status = 0;
  rfid_info.writeRequest = 0;
  rfid_info.writeData.clear();
  rfid_info.readData.clear();
}

class RecognitionApi : public ::testing::Test {
 protected:
  // State is reset both before and after each test.
  void SetUp() override { reset_recognition_state(); }
  void TearDown() override {
    // Manual clock mode is switched off first, so a test that stopped mid-step does not leave
    // later tests on a frozen clock.
    qor_clock_sim_manual(false);
    reset_recognition_state();
  }
  test_root root_;
};

// ---- 17: face status --------------------------------------------------------------

TEST_F(RecognitionApi, FaceStatusBodiesAndTheSnapshotRequest) {
  // Three of the four flag combinations. Each request must also set snap to 1, which is why snap
  // is cleared before every case.
  struct {
    bool detected, recognised;
    const char* body;
  } cases[] = {
      {false, false,
       "{\n  \"status\": 1,\n  \"faceDetectionStatus\": false,\n  \"faceRecognitionStatus\": "
       "false\n}\n"},
      {true, false,
       "{\n  \"status\": 1,\n  \"faceDetectionStatus\": true,\n  \"faceRecognitionStatus\": "
       "false\n}\n"},
      {true, true,
       "{\n  \"status\": 1,\n  \"faceDetectionStatus\": true,\n  \"faceRecognitionStatus\": "
       "true\n}\n"},
  };
  for (const auto& c : cases) {
    http_info.face_recog_status.faceDetectionStatus = c.detected;
    http_info.face_recog_status.faceRecognitionStatus = c.recognised;
    http_info.face_recog_status.snap = 0;
    EXPECT_EQ(get("api/faceRecognition/GetStatus"), framed(c.body));
    EXPECT_EQ(http_info.face_recog_status.snap.load(), 1);
  }
  // Every request line goes into the main log.
  EXPECT_NE(read_all(root_(LOG_MAIN_PATH))
                .find("Gọi API của thiết bị: GET /api/faceRecognition/GetStatus HTTP/1.1"),
            std::string::npos);
}

// ---- 27: last verification picture ------------------------------------------------------

TEST_F(RecognitionApi, LastVerificationPictureFromTmpThenTheSessionCopy) {
  // First no picture exists, then only the session copy, then /tmp/auth.jpg as well; each found
  // picture is resized to the requested width and height.
  const std::string q = "api/Recognition/GetLastAuthImage?width=40&height=30";
  EXPECT_EQ(get(q), framed(status_message(0, "Không tồn tại ảnh này")));

  write_picture(root_("/customer/Desktop/qor/current_session/auth.jpg"), cv::Scalar(255, 0, 0));
  cv::Mat got = picture_of(get(q));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.cols, 40);
  EXPECT_EQ(got.rows, 30);
  // Mats are BGR, so channel 0 is blue. The sample is taken at the centre (row 15, column 20) of
  // the 40x30 result.
  EXPECT_GT(got.at<cv::Vec3b>(15, 20)[0], 200);  // blue: the session copy

  write_picture(root_("/tmp/auth.jpg"), cv::Scalar(0, 0, 255));
  got = picture_of(get(q));
  ASSERT_FALSE(got.empty());
  EXPECT_GT(got.at<cv::Vec3b>(15, 20)[2], 200);  // red: /tmp/auth.jpg wins

  // The refusal message names the requested size.
  EXPECT_EQ(get("api/Recognition/GetLastAuthImage?width=1281&height=30"),
            framed(status_message(0, "Không hỗ trợ độ phân giải 1281x30")));
}

// ---- 29: take a sample ------------------------------------------------------------------

TEST_F(RecognitionApi, TakeSampleWaitsTwoSecondsForTheEngine) {
  // wait_idle(1) returns once the handler sleeps on the simulated clock; by then it has set the
  // command fields checked below.
  qor_clock_sim_manual(true);
  auto reply = get_async("api/Recognition/TakeSampleAvatar?ID=HV001&ImageNum=3");
  ASSERT_TRUE(qor_clock_sim_wait_idle(1));
  auto& ts = http_info.upload_recog_avatar.take_sample;
  EXPECT_EQ(ts.takeCmd.load(), 1);
  EXPECT_EQ(ts.imageNum.load(), 3);
  EXPECT_EQ(http_info.upload_recog_avatar.request.UserCode.str(), "HV001");
  EXPECT_EQ(http_info.upload_recog_avatar.request.ImageNum.str(), "3");
  // With fake_snap the engine leaves snap.jpg, and the sample ends up at /tmp/HV001/3.jpg.
  face_take_sample(0, fake_snap);  // the engine's turn
  // At 1999 ms the reply is not ready yet; the last millisecond releases it, so the wait is
  // exactly 2000 ms.
  qor_clock_sim_advance(1999);
  EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  qor_clock_sim_advance(1);
  EXPECT_EQ(reply.get(), framed(status_body(1)));
  EXPECT_TRUE(exists(root_("/tmp/HV001/3.jpg")));
}

TEST_F(RecognitionApi, TakeSampleStatusIsResetBeforeTheCommand) {
  auto& ts = http_info.upload_recog_avatar.take_sample;
  qor_clock_sim_manual(true);

  // A silent engine: the earlier success must not be reported again.
  ts.status = 1;
  // status is preset to 1. A reply of 0 with no engine run shows the handler clears status before
  // raising the command.
  auto reply = get_async("api/Recognition/TakeSampleAvatar?ID=HV001&ImageNum=2");
  ASSERT_TRUE(qor_clock_sim_wait_idle(1));
  qor_clock_sim_advance(2000);
  EXPECT_EQ(reply.get(), framed(status_body(0)));

  // An engine that fails.
  ts.status = 1;
  reply = get_async("api/Recognition/TakeSampleAvatar?ID=HV001&ImageNum=2");
  ASSERT_TRUE(qor_clock_sim_wait_idle(1));
  // The engine runs, but no_snap gives no picture, so status stays 0.
  face_take_sample(0, no_snap);
  qor_clock_sim_advance(2000);
  EXPECT_EQ(reply.get(), framed(status_body(0)));
}

TEST_F(RecognitionApi, TakeSampleWithoutACommandStillAnswersAfterTwoSeconds) {
  auto& ts = http_info.upload_recog_avatar.take_sample;
  qor_clock_sim_manual(true);
  // Each query is refused before any command: ID or ImageNum missing, numbers 0, 7 or -1,
  // non-digits, empty values, or IDs carrying path characters.
  for (const char* q : {"ID=HV001", "ImageNum=2", "ID=HV001&ImageNum=0", "ID=HV001&ImageNum=7",
                        "ID=HV001&ImageNum=-1", "ID=HV001&ImageNum=2x", "ID=HV001&ImageNum=",
                        "ID=../x&ImageNum=2", "ID=a/b&ImageNum=2", "ID=&ImageNum=2"}) {
    // A leftover success is planted so that a leak into the reply would show.
    ts.status = 1;
    auto reply = get_async(std::string("api/Recognition/TakeSampleAvatar?") + q);
    ASSERT_TRUE(qor_clock_sim_wait_idle(1)) << q;
    EXPECT_EQ(ts.takeCmd.load(), 0) << q;  // no command goes out
    qor_clock_sim_advance(1999);
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << q;
    qor_clock_sim_advance(1);
    EXPECT_EQ(reply.get(), framed(status_body(0))) << q;
    EXPECT_EQ(ts.takeCmd.load(), 0) << q;
  }
}

// ---- 30: upload the six samples --------------------------------------------------------

class RecognitionUpload : public backend_suite<RecognitionApi> {
 protected:
  void SetUp() override {
    RecognitionApi::SetUp();
    ASSERT_TRUE(sim_->ok()) << "sim/backend.py did not start";
    sim_->reset();
    std::snprintf(data_config.seri, sizeof data_config.seri, "%s", kSeri);
  }

  // The recorded requests to `path`, in order (free with cJSON_Delete).
  static std::vector<cJSON*> requests_to(const char* path) {
    // Matching entries are deep-copied (recurse = 1) because the whole array is freed before
    // returning; the caller owns each copy.
    std::vector<cJSON*> out;
    cJSON* all = sim_->requests();
    cJSON* e = nullptr;
    cJSON_ArrayForEach(e, all) {
      if (str_of(e, "path") == path) out.push_back(cJSON_Duplicate(e, 1));
    }
    cJSON_Delete(all);
    return out;
  }
  static int count(const char* path) {
    // The copies are freed at once; only their number is kept.
    auto v = requests_to(path);
    for (cJSON* e : v) cJSON_Delete(e);
    return static_cast<int>(v.size());
  }
  // The highest sample number uploaded (0 for none). libcurl sends a request
  // again once when a kept-open connection was closed unanswered, so the
  // stand-in may see one upload twice.
  static int last_sample_uploaded() {
    // A filename of "3.jpg" gives 3, because atoi stops at the '.'. Taking the maximum means a
    // repeated upload does not inflate the result, and no uploads gives 0.
    int last = 0;
    for (cJSON* e : requests_to(API_UPDATE_AVATAR)) {
      const cJSON* files =
          cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(e, "form"), "Files");
      last = std::max(last, std::atoi(str_of(files, "filename").c_str()));
      cJSON_Delete(e);
    }
    return last;
  }

  void six_samples(const char* id) {
    // Writes /tmp/<id>/1.jpg to 6.jpg with blue values 10 to 60, so each sample differs.
    for (int n = 1; n <= 6; ++n)
      write_picture(root_(std::string("/tmp/") + id + "/" + std::to_string(n) + ".jpg"),
                    cv::Scalar(10 * n, 0, 0));
  }
};

TEST_F(RecognitionUpload, SixSamplesWithTheirFields) {
  six_samples("HV001");
  EXPECT_EQ(get("api/Recognition/UploadSampleAvatar?ID=HV001"),
            framed(status_message(1, "Cập nhật ảnh mẫu thành công")));
  auto reqs = requests_to(API_UPDATE_AVATAR);
  // Exactly six uploads, with filenames in order 1.jpg to 6.jpg.
  ASSERT_EQ(reqs.size(), 6u);  // no seventh upload
  for (size_t i = 0; i < reqs.size(); ++i) {
    const cJSON* form = cJSON_GetObjectItemCaseSensitive(reqs[i], "form");
    EXPECT_EQ(str_of(reqs[i], "method"), "POST");
    EXPECT_EQ(str_of(cJSON_GetObjectItemCaseSensitive(form, "Files"), "filename"),
              std::to_string(i + 1) + ".jpg");
    EXPECT_EQ(str_of(form, "Seri"), kSeri);
    EXPECT_EQ(str_of(form, "UserCode"), "HV001");
    EXPECT_EQ(str_of(form, "Replace"), "false");
    EXPECT_EQ(str_of(form, "Confidence"), "string");
    EXPECT_EQ(str_of(form, "Username"), "string");
    // Expected literally as the handler sends it.
    EXPECT_EQ(str_of(form, "CurrentUserId"), "0db38a91-6199-8373-a9ea-1b542e31dbc5");
    cJSON_Delete(reqs[i]);
  }
  const auto& q = http_info.upload_recog_avatar.request;
  EXPECT_EQ(q.Seri.str(), kSeri);
  EXPECT_EQ(q.UserCode.str(), "HV001");
  EXPECT_EQ(q.Confidence.str(), "string");
  // One log line per sample, carrying the backend's JSON reply.
  const std::string log = read_all(root_(LOG_MAIN_PATH));
  for (int n = 1; n <= 6; ++n)
    EXPECT_NE(log.find("Upload ảnh mẫu thứ " + std::to_string(n) +
                       " của HV001: {\"status\": 1, \"message\": \"Cập nhật ảnh mẫu thành công\"}"),
              std::string::npos)
        << n;
}

TEST_F(RecognitionUpload, StopsAtTheFirstFailureAndAlwaysAnswers) {
  // uploads is the highest sample number sent. For example, "sample 3 missing" stops after 1 and
  // 2, while "sample 3 refused" sends 3 and stops at its reply.
  struct {
    const char* name;
    const char* id;
    const char* prepare;  // "missing3", "empty3", or a backend mode
    int uploads;          // the last sample number sent
    std::string body;
  } cases[] = {
      {"sample 3 missing", "HV001", "missing3", 2,
       status_message(0, "Không có ảnh mẫu thứ 3 trên thiết bị")},
      {"sample 3 refused", "HV001", "empty3", 3, status_message(0, "Không có ảnh")},
      {"backend down", "HV001", "down", 1, status_message(0, MSG_SERVER_NO_ANSWER)},
      {"error page", "HV001", "html", 1, status_message(0, MSG_SERVER_NO_ANSWER)},
      {"status 0", "HV001", "status0", 1, status_message(0, "Lỗi máy chủ")},
      {"status as text", "HV001", "status_string", 1,
       status_message(0, "Cập nhật ảnh mẫu thành công")},
      {"unknown person", "HV999", "", 1, status_message(0, "Không tìm thấy người dùng")},
      {"no ID", "", "", 0, status_message(0, "Không có ảnh mẫu thứ 1 trên thiết bị")},
      {"path in ID", "../HV001", "", 0, status_message(0, "Không có ảnh mẫu thứ 1 trên thiết bị")},
  };
  // HV999 also gets samples, so the unknown-person case reaches the backend instead of stopping on
  // a missing file.
  six_samples("HV001");
  six_samples("HV999");
  for (const auto& c : cases) {
    sim_->reset();
    // HV001 is rewritten each pass because the missing3 and empty3 cases damage sample 3.
    six_samples("HV001");
    const std::string third = root_("/tmp/HV001/3.jpg");
    const std::string prep = c.prepare;
    // missing3 deletes the file, and empty3 leaves a zero-byte file; any other non-empty value is
    // sent as a backend mode.
    if (prep == "missing3") std::remove(third.c_str());
    if (prep == "empty3") write_all_text(third, "");
    if (prep != "" && prep != "missing3" && prep != "empty3")
      sim_->mode("{\"mode\": \"" + prep + "\"}");
    EXPECT_EQ(get(std::string("api/Recognition/UploadSampleAvatar?ID=") + c.id), framed(c.body))
        << c.name;
    sim_->mode("{\"mode\": \"ok\"}");
    EXPECT_EQ(last_sample_uploaded(), c.uploads) << c.name;
  }
}

// ---- 31: a sample just taken ------------------------------------------------------------

TEST_F(RecognitionApi, SampleJustTaken) {
  write_picture(root_("/tmp/HV001/4.jpg"), cv::Scalar(0, 0, 255));
  // Sample 4 is red. The reply is resized to 32x24, and the centre pixel (row 12, column 16) is
  // checked on the red channel.
  cv::Mat got = picture_of(
      get("api/Recognition/GetSampleAvatarJustTake?ID=HV001&ImageNum=4&width=32&height=24"));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.cols, 32);
  EXPECT_EQ(got.rows, 24);
  EXPECT_GT(got.at<cv::Vec3b>(12, 16)[2], 200);

  // Without ID or ImageNum the body is empty (Content-Length 0). Absent numbers, out-of-range
  // numbers and path-like IDs give the not-found message, and height 0 gives the size refusal.
  struct {
    const char* query;
    std::string body;
  } cases[] = {
      {"ImageNum=4&width=32&height=24", ""},  // no ID: empty body
      {"ID=HV001&width=32&height=24", ""},
      {"ID=HV001&ImageNum=5&width=32&height=24", status_message(0, "Không tồn tại ảnh này")},
      {"ID=HV001&ImageNum=7&width=32&height=24", status_message(0, "Không tồn tại ảnh này")},
      {"ID=HV001&ImageNum=0&width=32&height=24", status_message(0, "Không tồn tại ảnh này")},
      {"ID=..&ImageNum=4&width=32&height=24", status_message(0, "Không tồn tại ảnh này")},
      {"ID=HV001/..&ImageNum=4&width=32&height=24", status_message(0, "Không tồn tại ảnh này")},
      {"ID=HV001&ImageNum=4&width=32&height=0",
       status_message(0, "Không hỗ trợ độ phân giải 32x0")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(get(std::string("api/Recognition/GetSampleAvatarJustTake?") + c.query),
              framed(c.body))
        << c.query;
}

// ---- 32: a sample stored on the backend ---------------------------------------------

TEST_F(RecognitionUpload, SampleOnServerDownloadsTheAskedOne) {
  cv::Mat got = picture_of(
      get("api/Recognition/GetSampleAvatarOnServer?ID=HV001&ImageNum=3&width=64&height=48"));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.cols, 64);
  EXPECT_EQ(got.rows, 48);
  EXPECT_EQ(count("api/Resource/v2024/get_link_image/img-HV001-3"), 1);
  EXPECT_TRUE(exists(root_("/tmp/HV001/AvatarOnServer3.jpg")));
}

TEST_F(RecognitionUpload, SampleOnServerRefusals) {
  // HV0042 has two samples on the backend.
  sim_->control("_sim/model",
                "{\"students\": {\"HV0042\": {\"id\": \"s-0042\", \"code\": \"HV0042\", "
                "\"name\": \"Phạm Minh Đức\", \"authenImages\": [\"img-HV0042-1\", "
                "\"img-HV0042-2\"]}}}");
  // lookups counts user-info requests per query. 0 means the query is refused before the backend
  // is asked; 1 means the lookup ran, for example HV0042 having only two images.
  struct {
    const char* query;
    std::string body;
    int lookups;
  } cases[] = {
      {"ID=HV0042&ImageNum=3&width=64&height=48",
       status_message(0, "Không có ảnh mẫu thứ 3 trên máy chủ"), 1},
      {"ID=HV001&ImageNum=7&width=64&height=48",
       status_message(0, "Không có ảnh mẫu thứ 7 trên máy chủ"), 0},
      {"ID=HV001&ImageNum=0&width=64&height=48",
       status_message(0, "Không có ảnh mẫu thứ 0 trên máy chủ"), 0},
      {"ID=HV999&ImageNum=1&width=64&height=48", status_message(0, "Không tìm thấy người dùng"), 1},
      {"ID=../HV001&ImageNum=1&width=64&height=48", status_message(0, "Không tồn tại ảnh này"), 0},
      {"ImageNum=1&width=64&height=48", "", 0},
      {"ID=HV001&width=64&height=48", "", 0},
  };
  for (const auto& c : cases) {
    const int before = count(API_GET_USER_INFO);
    EXPECT_EQ(get(std::string("api/Recognition/GetSampleAvatarOnServer?") + c.query),
              framed(c.body))
        << c.query;
    EXPECT_EQ(count(API_GET_USER_INFO) - before, c.lookups) << c.query;
  }
  // A sample number beyond the person's list is never downloaded.
  EXPECT_EQ(count("api/Resource/v2024/get_link_image/img-HV0042-3"), 0);

  // No answer at all: the lookup's own result passes through.
  sim_->mode("{\"mode\": \"down\"}");
  // With no answer from the backend, status -1 and an empty message come straight from the lookup.
  EXPECT_EQ(get("api/Recognition/GetSampleAvatarOnServer?ID=HV001&ImageNum=1&width=64&height=48"),
            framed(status_message(-1, "")));
  sim_->mode("{\"mode\": \"ok\"}");

  // A download that fails never shows an older picture.
  write_picture(root_("/tmp/HV001/AvatarOnServer2.jpg"), cv::Scalar(1, 2, 3));
  // The error mode applies only to paths containing get_link_image. The older AvatarOnServer2.jpg
  // written just before must not be served in place of the failed download.
  sim_->mode("{\"mode\": \"html\", \"path\": \"get_link_image\"}");
  EXPECT_EQ(get("api/Recognition/GetSampleAvatarOnServer?ID=HV001&ImageNum=2&width=64&height=48"),
            framed(status_message(0, "Không tồn tại ảnh này")));
  sim_->mode("{\"mode\": \"ok\"}");
}

// ---- 33: remove a person's recognition data ---------------------------------------------

TEST_F(RecognitionApi, RemoveSamplesOfOnePersonOnly) {
  // Each fill creates feat.bin and img/img1.jpg. AB123 shares AB12 as a prefix, to show matching
  // is by whole name, and current_session must stay as it is.
  const std::string qor = root_("/customer/Desktop/qor");
  auto fill = [&](const std::string& who) {
    creat_folder((qor + "/" + who + "/img").c_str());
    write_all_text(qor + "/" + who + "/feat.bin", "f");
    write_all_text(qor + "/" + who + "/img/img1.jpg", "j");
  };
  fill("AB12");
  fill("AB123");
  fill("current_session");
  // A link in the person's folder is removed, not followed.
  symlink((qor + "/AB123").c_str(), (qor + "/AB12/link").c_str());

  // The person's folder stays, but its contents go, including the link, which is not followed into
  // AB123.
  EXPECT_EQ(get("api/Recognition/RemoveSampleAvatarOnDevice?ID=AB12"),
            framed(status_message(1, "Đã xóa ảnh mẫu của ID AB12 trên thiết bị!")));
  EXPECT_TRUE(exists(qor + "/AB12"));
  EXPECT_FALSE(exists(qor + "/AB12/feat.bin"));
  EXPECT_FALSE(exists(qor + "/AB12/img"));
  EXPECT_FALSE(exists(qor + "/AB12/link"));
  EXPECT_TRUE(exists(qor + "/AB123/feat.bin"));
  EXPECT_TRUE(exists(qor + "/AB123/img/img1.jpg"));

  // A person without data on the device.
  EXPECT_EQ(get("api/Recognition/RemoveSampleAvatarOnDevice?ID=XY9"),
            framed(status_message(1, "Đã xóa ảnh mẫu của ID XY9 trên thiết bị!")));
  // A folder that is a link is left alone.
  symlink((qor + "/AB123").c_str(), (qor + "/LINKED").c_str());
  get("api/Recognition/RemoveSampleAvatarOnDevice?ID=LINKED");
  // LINKED points at AB123, so removal through it would have deleted this file.
  EXPECT_TRUE(exists(qor + "/AB123/feat.bin"));
}

TEST_F(RecognitionApi, RemoveSamplesRefusesIdsThatAreNotAPersonCode) {
  const std::string qor = root_("/customer/Desktop/qor");
  creat_folder((qor + "/current_session").c_str());
  write_all_text(qor + "/current_session/current_session.json", "{}");
  creat_folder((qor + "/a/b").c_str());
  write_all_text(qor + "/a/b/feat.bin", "f");
  write_all_text(qor + "/top.txt", "t");
  write_all_text(root_("/customer/Desktop/keep.txt"), "k");
  // Empty, dot names, slashes (raw or %2F), a wildcard, the reserved current_session, and a
  // lower-case "id" key are all refused. The files below check that nothing outside a person's
  // folder was removed.
  for (const char* q : {"?ID=", "?ID=..", "?ID=a/b", "?ID=current_session", "?ID=.", "?ID=*",
                        "?ID=a%2Fb", "?id=a"}) {
    EXPECT_EQ(get(std::string("api/Recognition/RemoveSampleAvatarOnDevice") + q),
              framed(status_message(0, "ID không hợp lệ")))
        << q;
  }
  EXPECT_TRUE(exists(qor + "/current_session/current_session.json"));
  EXPECT_TRUE(exists(qor + "/a/b/feat.bin"));
  EXPECT_TRUE(exists(qor + "/top.txt"));
  EXPECT_TRUE(exists(root_("/customer/Desktop/keep.txt")));
}

// ---- 34: write a card ------------------------------------------------------------------

TEST_F(RecognitionApi, CardWriteReadBackMatches) {
  qor_clock_sim_manual(true);
  // The handler clears readData when it raises writeRequest, as the checks below show.
  rfid_info.readData.set("OLD-CARD");  // a card read before the request does not count
  auto reply = get_async("api/Rfid/WriteData?ID=GV0001");
  ASSERT_TRUE(qor_clock_sim_wait_idle(1));
  EXPECT_EQ(rfid_info.writeRequest.load(), 1);
  EXPECT_EQ(rfid_info.writeData.str(), "GV0001");
  EXPECT_EQ(rfid_info.readData.str(), "");
  // The card reader writes the code and reads it back.
  rfid_info.writeRequest = 0;
  // The test acts as the reader: the request is lowered and the read-back is set; the handler
  // compares them after its next one-second sleep.
  rfid_info.readData.set("GV0001");
  qor_clock_sim_advance(1000);
  // The newline is escaped inside the JSON reply, but written raw to the log.
  EXPECT_EQ(reply.get(),
            framed(status_message(1, "Ghi thẻ thành công: Ghi: GV0001 - Đọc: GV0001\\n")));
  EXPECT_NE(read_all(root_(LOG_MAIN_PATH)).find("Ghi thẻ thành công: Ghi: GV0001 - Đọc: GV0001\n"),
            std::string::npos);
}

TEST_F(RecognitionApi, CardWriteFailsAfterTenSeconds) {
  struct {
    const char* id;
    const char* read;
    std::string body;
  } cases[] = {
      {"GV0001", "GV0002", status_message(0, "Ghi thẻ thất bại: Ghi: GV0001 - Đọc: GV0002\\n")},
      {"GV0001", "", status_message(0, "Ghi thẻ thất bại: Ghi: GV0001 - Đọc: \\n")},
      // No card read back is no proof, even for an empty code.
      {"", "", status_message(0, "Ghi thẻ thất bại: Ghi:  - Đọc: \\n")},
  };
  // Each case takes ten one-second sleeps. After each of the first nine, the reply must still be
  // pending, and the tenth step releases it.
  qor_clock_sim_manual(true);
  for (const auto& c : cases) {
    auto reply = get_async(std::string("api/Rfid/WriteData?ID=") + c.id);
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(qor_clock_sim_wait_idle(1)) << c.id << " pass " << i;
      // The read-back is set only after the handler's first sleep, because the handler clears
      // readData when the request starts.
      if (i == 0) rfid_info.readData.set(c.read);
      if (i < 9) {
        qor_clock_sim_advance(1000);
        // A zero wait only polls whether the reply is ready.
        EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
      }
    }
    qor_clock_sim_advance(1000);
    EXPECT_EQ(reply.get(), framed(c.body)) << c.id;
  }
}

}  // namespace
