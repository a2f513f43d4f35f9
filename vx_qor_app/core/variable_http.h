// Session exchange records: what the training-session modules exchange with the
// backend and the broker.
//
// `http_info` mirrors each backend call's request and answer and holds the live
// session state, the device status shown to the display unit, the verification
// counters and the warning requests; `rabbitmq_info` holds the GNSS and
// verification records published to the broker and stored on the card.
//
// Several threads make the same backend call (device API, non-real-time thread,
// GNSS publisher) and many threads read the mirrors, so: every text is a
// sync_text<N> (N = the documented char[N] size), every number and flag an
// atomic. Each field keeps its documented single writer; the later writer of a
// mirror wins. Records are zero at start; zero_fill() clears one whole member
// field by field (mutexes and atomics cannot be memset).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "core/device_para.h"
#include "core/sync_text.h"
#include "core/variable_mdvr.h"

// ---- user lookup -----------------------------------------------------------

struct var_http_api_get_user_info_request_s {
  sync_text<32> username;
  sync_text<128> currentUserId;
  sync_text<32> seri;
  sync_text<64> codeOrIdNo;
  sync_text<32> idCard;
  sync_text<32> seriCard;
};

struct var_http_api_get_user_info_respone_user_s {
  sync_text<128> id;
  sync_text<64> loginDate;
  sync_text<64> name;
  sync_text<64> birthDay;
  sync_text<64> code;
  sync_text<64> avatarId;
  sync_text<16> gender;
  sync_text<16> phoneNumber;
  sync_text<512> address;
  sync_text<32> courseCode;
  sync_text<16> driverLicense;
  sync_text<16> driverNo;
  sync_text<32> userType;
  sync_text<64> idCard;
  std::atomic<float> totalTime{0};        // minutes driven in earlier sessions
  std::atomic<float> totalDis{0};         // metres
  std::atomic<float> totalCourseTime{0};  // minutes required by the course
  std::atomic<float> totalCourseDis{0};   // metres required
  sync_text<64> authenImages[6];          // face sample image identifiers
};

struct var_http_api_get_user_info_respone_s {
  std::atomic<uint8_t> status{0};
  sync_text<5120> message;
  std::atomic<bool> isStudent{false};
  var_http_api_get_user_info_respone_user_s teacher_user;
  var_http_api_get_user_info_respone_user_s student_user;
};

struct var_http_api_get_user_info_s {
  var_http_api_get_user_info_request_s request;
  var_http_api_get_user_info_respone_s respone;
};

// ---- login check -----------------------------------------------------------

struct var_http_api_check_login_request_s {
  sync_text<32> seri;
  sync_text<32> userCode;
};

struct var_http_api_check_login_respone_s {
  sync_text<8> canLogin;  // "true" or "false"
  sync_text<5120> message;
  std::atomic<time_t> teacherLoginTime{0};
};

struct var_http_api_check_login_s {
  var_http_api_check_login_request_s request;
  var_http_api_check_login_respone_s respone;
};

// ---- session start ---------------------------------------------------------

struct var_http_api_start_rider_session_request_s {
  sync_text<32> username;
  sync_text<128> currentUserId;
  sync_text<32> seri;
  sync_text<64> code;
  std::atomic<float> lat{0};
  std::atomic<float> lng{0};
  std::atomic<char> loginType{0};
  std::atomic<time_t> time{0};
  sync_text<512> path;
  sync_text<64> teacherCode;
  std::atomic<float> latTeacherLogin{0};
  std::atomic<float> lngTeacherLogin{0};
  std::atomic<char> teacherLoginType{0};
  std::atomic<time_t> teacherLoginTime{0};
  sync_text<32> version;
  sync_text<32> imei;
  sync_text<32> simReal;
  std::atomic<char> internet{0};
};

// The current session record: a non-empty sessionId means a session is open.
struct var_http_api_start_rider_session_respone_s {
  std::atomic<char> status{0};
  sync_text<5120> message;
  sync_text<64> sessionId;
  std::atomic<float> nightTime{0};  // seconds of night driving so far
  std::atomic<uint16_t> fromNightTime{0};
  std::atomic<uint16_t> toNightTime{0};
  std::atomic<float> automaticTransmissionTime{0};
  std::atomic<float> totalAutomaticTransmissionTime{0};
  std::atomic<float> timeIn24H{0};  // seconds driven today before this session
  sync_text<64> loginDate;          // answer key "currentDate"
};

struct var_http_api_start_rider_session_s {
  var_http_api_start_rider_session_request_s request;
  var_http_api_start_rider_session_respone_s respone;
};

// ---- session finish --------------------------------------------------------

struct var_http_api_finish_rider_session_request_s {
  sync_text<64> code;
  sync_text<64> sessionId;
  std::atomic<float> lat{0};
  std::atomic<float> lng{0};
  sync_text<32> seri;
  sync_text<512> path;
  std::atomic<time_t> time{0};
  sync_text<8> isSentGeneral;
  sync_text<8> coverReSend;
  sync_text<32> imei;  // not sent
};

struct var_http_api_status_message_5120_s {
  std::atomic<char> status{0};
  sync_text<5120> message;
};

struct var_http_api_finish_rider_session_s {
  flag_t finish_abnormal{0};  // 1 = close the session automatically
  var_http_api_finish_rider_session_request_s request;
  var_http_api_status_message_5120_s respone;
};

// ---- backend's view of the student's session -------------------------------

struct var_http_api_check_user_in_session_request_s {
  sync_text<64> usercode;
};

struct var_http_api_check_user_in_session_session_s {
  sync_text<128> id;
  sync_text<64> studentCode;
  sync_text<64> plateSlug;
  sync_text<32> seri;
  sync_text<64> teacherCode;
  sync_text<128> teacherName;
  std::atomic<float> totalDis{0};
  std::atomic<float> totalTime{0};
  std::atomic<uint32_t> totalVerifyCounter{0};
  std::atomic<uint32_t> successVerifyCounter{0};
  sync_text<64> loginDate;
  std::atomic<float> nightTime{0};  // stays 0: the answer goes to the current session
  std::atomic<uint16_t> fromNightTime{0};
  std::atomic<uint16_t> toNightTime{0};
  std::atomic<float> automaticTransmissionTime{0};
  std::atomic<float> totalAutomaticTransmissionTime{0};
  std::atomic<float> timeIn24H{0};
  sync_text<64> lastAuthenTime;
  std::atomic<uint32_t> totalGps{0};
  std::atomic<uint32_t> totalAuthen{0};
};

struct var_http_api_check_user_in_session_respone_s {
  std::atomic<char> status{0};
  sync_text<5120> message;
  var_http_api_check_user_in_session_session_s session;
};

struct var_http_api_check_user_in_session_s {
  var_http_api_check_user_in_session_request_s request;
  var_http_api_check_user_in_session_respone_s respone;
};

// ---- image upload ----------------------------------------------------------

struct var_http_api_upload_image_authen_request_s {
  sync_text<128> File;
  sync_text<32> Seri;
  sync_text<64> UserCode;
  sync_text<8> Confidence;
  sync_text<32> Username;
  sync_text<128> CurrentUserId;
};

struct var_http_api_upload_image_authen_respone_s {
  std::atomic<char> status{0};
  sync_text<1024> message;
  sync_text<512> filePath;  // server path, backslashes turned into slashes
};

struct var_http_api_upload_image_authen_s {
  var_http_api_upload_image_authen_request_s request;
  var_http_api_upload_image_authen_respone_s respone;
};

// ---- counters and cycle state ----------------------------------------------

struct var_http_api_data_transmission_status_s {
  std::atomic<uint16_t> totalVerifyCounter{0};
  std::atomic<uint16_t> successVerifyCounter{0};
  std::atomic<time_t> lastTimeVerify{0};
  std::atomic<uint16_t> totalGpsCounter{0};
  std::atomic<uint16_t> successGpsCounter{0};
  std::atomic<time_t> lastTimeGps{0};
};

struct var_http_api_auth_status_s {
  std::atomic<uint16_t> check_auth_success_cnt{0};
  flag_t check_auth_first_time{0};
  std::atomic<uint16_t> check_auth_timer{0};  // seconds into the 300 s cycle
  std::atomic<uint32_t> totalVerifyCounter{0};
  std::atomic<uint32_t> successVerifyCounter{0};
  std::atomic<int8_t> lastVerifyResult{0};  // 1 success, 0 failure, -1 none yet
  std::atomic<int8_t> recognitionCurrentValue{0};
};

// ---- session totals --------------------------------------------------------

struct var_http_api_fetch_rider_session_request_s {
  sync_text<32> username;
  sync_text<128> currentUserId;
  sync_text<64> sessionId;
  sync_text<64> code;
};

struct var_http_api_fetch_rider_session_respone_s {
  std::atomic<char> status{0};
  sync_text<5120> message;
  std::atomic<float> totalDis{0};   // metres in the session
  std::atomic<float> totalTime{0};  // seconds in the session
  std::atomic<float> totalTimeIn24h{0};
};

struct var_http_api_fetch_rider_session_s {
  flag_t session_created{0};  // 1 = a session is open
  var_http_api_fetch_rider_session_request_s request;
  var_http_api_fetch_rider_session_respone_s respone;
};

// ---- recognition, missing data ---------------------------------------------

struct var_http_api_face_recog_status_s {
  std::atomic<bool> faceDetectionStatus{false};
  std::atomic<bool> faceRecognitionStatus{false};
  flag_t snap{0};  // 1 = keep the next recognition frame as the login/logout picture
};

struct var_http_api_check_missdata_session_request_s {
  sync_text<32> username;
  sync_text<128> currentUserId;
  sync_text<64> sessionId;
  sync_text<64> studentCode;
  sync_text<64> time;  // the session's loginDate
};

struct var_http_api_check_missdata_session_s {
  flag_t call_api{0};     // 1 = check after a finish, 2 = check on request
  sync_text<512> buffer;  // device API request text for mode 2
  var_http_api_check_missdata_session_request_s request;
};

// ---- device status ---------------------------------------------------------

struct var_http_api_device_status_s {
  flag_t gnss{0};
  flag_t storage{0};
  flag_t gsm{0};     // a route through "ppp0" exists
  flag_t server{0};  // the backend host answered a ping lately
  flag_t camera{0};
  flag_t wifi{0};  // a route through "wlan0" exists
  sync_text<32> wifiSsid;
  std::atomic<int> wifiSignal{0};
  std::atomic<int> wifiFreq{0};
  sync_text<32> networkOperatorName;
  std::atomic<int> networkSignalQuality{0};
  sync_text<16> networkAccessTechnologySelected;
  std::atomic<uint16_t> networkUploadSpeed{0};  // bytes per millisecond through "ppp0"
  std::atomic<uint16_t> networkDownloadSpeed{0};
};

// ---- face samples ----------------------------------------------------------

struct var_http_api_upload_recog_avatar_request_s {
  sync_text<32> Seri;
  sync_text<64> UserCode;
  sync_text<8> Confidence;
  sync_text<32> Username;
  sync_text<128> CurrentUserId;
  sync_text<8> ImageNum;
};

struct var_http_api_status_message_1024_s {
  std::atomic<int8_t> status{0};
  sync_text<1024> message;
};

struct var_http_api_take_sample_s {
  std::atomic<int8_t> takeCmd{0};   // 1 = take a sample picture now
  std::atomic<int8_t> imageNum{0};  // 1-6
  std::atomic<int8_t> status{0};
};

struct var_http_api_upload_recog_avatar_s {
  var_http_api_upload_recog_avatar_request_s request;
  var_http_api_status_message_1024_s respone;
  var_http_api_take_sample_s take_sample;
};

// ---- linked objects, backend device configuration --------------------------

struct var_http_api_get_objects_linked_qor_request_s {
  sync_text<32> username;
  sync_text<64> currentUserId;
  sync_text<32> seri;
  sync_text<32> version;
};

// vehicle and trainingCenter come from var_linked_objects_response, so the
// 60-second reload fills them with reload_objects_linked_qor(response).
struct var_http_api_get_objects_linked_qor_response_s : var_linked_objects_response {
  std::atomic<int8_t> status{0};
  sync_text<1024> message;
};

struct var_http_api_get_objects_linked_qor_s {
  var_http_api_get_objects_linked_qor_request_s request;
  var_http_api_get_objects_linked_qor_response_s response;
};

struct var_http_api_get_device_config_request_s {
  sync_text<32> Seri;
  sync_text<32> VersionCode;
  sync_text<32> Imei;
  sync_text<32> SimReal;
};

struct var_http_api_get_device_config_response_s {
  std::atomic<int8_t> status{0};
  sync_text<1024> message;
  sync_text<64> currentDate;
  std::atomic<bool> active{false};
  std::atomic<bool> offlineMode{false};
  std::atomic<bool> offlineStartSession{false};
  std::atomic<bool> offlineFinishSession{false};
  std::atomic<int> threshRecog{0};
};

struct var_http_api_get_device_config_s {
  var_http_api_get_device_config_request_s request;
  var_http_api_get_device_config_response_s response;
};

// ---- warnings and voice-prompt requests ------------------------------------

struct var_http_api_warning_type_info_s {
  std::atomic<int8_t> status{0};   // the request
  std::atomic<uint16_t> timer{0};  // repeat counter
};

struct var_http_api_warning_type_s {
  var_http_api_warning_type_info_s recognizing;
  var_http_api_warning_type_info_s recognition_failed;
  var_http_api_warning_type_info_s recognition_success;
  var_http_api_warning_type_info_s no_distance_change_3_min;
  var_http_api_warning_type_info_s session_prepare_over_4h;
  var_http_api_warning_type_info_s session_prepare_over_10h_in_day;
  var_http_api_warning_type_info_s session_over_4h;
  var_http_api_warning_type_info_s session_over_10h_in_day;
  // Non-zero asks the voice-prompt thread for the matching prompt; it clears it.
  std::atomic<int> start_rider_session{0};   // 1 success prompt, -1 failure prompt
  std::atomic<int> finish_rider_session{0};  // same
  std::atomic<int> swipe_student_card{0};
  std::atomic<int> swipe_teacher_card{0};
  std::atomic<int> get_sample_img_1{0};
  std::atomic<int> get_sample_img_2{0};
  std::atomic<int> get_sample_img_3{0};
  std::atomic<int> get_sample_img_4{0};
  std::atomic<int> get_sample_img_5{0};
  std::atomic<int> get_sample_img_6{0};
  std::atomic<int> get_sample_img_finish{0};
  std::atomic<int> update_firmware_request{0};
  std::atomic<int> update_firmware_success{0};
  std::atomic<int> update_firmware_error{0};
};

struct var_http_api_warning_s {
  std::atomic<int8_t> status{0};  // 1 while a voice prompt plays
  sync_text<1024> message;        // text of the prompt being played
  var_http_api_warning_type_s type;
};

// ---- the backend exchange record -------------------------------------------

struct var_http_api {
  var_http_api_get_user_info_s get_user_info;
  var_http_api_check_login_s check_login;
  var_http_api_start_rider_session_s start_rider_session;
  var_http_api_finish_rider_session_s finish_rider_session;
  var_http_api_check_user_in_session_s check_user_in_session;
  var_http_api_upload_image_authen_s upload_image_authen;
  var_http_api_data_transmission_status_s data_transmission_status;
  var_http_api_auth_status_s auth_status;
  var_http_api_fetch_rider_session_s fetch_rider_session;
  var_http_api_face_recog_status_s face_recog_status;
  var_http_api_check_missdata_session_s check_missdata_session;
  var_http_api_upload_image_authen_s backup_image_authen;
  var_http_api_device_status_s device_status;
  var_http_api_upload_recog_avatar_s upload_recog_avatar;
  var_http_api_get_objects_linked_qor_s get_objects_linked_qor;
  var_http_api_get_device_config_s get_device_config;
  var_http_api_warning_s warning_status;
};

// ---- broker records --------------------------------------------------------

struct var_rabbit_mq_gps_s {
  std::atomic<uint16_t> timer{0};  // seconds since the last GNSS record (gps only)
  flag_t call_api{0};              // 1 = record requested
  std::atomic<time_t> Time{0};
  sync_text<8> Status;
  sync_text<64> UserCode;  // student code
  sync_text<64> Dir;
  std::atomic<float> Dis{0};  // metres since the previous record
  std::atomic<float> Lat{0};
  std::atomic<float> Lng{0};
  std::atomic<float> Vel{0};  // km/h
  std::atomic<int> GpsStatus{0};
  std::atomic<int> GsmStatus{0};
  sync_text<32> Seri;
  std::atomic<int> Sent{0};  // 1 = delivered to the broker
  sync_text<64> TeacherCode;
  sync_text<64> SessionId;
};

struct var_rabbit_mq_auth_s {
  std::atomic<uint16_t> timer{0};
  flag_t call_api{0};
  std::atomic<time_t> Time{0};
  sync_text<32> Seri;
  sync_text<64> UserCode;
  sync_text<2> Status;      // verification result text
  sync_text<512> FilePath;  // server path of the uploaded image
  std::atomic<float> Lat{0};
  std::atomic<float> Lng{0};
  std::atomic<float> Dis{0};
  sync_text<64> TeacherCode;
  sync_text<64> SessionId;
  std::atomic<int> Sent{0};
  sync_text<128> FilePathLocal;  // relative to the session folder in stored records
  std::atomic<float> Speed{0};
};

struct var_rabbitmq {
  var_rabbit_mq_gps_s gps;
  var_rabbit_mq_auth_s auth;
  var_rabbit_mq_gps_s gps_save;
  var_rabbit_mq_auth_s auth_save;
};

extern var_http_api http_info;
extern var_rabbitmq rabbitmq_info;

// ---- whole-member zero fill ------------------------------------------------
// Each clears every field of the member (texts to "", numbers and flags to 0),
// one field at a time: a reader may see a mix of old and cleared fields while
// it runs, as with any rewrite of a record.

void zero_fill(var_rfid_s& r);
void zero_fill(var_http_api_get_user_info_request_s& r);
void zero_fill(var_http_api_get_user_info_respone_user_s& r);
void zero_fill(var_http_api_get_user_info_respone_s& r);
void zero_fill(var_http_api_get_user_info_s& r);
void zero_fill(var_http_api_check_login_s& r);
void zero_fill(var_http_api_start_rider_session_request_s& r);
void zero_fill(var_http_api_start_rider_session_respone_s& r);
void zero_fill(var_http_api_start_rider_session_s& r);
void zero_fill(var_http_api_finish_rider_session_s& r);
void zero_fill(var_http_api_check_user_in_session_session_s& r);
void zero_fill(var_http_api_check_user_in_session_s& r);
void zero_fill(var_http_api_upload_image_authen_s& r);
void zero_fill(var_http_api_data_transmission_status_s& r);
void zero_fill(var_http_api_auth_status_s& r);
void zero_fill(var_http_api_fetch_rider_session_s& r);
void zero_fill(var_http_api_check_missdata_session_s& r);
void zero_fill(var_http_api_warning_type_info_s& r);
void zero_fill(var_rabbit_mq_gps_s& r);
void zero_fill(var_rabbit_mq_auth_s& r);

// After a closed session has been checked for missing data: rfid_info,
// get_user_info, start_rider_session, check_user_in_session,
// fetch_rider_session and finish_rider_session are zero-filled as whole members.
void reset_session_exchange();

// Field-by-field copies of a broker record (live record -> storage copy).
void copy_record(var_rabbit_mq_gps_s& dst, const var_rabbit_mq_gps_s& src);
void copy_record(var_rabbit_mq_auth_s& dst, const var_rabbit_mq_auth_s& src);
