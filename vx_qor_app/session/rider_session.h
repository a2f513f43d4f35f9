// Opening and closing a rider session: preconditions and their messages, the
// student's running counters, the login and logout pictures, the session
// folder with its "start" and "finish" tables, and the session index.
// The exchanges themselves are the backend client's.
#pragma once

// Opens a session for the logged-in teacher and student. 1 = opened; 0 =
// refused (reason in start_rider_session.respone.message), also when the
// backend's session id or date cannot name the session folder; -1 = the login
// picture could not be uploaded, or no usable answer came.
int http_start_rider_session();

// Before its request, an opening asks the backend which session is open for
// the student when an earlier opening of this device for the same student
// never got its answer (the opening record is on file): a session of this
// device with this teacher is taken as this opening's answer (adopted), so a
// slow backend never leaves a session open that the device does not know.
//
// The same adoption alone, after the last attempt of the device API failed:
// 1 adopted (the session is open on the device as after an opening), 0 not.
int http_adopt_rider_session();

// Opening runs under the session lock and records the opening in the
// current-session folder before the backend is asked (current_session_files.h).
//
// Closes the current session: mode 0 normal, 1 abnormal (automatic close with
// the session's last stored position and picture). A backend that answers the
// session does not exist (MSG_FINISH_SESSION_NOT_FOUND) has closed it already:
// that counts as closed. 1 = closed; 0 = refused
// (reason in finish_rider_session.respone.message); -1 = upload failure or no
// usable answer.
int http_finish_rider_session(int mode);

// The login/logout picture left by the snapshot module.
#define LOGINOUT_PICTURE "/tmp/loginout.jpg"

#define MSG_START_IN_SESSION "Mở phiên học lỗi (Học viên đang trong phiên học)"
#define MSG_START_NO_GPS "Mở phiên học lỗi (Mất định vị GPS)"
#define MSG_START_NOT_STOPPED "Mở phiên học lỗi (Xe chưa dừng đỗ)"
#define MSG_START_NO_TEACHER "Mở phiên học lỗi (Chưa đăng nhập giáo viên)"
#define MSG_START_NO_STUDENT "Mở phiên học lỗi (Chưa đăng nhập học viên)"
#define MSG_START_NO_FACE "Mở phiên học lỗi (Chưa có khuôn mặt học viên)"
#define MSG_START_OFFLINE "Không cho phép mở phiên học offline"
// The backend opened a session whose id (or date) cannot name its folder.
#define MSG_START_BAD_SESSION "Mở phiên học lỗi (Mã phiên học không hợp lệ)"
#define MSG_START_UPLOAD_FAILED "Mở phiên học lỗi (Upload ảnh đăng nhập thất bại): %s"
#define MSG_FINISH_NO_GPS "Đóng phiên học lỗi (Mất định vị GPS)"
#define MSG_FINISH_NOT_STOPPED "Đóng phiên học lỗi (Xe chưa dừng đỗ)"
#define MSG_FINISH_NO_STUDENT "Đóng phiên học lỗi (Chưa đăng nhập học viên)"
#define MSG_FINISH_NO_FACE "Đóng phiên học lỗi (Chưa có khuôn mặt học viên)"
#define MSG_FINISH_OFFLINE "Không cho phép đóng phiên học offline"
#define MSG_FINISH_SESSION_NOT_FOUND "Không tìm thấy phiên học"
// The backend's answer to a close it carried out already (an earlier try whose
// answer was lost): closed as well.
#define MSG_FINISH_SESSION_ALREADY_CLOSED "Phiên học đã kết thúc trước đó"
#define MSG_FINISH_UPLOAD_FAILED "Đóng phiên học lỗi (Upload ảnh đăng xuất thất bại): %s"
