// The two summary documents the display unit polls (and the platform link sends
// as they are), and the smaller status bodies built from the same records.
#pragma once

#include <cstddef>
#include <cstdint>

// Success ratio of the verification counters: success / total x 100, fraction
// dropped, at most 100; 0 while the total is 0.
uint8_t success_verify_ratio(uint32_t success, uint32_t total);

// The real-time summary (device, GNSS, verification, transmission, session,
// warning) into out (at most n-1 bytes, terminated). `current_date` is the
// "currentDate" text; null takes the clock now ("%Y-%m-%dT%H:%M:%S+07:00").
// Returns the length of the text.
size_t summary_realtime_text(char* out, size_t n, const char* current_date = nullptr);

// The non-real-time summary (configuration, vehicle, training centre, student,
// session, teacher). Returns the length of the text.
size_t summary_nonrealtime_text(char* out, size_t n);
