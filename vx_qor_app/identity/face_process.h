// The face-recognition thread: library bring-up, one AI snapshot of the
// recognition camera every 100 ms while a student's recognizer is loaded, the
// sample pictures the display unit asks for, and the escalation to a restart or
// a reboot when the engine keeps failing.
#pragma once

#include <cstdint>

// Starts face_recog_process on its own thread. The pthread_create result.
int create_face_recog_thread();

// The thread body (argument ignored).
void* face_recog_process(void* arg);

// Counters the thread keeps between passes.
struct face_recog_thread_state {
  uint8_t snap_fail_count = 0;  // AI snapshots without a picture; never cleared by a success
  uint16_t fail_timer = 0;      // passes with the engine down or the recognizer failed
};

// A snapshot of camera 0/1 in mode 0 (plain) or 2 (AI): the JPEG length, 0 for none.
using face_snap_fn = int (*)(int camera, int mode);

// Library bring-up with its log line and the platform status (3 or 4).
void face_recog_platform_start();

// One 100 ms pass of the thread, with the snapshot call to use.
void face_recog_pass(face_recog_thread_state& st, face_snap_fn snap);

// Serves one take-sample request (takeCmd is 1): plain snapshot of `camera`
// (0/1) and the picture copied to "/tmp/<code>/<n>.jpg".
void face_take_sample(int camera, face_snap_fn snap);
