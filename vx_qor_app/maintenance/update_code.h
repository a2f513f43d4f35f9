// Firmware update of both boards: the camera unit's own program (names
// "/QOR_SSR...") and the display unit's package (names "/QOR_SSD....zip").
//
// The program is fetched from the firmware FTP server under a temporary name,
// checked (size the server reported, SHA-256 of the "<name>.hash" file, and,
// when a publisher key is configured, the "<name>.sig" signature), made 0755
// and renamed into place under "/customer/Desktop"; then the rows "firm_cam"
// and "old_firm_cam" of the identity database name it and the program it
// replaces. The running program is removed at the next start. The display
// unit's package is pushed to the display unit, which then unpacks it and
// reboots on a command.
//
// Host, account and name are checked before anything is fetched; the password
// never appears in a log line or a URL. One update runs at a time: a request
// that arrives meanwhile is refused with a log line.
#pragma once

#include <cstddef>
#include <cstdint>

// Firmware types of the user path; the platform's message uses 0 and 2.
#define FIRMWARE_TYPE_CAMERA 0
#define FIRMWARE_TYPE_DISPLAY 1
#define FIRMWARE_ADMIN_TYPE_DISPLAY 2

// The parameters of the platform's update message (JT808 0x9999).
struct firmware_admin_request {
  char host[32];  // FTP host
  uint16_t port;  // carried by the message, not used: [ftp] port applies
  uint8_t type;   // 0 camera unit, 2 display unit
  char user[32];
  char password[32];
  char path[128];  // firmware path on the server
};

// Reads the parameters from a whole 0x9999 frame (13-byte frame start, then
// the body). Every length is checked against the frame, the body length of the
// frame's properties and the field's size; a subpackaged frame is refused.
// 0, or -1 (out zeroed). Touches nothing else.
int firmware_admin_parse(const uint8_t* frame, size_t len, firmware_admin_request* out);

// Runs an update in the calling thread: the user path with the firmware
// server and account of the settings, name "/QOR_<code>" (type 0) or
// "/QOR_<code>.zip" (type 1). 0 done, -1 failed or refused (also while
// another update runs). Sets no prompt flag.
int firmware_update_by_user(const char* name, uint8_t type);
// Same for the platform's message.
int firmware_update_by_admin(const firmware_admin_request& req);
// Parses the frame and runs it; -1 for a frame that does not parse.
int firmware_update_by_admin(const uint8_t* frame, uint32_t len);

// Starts an update on a worker thread and returns at once: sets
// `update_firmware_request` now and, when the update ends,
// `update_firmware_success` or `update_firmware_error` (the voice-prompt thread
// plays them and restarts after a success), then calls `done` (if any) with
// the result 0 or -1 on the worker thread. 0 started, -1 refused because an
// update runs already (no flag set, `done` not called).
typedef void (*firmware_done_fn)(int result, void* arg);
int firmware_update_start_user(const char* name, uint8_t type);
int firmware_update_start_admin(const firmware_admin_request& req, firmware_done_fn done,
                                void* arg);
// Parses the platform's frame and starts it as above: 0 started, 1 refused
// because an update runs, -1 a frame that does not parse (logged; nothing set).
int firmware_update_start_admin(const uint8_t* frame, uint32_t len, firmware_done_fn done,
                                void* arg);

// True while an update runs.
bool firmware_update_running();
