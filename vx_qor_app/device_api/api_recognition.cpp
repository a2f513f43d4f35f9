// Face status, verification picture, sample photos and the card write.
//
// The sample photos live in "/tmp/<ID>/<n>.jpg" (taken by the face engine) and
// "/tmp/<ID>/AvatarOnServer<n>.jpg" (fetched from the backend); a person's
// recognition data in "/customer/Desktop/qor/<ID>". The ID names a folder, so
// only a plain person code is accepted, and a sample number is 1 to 6.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/folder_function.h"
#include "core/mdvr_debug.h"
#include "core/variable_mdvr.h"
#include "device_api/api_image.h"
#include "device_api/api_routes.h"
#include "identity/face_register.h"
#include "qor_clock.h"
#include "qor_root.h"
#include "session/backend_client.h"

namespace {

constexpr int kSampleCount = 6;
constexpr int64_t kTakeSampleWaitMs = 2000;
constexpr int kCardWriteTries = 10;
constexpr int64_t kCardWritePollMs = 1000;
constexpr unsigned kUploadAnswerSize = 5120;

// The sample number of a request text: 1-6 written as decimal digits, else 0.
int sample_number(const char* text) {
  if (text == nullptr || text[0] == '\0') return 0;
  int n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    n = n * 10 + (*p - '0');
    if (n > kSampleCount) return 0;
  }
  return n >= 1 ? n : 0;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string sample_folder(const char* id) {
  return qor_path(std::string(QOR_TMP_DIR) + "/" + id);
}

const char kNoImage[] = "Không tồn tại ảnh này";

// ---- 17: face status --------------------------------------------------------

void api_face_status(api_request& req) {
  auto& fs = http_info.face_recog_status;
  api_body_printf(req,
                  "{\n  \"status\": %d,\n  \"faceDetectionStatus\": %s,\n"
                  "  \"faceRecognitionStatus\": %s\n}\n",
                  1, fs.faceDetectionStatus ? "true" : "false",
                  fs.faceRecognitionStatus ? "true" : "false");
  // The engine keeps its next analysed frame as the login/logout picture.
  fs.snap = 1;
}

// ---- 27: last verification picture --------------------------------------------

void api_last_auth_image(api_request& req) {
  std::string src = qor_path(QOR_TMP_DIR "/auth.jpg");
  if (!file_exists(src)) src = qor_path(QOR_APP_DIR "/qor/current_session/auth.jpg");
  api_image_reply(req, src.c_str());
}

// ---- 29: take a sample --------------------------------------------------------

void api_take_sample(api_request& req) {
  char id[64], num[8];
  api_param(req, "ID", id, sizeof id);
  api_param(req, "ImageNum", num, sizeof num);
  auto& q = http_info.upload_recog_avatar.request;
  auto& ts = http_info.upload_recog_avatar.take_sample;
  q.UserCode.set(id);
  q.ImageNum.set(num);
  // Reset first: an engine that does not answer in time reads as a failure,
  // never as the outcome of an earlier sample.
  ts.status = 0;
  const int n = sample_number(num);
  if (n != 0 && face_user_code_valid(id)) {
    ts.imageNum = static_cast<int8_t>(n);
    ts.takeCmd = 1;
  }
  // The same pace whether or not a command went out: the display unit's
  // sample screens are timed on it.
  qor_sleep_ms(kTakeSampleWaitMs);
  api_body_status(req, ts.status.load());
}

// ---- 30: upload the six samples -------------------------------------------------

void api_upload_samples(api_request& req) {
  char id[64];
  api_param(req, "ID", id, sizeof id);
  auto& r = http_info.upload_recog_avatar.respone;
  // The reply tells about this upload only.
  r.status = 0;
  r.message.clear();
  std::string answer(kUploadAnswerSize, '\0');
  for (int n = 1; n <= kSampleCount; ++n) {
    const std::string path =
        face_user_code_valid(id) ? sample_folder(id) + "/" + std::to_string(n) + ".jpg" : "";
    if (path.empty() || !file_exists(path)) {
      r.status = 0;
      r.message.setf("Không có ảnh mẫu thứ %d trên thiết bị", n);
      QLOG_RED("Upload ảnh mẫu thứ %d của %s: %s\n", n, api_log_text(id).c_str(),
               r.message.str().c_str());
      break;
    }
    r.message.clear();
    const int rc = http_upload_sample_avatar(path.c_str(), id, answer.data(), kUploadAnswerSize);
    QLOG_PLAIN("Upload ảnh mẫu thứ %d của %s: %s\n", n, api_log_text(id).c_str(),
               api_log_text(answer.c_str()).c_str());
    if (rc == 1) continue;
    // The first refused or unanswered upload ends the series.
    if (rc < 0) {
      r.status = 0;
      r.message.set(MSG_SERVER_NO_ANSWER);
    } else {
      r.status = static_cast<int8_t>(rc);
    }
    break;
  }
  api_body_status_message(req, r.status.load(), r.message.str().c_str());
}

// ---- 31: a sample just taken --------------------------------------------------------

void api_sample_just_taken(api_request& req) {
  char id[32], num[8];
  api_param(req, "ID", id, sizeof id);
  api_param(req, "ImageNum", num, sizeof num);
  if (id[0] == '\0' || num[0] == '\0') return;  // empty body
  if (!face_user_code_valid(id) || sample_number(num) == 0) {
    api_body_status_message(req, 0, kNoImage);
    QLOG_RED("%s: ID %s, ImageNum %s\n", kNoImage, api_log_text(id).c_str(),
             api_log_text(num).c_str());
    return;
  }
  const std::string src = sample_folder(id) + "/" + num + ".jpg";
  api_image_reply(req, src.c_str());
}

// ---- 32: a sample stored on the backend --------------------------------------------

void api_sample_on_server(api_request& req) {
  char id[32], num[8];
  api_param(req, "ID", id, sizeof id);
  api_param(req, "ImageNum", num, sizeof num);
  if (id[0] == '\0' || num[0] == '\0') return;  // empty body
  if (!face_user_code_valid(id)) {
    api_body_status_message(req, 0, kNoImage);
    QLOG_RED("%s: ID %s\n", kNoImage, api_log_text(id).c_str());
    return;
  }
  char missing[96];
  std::snprintf(missing, sizeof missing, "Không có ảnh mẫu thứ %s trên máy chủ", num);
  const int n = sample_number(num);
  if (n == 0) {  // the backend keeps six places
    api_body_status_message(req, 0, missing);
    return;
  }

  char message[1024] = {};
  char images[kSampleCount][128] = {};
  const int result =
      http_get_sample_avatar_on_server(id, message, sizeof message, images, kSampleCount);
  if (result != 1) {
    api_body_status_message(req, result, message);
    return;
  }
  if (images[n - 1][0] == '\0') {
    api_body_status_message(req, 0, missing);
    return;
  }
  const std::string folder = sample_folder(id);
  creat_folder(folder.c_str());
  const std::string dest = folder + "/AvatarOnServer" + num + ".jpg";
  // A failed download must not show an older picture.
  std::remove(dest.c_str());
  backend_download_sample_image(images[n - 1], dest.c_str());
  const int rc = api_image_reply(req, dest.c_str());
  if (rc == API_IMAGE_UNREADABLE || rc == API_IMAGE_WRITE_FAILED)
    api_body_status_message(req, result, message);
}

// ---- 33: remove a person's recognition data ------------------------------------------

void api_remove_samples(api_request& req) {
  static const char marker[] = "RemoveSampleAvatarOnDevice?ID=";
  std::string id;
  if (const char* p = std::strstr(req.line, marker)) {
    p += sizeof marker - 1;
    id.assign(p, std::strcspn(p, " "));
  }
  // The ID names a folder beside current_session: a plain code, never that one.
  if (!face_user_code_valid(id.c_str()) || id == "current_session") {
    api_body_status_message(req, 0, "ID không hợp lệ");
    QLOG_RED("Xóa ảnh mẫu: ID không hợp lệ: %s\n", api_log_text(id.c_str()).c_str());
    return;
  }
  const std::string folder = qor_path(std::string(QOR_APP_DIR) + "/qor/" + id);
  struct stat st;
  // Only the person's own folder, never what a link points to.
  if (lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && clear_folder(folder.c_str()) != 0)
    QLOG_RED("Xóa ảnh mẫu của ID %s chưa hết\n", api_log_text(id.c_str()).c_str());
  char msg[160];
  std::snprintf(msg, sizeof msg, "Đã xóa ảnh mẫu của ID %s trên thiết bị!", id.c_str());
  api_body_status_message(req, 1, msg);
}

// ---- 34: write a card -----------------------------------------------------------------

void api_card_write(api_request& req) {
  char id[64];
  api_param(req, "ID", id, sizeof id);
  // The read-back is cleared before the request, so a card read in between counts.
  rfid_info.readData.clear();
  rfid_info.writeData.set(id);
  rfid_info.writeRequest = 1;
  int status = 0;
  std::string message;
  char read[64];
  for (int i = 0; i < kCardWriteTries; ++i) {
    rfid_info.readData.get(read, sizeof read);
    char text[256];
    // Nothing read back is no proof of a written card.
    if (read[0] != '\0' && std::strcmp(read, id) == 0) {
      std::snprintf(text, sizeof text, "Ghi thẻ thành công: Ghi: %s - Đọc: %s\n", id, read);
      message = text;
      status = 1;
      break;
    }
    std::snprintf(text, sizeof text, "Ghi thẻ thất bại: Ghi: %s - Đọc: %s\n", id, read);
    message = text;
    qor_sleep_ms(kCardWritePollMs);
  }
  // The log shows both codes escaped: either may carry control bytes.
  char shown[1024];
  std::snprintf(shown, sizeof shown,
                status == 1 ? "Ghi thẻ thành công: Ghi: %s - Đọc: %s\n"
                            : "Ghi thẻ thất bại: Ghi: %s - Đọc: %s\n",
                api_log_text(id).c_str(), api_log_text(read).c_str());
  if (status == 1)
    QLOG_GREEN("%s\n", shown);
  else
    QLOG_RED("%s\n", shown);
  api_body_status_message(req, status, message.c_str());
}

}  // namespace

void api_recognition_routes(api_handler* rows) {
  rows[17] = api_face_status;
  rows[27] = api_last_auth_image;
  rows[29] = api_take_sample;
  rows[30] = api_upload_samples;
  rows[31] = api_sample_just_taken;
  rows[32] = api_sample_on_server;
  rows[33] = api_remove_samples;
  rows[34] = api_card_write;
}
