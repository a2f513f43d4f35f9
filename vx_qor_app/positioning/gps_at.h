// AT command exchange with the modem on its serial line (non-blocking port).
//
// Every command is followed by a one-second pause before its reply is read, so
// the modem has answered by then; a reply is whatever one read returns.
#pragma once

#include <cstddef>

// Discards unread input, writes the whole command; on a write error logs
// "Lỗi gửi lệnh AT" and returns -1, otherwise pauses one second and returns 0.
int send_at_command(int fd, const char* command);

// One non-blocking read of at most response_size-1 bytes into a cleared,
// terminated buffer. 0 when at least one byte arrived, else -1 (also for a
// null buffer or zero size).
int read_response(int fd, char* response, size_t response_size);

// Writes the single byte 0x1A (end of an SMS text). 1 when written, else -1.
int send_ctrl_z(int fd);

// Asks whether the GNSS receiver is on and switches it on when it is not.
// True when "+CGNSSPWR: 1" or, after switching on, "+CGNSSPWR: READY!" came back.
bool gnss_power_on_and_ready(int fd);

// Pauses `seconds` of the modem's pacing (one second per AT command and the
// documented waits of the thread).
void gps_pause(unsigned seconds);

// Length in milliseconds of one paced second (1000). Tests shorten it so an
// exchange with a simulated modem does not take real seconds.
void gps_set_pause_unit_ms(unsigned ms);
