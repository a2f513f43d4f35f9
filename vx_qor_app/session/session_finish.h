// The one way the current session is closed: by the display unit
// (FinishRiderSession) and by the automatic close alike.
#pragma once

// Result callback: called once with the close's result (1 closed, 0 refused,
// -1 no usable answer) before the long tail of a successful close (totals,
// report, sync), so the device API can answer the display unit first.
using session_finish_answer = void (*)(int result, void* ctx);

// Closes the current session under the session lock. mode 0 = normal, 1 =
// abnormal (automatic close). Idempotent: without an open session it refuses.
// Returns the same result it passed to `answer`.
int session_finish(int mode, session_finish_answer answer = nullptr, void* ctx = nullptr);
