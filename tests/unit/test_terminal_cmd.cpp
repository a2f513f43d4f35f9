#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/terminal_cmd.h"
#include "test_root.h"

TEST(ProgramRunner, ExitCodesAndOutput) {
  test_root root;
  char out[64];
  EXPECT_EQ(result_of_terminal_cmd(out, {"echo", "hello"}, sizeof out), 0);
  EXPECT_STREQ(out, "hello\n");

  EXPECT_EQ(result_of_terminal_cmd(out, {"false"}, sizeof out), 1);
  EXPECT_EQ(result_of_terminal_cmd(out, {"sh", "-c", "exit 7"}, sizeof out), 7);
  // ended by a signal
  EXPECT_EQ(result_of_terminal_cmd(out, {"sh", "-c", "kill -TERM $$"}, sizeof out), -1);

  // arguments are never interpreted by a shell
  EXPECT_EQ(result_of_terminal_cmd(out, {"echo", "a;b", "$(id)", "`x`"}, sizeof out), 0);
  EXPECT_STREQ(out, "a;b $(id) `x`\n");
}

TEST(ProgramRunner, OutputIsBoundedAndTheProgramNotBlocked) {
  test_root root;
  char out[8];
  // 1 MiB of output: only the first bytesToRead-1 are kept, the rest drained.
  EXPECT_EQ(result_of_terminal_cmd(out, {"head", "-c", "1048576", "/dev/zero"}, 1), 0);
  EXPECT_EQ(result_of_terminal_cmd(out, {"seq", "1", "100000"}, sizeof out), 0);
  EXPECT_STREQ(out, "1\n2\n3\n4");
}

TEST(ProgramRunner, MissingProgramIsReportedAndLogged) {
  test_root root;
  char out[32] = "x";
  EXPECT_EQ(result_of_terminal_cmd(out, {"qor-no-such-program", "--flag"}, sizeof out), 1);
  EXPECT_STREQ(out, "");
  EXPECT_NE(read_all(root("/var/log_main.txt")).find("Command qor-no-such-program --flag fail\n"),
            std::string::npos);
  EXPECT_EQ(run_cmd({"qor-no-such-program"}), -1);
  EXPECT_EQ(run_cmd({}), -1);
}

TEST(ProgramRunner, TimeLimitKillsTheProgram) {
  test_root root;
  char out[16];
  EXPECT_EQ(result_of_terminal_cmd(out, {"sleep", "30"}, sizeof out, 200), -1);
  int st = run_cmd({"sleep", "30"}, 200);
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGKILL);
}

TEST(ProgramRunner, RunCmdReportsTheWaitStatus) {
  EXPECT_EQ(run_cmd({"true"}), 0);
  int st = run_cmd({"sh", "-c", "exit 3"});
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 3);
}

namespace {

// True once the process no longer exists (ended and reaped).
bool gone_within(int pid, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    if (kill(pid, 0) != 0) return true;
    usleep(10000);
  }
  return false;
}

}  // namespace

TEST(ProgramRunner, ProcessChecksSeeOnlyLiveProcesses) {
  test_root root;
  creat_folder(root("/sim").c_str());
  EXPECT_EQ(check_process("hostapd"), 0);
  int pid = qor_spawn_session({"sleep", "60"});
  ASSERT_GT(pid, 0);
  write_all_text(root("/sim/running"), "hostapd 999999999\n");  // ended long ago
  EXPECT_EQ(check_process("hostapd"), 0);
  write_all_text(root("/sim/running"), "hostapd 999999999\nhostapd " + std::to_string(pid) + "\n");
  EXPECT_EQ(check_process("hostapd"), 1);
  EXPECT_EQ(check_process("dnsmasq"), 0);
  kill(pid, SIGKILL);
  EXPECT_TRUE(gone_within(pid, 5000));
}

TEST(ProgramRunner, KillProcessSignalsEveryListedPid) {
  test_root root;
  creat_folder(root("/sim").c_str());
  int a = qor_spawn_session({"sleep", "60"});
  int b = qor_spawn_session({"sleep", "60"});
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // pidof prints both on one line
  write_all_text(root("/sim/running"),
                 "udhcpc " + std::to_string(a) + "\nudhcpc " + std::to_string(b) + "\n");
  testing::internal::CaptureStdout();
  kill_process("udhcpc");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Killed udhcpc (pid " + std::to_string(a) + ")\nKilled udhcpc (pid " +
                     std::to_string(b) + ")\n");
  EXPECT_TRUE(gone_within(a, 5000));
  EXPECT_TRUE(gone_within(b, 5000));
  EXPECT_EQ(check_process("udhcpc"), 0);
}

TEST(ProgramRunner, SessionStartIsDetachedFromTheApplication) {
  test_root root;
  int leaked = open("/dev/null", O_RDONLY);  // no close-on-exec: must not reach the child
  ASSERT_GE(leaked, 3);
  int pid = qor_spawn_session({"sleep", "60"});
  close(leaked);
  ASSERT_GT(pid, 0);
  std::string proc = "/proc/" + std::to_string(pid);
  // wait for the program itself to run (not the runner's child before exec)
  for (int i = 0; i < 500 && read_all(proc + "/comm") != "sleep\n"; ++i) usleep(10000);
  ASSERT_EQ(read_all(proc + "/comm"), "sleep\n");

  // its own session and process group
  std::string stat = read_all(proc + "/stat");
  int ppid = 0, pgrp = 0, sid = 0;
  char state = 0;
  ASSERT_EQ(std::sscanf(stat.substr(stat.rfind(')') + 2).c_str(), "%c %d %d %d", &state, &ppid,
                        &pgrp, &sid),
            4);
  EXPECT_EQ(sid, pid);
  EXPECT_EQ(pgrp, pid);
  EXPECT_NE(sid, getsid(0));

  // standard streams on /dev/null, nothing else open. The program may still be
  // reading its locale files for a moment after exec; an inherited descriptor
  // stays for good, so look again until the list settles.
  const std::vector<std::string> expected{"0 /dev/null", "1 /dev/null", "2 /dev/null"};
  std::vector<std::string> fds;
  for (int attempt = 0; attempt < 200; ++attempt) {
    fds.clear();
    for (int fd = 0; fd < 1024; ++fd) {
      char target[256] = {0};
      std::string link = proc + "/fd/" + std::to_string(fd);
      if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
      fds.push_back(std::to_string(fd) + " " + target);
    }
    if (fds == expected) break;
    usleep(10000);
  }
  EXPECT_EQ(fds, expected);

  kill(pid, SIGTERM);
  EXPECT_TRUE(gone_within(pid, 5000));
  EXPECT_EQ(qor_spawn_session({"qor-no-such-program"}), -1);
  EXPECT_EQ(qor_spawn_session({}), -1);
}

// Kernels before 5.3 have no pidfd_open: the waits then go through a reaper
// thread and must behave exactly the same.
class ProgramRunnerWithoutPidfd : public testing::Test {
 protected:
  void SetUp() override { qor_spawn_test_without_pidfd(true); }
  void TearDown() override { qor_spawn_test_without_pidfd(false); }
  test_root root;
};

TEST_F(ProgramRunnerWithoutPidfd, ExitStatusOutputAndTimeLimit) {
  char out[64];
  EXPECT_EQ(result_of_terminal_cmd(out, {"echo", "hello"}, sizeof out), 0);
  EXPECT_STREQ(out, "hello\n");
  EXPECT_EQ(result_of_terminal_cmd(out, {"sh", "-c", "exit 7"}, sizeof out), 7);
  EXPECT_EQ(result_of_terminal_cmd(out, {"sh", "-c", "kill -TERM $$"}, sizeof out), -1);
  EXPECT_EQ(result_of_terminal_cmd(out, {"seq", "1", "100000"}, 8), 0);
  EXPECT_STREQ(out, "1\n2\n3\n4");

  int st = run_cmd({"sh", "-c", "exit 3"});
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 3);
  st = run_cmd({"sleep", "30"}, 200);
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGKILL);
  EXPECT_EQ(result_of_terminal_cmd(out, {"sleep", "30"}, sizeof out, 200), -1);

  int status = -1;
  ASSERT_EQ(qor_spawn_input({"cat"}, "abc\n", 5000, out, sizeof out, &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(out, "abc\n");
}
