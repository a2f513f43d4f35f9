// JT/T 808 frames of the platform link: escaping, check code, header forms and
// every message the terminal sends.
//
// A frame on the wire is 0x7E, the escaped header + body + check code, 0x7E.
// The check code is the XOR of the unescaped header and body. Escaping turns
// 0x7E into 0x7D 0x02 and 0x7D into 0x7D 0x01. Multi-byte numbers are big-endian.
//
// Each builder starts from its message's header template (the global arrays
// below, attribute word included and sent unchanged) and writes into a buffer
// the caller sizes with JT808_FRAME_CAP(): room for the whole frame with every
// byte escaped. Builders that "send" hand the frame to the link's sender.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Room for a frame whose unescaped header + body + check code is `content`
// bytes: the two flags and every content byte escaped.
#define JT808_FRAME_CAP(content) (2 + 2 * (content))

// The largest unescaped message the terminal builds besides the text reply: a
// resource list frame of 37 entries (19 + 37 x 28 bytes) and its check code.
#define JT808_MAX_CONTENT 1100
#define JT808_BUF_SIZE JT808_FRAME_CAP(JT808_MAX_CONTENT)

// Text of a text reply (0x0998): at most this many bytes.
#define JT808_0998_TEXT_MAX 2047
#define JT808_0998_BUF_SIZE JT808_FRAME_CAP(18 + JT808_0998_TEXT_MAX + 1)

// Resource list: entries in one frame, list capacity, bytes per entry.
#define JT808_1205_ENTRIES_ONE_FRAME 37
#define JT808_1205_LIST_SIZE 32768
#define JT808_1205_ENTRY_SIZE 28

// Header templates (initial contents documented per message).
extern uint8_t Jt808_0x0102_Package[59];
extern uint8_t Jt808_0x0104_Header[16];
extern uint8_t Jt808_0x0200_Header[41];
extern uint8_t Jt808_0x0001_Header[18];
extern uint8_t Jt808_0x0998_Header[18];
extern uint8_t Jt808_0x1205_Header[19];
extern uint8_t Jt808_0x1205_Segmentation_Header[13];

// Terminal serial counter of 0x0001 and 0x0998: starts at 5, +1 per message.
extern std::atomic<uint16_t> Jt808_MsgNum;

// Template positions: terminal number, serial number, resource count.
extern uint8_t index_sim;
extern uint8_t index_msg_num;
extern uint8_t index_count;

// ---- framing ---------------------------------------------------------------

// XOR of `n` bytes.
uint8_t jt808_check_code(const uint8_t* data, size_t n);

// Escapes bytes 1 … len_in-1 of data_in in place (byte 0 becomes 0x7E) and
// returns the new length. The buffer must hold 2 x len_in bytes.
uint16_t edit_jt808_data_send(uint8_t* data_in, uint16_t len_in);

// Unescapes len_in bytes in place (flags included); returns the new length.
// A 0x7D followed by 0x01 gives 0x7D, by any other byte 0x7E. A trailing lone
// 0x7D is dropped (never read past the end).
uint16_t edit_jt808_data_recv(uint8_t* data_in, uint16_t len_in);

// Checked unescape of a received frame (flags included) into out: -1 when the
// escape byte is the last byte before the closing flag (or the last byte at
// all), or when out is too small; else the unescaped length.
int jt808_unescape(const uint8_t* in, size_t n, uint8_t* out, size_t cap);

// Completes a frame: `frame` holds the leading flag and the unescaped header
// and body (n bytes in all). Appends the check code over bytes 1 … n-1, escapes
// and appends the closing flag. The escaped length, or 0 when it would not
// fit in `cap`.
size_t jt808_finish_frame(uint8_t* frame, size_t n, size_t cap);

// Escaped size of the frame completed from n unescaped bytes (flag included).
size_t jt808_escaped_size(const uint8_t* frame, size_t n);

// config_SIM (copying the terminal number into a template) is one of the
// conversions of core/convert_data_type.h.

// ---- sending ---------------------------------------------------------------

// Where "send" goes: the link socket by default (socket_gps.cpp installs it);
// tests install a recorder. Returns bytes sent or -1.
using jt808_sender_fn = long (*)(const uint8_t* data, size_t len);
void jt808_set_sender(jt808_sender_fn fn);
long jt808_send_frame(const uint8_t* data, size_t len);

// An answer given later than its request (the firmware update's) goes out on
// the connection the request came in on, or not at all: a new connection would
// not know the serial it quotes. `current` names the link of the frame being
// handled (the receive thread's), `send_on` writes only while that link is
// still up. Without them installed the link is 0 and sending fails.
using jt808_link_fn = uint32_t (*)();
using jt808_link_sender_fn = long (*)(uint32_t link, const uint8_t* data, size_t len);
void jt808_set_link_sender(jt808_link_fn current, jt808_link_sender_fn send_on);
uint32_t jt808_current_link();
long jt808_send_frame_on(uint32_t link, const uint8_t* data, size_t len);

// ---- outbound messages -----------------------------------------------------

// Authentication (0x0102, long header). Returns the frame length; data_out
// must hold JT808_BUF_SIZE bytes.
int package_jt808_0x0102_creat(uint8_t* data_out);

// Location report (0x0200). Returns the frame length; data_out must hold
// JT808_BUF_SIZE bytes.
int package_jt808_0x0200_creat(uint8_t* data_out);

// Parameter reply (0x0104) to the query with the 2-byte serial msg_num: built
// into out (JT808_BUF_SIZE) and returned as a length (0 on failure)...
size_t jt808_build_0x0104(uint8_t* out, size_t cap, const uint8_t* msg_num);
// ... and built and sent.
void package_jt808_0x0104_creat(uint8_t* msg_num);

// General reply (0x0001) to the server message with serial manual_msgnum (2
// bytes as received) and id msg_id; result 0 when `result` is 0, else 1.
size_t jt808_build_0x0001(uint8_t* out, size_t cap, const uint8_t* manual_msgnum, uint16_t msg_id,
                          uint8_t result);
void package_jt808_0x0001_creat(uint8_t* manual_msgnum, uint16_t msg_id, uint8_t result);

// Text reply (0x0998). A text whose frame would not fit is cut to the
// longest prefix that fits, on a character boundary.
size_t jt808_build_0x0998(uint8_t* out, size_t cap, const uint8_t* manual_msgnum, uint8_t result,
                          uint16_t msgLen, const char* msgData);
void package_jt808_0x0998_creat(uint8_t* manual_msgnum, uint8_t result, uint16_t msgLen,
                                char* msgData);

// Resource list (0x1205) of camera `channel` (0-based) between two 6-byte BCD
// times (inclusive). 1 when sent, 0 when nothing was sent (folder missing).
int package_jt808_0x1205_creat(uint8_t* data_out, uint8_t* msgnum, uint8_t* data_begin_time,
                               uint8_t* data_end_time, uint8_t channel);

// Sends u32BufSize bytes of list entries (file_count of them) as segmented
// 0x1205 packets answering the query with serial msgnum.
void package_jt808_0x1205_segmentation(uint8_t* data_in, uint32_t u32BufSize, uint16_t file_count,
                                       uint8_t* msgnum);

// Writes the 4-byte coordinate of a location report: data_in is decimal
// degrees as text, data_type 0 for latitude (0-90), 1 for longitude (0-180).
// The value x 1000000, rounded, big-endian. 0, or -1 (data_out untouched) for
// a text that is not such a number.
int fill_coordinates_to_jt808(char* data_out, const char* data_in, char data_type);

// 1 when the 6 bytes are a BCD time (year-2000, month … second) in calendar ranges.
int jt808_bcd_time_valid(const uint8_t* t);
