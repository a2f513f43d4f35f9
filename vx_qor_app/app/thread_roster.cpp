#include "app/thread_roster.h"

#include "device_api/http_api_device.h"
#include "identity/face_process.h"
#include "identity/rfid.h"
#include "maintenance/gpio_process.h"
#include "maintenance/sd_card.h"
#include "maintenance/update_code.h"
#include "maintenance/uart_browser.h"
#include "media/audio_out.h"
#include "media/http_live_video.h"
#include "media/overlay.h"
#include "media/stream_reader.h"
#include "positioning/gps_process.h"
#include "session/data_storage.h"
#include "session/nonrealtime.h"
#include "session/timer_process.h"
#include "telemetry/jt808_commands.h"
#include "telemetry/rabbitmq_publish.h"
#include "telemetry/socket_gps.h"

namespace {

// The platform's firmware command (0x9999) starts the administrator update on
// the update worker.
int admin_update(const uint8_t* frame, uint32_t len, jt808_admin_done_fn done, void* arg) {
  return firmware_update_start_admin(frame, len, done, arg);
}

int start_jt808_heartbeat() {
  jt808_set_admin_update(admin_update);
  return create_socket_GPS_ping_thread();
}

// The overlay is initialised before its refresh thread starts.
int start_overlay() {
  osd_start();
  return create_osd_thread();
}

// In start order. The GPIO row runs in the calling thread and holds it for
// about 3 s while the camera power is cycled.
const roster_row kRoster[] = {
    {"JT808 heartbeat and link watch", start_jt808_heartbeat},
    {"JT808 link and commands", create_socket_GPS_thread},
    {"card reader", create_rfid_thread},
    {"sub-stream readers", create_read_sub_stream_thread},
    {"HTTP live video", create_http_api_video_streaming_thread},
    {"housekeeping", create_timer_thread},
    {"one-second timer", create_timer_1s_thread},
    {"GPIO outputs", create_gpio_thread},
    {"face recognition", create_face_recog_thread},
    {"device API", create_http_api_device_thread},
    {"GNSS publisher", create_rabbitmq_publish_gps_thread},
    {"verification publisher", create_rabbitmq_publish_auth_thread},
    {"non-real-time backend", create_call_server_api_nonrealtime_thread},
    {"storage card", create_sd_card_thread},
    {"session storage", create_data_storage_thread},
    {"UART file browser", create_uart_browser_thread},
    {"overlay", start_overlay},
    {"GNSS and modem", create_uart_recv_gps_thread},
    {"voice prompts", create_audio_out_thread},
};

}  // namespace

const roster_row* thread_roster(int* count) {
  if (count != nullptr) *count = static_cast<int>(sizeof kRoster / sizeof kRoster[0]);
  return kRoster;
}

void start_thread_roster() {
  for (const roster_row& r : kRoster) r.create();
}
