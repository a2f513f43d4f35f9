// Login, logout and session endpoints: the teacher and the student by card or
// typed code, their login checks and pictures, and the rider session's start,
// check, finish, report export, list and delete.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "core/folder_function.h"
#include "core/update_time.h"
#include "core/variable_mdvr.h"
#include "device_api/api_image.h"
#include "device_api/api_login_session.h"
#include "device_api/api_routes.h"
#include "qor_clock.h"
#include "qor_root.h"
#include "session/backend_body.h"
#include "session/backend_client.h"
#include "session/rider_session.h"
#include "session/session_paths.h"
#include "session/user_login.h"

namespace {

// Every endpoint here reads and writes the shared backend records through this alias.
auto& http = http_info;
using user_rec = var_http_api_get_user_info_respone_user_s;

std::string esc(const std::string& s) {
  return json_escape(s.c_str());
}

// A session counts as open only while the backend's fetch recorded session_created as 1.
bool session_open() {
  return http.fetch_rider_session.session_created == 1;
}

// ---- login replies -------------------------------------------------------------

void teacher_login_body(api_request& req, int status, const std::string& message) {
  // The teacher record is whatever the latest lookup left, cleared before each login attempt;
  // every text is JSON-escaped.
  const user_rec& u = http.get_user_info.respone.teacher_user;
  api_body_printf(req,
                  "{\n  \"status\": %d,\n  \"message\": \"%s\",\n  \"isStudent\": %s,\n"
                  "  \"currentDate\": \"%s\",\n  \"id\": \"%s\",\n  \"name\": \"%s\",\n"
                  "  \"birthDay\": \"%s\",\n  \"code\": \"%s\"\n}\n",
                  status, esc(message).c_str(),
                  http.get_user_info.respone.isStudent ? "true" : "false", req.current_date,
                  esc(u.id.str()).c_str(), esc(u.name.str()).c_str(), esc(u.birthDay.str()).c_str(),
                  esc(u.code.str()).c_str());
}

void student_login_body(api_request& req, int status, const std::string& message) {
  const user_rec& u = http.get_user_info.respone.student_user;
  api_body_printf(
      req,
      "{\n  \"status\": %d,\n  \"message\": \"%s\",\n  \"isStudent\": %s,\n"
      "  \"currentDate\": \"%s\",\n  \"id\": \"%s\",\n  \"name\": \"%s\",\n"
      "  \"birthDay\": \"%s\",\n  \"code\": \"%s\",\n  \"courseCode\": \"%s\",\n"
      "  \"driverLicense\": \"%s\",\n  \"driverNo\": \"%s\",\n  \"totalTime\": %f,\n"
      "  \"totalDis\": %f,\n  \"totalCourseTime\": %f,\n  \"totalCourseDis\": %f\n}\n",
      status, esc(message).c_str(), http.get_user_info.respone.isStudent ? "true" : "false",
      req.current_date, esc(u.id.str()).c_str(), esc(u.name.str()).c_str(),
      esc(u.birthDay.str()).c_str(), esc(u.code.str()).c_str(), esc(u.courseCode.str()).c_str(),
      esc(u.driverLicense.str()).c_str(), esc(u.driverNo.str()).c_str(),
      static_cast<double>(u.totalTime) * 60, static_cast<double>(u.totalDis),
      static_cast<double>(u.totalCourseTime) * 60, static_cast<double>(u.totalCourseDis));
}

// The student's code on flash, for a restarted application.
void write_student_code_file(const std::string& code) {
  // The folder is created first so the open below can succeed on a fresh session.
  std::string folder = current_session_folder();
  creat_folder(folder.c_str());
  std::string path = folder + "/studentUserCode.txt";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Fails silently: the login reply does not depend on this file.
  if (fd < 0) return;
  const char* p = code.data();
  size_t left = code.size();
  // write may take fewer bytes than asked, so the loop moves on by what was written and stops on
  // an error or a zero write.
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  fsync(fd);
  close(fd);
}

// The verdict of a lookup of the code now in rfid_info (mode 0 teacher, 1 student).
void lookup(int mode, int* status, std::string* message) {
  // Mode 1 asks for a student and any other value for a teacher.
  const bool want_student = mode == 1;
  auto& r = http.get_user_info.respone;
  // A failed backend call gives status 0 and the role's lookup error, leaving the backend's own
  // message unused.
  if (http_get_user_info(mode) != 0) {
    *status = 0;
    *message = want_student ? MSG_STUDENT_LOOKUP_ERROR : MSG_TEACHER_LOOKUP_ERROR;
    return;
  }
  // A card of the other role is refused here even when the backend accepted it.
  if (r.isStudent != want_student) {
    *status = 0;
    *message = want_student ? MSG_CARD_NOT_STUDENT : MSG_CARD_NOT_TEACHER;
    return;
  }
  *status = r.status;
  *message = r.message.str();
  // The code reaches flash only after a lookup that matched the student role.
  if (want_student) write_student_code_file(rfid_info.studentCode.str());
}

// Waits for the card reader to fill `code`, in 1-second sleeps.
void wait_for_card(const sync_text<64>& code) {
  // Returns as soon as the card reader fills `code`, after at most API_CARD_WAIT_SECONDS sleeps
  // (15 s), and holds this request for that long.
  for (int i = 0; i < API_CARD_WAIT_SECONDS && code.empty(); ++i) qor_sleep_ms(1000);
}

void login_by_card(api_request& req, int mode) {
  const bool student = mode == 1;
  auto& r = http.get_user_info.respone;
  int status = 0;
  std::string message;
  // Only a student swipe is refused during a session; a teacher swipe goes ahead.
  if (student && session_open()) {
    // The open session's student is not replaced (nor the code cleared) by a swipe.
    student_login_body(req, API_REFUSED_IN_SESSION, MSG_CARD_STUDENT_IN_SESSION);
    return;
  }
  (student ? http.warning_status.type.swipe_student_card
           : http.warning_status.type.swipe_teacher_card) = 1;
  sync_text<64>& code = student ? rfid_info.studentCode : rfid_info.teacherCode;
  flag_t& request = student ? rfid_info.studentLoginByRfid : rfid_info.teacherLoginByRfid;
  // The code is emptied before the request flag goes up, so an earlier swipe cannot pass for this
  // one.
  code.set("");
  zero_fill(student ? r.student_user : r.teacher_user);
  request = 1;
  wait_for_card(code);
  if (code.empty())
    message = MSG_LOGIN_TIMEOUT;
  else
    lookup(mode, &status, &message);
  // The request flag drops whether a card came or the wait ran out.
  request = 0;
  if (student)
    student_login_body(req, status, message);
  else
    teacher_login_body(req, status, message);
}

void login_by_code(api_request& req, int mode) {
  const bool student = mode == 1;
  auto& r = http.get_user_info.respone;
  int status = 0;
  std::string message;
  // During a session both typed roles are refused with status API_REFUSED_IN_SESSION (255) and no
  // lookup is made.
  if (session_open()) {
    status = API_REFUSED_IN_SESSION;
    message = student ? MSG_CODE_STUDENT_IN_SESSION : MSG_CODE_TEACHER_IN_SESSION;
  } else {
    char id[64];
    api_param(req, "ID", id, sizeof id);
    // The previous person's record goes first, as with a card.
    zero_fill(student ? r.student_user : r.teacher_user);
    (student ? rfid_info.studentCode : rfid_info.teacherCode).set(id);
    lookup(mode, &status, &message);
  }
  if (student)
    student_login_body(req, status, message);
  else
    teacher_login_body(req, status, message);
}

// Mode 0 is the teacher and mode 1 the student in each of these wrappers.
void api_teacher_login_by_rfid(api_request& req) {
  login_by_card(req, 0);
}
void api_teacher_login_by_code(api_request& req) {
  login_by_code(req, 0);
}
void api_student_login_by_rfid(api_request& req) {
  login_by_card(req, 1);
}
void api_student_login_by_code(api_request& req) {
  login_by_code(req, 1);
}

// Only the teacher code is cleared; the stored user record stays.
void api_teacher_logout(api_request& req) {
  rfid_info.teacherCode.set("");
  api_body_status(req, 1);
}

void api_student_logout(api_request& req) {
  rfid_info.studentCode.set("");
  // Unlike the teacher logout, the student logout also releases the recogniser before answering.
  release_recogniser();
  api_body_status(req, 1);
}

void check_login_body(api_request& req) {
  // Bare true/false (also before the backend ever answered).
  const bool can = http.check_login.respone.canLogin.str() == "true";
  api_body_printf(req, "{\n  \"canLogin\": %s,\n  \"message\": \"%s\"\n}\n", can ? "true" : "false",
                  esc(http.check_login.respone.message.str()).c_str());
}

void api_teacher_check_login(api_request& req) {
  http_check_login(0);
  check_login_body(req);
  // The teacher's login time is stamped after every check, whatever the backend answered.
  http.check_login.respone.teacherLoginTime = get_local_unix_time();
}

void api_student_check_login(api_request& req) {
  http_check_login(1);
  check_login_body(req);
}

// ---- pictures --------------------------------------------------------------------

// The avatar in the user's cache ("" when the code or identifier cannot name a file).
std::string avatar_path(const user_rec& u) {
  std::string folder;
  const std::string avatar = u.avatarId.str();
  // An empty path makes api_image_reply answer that no such picture exists, once the requested
  // size has passed.
  if (user_cache_folder(u.code.str().c_str(), &folder) != 0 || !session_code_valid(avatar.c_str()))
    return "";
  return folder + "/" + avatar + ".jpg";
}

void api_teacher_avatar(api_request& req) {
  api_image_reply(req, avatar_path(http.get_user_info.respone.teacher_user).c_str());
}

void api_student_avatar(api_request& req) {
  api_image_reply(req, avatar_path(http.get_user_info.respone.student_user).c_str());
}

void api_student_login_image(api_request& req) {
  auto& cur = http.start_rider_session.respone;
  const std::string session_id = cur.sessionId.str();
  std::string path = qor_path(LOGINOUT_PICTURE);
  // Without a session id the shared login/logout picture is sent; with one, a folder that cannot
  // be built gives "" and so the missing-picture reply.
  if (!session_id.empty()) {
    std::string folder;
    path = session_folder_path(cur.loginDate.str().c_str(),
                               http.get_user_info.respone.student_user.code.str().c_str(),
                               session_id.c_str(), &folder) == 0
               ? folder + "/login.jpg"
               : "";
  }
  api_image_reply(req, path.c_str());
}

void api_student_logout_image(api_request& req) {
  api_image_reply(req, qor_path(LOGINOUT_PICTURE).c_str());
}

}  // namespace

// Row 17 is not set here; api_recognition_routes sets it, and api_session_routes fills the session
// rows.
void api_login_session_routes(api_handler* rows) {
  rows[7] = api_teacher_login_by_rfid;
  rows[8] = api_teacher_login_by_code;
  rows[9] = api_teacher_logout;
  rows[10] = api_teacher_check_login;
  rows[11] = api_teacher_avatar;
  rows[12] = api_student_login_by_rfid;
  rows[13] = api_student_login_by_code;
  rows[14] = api_student_logout;
  rows[15] = api_student_check_login;
  rows[16] = api_student_avatar;
  rows[18] = api_student_login_image;
  rows[19] = api_student_logout_image;
  api_session_routes(rows);
}
