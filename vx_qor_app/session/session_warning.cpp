// Session warning rules, evaluated once per pass of the voice-prompt thread.
#include "session/session_warning.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/variable_mdvr.h"

namespace {

// Text shown and spoken, and the prompt file format with one "%s" for the application directory.
struct warning_entry {
  const char* text;
  const char* file;
};

// Indexed by the enum's numeric value, so the entries must stay in exactly the enum's order.
const warning_entry kWarnings[] = {
    {"Mất kết nối định vị", "%s/voice_warning/mat_ket_noi_dinh_vi.wav"},
    {"Định vị đã kết nối trở lại", "%s/voice_warning/dinh_vi_da_ket_noi_tro_lai.wav"},
    {"Mất kết nối internet", "%s/voice_warning/mat_ket_noi_internet.wav"},
    {"Kết nối internet trở lại", "%s/voice_warning/ket_noi_internet_tro_lai.wav"},
    {"Mất kết nối bộ nhớ", "%s/voice_warning/mat_ket_noi_bo_nho.wav"},
    {"Bộ nhớ đã kết nối trở lại", "%s/voice_warning/bo_nho_da_ket_noi_tro_lai.wav"},
    {"Mất kết nối với máy chủ", "%s/voice_warning/mat_ket_noi_voi_may_chu.wav"},
    {"Kết nối với máy chủ trở lại", "%s/voice_warning/ket_noi_voi_may_chu_tro_lai.wav"},
    {"Mất kết nối camera", "%s/voice_warning/mat_ket_noi_camera.wav"},
    {"Kết nối camera trở lại", "%s/voice_warning/ket_noi_camera_tro_lai.wav"},
    {"Quãng đường không thay đổi trong 3 phút",
     "%s/voice_warning/quang_duong_da_khong_thay_doi_trong_3_phut.wav"},
    {"Phiên học đã quá 4 tiếng, vui lòng đăng xuất",
     "%s/voice_warning/phien_hoc_da_qua_4_tieng_vui_long_dang_xuat.wav"},
    {"Chuẩn bị phiên học quá 4 tiếng", "%s/voice_warning/chuan_bi_phien_hoc_qua_4_tieng.wav"},
    {"Đã quá 10 tiếng học lái xe trong ngày",
     "%s/voice_warning/da_qua_10_tieng_hoc_lai_xe_trong_ngay.wav"},
    {"Chuẩn bị quá 10 tiếng học lái xe trong ngày",
     "%s/voice_warning/chuan_bi_qua_10_tieng_hoc_lai_xe_trong_ngay.wav"},
};

// Passes between two announcements of the same limit warning. It is also the start value that lets
// the first pass announce.
constexpr uint16_t kLimitRepeat = 300;
// Passes between two distance comparisons.
constexpr int kDistancePasses = 180;

void add(session_warning_list& out, session_warning w) {
  // Anything past SESSION_WARNING_MAX is dropped without notice.
  if (out.count < SESSION_WARNING_MAX) out.item[out.count++] = w;
}

// A counter that stops at its largest value instead of wrapping back to 0.
void grow(std::atomic<uint16_t>& c) {
  uint16_t v = c.load();
  // Saturates at 0xFFFF, so a counter left running never wraps back below a threshold.
  if (v < 0xFFFF) c.store(static_cast<uint16_t>(v + 1));
}

void link_rule(session_warning_link& l, bool lost, session_warning lost_w, session_warning back_w,
               session_warning_list& out) {
  if (lost) {
    // A lost warning comes when the link has just dropped (connected) or has stayed lost for 60
    // passes since the last warning. Example: with counter reset to 0 and then raised to 1, the
    // next warning is the pass that reads 60.
    if (l.counter > 59 || l.connected) {
      add(out, lost_w);
      l.counter = 0;
      l.connected = false;
    }
    if (l.counter < 0xFFFF) ++l.counter;
  } else if (!l.connected) {
    l.connected = true;
    add(out, back_w);
  }
}

// One limit: over it (automatic close when enabled, repeated warning) or within
// 900 s of it (repeated advance warning). A limit of 0 is no limit.
void limit_rule(double used, unsigned limit, bool logout_enabled,
                var_http_api_warning_type_info_s& over, var_http_api_warning_type_info_s& prepare,
                session_warning over_w, session_warning prepare_w, session_warning_list& out) {
  // A limit of 0 skips both warnings, but the timers below still grow.
  if (limit > 0) {
    if (used > static_cast<double>(limit)) {
      // Set on every pass while over the limit; this code never clears it.
      if (logout_enabled) http_info.finish_rider_session.finish_abnormal = 1;
      if (over.timer.load() >= kLimitRepeat) {
        add(out, over_w);
        over.timer = 0;
      }
    } else if (used > static_cast<double>(limit) - 900.0) {
      if (prepare.timer.load() >= kLimitRepeat) {
        add(out, prepare_w);
        prepare.timer = 0;
      }
    }
  }
  // Both timers grow every pass, in or out of range, so a warning repeats at most once per
  // kLimitRepeat passes.
  grow(over.timer);
  grow(prepare.timer);
}

}  // namespace

const char* session_warning_text(session_warning w) {
  // No range check: only enum values are valid.
  return kWarnings[static_cast<int>(w)].text;
}

const char* session_warning_file(session_warning w) {
  return kWarnings[static_cast<int>(w)].file;
}

void session_warning_start(session_warning_state& st) {
  // Value-initialising resets every link to connected with counter 60, leaves no session and sets
  // the reference distance to 0.
  st = session_warning_state{};
  auto& t = http_info.warning_status.type;
  t.session_over_4h.timer = kLimitRepeat;
  t.session_prepare_over_4h.timer = kLimitRepeat;
  t.session_over_10h_in_day.timer = kLimitRepeat;
  t.session_prepare_over_10h_in_day.timer = kLimitRepeat;
}

session_warning_list session_warning_step(session_warning_state& st) {
  session_warning_list out;
  auto& t = http_info.warning_status.type;
  // Without a session the timers go to 0, not kLimitRepeat. After a pass with no session, the next
  // session's limit warnings first come 300 passes into it. Link states in `st` are kept as they
  // are.
  if (http_info.fetch_rider_session.session_created.load() != 1) {
    st.in_session = false;
    t.no_distance_change_3_min.timer = 0;
    t.session_over_4h.timer = 0;
    t.session_prepare_over_4h.timer = 0;
    t.session_over_10h_in_day.timer = 0;
    t.session_prepare_over_10h_in_day.timer = 0;
    return out;
  }

  const auto& totals = http_info.fetch_rider_session.respone;
  const float dis = totals.totalDis.load();
  // The distance reference belongs to this session, never to the previous one.
  const std::string sid = http_info.start_rider_session.respone.sessionId.str();
  // A new session, or a change of session id, takes the current distance as the reference and
  // restarts the 180-pass count.
  if (!st.in_session || sid != st.session_id) {
    st.in_session = true;
    // snprintf cuts the id at 63 characters, which is the longest a valid code can be.
    std::snprintf(st.session_id, sizeof st.session_id, "%s", sid.c_str());
    st.reference_dis = dis;
    t.no_distance_change_3_min.timer = 0;
  }

  // 1. Links.
  const auto& ds = http_info.device_status;
  link_rule(st.link[0], ds.gnss.load() == 0, session_warning::gnss_lost, session_warning::gnss_back,
            out);
  // Internet counts as lost only when both GSM and Wi-Fi report 0.
  link_rule(st.link[1], ds.gsm.load() == 0 && ds.wifi.load() == 0, session_warning::internet_lost,
            session_warning::internet_back, out);
  link_rule(st.link[2], ds.storage.load() == 0, session_warning::storage_lost,
            session_warning::storage_back, out);
  link_rule(st.link[3], ds.server.load() == 0, session_warning::server_lost,
            session_warning::server_back, out);
  link_rule(st.link[4], ds.camera.load() == 0, session_warning::camera_lost,
            session_warning::camera_back, out);

  // 2. No distance change over 180 passes. Totals that went down were replaced
  // (the new session's first answer after stale ones): they are the new base.
  if (dis < st.reference_dis) st.reference_dis = dis;
  // The first comparison of a session comes at pass 180 of the session, because the timer restarts
  // at 0 when the session is seen.
  grow(t.no_distance_change_3_min.timer);
  if (t.no_distance_change_3_min.timer.load() >= kDistancePasses) {
    // Example: reference 1200.0 and distance 1208.5 at the comparison warns, since the gain is 8.5
    // <= 10. The reference then moves to the current distance whether or not it warned.
    if (dis - st.reference_dis <= 10.0f) add(out, session_warning::no_distance_change);
    st.reference_dis = dis;
    t.no_distance_change_3_min.timer = 0;
  }

  // 3-4. Session and daily limits.
  const double time_used = totals.totalTime.load();
  // timeIn24H does not yet include this session (the close adds it), so the current session's time
  // is added here.
  const double day_used = http_info.start_rider_session.respone.timeIn24H.load() + time_used;
  // The 4-hour rule measures the session alone; the 10-hour rule below measures the day.
  limit_rule(time_used, get_device_config.logoutForSessionsOver4HoursLimitTime.load(),
             get_device_config.logoutForSessionsOver4HoursEnable.load() == 1, t.session_over_4h,
             t.session_prepare_over_4h, session_warning::over_4h, session_warning::prepare_over_4h,
             out);
  limit_rule(day_used, get_device_config.logoutForSessionsOver10HoursLimitTime.load(),
             get_device_config.logoutForSessionsOver10HoursEnable.load() == 1,
             t.session_over_10h_in_day, t.session_prepare_over_10h_in_day,
             session_warning::over_10h_in_day, session_warning::prepare_over_10h_in_day, out);
  return out;
}
