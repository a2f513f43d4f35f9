#include "media/http_live_video.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "core/http_peer.h"
#include "core/mdvr_debug.h"
#include "core/qor_thread.h"
#include "core/settings.h"
#include "core/variable_mdvr.h"
#include "device_api/api_collector.h"
#include "qor_clock.h"

namespace {

const char kOk[] = "HTTP/1.1 200 OK\r\n\r\n";
const char kNotFound[] =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\n404 Not Found";
const char kTooLarge[] =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nContent-Length: 21\r\n\r\n"
    "413 Payload Too Large";
const char kPath[] = "api/Camera/GetVideoRealTime";

// A client that stops reading must not hold the service for long.
constexpr int kSendTimeoutS = 5;

int send_all(int sock, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = send(sock, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

void set_timeout(int sock, int option, int seconds) {
  struct timeval tv {
    seconds, 0
  };
  setsockopt(sock, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

int send_buffer(int sock, const unsigned char* bytes, size_t len) {
  if (send_all(sock, kOk, sizeof kOk - 1) != 0) return -1;
  return send_all(sock, bytes, len);
}

int videoStreamingHandleRequest(int sock, const char* request) {
  int ch = data_config.feature_info.camera_channel_use;
  // Only cameras 1 and 2 have a slot; anything else is not found.
  bool wanted =
      request != nullptr && std::strstr(request, kPath) != nullptr && (ch == 1 || ch == 2);
  if (wanted && substream[ch - 1].flag_venc_finish == 1) {
    info_img_BUF_S& slot = substream[ch - 1];
    size_t len = std::min<size_t>(slot.u32BufSize, sizeof slot.videobuf);
    send_buffer(sock, slot.videobuf, len);
    close(sock);
    // Only now may the reader store the next frame.
    slot.flag_venc_finish = 0;
    return 0;
  }
  send_all(sock, kNotFound, sizeof kNotFound - 1);
  close(sock);
  return -1;
}

int http_video_listen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    QLOG_RED("Get camera real-time API: Không thể tạo socket\n");
    return -1;
  }
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    close(fd);
    return -1;
  }
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    QLOG_RED("Get camera real-time API: Không thể bind socket\n");
    close(fd);
    return -1;
  }
  // As many as are read at once: a burst never waits for a SYN retransmission.
  if (listen(fd, API_MAX_CONNECTIONS) != 0) {
    QLOG_RED("Get camera real-time API: Không thể listen socket\n");
    close(fd);
    return -1;
  }
  return fd;
}

int http_video_serve_client(int client) {
  set_timeout(client, SO_SNDTIMEO, kSendTimeoutS);
  std::string request;
  if (qor_http_read_request(client, request, HTTP_VIDEO_TIMEOUT_MS, HTTP_VIDEO_REQUEST_LIMIT) ==
      QOR_HTTP_TOO_LARGE) {
    // Refused whole, without consuming the waiting frame.
    qor_http_refuse(client, kTooLarge, sizeof kTooLarge - 1);
    return -1;
  }
  return videoStreamingHandleRequest(client, request.c_str());
}

void http_video_serve(int listen_fd, const char* allowed, const std::atomic<bool>* stop) {
  // The device API's reading: every connection at once, so silent or slow
  // peers never hold up a whole request; a peer's share is bounded.
  fcntl(listen_fd, F_SETFL, fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  api_ready_queue ready;
  const std::string peers = allowed != nullptr ? allowed : "";
  std::thread reader([&] {
    pthread_setname_np(pthread_self(), "http_video_read");
    api_collector collector(listen_fd, peers, HTTP_VIDEO_TIMEOUT_MS, HTTP_VIDEO_REQUEST_LIMIT,
                            "Get camera real-time API");
    while (stop == nullptr || !stop->load())
      collector.step(stop == nullptr ? -1 : 50,
                     [&](api_ready_request&& r) { ready.push(std::move(r)); });
  });
  // Answered one at a time, in the order the requests became ready.
  while (stop == nullptr || !stop->load()) {
    api_ready_request r;
    if (ready.pop(r, stop == nullptr ? -1 : 50)) videoStreamingHandleRequest(r.fd, r.text.c_str());
  }
  reader.join();
  for (api_ready_request r; ready.pop(r, 0);) close(r.fd);
}

void* http_api_video_streaming_process(void* arg) {
  (void)arg;
  pthread_setname_np(pthread_self(), "http_video");
  qor_sleep_ms(5000);
  int fd = http_video_listen(settings().http_video_port);
  if (fd < 0) return nullptr;
  // The live picture is for the same peers as the device API.
  const std::string allowed = settings().device_api_allowed_peers;
  http_video_serve(fd, allowed.c_str(), nullptr);
  return nullptr;
}

int create_http_api_video_streaming_thread() {
  return qor_thread_start("http_live_video", http_api_video_streaming_process);
}
