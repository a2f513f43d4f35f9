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

// ---- an opening in progress ---------------------------------------------------
// "opening.json" in the current-session folder records that the backend was
// asked to open a session for this student on this device, from just before
// the request until the session's own files take over (it is removed with
// them). Found at start-up without those files, it means the outcome at the
// backend is unknown: the backend is asked, and a session it holds open for
// this device is closed as abnormal.

// Writes the record (student and teacher codes, time of the request). 0 or -1.
int current_session_mark_opening(const char* studentCode, const char* teacherCode);

// 0 with the codes when the record exists and is readable, -1 otherwise.
int current_session_read_opening(std::string* studentCode, std::string* teacherCode);

// 1 when the record exists.
int current_session_opening_exists();

// Removes the record. 0 when it is gone.
int current_session_clear_opening();

// The time of the request the record was written for, 0 when there is none
// (or it names none).
time_t current_session_opening_time();

// How long after its request an opening may still be carried out by a slow
// backend: the record is resolved only once this has passed, so a session the
// request opens late is found (and closed) rather than left open unknown.
#define CURRENT_SESSION_OPENING_SETTLE_S 60
