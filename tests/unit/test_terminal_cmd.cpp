#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <string>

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

TEST(ProgramRunner, ProcessChecksUseTheStandIns) {
  test_root root;
  creat_folder(root("/sim").c_str());
  EXPECT_EQ(check_process("hostapd"), 0);
  write_all_text(root("/sim/running"), "hostapd 999999\n");
  EXPECT_EQ(check_process("hostapd"), 1);
  EXPECT_EQ(check_process("dnsmasq"), 0);
}
