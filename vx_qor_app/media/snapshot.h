// Snapshots from a camera's JPEG encoder (8 for camera 0, 9 for camera 1): a
// plain one left in "snap.jpg", and an AI one handed to the face recognition
// (identity/face_snapshot.h), which analyses it and keeps the pictures.
#pragma once

#include <cstddef>
#include <cstdint>

#define SNAP_DIR "/customer/tmpfs"
#define SNAP_FILE "/customer/tmpfs/snap.jpg"
#define SNAP_LOGINOUT_FILE "/tmp/loginout.jpg"
#define SNAP_AUTH_SUCCESS_FILE "/tmp/auth_success.jpg"
#define SNAP_AUTH_ERROR_FILE "/tmp/auth_error.jpg"

// The JPEG encoder channel of a camera (0 or 1).
#define SNAP_JPEG_CHANNEL(camera) (8u + static_cast<unsigned>(camera))

enum snap_mode { SNAP_MODE_NORMAL = 0, SNAP_MODE_AI = 2 };

// Starts the camera's JPEG encoder, takes one snapshot of the given mode and
// stops the encoder. The JPEG length in bytes, 0 for no picture (or another mode).
int ST_SnapJpg(int camera, int mode);

// What a plain snapshot does with a fetched JPEG: written whole to snap.jpg.
// The length, or 0 when the file could not be written whole (the previous
// picture stays).
int snap_image_store(const uint8_t* jpeg, size_t len);

// Receiver of the JPEG of every AI snapshot (called on the snapshot's thread
// while the encoder's buffer is held). Without one an AI snapshot is dropped.
// A receiver that answers SNAP_AI_NOT_KEPT could not keep the pictures: the
// snapshot then reports no picture (length 0).
#define SNAP_AI_NOT_KEPT (-2)
using snap_ai_sink = int (*)(const uint8_t* jpeg, size_t len);
void snap_set_ai_sink(snap_ai_sink sink);
