#include "core/log_storage.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "core/file_function.h"
#include "core/mdvr_debug.h"
#include "core/variable_http.h"
#include "core/variable_mdvr.h"
#include "qor_root.h"
#include "session/session_paths.h"

namespace {

// The card thread flushes every 5 s and the main thread saves before a
// restart: one at a time, and the remembered session log belongs to both.
std::mutex g_flush_lock;
std::string g_session_log;  // the session log written at the previous flush

// A RAM log moved aside for copying; the next line starts a new RAM file.
struct taken_log {
  std::string ram;    // the RAM file (named in error lines)
  std::string taken;  // its private name while it is copied
  bool present = false;
};

taken_log take(const char* fixed) {
  taken_log t;
  t.ram = qor_path(fixed);
  t.taken = t.ram + ".flush";
  // A copy left by an interrupted flush goes first; the RAM file waits.
  if (access(t.taken.c_str(), F_OK) == 0)
    t.present = true;
  else
    t.present = mdvr_take_ram_log(t.ram.c_str(), t.taken.c_str()) == 0;
  return t;
}

void append_logged(const taken_log& src, const std::string& dst) {
  if (!src.present) return;
  if (append_file(src.taken.c_str(), dst.c_str()) != 1)
    QLOG_RED("Append file %s to %s error\n", src.ram.c_str(), dst.c_str());
}

std::string day_folder(int day) {
  char rel[64];
  std::snprintf(rel, sizeof rel, "%s/log/day%d", QOR_STORAGE_DIR, day);
  return qor_path(rel);
}

std::string session_id_now() {
  std::string sid = http_info.start_rider_session.respone.sessionId.str();
  if (sid.empty()) sid = http_info.check_user_in_session.respone.session.id.str();
  return sid;
}

}  // namespace

log_flush_input log_flush_input_now() {
  log_flush_input in;
  in.clock_valid = info_power.time_updated == 1;
  in.card_usable = sd_card[0].flag_sd_card_status == 1;
  in.day = time_rtc.get().tm_mday;
  in.session_open = http_info.fetch_rider_session.session_created == 1;
  if (in.session_open) {
    in.login_date = http_info.start_rider_session.respone.loginDate.str();
    in.student_code = rfid_info.studentCode.str();
    in.session_id = session_id_now();
  }
  return in;
}

bool log_storage_session_log_path(const std::string& login_date, const std::string& student,
                                  const std::string& session_id, std::string* out) {
  std::string folder;
  if (session_folder_path(login_date.c_str(), student.c_str(), session_id.c_str(), &folder) != 0)
    return false;
  *out = folder + "/" + student + "_" + session_id + ".txt";
  return true;
}

void log_storage_flush(const log_flush_input& in) {
  std::lock_guard<std::mutex> hold(g_flush_lock);
  taken_log main_log = take(LOG_MAIN_PATH);
  taken_log ssd_log = take(LOG_SSD_PATH);
  taken_log mng_log = take(LOG_MNG_PATH);

  if (in.clock_valid && in.card_usable) {
    const std::string day = day_folder(in.day);
    append_logged(main_log, day + "/log_main.txt");
    append_logged(ssd_log, day + "/log_ssd.txt");

    std::string session_log;
    if (in.session_open &&
        log_storage_session_log_path(in.login_date, in.student_code, in.session_id, &session_log)) {
      append_logged(main_log, session_log);
      append_logged(ssd_log, session_log);
      g_session_log = session_log;
    } else if (!in.session_open && !g_session_log.empty()) {
      // The session's last lines, logged between the previous flush and its close.
      append_logged(main_log, g_session_log);
      append_logged(ssd_log, g_session_log);
      g_session_log.clear();
    }
    append_logged(mng_log, day + "/log_mng.txt");
  }

  for (const taken_log* t : {&main_log, &ssd_log, &mng_log})
    if (t->present) unlink(t->taken.c_str());
}

void log_storage_save_before_restart() {
  log_storage_flush(log_flush_input_now());
}

void log_storage_reset() {
  std::lock_guard<std::mutex> hold(g_flush_lock);
  g_session_log.clear();
}

int log_storage_rotate_day_folder(bool clock_valid, int tomorrow) {
  if (!clock_valid) return -1;
  const std::string folder = day_folder(tomorrow);
  QLOG_YELLOW("Xóa file: rm -f %s/log*\n", folder.c_str());
  int removed = 0;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return 0;
  while (struct dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, "log", 3) != 0) continue;
    std::string path = folder + "/" + e->d_name;
    // "rm -f" without -r: files only.
    if (unlink(path.c_str()) == 0) ++removed;
  }
  closedir(d);
  return removed;
}

std::string log_storage_memory_figures(const char* meminfo, const char* status) {
  std::string out;
  auto keep = [&out](const char* path, std::initializer_list<const char*> words) {
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
      for (const char* w : words) {
        if (line.find(w) != std::string::npos) {
          out += line;
          out += '\n';
          break;
        }
      }
    }
  };
  keep(meminfo, {"MemTotal", "MemAvailable", "Dirty"});
  keep(status, {"Name", "VmRSS"});
  return out;
}

void log_storage_ram_status() {
  QLOG_PLAIN("Log trạng thái RAM\n");
  // The host's own /proc, also on the simulated board: these are our figures.
  std::string figures = log_storage_memory_figures("/proc/meminfo", "/proc/self/status");
  mdvr_append_ram_log(figures.data(), figures.size());
}
