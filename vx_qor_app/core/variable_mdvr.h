// Process-wide device state shared by every thread.
//
// Each field has one writing module; the others read it directly. Threads hand
// work to each other through request flags: a writer sets a byte to 1, the owning
// thread polls it (normally once a second), does the work and clears it.
//   - flags and counters shared between threads are atomics (relaxed ordering is
//     enough: no other data is published through them);
//   - a text one thread rewrites while others read it is a sync_text<N> (N is
//     the documented char[N] capacity), read and written whole;
//   - fields written once before the worker threads start stay plain.
// Everything is zero at start (static storage).
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "core/sync_text.h"

typedef uint8_t uint8;
typedef uint16_t uint16;
typedef uint32_t uint32;
typedef uint64_t uint64;
typedef char int8;
typedef int16_t int16;
typedef int64_t int64;

using flag_t = std::atomic<uint8_t>;

// Fixed locations of the board (resolved under the root with qor_path()).
#define QOR_APP_DIR "/customer/Desktop"
#define QOR_STORAGE_DIR "/customer/storage"
#define QOR_TMP_DIR "/tmp"
#define QOR_VAR_DIR "/var"

struct Box {
  int x1, y1, x2, y2;
};

// ---- configuration ---------------------------------------------------------

struct feature_info_s {
  char feature_name[128];      // path of the feature file being read (scratch)
  uint8_t camera_resolution;   // 0 = HD, 1 = FULL HD
  uint8_t camera_channel_use;  // 1 or 2
  uint8_t disp_use;
  uint8_t fake_gps;  // 1 = simulated GNSS positions
};

// Written at start, before the worker threads run.
struct database_config {
  int8 ip_server_gps[32];
  uint16 port_server_gps;
  uint16 time_ping;
  int8 sim_device[6];  // terminal number, 6 BCD bytes
  int8 firm_cam[64];   // running firmware file name with a leading "/"
  int8 old_firm_cam[64];
  int8 old_firm_cam_path[64];
  int8 feature_path[64];
  feature_info_s feature_info;
  char device_lan_ip[24];
  char seri[32];
};

// Cache of the device-configuration table, reloaded every 60 s.
struct get_device_config_s {
  sync_text<32> version;
  sync_text<32> versionCode;
  sync_text<32> firmwareVersion;
  sync_text<32> SSDFirmwareVersion;
  sync_text<2> active;
  sync_text<2> offlineMode;
  sync_text<2> offlineStartSession;
  sync_text<2> offlineFinishSession;
  std::atomic<uint8_t> logoutForSessionsOver4HoursEnable{0};
  std::atomic<uint16_t> logoutForSessionsOver4HoursLimitTime{0};
  std::atomic<uint8_t> logoutForSessionsOver10HoursEnable{0};
  std::atomic<uint16_t> logoutForSessionsOver10HoursLimitTime{0};
  sync_text<4> threshRecog;
  sync_text<64> model;
  sync_text<2> soundReversePin;
  sync_text<4> soundVolume;
  sync_text<2> buzzerUse;
  sync_text<2> wifiUse;
  flag_t wifiReset{0};
};

// ---- power, clock, log -----------------------------------------------------

struct var_power {
  flag_t reboot{0};         // 1 = reboot the board
  flag_t reset_app{0};      // 1 = restart the application
  flag_t time_updated{0};   // 1 = the clock is valid and the start was announced
  flag_t power_camera{0};
  flag_t first_power_loss_warning{0};
};

// The shared message buffer of older code is gone: every caller formats into its
// own buffer and hands it to the event log, which cannot then be overwritten
// while it is written.
struct var_log {
  flag_t key_write_log{0};  // 1 while a message is being written
  char net_providers[16];
  char net_generation[8];
  char net_rssi[8];
  char roaming[1];
  uint32_t net_speed;
};

struct var_debug {
  std::atomic<int64> sd_card_free_memory{0};
};

// ---- positioning and modem -------------------------------------------------

struct GPS_GNSS_ {
  flag_t status{0};  // 1 = valid fix
  struct tm time;    // receiver time of the fix (GNSS thread only)
  sync_text<16> lat;
  sync_text<16> lon;
  flag_t forceSpeedZero{0};
  sync_text<16> speed;  // km/h
  flag_t vehicle_stop{0};
  std::atomic<uint16_t> satellite{0};
  sync_text<520> at_response;
};

struct var_module_4g_sms {
  std::atomic<int8_t> sendRequest{0};
  std::atomic<int8_t> sendResult{0};
  sync_text<16> phoneNumber;
  sync_text<512> message;
};

struct var_module_4g {
  sync_text<32> module_id;  // IMEI
  sync_text<32> sim_iccid;
  var_module_4g_sms sms;
};

// ---- storage card ----------------------------------------------------------

struct var_sd_card {
  flag_t flag_format_by_server{0};
  flag_t flag_sd_card_status{0};  // 1 = mounted and writable, 2 = no usable card
  flag_t flag_creat_folder{0};
  flag_t flag_mount_sd_card_to_folder{0};
  flag_t flag_remove_partitions_by_server{0};
  flag_t flag_creat_partitions_by_server{0};
  std::atomic<uint64_t> total_memory{0};  // MiB
  std::atomic<uint64_t> free_memory{0};   // MiB
};

// ---- overlay, card reader, face engine -------------------------------------

struct var_osd {
  flag_t osd_status{0};  // 1 = (re)initialise the overlay, 2 = initialised
  flag_t osd_reload{0};
  uint32 net_usage[2];
};

struct var_rfid_s {
  flag_t teacherLoginByRfid{0};
  sync_text<64> teacherCode;
  flag_t studentLoginByRfid{0};
  sync_text<64> studentCode;
  flag_t writeRequest{0};
  sync_text<64> writeData;
  sync_text<64> readData;
};

struct var_fr_state {
  std::atomic<char> status{0};
};

struct var_fr {
  var_fr_state fr_platform;  // 3 = initialised, 4 = initialisation failed
  var_fr_state fr_recog;     // 0 = no user, 1 = loaded, 2 = loading failed
  Box region_set;            // recognition region (face thread only)
  std::atomic<int> frame_w{0};  // size of the frames the engine analyses
  std::atomic<int> frame_h{0};  // (0 until the engine started)
};

// ---- media -----------------------------------------------------------------

struct bt656_ini_s {
  char path[128];
};

struct info_img_COMMON_TYPE {
  flag_t mi_mainstream_venc_query_status{0};
  flag_t mi_substream_venc_query_status{0};
  flag_t stream_status{0};
  flag_t camera_plugin{0};
  std::atomic<uint32> valid_frame_len_count{0};
  uint8 valid_frame_len_count_for_stream;
  uint32 index_sync_video_audio_save;
  uint32 index_sync_video_audio_send;
};

#define QOR_STREAM_SLOT_SIZE 262144

struct info_img_BUF_S {
  uint32 u32BufSize;
  uint8 videobuf[QOR_STREAM_SLOT_SIZE];
  uint8 frame_type;
  uint64 time_stamp;
  flag_t flag_venc_finish{0};
  uint32 index_video;
};

struct var_save_ts {
  uint32 time_creat_new_file;
};

struct var_face_detection {
  char label[64];
  std::atomic<uint16> bbox_top_left[2];
  std::atomic<uint16> bbox_bottom_right[2];
  flag_t draw_osd{0};
};

struct var_det_status {
  char det_status;
  Box bbox;
  int score;
  uint8 count_to_set_no_det, width, height, post_timer;
};

struct var_detection {
  char motion_status;  // never written: reads as 0
  Box geofence_box;
  uint16 timer_not_motion, timer_snap_motion;
  char first_draw_text;
  var_face_detection face_detection;
  var_det_status flame;  // never written: reads as 0
  var_det_status smoke;
};

struct var_timekeeper {
  std::atomic<uint8> score{0};  // latest similarity x 100
};

struct var_input {
  char status, status_old, status_read, flag;
  uint32 timer;
};

// ---- JT808 link ------------------------------------------------------------

struct SOCKET_GPS_INFO_ {
  flag_t socket_status{0};  // 1 connected, 2 lost, 7 connection failed
  int8 socket_ip[32];
  uint16 socket_port;
  flag_t flag_send{0};  // 3 ready to send, 2 answer awaited
  flag_t flag_jt808_0x0100{0};
  flag_t flag_jt808_0x0102{0};
  flag_t flag_jt808_0x0200{0};
  flag_t flag_jt808_0x0230{0};
  flag_t flag_jt808_0x0730{0};
  flag_t flag_jt808_0x0704{0};
  flag_t flag_jt808_0x9101[2];
  std::atomic<uint32> timer_handle_jt808_0x9101[2];
  flag_t flag_jt808_0x9201{0};
  flag_t flag_jt808_0x0801{0};
  flag_t flag_upload_mp4{0};
  std::atomic<uint16> msgNum_9206{0};  // serial of the last upload request (as received)
  // The receive thread reads answers while the link thread counts: atomics.
  std::atomic<uint8> respone_time_out{0};
  uint8 buf_send[1024];  // link thread only
  uint16 len_buf_send;
  uint8 buf_recv[1024];  // receive thread only
  uint16 len_buf_recv;
  std::atomic<uint8> time_out_GPS_count{0};
  std::atomic<uint8> num_packet_recv{0};
  // Seconds in the watchdog window; the window may be three location periods
  // (up to 3 x 3600 s), hence 16 bits.
  std::atomic<uint16> timer_packet_recv{0};
};

struct STREAM_VIDEO_ {
  flag_t enable{0};
  flag_t socket_status{0};
  int8 socket_ip[32];
  uint16 socket_port;
  uint16 pack_num_img, ptr_pack_num_img, num_byte_finish_img, SN_val;
  uint8 first_stream;
  uint8 flag_reset_timestamp;
  uint8 data_send[1024];
  uint32 num_frame;
  uint8 time_wait_before_connect;
  std::atomic<uint32> bitrate{0};
  uint8 frame_sent;
  uint8 count_for_increase_bitrate;
};

// Records of the platform's video, snapshot and upload requests. The link only
// records the requests; sending media to the platform is done elsewhere.
struct var_snap_jpeg {
  flag_t flag_save_img{0};  // 1 = the platform asked for a snapshot of this camera
};

struct var_playback {
  std::atomic<uint8> channel{0};  // 0-based camera
  sync_text<128> path;            // recording to play back
};

struct var_upload_mp4 {
  sync_text<64> ip;
  std::atomic<uint16> port{0};
  sync_text<64> user;
  sync_text<64> password;  // never logged
  sync_text<128> path;
  std::atomic<uint8> channel{0};
  sync_text<16> start_time;  // BCD start time as hexadecimal text
};

struct var_camera_abnormal {
  flag_t flag_camera_hangup{0};
};

struct info_audio_COMMON_TYPE {
  flag_t stream_status{0};
};

// ---- instances -------------------------------------------------------------

extern database_config data_config;
extern get_device_config_s get_device_config;
extern var_power info_power;
extern sync_value<struct tm> time_rtc;  // display clock: years since 2000, month 1-12
extern var_log info_log;
extern var_debug info_debug;
extern GPS_GNSS_ gps_info;
extern var_module_4g module_4g_info;
extern var_sd_card sd_card[2];
extern var_osd info_osd;
extern var_rfid_s rfid_info;
extern var_fr info_fr;
extern bt656_ini_s bt656_ini[2];
extern SOCKET_GPS_INFO_ info_socket_GPS;
extern std::atomic<int16> socket_GPS_fd;
extern std::atomic<int16> socket_GPS_ct;
extern STREAM_VIDEO_ stream_video[2];
extern STREAM_VIDEO_ stream_audio[2];
extern STREAM_VIDEO_ stream_video_playback[2];
extern STREAM_VIDEO_ stream_audio_playback[2];
extern var_snap_jpeg info_snap_jpeg[2];
extern var_playback info_playback;
extern var_upload_mp4 info_upload_mp4;
extern var_camera_abnormal info_camera_abnormal[2];
extern info_audio_COMMON_TYPE audio_common_type[2];
extern info_img_COMMON_TYPE img_common_type[2];
extern info_img_BUF_S substream[2];
extern var_save_ts info_save_ts[2];
extern var_input input_info[12];
extern var_detection info_detection[2];
extern var_timekeeper info_timekeeper;

extern const char table_info_device[];
extern const char table_info_server_cam[];

// Ends the supervision loop when non-zero. Nothing sets it in normal operation.
extern flag_t bExit;

// The session exchange records (http_info, rabbitmq_info).
#include "core/variable_http.h"
