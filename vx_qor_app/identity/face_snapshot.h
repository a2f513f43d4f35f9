// The recognition half of an AI snapshot: the JPEG the camera delivered is
// decoded and analysed; the verdict sets the face status and the verification
// counter, and the pictures the session needs are kept ("auth_success.jpg",
// "auth_error.jpg", and the login/logout picture when one was asked for).
#pragma once

#include <cstddef>
#include <cstdint>

// What an AI snapshot does with a fetched JPEG. The face_recog_run result, or
// -1 when the JPEG does not decode. Installed as the snapshot module's AI sink
// by the face recognition thread.
int snap_ai_handle(const uint8_t* jpeg, size_t len);
