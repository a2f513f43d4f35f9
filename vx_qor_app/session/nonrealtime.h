// The non-real-time backend thread: everything about a session that need not
// happen at a precise second. It resumes a session interrupted by a restart,
// watches that the backend still knows the student's session, closes the
// session automatically when asked, refreshes the device configuration and the
// clock, re-sends the records the broker never confirmed, and asks the backend
// which parts of a session it is missing and re-sends those.
//
// The thread body is a thin loop over the duty functions below; each takes the
// thread's own state and can be called from a test.
#pragma once

#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

// Starts http_call_server_api_nonrealtime_process (detached). 0, or the error
// of the thread start.
int create_call_server_api_nonrealtime_thread();

// The thread body: waits 3 s, then one pass a second until bExit, or until the
// flag_t that `stop` points to is set (a test; null in the roster).
void* http_call_server_api_nonrealtime_process(void* stop);

// The missing-data check of the session named in
// http_info.check_missdata_session.request (sessionId, studentCode, time) and
// the back-up of every range the backend lists. 0 after a JSON answer, -1
// otherwise or when a code is not valid (no request is then made).
int http_check_missdata_session_and_backup();

// Publishes again every row of `table` in the session folder `path` whose
// TimeGMT lies in [from_time, to_time] (every row when a bound is empty), sent
// or not, and marks each delivered row Sent = 1. Stops at the first row whose
// attempts all fail and leaves it and the rest (Sent = 0) to the per-pass
// re-send. 0, or -1 when the database does not exist or cannot be queried
// (it is never created).
int read_and_backup_database_gps(const char* path, const char* SessionId, const char* table,
                                 const char* from_time, const char* to_time);
int read_and_backup_database_auth(const char* path, const char* SessionId, const char* table,
                                  const char* from_time, const char* to_time);

// Attempts per row of a range back-up, 100 ms apart (tests shorten it).
void nonrealtime_set_backup_attempts(int attempts);

#define NONREALTIME_BACKUP_ATTEMPTS 100
// Refusals of the automatic close (JSON answers) before the device closes alone.
#define NONREALTIME_CLOSE_REFUSALS 3
// Failures of one row, each while other records reached the broker, before
// the per-pass re-send passes over it for the life of the process.
#define NONREALTIME_RESEND_SKIP_AFTER 5

#define MSG_NOT_IN_SESSION "Học viên không trong phiên học nào"
#define MSG_NO_STUDENT_LOGGED_IN "Chưa đăng nhập học viên"

// One row of the per-pass re-send that failed.
struct nonrealtime_failure {
  unsigned long long delivered = 0;  // broker confirmations counted at its last attempt
  int count = 0;                     // failures while others got through
  bool tried = false;                // `delivered` holds a real count
};

struct nonrealtime_state {
  int session_check_counter = 0;
  int config_counter = 50;
  int close_refusals = 0;
  std::map<std::string, nonrealtime_failure> resend_failures;  // "<db>|<table>|<Time>"
  std::set<std::string> resend_skipped;
  std::vector<std::string> closed_folders;  // closed sessions whose rows may still be unsent
  std::set<std::string> closed_ids;         // sessions this process closed
  bool missdata_on_file = false;  // a close's check left undone by the previous process
};

// 1. Resume a session interrupted by a restart (or resolve an opening whose
// outcome is unknown). 1 resumed, 2 closing requested, 0 nothing, -1 retry.
int nonrealtime_resume_duty(nonrealtime_state* st);

// 2. The session check every 15 passes while a student code is set. 1 when checked.
int nonrealtime_session_watch_duty(nonrealtime_state* st);

// 3. The automatic close while finish_abnormal = 1. The close's result, 0 when idle.
int nonrealtime_auto_close_duty(nonrealtime_state* st);

// 4a. Configuration, clock and linked objects every 60 reachable passes. 1 when refreshed.
int nonrealtime_config_duty(nonrealtime_state* st);

// 4b. At most one GNSS and one verification row re-sent. The number delivered.
int nonrealtime_resend_duty(nonrealtime_state* st);

// 5. The missing-data check when requested. 1 when one ran.
int nonrealtime_missdata_duty(nonrealtime_state* st);

// Remembers the last sessions of the index so rows they left unsent are
// re-sent after a restart too.
void nonrealtime_seed_closed_sessions(nonrealtime_state* st);

// At the thread's start: a close's missing-data check that the previous
// process asked for but never ran (session_finish.h) is run at the first pass.
// True when one is on file.
bool nonrealtime_restore_missdata_request(nonrealtime_state* st);

// One pass of the thread (without the sleep).
void nonrealtime_pass(nonrealtime_state* st);
