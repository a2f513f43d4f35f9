// The face-recognition engine: bring-up of the face library, the current
// student's recognizer, and the analysis of one frame.
#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "algo_fr.h"
#include "core/variable_mdvr.h"

// face_recog_run results.
enum face_recog_result {
  FACE_RECOG_ERROR = -1,         // empty input or detection error
  FACE_RECOG_OUTSIDE = 0,        // one face outside the region, or its feature failed
  FACE_RECOG_NO_FACE = 1,        //
  FACE_RECOG_MANY_FACES = 2,     // two or more faces
  FACE_RECOG_RECOGNISED = 3,     // one face in the region: the current student
  FACE_RECOG_NOT_RECOGNISED = 4  // one face in the region: someone else
};

// The detector's input: one NV12 picture of 480 x 288.
#define FR_INPUT_WIDTH 480
#define FR_INPUT_HEIGHT 288
#define FR_SRC_BUF_SIZE (FR_INPUT_WIDTH * FR_INPUT_HEIGHT * 3 / 2)  // 207360
#define FR_FACE_SIZE 64
#define FR_FACE_BUF_SIZE (FR_FACE_SIZE * FR_FACE_SIZE * 3 / 2)  // 6144

// The firmware and model files the library needs (fixed board paths).
#define FR_IPU_FIRMWARE "/config/dla/ipu_firmware.bin"
#define FR_MODEL_DIR "/customer/Desktop/fr/models/"

// Starts the media system and the face library. 0, -1 when a model file is
// missing, else the library's error code.
int fr_platform_init();

// Loads the recognizer of the student whose folder is `path` (with a trailing
// slash): "feat.bin" and "name.list" in it. 0 or the library's error code.
int face_recog_init(char* path);

// Releases the recognizer and its buffers. Always 0.
int face_recog_deinit();

// Analyses one BGR frame; a face_recog_result. Updates the detection record of
// the recognition camera, the recognition values and the region.
int face_recog_run(cv::Mat img1);

// Y plane copied, then U and V interleaved (U first) into the NV12 chroma plane.
void swapYUV_I420toNV12(unsigned char* i420bytes, unsigned char* nv12bytes, int width, int height);

// BGR to NV12 (height x 1.5 rows) through planar I420.
void BGR2YUV_nv12(cv::Mat src, cv::Mat& dst);

// What one detected face means, decided from its box in a W x H frame, the
// name find_name gave and the similarity, with the acceptance threshold in
// percent: result, value (similarity x 100, truncated) and draw_osd.
struct face_verdict {
  int result;
  int8_t value;
  uint8_t draw_osd;
};
face_verdict face_recog_judge(const DetectBox_t& box, int width, int height,
                              const std::string& name, float similarity, int thresh);

// The recognition region of a W x H frame: the middle three quarters, so
// (160, 90)-(1120, 630) on 1280 x 720. A face must lie strictly inside.
Box face_recog_region(int width, int height);

// Size of the last frame face_recog_run analysed (0 x 0 before the first); the
// detection boxes are in its pixels.
void face_recog_frame_size(int* width, int* height);
// The name find_name gave for the last single face ("" when none).
std::string face_recog_last_name();

// Sets it (face_recog_run does; tests and the overlay's own checks may too).
void face_recog_set_frame_size(int width, int height);

// ---- shared with the sample registration ---------------------------------------

// One block of contiguous media memory, mapped cached.
struct fr_mma_buf {
  uint64_t phy = 0;
  void* virt = nullptr;
  uint32_t size = 0;
};

// Allocates and maps `size` bytes, cleared. 0, -1 when the allocation failed,
// -2 when the mapping failed (nothing is left allocated).
int fr_mma_alloc(fr_mma_buf* buf, uint32_t size);
void fr_mma_free(fr_mma_buf* buf);

// Resizes `bgr` to 480 x 288 (bilinear), converts it to NV12 into `buf` (at
// least 207360 bytes), flushes it and describes it in `info`.
void fr_fill_detect_input(const cv::Mat& bgr, fr_mma_buf* buf, AlgoFrInputInfo_t* info);
