#include "media/snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "core/folder_function.h"
#include "core/mdvr_debug.h"
#include "core/variable_mdvr.h"
#include "identity/face_algo_api.h"
#include "media/media_bringup.h"
#include "media/st_pipeline.h"
#include "media_codec.h"
#include "qor_root.h"

namespace {

// The decoded picture of the latest AI snapshot (recognition thread only).
cv::Mat ai_frame;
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

// Writes the picture under a temporary name and renames it into place, so a
// reader sees the previous picture or the new one, never half of one. The
// pictures live in RAM folders: no sync is needed.
bool write_picture(const std::string& path, const uint8_t* data, size_t len) {
  const std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bool ok = done == len;
  ok = (close(fd) == 0) && ok;
  if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
  unlink(tmp.c_str());
  return false;
}

// Query and get of one JPEG from encoder `chn` after the encoder's first
// picture had time to come. 0 with the stream held, or -1 (nothing held).
int fetch_jpeg(MI_U32 chn, const char* who, int camera, bool stop_on_query_error,
               MI_VENC_Stream_t* stream, MI_VENC_Pack_t* pack) {
  usleep(100 * 1000);
  MI_VENC_ChnStat_t stat{};
  if (MI_VENC_Query(MI_VENC_DEV_JPEG, chn, &stat) != MI_SUCCESS || stat.u32CurPacks == 0) {
    std::printf("\033[1;31m%s MI_VENC_Query chn%d error\n\033[0;37m", who, camera + 1);
    if (stop_on_query_error) return -1;
  }
  *stream = MI_VENC_Stream_t{};
  *pack = MI_VENC_Pack_t{};
  stream->pstPack = pack;
  stream->u32PackCount = 1;
  if (MI_VENC_GetStream(MI_VENC_DEV_JPEG, chn, stream, 40) != MI_SUCCESS) return -1;
  return 0;
}

void release_jpeg(MI_U32 chn, MI_VENC_Stream_t* stream) {
  if (MI_VENC_ReleaseStream(MI_VENC_DEV_JPEG, chn, stream) != MI_SUCCESS)
    std::printf("RELEASE venc buffer fail\n");
}

int ST_SnapImage(int camera) {
  const MI_U32 chn = 8 + static_cast<MI_U32>(camera);
  MI_VENC_Stream_t stream;
  MI_VENC_Pack_t pack;
  if (fetch_jpeg(chn, "ST_SnapImage", camera, true, &stream, &pack) != 0) return 0;
  int len = 0;
  if (pack.pu8Addr != nullptr && pack.u32Len > 0) len = snap_image_store(pack.pu8Addr, pack.u32Len);
  release_jpeg(chn, &stream);
  return len;
}

int ST_Snap_For_AI(int camera) {
  const MI_U32 chn = 8 + static_cast<MI_U32>(camera);
  MI_VENC_Stream_t stream;
  MI_VENC_Pack_t pack;
  if (fetch_jpeg(chn, "ST_Snap_For_AI", camera, false, &stream, &pack) != 0) return 0;
  int len = 0;
  if (pack.pu8Addr != nullptr && pack.u32Len > 0) {
    len = static_cast<int>(pack.u32Len);
    snap_ai_handle(pack.pu8Addr, pack.u32Len);
  }
  release_jpeg(chn, &stream);
  return len;
}

}  // namespace

int snap_image_store(const uint8_t* jpeg, size_t len) {
  if (jpeg == nullptr || len == 0) return 0;
  creat_folder(qor_path(SNAP_DIR).c_str());
  // A picture that could not be written whole is no picture: the caller must
  // not take the previous snap.jpg for this one.
  if (!write_picture(qor_path(SNAP_FILE), jpeg, len)) return 0;
  return static_cast<int>(len);
}

int snap_ai_handle(const uint8_t* jpeg, size_t len) {
  if (jpeg == nullptr || len == 0) return FACE_RECOG_ERROR;
  std::vector<uint8_t> bytes(jpeg, jpeg + len);
  ai_frame = cv::imdecode(bytes, cv::IMREAD_COLOR);
  const int answer = face_recog_run(ai_frame.clone());
  log_verdict_change(answer);
  auto& st = http_info.face_recog_status;
  if (st.snap == 1) {
    st.snap = 0;
    write_picture(qor_path(SNAP_LOGINOUT_FILE), jpeg, len);
  }
  if (answer == FACE_RECOG_RECOGNISED) {
    st.faceDetectionStatus = true;
    st.faceRecognitionStatus = true;
    http_info.auth_status.check_auth_success_cnt.fetch_add(1);
    write_picture(qor_path(SNAP_AUTH_SUCCESS_FILE), jpeg, len);
  } else {
    st.faceDetectionStatus = (answer == FACE_RECOG_NOT_RECOGNISED);
    st.faceRecognitionStatus = false;
  }
  write_picture(qor_path(SNAP_AUTH_ERROR_FILE), jpeg, len);
  ai_frame.release();
  return answer;
}

int ST_SnapJpg(int camera, int mode) {
  if (camera < 0 || camera > 1) return 0;
  const MI_U32 chn = 8 + static_cast<MI_U32>(camera);
  ST_VencAttr_t& venc = gstVencattr[chn];
  if (venc.bUsed && !venc.bCreate) ST_VencModuleInit(chn);
  int len = 0;
  if (mode == SNAP_MODE_NORMAL)
    len = ST_SnapImage(camera);
  else if (mode == SNAP_MODE_AI)
    len = ST_Snap_For_AI(camera);
  if (venc.bUsed && venc.bCreate) ST_VencJpgModuleUnInit(chn);
  return len;
}
