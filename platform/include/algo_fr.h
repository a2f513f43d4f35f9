// Face-recognition engine of the SoC's neural unit, as the application uses it.
//
// Declared by us from the calls the recognition and registration code makes:
// bring-up with the firmware and model files, per-user handles, detection on a
// small NV12 copy of the frame with boxes in full-frame pixels, alignment of the
// full BGRA frame to a 112 x 112 BGRA face, a 512-element int16 feature and a
// similarity of two features. Every call returns 0 on success or an error code.
#pragma once

#include <cstdint>

#define ALGO_FR_PATH_LEN 256
#define ALGO_FR_FEATURE_LEN 512
#define ALGO_FR_ALIGN_W 112
#define ALGO_FR_ALIGN_H 112
#define ALGO_FR_ALIGN_SIZE (ALGO_FR_ALIGN_W * ALGO_FR_ALIGN_H * 4)  // 50176 bytes

// Error codes of the engine (anything non-zero is a failure).
#define ALGO_FR_ERR_PARAM 0x0A010001     // null pointer, bad size or length
#define ALGO_FR_ERR_MODEL 0x0A010002     // a model file is missing or unusable
#define ALGO_FR_ERR_NOT_INIT 0x0A010003  // ALGO_FR_Init has not succeeded
#define ALGO_FR_ERR_HANDLE 0x0A010004    // unknown or released handle
#define ALGO_FR_ERR_NO_MEMORY 0x0A010005

// One buffer handed to the neural unit (physically contiguous media memory).
struct AlgoFrInputInfo_t {
  void* pt_tensor_data;      // mapped address
  uint64_t phy_tensor_addr;  // physical address
  uint32_t bufsize;
  uint64_t pts;  // left 0
};

struct AlgoFrFilterParam_t {
  int32_t box_min_size;
  float filter_angle_ratio;
  float eye_distance;
  float det_thredhold;
  float attr_thredhold;
  float motion_sensitive;
};

struct InitFrParam_t {
  char ipu_firware_bin[ALGO_FR_PATH_LEN];
  char det_model_path[ALGO_FR_PATH_LEN];
  char feature_model_path[ALGO_FR_PATH_LEN];
  char cos_model_path[ALGO_FR_PATH_LEN];
  char attr_model_path[ALGO_FR_PATH_LEN];
  char emo_model_path[ALGO_FR_PATH_LEN];
  char quanlity_model_path[ALGO_FR_PATH_LEN];
  float det_thredhold;
  float attr_thredhold;
  int32_t box_min_size;
  float filter_angle_ratio;
  float eye_distance;
  uint8_t fr_mode;
  bool had_create_device;
};

struct ParamDet_t {
  int32_t datatype;
};

struct AlgoFrPoint_t {
  float x;
  float y;
};

struct DetectBox_t {
  float x1, y1, x2, y2;  // full-frame pixels
  float score;
  AlgoFrPoint_t landmark[5];  // eyes (left, right), nose, mouth corners
  int32_t face_id;
  int32_t befiltered;  // 1 = filtered out by the handle's settings
  float move;
};

struct AlgoFaceQuanlityParam_t {
  float thredhold;
};

struct FaceQuanlityAngle_t {
  float pitch, yaw, roll, quanlity;
};

// Loads the neural-unit firmware and the models named in `param`.
int ALGO_FR_Init(InitFrParam_t param);

// A new recognizer handle with the default filter settings.
int ALGO_FR_CreateHandle(int64_t* handle);

int ALGO_FR_HandleResetParam(int64_t handle, AlgoFrFilterParam_t param);

// Detects faces on the NV12 picture in `input` (480 x 288). Boxes come back in
// the pixels of the full-size frame `width` x `height`; the array belongs to the
// handle until its next call.
int ALGO_FR_Detect(int64_t handle, AlgoFrInputInfo_t* input, int width, int height,
                   ParamDet_t param, DetectBox_t** boxes, int* count);

// Face angles and quality of the 64 x 64 NV12 crop in `input`.
int ALGO_FR_FaceQuanlity(int64_t handle, AlgoFrInputInfo_t* input, DetectBox_t box,
                         AlgoFaceQuanlityParam_t param, FaceQuanlityAngle_t* out);

// Aligns the face `box` of the BGRA frame into `out` (112 x 112 BGRA, 50176 bytes).
int ALGO_FR_Align(uint8_t* bgra, int width, int height, DetectBox_t box, uint8_t* out);

// The 512-element feature of an aligned face.
int ALGO_FR_FeatureExtract(int64_t handle, uint8_t* aligned, int16_t* feature);

// Similarity of two features of `length` elements, 0..1.
int ALGO_FR_FeatureCompare(int16_t* feature1, int16_t* feature2, int length, float* similarity);

int ALGO_FR_ReleaseHandle(int64_t handle);
