// The runner's variant with a text on the program's standard input (fdisk's
// scripts), which replaced "echo -e '...' | prog 2>&1".
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "core/terminal_cmd.h"
#include "test_root.h"

TEST(ProgramRunnerInput, TextReachesStdinAndBothOutputsAreKept) {
  test_root root;
  char out[256];
  int status = -1;
  ASSERT_EQ(qor_spawn_input({"cat"}, "o\nn\np\n1\n\n\nw\n", 5000, out, sizeof out, &status), 0);
  EXPECT_STREQ(out, "o\nn\np\n1\n\n\nw\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // standard error together with standard output, as "2>&1"
  ASSERT_EQ(qor_spawn_input({"/usr/bin/python3", "-c",
                             "import sys; d = sys.stdin.read(); sys.stderr.write('E:'); "
                             "sys.stderr.flush(); sys.stdout.write(d.upper()); sys.exit(3)"},
                            "d\n1\nw\n", 10000, out, sizeof out, &status),
            0);
  EXPECT_STREQ(out, "E:D\n1\nW\n");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
}

TEST(ProgramRunnerInput, LargeTextAndOutputNeverBlockEitherSide) {
  test_root root;
  std::string big(1 << 20, 'x');  // far more than a pipe holds
  char out[16];
  int status = -1;
  ASSERT_EQ(qor_spawn_input({"cat"}, big, 10000, out, sizeof out, &status), 0);
  EXPECT_STREQ(out, "xxxxxxxxxxxxxxx");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // A program that reads nothing: the text is dropped, nothing hangs.
  ASSERT_EQ(qor_spawn_input({"true"}, big, 10000, out, sizeof out, &status), 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ProgramRunnerInput, MissingProgramCannotStart) {
  test_root root;
  char out[16];
  EXPECT_EQ(qor_spawn_input({"qor-no-such-program"}, "x\n", 1000, out, sizeof out, nullptr), -1);
  EXPECT_EQ(qor_spawn_input({}, "x\n", 1000, out, sizeof out, nullptr), -1);
}
