// Cost of one broker record on loopback: our publish (connect, login, channel,
// confirm mode, publish, confirmation, close) against one `amqp-publish`
// process per message (amqp-tools: connect, login, channel, publish, close).
//
// A private broker is started with scripts/start-broker.sh on free ports (or
// an already running one is used: QOR_BENCH_BROKER_PORT and
// QOR_BENCH_BROKER_PASSWORD). The two sides publish 1000 messages each,
// interleaved, and report the runs and spread of the per-message wall and CPU
// time in milliseconds; the ratios are printed as a "RATIO" line. amqp-publish is started straight from here (not
// through the application's runner) so only the tool's own cost is counted.
// The password is never written to a file: the settings and amqp-publish's
// auth file are anonymous memory files (memfd), the latter handed to each
// process as descriptor 3. Everything runs under a temporary root.
//
//   build/default/bench/bench_rabbitmq
#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "core/settings.h"
#include "core/terminal_cmd.h"
#include "qor_root.h"
#include "telemetry/rabbitmq_api.h"
#include "telemetry/rabbitmq_body.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kMessages = 1000;

// An anonymous in-memory file holding `text`: opened again by path
// (/proc/self/fd/N, /dev/fd/N) it reads from the start, and it never touches a
// disk. -1 on failure.
int memory_file(const char* name, const std::string& text) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The broker under test, started on first use and stopped at exit.
class bench_broker {
 public:
  static bench_broker& get() {
    static bench_broker b;
    return b;
  }
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  const std::string& password() const { return password_; }
  const std::string& dir() const { return dir_; }

  ~bench_broker() {
    if (auth_fd_ >= 0) close(auth_fd_);
    if (!script_.empty()) run_cmd({"bash", script_, "stop", dir_}, 120000);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  bench_broker() {
    if (const char* p = std::getenv("QOR_BENCH_BROKER_PORT")) {
      port_ = std::atoi(p);
      const char* pw = std::getenv("QOR_BENCH_BROKER_PASSWORD");
      password_ = pw != nullptr ? pw : "795318q!";
      char tmpl[] = "/tmp/qor-bench-XXXXXX";
      dir_ = mkdtemp(tmpl);
    } else {
      start();
    }
    // The benchmark's own root: a log line of the publisher lands here.
    fs::create_directories(dir_ + "/root/var");
    qor_set_root((dir_ + "/root").c_str());
    if (ok()) configure();
  }

  void start() {
    script_ = QOR_BENCH_SOURCE_DIR "/scripts/start-broker.sh";
    char tmpl[] = "/tmp/qor-bench-broker-XXXXXX";
    dir_ = mkdtemp(tmpl);
    int port = free_port();
    int dist = free_port();
    int epmd = free_port();
    password_ = "bench-" + std::to_string(getpid());
    setenv("QOR_BROKER_PORT", std::to_string(port).c_str(), 1);
    setenv("QOR_BROKER_DIST_PORT", std::to_string(dist).c_str(), 1);
    setenv("QOR_BROKER_EPMD_PORT", std::to_string(epmd).c_str(), 1);
    setenv("QOR_BROKER_PASSWORD", password_.c_str(), 1);
    std::fprintf(stderr, "starting a private broker on 127.0.0.1:%d ...\n", port);
    char out[256];
    int status = 0;
    if (qor_spawn({"bash", script_, "start", dir_}, 180000, out, sizeof out, &status) == 0 &&
        WIFEXITED(status) && WEXITSTATUS(status) == 0)
      port_ = port;
    else
      std::fprintf(stderr, "broker did not start (see %s/log)\n", dir_.c_str());
    // The broker has its user now; the publishers that follow need not see it.
    unsetenv("QOR_BROKER_PASSWORD");
  }

  // Settings for rabbitmq_publish_data, the exchange with a bounded queue on
  // both keys (so messages are routed as in the field), and an auth file for
  // amqp-publish so the password stays off its command line.
  void configure() {
    int ini = memory_file("bench-settings",
                          "[broker]\nhost = 127.0.0.1\nport = " + std::to_string(port_) +
                              "\nuser = admin\npassword = " + password_ + "\nvhost = /\n");
    if (ini >= 0) {
      settings_load(("/proc/self/fd/" + std::to_string(ini)).c_str());
      close(ini);
    }
    auth_fd_ = memory_file("bench-authfile", "username:admin\npassword:" + password_ + "\n");
    if (ini < 0 || auth_fd_ < 0) {
      std::fprintf(stderr, "cannot make the in-memory settings\n");
      port_ = 0;
      return;
    }

    amqp_connection_state_t c = amqp_new_connection();
    amqp_socket_t* s = amqp_tcp_socket_new(c);
    if (amqp_socket_open(s, "127.0.0.1", port_) != AMQP_STATUS_OK ||
        amqp_login(c, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "admin", password_.c_str())
                .reply_type != AMQP_RESPONSE_NORMAL) {
      std::fprintf(stderr, "cannot log in to the broker\n");
      port_ = 0;
      amqp_destroy_connection(c);
      return;
    }
    amqp_channel_open(c, 1);
    amqp_exchange_declare(c, 1, amqp_cstring_bytes(RABBITMQ_EXCHANGE), amqp_cstring_bytes("topic"),
                          0, 1, 0, 0, amqp_empty_table);
    amqp_table_entry_t arg;
    arg.key = amqp_cstring_bytes("x-max-length");
    arg.value.kind = AMQP_FIELD_KIND_I32;
    arg.value.value.i32 = 1000;
    amqp_table_t args{1, &arg};
    amqp_queue_declare(c, 1, amqp_cstring_bytes("bench"), 0, 0, 0, 1, args);
    for (const char* key : {RABBITMQ_KEY_GPS, RABBITMQ_KEY_AUTHEN})
      amqp_queue_bind(c, 1, amqp_cstring_bytes("bench"), amqp_cstring_bytes(RABBITMQ_EXCHANGE),
                      amqp_cstring_bytes(key), amqp_empty_table);
    amqp_channel_close(c, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(c, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(c);
  }

 public:
  // The auth file's descriptor (close-on-exec; dup2 makes a child's copy).
  int auth_fd() const { return auth_fd_; }

 private:
  std::string script_;
  std::string dir_;
  std::string password_;
  int auth_fd_ = -1;
  int port_ = 0;
};

const std::string& sample_body() {
  static const std::string body = rabbitmq_gps_body(
      1740816013, "0001", "HV000123", "null", 12.5f, 21.0285f, 105.8542f, 30.5f, 1, -1,
      "QOR2-SIM-000000000001", 0, "GV000045", "6f1c2b0e-5a8d-4c1e-9d7a-2f3b4c5d6e7f");
  return body;
}

// One amqp-publish process, started and reaped here: standard input and output
// on /dev/null, the auth file as descriptor 3, nothing else inherited.
bool amqp_publish_once(const std::vector<char*>& argv, int auth_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, auth_fd, 3);
  posix_spawn_file_actions_addclosefrom_np(&fa, 4);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Both sides in one case, interleaved message by message: a change in the
// machine's load falls on both, and the ratio is printed for wall and CPU time
// (CPU of this process and of the reaped amqp-publish processes).
void BM_publish_ours_vs_amqp_publish(benchmark::State& state) {
  bench_broker& b = bench_broker::get();
  if (!b.ok()) {
    state.SkipWithError("no broker");
    return;
  }
  std::vector<std::string> args = {"amqp-publish",
                                   "--server=127.0.0.1",
                                   "--port=" + std::to_string(b.port()),
                                   "--vhost=/",
                                   "--authfile=/dev/fd/3",
                                   "--exchange=" RABBITMQ_EXCHANGE,
                                   "--routing-key=" RABBITMQ_KEY_GPS,
                                   "--content-type=text/plain",
                                   "--body=" + sample_body()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  bench_compare(
      state,
      {{"rabbitmq_publish_data",
        [] { return rabbitmq_publish_data(RABBITMQ_KEY_GPS, sample_body().c_str()) == 0; }},
       {"amqp_publish_process", [&] { return amqp_publish_once(argv, b.auth_fd()); }}});
}

}  // namespace

BENCHMARK(BM_publish_ours_vs_amqp_publish)
    ->Iterations(kMessages)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
