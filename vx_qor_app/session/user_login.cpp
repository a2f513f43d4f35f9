#include "session/user_login.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "core/file_function.h"
#include "core/folder_function.h"
#include "core/mdvr_debug.h"
#include "core/sql_info_device.h"
#include "core/variable_mdvr.h"
#include "identity/face_algo_api.h"
#include "identity/face_register.h"
#include "session/backend_client.h"
#include "session/backend_http.h"
#include "session/session_paths.h"

namespace {

std::atomic<int> g_handover_ms{2000};
// One recogniser hand-over at a time (a login here, a logout or the end of a
// session on another thread).
std::mutex g_handover_mu;

// Status 0 first, so the recognition thread starts no new analysis; the
// engine's own lock waits for a frame in progress.
void release_loaded_recogniser() {
  info_fr.fr_recog.status = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(g_handover_ms.load()));
  if (face_recog_deinit() == 0)
    QLOG_GREEN("face_recog_deinit success\n");
  else
    QLOG_RED("face_recog_deinit error\n");
}

using user_rec = var_http_api_get_user_info_respone_user_s;

std::string fmt_f(float v) {
  char b[64];
  std::snprintf(b, sizeof b, "%f", v);
  return b;
}

// Cache rows: inserted when missing, then updated.
void cache_row(const std::string& db, const char* name, const std::string& value) {
  add_database_row_if_not_exist(db.c_str(), USER_CACHE_TABLE, name, value.c_str());
  update_database_row(db.c_str(), USER_CACHE_TABLE, name, value.c_str());
}

std::string cached(const std::string& db, const char* name, unsigned size) {
  std::string buf(size, '\0');
  if (read_database_get_value_by_para(db.c_str(), USER_CACHE_TABLE, name, buf.data(), size) != 0)
    return "";
  return buf.c_str();
}

// The avatar of the cache folder: a new identifier empties the folder (old
// samples and features belong to the old face); a file smaller than the remote
// picture, or one whose size cannot be compared, is downloaded again.
void sync_avatar_picture(const std::string& folder, const std::string& code,
                         const std::string& avatar, bool student) {
  if (avatar.empty()) return;
  if (!session_code_valid(avatar.c_str())) {
    QLOG_RED("avatarId không hợp lệ: %s\n", code.c_str());
    return;
  }
  std::string file = folder + "/" + avatar + ".jpg";
  if (!file_exists(file)) {
    clear_folder(folder.c_str());
    backend_download_avatar(avatar.c_str(), file.c_str());
    return;
  }
  std::string url =
      backend_url(API_GET_LINK_IMAGE_RESIZE) + "/" + backend_url_escape(avatar.c_str());
  unsigned long remote = get_file_size_from_url(url.c_str());
  int64_t local = size_of_file_v2(file.c_str());
  if (remote == static_cast<unsigned long>(-1) || local < 0 ||
      static_cast<unsigned long>(local) < remote) {
    backend_download_avatar(avatar.c_str(), file.c_str());
  } else if (student) {
    QLOG_PLAIN("Không cần tải lại avartar học viên: %s\n", code.c_str());
  } else {
    QLOG_PLAIN("Không cần tải lại avartar giáo viên: %s\n", code.c_str());
  }
}

void write_cache(const std::string& folder, const user_rec& u, bool student) {
  std::string db = folder + "/" SESSION_DB_NAME;
  creat_sql_database(db.c_str(), USER_CACHE_TABLE);
  cache_row(db, "name", u.name.str());
  cache_row(db, "birthDay", u.birthDay.str());
  cache_row(db, "gender", u.gender.str());
  cache_row(db, "phoneNumber", u.phoneNumber.str());
  cache_row(db, "code", u.code.str());
  if (student) {
    cache_row(db, "courseCode", u.courseCode.str());
    cache_row(db, "driverLicense", u.driverLicense.str());
  }
  cache_row(db, "address", u.address.str());
  cache_row(db, "avatarId", u.avatarId.str());
  if (student) {
    cache_row(db, "totalTime", fmt_f(u.totalTime));
    cache_row(db, "totalDis", fmt_f(u.totalDis));
    cache_row(db, "totalCourseTime", fmt_f(u.totalCourseTime));
    cache_row(db, "totalCourseDis", fmt_f(u.totalCourseDis));
  }
  cache_row(db, "isStudent", student ? "1" : "0");
}

// No usable answer: the person as this device last saw them.
int offline_lookup(int mode, const std::string& code) {
  auto& r = http_info.get_user_info.respone;
  std::string folder;
  if (user_cache_folder(code.c_str(), &folder) != 0) return -1;
  std::string db = folder + "/" SESSION_DB_NAME;
  if (!file_exists(db)) return -1;
  user_rec& u = mode == 0 ? r.teacher_user : r.student_user;
  u.name.set(cached(db, "name", 64));
  u.birthDay.set(cached(db, "birthDay", 64));
  u.gender.set(cached(db, "gender", 16));
  u.phoneNumber.set(cached(db, "phoneNumber", 16));
  u.code.set(cached(db, "code", 64));
  u.address.set(cached(db, "address", 512));
  u.avatarId.set(cached(db, "avatarId", 64));
  if (mode == 0) {
    r.message.set(MSG_TEACHER_LOGIN_OK);
  } else {
    u.totalTime = static_cast<float>(std::atof(cached(db, "totalTime", 16).c_str()));
    u.totalDis = static_cast<float>(std::atof(cached(db, "totalDis", 16).c_str()));
    u.totalCourseTime = static_cast<float>(std::atof(cached(db, "totalCourseTime", 16).c_str()));
    u.totalCourseDis = static_cast<float>(std::atof(cached(db, "totalCourseDis", 16).c_str()));
    r.message.set(MSG_STUDENT_LOGIN_OK);
  }
  r.isStudent = std::atoi(cached(db, "isStudent", 16).c_str()) != 0;
  // Only a student's face is verified: a teacher never takes the recogniser.
  if (r.isStudent && sync_avatar(code.c_str(), nullptr, 0) != 0)
    r.message.set(MSG_NO_FACE_IN_SAMPLES);
  r.status = 1;
  return 0;
}

int refuse_code(int mode) {
  auto& r = http_info.get_user_info.respone;
  r.status = 0;
  r.message.set(mode == 0 ? MSG_TEACHER_LOOKUP_ERROR : MSG_STUDENT_LOOKUP_ERROR);
  return -1;
}

}  // namespace

void sync_avatar_set_handover_ms(int ms) {
  g_handover_ms = ms < 0 ? 0 : ms;
}

int sync_avatar(const char* usercode, const char img_id[][64], unsigned char img_num) {
  std::string folder;
  if (user_cache_folder(usercode, &folder) != 0) return -1;
  folder += "/";
  if (!file_exists(folder + "feat.bin")) {
    QLOG_GREEN("sync recog data for usercode: %s\n", usercode);
    creat_folder(folder.c_str());
    for (unsigned i = 0; img_id != nullptr && i < img_num; ++i) {
      std::string dest = folder + "img" + std::to_string(i) + ".jpg";
      if (!session_code_valid(img_id[i]) ||
          backend_download_sample_image(img_id[i], dest.c_str()) != 0)
        std::printf(QOR_COLOR_RED "Command %s error\n" QOR_COLOR_RESET,
                    (std::string("download ") + img_id[i] + " -> " + dest).c_str());
    }
    if (info_fr.fr_platform.status == 3) {
      std::string code = usercode;
      if (RegisterImage(folder.data(), code.data()) < 1) return -1;
    }
  } else {
    QLOG_YELLOW("synchronized recog data for usercode: %s\n", usercode);
  }

  // The open session's student stays in the recogniser whoever is looked up.
  if (http_info.fetch_rider_session.session_created == 1) {
    QLOG_YELLOW("Đang trong phiên học: giữ dữ liệu nhận dạng hiện tại\n");
    return 0;
  }
  // Hand-over: the recognition thread analyses only while the status is 1.
  std::lock_guard<std::mutex> handover(g_handover_mu);
  if (info_fr.fr_recog.status == 1) release_loaded_recogniser();
  if (info_fr.fr_recog.status == 0) {
    if (face_recog_init(folder.data()) == 0) {
      info_fr.fr_recog.status = 1;
      QLOG_GREEN("face_recog_init success\n");
    } else {
      info_fr.fr_recog.status = 2;
      QLOG_RED("face_recog_init error\n");
    }
  }
  return 0;
}

void release_recogniser() {
  std::lock_guard<std::mutex> handover(g_handover_mu);
  // A student logged in since, or a session still open, keeps it; a failed
  // load (2) stays as it is: it leads to the reboot.
  if (!rfid_info.studentCode.empty() || http_info.fetch_rider_session.session_created.load() == 1)
    return;
  if (info_fr.fr_recog.status == 1) release_loaded_recogniser();
}

int http_get_user_info(int mode) {
  std::string code = mode == 0 ? rfid_info.teacherCode.str() : rfid_info.studentCode.str();
  // The code names the user's folder: anything else is refused before a request.
  if (!session_code_valid(code.c_str())) return refuse_code(mode);

  backend_user_answer a;
  if (backend_get_user_info(mode, &a) != 0) return offline_lookup(mode, code);
  auto& r = http_info.get_user_info.respone;
  // An answer without its members ("{}", a status that is no number, no user)
  // is no login, and none of what it did carry is kept as the person.
  if (!a.status_given || (r.status == 1 && (!a.is_student_given || !a.user_given))) {
    zero_fill(mode == 1 ? r.student_user : r.teacher_user);
    if (a.is_student_given) zero_fill(a.is_student ? r.student_user : r.teacher_user);
    return refuse_code(mode);
  }
  if (r.status != 1) return 0;  // the backend's refusal, with its message

  const bool student = a.is_student;
  user_rec& u = student ? r.student_user : r.teacher_user;
  // The answer's code (or the one looked up) names the cache.
  std::string person = student ? rfid_info.studentCode.str() : rfid_info.teacherCode.str();
  std::string folder;
  if (user_cache_folder(person.c_str(), &folder) != 0) return refuse_code(student ? 1 : 0);

  creat_folder(folder.c_str());
  sync_avatar_picture(folder, person, u.avatarId.str(), student);
  write_cache(folder, u, student);

  // Only a student's face is verified: a teacher's samples are not loaded.
  if (student && a.images_given) {
    if (a.image_count < 5) {
      r.status = 0;
      r.message.set(MSG_TOO_FEW_SAMPLES);
    } else {
      // The non-empty identifiers, in answer order.
      char ids[6][64] = {};
      unsigned n = 0;
      for (int i = 0; i < 6 && n < static_cast<unsigned>(a.image_count); ++i) {
        std::string id = u.authenImages[i].str();
        if (!id.empty()) std::snprintf(ids[n++], 64, "%s", id.c_str());
      }
      if (sync_avatar(person.c_str(), ids, static_cast<unsigned char>(n)) != 0) {
        r.status = 0;
        r.message.set(MSG_NO_FACE_IN_SAMPLES);
      }
    }
  }
  return 0;
}
