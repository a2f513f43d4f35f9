#include "core/terminal_cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/mdvr_debug.h"

extern char** environ;

namespace {

// Programs run in real time, so their time limits are on the steady clock.
using clock_type = std::chrono::steady_clock;

std::atomic<bool> g_without_pidfd{false};

int remaining_ms(clock_type::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Blocks until `fd` is readable (true) or the deadline passes (false). Should
// poll itself fail, it degrades to looking again every 2 ms.
bool readable_before(int fd, clock_type::time_point deadline) {
  for (;;) {
    int left = remaining_ms(deadline);
    if (left == 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, left);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) poll(nullptr, 0, 2);
  }
}

// Reaps `pid`, which has ended or is about to. 0, or -1 when it is not ours.
int reap(pid_t pid, int* status) {
  pid_t r;
  while ((r = waitpid(pid, status, 0)) < 0 && errno == EINTR) {
  }
  return r == pid ? 0 : -1;
}

// Last resort (no pidfd, no pipe or thread to spare): look every 2 ms.
int wait_by_looking(pid_t pid, clock_type::time_point deadline, int* status) {
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return 0;
    if (r < 0 && errno != EINTR) return -1;
    if (remaining_ms(deadline) == 0) {
      kill(pid, SIGKILL);
      return reap(pid, status);
    }
    poll(nullptr, 0, 2);
  }
}

// Kernels without pidfd_open: a thread blocks in waitpid and closes a pipe when
// the child is reaped; the caller blocks on that pipe until the deadline. No
// SIGCHLD handler is involved, so nothing else in the process is disturbed.
int wait_by_reaper_thread(pid_t pid, clock_type::time_point deadline, int* status) {
  int done[2];
  if (pipe2(done, O_CLOEXEC) != 0) return wait_by_looking(pid, deadline, status);
  int st = 0, rc = -1;
  std::thread reaper;
  try {
    reaper = std::thread([&] {
      rc = reap(pid, &st);
      close(done[1]);
    });
  } catch (const std::system_error&) {
    close(done[0]);
    close(done[1]);
    return wait_by_looking(pid, deadline, status);
  }
  // Killed at the deadline, the child is then reaped by the thread at once.
  if (!readable_before(done[0], deadline)) kill(pid, SIGKILL);
  reaper.join();
  close(done[0]);
  if (rc == 0) *status = st;
  return rc;
}

// Waits for `pid` until the deadline; kills it when the deadline passes. The
// wait blocks: a pidfd becomes readable when the child ends.
int wait_with_deadline(pid_t pid, clock_type::time_point deadline, int* status) {
  int pidfd = g_without_pidfd.load() ? -1 : static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return wait_by_reaper_thread(pid, deadline, status);
  // An unreaped child keeps its pid, so the pidfd cannot name another process.
  if (!readable_before(pidfd, deadline)) kill(pid, SIGKILL);
  close(pidfd);
  return reap(pid, status);
}

constexpr int kDevNull = -1;  // the child's stream is /dev/null
constexpr int kOwn = -2;      // the child shares the application's stream

// Every child starts here: found on PATH, standard input, output and error as
// asked (a descriptor, kDevNull or kOwn), no other descriptor inherited, the
// signal mask and dispositions a fresh program expects.
pid_t spawn_child(const qor_argv& argv, int in_fd, int out_fd, int err_fd, bool new_session) {
  if (argv.empty() || argv[0].empty()) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const int streams[3] = {in_fd, out_fd, err_fd};
  for (int target = 0; target < 3; ++target) {
    if (streams[target] == kDevNull) {
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null",
                                       target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    } else if (streams[target] >= 0) {
      posix_spawn_file_actions_adddup2(&fa, streams[target], target);
    }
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
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A service started in its own session outlives a restart of the application
  // and never receives the signals of its terminal or process group.
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// Children nobody waits for are reaped by a thread blocked in waitpid.
void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      int st;
      reap(pid, &st);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays a zombie until the application ends.
  }
}

}  // namespace

void qor_spawn_test_without_pidfd(bool on) {
  g_without_pidfd.store(on);
}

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
    pid_t pid = spawn_child(argv, kDevNull, kDevNull, kOwn, false);
    if (pid < 0) return -1;
    wait_with_deadline(pid, deadline, &status);
    if (wait_status != nullptr) *wait_status = status;
    return 0;
  }

  out[0] = '\0';
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = spawn_child(argv, kDevNull, fds[1], kOwn, false);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }

  // The output is read to its end first (it ends with the program unless a
  // child of it keeps it open), then the program is waited for: both waits
  // block in poll until the deadline.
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
  pid_t pid = spawn_child(argv, kDevNull, kDevNull, kOwn, false);
  if (pid < 0) return -1;
  reap_in_background(pid);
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
  pid_t pid = spawn_child(argv, kDevNull, kDevNull, kDevNull, true);
  if (pid < 0) return -1;
  reap_in_background(pid);
  return pid;
}

// ---- a program fed from a text ---------------------------------------------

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
  pid_t pid = spawn_child(argv, in_pipe[0], out_pipe[1], out_pipe[1], false);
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
