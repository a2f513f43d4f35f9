// The main thread's supervision loop: watchdog, restart and reboot requests,
// the one-time start announcement once the clock is valid, overlay reload.
#pragma once

#define WATCHDOG_PATH "/dev/watchdog"
#define WATCHDOG_TIMEOUT_S 60

enum supervision_result { SUPERVISION_CONTINUE = 0, SUPERVISION_EXIT = 1 };

// Overlay entry points, set by the overlay module when it is part of the build.
// 0 on success.
struct supervision_osd_hooks {
  int (*init)() = nullptr;
  int (*deinit)() = nullptr;
};
void supervision_set_osd_hooks(const supervision_osd_hooks& hooks);

// Opens the watchdog under the root and sets its time-out; -1 (logged) when
// there is none.
int supervision_open_watchdog();

// Flushes the RAM logs to the storage card before a restart or reboot (the
// log flush, once), so the next start does not copy the same lines again.
void save_log_before_restart();

// The start announcement: once per valid clock, reset when the clock reads
// 2024 or earlier.
void supervision_announce();

// One pass of the loop without its sleep. SUPERVISION_EXIT when the process
// must end now (restart request).
int supervision_tick(int watchdog_fd);

// Runs the loop until the exit flag is set or a restart is requested.
// Returns the process exit status.
int supervision_loop(int watchdog_fd);
