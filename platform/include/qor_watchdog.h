// Hardware watchdog. On the board this is the Linux watchdog device; the
// simulated board's device is a file that records every request, so a test can
// count the keep-alives.
#pragma once

// Opens the watchdog device at `path`. A descriptor, or -1 when it cannot be opened.
int qor_watchdog_open(const char* path);

// Sets the time-out in seconds (WDIOC_SETTIMEOUT). 0 or -1.
int qor_watchdog_set_timeout(int fd, int seconds);

// Feeds the watchdog (WDIOC_KEEPALIVE). 0 or -1; an invalid descriptor fails quietly.
int qor_watchdog_keepalive(int fd);
