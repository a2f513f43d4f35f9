// Test control of the simulated board's clock.
//
// In manual mode the monotonic clock stands still and the wall clock with it;
// only qor_clock_sim_advance() moves them, waking every sleeper whose deadline
// has come. qor_clock_sim_wait_idle() then waits (in real time, bounded) until
// the given number of threads sleep again with a deadline still ahead, so a
// test can step a loop pass by pass without real waiting.
#pragma once

#include <cstdint>

// Switches manual mode on (freezing both clocks where they are) or off (the
// clocks run again from where they stood).
void qor_clock_sim_manual(bool on);

// Moves both clocks forward by `ms` and wakes the sleepers that are due.
void qor_clock_sim_advance(int64_t ms);

// Number of threads waiting in qor_sleep_until_ms() whose deadline is still ahead.
int qor_clock_sim_sleepers();

// Waits up to `real_timeout_ms` of real time until at least `sleepers` threads
// sleep with a deadline ahead. true when they do.
bool qor_clock_sim_wait_idle(int sleepers, int real_timeout_ms = 5000);

// Advances by `ms` in steps of `step_ms`, waiting after each step until
// `sleepers` threads sleep again. false when they did not within the time-out.
bool qor_clock_sim_step(int64_t ms, int64_t step_ms, int sleepers, int real_timeout_ms = 5000);
