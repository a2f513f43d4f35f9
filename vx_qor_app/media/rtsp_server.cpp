#include "media/rtsp_server.h"

#include <arpa/inet.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/http_peer.h"
#include "core/mdvr_debug.h"
#include "core/settings.h"
#include "media/st_pipeline.h"
#include "media/stream_reader.h"

namespace {

// Sessions of viewers that went away without a word are reclaimed after this.
constexpr int kSessionTimeoutS = 65;
constexpr int kFeedWaitMs = 100;
// Frames queued for a shared pipeline at most: half a second at 15 a second.
constexpr guint64 kFeedQueueFrames = 8;

const char* const kLaunch =
    "( appsrc name=src is-live=true do-timestamp=true format=time "
    "caps=video/x-h264,stream-format=byte-stream,alignment=au "
    "! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 )";

// One stream's feeder: a thread copying frames from the stream slot into the
// shared pipeline's appsrc until the pipeline is torn down.
struct Feeder {
  std::atomic<bool> stop{false};
  GstElement* appsrc = nullptr;
  void* handle = nullptr;
};

struct Stream {
  std::string name;  // "video0"
  void* handle;      // the encoder record carrying the name
};

struct Server {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GstRTSPServer* server = nullptr;
  std::thread thread;
  std::atomic<int> start_flag{0};
  std::atomic<int> pause_flag{0};
  int port = 0;
  char url_prefix[1024] = {};
  std::vector<Stream> streams;
  std::mutex feeders_mu;
  std::vector<std::shared_ptr<Feeder>> feeders;
};

Server* g_pRTSPServer = nullptr;
std::mutex g_server_mu;

// The first IPv4 address of an interface that is up and not loopback.
std::string local_address() {
  std::string ip = "127.0.0.1";
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return ip;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char buf[INET_ADDRSTRLEN];
    const auto* sin = reinterpret_cast<const struct sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr) {
      ip = buf;
      break;
    }
  }
  freeifaddrs(list);
  return ip;
}

void feed_loop(std::shared_ptr<Feeder> f) {
  pthread_setname_np(pthread_self(), "rtsp_feed");
  std::vector<unsigned char> buf(ST_SHARE_STREAM_SIZE);
  while (!f->stop) {
    if (ST_WaitStream(f->handle, kFeedWaitMs) != 1) continue;
    int n =
        ST_VideoCopyStream(f->handle, buf.data(), static_cast<int>(buf.size()), nullptr, nullptr);
    if (n <= 0) continue;
    GstBuffer* b = gst_buffer_new_allocate(nullptr, static_cast<gsize>(n), nullptr);
    if (b == nullptr) continue;
    gst_buffer_fill(b, 0, buf.data(), static_cast<gsize>(n));
    gst_app_src_push_buffer(GST_APP_SRC(f->appsrc), b);  // takes the buffer
  }
  ST_CloseStream(f->handle, nullptr);
  gst_object_unref(f->appsrc);
}

void on_unprepared(GstRTSPMedia*, gpointer data) {
  static_cast<Feeder*>(data)->stop = true;
}

// A stream's shared pipeline was made (first viewer): start feeding it.
void on_media_configure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data) {
  const Stream* s = static_cast<const Stream*>(data);
  GstElement* element = gst_rtsp_media_get_element(media);
  GstElement* appsrc = gst_bin_get_by_name_recurse_up(GST_BIN(element), "src");
  gst_object_unref(element);
  if (appsrc == nullptr) return;
  void* handle = ST_OpenStream(s->name.c_str(), nullptr);
  if (handle == nullptr) {
    gst_object_unref(appsrc);
    return;
  }
  // A pipeline that falls behind (a busy machine, a slow viewer) drops the
  // oldest frames, never the newest: the key frame a joining viewer asks for
  // is the newest, and it must not wait behind more than a few frames.
  gst_app_src_set_max_bytes(GST_APP_SRC(appsrc), 4u << 20);
  gst_app_src_set_max_buffers(GST_APP_SRC(appsrc), kFeedQueueFrames);
  gst_app_src_set_leaky_type(GST_APP_SRC(appsrc), GST_APP_LEAKY_TYPE_DOWNSTREAM);
  auto f = std::make_shared<Feeder>();
  f->appsrc = appsrc;
  f->handle = handle;
  g_signal_connect(media, "unprepared", G_CALLBACK(on_unprepared), f.get());
  {
    std::lock_guard<std::mutex> g(g_pRTSPServer->feeders_mu);
    auto& list = g_pRTSPServer->feeders;
    list.erase(
        std::remove_if(list.begin(), list.end(), [](const auto& x) { return x->stop.load(); }),
        list.end());
    list.push_back(f);
  }
  std::thread(feed_loop, f).detach();
}

// Every viewer's PLAY: an IDR frame now, so its picture starts at once.
void on_play_request(GstRTSPClient*, GstRTSPContext* ctx, gpointer) {
  if (ctx == nullptr || ctx->uri == nullptr || ctx->uri->abspath == nullptr ||
      g_pRTSPServer == nullptr)
    return;
  std::string path = ctx->uri->abspath;
  for (const Stream& s : g_pRTSPServer->streams) {
    std::string mount = "/" + s.name;
    if (path == mount || path.rfind(mount + "/", 0) == 0) ST_RequestStreamIdr(s.handle);
  }
}

void on_new_session(GstRTSPClient*, GstRTSPSession* session, gpointer) {
  gst_rtsp_session_set_timeout(session, kSessionTimeoutS);
}

gboolean close_client(gpointer data) {
  gst_rtsp_client_close(static_cast<GstRTSPClient*>(data));
  return G_SOURCE_REMOVE;
}

// 1 when the viewer's address lies in the device API's allowed networks.
int viewer_allowed(GstRTSPClient* client, uint32_t* addr) {
  GstRTSPConnection* conn = gst_rtsp_client_get_connection(client);
  const gchar* ip = conn != nullptr ? gst_rtsp_connection_get_ip(conn) : nullptr;
  if (ip == nullptr) return 0;
  if (std::strncmp(ip, "::ffff:", 7) == 0) ip += 7;  // an IPv4 peer on a dual-stack socket
  struct in_addr a {};
  if (inet_pton(AF_INET, ip, &a) != 1) return 0;
  *addr = ntohl(a.s_addr);
  return qor_peer_allowed(settings().device_api_allowed_peers.c_str(), *addr);
}

void on_client_connected(GstRTSPServer*, GstRTSPClient* client, gpointer) {
  uint32_t addr = 0;
  if (!viewer_allowed(client, &addr)) {
    qor_peer_refused("RTSP", addr);
    // Closed as soon as it is attached, before the loop reads any request from
    // it (a source of higher priority than the client's own watch).
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, G_PRIORITY_HIGH);
    g_source_set_callback(src, close_client, g_object_ref(client), g_object_unref);
    g_source_attach(src, g_pRTSPServer->context);
    g_source_unref(src);
    return;
  }
  g_signal_connect(client, "play-request", G_CALLBACK(on_play_request), nullptr);
  g_signal_connect(client, "new-session", G_CALLBACK(on_new_session), nullptr);
}

gboolean cleanup_sessions(gpointer data) {
  GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(static_cast<GstRTSPServer*>(data));
  gst_rtsp_session_pool_cleanup(pool);
  g_object_unref(pool);
  return G_SOURCE_CONTINUE;
}

void event_loop(Server* s) {
  // Thread names hold 15 characters: the start of the URL prefix.
  char name[16] = {};
  std::memcpy(name, s->url_prefix, sizeof name - 1);
  pthread_setname_np(pthread_self(), name);
  g_main_context_push_thread_default(s->context);
  while (s->start_flag) {
    if (s->pause_flag) {
      g_usleep(1000);
      continue;
    }
    g_main_context_iteration(s->context, TRUE);
  }
  g_main_context_pop_thread_default(s->context);
}

gboolean wake(gpointer) {
  return G_SOURCE_REMOVE;
}

void destroy(Server* s) {
  if (s->server != nullptr) g_object_unref(s->server);
  if (s->loop != nullptr) g_main_loop_unref(s->loop);
  if (s->context != nullptr) g_main_context_unref(s->context);
  delete s;
}

}  // namespace

int ST_RtspServerStart() {
  std::lock_guard<std::mutex> guard(g_server_mu);
  if (g_pRTSPServer != nullptr) return 0;
  gst_init(nullptr, nullptr);
  Server* s = new Server();
  s->context = g_main_context_new();
  s->loop = g_main_loop_new(s->context, FALSE);
  s->server = gst_rtsp_server_new();
  if (s->context == nullptr || s->loop == nullptr || s->server == nullptr) {
    std::printf("malloc error\n");
    destroy(s);
    return -1;
  }
  const qor_settings& cfg = settings();
  if (!cfg.rtsp_user.empty()) {
    GstRTSPAuth* auth = gst_rtsp_auth_new();
    gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
    GstRTSPToken* token =
        gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "viewer", nullptr);
    gst_rtsp_auth_add_digest(auth, cfg.rtsp_user.c_str(), cfg.rtsp_password.c_str(), token);
    gst_rtsp_token_unref(token);
    gst_rtsp_server_set_auth(s->server, auth);
    g_object_unref(auth);
  }

  // The first port the system lets us bind, from the configured one upwards.
  GSource* source = nullptr;
  std::string last_error = "no port";
  int first = cfg.rtsp_port > 0 ? cfg.rtsp_port : 554;
  for (int port = first; port <= 65535 && source == nullptr; ++port) {
    gst_rtsp_server_set_service(s->server, std::to_string(port).c_str());
    GError* err = nullptr;
    source = gst_rtsp_server_create_source(s->server, nullptr, &err);
    if (source == nullptr) {
      if (err != nullptr) last_error = err->message;
      g_clear_error(&err);
      continue;
    }
    s->port = port;
  }
  if (source == nullptr) {
    std::printf("Failed to create RTSP server: %s\n", last_error.c_str());
    destroy(s);
    return -2;
  }
  g_source_attach(source, s->context);
  g_source_unref(source);
  GSource* cleanup = g_timeout_source_new_seconds(2);
  g_source_set_callback(cleanup, cleanup_sessions, s->server, nullptr);
  g_source_attach(cleanup, s->context);
  g_source_unref(cleanup);
  g_signal_connect(s->server, "client-connected", G_CALLBACK(on_client_connected), nullptr);

  std::string ip = local_address();
  if (s->port == 554)
    std::snprintf(s->url_prefix, sizeof s->url_prefix, "rtsp://%s/", ip.c_str());
  else
    std::snprintf(s->url_prefix, sizeof s->url_prefix, "rtsp://%s:%d/", ip.c_str(), s->port);

  // Streams of encoders 0 and 1, in that order.
  s->streams.reserve(2);
  for (int e = 0; e < 2; ++e) {
    if (!gstVencattr[e].bUsed || gstVencattr[e].szStreamName[0] == '\0') continue;
    s->streams.push_back(Stream{gstVencattr[e].szStreamName, &gstVencattr[e]});
  }
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(s->server);
  for (Stream& st : s->streams) {
    std::printf("=================URL===================\n");
    std::printf("%s%s\n", s->url_prefix, st.name.c_str());
    std::printf("=================URL===================\n");
    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(factory, kLaunch);
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    if (!cfg.rtsp_user.empty())
      gst_rtsp_media_factory_add_role(factory, "viewer", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS,
                                      G_TYPE_BOOLEAN, TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT,
                                      G_TYPE_BOOLEAN, TRUE, nullptr);
    g_signal_connect(factory, "media-configure", G_CALLBACK(on_media_configure), &st);
    gst_rtsp_mount_points_add_factory(mounts, ("/" + st.name).c_str(), factory);
  }
  g_object_unref(mounts);
  std::fflush(stdout);

  g_pRTSPServer = s;
  s->pause_flag = 0;
  s->start_flag = 1;
  s->thread = std::thread(event_loop, s);
  return 0;
}

int ST_RtspServerStop() {
  std::lock_guard<std::mutex> guard(g_server_mu);
  Server* s = g_pRTSPServer;
  if (s == nullptr) return 0;
  s->pause_flag = 1;
  s->start_flag = 0;
  g_main_context_invoke(s->context, wake, nullptr);  // end the blocking iteration
  if (s->thread.joinable()) s->thread.join();
  {
    std::lock_guard<std::mutex> g(s->feeders_mu);
    for (auto& f : s->feeders) f->stop = true;
  }
  g_pRTSPServer = nullptr;
  destroy(s);
  return 0;
}

int st_rtsp_server_port() {
  std::lock_guard<std::mutex> guard(g_server_mu);
  return g_pRTSPServer != nullptr ? g_pRTSPServer->port : 0;
}
