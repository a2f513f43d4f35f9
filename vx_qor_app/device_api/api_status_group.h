// Handlers of the status, summary, information and upload endpoints, spread
// over their files and put into the endpoint table by api_status_routes().
#pragma once

#include "device_api/api_reply.h"

// api_summary.cpp
void api_summary_realtime(api_request& req);          // 26
void api_summary_nonrealtime(api_request& req);       // 28
void api_gnss_info(api_request& req);                 // 45
void api_fetch_current_session(api_request& req);     // 46
void api_data_transmission_status(api_request& req);  // 49
void api_auth_status(api_request& req);               // 50

// api_firmware.cpp
void api_update_device_info(api_request& req);       // 51
void api_firmware_update_camera(api_request& req);   // 52
void api_firmware_update_display(api_request& req);  // 53

// api_upload.cpp
void api_upload_log(api_request& req);          // 54
void api_upload_report(api_request& req);       // 55
void api_upload_session_log(api_request& req);  // 56
void api_download_image(api_request& req);      // 57
