// Session supervision timers.
//
// Two threads of the roster:
//   - the housekeeping thread (`timer_process`): one pass a second refreshing
//     the configuration, the links, the backend's reachability and the modem
//     link's data rate;
//   - the one-second timer (`timer_1s_process`): an exact beat on absolute
//     monotonic deadlines deriving the device status, marking a GNSS record due
//     every 10 s and running the 300-second face-verification cycle.
// Both bodies are thin loops around the duty functions below, which tests call
// directly.
#pragma once

#include <cstdint>
#include <ctime>

// Start the two threads (detached). pthread_create's result.
int create_timer_thread();
int create_timer_1s_thread();

// Thread bodies: run until bExit, or until the flag_t that `stop` points to is
// set (a test running the thread; null in the roster).
void* timer_process(void* stop);
void* timer_1s_process(void* stop);

// ---- housekeeping ----------------------------------------------------------

struct timer_housekeeping_state {
  uint64_t pass = 0;  // passes done
  // Backend reachability: pings and replies of the current round of three.
  int ping_round = 0;
  int ping_replies = 0;
  // Data rate: the previous sample of the "ppp0" counters.
  bool have_sample = false;
  int64_t sample_ms = 0;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
};

// One pass of the housekeeping thread (without its 1 s pause). Duties by pass
// number n (1-based): memory release when n is 31, 61, ...; configuration and
// linked objects when n is 2, 62, ...; Wi-Fi and routes when n is 6, 11, ...;
// reachability ping when n is 2, 7, ...; data rate on every pass.
void timer_housekeeping_pass(timer_housekeeping_state& st);

// Reachability by the replies of one ping (-1: ping could not run): a reply
// sets device_status.server = 1 at once; a round of three pings without a
// reply sets it to 0.
void timer_reachability_step(timer_housekeeping_state& st, int replies);

// Data rate from one sample of the "ppp0" counters at monotonic time now_ms:
// bytes per millisecond since the previous sample into
// networkDownloadSpeed/networkUploadSpeed. A sample whose counters went
// backwards (link restarted) only becomes the new base.
void timer_data_rate_step(timer_housekeeping_state& st, uint64_t rx, uint64_t tx, int64_t now_ms);

// The host part of a base URL ("http://user@host:8000/x" -> "host"); "" when
// there is none.
void timer_backend_host(const char* base_url, char* out, unsigned out_size);

// ---- one-second timer ------------------------------------------------------

struct timer_1s_state {
  uint64_t tick = 0;           // ticks done
  bool again = true;           // check again at the next check point
  bool cycle_success = false;  // this cycle's verdict so far
  bool recovery_armed = true;  // restart recovery not yet decided
};

// One tick: device status (every 6 s, first at the 2nd tick), then with an
// open session the GNSS tick, the verification step and the cycle second;
// finally the display clock.
void timer_1s_tick(timer_1s_state& st);

// The GNSS record tick: once rabbitmq_info.gps.timer has reached 10 (also past
// it, as after a resume) it restarts at 0 and a record is requested; then +1.
void gps_record_tick(time_t now);

// Sets the GNSS tick's phase for a session that starts (or resumes) at `now`:
// the requests fall on the session's 10-second grid from `login` (its
// loginDate), as far as possible from the middle between two grid points, so
// a late publisher or a skipped second never moves a record to the next one.
// The first request comes within 10 s.
void gps_record_phase(time_t login, time_t now);

// The verification cycle's step for the current second
// (http_info.auth_status.check_auth_timer), including the close at 300.
void auth_cycle_step(timer_1s_state& st, time_t now);

// Sets `*t` forward by `sec` whole seconds.
void timespec_add_sec(struct timespec* t, int sec);
// Sleeps once until the monotonic deadline `*t` (qor_mono_ms timeline); returns
// at once when it has passed, so a late tick catches up.
void sleep_until(const struct timespec* t);
