#include "identity/face_snapshot.h"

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

// Under a temporary name, then renamed: a reader sees the previous picture or
// the new one, never half of one. The pictures live in RAM folders: no sync.
bool write_picture(const char* path, const uint8_t* data, size_t len) {
  return safe_write_file(qor_path(path).c_str(), data, len, false) == 0;
}

}  // namespace

int snap_ai_handle(const uint8_t* jpeg, size_t len) {
  if (jpeg == nullptr || len == 0) return FACE_RECOG_ERROR;
  std::vector<uint8_t> bytes(jpeg, jpeg + len);
  cv::Mat frame = cv::imdecode(bytes, cv::IMREAD_COLOR);
  const int answer = face_recog_run(frame);
  log_verdict_change(answer);
  auto& st = http_info.face_recog_status;
  if (st.snap == 1) {
    st.snap = 0;
    write_picture(SNAP_LOGINOUT_FILE, jpeg, len);
  }
  if (answer == FACE_RECOG_RECOGNISED) {
    st.faceDetectionStatus = true;
    st.faceRecognitionStatus = true;
    http_info.auth_status.check_auth_success_cnt.fetch_add(1);
    write_picture(SNAP_AUTH_SUCCESS_FILE, jpeg, len);
  } else {
    st.faceDetectionStatus = (answer == FACE_RECOG_NOT_RECOGNISED);
    st.faceRecognitionStatus = false;
  }
  write_picture(SNAP_AUTH_ERROR_FILE, jpeg, len);
  return answer;
}
