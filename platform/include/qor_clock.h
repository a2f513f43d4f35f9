// The one clock of the application.
//
// Every reading of the time of day and every setting of it goes through here.
// The board sets its system clock (and leaves the RTC to "hwclock -w"); the
// simulated board keeps an offset that every reading adds, so setting the clock
// is visible to the whole application and never touches the host.
//
// Periodic loops also measure and wait through here: qor_mono_ms() is a
// monotonic millisecond count (never jumps when the wall clock is set) and
// qor_sleep_until_ms() waits for a point on it. The simulated board can freeze
// both and step them (qor_clock_sim.h), so a test runs a 300-second cycle or a
// 4-hour limit in milliseconds.
#pragma once

#include <cstdint>
#include <ctime>

// Current wall time (seconds, as time()).
time_t qor_time_now();

// Current wall time with sub-second part (CLOCK_REALTIME semantics).
void qor_clock_now(struct timespec* ts);

// Sets the wall clock to `t`. 0 on success, -1 with errno set on failure.
int qor_clock_set(time_t t);

// Monotonic time in milliseconds (arbitrary origin).
int64_t qor_mono_ms();

// Sleeps until qor_mono_ms() >= deadline_ms.
void qor_sleep_until_ms(int64_t deadline_ms);

// Sleeps for `ms` milliseconds of monotonic time.
void qor_sleep_ms(int64_t ms);

// A fixed-period ticker: each wait() sleeps until the next multiple of the
// period after the previous one, so the work of a pass does not stretch the
// period. A ticker that fell behind by more than a period starts again from
// now instead of firing a burst.
class qor_ticker {
 public:
  explicit qor_ticker(int64_t period_ms) : period_(period_ms), next_(qor_mono_ms() + period_ms) {}
  void wait() {
    qor_sleep_until_ms(next_);
    int64_t now = qor_mono_ms();
    next_ += period_;
    if (next_ <= now) next_ = now + period_;
  }

 private:
  int64_t period_;
  int64_t next_;
};
