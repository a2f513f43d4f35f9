// The GNSS/modem thread: owns "/dev/ttyUSB1", keeps the position, the stopped
// state, the modem identity and network figures current, sets the clock from
// GNSS time, and sends and receives SMS.
//
// The thread body is a thin loop around the duty functions below, which take
// the port and the thread's own counters so a test can drive them one by one.
#pragma once

#include <cstdint>

#include "core/variable_mdvr.h"

#define GPS_MODEM_PORT "/dev/ttyUSB1"

// Thread-private counters, all starting at 0 (the fake position at its start).
struct gps_thread_state {
  uint8_t prev_status = 0;
  uint16_t gnss_time_timer = 0;
  uint16_t slow_speed_count = 0;
  uint16_t info_pass = 0;
  float fake_lat = 21.123456f;
  float fake_lon = 105.123456f;
  int fake_speed = 0;
  uint16_t silent_passes = 0;  // passes in a row without an answer from the modem
};

// Passes without an answer after which the fix is no longer valid, and after
// which the port is closed and opened again (the modem went away or
// re-enumerated).
#define GPS_SILENT_PASSES_INVALID 5
#define GPS_SILENT_PASSES_REOPEN 10

// Starts uart_recv_gps_process on a thread of its own; the pthread_create result.
int create_uart_recv_gps_thread();

// The thread body; returns only when the port cannot be opened.
void* uart_recv_gps_process(void* pt);

// Opens and configures the modem port (raw, 115200 8N1, non-blocking), then
// pauses 2 s. The descriptor, or -1 after logging "ttyUSB1: No such file or directory\n".
int gps_open_modem_port(const char* path);

// GNSS power-up (repeated until ready) and the start-up commands.
void gps_startup_sequence(int fd);

// One pass of the fake mode; returns the seconds to pause after it.
unsigned gps_fake_pass(gps_thread_state& st, GPS_GNSS_& gps);

// Zeroes the whole position record (leaving the fake mode).
void gps_info_clear(GPS_GNSS_& gps);

// Takes a forced-stop request: empties the speed and marks the vehicle stopped.
// True when a request was taken (the caller then pauses 5 s).
bool gps_forced_stop(GPS_GNSS_& gps);

// Sets the clock from GNSS time at a regained fix and, while the backend is
// unreachable, about every 3600 passes. True when the clock was set.
bool gps_time_duty(gps_thread_state& st, GPS_GNSS_& gps, bool server_reachable);

// Three readings below 3 km/h in a row mean stopped; one at 3 km/h or more, moving.
void gps_stop_detection(gps_thread_state& st, GPS_GNSS_& gps);

// The pass counter of the modem-information block: true on the 16th pass and
// every 15th after.
bool gps_info_due(gps_thread_state& st);

// Identity, operator, access technology, signal level, received SMS.
void gps_modem_info(int fd);

// Sends the requested SMS, if any, and stores the result.
void gps_sms_send_duty(int fd);

// Counts the position query's answer (or its absence); a modem silent for
// GPS_SILENT_PASSES_INVALID passes leaves no valid fix behind.
void gps_answer_duty(gps_thread_state& st, GPS_GNSS_& gps, bool answered);

// True when the modem has been silent long enough to open its port again.
bool gps_modem_lost(const gps_thread_state& st);

// Opens the modem's port again, every second until it is there. The descriptor.
int gps_reopen_modem_port(const char* path);

// One real (not fake) pass of the main loop: forced stop, position query and
// everything after it.
void gps_main_pass(int fd, gps_thread_state& st);
