// Parsers of the modem's AT replies: position, identity, operator, access
// technology and signal level. Each takes the raw text of one read (possibly
// with the echoed command in front) and never writes past its output buffer,
// whatever the modem sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/variable_mdvr.h"

// Fills the position record from a "+CGNSSINFO:" reply; without the marker
// nothing changes. Fields (from 0): 5 latitude, 7 longitude (decimal degrees),
// 9 date ddmmyy, 10 UTC time hhmmss[.s], 12 speed in knots, 17 satellites.
// A fix is valid when 0 < lat < 90 and 0 < lon < 180; otherwise status is 0
// and the previous lat/lon stay.
void parse_cgnssinfo(const char* response, GPS_GNSS_* gps_data);

// GNSS date (ddmmyy) and UTC time (hhmmss...) to a normalised UTC+7 struct tm.
// Leaves `time` unchanged when either text is shorter than 6 characters or
// holds anything but digits in those places.
void parse_gnss_time(const char* date, const char* utc_time, struct tm* time);

// IMEI: the line after the echoed "AT+CGSN" (empty without the echo).
void parse_cgsn(const char* response, char* id, uint8_t id_size);

// ICCID: the rest of the "+ICCID:" line (empty without the marker).
void parse_iccid(const char* response, char* iccid, uint8_t iccid_size);

// Operator name: the first quoted text after "+COPS:" when it fits, else "Unknown".
void parse_cops(const char* response, char* operator_name, size_t name_len);

// Access technology ("4G", "3G", "E", default "NoService") and signal level
// 0-4 (default 0) from a "+CPSI:" reply.
void parse_cpsi(const char* response, char* accessTech, size_t accessTechSize, int* signalQuality);

// Signal level 0-4 of value v against the thresholds a (fair) and b (weak):
// 4 at a+20 or more, 3 at a+10, 2 at a, 1 at b, else 0.
int cpsi_signal_level(int v, int a, int b);
