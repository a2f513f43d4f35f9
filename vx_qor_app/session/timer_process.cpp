// Session supervision timers: the housekeeping loop and the exact one-second
// timer with the 300-second verification cycle.
#include "session/timer_process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/device_para.h"
#include "core/file_function.h"
#include "core/mdvr_debug.h"
#include "core/qor_thread.h"
#include "core/settings.h"
#include "core/update_time.h"
#include "core/variable_mdvr.h"
#include "device_api/network_function.h"
#include "qor_clock.h"
#include "qor_root.h"
#include "session/session_paths.h"

namespace {

// `stop` may be null. The global bExit stops every loop, and a non-zero flag stops only this one.
bool stopped(void* stop) {
  const flag_t* f = static_cast<const flag_t*>(stop);
  return bExit.load() != 0 || (f != nullptr && f->load() != 0);
}

// ---- housekeeping duties ---------------------------------------------------

// Frees the page cache the way "sync; echo 3 > drop_caches" did, without a shell.
void release_memory() {
  sync();
  // The write's result is ignored; a refused write only skips the cache drop.
  write_text_to_file(qor_path("/proc/sys/vm/drop_caches").c_str(), "3");  // may be refused
}

void reload_configuration() {
  reload_device_config();
  reload_objects_linked_qor(http_info.get_objects_linked_qor.response);
}

void ping_backend(timer_housekeeping_state& st) {
  char host[256];
  timer_backend_host(settings().backend_base_url.c_str(), host, sizeof host);
  // A URL with no host skips the ping and reports -1, which the reachability step counts as no
  // reply.
  timer_reachability_step(st, host[0] != '\0' ? ping_to_server(host) : -1);
}

uint16_t rate_of(uint64_t bytes, int64_t ms) {
  // Bytes per millisecond, capped at 0xFFFF. Example: 250000 bytes over 1000 ms gives 250. The
  // caller guarantees ms > 0.
  uint64_t r = bytes / static_cast<uint64_t>(ms);
  return static_cast<uint16_t>(r > 0xFFFF ? 0xFFFF : r);
}

// ---- verification pictures -------------------------------------------------

write_fault_state g_auth_fault, g_session_auth_fault;

// "cp -p src dst" in-process, whole or not at all (a copy under a temporary
// name renamed over dst); an empty picture is not copied. A write failure is
// logged once until it changes; a cycle without a picture is no write failure.
int copy_picture(const std::string& src, const std::string& dst, write_fault_state& fault) {
  if (copy_picture_file(src.c_str(), dst.c_str()) != 0) {
    // ENOENT and ENODATA leave the fault record as it is. Any other errno is noted, and a success
    // (0) below resets it.
    if (errno != ENOENT && errno != ENODATA) write_fault_note(fault, dst.c_str(), errno);
    return -1;
  }
  write_fault_note(fault, dst.c_str(), 0);
  return 0;
}

// The closed cycle's picture: `name` from "/tmp" becomes "/tmp/auth.jpg" and
// the current-session copy. A cycle whose copy never succeeds leaves no
// "/tmp/auth.jpg" at all, so its record cannot carry an earlier cycle's photo.
void keep_cycle_picture(const char* name) {
  const std::string src = qor_path(std::string(QOR_TMP_DIR "/") + name);
  const std::string auth = qor_path(QOR_TMP_DIR "/auth.jpg");
  // Removed first, so only this cycle's copy can ever stand at "/tmp/auth.jpg".
  unlink(auth.c_str());
  // Up to 5 tries, 200 ms apart. A copy of 1024 bytes or less is not kept and counts as a retry.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) qor_sleep_ms(200);
    if (copy_picture(src, auth, g_auth_fault) != 0) continue;
    if (size_of_file_v2(auth.c_str()) > 1024) {
      const std::string keep = current_session_folder() + "/auth.jpg";
      // The previous cycle's copy must not stand in for this one.
      if (copy_picture(auth, keep, g_session_auth_fault) != 0) unlink(keep.c_str());
      return;
    }
  }
  unlink(auth.c_str());
}

int thresh_recog() {
  return get_device_config.threshRecog.as_int();
}

int similarity() {
  return http_info.auth_status.recognitionCurrentValue.load();
}

void log_check(int t) {
  QLOG_YELLOW("Kiểm tra nhận dạng tại thời điểm %ds\n", t);
}

void log_recognising_and_request(timer_1s_state& st) {
  QLOG_YELLOW("Đang nhận dạng học viên: %d/%d\n", similarity(), thresh_recog());
  // Requests the recognising prompt and arms the follow-up checkpoints through `again`.
  http_info.warning_status.type.recognizing.status = 1;
  st.again = true;
}

bool is_prompt_check(int t) {
  // Follow-up checkpoints: 35, 65 and 95 after the 5 s check, and 155, 185 and 215 after the 125 s
  // check.
  return t == 35 || t == 65 || t == 95 || t == 155 || t == 185 || t == 215;
}

void close_cycle(timer_1s_state& st, time_t now) {
  auto& a = http_info.auth_status;
  // A cycle counts as successful only when a checkpoint locked it through cycle_success.
  if (!st.cycle_success) {
    QLOG_RED("Nhận dạng thất bại: %d/%d -> Chốt kết quả\n", similarity(), thresh_recog());
    keep_cycle_picture("auth_error.jpg");
    http_info.warning_status.type.recognition_failed.status = 1;
    a.lastVerifyResult = 0;
  } else {
    keep_cycle_picture("auth_success.jpg");
    a.successVerifyCounter.fetch_add(1);
    a.lastVerifyResult = 1;
  }
  a.totalVerifyCounter.fetch_add(1);
  http_info.data_transmission_status.lastTimeVerify = now;
  // Asks for the cycle's verification record to be sent.
  rabbitmq_info.auth.call_api = 1;
  // Reset to 0, and the tick's increment right after makes the next step see 1. Both state flags
  // are also cleared for the new cycle.
  a.check_auth_timer = 0;
  st.again = false;
  st.cycle_success = false;
}

void update_device_status() {
  auto& ds = http_info.device_status;
  ds.gnss = gps_info.status.load();
  ds.storage = sd_card[0].flag_sd_card_status.load() == 1 ? 1 : 0;
  // Only cameras 1 and 2 exist; anything else falls back to the first.
  int ch = data_config.feature_info.camera_channel_use == 2 ? 1 : 0;
  auto& cam = img_common_type[ch];
  // The reported state comes from the previous window. The new flag needs at least 15 valid frames
  // since the last update, and the frame count is reset to 0 while it is read.
  ds.camera = cam.camera_plugin.load();
  cam.camera_plugin = cam.valid_frame_len_count.exchange(0) >= 15 ? 1 : 0;
}

}  // namespace

// ---- housekeeping ----------------------------------------------------------

void timer_backend_host(const char* base_url, char* out, unsigned out_size) {
  if (out == nullptr || out_size == 0) return;
  out[0] = '\0';
  if (base_url == nullptr) return;
  std::string s = base_url;
  size_t p = s.find("://");
  if (p != std::string::npos) s.erase(0, p + 3);
  s = s.substr(0, s.find_first_of("/?#"));
  p = s.rfind('@');
  if (p != std::string::npos) s.erase(0, p + 1);
  if (!s.empty() && s[0] == '[') {
    p = s.find(']');
    // An opening bracket with no closing one gives an empty host.
    s = p == std::string::npos ? std::string() : s.substr(1, p - 1);
  } else {
    s = s.substr(0, s.find(':'));
  }
  std::snprintf(out, out_size, "%s", s.c_str());
}

void timer_reachability_step(timer_housekeeping_state& st, int replies) {
  ++st.ping_round;
  // One reply marks the server reachable at once.
  if (replies > 0) {
    http_info.device_status.server = 1;
    ++st.ping_replies;
  }
  if (st.ping_round >= 3) {
    // Unreachable only after 3 rounds in a row with no reply.
    if (st.ping_replies == 0) http_info.device_status.server = 0;
    st.ping_round = 0;
    st.ping_replies = 0;
  }
}

void timer_data_rate_step(timer_housekeeping_state& st, uint64_t rx, uint64_t tx, int64_t now_ms) {
  // The first call only stores a sample. A clock that has not advanced or a byte counter that went
  // down (reset) skips the rate update but still replaces the sample.
  if (st.have_sample && now_ms > st.sample_ms && rx >= st.rx_bytes && tx >= st.tx_bytes) {
    int64_t ms = now_ms - st.sample_ms;
    http_info.device_status.networkDownloadSpeed = rate_of(rx - st.rx_bytes, ms);
    http_info.device_status.networkUploadSpeed = rate_of(tx - st.tx_bytes, ms);
  }
  st.have_sample = true;
  st.sample_ms = now_ms;
  st.rx_bytes = rx;
  st.tx_bytes = tx;
}

void timer_housekeeping_pass(timer_housekeeping_state& st) {
  // Pass numbers start at 1. Memory is released at 31, 61, 91 and so on; configuration reloads at
  // 2, 62 and so on; Wi-Fi runs at 6, 11, 16 and so on; the ping runs at 2, 7, 12 and so on.
  const uint64_t n = ++st.pass;
  if (n > 1 && n % 30 == 1) release_memory();
  if (n % 60 == 2) reload_configuration();
  if (n > 1 && n % 5 == 1) network_wifi_pass();
  if (n % 5 == 2) ping_backend(st);
  timer_data_rate_step(st, get_net_usage("ppp0", "rx"), get_net_usage("ppp0", "tx"), qor_mono_ms());
}

void* timer_process(void* stop) {
  timer_housekeeping_state st;
  while (!stopped(stop)) {
    timer_housekeeping_pass(st);
    // A fixed 1 s sleep after each pass, so the period is one second plus the pass's own time.
    qor_sleep_ms(1000);
  }
  return nullptr;
}

int create_timer_thread() {
  return qor_thread_start("timer", timer_process);
}

// ---- one-second timer ------------------------------------------------------

void gps_record_tick(time_t now) {
  auto& g = rabbitmq_info.gps;
  // Fires when it reads 10, then resets to 0, and the increment below makes it 1. The next firing
  // is therefore 10 ticks later.
  if (g.timer.load() >= 10) {
    g.timer = 0;
    http_info.data_transmission_status.lastTimeGps = now;
    g.call_api = 1;
  }
  g.timer.fetch_add(1);
}

void gps_record_phase(time_t login, time_t now) {
  if (login <= 0) return;
  // The tick one second from now sees the value set here; it fires when it
  // reads 10, that is after 11 - value ticks.
  int ahead = static_cast<int>(((login - now) % 10 + 10) % 10);
  if (ahead == 0) ahead = 10;
  rabbitmq_info.gps.timer = static_cast<uint16_t>(11 - ahead);
}

void auth_cycle_step(timer_1s_state& st, time_t now) {
  auto& a = http_info.auth_status;
  int t = a.check_auth_timer.load();

  // The success count is cleared at every multiple of 10 s, so a checkpoint only sees successes
  // from the current 10-second window.
  if (t % 10 == 0) a.check_auth_success_cnt.store(0);

  // Restart recovery, decided once at the first session tick of the process.
  if (st.recovery_armed) {
    st.recovery_armed = false;
    // A restart late in a cycle (t of 210 or more) that is not already in a first-time check adds
    // t / 300 whole cycles to the total. Example: t 650 adds 2. It then jumps to 290, so the
    // first-time check at 295 and the close at 300 follow within 10 ticks.
    if (t >= 210 && a.check_auth_first_time.load() == 0) {
      QLOG_YELLOW("App bị reset tại thời điểm %ds của chu kỳ nhận dạng -> Nhận dạng lại lần đầu\n",
                  t);
      a.totalVerifyCounter.fetch_add(static_cast<uint32_t>(t / 300));
      t = 290;
      a.check_auth_timer = static_cast<uint16_t>(t);
      a.check_auth_first_time = 1;
    }
  }

  const bool success = a.check_auth_success_cnt.load() > 0;
  auto& w = http_info.warning_status.type;
  // One-shot check at 295 after a restart. Success locks the cycle, and either way the close at
  // 300 follows.
  if (t == 295 && a.check_auth_first_time.load() == 1) {
    QLOG_YELLOW("Lần đầu kiểm tra nhận dạng tại thời điểm %ds\n", t);
    if (success) {
      QLOG_GREEN("Nhận dạng thành công lần đầu: %d/%d\n", similarity(), thresh_recog());
      st.cycle_success = true;
    }
    a.check_auth_first_time = 0;
  } else if (t == 5 || t == 125) {
    log_check(t);
    if (success) {
      QLOG_GREEN("Nhận dạng thành công: %d/%d\n", similarity(), thresh_recog());
      st.again = false;
    } else {
      log_recognising_and_request(st);
    }
  } else if (is_prompt_check(t) && st.again) {
    log_check(t);
    if (success) {
      QLOG_GREEN("Nhận dạng thành công: %d/%d\n", similarity(), thresh_recog());
      w.recognition_success.status = 1;
      st.again = false;
    } else {
      log_recognising_and_request(st);
    }
  } else if (t == 245) {
    log_check(t);
    st.again = true;
  } else if (t >= 246 && t <= 299 && st.again) {
    if (success) {
      QLOG_GREEN("Nhận dạng thành công: %d/%d -> Chốt kết quả\n", similarity(), thresh_recog());
      st.cycle_success = true;
      st.again = false;
    } else if (t == 265 || t == 285) {
      log_recognising_and_request(st);
    }
  }

  // A count of 300 or more closes the cycle, as a failure unless a success was locked.
  if (t >= 300) close_cycle(st, now);
}

void timer_1s_tick(timer_1s_state& st) {
  const uint64_t n = ++st.tick;
  // Device status is updated every 6 ticks, at ticks 2, 8, 14 and so on, whether or not a session
  // is open.
  if (n % 6 == 2) update_device_status();
  if (http_info.fetch_rider_session.session_created.load() != 1) {
    // Outside a session `again` stays armed, so a session that resumes mid-cycle runs its next
    // follow-up checkpoint.
    st.again = true;
  } else {
    const time_t now = qor_time_now();
    gps_record_tick(now);
    auth_cycle_step(st, now);
    // Incremented after the step, so the step sees 0 to 300 within a cycle.
    http_info.auth_status.check_auth_timer.fetch_add(1);
  }
  get_time_system();
}

void timespec_add_sec(struct timespec* t, int sec) {
  if (t != nullptr) t->tv_sec += sec;
}

void sleep_until(const struct timespec* t) {
  if (t == nullptr) return;
  // Converts the deadline to milliseconds for the monotonic sleep.
  qor_sleep_until_ms(static_cast<int64_t>(t->tv_sec) * 1000 + t->tv_nsec / 1000000);
}

void* timer_1s_process(void* stop) {
  timer_1s_state st;
  // The deadline starts at the monotonic start time and advances by exactly 1 s per tick, so the
  // tick time does not add up to drift.
  int64_t start = qor_mono_ms();
  struct timespec deadline;
  deadline.tv_sec = static_cast<time_t>(start / 1000);
  deadline.tv_nsec = static_cast<long>((start % 1000) * 1000000);
  while (!stopped(stop)) {
    timer_1s_tick(st);
    timespec_add_sec(&deadline, 1);
    sleep_until(&deadline);
  }
  return nullptr;
}

int create_timer_1s_thread() {
  return qor_thread_start("timer_1s", timer_1s_process);
}
