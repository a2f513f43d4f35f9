#include "identity/face_snapshot.h"

#include <unistd.h>

#include <cerrno>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "core/file_function.h"
#include "core/mdvr_debug.h"
#include "core/variable_mdvr.h"
#include "identity/face_algo_api.h"
#include "media/snapshot.h"
#include "qor_root.h"

namespace {

// Answer of the previous AI snapshot: a change of verdict is logged once.
int g_last_answer = -100;

void log_verdict_change(int answer) {
  if (answer == g_last_answer) return;
  g_last_answer = answer;
  const int value = http_info.auth_status.recognitionCurrentValue;
  const int thresh = get_device_config.threshRecog.as_int();
  if (answer == FACE_RECOG_RECOGNISED)
    QLOG_GREEN("Nhận dạng khuôn mặt: đúng học viên %s (%d/%d)\n", face_recog_last_name().c_str(),
               value, thresh);
  else if (answer == FACE_RECOG_NOT_RECOGNISED)
    QLOG_YELLOW("Nhận dạng khuôn mặt: người lạ (%d/%d)\n", value, thresh);
}

// One log state per picture: a /tmp that stays full is reported once.
write_fault_state g_loginout_fault, g_success_fault, g_error_fault;

// Under a temporary name, then renamed: a reader sees the previous picture or
// the new one, never half of one. The pictures live in RAM folders: no sync.
// A picture that could not be written takes the previous one with it, so no
// reader mistakes an older frame for this one. False then.
bool write_picture(const char* path, const uint8_t* data, size_t len, write_fault_state& fault) {
  const std::string real = qor_path(path);
  if (safe_write_file(real.c_str(), data, len, false) == 0) {
    write_fault_note(fault, path, 0);
    return true;
  }
  const int err = errno;
  unlink(real.c_str());
  write_fault_note(fault, path, err);
  return false;
}

}  // namespace

int snap_ai_handle(const uint8_t* jpeg, size_t len) {
  if (jpeg == nullptr || len == 0) return FACE_RECOG_ERROR;
  std::vector<uint8_t> bytes(jpeg, jpeg + len);
  cv::Mat frame = cv::imdecode(bytes, cv::IMREAD_COLOR);
  const int answer = face_recog_run(frame);
  log_verdict_change(answer);
  auto& st = http_info.face_recog_status;
  bool kept = true;
  if (st.snap == 1) {
    // Asked again by the next frame while the picture could not be kept.
    if (write_picture(SNAP_LOGINOUT_FILE, jpeg, len, g_loginout_fault))
      st.snap = 0;
    else
      kept = false;
  }
  if (answer == FACE_RECOG_RECOGNISED) {
    st.faceDetectionStatus = true;
    st.faceRecognitionStatus = true;
    // A recognition counts for the cycle only with its picture, which the
    // cycle's record carries.
    if (write_picture(SNAP_AUTH_SUCCESS_FILE, jpeg, len, g_success_fault))
      http_info.auth_status.check_auth_success_cnt.fetch_add(1);
    else
      kept = false;
  } else {
    st.faceDetectionStatus = (answer == FACE_RECOG_NOT_RECOGNISED);
    st.faceRecognitionStatus = false;
  }
  if (!write_picture(SNAP_AUTH_ERROR_FILE, jpeg, len, g_error_fault)) kept = false;
  return kept ? answer : SNAP_AI_NOT_KEPT;
}
