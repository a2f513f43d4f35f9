#include "device_api/http_api_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "core/http_peer.h"
#include "core/log_escape.h"
#include "core/mdvr_debug.h"
#include "core/qor_thread.h"
#include "core/settings.h"
#include "core/update_time.h"
#include "core/variable_mdvr.h"
#include "device_api/api_collector.h"
#include "device_api/api_reply.h"
#include "device_api/api_routes.h"
#include "qor_clock.h"

namespace {

// ---- endpoints answered here -------------------------------------------------

void api_get_device_status(api_request& req) {
  const auto& d = http_info.device_status;
  api_body_printf(req,
                  "{\n  \"gnss\": %d,\n  \"storage\": %d,\n  \"gsm\": %d,\n  \"server\": %d,\n"
                  "  \"camera\": %d,\n  \"wifi\": %d\n}\n",
                  d.gnss.load(), d.storage.load(), d.gsm.load(), d.server.load(), d.camera.load(),
                  d.wifi.load());
}

// ---- the endpoint table --------------------------------------------------------

enum api_log_kind { LOG_CALL, LOG_NONE, LOG_DOD };

struct api_endpoint {
  const char* pattern;
  api_handler handler;  // null here: filled by its group (api_routes.h)
  api_log_kind log;
};

// Matched in this order; the first pattern found in the request line wins.
// Each endpoint group puts its handler into its rows.
const api_endpoint kEndpoints[] = {
    {"api/GetStatus/GetDeviceStatus", api_get_device_status, LOG_CALL},  // 1
    {"api/VideoStreaming/TurnOn", nullptr, LOG_CALL},                    // 2
    {"api/VideoStreaming/TurnOff", nullptr, LOG_CALL},
    {"api/Buzzer/TurnOn", nullptr, LOG_CALL},
    {"api/Buzzer/TurnOff", nullptr, LOG_CALL},
    {"/api/Sound/Notification?", nullptr, LOG_CALL},
    {"api/Login/Teacher/LoginByRfid", nullptr, LOG_CALL},  // 7
    {"api/Login/Teacher/LogInByManualEntry?", nullptr, LOG_CALL},
    {"api/Logout/Teacher", nullptr, LOG_CALL},
    {"api/Login/Teacher/CheckLogin", nullptr, LOG_CALL},
    {"api/Login/Teacher/GetAvatar?", nullptr, LOG_CALL},
    {"api/Login/Student/LoginByRfid", nullptr, LOG_CALL},
    {"api/Login/Student/LogInByManualEntry?", nullptr, LOG_CALL},
    {"api/Logout/Student", nullptr, LOG_CALL},
    {"api/Login/Student/CheckLogin", nullptr, LOG_CALL},
    {"api/Login/Student/GetAvatar?", nullptr, LOG_CALL},
    {"api/faceRecognition/GetStatus", nullptr, LOG_CALL},  // 17
    {"api/GetImage/StudentLoginImage?", nullptr, LOG_CALL},
    {"api/GetImage/StudentLogoutImage?", nullptr, LOG_CALL},
    {"api/Session/StartRiderSession", nullptr, LOG_CALL},  // 20
    {"api/Session/CheckUserInSession", nullptr, LOG_CALL},
    {"api/Session/FinishRiderSession", nullptr, LOG_CALL},
    {"api/Session/ExportReport?", nullptr, LOG_CALL},
    {"api/Session/QorGetListSession?", nullptr, LOG_CALL},
    {"api/Session/DeleteSession?", nullptr, LOG_CALL},
    {"api/SummaryData/RealTimeData", nullptr, LOG_NONE},  // 26
    {"api/Recognition/GetLastAuthImage?", nullptr, LOG_CALL},
    {"api/SummaryData/NonRealTimeData", nullptr, LOG_NONE},  // 28
    {"api/Recognition/TakeSampleAvatar?", nullptr, LOG_CALL},
    {"api/Recognition/UploadSampleAvatar?", nullptr, LOG_CALL},  // 30
    {"api/Recognition/GetSampleAvatarJustTake?", nullptr, LOG_CALL},
    {"api/Recognition/GetSampleAvatarOnServer?", nullptr, LOG_CALL},
    {"api/Recognition/RemoveSampleAvatarOnDevice?", nullptr, LOG_CALL},
    {"api/Rfid/WriteData?", nullptr, LOG_CALL},
    {"api/Setting/DeviceConfig?", nullptr, LOG_CALL},  // 35
    {"api/Setting/Seri?", nullptr, LOG_CALL},
    {"api/Setting/Sound?reversePin", nullptr, LOG_CALL},
    {"api/Setting/Sound?volume", nullptr, LOG_CALL},
    {"api/Setting/buzzerUse?TurnOn", nullptr, LOG_CALL},
    {"api/Setting/buzzerUse?TurnOff", nullptr, LOG_CALL},  // 40
    {"api/Setting/Camera?", nullptr, LOG_CALL},
    {"api/Setting/SystemTime?", nullptr, LOG_CALL},
    {"api/Setting/logoutForSessionsOver4Hours?", nullptr, LOG_CALL},
    {"api/Setting/logoutForSessionsOver10Hours?", nullptr, LOG_CALL},
    {"api/GetInfo/GetGnssInfo", nullptr, LOG_CALL},  // 45
    {"api/GetInfo/FetchCurrentSession", nullptr, LOG_CALL},
    {"api/GetInfo/GetUserInfoFromServer?", nullptr, LOG_CALL},
    {"api/GetInfo/CheckMissDataSession?", nullptr, LOG_CALL},
    {"api/GetStatus/GetDataTransmissionStatus", nullptr, LOG_CALL},
    {"api/GetStatus/GetAuthStatus", nullptr, LOG_CALL},  // 50
    {"api/Device/UpdateDeviceInfo?", nullptr, LOG_CALL},
    {"api/Device/FirmwareUpdate?RER?", nullptr, LOG_CALL},
    {"api/Device/FirmwareUpdate?DOD?", nullptr, LOG_CALL},
    {"api/Upload/UploadLogToServer", nullptr, LOG_CALL},
    {"api/Upload/UploadReportToServer?", nullptr, LOG_CALL},  // 55
    {"api/Upload/UploadSessionLogToServer?", nullptr, LOG_CALL},
    {"api/Download/DownloadImageFromServer", nullptr, LOG_CALL},
    {"api/Sms/Send", nullptr, LOG_CALL},
    {"api/Sms/Receive", nullptr, LOG_CALL},
    {"api/Wifi/TurnOn", nullptr, LOG_CALL},  // 60
    {"api/Wifi/TurnOff", nullptr, LOG_CALL},
    {"api/Wifi/List", nullptr, LOG_CALL},
    {"api/Wifi/Connect", nullptr, LOG_CALL},
    {"api/Log/DOD", nullptr, LOG_DOD},
    {"api/Command", nullptr, LOG_CALL},  // 65
};

static_assert(sizeof kEndpoints / sizeof kEndpoints[0] == API_ENDPOINT_ROWS);

// The handler of every row: the table's own, then what each group fills in.
// A row left null is answered as not found.
struct api_handlers {
  api_handler rows[API_ENDPOINT_ROWS + 1] = {};
  api_handlers() {
    for (int i = 0; i < API_ENDPOINT_ROWS; ++i) rows[i + 1] = kEndpoints[i].handler;
    api_login_session_routes(rows);
    api_recognition_routes(rows);
    api_status_routes(rows);
    api_settings_routes(rows);
  }
};

api_handler handler_of(int row) {
  static const api_handlers h;
  return row > 0 && row <= API_ENDPOINT_ROWS ? h.rows[row] : nullptr;
}

const char kNotFound[] =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\n404 Not Found";
// The per-request buffers of the serving thread.
struct api_buffers {
  std::unique_ptr<char[]> json{new char[API_JSON_BODY_SIZE]};
  std::unique_ptr<char[]> reply{new char[API_REPLY_SIZE]};
  // Bytes of `json` from its start that may not be zero.
  size_t json_dirty = API_JSON_BODY_SIZE;
};

api_buffers& buffers() {
  thread_local api_buffers b;
  return b;
}

}  // namespace

namespace {

void log_call(api_log_kind kind, const std::string& line) {
  if (kind == LOG_CALL) {
    // The request line only, bounded and escaped: headers carry credentials, a
    // body a Wi-Fi passphrase, and a client's line breaks must not forge lines.
    QLOG_PLAIN("Gọi API của thiết bị: %s\n",
               qor_log_escape(line.data(), line.size(), API_LOG_LINE_LIMIT).c_str());
  } else if (kind == LOG_DOD) {
    QLOG_PLAIN("Ghi log của DOD\n");
  }
}

}  // namespace

int device_api_peer_allowed(const char* allowed, uint32_t addr) {
  return qor_peer_allowed(allowed, addr);
}

int device_api_read_request(int fd, std::string& out, int timeout_ms, size_t limit) {
  return qor_http_read_request(fd, out, timeout_ms, limit) == QOR_HTTP_TOO_LARGE
             ? API_READ_TOO_LARGE
             : API_READ_DONE;
}

int device_api_endpoint_index(const char* request_line) {
  if (request_line == nullptr) return 0;
  int i = 1;
  for (const auto& e : kEndpoints) {
    if (std::strstr(request_line, e.pattern) != nullptr) return i;
    ++i;
  }
  return 0;
}

void device_api_split_request(api_request& req, std::string& line) {
  // Only the request line selects the endpoint and carries the parameters.
  size_t line_len = std::strcspn(req.text, "\r\n");
  line.assign(req.text, line_len);
  req.line = line.c_str();
  // The body follows the blank line, whether the client ends lines in CRLF or LF.
  req.body = nullptr;
  req.body_len = 0;
  size_t head_end = qor_http_header_end(req.text, req.text_len);
  if (head_end != 0 && head_end > line_len + 1) {
    req.body = req.text + head_end;
    req.body_len = req.text_len - head_end;
  }
}

int handleRequest(int client_socket, char* received) {
  api_buffers& buf = buffers();
  // Zeroed as far as the last request wrote: a quick row's reply is one
  // string from the start, where clearing the whole buffer cost more than
  // answering.
  std::memset(buf.json.get(), 0, buf.json_dirty);
  buf.json_dirty = API_JSON_BODY_SIZE;

  api_request req;
  req.client = client_socket;
  req.text = received != nullptr ? received : "";
  req.text_len = std::strlen(req.text);
  req.json = buf.json.get();
  req.json_size = API_JSON_BODY_SIZE;
  getCurrentDateTime(req.current_date, sizeof req.current_date);
  std::string line;
  device_api_split_request(req, line);

  int index = device_api_endpoint_index(req.line);
  const api_endpoint* ep = index > 0 ? &kEndpoints[index - 1] : nullptr;
  api_handler handler = handler_of(index);
  if (ep == nullptr || handler == nullptr) {
    api_send_all(client_socket, kNotFound, sizeof kNotFound - 1);
    close(client_socket);
    return -1;
  }

  // The quick rows log nothing of their own: their line is written once the
  // client has its reply. Every other row logs its call before it acts.
  const bool log_after = device_api_answer_inline(index);
  if (!log_after) log_call(ep->log, line);

  handler(req);

  if (!req.replied && req.client >= 0) {
    size_t n = api_frame_reply(req.json, buf.reply.get(), API_REPLY_SIZE);
    api_send_all(req.client, buf.reply.get(), n);
  }
  if (req.client >= 0) close(req.client);
  if (log_after) {
    buf.json_dirty = strnlen(buf.json.get(), API_JSON_BODY_SIZE);
    log_call(ep->log, line);
  }
  return 0;
}

int device_api_open_listener(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    QLOG_RED("Device API: Không thể tạo socket\n");
    return -1;
  }
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    QLOG_RED("Device API: Không thể bind socket\n");
    close(fd);
    return -1;
  }
  if (listen(fd, API_LISTEN_BACKLOG) != 0) {
    QLOG_RED("Device API: Không thể listen socket\n");
    close(fd);
    return -1;
  }
  return fd;
}

namespace {

// Held while a request is answered: one at a time, on whichever thread.
std::mutex g_answering;

// Answers a request on the reading thread itself when nothing is queued and
// the handler is free; false when it must be queued.
bool answer_at_once(api_ready_queue* rq, api_ready_request& r) {
  size_t line_len = std::strcspn(r.text.c_str(), "\r\n");
  if (!device_api_answer_inline(device_api_endpoint_index(r.text.substr(0, line_len).c_str())))
    return false;
  if (!rq->empty()) return false;
  std::unique_lock<std::mutex> answering(g_answering, std::try_to_lock);
  if (!answering.owns_lock()) return false;
  handleRequest(r.fd, r.text.data());
  return true;
}

void collect_forever(int listen_fd, api_ready_queue* rq) {
  api_collector collector(listen_fd, settings().device_api_allowed_peers, API_REQUEST_TIMEOUT_MS,
                          API_REQUEST_LIMIT);
  for (;;) {
    collector.step(-1, [rq](api_ready_request&& r) {
      if (answer_at_once(rq, r)) return;
      rq->push(std::move(r));
    });
  }
}

}  // namespace

bool device_api_answer_inline(int index) {
  // Read from memory and small: the display unit asks it every second.
  return index == 1;
}

void* http_api_device_process(void*) {
  qor_sleep_ms(5000);  // the rest of start-up settles first
  int fd = device_api_open_listener(settings().device_api_port);
  if (fd < 0) return nullptr;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Reading is concurrent; answering stays one request at a time: here, or
  // on the reading thread for the quick endpoints while this one is idle.
  static api_ready_queue rq;
  static int listen_fd = fd;
  qor_thread_start("http_api_read", [](void*) -> void* {
    collect_forever(listen_fd, &rq);
    return nullptr;
  });
  for (;;) {
    api_ready_request r;
    rq.pop(r);
    std::lock_guard<std::mutex> answering(g_answering);
    handleRequest(r.fd, r.text.data());
  }
  return nullptr;
}

int create_http_api_device_thread() {
  return qor_thread_start("http_api_device", http_api_device_process);
}
