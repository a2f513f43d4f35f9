// Summary and status bodies: the real-time and non-real-time summaries, GNSS,
// session figures, transmission and verification counters.
//
// They only read shared records (a summary may mix values of two moments) and
// write no log line: the display unit polls them every second or so.
#include "device_api/api_summary.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/update_time.h"
#include "core/variable_mdvr.h"
#include "device_api/api_routes.h"
#include "session/backend_body.h"

namespace {

// A shared text, JSON-escaped (backend names and messages are not trusted to
// be free of quotes).
template <size_t N>
std::string esc(const sync_text<N>& t) {
  // Escapes the shared text through json_escape so that quotes and control characters in it cannot
  // break the JSON string it is placed into.
  return json_escape(t.str().c_str());
}

// Gives the bare JSON literals for a boolean; the formats place them without quotes.
const char* tf(bool v) {
  return v ? "true" : "false";
}

// GNSS coordinates are held as text and parsed here; text that atof cannot read gives 0.0, so the
// summary shows 0 rather than failing.
double atof_of(const sync_text<16>& t) {
  return std::atof(t.str().c_str());
}

// Turns the snprintf result into the length actually left in the buffer: a negative result gives
// 0, and a result that reached cap means the text was cut to cap - 1 bytes, e.g. cap 4096 and 5000
// wanted gives 4095. Callers must pass cap above 0.
size_t finish(int n, size_t cap) {
  if (n < 0) return 0;
  return static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
}

// A figure of the running session, or the backend's view of it when the start
// gave none (after a resume).
float start_or_check(float from_start, float from_check) {
  // Any value of zero or below from the start counts as none, e.g. 0 from the start and 3.5 from
  // the check gives 3.5, while 2.0 from the start gives 2.0.
  return from_start > 0 ? from_start : from_check;
}

}  // namespace

// A zero total returns 0 before the division, so no division by zero takes place.
uint8_t success_verify_ratio(uint32_t success, uint32_t total) {
  if (total == 0) return 0;
  // Float division, then truncation: 2 of 3 gives 66.67 and then 66.
  auto r = static_cast<unsigned>(static_cast<float>(success) / static_cast<float>(total) * 100);
  // A success count above the total would exceed 100, e.g. 5 of 4 gives 125, so the result is
  // clamped to 100 to keep the value within the ratio's range.
  return static_cast<uint8_t>(r > 100 ? 100 : r);
}

size_t summary_realtime_text(char* out, size_t n, const char* current_date) {
  // A null or zero-size buffer returns 0 with nothing written, which also keeps finish from
  // computing cap - 1 on zero.
  if (out == nullptr || n == 0) return 0;
  char now[64] = "";
  // The stack buffer 'now' lives until the snprintf below, so pointing current_date at it is valid
  // for the whole build.
  if (current_date == nullptr) {
    getCurrentDateTime(now, sizeof now);
    current_date = now;
  }
  const auto& d = http_info.device_status;
  const auto& a = http_info.auth_status;
  const auto& t = http_info.data_transmission_status;
  const auto& f = http_info.fetch_rider_session.respone;
  const auto& w = http_info.warning_status;
  // Both counters are read once into locals, so the printed counters and the ratio computed from
  // them always agree, even if another thread raises them meanwhile.
  const uint32_t total = a.totalVerifyCounter, success = a.successVerifyCounter;
  const float in24h = start_or_check(http_info.start_rider_session.respone.timeIn24H,
                                     http_info.check_user_in_session.respone.session.timeIn24H);
  // Each argument must match its conversion in order and type: floats are cast to double for %f,
  // and the counters are uint32_t for %u. The overall status and message are fixed at 1 and
  // success.
  int len = std::snprintf(
      out, n,
      "{\n  \"device\": {\n    \"gnss\": %d,\n    \"storage\": %d,\n    \"gsm\": %d,\n"
      "    \"server\": %d,\n    \"camera\": %d,\n    \"wifi\": %d,\n"
      "    \"networkOperatorName\": \"%s\",\n    \"networkAccessTechnologySelected\": \"%s\",\n"
      "    \"networkSignalQuality\": %d,\n    \"networkUploadSpeed\": %d,\n"
      "    \"networkDownloadSpeed\": %d\n  },\n"
      "  \"gps\": {\n    \"status\": %d,\n    \"lat\": %f,\n    \"lng\": %f,\n    \"speed\": %d,\n"
      "    \"satellite\": %d\n  },\n"
      "  \"authen\": {\n    \"totalVerifyCounter\": %u,\n    \"successVerifyCounter\": %u,\n"
      "    \"lastVerifyResult\": %d,\n    \"successVerifyRatio\": %d,\n"
      "    \"faceDetectionStatus\": %s,\n    \"faceRecognitionStatus\": %s,\n"
      "    \"recognitionThreshold\": %d,\n    \"recognitionCurrentValue\": %d\n  },\n"
      "  \"transmit\": {\n    \"totalTransmitVerifyCounter\": %d,\n"
      "    \"successTransmitVerifyCounter\": %d,\n    \"totalTransmitGpsCounter\": %d,\n"
      "    \"successTransmitGpsCounter\": %d\n  },\n"
      "  \"session\": {\n    \"totalDis\": %f,\n    \"totalTime\": %f,\n"
      "    \"totalTimeIn24h\": %f\n  },\n"
      "  \"warning\": {\n    \"status\": %d,\n    \"message\": \"%s\"\n  },\n"
      "  \"status\": %d,\n  \"message\": \"%s\",\n  \"currentDate\": \"%s\"\n}\n",
      d.gnss.load(), d.storage.load(), d.gsm.load(), d.server.load(), d.camera.load(),
      d.wifi.load(), esc(d.networkOperatorName).c_str(),
      esc(d.networkAccessTechnologySelected).c_str(), d.networkSignalQuality.load(),
      d.networkUploadSpeed.load(), d.networkDownloadSpeed.load(), gps_info.status.load(),
      atof_of(gps_info.lat), atof_of(gps_info.lon), gps_info.speed.as_int(),
      gps_info.satellite.load(), total, success, a.lastVerifyResult.load(),
      success_verify_ratio(success, total), tf(http_info.face_recog_status.faceDetectionStatus),
      tf(http_info.face_recog_status.faceRecognitionStatus), get_device_config.threshRecog.as_int(),
      a.recognitionCurrentValue.load(), t.totalVerifyCounter.load(), t.successVerifyCounter.load(),
      t.totalGpsCounter.load(), t.successGpsCounter.load(), static_cast<double>(f.totalDis),
      static_cast<double>(f.totalTime), static_cast<double>(in24h), w.status.load(),
      esc(w.message).c_str(), 1, "Thành công", json_escape(current_date).c_str());
  // Returns the clamped length; truncated output is still terminated, but its JSON is then cut
  // short.
  return finish(len, n);
}

size_t summary_nonrealtime_text(char* out, size_t n) {
  if (out == nullptr || n == 0) return 0;
  const auto& c = get_device_config;
  const auto& d = http_info.device_status;
  const auto& v = http_info.get_objects_linked_qor.response.vehicle;
  const auto& tc = http_info.get_objects_linked_qor.response.trainingCenter;
  const auto& st = http_info.get_user_info.respone.student_user;
  const auto& te = http_info.get_user_info.respone.teacher_user;
  const auto& s = http_info.start_rider_session.respone;
  const auto& chk = http_info.check_user_in_session.respone.session;

  // The configured version text, else the running firmware file name without "/QOR_".
  std::string firmware = c.firmwareVersion.str();
  // firm_cam may fill its array without a terminator, so strnlen bounds the read. Five leading
  // characters are dropped, e.g. "/QOR_1.2.3" of length 10 gives "1.2.3"; a name of five
  // characters or fewer gives an empty version.
  if (firmware.empty()) {
    size_t len = strnlen(data_config.firm_cam, sizeof data_config.firm_cam);
    firmware = len > 5 ? std::string(data_config.firm_cam + 5, len - 5) : std::string();
  }
  // The totals are read once, so the printed totals and the remaining figures derived from them
  // use the same values.
  const float total_time = st.totalTime, total_dis = st.totalDis;
  // Scaled by 60 like totalTime in the output, e.g. course time 10 and done 7.5 gives 150. A
  // negative result, from a student past the course, is printed as 0 below.
  const float remaining_time = (st.totalCourseTime - total_time) * 60;
  const float remaining_dis = st.totalCourseDis - total_dis;
  // seri is copied with a bounded length because its array may hold no terminator.
  std::string seri(data_config.seri, strnlen(data_config.seri, sizeof data_config.seri));

  // The same rule applies as in the real-time format: each argument matches its conversion in
  // order. faceRecogPlatformStatus is 1 only when the platform status is 3, and cameraResolution
  // is "FHD" only for resolution value 1.
  int len = std::snprintf(
      out, n,
      "{\n  \"device\": {\n    \"seri\": \"%s\",\n    \"version\": \"%s\",\n"
      "    \"versionCode\": \"%s\",\n    \"active\": %s,\n    \"module4gImei\": \"%s\",\n"
      "    \"simImei\": \"%s\",\n    \"model\": \"%s\",\n    \"firmwareVersion\": \"%s\",\n"
      "    \"SSDFirmwareVersion\": \"%s\",\n    \"cameraResolution\": \"%s\",\n"
      "    \"soundVolume\": %d,\n    \"buzzerUse\": %d,\n    \"wifiUse\": %d,\n"
      "    \"wifiSsid\": \"%s\",\n    \"wifiSignal\": %d,\n    \"wifiFreq\": %d,\n"
      "    \"channelCameraUse\": %d,\n    \"sdCardTotal\": %lld,\n    \"sdCardFree\": %lld,\n"
      "    \"logoutForSessionsOver4HoursEnable\": %d,\n"
      "    \"logoutForSessionsOver4HoursLimitTime\": %d,\n"
      "    \"logoutForSessionsOver10HoursEnable\": %d,\n"
      "    \"logoutForSessionsOver10HoursLimitTime\": %d,\n"
      "    \"faceRecogPlatformStatus\": %d\n  },\n"
      "  \"vehicle\": {\n    \"plate\": \"%s\",\n    \"isAutomaticTransmission\": %s,\n"
      "    \"licenseExpiryDate\": \"%s\"\n  },\n"
      "  \"trainingCenter\": {\n    \"id\": \"%s\",\n    \"name\": \"%s\"\n  },\n"
      "  \"student\": {\n    \"name\": \"%s\",\n    \"birthDay\": \"%s\",\n    \"code\": \"%s\",\n"
      "    \"courseCode\": \"%s\",\n    \"driverLicense\": \"%s\",\n    \"totalTime\": %f,\n"
      "    \"totalDis\": %f,\n    \"totalNightTime\": %f,\n    \"totalAutomaticCarTime\": %f,\n"
      "    \"totalRemainingTime\": %f,\n    \"totalRemainingDis\": %f\n  },\n"
      "  \"session\": {\n    \"id\": \"%s\",\n    \"loginDate\": \"%s\"\n  },\n"
      "  \"teacher\": {\n    \"name\": \"%s\",\n    \"birthDay\": \"%s\",\n    \"code\": \"%s\"\n"
      "  },\n  \"status\": %d,\n  \"message\": \"%s\"\n}\n",
      json_escape(seri.c_str()).c_str(), esc(c.version).c_str(), esc(c.versionCode).c_str(),
      tf(c.active.as_int() == 1), esc(module_4g_info.module_id).c_str(),
      esc(module_4g_info.sim_iccid).c_str(), esc(c.model).c_str(),
      json_escape(firmware.c_str()).c_str(), esc(c.SSDFirmwareVersion).c_str(),
      data_config.feature_info.camera_resolution == 1 ? "FHD" : "HD", c.soundVolume.as_int(),
      c.buzzerUse.as_int(), c.wifiUse.as_int(), esc(d.wifiSsid).c_str(), d.wifiSignal.load(),
      d.wifiFreq.load(), data_config.feature_info.camera_channel_use,
      static_cast<long long>(sd_card[0].total_memory.load()),
      static_cast<long long>(sd_card[0].free_memory.load()),
      c.logoutForSessionsOver4HoursEnable.load(), c.logoutForSessionsOver4HoursLimitTime.load(),
      c.logoutForSessionsOver10HoursEnable.load(), c.logoutForSessionsOver10HoursLimitTime.load(),
      info_fr.fr_platform.status.load() == 3 ? 1 : 0, esc(v.plate).c_str(),
      tf(v.isAutomaticTransmission != 0), esc(v.licenseExpiryDate).c_str(), esc(tc.id).c_str(),
      esc(tc.name).c_str(), esc(st.name).c_str(), esc(st.birthDay).c_str(), esc(st.code).c_str(),
      esc(st.courseCode).c_str(), esc(st.driverLicense).c_str(),
      static_cast<double>(total_time * 60), static_cast<double>(total_dis),
      static_cast<double>(start_or_check(s.nightTime, chk.nightTime)),
      static_cast<double>(
          start_or_check(s.automaticTransmissionTime, chk.automaticTransmissionTime)),
      static_cast<double>(remaining_time > 0 ? remaining_time : 0),
      static_cast<double>(remaining_dis > 0 ? remaining_dis : 0), esc(s.sessionId).c_str(),
      esc(s.loginDate).c_str(), esc(te.name).c_str(), esc(te.birthDay).c_str(),
      esc(te.code).c_str(), 1, "Thành công");
  // The clamped length is returned as for the real-time summary.
  return finish(len, n);
}

// ---- endpoints -----------------------------------------------------------------

void api_summary_realtime(api_request& req) {
  // The body is built directly in the request's own JSON buffer, and currentDate is the date the
  // request carries. The length the builder returns is not used here.
  summary_realtime_text(req.json, req.json_size, req.current_date);
}

void api_summary_nonrealtime(api_request& req) {
  // The body is written into the request's JSON buffer in the same way, with no date field.
  summary_nonrealtime_text(req.json, req.json_size);
}

// Holds the GNSS part of the real-time summary alone, with the coordinates converted in the same
// way, so both replies agree.
void api_gnss_info(api_request& req) {
  api_body_printf(req,
                  "{\n  \"status\": %d,\n  \"currentDate\": \"%s\",\n  \"lat\": %f,\n"
                  "  \"lng\": %f,\n  \"speed\": %d,\n  \"satellite\": %d\n}\n",
                  gps_info.status.load(), req.current_date, atof_of(gps_info.lat),
                  atof_of(gps_info.lon), gps_info.speed.as_int(), gps_info.satellite.load());
}

// Unlike the real-time summary, totalTimeIn24h is taken from the fetch record itself, not chosen
// between the start and the check figures.
void api_fetch_current_session(api_request& req) {
  const auto& f = http_info.fetch_rider_session.respone;
  api_body_printf(req,
                  "{\n  \"totalDis\": %f,\n  \"totalTime\": %f,\n  \"totalTimeIn24h\": %f\n}\n",
                  static_cast<double>(f.totalDis), static_cast<double>(f.totalTime),
                  static_cast<double>(f.totalTimeIn24h));
}

// The four counters are loaded one by one, so a reply may mix values from two moments, as the
// other summaries may.
void api_data_transmission_status(api_request& req) {
  const auto& t = http_info.data_transmission_status;
  api_body_printf(
      req,
      "{\n  \"totalTransmitVerifyCounter\": %d,\n  \"successTransmitVerifyCounter\": "
      "%d,\n  \"totalTransmitGpsCounter\": %d,\n  \"successTransmitGpsCounter\": %d\n}\n",
      t.totalVerifyCounter.load(), t.successVerifyCounter.load(), t.totalGpsCounter.load(),
      t.successGpsCounter.load());
}

void api_auth_status(api_request& req) {
  const auto& a = http_info.auth_status;
  // The counters are read once into locals for the same reason as in the real-time summary: the
  // ratio matches the printed counts.
  const uint32_t total = a.totalVerifyCounter, success = a.successVerifyCounter;
  api_body_printf(req,
                  "{\n  \"totalVerifyCounter\": %u,\n  \"successVerifyCounter\": %u,\n"
                  "  \"lastVerifyResult\": %d,\n  \"successVerifyRatio\": %d\n}\n",
                  total, success, a.lastVerifyResult.load(), success_verify_ratio(success, total));
}
