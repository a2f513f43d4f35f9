// Frames from the platform: the receive buffer cut into frames, the check of
// one frame and one handler per server message.
//
// Every received byte is outside input. A handler takes one unescaped frame
// (flags included, short header: id at 1-2, serial at 11-12, body from 13 up
// to the check code) and reads each field only within the frame and within the
// field's own limits; a frame that does not carry what its message needs is
// refused. Answers go out through jt808_send_frame (package_jt808.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// The largest frame accepted, flags and escapes included.
#define JT808_RX_FRAME_MAX 1024

// Received bytes not yet cut into frames.
struct jt808_rx_buffer {
  uint8_t data[2 * JT808_RX_FRAME_MAX];
  size_t len = 0;
};

// Appends n bytes (what does not fit is dropped with the pending bytes: no
// frame is that long).
void jt808_rx_append(jt808_rx_buffer& rx, const uint8_t* p, size_t n);

// Takes the next whole frame 0x7E … 0x7E (still escaped) into out and
// returns its length; 0 while no whole frame is buffered. Bytes before an
// opening flag are skipped; a frame longer than JT808_RX_FRAME_MAX is dropped.
size_t jt808_rx_next(jt808_rx_buffer& rx, uint8_t* out, size_t cap);

// Unescapes one received frame, checks its form and check code, re-opens
// sending (flag_send = 3) and dispatches it by message id.
void socket_GPS_recv_analyzer(uint8_t* data_in, unsigned len_in);

// One handler per server message (unescaped frame, flags included).
void command_jt808_0x8001_analyzer(uint8_t* data_in, unsigned len_in);
void command_jt808_0x8103_analyzer(uint8_t* data_in, unsigned len_in);
void command_jt808_0x8104_analyzer(uint8_t* data_in, unsigned len_in);
void command_jt808_0x8105_analyzer(uint8_t* data_in, unsigned len_in);
void command_jt808_0x8801_analyzer(uint8_t* data_in, unsigned len_in);
void command_jt808_0x9101_analyzer(uint8_t* data_in, unsigned len_in);
void command_jt808_0x9102_analyzer(uint8_t* data_in, unsigned len_in);
void command_jt808_0x9201_analyzer(uint8_t* data_in, unsigned len_in);
void command_jt808_0x9205_analyzer(uint8_t* data_in, unsigned len_in);
void command_jt808_0x9206_analyzer(uint8_t* data_in, unsigned len_in);
void command_jt808_0x9998_analyzer(uint8_t* data_in, unsigned len_in);
void command_jt808_0x9999_analyzer(uint8_t* data_in, unsigned len_in);

// Limits of the 0x8103 settings.
#define JT808_ADDRESS_MAX 31
#define JT808_TIME_PING_MIN 5
#define JT808_TIME_PING_MAX 3600

// Seconds between location reports in force on the link: data_config.time_ping
// at start, then what a 0x8103 stored.
extern std::atomic<uint16_t> jt808_time_ping;

// The administrator firmware update (0x9999): the fields of its body once
// checked.
struct jt808_admin_update {
  char host[32];
  uint16_t port;
  uint8_t type;  // 0 camera unit, 2 display unit
  char user[32];
  char password[32];
  char path[128];
};

// Reads the 0x9999 fields of a frame. 0, or -1 when a length runs past the
// frame or past its field, a text is empty or holds a control character, or
// the type is neither 0 nor 2.
int jt808_parse_0x9999(const uint8_t* frame, size_t n, jt808_admin_update* out);

// The update itself lives with the firmware code and runs on its update
// worker (a download of minutes must not hold the receive thread, whose link
// would be declared lost); start-up installs the starter here. It takes the
// frame and returns at once: JT808_ADMIN_STARTED (it then calls `done` with 0
// or -1 on the worker when the update ends), JT808_ADMIN_BUSY (another update
// runs; `done` is not called) or JT808_ADMIN_REFUSED (the message is not
// acceptable). Without it a 0x9999 is answered as failed.
#define JT808_ADMIN_STARTED 0
#define JT808_ADMIN_BUSY 1
#define JT808_ADMIN_REFUSED (-1)
using jt808_admin_done_fn = void (*)(int result, void* arg);
using jt808_admin_update_fn = int (*)(const uint8_t* frame, uint32_t len, jt808_admin_done_fn done,
                                      void* arg);
void jt808_set_admin_update(jt808_admin_update_fn fn);

// Test connection to a new server (socket_gps.cpp): 0 valid, -1 invalid.
using jt808_try_connect_fn = int (*)(const char* ip, uint16_t port);
void jt808_set_try_connect(jt808_try_connect_fn fn);

// 1 when `s` (n bytes) is a host name or IPv4 address text of 1-31 characters.
int jt808_address_valid(const char* s, size_t n);
