// Signal dispositions set at start-up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "app/process_signals.h"

namespace {

void (*pipe_disposition())(int) {
  struct sigaction now {};
  sigaction(SIGPIPE, nullptr, &now);
  return now.sa_handler;
}

}  // namespace

// Started with SIGPIPE at its default (as any parent may leave it), the set-up
// ignores it: a write to a socket whose peer is gone fails with EPIPE and the
// process lives on.
TEST(ProcessSignals, BrokenPipeIsAnErrorNotTheEnd) {
  signal(SIGPIPE, SIG_DFL);
  ASSERT_EQ(pipe_disposition(), SIG_DFL);
  EXPECT_EQ(process_signals_setup(), 0);
  EXPECT_EQ(pipe_disposition(), SIG_IGN);

  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  close(sv[1]);
  if (pipe_disposition() != SIG_IGN) signal(SIGPIPE, SIG_IGN);  // never kill the test run
  errno = 0;
  EXPECT_EQ(write(sv[0], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(sv[0]);
  signal(SIGPIPE, SIG_IGN);  // as the test program runs
}
