// The endpoint groups of the device API.
//
// The server's table (http_api_device.cpp) holds the patterns in their fixed
// order; each group fills the handlers of its own rows (1-based, as numbered in
// the table's comments), so a group lives in its own file.
#pragma once

#include "device_api/api_reply.h"

using api_handler = void (*)(api_request&);

// Number of rows of the endpoint table.
#define API_ENDPOINT_ROWS 65

// Each sets rows[i] for the rows it serves (rows has API_ENDPOINT_ROWS + 1
// entries; index 0 is unused).
void api_login_session_routes(api_handler* rows);  // login, logout, session
void api_recognition_routes(api_handler* rows);    // face status, samples, card write
void api_status_routes(api_handler* rows);         // summaries, information, uploads
void api_settings_routes(api_handler* rows);       // settings, Wi-Fi, service commands
