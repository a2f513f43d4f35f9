// The one way the current session is closed: by the display unit
// (FinishRiderSession) and by the automatic close alike.
#pragma once

#include <string>

// Result callback: called once with the close's result (1 closed, 0 refused,
// -1 no usable answer) before the long tail of a successful close (totals,
// report, sync), so the device API can answer the display unit first.
using session_finish_answer = void (*)(int result, void* ctx);

// Closes the current session under the session lock. mode 0 = normal, 1 =
// abnormal (automatic close). Idempotent: without an open session it refuses.
// Returns the same result it passed to `answer`.
//
// The close is tried up to SESSION_FINISH_TRIES times. After a close:
// - refused (result not 1): the failure prompt is requested; the session stays
//   open and nothing else changes;
// - done: the current-session files are removed and session_created cleared
//   (together, under the lock, so the storage thread cannot write them again),
//   then the student's totals are updated in memory and in the user cache,
//   the report is exported into the session folder, file systems are flushed
//   and the missing-data check of the closed session is requested.
int session_finish(int mode, session_finish_answer answer = nullptr, void* ctx = nullptr);

#define SESSION_FINISH_TRIES 3

// Refusal when no session is open (nothing is sent to the backend).
#define MSG_FINISH_NO_SESSION "Đóng phiên học lỗi (Không có phiên học đang mở)"

// ---- the missing-data check asked for by a close ----------------------------
// A successful close writes its check request (session id, student code and
// loginDate) to SESSION_FINISH_MISSDATA_FILE in "/customer/Desktop/qor" before
// it asks the non-real-time thread for the check; the thread removes it once
// the check has run, and a process that died in between runs it at its next
// start.
#define SESSION_FINISH_MISSDATA_FILE "missdata_request.json"

// Writes the request (replaced whole). 0 or -1.
int session_finish_keep_missdata_request(const char* sessionId, const char* studentCode,
                                         const char* loginDate);
// 0 with the three texts when the request is on file and readable, -1 otherwise.
int session_finish_read_missdata_request(std::string* sessionId, std::string* studentCode,
                                         std::string* loginDate);
// Removes it. 0 when it is gone.
int session_finish_clear_missdata_request();
