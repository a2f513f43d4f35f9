/*
 * Runs face recognition for the current student on the board's recognition library.
 * fr_platform_init checks that the firmware and every model file exist and starts the library;
 * face_recog_init then creates the engine handle, loads the feature database and allocates two
 * media buffers. face_recog_run analyses each frame in turn: detect, crop for quality, align,
 * extract a feature, match it against the database, then judge it with face_recog_judge. The
 * result is written into the shared detection, auth-status and timekeeper records. All engine
 * state is guarded by g_engine_m, and release_locked returns it to empty, so face_recog_run fails
 * cleanly before face_recog_init or after face_recog_deinit.
 */
#include "identity/face_algo_api.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "core/file_function.h"
#include "core/variable_mdvr.h"
#include "identity/face_data.h"
#include "media_sys.h"
#include "qor_root.h"

namespace {

// The engine of the current student. Analysis and (re)loading are kept apart
// by the recognizer status and a pause; the mutex makes that safe even when a
// frame takes longer than the pause.
std::mutex g_engine_m;
// 0 means no engine. face_recog_run refuses to analyse while it is 0.
int64_t handle = 0;
FaceDatabase face_db;
// Detector input: the whole frame scaled to FR_INPUT_WIDTH x FR_INPUT_HEIGHT in NV12.
fr_mma_buf g_src;   // phySrcBufAddr / pVirSrcBufAddr
// Quality input: the enlarged face crop scaled to FR_FACE_SIZE square in NV12.
fr_mma_buf g_face;  // phyFaceAddr / pVirFaceAddr
AlgoFrInputInfo_t stBufInfo{};
AlgoFrInputInfo_t stBufInfoFace{};

// Name of the best database match on the last frame that reached matching, kept for
// face_recog_last_name.
sync_text<64> g_last_name;

const char* const kModels[] = {"fr_det_y24.img", "fr_feature_am.img", "fr_cos256.img",
                               "far103_224y.img", "fr_angle_y66.img"};

// Values longer than the library's path field are cut to ALGO_FR_PATH_LEN - 1 characters.
void set_path(char* field, const std::string& value) {
  std::snprintf(field, ALGO_FR_PATH_LEN, "%s", value.c_str());
}

// Index of the recognition camera's records (camera 1 or 2).
int recog_camera_index() {
  // A channel setting of 2 selects record 1. Any other value selects record 0.
  return data_config.feature_info.camera_channel_use == 2 ? 1 : 0;
}

// The caller holds g_engine_m. Repeated calls are harmless, because each member is reset to its
// empty state.
void release_locked() {
  if (handle != 0) {
    ALGO_FR_ReleaseHandle(handle);
    handle = 0;
  }
  fr_mma_free(&g_src);
  fr_mma_free(&g_face);
  face_db.Clear();
  stBufInfo = {};
  stBufInfoFace = {};
}

}  // namespace

// ---- media memory ------------------------------------------------------------

int fr_mma_alloc(fr_mma_buf* buf, uint32_t size) {
  // Returns -1 when the physical block cannot be had, or -2 when it cannot be mapped; in that case
  // the block is freed again. Zeroed and flushed so the hardware starts from zeros.
  if (buf == nullptr || size == 0) return -1;
  MI_PHY phy = 0;
  if (MI_SYS_MMA_Alloc(0, nullptr, size, &phy) != MI_SUCCESS) return -1;
  void* virt = nullptr;
  if (MI_SYS_Mmap(phy, size, &virt, TRUE) != MI_SUCCESS || virt == nullptr) {
    MI_SYS_MMA_Free(0, phy);
    return -2;
  }
  std::memset(virt, 0, size);
  MI_SYS_FlushInvCache(virt, size);
  buf->phy = phy;
  buf->virt = virt;
  buf->size = size;
  return 0;
}

// Resets the descriptor so that a second free of the same buffer does nothing.
void fr_mma_free(fr_mma_buf* buf) {
  if (buf == nullptr) return;
  if (buf->virt != nullptr) MI_SYS_Munmap(buf->virt, buf->size);
  if (buf->phy != 0) MI_SYS_MMA_Free(0, buf->phy);
  *buf = fr_mma_buf{};
}

// ---- colour conversions --------------------------------------------------------

void swapYUV_I420toNV12(unsigned char* i420bytes, unsigned char* nv12bytes, int width, int height) {
  // I420 stores Y, then a U plane and a V plane of w*h/4 each; NV12 keeps Y and interleaves U and
  // V. For 4 x 2: ysize 8, csize 2, output Y0..Y7 U0 V0 U1 V1. The plane sizes hold for even width
  // and height.
  if (i420bytes == nullptr || nv12bytes == nullptr || width <= 0 || height <= 0) return;
  const int ysize = width * height;
  const int csize = ysize / 4;
  std::memcpy(nv12bytes, i420bytes, static_cast<size_t>(ysize));
  const unsigned char* u = i420bytes + ysize;
  const unsigned char* v = u + csize;
  unsigned char* uv = nv12bytes + ysize;
  for (int i = 0; i < csize; ++i) {
    uv[2 * i] = u[i];
    uv[2 * i + 1] = v[i];
  }
}

void BGR2YUV_nv12(cv::Mat src, cv::Mat& dst) {
  const int w = src.cols, h = src.rows;
  cv::Mat i420;
  cv::cvtColor(src, i420, cv::COLOR_BGR2YUV_I420);
  // NV12 takes 1.5 rows of bytes per image row: full-size Y, then half-height interleaved chroma.
  dst.create(h * 3 / 2, w, CV_8UC1);
  swapYUV_I420toNV12(i420.data, dst.data, w, h);
}

void fr_fill_detect_input(const cv::Mat& bgr, fr_mma_buf* buf, AlgoFrInputInfo_t* info) {
  cv::Mat small, nv12;
  cv::resize(bgr, small, cv::Size(FR_INPUT_WIDTH, FR_INPUT_HEIGHT), 0, 0, cv::INTER_LINEAR);
  BGR2YUV_nv12(small, nv12);
  // Exactly FR_SRC_BUF_SIZE bytes are copied. They are flushed from the CPU cache so the
  // accelerator reads the new frame.
  std::memcpy(buf->virt, nv12.data, FR_SRC_BUF_SIZE);
  MI_SYS_FlushInvCache(buf->virt, FR_SRC_BUF_SIZE);
  info->pt_tensor_data = buf->virt;
  info->phy_tensor_addr = buf->phy;
  info->bufsize = FR_SRC_BUF_SIZE;
  info->pts = 0;
}

std::string face_recog_last_name() {
  return g_last_name.str();
}

void face_recog_set_frame_size(int width, int height) {
  info_fr.frame_w.store(width);
  info_fr.frame_h.store(height);
}

void face_recog_frame_size(int* width, int* height) {
  if (width != nullptr) *width = info_fr.frame_w.load();
  if (height != nullptr) *height = info_fr.frame_h.load();
}

// ---- library bring-up and the recognizer ------------------------------------------

int fr_platform_init() {
  MI_SYS_Init(0);
  const std::string fw = qor_path(FR_IPU_FIRMWARE);
  const std::string dir = qor_path(FR_MODEL_DIR);
  // Every file is checked before the library is started, so a missing model gives -1 without
  // calling ALGO_FR_Init.
  if (!file_exists(fw)) return -1;
  for (const char* m : kModels)
    if (!file_exists(dir + m)) return -1;
  InitFrParam_t p{};
  set_path(p.ipu_firware_bin, fw);
  set_path(p.det_model_path, dir + "fr_det_y24.img");
  set_path(p.feature_model_path, dir + "fr_feature_am.img");
  set_path(p.cos_model_path, dir + "fr_cos256.img");
  set_path(p.attr_model_path, dir + "far103_224y.img");
  set_path(p.quanlity_model_path, dir + "fr_angle_y66.img");
  p.emo_model_path[0] = '\0';
  p.det_thredhold = 0.35f;
  p.attr_thredhold = 0.3f;
  p.box_min_size = 20;
  p.filter_angle_ratio = 0.1f;
  p.eye_distance = 10.0f;
  p.fr_mode = 19;
  p.had_create_device = false;
  return ALGO_FR_Init(p);
}

int face_recog_init(char* path) {
  if (path == nullptr) return -1;
  std::lock_guard<std::mutex> g(g_engine_m);
  // Called with the lock held, a repeated init drops the previous handle, buffers and database
  // first.
  release_locked();  // a second load without a release starts clean
  int ret = ALGO_FR_CreateHandle(&handle);
  if (ret != 0) {
    std::printf("the ALGO_FR_CreateHandle fail, ret=%d\n", ret);
    handle = 0;
    return ret;
  }
  AlgoFrFilterParam_t fp{};
  fp.box_min_size = 20;
  fp.filter_angle_ratio = 0.15f;
  fp.eye_distance = 10.0f;
  fp.det_thredhold = 0.45f;
  fp.attr_thredhold = 0.3f;
  fp.motion_sensitive = 0.0f;
  ALGO_FR_HandleResetParam(handle, fp);
  // A failed load leaves the database empty: every face is then a stranger.
  face_db.LoadFromFileBinay(std::string(path) + "feat.bin", std::string(path) + "name.list");
  // When either allocation fails, release_locked frees the one that succeeded and the handle too,
  // leaving no engine.
  if (fr_mma_alloc(&g_face, FR_FACE_BUF_SIZE) != 0 || fr_mma_alloc(&g_src, FR_SRC_BUF_SIZE) != 0) {
    std::printf("alloc recognition buffers failed\n");
    release_locked();
    return ALGO_FR_ERR_NO_MEMORY;
  }
  return 0;
}

int face_recog_deinit() {
  std::lock_guard<std::mutex> g(g_engine_m);
  release_locked();
  return 0;
}

// ---- one frame -------------------------------------------------------------------

face_verdict face_recog_judge(const DetectBox_t& box, int width, int height,
                              const std::string& name, float similarity, int thresh) {
  face_verdict v{};
  // Formed in double precision from the single-precision similarity, truncated.
  v.value = static_cast<int8_t>(static_cast<int>(static_cast<double>(similarity) * 100));
  const Box r = face_recog_region(width, height);
  // The comparisons are strict, so the box must lie fully inside the region. A box touching its
  // edge counts as outside and is neither drawn nor judged.
  if (box.x1 > r.x1 && box.y1 > r.y1 && box.x2 < r.x2 && box.y2 < r.y2) {
    v.draw_osd = 1;
    v.result =
        (!name.empty() && v.value >= thresh) ? FACE_RECOG_RECOGNISED : FACE_RECOG_NOT_RECOGNISED;
  } else {
    v.draw_osd = 0;
    v.result = FACE_RECOG_OUTSIDE;
  }
  return v;
}

Box face_recog_region(int width, int height) {
  // (640, 360) +- (480, 270) on a 1280 x 720 frame: the middle three quarters.
  return Box{width / 8, height / 8, width * 7 / 8, height * 7 / 8};
}

int face_recog_run(cv::Mat img1) {
  // Only 8-bit 3-channel images are taken, because both the BGR conversions and the BGRA copy for
  // alignment need that layout.
  if (img1.empty() || img1.type() != CV_8UC3) {
    std::printf("the input image is empty\n");
    return FACE_RECOG_ERROR;
  }
  const int W = img1.cols, H = img1.rows;
  std::lock_guard<std::mutex> g(g_engine_m);
  // Covers use before face_recog_init, after face_recog_deinit, and after a failed init.
  if (handle == 0 || g_src.virt == nullptr || g_face.virt == nullptr) {
    std::printf("ALGO_FR_Detect fail\n");
    return FACE_RECOG_ERROR;
  }
  cv::Mat bgra;
  cv::cvtColor(img1, bgra, cv::COLOR_BGR2BGRA);
  fr_fill_detect_input(img1, &g_src, &stBufInfo);

  DetectBox_t* boxes = nullptr;
  int count = 0;
  ParamDet_t det{3};
  if (ALGO_FR_Detect(handle, &stBufInfo, W, H, det, &boxes, &count) != 0 || count < 0) {
    std::printf("ALGO_FR_Detect fail\n");
    return FACE_RECOG_ERROR;
  }
  // The frame size and region are published only for frames the detector accepted.
  face_recog_set_frame_size(W, H);
  info_fr.region_set = face_recog_region(W, H);
  var_face_detection& fd = info_detection[recog_camera_index()].face_detection;
  auto& current = http_info.auth_status.recognitionCurrentValue;

  // Recognition value 0 means no face. -1 means more than one face, which is never judged.
  if (count == 0 || boxes == nullptr) {
    fd.draw_osd = 0;
    current = 0;
    return FACE_RECOG_NO_FACE;
  }
  if (count >= 2) {
    fd.draw_osd = 0;
    current = -1;
    return FACE_RECOG_MANY_FACES;
  }

  const DetectBox_t box = boxes[0];
  // Negative coordinates become 0, and anything above 65535 becomes 65535.
  auto to_u16 = [](float v) {
    return static_cast<uint16_t>(std::clamp(static_cast<int>(v), 0, 65535));
  };
  fd.bbox_top_left[0] = to_u16(box.x1);
  fd.bbox_top_left[1] = to_u16(box.y1);
  fd.bbox_bottom_right[0] = to_u16(box.x2);
  fd.bbox_bottom_right[1] = to_u16(box.y2);

  // Quality crop: the box enlarged by 40 % around its centre, kept inside the frame.
  const float cx = (box.x1 + box.x2) / 2, cy = (box.y1 + box.y2) / 2;
  const float bw = (box.x2 - box.x1) * 1.4f, bh = (box.y2 - box.y1) * 1.4f;
  const int left = std::max(0, static_cast<int>(cx - bw / 2));
  const int top = std::max(0, static_cast<int>(cy - bh / 2));
  const int right = std::min(W, static_cast<int>(cx + bw / 2));
  const int bottom = std::min(H, static_cast<int>(cy + bh / 2));
  // A crop with no area after clipping skips the quality step, and recognition goes on.
  if (right > left && bottom > top) {
    cv::Mat crop, nv12;
    cv::resize(img1(cv::Rect(left, top, right - left, bottom - top)), crop,
               cv::Size(FR_FACE_SIZE, FR_FACE_SIZE), 0, 0, cv::INTER_LINEAR);
    BGR2YUV_nv12(crop, nv12);
    std::memcpy(g_face.virt, nv12.data, FR_FACE_BUF_SIZE);
    MI_SYS_FlushInvCache(g_face.virt, FR_FACE_BUF_SIZE);
    stBufInfoFace.pt_tensor_data = g_face.virt;
    stBufInfoFace.phy_tensor_addr = g_face.phy;
    stBufInfoFace.bufsize = FR_FACE_BUF_SIZE;
    stBufInfoFace.pts = 0;
    AlgoFaceQuanlityParam_t qp{0.3f};
    FaceQuanlityAngle_t angles{};
    ALGO_FR_FaceQuanlity(handle, &stBufInfoFace, box, qp, &angles);  // result not used
  }

  std::vector<uint8_t> aligned(ALGO_FR_ALIGN_SIZE);
  std::vector<int16_t> feature(ALGO_FR_FEATURE_LEN);
  if (ALGO_FR_Align(bgra.data, W, H, box, aligned.data()) != 0 ||
      ALGO_FR_FeatureExtract(handle, aligned.data(), feature.data()) != 0) {
    std::printf("FR invoke error\n");
    // An align or feature failure reports FACE_RECOG_OUTSIDE. The box coordinates are already
    // stored, while draw_osd and the current value keep their earlier values.
    return FACE_RECOG_OUTSIDE;
  }
  float similarity = 0.0f;
  std::string name = find_name(face_db, feature.data(), &similarity);
  g_last_name.set(name);
  // The pass mark is read from the device configuration on every frame, so a change takes effect
  // at the next frame.
  face_verdict v =
      face_recog_judge(box, W, H, name, similarity, get_device_config.threshRecog.as_int());
  // The same truncated percentage goes to the timekeeper score and to the API's current
  // recognition value.
  info_timekeeper.score = static_cast<uint8_t>(v.value);
  current = v.value;
  fd.draw_osd = v.draw_osd;
  return v.result;
}
