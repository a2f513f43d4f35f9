// The current session on flash: "realtimedata.json" and "nonrealtimedata.json"
// in "/customer/Desktop/qor/current_session", written every 10 s while a session
// is open so that a restarted application can resume it.
#pragma once

#include <ctime>
#include <string>

// Writes both files (each replaced whole). 0, or -1 when a file could not be written.
int write_current_session_data();

// Restores the session records from both files and derives the verification
// and GNSS timers from the stored times. 0 when both files were read and
// parsed; -1 when either is missing or not JSON (what the first file gave
// stays applied).
int read_current_session_data();

// Removes everything in the current-session folder. 0 when it is empty (or
// absent) afterwards, -1 otherwise.
int remove_current_session_data();

// The two texts as written (for tests and the writer).
std::string current_session_realtime_text();
std::string current_session_nonrealtime_text();

// Seconds since `last` as the restored timers use them: 0 for a time in the
// future, capped at 65535 (the counters are 16-bit).
unsigned current_session_elapsed(time_t now, time_t last);
