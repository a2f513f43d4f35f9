// Device API server: framing, dispatch, request reading, parameters, the image reply.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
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

#include "core/mdvr_debug.h"
#include "core/variable_mdvr.h"
#include "device_api/api_image.h"
#include "device_api/api_reply.h"
#include "device_api/api_routes.h"
#include "device_api/http_api_device.h"
#include "qor_clock_sim.h"
#include "test_root.h"

namespace {

const char kStatusZero[] =
    "{\n  \"gnss\": 0,\n  \"storage\": 0,\n  \"gsm\": 0,\n  \"server\": 0,\n  \"camera\": 0,\n  "
    "\"wifi\": 0\n}\n";
const char kNotFound[] =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\n404 Not Found";

// Reads until `read` returns 0 (the peer closed) or an error. An error also just ends the loop, so
// the caller gets whatever arrived before it and no failure is reported.
std::string read_to_eof(int fd) {
  std::string out;
  // A 64 KiB chunk on the stack; a longer reply simply takes more turns of the loop.
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Runs `serve` on one end of a socket pair and returns what the peer received
// until the server side was closed.
template <typename F>
std::string over_socket(F serve) {
  // `sv[0]` is handed to `serve` and `sv[1]` is drained on a separate thread. Reading at the same
  // time matters: a reply larger than the socket buffer would otherwise block `serve` in its
  // write.
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string got;
  // The reader only returns once the server end is closed. So `serve`, or the code it calls, must
  // close `sv[0]`, or the `join` below waits forever.
  std::thread reader([&] { got = read_to_eof(sv[1]); });
  serve(sv[0]);
  reader.join();
  // Only the reading end is closed here; the other descriptor belongs to `serve`.
  close(sv[1]);
  return got;
}

// `handleRequest` takes a mutable, NUL-terminated `char` buffer, so the request is copied into a
// vector first. The empty request becomes a one-byte buffer holding only the terminator.
std::string handle(const std::string& request) {
  return over_socket([&](int fd) {
    std::vector<char> text(request.begin(), request.end());
    text.push_back('\0');
    handleRequest(fd, text.data());
  });
}

// Builds the expected 200 reply around a JSON body. Content-Length is the body's byte count, so
// for `kStatusZero` it reads 87.
std::string framed(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// `http_info` is global. Without this reset, a test that sets `gnss` would change the expected
// body of the next test. `root_` maps paths such as `LOG_MAIN_PATH` and `/tmp/...` to the files
// the tests read and write.
class DeviceApi : public ::testing::Test {
 protected:
  // `SetUp` reuses `TearDown`, so every test both starts and ends with all six flags at zero.
  void SetUp() override { TearDown(); }
  void TearDown() override {
    auto& d = http_info.device_status;
    d.gnss = d.storage = d.gsm = d.server = d.camera = d.wifi = 0;
  }
  test_root root_;
};

TEST_F(DeviceApi, DeviceStatusIsThe87ByteBody) {
  // Guards the fixture string itself: if the expected JSON layout is edited, this length check has
  // to change with it.
  ASSERT_EQ(std::strlen(kStatusZero), 87u);
  EXPECT_EQ(handle("GET /api/GetStatus/GetDeviceStatus HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n"),
            framed(kStatusZero));
  // Three flags are set to 1 so the body shows ones and zeros mixed, in the fixed key order gnss,
  // storage, gsm, server, camera, wifi.
  http_info.device_status.gnss = 1;
  http_info.device_status.wifi = 1;
  http_info.device_status.server = 1;
  // No Host header this time: the match depends on the request line alone.
  std::string reply = handle("GET /api/GetStatus/GetDeviceStatus HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply, framed("{\n  \"gnss\": 1,\n  \"storage\": 0,\n  \"gsm\": 0,\n  \"server\": 1,\n"
                          "  \"camera\": 0,\n  \"wifi\": 1\n}\n"));
}

TEST_F(DeviceApi, NotFoundReplies) {
  // Each request must get `kNotFound` byte for byte. This includes the empty string, a body that
  // holds an endpoint path, and a Referer header that holds one.
  for (const char* req :
       {"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", "",
        // only the request line selects the endpoint
        "POST /favicon.ico HTTP/1.1\r\nContent-Length: 29\r\n\r\napi/GetStatus/GetDeviceStatus",
        "GET / HTTP/1.1\r\nReferer: http://x/api/GetStatus/GetDeviceStatus\r\n\r\n"}) {
    EXPECT_EQ(handle(req), kNotFound) << req;
  }
}

TEST_F(DeviceApi, HandlerResults) {
  // `handleRequest`'s return value is checked: 0 when an endpoint matched and -1 when none did.
  // The peer is closed without reading, so each reply only has to fit in the socket buffer.
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // A `char` array rather than a literal pointer, because `handleRequest` takes a mutable buffer.
  char ok[] = "GET /api/GetStatus/GetDeviceStatus HTTP/1.1\r\n\r\n";
  EXPECT_EQ(handleRequest(sv[0], ok), 0);
  close(sv[1]);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  char nf[] = "GET /favicon.ico HTTP/1.1\r\n\r\n";
  EXPECT_EQ(handleRequest(sv[0], nf), -1);
  close(sv[1]);
}

// `device_api_endpoint_index` maps a request line to a table row, with 0 for none. The Logout line
// carries the CheckLogin path in its query yet gets row 9. `Setting/Sound` splits into rows 37 and
// 38 by query key. So table order decides the match, and reordering rows changes these results.
TEST(DeviceApiTable, PatternOrderDecides) {
  struct {
    const char* line;
    int row;
  } cases[] = {
      {"GET /api/GetStatus/GetDeviceStatus HTTP/1.1", 1},
      {"GET /api/Logout/Teacher?next=api/Login/Teacher/CheckLogin HTTP/1.1", 9},
      {"GET /api/Login/Teacher/CheckLogin HTTP/1.1", 10},
      {"GET /api/Sound/Notification?Num=2 HTTP/1.1", 6},
      {"GET /api/Setting/Sound?reversePin=1 HTTP/1.1", 37},
      {"GET /api/Setting/Sound?volume=50 HTTP/1.1", 38},
      {"GET /api/Setting/buzzerUse?TurnOff HTTP/1.1", 40},
      {"GET /api/Device/FirmwareUpdate?RER?CheckNewVersion HTTP/1.1", 52},
      {"GET /api/Device/FirmwareUpdate?DOD?Update&VersionCode=45 HTTP/1.1", 53},
      {"GET /api/SummaryData/NonRealTimeData HTTP/1.1", 28},
      {"GET /api/Wifi/TurnOn/APMode HTTP/1.1", 60},
      {"POST /api/Log/DOD HTTP/1.1", 64},
      {"GET /api/Command/ForceSpeedZero HTTP/1.1", 65},
      {"GET /favicon.ico HTTP/1.1", 0},
      {"", 0},
  };
  // The line is streamed on failure so the failing case is named.
  for (const auto& c : cases) EXPECT_EQ(device_api_endpoint_index(c.line), c.row) << c.line;
}

TEST(DeviceApiTable, OnlyTheDeviceStatusIsAnsweredOnTheReadingThread) {
  // Walks from row 0 to `API_ENDPOINT_ROWS + 1`, so rows outside the table are checked too. Only
  // row 1 may be answered on the reading thread, and the line below ties row 1 to the
  // device-status request.
  for (int row = 0; row <= API_ENDPOINT_ROWS + 1; ++row)
    EXPECT_EQ(device_api_answer_inline(row), row == 1) << row;
  EXPECT_EQ(device_api_endpoint_index("GET /api/GetStatus/GetDeviceStatus HTTP/1.1"), 1);
}

TEST(DeviceApiParams, ReadFromTheRequestLine) {
  const char* text =
      "GET /api/Login/Teacher/GetAvatar?width=640&height=480 HTTP/1.1\r\nX-Id: "
      "ID=header\r\n\r\nwidth=999";
  // `req.text` carries a different query, an `X-Id: ID=header` header and a body of `width=999`.
  // `api_param` must read only `req.line`, so none of these may leak into a result.
  api_request req;
  req.text = text;
  req.line = "GET /api/Login/Teacher/GetAvatar?width=640&height=480 HTTP/1.1";
  struct {
    const char* line;
    const char* name;
    unsigned size;
    const char* want;
  } cases[] = {
      {"GET /x?width=640&height=480 HTTP/1.1", "width", 8, "640"},
      {"GET /x?width=640&height=480 HTTP/1.1", "height", 8, "480"},
      {"GET /x?height=480&width=640 HTTP/1.1", "width", 8, "640"},
      {"GET /x?height=480&width=640 HTTP/1.1", "height", 8, "480"},
      {"GET /x?ID= HTTP/1.1", "ID", 64, ""},
      {"GET /x?width=640 HTTP/1.1", "ID", 64, ""},        // absent
      {"GET /x?ID=ABCDEFGHIJ HTTP/1.1", "ID", 4, "ABC"},  // cut, not refused
      {"GET /x?ID=%41B HTTP/1.1", "ID", 16, "%41B"},      // no URL decoding
      {"GET /x?ID=abc", "ID", 16, ""},                    // no end marker
  };
  for (const auto& c : cases) {
    req.line = c.line;
    char out[64];
    // `out` is filled with 'z' first, so an expected "" proves `api_param` writes a terminator
    // even when the name is absent.
    std::memset(out, 'z', sizeof out);
    api_param(req, c.name, out, c.size);
    EXPECT_STREQ(out, c.want) << c.line << " " << c.name;
  }
  // The body and headers never feed a parameter.
  req.line = "GET /x?height=1 HTTP/1.1";
  char w[8];
  api_param(req, "width", w, sizeof w);
  EXPECT_STREQ(w, "");
  api_param(req, "ID", w, sizeof w);
  EXPECT_STREQ(w, "");
}

TEST(DeviceApiBodies, CommonBodiesAreEscaped) {
  // The body helpers write into `req.json`, bounded by `json_size`. The buffer starts zeroed.
  std::vector<char> buf(API_JSON_BODY_SIZE, '\0');
  api_request req;
  req.json = buf.data();
  req.json_size = buf.size();
  api_body_status(req, 255);
  EXPECT_STREQ(req.json, "{\n  \"status\": 255\n}\n");
  // Escaping turns a quote into backslash-quote and a line feed into backslash-n. Non-ASCII UTF-8
  // letters pass through unchanged.
  api_body_status_message(req, 0, "Lỗi \"x\"\nmới");
  EXPECT_STREQ(req.json, "{\n  \"status\": 0,\n  \"message\": \"Lỗi \\\"x\\\"\\nmới\"\n}\n");
  api_body_message(req, "a\\b");
  EXPECT_STREQ(req.json, "{\n  \"message\": \"a\\\\b\"\n}\n");

  struct {
    const char* in;
    size_t size;
    const char* want;
  } cuts[] = {
      {"abc", 3, "ab"}, {"a\"b", 3, "a"}, {"a\"b", 4, "a\\\""}, {"ạb", 3, ""}, {"ạb", 4, "ạ"}};
  for (const auto& c : cuts) {
    char out[16];
    api_json_escape(c.in, out, c.size);
    EXPECT_STREQ(out, c.want) << c.in << " " << c.size;
  }
}

// `api_parse_json_body` parses `body`/`body_len` into a cJSON tree that the caller frees. Non-JSON
// and empty bodies give null.
TEST(DeviceApiBodies, JsonBodyOfARequest) {
  struct {
    const char* body;
    bool parses;
  } cases[] = {{"{\"url\": \"http://127.0.0.1/x.jpg\"}", true}, {"not json", false}, {"", false}};
  for (const auto& c : cases) {
    api_request req;
    req.body = c.body;
    req.body_len = std::strlen(c.body);
    cJSON* j = api_parse_json_body(req);
    EXPECT_EQ(j != nullptr, c.parses) << c.body;
    if (j != nullptr) {
      EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(j, "url")->valuestring,
                   "http://127.0.0.1/x.jpg");
    }
    cJSON_Delete(j);
  }
}

// ---- reading a request -----------------------------------------------------------

TEST(DeviceApiRead, WholeRequestWithItsBody) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // The header name is lowercase, so Content-Length must be matched without regard to case.
  std::string head = "POST /api/Sms/Send HTTP/1.1\r\nHost: x\r\ncontent-length: 40\r\n\r\n";
  std::string body(40, 'b');
  // The writer sends the head, then 25 of the 40 body bytes, then the rest plus "EXTRA". The
  // pauses make the pieces arrive separately. The read must stop at exactly head plus 40 bytes,
  // leaving "EXTRA" unread.
  std::thread writer([&] {
    write(sv[1], head.data(), head.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    write(sv[1], body.data(), 25);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string rest = body.substr(25) + "EXTRA";
    write(sv[1], rest.data(), rest.size());
  });
  std::string got;
  // The last argument bounds how long the read may wait. 5000 leaves ample room for the two 50 ms
  // pauses.
  EXPECT_EQ(device_api_read_request(sv[0], got, 5000), API_READ_DONE);
  writer.join();
  EXPECT_EQ(got, head + body);
  close(sv[0]);
  close(sv[1]);
}

TEST(DeviceApiRead, OversizedRequestsAreRefused) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // A declared length of 100000 is refused from the header alone; no body is ever sent.
  std::string head = "POST /api/Log/DOD HTTP/1.1\r\nContent-Length: 100000\r\n\r\n";
  write(sv[1], head.data(), head.size());
  std::string got;
  EXPECT_EQ(device_api_read_request(sv[0], got, 2000), API_READ_TOO_LARGE);
  close(sv[0]);
  close(sv[1]);

  // Endless headers.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // Headers that never end: about 70000 bytes without a blank line. The writer loops over partial
  // writes because the socket buffer fills.
  std::thread writer([&] {
    std::string junk = "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a');
    size_t off = 0;
    while (off < junk.size()) {
      ssize_t n = write(sv[1], junk.data() + off, junk.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  });
  EXPECT_EQ(device_api_read_request(sv[0], got, 2000), API_READ_TOO_LARGE);
  // `sv[0]` is closed before the `join`, so a write still blocked in the writer thread can return
  // and the thread can end.
  close(sv[0]);
  writer.join();
  close(sv[1]);
}

TEST(DeviceApiRead, SilentClientGivesAnEmptyRequest) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string got = "x";
  // With nothing sent, the read gives up at its bound and still reports `API_READ_DONE`. The
  // initial "x" shows `got` is cleared rather than left as it was.
  EXPECT_EQ(device_api_read_request(sv[0], got, 200), API_READ_DONE);
  EXPECT_EQ(got, "");
  close(sv[0]);
  close(sv[1]);
}

TEST(DeviceApiPeers, AllowedNetworks) {
  const char* list = "127.0.0.0/8, 192.168.113.0/24,10.1.2.3,bad,300.1.1.1/8,1.2.3.4/33";
  struct {
    const char* ip;
    int allowed;
  } cases[] = {{"127.0.0.1", 1},       {"127.255.0.9", 1},    {"192.168.113.21", 1},
               {"192.168.113.255", 1}, {"192.168.114.21", 0}, {"10.1.2.3", 1},
               {"10.1.2.4", 0},        {"1.2.3.4", 0},        {"8.8.8.8", 0}};
  for (const auto& c : cases) {
    in_addr a{};
    inet_pton(AF_INET, c.ip, &a);
    EXPECT_EQ(device_api_peer_allowed(list, ntohl(a.s_addr)), c.allowed) << c.ip;
  }
  // A /0 prefix admits any address; an empty list admits none.
  EXPECT_EQ(device_api_peer_allowed("0.0.0.0/0", 0x08080808u), 1);
  EXPECT_EQ(device_api_peer_allowed("", 0x7F000001u), 0);
}

// The log shows the request line only: bounded, escaped, never a header (an
// Authorization) or a body (a Wi-Fi password sent with LF-only line ends).
TEST_F(DeviceApi, LogLineCarriesTheRequestLineOnly) {
  // The logged text stops at the first line end, CRLF or bare LF. Bytes such as ESC and DEL appear
  // as `\xHH` in uppercase hex. A long line is cut and ends in "...". The 35 subtracted is the
  // length of "GET /api/GetStatus/GetDeviceStatus?", so the text before the dots totals
  // `API_LOG_LINE_LIMIT` bytes.
  struct {
    std::string request;
    std::string logged;
  } cases[] = {
      {"POST /api/GetStatus/GetDeviceStatus HTTP/1.1\r\nAuthorization: Basic c2VjcmV0\r\n"
       "Content-Length: 18\r\n\r\n{\"password\":\"pw\"}",
       "POST /api/GetStatus/GetDeviceStatus HTTP/1.1"},
      {"POST /api/GetStatus/GetDeviceStatus HTTP/1.1\nContent-Length: 18\n\n{\"password\":\"pw\"}",
       "POST /api/GetStatus/GetDeviceStatus HTTP/1.1"},
      {"GET /api/GetStatus/GetDeviceStatus?x=\x1b[2J\x7f HTTP/1.1\r\n\r\n",
       "GET /api/GetStatus/GetDeviceStatus?x=\\x1B[2J\\x7F HTTP/1.1"},
      {"GET /api/GetStatus/GetDeviceStatus?" + std::string(12000, 'q') + " HTTP/1.1\r\n\r\n",
       "GET /api/GetStatus/GetDeviceStatus?" + std::string(API_LOG_LINE_LIMIT - 35, 'q') + "..."},
  };
  for (const auto& c : cases) {
    // The log is removed before each case, so only this request's entry is searched.
    std::remove(root_(LOG_MAIN_PATH).c_str());
    handle(c.request);
    std::string log = read_all(root_(LOG_MAIN_PATH));
    // Finds the entry by its fixed message text. Everything after the next ": " must be the logged
    // request line plus one line end, with nothing written after it.
    size_t at = log.find("] Gọi API của thiết bị: ");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.substr(log.find(": ", at) + 2), c.logged + "\n");
    EXPECT_EQ(log.find("password"), std::string::npos);
    EXPECT_EQ(log.find("Authorization"), std::string::npos);
  }
}

// A JSON body is found behind a blank line whether lines end in CRLF or LF.
TEST_F(DeviceApi, BodyBehindLfOnlyHeaders) {
  // The LF-only request must produce a reply identical to the CRLF one, which itself must carry
  // the success message.
  std::string crlf =
      handle("POST /api/Log/DOD HTTP/1.1\r\nContent-Length: 19\r\n\r\n{\"content\":\"line\"}");
  std::string lf =
      handle("POST /api/Log/DOD HTTP/1.1\nContent-Length: 19\n\n{\"content\":\"line\"}");
  EXPECT_NE(crlf.find("Ghi log thành công"), std::string::npos) << crlf;
  EXPECT_EQ(lf, crlf);
}

// ---- the image reply --------------------------------------------------------------

std::string image_reply(const char* line, const char* path, int* result) {
  // Sets up an `api_request` for the image reply: the client descriptor, the line also serving as
  // the whole text, and a zeroed JSON buffer. If `api_image_reply` sent nothing itself, the JSON
  // it left behind is framed and sent. Closing `fd` ends the reader in `over_socket`.
  return over_socket([&](int fd) {
    std::vector<char> json(API_JSON_BODY_SIZE, '\0');
    api_request req;
    req.client = fd;
    req.line = line;
    req.text = line;
    req.json = json.data();
    req.json_size = json.size();
    *result = api_image_reply(req, path);
    if (!req.replied) {
      std::vector<char> out(API_REPLY_SIZE);
      size_t n = api_frame_reply(req.json, out.data(), out.size());
      api_send_all(fd, out.data(), n);
    }
    close(fd);
  });
}

TEST_F(DeviceApi, ImageReplyScalesTheStoredPicture) {
  // Left half red, right half blue.
  cv::Mat src(100, 200, CV_8UC3, cv::Scalar(255, 0, 0));
  // OpenCV stores BGR, so the fill is blue and this 100x100 left square is red, on a 200x100
  // picture.
  src(cv::Rect(0, 0, 100, 100)).setTo(cv::Scalar(0, 0, 255));
  std::string path = root_("/tmp/src.jpg");
  ASSERT_TRUE(cv::imwrite(path, src));
  int rc = -1;
  std::string reply = image_reply("GET /api/GetImage/StudentLoginImage?width=64&height=48 HTTP/1.1",
                                  path.c_str(), &rc);
  EXPECT_EQ(rc, API_IMAGE_SENT);
  // A success reply is a bare status line with no headers, followed directly by the JPEG bytes.
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  ASSERT_EQ(reply.compare(0, head.size(), head), 0);
  std::vector<uchar> jpg(reply.begin() + static_cast<long>(head.size()), reply.end());
  cv::Mat got = cv::imdecode(jpg, cv::IMREAD_UNCHANGED);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.cols, 64);
  EXPECT_EQ(got.rows, 48);
  // The sample points at row 24, columns 8 and 56, sit well inside each half of the 64-wide
  // result. Index 2 is red and index 0 is blue; the loose thresholds allow for JPEG loss.
  cv::Vec3b left = got.at<cv::Vec3b>(24, 8), right = got.at<cv::Vec3b>(24, 56);
  EXPECT_GT(left[2], 200);
  EXPECT_LT(left[0], 60);
  EXPECT_GT(right[0], 200);
  EXPECT_LT(right[2], 60);
  // The bytes sent must equal those left in `/tmp/resize.jpg`.
  EXPECT_EQ(read_all(root_("/tmp/resize.jpg")), std::string(jpg.begin(), jpg.end()));

  // A picture with an alpha channel is kept as stored, then written as JPEG.
  cv::Mat rgba(30, 40, CV_8UC4, cv::Scalar(0, 255, 0, 128));
  std::string png = root_("/tmp/src.png");
  ASSERT_TRUE(cv::imwrite(png, rgba));
  // The query order is swapped, and 1280x720 is larger than the 40x30 source, so scaling up is
  // accepted as well.
  reply = image_reply("GET /x?height=720&width=1280 HTTP/1.1", png.c_str(), &rc);
  EXPECT_EQ(rc, API_IMAGE_SENT);
  cv::Mat big = cv::imread(root_("/tmp/resize.jpg"));
  EXPECT_EQ(big.cols, 1280);
  EXPECT_EQ(big.rows, 720);
}

// /tmp is shared: links placed at resize.jpg (and its temporary name) are
// replaced by the scaled picture, never written through.
TEST_F(DeviceApi, ImageReplyNeverWritesThroughAPlacedLink) {
  std::string path = root_("/tmp/src.jpg");
  ASSERT_TRUE(cv::imwrite(path, cv::Mat(10, 10, CV_8UC3, cv::Scalar(1, 2, 3))));
  const std::string victim = root_("/customer/Desktop/victim.txt");
  write_all_text(victim, "precious");
  // Both `resize.jpg` and `resize.jpg.tmp` are pre-linked to a file outside `/tmp`. The reply must
  // still succeed, the linked file must keep "precious", and `resize.jpg` must then hold exactly
  // the sent JPEG. So the names are replaced, not opened through.
  ASSERT_EQ(symlink(victim.c_str(), root_("/tmp/resize.jpg").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), root_("/tmp/resize.jpg.tmp").c_str()), 0);
  int rc = -1;
  std::string reply = image_reply("GET /x?width=64&height=48 HTTP/1.1", path.c_str(), &rc);
  EXPECT_EQ(rc, API_IMAGE_SENT);
  EXPECT_EQ(read_all(victim), "precious");
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  ASSERT_EQ(reply.compare(0, head.size(), head), 0);
  EXPECT_EQ(read_all(root_("/tmp/resize.jpg")), reply.substr(head.size()));
}

// The size of a picture comes from its header: JPEG (any frame type, behind
// application segments and fill bytes) and PNG; anything else, or a cut
// header, gives none.
TEST_F(DeviceApi, PictureSizeFromTheHeader) {
  // Encodes a plain grey picture of the given size in memory, as a file of the type `ext` names.
  auto encoded = [](const char* ext, int w, int h, std::vector<int> params = {}) {
    std::vector<uchar> out;
    cv::imencode(ext, cv::Mat(h, w, CV_8UC3, cv::Scalar(9, 9, 9)), out, params);
    return std::string(out.begin(), out.end());
  };
  const std::string jpeg = encoded(".jpg", 321, 123);
  // An application segment of 60 KB and fill bytes before the frame header.
  std::string padded = jpeg.substr(0, 2) + "\xFF\xE1" + std::string("\xEA\x62", 2) +
                       std::string(60000, 'x') + "\xFF\xFF" + jpeg.substr(2);
  struct {
    const char* name;
    std::string bytes;
    bool ok;
    int w, h;
  } cases[] = {
      {"jpeg", jpeg, true, 321, 123},
      {"progressive jpeg", encoded(".jpg", 64, 48, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}), true, 64, 48},
      {"jpeg behind segments", padded, true, 321, 123},
      {"png", encoded(".png", 1280, 720), true, 1280, 720},
      {"cut jpeg", jpeg.substr(0, 12), false, 0, 0},
      {"cut png", encoded(".png", 5, 5).substr(0, 20), false, 0, 0},
      {"bmp", encoded(".bmp", 5, 5), false, 0, 0},
      {"text", "not a picture", false, 0, 0},
      {"empty", "", false, 0, 0},
  };
  const std::string path = root_("/tmp/pic");
  for (const auto& c : cases) {
    write_all_text(path, c.bytes);
    int w = 0, h = 0;
    // Width and height are compared only when the header was read.
    EXPECT_EQ(api_image_header_size(path.c_str(), &w, &h), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(w, c.w) << c.name;
      EXPECT_EQ(h, c.h) << c.name;
    }
  }
  // Beyond the bound: refused by api_image_size_ok, and the image reply reads
  // it as unreadable without decoding it.
  write_all_text(path, encoded(".png", 3840, 2160));
  EXPECT_TRUE(api_image_size_ok(path.c_str()));
  std::vector<uchar> big;
  ASSERT_TRUE(cv::imencode(".png", cv::Mat(2161, 3840, CV_8UC1, cv::Scalar(0)), big));
  write_all_text(path, std::string(big.begin(), big.end()));
  EXPECT_FALSE(api_image_size_ok(path.c_str()));
  int rc = -1;
  // An unreadable picture gets an empty framed body, not a message.
  EXPECT_EQ(image_reply("GET /x?width=10&height=10 HTTP/1.1", path.c_str(), &rc), framed(""));
  EXPECT_EQ(rc, API_IMAGE_UNREADABLE);
}

TEST_F(DeviceApi, ImageReplyRefusals) {
  cv::Mat src(10, 10, CV_8UC3, cv::Scalar(1, 2, 3));
  std::string path = root_("/tmp/src.jpg");
  ASSERT_TRUE(cv::imwrite(path, src));
  struct {
    const char* query;
    const char* shown;
  } sizes[] = {{"width=1281&height=10", "1281x10"},
               {"width=10&height=0", "10x0"},
               {"width=0&height=10", "0x10"},
               {"width=abc&height=10", "abcx10"},
               {"height=721&width=10", "10x721"},
               {"width=123456789&height=5", "1234567x5"},
               {"height=10", "x10"}};
  for (const auto& s : sizes) {
    std::string line = std::string("GET /api/GetImage/StudentLoginImage?") + s.query + " HTTP/1.1";
    int rc = -1;
    std::string reply = image_reply(line.c_str(), path.c_str(), &rc);
    EXPECT_EQ(rc, API_IMAGE_BAD_SIZE) << s.query;
    EXPECT_EQ(
        reply,
        framed(std::string("{\n  \"status\": 0,\n  \"message\": \"Không hỗ trợ độ phân giải ") +
               s.shown + "\"\n}\n"))
        << s.query;
  }

  // A missing file gets its own message and `API_IMAGE_MISSING`. A file that exists but does not
  // decode is logged with its path and gives `API_IMAGE_UNREADABLE`. `rc` is reused across both.
  int rc = -1;
  std::string missing = root_("/tmp/none.jpg");
  EXPECT_EQ(image_reply("GET /x?width=10&height=10 HTTP/1.1", missing.c_str(), &rc),
            framed("{\n  \"status\": 0,\n  \"message\": \"Không tồn tại ảnh này\"\n}\n"));
  EXPECT_EQ(rc, API_IMAGE_MISSING);

  std::string junk = root_("/tmp/junk.jpg");
  write_all_text(junk, "this is not a picture");
  EXPECT_EQ(image_reply("GET /x?width=10&height=10 HTTP/1.1", junk.c_str(), &rc), framed(""));
  EXPECT_EQ(rc, API_IMAGE_UNREADABLE);
  EXPECT_NE(read_all(root_(LOG_MAIN_PATH)).find("Không đọc được ảnh: " + junk), std::string::npos);
}

// Control bytes and a 60-KB value in any parameter reach the log escaped and cut
// as the request line is: no console escape, no line of their own, and a few
// hundred bytes of log per request however long the value.
void expect_log_safe(const std::string& log, const std::string& what) {
  // Checks that the log has no ESC and no byte below 0x20 other than line feed. Every non-empty
  // line must start with '[' as event-log entries do, and the whole log must stay under 2048
  // bytes.
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << what;
  for (unsigned char c : log)
    if (c < 0x20 && c != '\n') ADD_FAILURE() << what << ": control byte " << int(c) << " in the log";
  size_t at = 0;
  while (at < log.size()) {
    if (log[at] == '\n') {  // a message's own trailing line end
      ++at;
      continue;
    }
    EXPECT_EQ(log[at], '[') << what << ": a line not written by the event log: "
                            << log.substr(at, 80);
    size_t end = log.find('\n', at);
    at = end == std::string::npos ? log.size() : end + 1;
  }
  EXPECT_LT(log.size(), 2048u) << what;
}

TEST_F(DeviceApi, OutsideValuesAreLoggedEscapedAndCut) {
  // ESC with a screen-clear sequence, BEL, backspace and DEL, then 60000 'A's. It is substituted
  // for every '@' in a target, up to five times in one request.
  const std::string hostile = "\x1b[2J\x07\x08\x7f" + std::string(60000, 'A');
  // "@" stands for the hostile value.
  const char* const targets[] = {
      "/api/Sound/Notification?Num=@",
      "api/Login/Teacher/GetAvatar?width=@&height=48",
      "api/Login/Student/GetAvatar?width=64&height=@",
      "api/GetImage/StudentLoginImage?width=@&height=@",
      "api/Session/ExportReport?year=@&month=@&day=@&code=@&sessionID=@",
      "api/Recognition/GetLastAuthImage?width=@&height=48",
      "api/Recognition/TakeSampleAvatar?ID=@&ImageNum=1",
      "api/Recognition/TakeSampleAvatar?ID=HV001&ImageNum=@",
      "api/Recognition/UploadSampleAvatar?ID=@",
      "api/Recognition/GetSampleAvatarJustTake?ID=@&ImageNum=1&width=64&height=48",
      "api/Recognition/GetSampleAvatarJustTake?ID=HV001&ImageNum=@&width=64&height=48",
      "api/Recognition/GetSampleAvatarJustTake?ID=HV001&ImageNum=1&width=@&height=48",
      "api/Recognition/GetSampleAvatarOnServer?ID=@&ImageNum=1&width=64&height=48",
      "api/Recognition/RemoveSampleAvatarOnDevice?ID=@",
      "api/Setting/DeviceConfig?offlineMode=@",
      "api/Setting/Seri?id=@",
      "api/Setting/Sound?reversePin=@",
      "api/Setting/Sound?volume=@",
      "api/Setting/Camera?channelUse=@",
      "api/Setting/SystemTime?date=@&hour=@",
      "api/Setting/logoutForSessionsOver4Hours?enable=@&limitTime=@",
      "api/Upload/UploadReportToServer?year=2024&month=1&day=2&userCode=HV001&sessionId=@",
      "api/Upload/UploadSessionLogToServer?year=2024&month=1&day=2&userCode=@&sessionId=@",
  };
  for (const char* t : targets) {
    std::string target = t;
    // Each search restarts from the beginning. The substituted value contains no '@', so the loop
    // ends.
    for (size_t at; (at = target.find('@')) != std::string::npos;) target.replace(at, 1, hostile);
    std::remove(root_(LOG_MAIN_PATH).c_str());
    // The Host header names an address in the same network as the peer-list test.
    handle("GET /" + target + " HTTP/1.1\r\nHost: 192.168.113.20:8080\r\n\r\n");
    std::string log = read_all(root_(LOG_MAIN_PATH));
    EXPECT_NE(log.find("Gọi API của thiết bị: "), std::string::npos) << t;
    expect_log_safe(log, t);
  }
  // Cleared after the loop so global state left by these requests is not seen by later tests.
  info_power.reset_app = 0;
}

// The card write logs what it wrote and what the reader read back: both escaped.
TEST_F(DeviceApi, CardWriteLogsBothCodesEscaped) {
  // Puts `qor_clock_sim` in manual mode and runs the request on another thread. Each of the ten
  // turns waits for `qor_clock_sim_wait_idle`, then advances by 1000. On the first turn, read-back
  // data holding ESC, LF and CR is planted, so the reader returns text that differs from the
  // written ID.
  qor_clock_sim_manual(true);
  std::remove(root_(LOG_MAIN_PATH).c_str());
  auto reply = std::async(std::launch::async, [] {
    return handle("GET /api/Rfid/WriteData?ID=\x1b[31mGV\x07 HTTP/1.1\r\n\r\n");
  });
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(qor_clock_sim_wait_idle(1)) << i;
    if (i == 0) rfid_info.readData.set("\x1b[2J\nFORGED\r");
    qor_clock_sim_advance(1000);
  }
  reply.get();
  qor_clock_sim_manual(false);
  // The `rfid_info` fields used here are reset so later tests start clean.
  rfid_info.writeRequest = 0;
  rfid_info.writeData.clear();
  rfid_info.readData.clear();
  std::string log = read_all(root_(LOG_MAIN_PATH));
  expect_log_safe(log, "card write");
  // The expected entry shows both the written ID and the read-back data, with ESC and BEL as
  // `\xHH` and LF and CR as `\n` and `\r`. So the planted text stays inside one log line.
  EXPECT_NE(log.find("Ghi thẻ thất bại: Ghi: \\x1B[31mGV\\x07 - Đọc: \\x1B[2J\\nFORGED\\r\n"),
            std::string::npos)
      << log;
}

}  // namespace
