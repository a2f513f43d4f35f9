// User identification: a teacher's or student's code turned into a person,
// with the per-user cache on the device (offline lookups), the avatar and the
// face samples, and the face recogniser loaded with the person's features.
#pragma once

// Looks up the teacher (mode 0, rfid_info.teacherCode) or the student (mode 1,
// rfid_info.studentCode) at the backend, or from the cache when the backend
// gives no usable answer. 0 when answered (verdict in
// get_user_info.respone.status and message), -1 when neither was possible or
// the code cannot be a person code.
int http_get_user_info(int mode);

// Loads the recogniser with the features of `usercode`, building them first
// from the `img_num` samples `img_id` (downloaded) when the user's folder has
// no "feat.bin". 0, or -1 when the registration of fresh samples failed.
int sync_avatar(const char* usercode, const char img_id[][64], unsigned char img_num);

// No student any more (logout, end of the session): while no student code is
// set and no session is open, the recogniser is released and its status set
// back to 0, which stops the face analysis.
void release_recogniser();

// Pause before the recogniser is released (a running analysis finishes);
// 2000 ms unless a test shortens it.
void sync_avatar_set_handover_ms(int ms);

// Messages of this module.
#define MSG_TEACHER_LOGIN_OK "Đăng nhập giáo viên thành công"
#define MSG_STUDENT_LOGIN_OK "Đăng nhập học viên thành công"
#define MSG_NO_FACE_IN_SAMPLES "Không có khuôn mặt trong tập ảnh mẫu"
#define MSG_TOO_FEW_SAMPLES "Chưa đủ số lượng ảnh mẫu, cần chụp ít nhất 5 ảnh mẫu"
#define MSG_TEACHER_LOOKUP_ERROR "Lỗi lấy thông tin Giáo viên"
#define MSG_STUDENT_LOOKUP_ERROR "Lỗi lấy thông tin Học viên"
