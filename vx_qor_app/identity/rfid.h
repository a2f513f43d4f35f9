// RFID card reader on "/dev/ttyS1": turns the reader's frames into user codes,
// hands them to whoever waits for a card (rfid_info), writes a code onto a card
// on request, and beeps the buzzer on a read.
//
// Frame from the reader: 0x88, command (1 = card code follows, 2/3 = status),
// the code as text, 0x0A 0x0D. Frame to the reader: 0x88, n+3, 0x01, text, "*".
#pragma once

#include <cstddef>
#include <cstdint>

#define RFID_PORT "/dev/ttyS1"
#define RFID_RX_SIZE 256

// Starts rfid_process on a thread of its own; the pthread_create result.
int create_rfid_thread();

// The reader thread; returns only when the port cannot be opened.
void* rfid_process(void* pt);

// -1 for a null pointer or len <= 4; -2 when the frame does not start with
// 0x88; command 1: copies min(userCodeSize-1, len-4) bytes of the code into
// userCode, terminated, and returns 0; commands 2 and 3 return 2 and 3 without
// copying; any other command -3.
int parse_rfid_data(const uint8_t* buff, size_t len, char* userCode, size_t userCodeSize);

// Sends the write frame for `raw_data`: -1 for a null text (or one too long for
// the one-byte length), -2 for an empty one, -3 when fewer bytes than the frame
// were written, else 0.
int rfid_write_card(int fd, const char* raw_data);

// The reader thread's receive state.
struct rfid_state {
  uint8_t buf[RFID_RX_SIZE];
  size_t len = 0;
  uint8_t prev_cmd = 0;  // command byte of the previous complete frame
};

// Adds one received byte; handles a frame once its 0x0A 0x0D has arrived.
// Returns 1 when a frame was completed by this byte, else 0.
int rfid_feed_byte(rfid_state& st, uint8_t byte);

// Sends a pending write request (rfid_info.writeRequest), if any.
void rfid_write_duty(int fd);

// Waits up to timeout_ms for a byte and feeds it. 1 for a byte, 0 when none
// came, -1 when the line hung up (the reader went away: its port must be
// opened again).
int rfid_read_step(int fd, rfid_state& st, int timeout_ms);

// Opens the reader's port again after a hang-up, every second until it opens
// (the reader re-enumerates). The descriptor.
int rfid_reopen(const char* path);
