// Login, logout and session endpoints of the device API (shared by the two
// files of the group and by their tests).
#pragma once

#include <string>

#include "device_api/api_routes.h"

// The session rows (20-25), filled by api_login_session_routes.
void api_session_routes(api_handler* rows);

// Seconds a card login waits for a swipe.
#define API_CARD_WAIT_SECONDS 15

// Status of a refusal because a session is running.
#define API_REFUSED_IN_SESSION 255

#define MSG_LOGIN_TIMEOUT "Hết thời gian chờ đăng nhập"
#define MSG_CARD_NOT_TEACHER "Thông tin thẻ không phải Giáo viên"
#define MSG_CARD_NOT_STUDENT "Thông tin thẻ không phải Học viên"
#define MSG_CODE_TEACHER_IN_SESSION "Không cho phép nhập mã Giáo viên khi đang trong phiên học"
#define MSG_CODE_STUDENT_IN_SESSION "Không cho phép nhập mã Học viên khi đang trong phiên học"
#define MSG_CARD_STUDENT_IN_SESSION "Không cho phép quẹt thẻ Học viên khi đang trong phiên học"
#define MSG_SESSION_CHECK_IN_SESSION \
  "Học viên đang trong phiên học, tự động chuyển sang màn hình trong phiên"
#define MSG_LIST_BAD_PARAMETER "Tham số không hợp lệ: %s"

// Tries of the session start.
#define API_START_TRIES 3

// The session folder of a report export from the request's texts: year, month
// and day as decimal digits of a real calendar day (2000-2099), code and
// session id by the code rule. 0 with the folder, -1 (out emptied) otherwise.
int api_report_folder(const char* year, const char* month, const char* day, const char* code,
                      const char* session_id, std::string* out);
