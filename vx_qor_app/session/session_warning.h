// Session warning rules: lost links, no distance change in 3 minutes, the
// 4-hour session limit and the 10-hour daily limit.
//
// How the voice-prompt thread uses it:
//   session_warning_state st;
//   session_warning_start(st);              // once, when the thread starts
//   for (;;) {                              // one pass of the thread
//     ... earlier prompts of the pass ...
//     session_warning_list w = session_warning_step(st);
//     for (int i = 0; i < w.count; ++i)     // in this order, one after another
//       play(session_warning_text(w.item[i]), session_warning_file(w.item[i]));
//     ... later prompts, 1 s pause ...
//   }
// The step reads the shared records itself: session_created, the session
// totals (fetch_rider_session.respone.totalDis/totalTime,
// start_rider_session.respone.timeIn24H), the device_status flags and the
// automatic-logout settings of get_device_config. Besides the list it writes
// finish_rider_session.finish_abnormal = 1 (automatic close over a limit with
// logout enabled) and keeps its pass counters in the `timer` members of
// warning_status.type (no_distance_change_3_min and the four limit warnings).
// Playing a prompt (status, message, sound) stays with the voice thread.
#pragma once

#include <cstdint>

enum class session_warning : uint8_t {
  gnss_lost,
  gnss_back,
  internet_lost,
  internet_back,
  storage_lost,
  storage_back,
  server_lost,
  server_back,
  camera_lost,
  camera_back,
  no_distance_change,
  over_4h,
  prepare_over_4h,
  over_10h_in_day,
  prepare_over_10h_in_day,
};

// The text shown and spoken, e.g. "Mất kết nối định vị".
const char* session_warning_text(session_warning w);
// The prompt file's format with one "%s" for the application directory, e.g.
// "%s/voice_warning/mat_ket_noi_dinh_vi.wav".
const char* session_warning_file(session_warning w);

// At most one warning per rule and pass: five links, distance, two limits.
#define SESSION_WARNING_MAX 8

struct session_warning_list {
  session_warning item[SESSION_WARNING_MAX];
  int count = 0;
};

// Links in rule order: positioning, internet, storage, server, camera.
#define SESSION_WARNING_LINKS 5

struct session_warning_link {
  bool connected = true;  // what the last warning said
  uint16_t counter = 60;  // passes since the last lost warning
};

struct session_warning_state {
  session_warning_link link[SESSION_WARNING_LINKS];
  bool in_session = false;   // the previous pass saw an open session
  char session_id[64] = {};  // the session the reference distance belongs to
  float reference_dis = 0;   // totalDis at the previous distance comparison
};

// Resets `st` and sets the four limit repeat counters to 300, so a limit
// already passed is announced at the first pass.
void session_warning_start(session_warning_state& st);

// One pass of the rules (see the top of this file). Without an open session it
// clears the distance and limit counters and returns nothing.
session_warning_list session_warning_step(session_warning_state& st);
