/*
 * Provides the one definition of each shared state instance the header declares, plus two table
 * names. All have static storage, so they start zeroed or at their member defaults before any
 * thread runs.
 */
#include "core/variable_mdvr.h"

database_config data_config;
get_device_config_s get_device_config;
var_power info_power;
sync_value<struct tm> time_rtc;
var_log info_log;
var_debug info_debug;
GPS_GNSS_ gps_info;
var_module_4g module_4g_info;
var_sd_card sd_card[2];
var_osd info_osd;
var_rfid_s rfid_info;
var_fr info_fr;
bt656_ini_s bt656_ini[2];
SOCKET_GPS_INFO_ info_socket_GPS;
std::atomic<int16> socket_GPS_fd{0};
std::atomic<int16> socket_GPS_ct{0};
STREAM_VIDEO_ stream_video[2];
STREAM_VIDEO_ stream_audio[2];
STREAM_VIDEO_ stream_video_playback[2];
STREAM_VIDEO_ stream_audio_playback[2];
var_snap_jpeg info_snap_jpeg[2];
var_playback info_playback;
var_upload_mp4 info_upload_mp4;
var_camera_abnormal info_camera_abnormal[2];
info_audio_COMMON_TYPE audio_common_type[2];
info_img_COMMON_TYPE img_common_type[2];
info_img_BUF_S substream[2];
var_save_ts info_save_ts[2];
var_input input_info[12];
var_detection info_detection[2];
var_timekeeper info_timekeeper;

// These const arrays get external linkage only because the header's extern declarations come
// first; otherwise each would be private to this file.
const char table_info_device[] = "info_device";
const char table_info_server_cam[] = "info_server_cam";

flag_t bExit{0};
