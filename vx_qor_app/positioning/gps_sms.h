// SMS in text mode through the modem: sending on request and reading the
// message in storage slot 1.
//
// The outgoing text (module_4g_info.sms.message, written by the device API) and
// the last received SMS (kept here) live in separate buffers, so a message that
// arrives while a send is being prepared can never be sent out in its place.
#pragma once

#include <cstddef>

// 1 when `phone` is "+" followed by 3-15 decimal digits.
int sms_number_is_valid(const char* phone);

// 1 when `text` is non-empty, at most 511 bytes and holds no control byte other
// than CR and LF (0x1A or 0x1B would end the message early and let the rest run
// as AT commands).
int sms_text_is_valid(const char* text);

// 1 when `reply` (what the modem sent after the Ctrl-Z) ends the command with
// "+CMGS: <n>" followed by "OK" as its final result. An echo of `message` in
// it (one that arrived late) and everything before it are passed over, and a
// later "ERROR"/"+CMS ERROR" is the result that counts.
int sms_reply_confirms(const char* reply, const char* message);

// Sends one SMS: "AT+CMGS=\"<phone>\"", waits for the "> " prompt, the text,
// Ctrl-Z. 1 only when the modem answered "+CMGS: <n>" followed by "OK" (the
// echo of the text is read off before, so it cannot count), else 0. A number or
// text that fails the checks above is refused (logged) without touching the modem.
int send_sms(int fd, const char* phone, const char* message);

// Reads SMS slot 1 ("AT+CMGR=1"). 1 and the message (from its "+CMGR:" header
// line up to the final "OK", at most bufsize-1 bytes) after deleting the slot
// ("AT+CMGD=1"); 0 when there is no message.
int receive_sms(int fd, char* content_buf, size_t bufsize);

// The last SMS received (what "api/Sms/Receive" shows), at most out_size-1 bytes.
void get_received_sms(char* out, size_t out_size);
// Stores the last SMS received (the modem thread's writer side).
void set_received_sms(const char* text);
