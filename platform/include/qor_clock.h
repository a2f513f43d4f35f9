// The one wall clock of the application.
//
// Every reading of the time of day and every setting of it goes through here.
// The board sets its system clock (and leaves the RTC to "hwclock -w"); the
// simulated board keeps an offset that every reading adds, so setting the clock
// is visible to the whole application and never touches the host.
#pragma once

#include <ctime>

// Current wall time (seconds, as time()).
time_t qor_time_now();

// Current wall time with sub-second part (CLOCK_REALTIME semantics).
void qor_clock_now(struct timespec* ts);

// Sets the wall clock to `t`. 0 on success, -1 with errno set on failure.
int qor_clock_set(time_t t);
