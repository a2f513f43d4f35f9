// The recognition half of an AI snapshot: the JPEG the camera delivered is
// decoded and analysed; the verdict sets the face status and the verification
// counter, and the pictures the session needs are kept ("auth_success.jpg",
// "auth_error.jpg", and the login/logout picture when one was asked for).
#pragma once

#include <cstddef>
#include <cstdint>

// What an AI snapshot does with a fetched JPEG. The face_recog_run result, -1
// when the JPEG does not decode, or SNAP_AI_NOT_KEPT when a picture it had to
// leave could not be written (logged; no picture of this frame nor an older
// one is left under that name, and a recognition without its picture is not
// counted). Installed as the snapshot module's AI sink by the face recognition
// thread.
int snap_ai_handle(const uint8_t* jpeg, size_t len);
