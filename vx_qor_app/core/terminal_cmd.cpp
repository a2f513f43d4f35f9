#include "core/terminal_cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/mdvr_debug.h"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;

int remaining_ms(clock_type::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `pid` until the deadline; kills it when the deadline passes.
int wait_with_deadline(pid_t pid, clock_type::time_point deadline, int* status) {
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return 0;
    if (r < 0 && errno != EINTR) return -1;
    if (remaining_ms(deadline) == 0) {
      kill(pid, SIGKILL);
      while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
      }
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

pid_t spawn(const qor_argv& argv, int stdout_fd) {
  if (argv.empty() || argv[0].empty()) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdout_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Sockets, serial ports and databases of the application stay ours.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);  // SIGPIPE ignored by us is default again there
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

}  // namespace

std::string qor_argv_text(const qor_argv& argv) {
  std::string s;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i != 0) s.push_back(' ');
    s += argv[i];
  }
  return s;
}

int qor_spawn(const qor_argv& argv, int timeout_ms, char* out, size_t out_size,
              int* wait_status) {
  const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  if (out == nullptr || out_size == 0) {
    pid_t pid = spawn(argv, -1);
    if (pid < 0) return -1;
    wait_with_deadline(pid, deadline, &status);
    if (wait_status != nullptr) *wait_status = status;
    return 0;
  }

  out[0] = '\0';
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = spawn(argv, fds[1]);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }

  size_t len = 0;
  char drain[4096];
  for (;;) {
    int left = remaining_ms(deadline);
    if (left == 0) break;
    struct pollfd p = {fds[0], POLLIN, 0};
    int pr = poll(&p, 1, left);
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) break;
    char* dst = len + 1 < out_size ? out + len : drain;
    size_t room = len + 1 < out_size ? out_size - 1 - len : sizeof drain;
    ssize_t n = read(fds[0], dst, room);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (dst != drain) len += static_cast<size_t>(n);
  }
  out[len] = '\0';
  close(fds[0]);
  wait_with_deadline(pid, deadline, &status);
  if (wait_status != nullptr) *wait_status = status;
  return 0;
}

int qor_spawn_detached(const qor_argv& argv) {
  pid_t pid = spawn(argv, -1);
  if (pid < 0) return -1;
  std::thread([pid] {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return 0;
}

int run_cmd(const qor_argv& argv, int timeout_ms) {
  if (argv.empty()) return -1;
  int status = 0;
  if (qor_spawn(argv, timeout_ms, nullptr, 0, &status) != 0) return -1;
  return status;
}

int result_of_terminal_cmd(char* result, const qor_argv& argv, unsigned bytesToRead,
                           int timeout_ms) {
  if (result != nullptr && bytesToRead > 0) std::memset(result, 0, bytesToRead);
  int status = 0;
  if (argv.empty() || qor_spawn(argv, timeout_ms, result, bytesToRead, &status) != 0) {
    QLOG_RED("Command %s fail\n", qor_argv_text(argv).c_str());
    return 1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

int check_process(const char* name) {
  if (name == nullptr) return 0;
  char out[256];
  int status = 0;
  if (qor_spawn({"pidof", name}, 5000, out, sizeof out, &status) != 0) return 0;
  return std::strchr(out, '\n') != nullptr || out[0] != '\0' ? 1 : 0;
}

void kill_process(const char* name) {
  if (name == nullptr) return;
  char out[1024];
  int status = 0;
  if (qor_spawn({"pidof", name}, 5000, out, sizeof out, &status) != 0) return;
  // pidof lists every id on one line, separated by spaces: each one is signalled.
  char* save = nullptr;
  for (char* tok = strtok_r(out, " \t\n", &save); tok != nullptr;
       tok = strtok_r(nullptr, " \t\n", &save)) {
    int pid = std::atoi(tok);
    if (pid > 0) {
      kill(pid, SIGTERM);
      std::printf("Killed %s (pid %d)\n", name, pid);
    }
  }
}

int qor_spawn_session(const qor_argv& argv) {
  if (argv.empty() || argv[0].empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A service started here must outlive a restart of the application and never
  // receive the signals of its terminal or process group.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return -1;
  std::thread([pid] {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

// ---- a program fed from a text ---------------------------------------------

namespace {

pid_t spawn_piped(const qor_argv& argv, int stdin_fd, int out_fd) {
  if (argv.empty() || argv[0].empty()) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, stdin_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out_fd, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

}  // namespace

int qor_spawn_input(const qor_argv& argv, const std::string& input, int timeout_ms, char* out,
                    size_t out_size, int* wait_status) {
  const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return -1;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return -1;
  }
  pid_t pid = spawn_piped(argv, in_pipe[0], out_pipe[1]);
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (pid < 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return -1;
  }
  // Feed and drain together: neither side can then block on a full pipe.
  fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  int in_fd = in_pipe[1];
  size_t sent = 0;
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  size_t len = 0;
  char drain[4096];
  if (out != nullptr && out_size > 0) out[0] = '\0';
  for (;;) {
    int left = remaining_ms(deadline);
    if (left == 0) break;
    struct pollfd p[2] = {{out_pipe[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    int pr = poll(p, in_fd >= 0 ? 2 : 1, left);
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) break;
    if (in_fd >= 0 && (p[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      ssize_t w = write(in_fd, input.data() + sent, input.size() - sent);
      if (w > 0) sent += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      bool keep = out != nullptr && len + 1 < out_size;
      char* dst = keep ? out + len : drain;
      size_t room = keep ? out_size - 1 - len : sizeof drain;
      ssize_t n = read(out_pipe[0], dst, room);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (keep) len += static_cast<size_t>(n);
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (out != nullptr && out_size > 0) out[len] = '\0';
  close(out_pipe[0]);
  int status = 0;
  wait_with_deadline(pid, deadline, &status);
  if (wait_status != nullptr) *wait_status = status;
  return 0;
}
