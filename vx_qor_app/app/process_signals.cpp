/*
 * Sets SIGPIPE to be ignored, so a broken pipe fails the write instead.
 */
#include "app/process_signals.h"

#include <signal.h>

int process_signals_setup() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  return sigaction(SIGPIPE, &sa, nullptr) == 0 ? 0 : -1;
}
