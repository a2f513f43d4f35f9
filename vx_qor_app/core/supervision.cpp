/*
 * Runs the main thread's supervision: supervision_loop calls supervision_tick, then sleeps one
 * second, until bExit is set or a restart is requested. Each tick first feeds the watchdog. It
 * then acts on the shared flags info_power.reset_app, info_power.reboot, info_power.time_updated
 * and info_osd.osd_status, which other threads set. The overlay is reloaded only after
 * supervision_set_osd_hooks has supplied an init function.
 */
#include "core/supervision.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/log_storage.h"
#include "core/mdvr_debug.h"
#include "core/terminal_cmd.h"
#include "core/variable_mdvr.h"
#include "qor_root.h"
#include "qor_watchdog.h"
#include "qor_clock.h"

namespace {
supervision_osd_hooks g_osd;
bool g_saved_for_reboot = false;  // the log is saved once per reboot request
}

void supervision_set_osd_hooks(const supervision_osd_hooks& hooks) { g_osd = hooks; }

int supervision_open_watchdog() {
  std::string path = qor_path(WATCHDOG_PATH);
  int fd = qor_watchdog_open(path.c_str());
  if (fd < 0) {
    QLOG_RED("Fail to open watchdog!\n");
    return -1;
  }
  qor_watchdog_set_timeout(fd, WATCHDOG_TIMEOUT_S);
  return fd;
}

void save_log_before_restart() { log_storage_save_before_restart(); }

void supervision_announce() {
  if (time_rtc.get().tm_year > 24) {
    if (info_power.time_updated != 1) {
      // The flag is set before anything else, so the announcement runs once until the clock check
      // fails and clears it.
      info_power.time_updated = 1;
      run_cmd({"ip", "link", "set", "lo", "up"}, 5000);
      const database_config& c = data_config;
      const unsigned char* id = reinterpret_cast<const unsigned char*>(c.sim_device);
      QLOG_GREEN("Start App!\n");
      QLOG_GREEN("IP: %s\n", c.ip_server_gps);
      QLOG_GREEN("Port: %d\n", c.port_server_gps);
      QLOG_GREEN("Time ping: %d\n", c.time_ping);
      QLOG_GREEN("Seri: %s\n", c.seri);
      QLOG_GREEN("ID JT808: %02X%02X%02X%02X%02X%02X\n", id[0], id[1], id[2], id[3], id[4], id[5]);
      // The first character of firm_cam is skipped when printing.
      QLOG_GREEN("Firmware version: %s\n", c.firm_cam[0] != '\0' ? c.firm_cam + 1 : "");
    }
  } else {
    info_power.time_updated = 0;
  }
}

int supervision_tick(int watchdog_fd) {
  qor_watchdog_keepalive(watchdog_fd);

  if (info_power.reset_app == 1) {
    // The request is consumed before returning EXIT; supervision_loop then flushes stdout and
    // returns 0.
    info_power.reset_app = 0;
    QLOG_RED("Reset App!\n");
    save_log_before_restart();
    return SUPERVISION_EXIT;
  }

  if (info_power.reboot == 1) {
    QLOG_PLAIN("Reboot!\n");
    if (!g_saved_for_reboot) {
      save_log_before_restart();
      g_saved_for_reboot = true;
    }
    // The flag stays set: until the board goes down the command repeats every second.
    if (run_cmd({"reboot"}) == -1) std::printf(QOR_COLOR_RED "Command reboot fail!" QOR_COLOR_RESET "\n");
  } else {
    // Clearing this once the reboot flag drops lets a later reboot request save the log again.
    g_saved_for_reboot = false;
  }

  supervision_announce();

  if (info_osd.osd_status == 1 && g_osd.init != nullptr) {
    QLOG_YELLOW("Reload OSD\n");
    if (g_osd.deinit != nullptr) g_osd.deinit();
    // Status 1 means reload pending. Success sets 2, while failure keeps 1, so the reload is
    // retried on the next tick.
    info_osd.osd_status = g_osd.init() == 0 ? 2 : 1;
  }
  return SUPERVISION_CONTINUE;
}

int supervision_loop(int watchdog_fd) {
  // Ticks run about once per second, well inside the 60 s watchdog time-out.
  while (bExit == 0) {
    if (supervision_tick(watchdog_fd) == SUPERVISION_EXIT) {
      std::fflush(stdout);
      return 0;
    }
    qor_sleep_ms(1000);
  }
  return 0;
}
