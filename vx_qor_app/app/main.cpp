// QOR_SSR: the resident application of the camera unit.
//
// Start-up runs in a fixed order (display clock, configuration, media, RTSP,
// worker threads, watchdog); afterwards the main thread only supervises.
#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/device_para.h"
#include "core/mdvr_debug.h"
#include "core/settings.h"
#include "core/supervision.h"
#include "core/update_time.h"
#include "core/variable_mdvr.h"
#include "device_api/http_api_device.h"
#include "identity/face_process.h"
#include "identity/rfid.h"
#include "maintenance/gpio_process.h"
#include "maintenance/uart_browser.h"
#include "media/http_live_video.h"
#include "media/media_startup.h"
#include "media/overlay.h"
#include "media/stream_reader.h"
#include "positioning/gps_process.h"
#include "qor_clock.h"
#include "session/data_storage.h"
#include "telemetry/rabbitmq_publish.h"

int main() {
  // A peer that hangs up must never end the process.
  signal(SIGPIPE, SIG_IGN);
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

  // 8: worker threads, in roster order (each module adds its create_..._thread
  // call at its row; results are not examined).
  //   JT808 heartbeat, JT808 link
  //   card reader
  create_rfid_thread();
  //   sub-stream readers
  create_read_sub_stream_thread();
  //   HTTP live video
  create_http_api_video_streaming_thread();
  //   housekeeping, one-second timer
  //   GPIO outputs and camera power cycle (main thread, about 3 s)
  create_gpio_thread();
  //   face recognition
  create_face_recog_thread();
  //   device API server
  create_http_api_device_thread();
  //   GNSS publisher, verification publisher
  create_rabbitmq_publish_gps_thread();
  create_rabbitmq_publish_auth_thread();
  //   non-real-time backend thread
  //   storage card
  //   session storage
  create_data_storage_thread();
  //   UART file browser
  create_uart_browser_thread();

  // 9: overlay and its refresh thread.
  osd_start();
  create_osd_thread();

  // 10: GNSS/modem, voice prompts.
  create_uart_recv_gps_thread();

  // 11-12: supervision.
  info_log.key_write_log = 0;
  sleep(2);
  int wdt = supervision_open_watchdog();
  return supervision_loop(wdt);
}
