// The JT808 link to the monitoring platform: connection, authentication,
// location reports every time_ping seconds as the keep-alive, the answer
// window, the watchdog and reconnection (link thread), and the frames the
// platform sends (receive thread).
//
// The link thread owns the socket: it alone connects and closes. The receive
// thread and the command answers use the socket only while holding it (a
// short lease), and the owner closes it only when nobody holds it, so no
// thread ever reads or writes a closed or reused descriptor.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Resolves `domain`, opens a TCP socket and connects (at most 5 s). Returns
// (socket << 16) | connect result (0), or -1.
int socket_GPS_init(const char* domain, uint16_t Port);

// Connects to info_socket_GPS.socket_ip/socket_port, closing the previous
// socket first. Success: socket_status 1, flag_send 3, flag_jt808_0x0200 1.
// Failure: socket_status 7.
void socket_GPS_connect();

// Test connection to a new server: 0 valid (closed again), -1 invalid.
int socket_GPS_try_connect(const char* ip, uint16_t port);

// When the link is not up: reconnect and ask for the authentication.
void socket_GPS_check_connect();

// The send step of the link thread: the answer window, then the next message.
void socket_GPS_send();

// One receive step: wait up to 5 s for data, read it, cut it into frames and
// handle each. While the link is not up: wait one second.
void socket_GPS_recv();

// One pass of the link thread (reconnect every tenth pass, send, location
// timer, watchdog). The thread sleeps one second between passes.
void socket_GPS_ping_pass();

// Writes a whole frame on the link socket: bytes written or -1.
long socket_GPS_write(const uint8_t* data, size_t len);

// The connection the receive thread's bytes came from (0 before the first),
// and a whole frame written only while that connection is the link's: bytes
// written or -1.
uint32_t socket_GPS_rx_link();
long socket_GPS_write_on(uint32_t link, const uint8_t* data, size_t len);

// Closes the link socket (link thread, or a test, only).
void socket_GPS_close();

// Seconds of the watchdog window: the larger of 3 minutes and three location periods.
unsigned jt808_watchdog_window(unsigned time_ping);

// Clears the pass counters and timers of the link thread (start and tests).
void jt808_link_reset();

// Set to end both loops (tests).
extern std::atomic<bool> jt808_link_stop;

// Thread bodies and their starters (receive thread, then link thread).
void* socket_GPS_process(void*);
void* socket_GPS_ping(void*);
int create_socket_GPS_thread();
int create_socket_GPS_ping_thread();
