#include "identity/face_process.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/file_function.h"
#include "core/folder_function.h"
#include "core/mdvr_debug.h"
#include "core/qor_thread.h"
#include "core/variable_mdvr.h"
#include "identity/face_algo_api.h"
#include "identity/face_register.h"
#include "identity/face_snapshot.h"
#include "media/snapshot.h"
#include "qor_clock.h"
#include "qor_root.h"

namespace {

constexpr uint8_t kFrPlatformReady = 3;
constexpr uint8_t kFrPlatformFailed = 4;
constexpr uint8_t kFrRecogLoaded = 1;
constexpr uint8_t kFrRecogFailed = 2;
// 16 snapshot failures ask for a restart; 1200 passes (two minutes) of a dead
// engine ask for a reboot.
constexpr uint8_t kSnapFailLimit = 14;
constexpr uint16_t kFailTimerLimit = 1199;

int recog_camera() {
  return data_config.feature_info.camera_channel_use == 2 ? 1 : 0;
}

}  // namespace

void face_take_sample(int camera, face_snap_fn snap) {
  auto& ts = http_info.upload_recog_avatar.take_sample;
  ts.takeCmd = 0;
  const std::string code = http_info.upload_recog_avatar.request.UserCode.str();
  const int num = ts.imageNum.load();
  // The code names a folder: only plain codes, and a sample number of 1 to 6.
  if (!face_user_code_valid(code.c_str()) || num < 1 || num > 6) {
    ts.status = 0;
    QLOG_RED("Take sample refused: invalid user code or image number\n");
    return;
  }
  const int len = snap != nullptr ? snap(camera, SNAP_MODE_NORMAL) : 0;
  const std::string folder = qor_path(std::string("/tmp/") + code);
  const std::string sample = folder + "/" + std::to_string(num) + ".jpg";
  creat_folder(folder.c_str());
  if (len > 0) {
    ts.status = 1;
    QLOG_GREEN("Snap image normal chn%d success\n", camera + 1);
    // Copied whole under a temporary name, so the upload never reads half a picture.
    const std::string tmp = sample + ".tmp";
    if (copy_file_preserve(qor_path(SNAP_FILE).c_str(), tmp.c_str()) != 0 ||
        std::rename(tmp.c_str(), sample.c_str()) != 0) {
      std::remove(tmp.c_str());
      ts.status = 0;
    }
  } else {
    ts.status = 0;
    QLOG_RED("Snap image normal chn%d err\n", camera + 1);
    // The last snap.jpg is an older picture: it must not become this sample.
    std::remove(sample.c_str());
  }
}

void face_recog_platform_start() {
  // AI snapshots come back here to be analysed.
  snap_set_ai_sink(snap_ai_handle);
  if (fr_platform_init() == 0) {
    QLOG_GREEN("fr_platform_init success\n");
    info_fr.fr_platform.status = kFrPlatformReady;
  } else {
    QLOG_RED("fr_platform_init error\n");
    info_fr.fr_platform.status = kFrPlatformFailed;
  }
}

void face_recog_pass(face_recog_thread_state& st, face_snap_fn snap) {
  if (info_power.reset_app != 1) {
    const int cam = recog_camera();
    if (info_fr.fr_platform.status == kFrPlatformReady &&
        info_fr.fr_recog.status == kFrRecogLoaded &&
        img_common_type[cam].mi_mainstream_venc_query_status == 1) {
      const int len = snap != nullptr ? snap(cam, SNAP_MODE_AI) : 0;
      if (len <= 0) {
        QLOG_RED("Snap image for AI chn%d err\n", cam + 1);
        if (st.snap_fail_count > kSnapFailLimit) {
          st.snap_fail_count = 0;
          info_power.reset_app = 1;
        }
        ++st.snap_fail_count;
      }
    }
    if (http_info.upload_recog_avatar.take_sample.takeCmd == 1) face_take_sample(cam, snap);
  }
  if (info_fr.fr_platform.status == kFrPlatformFailed ||
      info_fr.fr_recog.status == kFrRecogFailed) {
    if (st.fail_timer < UINT16_MAX) ++st.fail_timer;
    if (st.fail_timer > kFailTimerLimit) {
      // Logged once; the request stays set until the board goes down.
      if (st.fail_timer == kFailTimerLimit + 1)
        QLOG_RED("Reboot khi khởi tạo nhận dạng khuôn mặt lỗi\n");
      info_power.reboot = 1;
    }
  } else {
    st.fail_timer = 0;
  }
}

void* face_recog_process(void*) {
  face_recog_platform_start();
  face_recog_thread_state st;
  for (;;) {
    face_recog_pass(st, ST_SnapJpg);
    qor_sleep_ms(100);
  }
  return nullptr;
}

int create_face_recog_thread() {
  return qor_thread_start("face_recog", face_recog_process);
}
