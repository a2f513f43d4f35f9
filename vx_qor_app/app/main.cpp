// QOR_SSR: the resident application of the camera unit.
//
// Start-up runs in a fixed order (display clock, configuration, media, RTSP,
// worker threads, watchdog); afterwards the main thread only supervises.
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "app/process_signals.h"
#include "app/thread_roster.h"
#include "core/device_para.h"
#include "core/mdvr_debug.h"
#include "core/settings.h"
#include "core/supervision.h"
#include "core/update_time.h"
#include "core/variable_mdvr.h"
#include "media/media_startup.h"
#include "qor_clock.h"

int main() {
  // A peer that hangs up must never end the process.
  process_signals_setup();
  // The board's zone is UTC; the clock itself holds UTC+7 wall time.
  setenv("TZ", "UTC", 1);
  tzset();
  setvbuf(stdout, nullptr, _IOLBF, 0);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // 1-3: display clock, configuration, random seed.
  get_time_system();
  settings_load_default();
  read_feature_para();
  read_device_para();
  std::srand(static_cast<unsigned>(qor_time_now()));

  // 4-7: pipeline files, media bring-up, RTSP server. A pipeline or media
  // failure ends the process here, before any thread.
  {
    int status = 0;
    if (st_media_startup(&status) != 0) return status;
  }

  // 8-10: worker threads, overlay, GNSS/modem and voice, in roster order.
  start_thread_roster();

  // 11-12: supervision.
  info_log.key_write_log = 0;
  qor_sleep_ms(2000);
  int wdt = supervision_open_watchdog();
  int rc = supervision_loop(wdt);
  // A restart request: the log is saved; end here, the way the board's start-up
  // expects. Returning from main would run the static destructors (the root of
  // every path among them) under threads that are still working.
  std::fflush(nullptr);
  _exit(rc);
}
