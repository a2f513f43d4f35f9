// Status, summary, information and upload endpoints: the switches (live video,
// buzzer, sample prompts), the backend pass-throughs, SMS and the display unit's
// log lines here; summaries, firmware and uploads in their own files.
#include <cjson/cJSON.h>

#include <cstring>
#include <string>

#include "core/log_escape.h"
#include "core/mdvr_debug.h"
#include "core/variable_mdvr.h"
#include "device_api/api_routes.h"
#include "device_api/api_status_group.h"
#include "maintenance/gpio_output.h"
#include "qor_clock.h"
#include "qor_root.h"
#include "session/backend_client.h"

namespace {

constexpr const char kDone[] = "Thành công";

// ---- switches --------------------------------------------------------------------

void api_video_streaming_on(api_request& req) {
  stream_video[0].enable = 1;
  api_body_message(req, kDone);
}

void api_video_streaming_off(api_request& req) {
  stream_video[0].enable = 0;
  api_body_message(req, kDone);
}

void buzzer(api_request& req, int value) {
  if (get_device_config.buzzerUse.as_int() != 1) {
    api_body_status_message(req, 0, "Đã cài đặt không sử dụng còi");
    return;
  }
  gpio_buzzer_set(value);
  api_body_status_message(req, 1, "");
}

void api_buzzer_on(api_request& req) {
  buzzer(req, 1);
}
void api_buzzer_off(api_request& req) {
  buzzer(req, 0);
}

void api_sound_notification(api_request& req) {
  char num[2];
  api_param(req, "Num", num, sizeof num);
  auto& t = http_info.warning_status.type;
  std::atomic<int>* prompts[] = {&t.get_sample_img_1,     &t.get_sample_img_2, &t.get_sample_img_3,
                                 &t.get_sample_img_4,     &t.get_sample_img_5, &t.get_sample_img_6,
                                 &t.get_sample_img_finish};
  if (num[0] < '1' || num[0] > '7') {
    api_body_status(req, 0);
    return;
  }
  *prompts[num[0] - '1'] = 1;
  api_body_status(req, 1);
}

// ---- backend pass-throughs -------------------------------------------------------

void api_user_info_from_server(api_request& req) {
  char code[64];
  api_param(req, "codeOrIdNo", code, sizeof code);
  char buf[2048] = "";
  http_get_user_info_from_server(code, buf, sizeof buf);
  api_body_printf(req, "%s", buf);
}

void api_check_missdata_session(api_request& req) {
  char session_id[64], student[64];
  api_param(req, "sessionId", session_id, sizeof session_id);
  api_param(req, "studentCode", student, sizeof student);
  char buf[2048] = "";
  http_check_missdata_session(session_id, student, buf, sizeof buf);
  api_body_printf(req, "%s", buf);
  // The worker re-reads the two parameters from this text: the request line
  // only, so no header can supply them.
  http_info.check_missdata_session.buffer.set(req.line);
  http_info.check_missdata_session.call_api = 2;
}

// ---- SMS ---------------------------------------------------------------------------

void api_sms_send(api_request& req) {
  auto& sms = module_4g_info.sms;
  if (sms.sendRequest != 0) {
    api_body_status_message(req, 0, "Đang xử lý sms trước đó");
    return;
  }
  cJSON* body = api_parse_json_body(req);
  const cJSON* phone = cJSON_GetObjectItemCaseSensitive(body, "phoneNumber");
  const cJSON* text = cJSON_GetObjectItemCaseSensitive(body, "message");
  if (cJSON_IsString(phone) && phone->valuestring[0] != '\0')
    sms.phoneNumber.set(phone->valuestring);
  if (cJSON_IsString(text) && text->valuestring[0] != '\0') sms.message.set(text->valuestring);
  cJSON_Delete(body);
  sms.sendResult = 0;
  sms.sendRequest = 1;
  for (int i = 0; i < 15 && sms.sendResult != 1; ++i) qor_sleep_ms(1000);
  if (sms.sendResult == 1)
    api_body_status_message(req, 1, "Gửi sms thành công");
  else
    api_body_status_message(req, 0, "Gửi sms thất bại");
}

void api_sms_receive(api_request& req) {
  if (module_4g_info.sms.sendRequest != 0) {
    api_body_status_message(req, 0, "Đang xử lý sms");
    return;
  }
  api_body_status_message(req, 1, module_4g_info.sms.message.str().c_str());
}

// ---- display unit's log ------------------------------------------------------------

void api_dod_log(api_request& req) {
  cJSON* body = api_parse_json_body(req);
  const cJSON* content = cJSON_GetObjectItemCaseSensitive(body, "content");
  if (cJSON_IsString(content) && content->valuestring[0] != '\0') {
    // One line of the file per request, whatever the text holds: control
    // characters escaped as in the request log (a line feed or an escape code
    // could forge lines in the log that goes to the backend); the text's own
    // closing line feed ends the line.
    std::string text = content->valuestring;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    const std::string line = qor_log_escape(text.data(), text.size(), QOR_LOG_MSG_SIZE / 4) + "\n";
    mdvr_event_log_with_path(qor_path(LOG_SSD_PATH).c_str(), line.c_str(), __LINE__);
    api_body_status_message(req, 1, "Ghi log thành công");
  } else {
    api_body_status_message(req, 0, "Ghi log thất bại");
  }
  cJSON_Delete(body);
}

}  // namespace

void api_status_routes(api_handler* rows) {
  rows[2] = api_video_streaming_on;
  rows[3] = api_video_streaming_off;
  rows[4] = api_buzzer_on;
  rows[5] = api_buzzer_off;
  rows[6] = api_sound_notification;
  rows[26] = api_summary_realtime;
  rows[28] = api_summary_nonrealtime;
  rows[45] = api_gnss_info;
  rows[46] = api_fetch_current_session;
  rows[47] = api_user_info_from_server;
  rows[48] = api_check_missdata_session;
  rows[49] = api_data_transmission_status;
  rows[50] = api_auth_status;
  rows[51] = api_update_device_info;
  rows[52] = api_firmware_update_camera;
  rows[53] = api_firmware_update_display;
  rows[54] = api_upload_log;
  rows[55] = api_upload_report;
  rows[56] = api_upload_session_log;
  rows[57] = api_download_image;
  rows[58] = api_sms_send;
  rows[59] = api_sms_receive;
  rows[64] = api_dod_log;
}
