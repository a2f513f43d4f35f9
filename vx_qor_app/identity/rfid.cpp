/*
 * Serves the RFID reader over its serial port. rfid_process polls the port one byte at a time, and
 * rfid_feed_byte collects the bytes in an rfid_state until a 0x0A 0x0D pair ends a frame.
 * handle_frame then parses the frame and stores the code in rfid_info for whichever login is
 * waiting. Between reads the thread sends any write request flagged in rfid_info. On a hang-up it
 * closes the port, drops the partial frame and opens the port again.
 */
#include "identity/rfid.h"

#include <pthread.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core/mdvr_debug.h"
#include "core/qor_thread.h"
#include "core/uart_process.h"
#include "core/variable_mdvr.h"
#include "maintenance/gpio_output.h"
#include "qor_clock.h"
#include "qor_root.h"

namespace {

// Holds both buzzer lines on for 200 ms, and blocks the reader thread for that time.
void beep() {
  gpio_buzzer_set(1);
  qor_sleep_ms(200);
  gpio_buzzer_set(0);
}

void handle_frame(rfid_state& st) {
  const uint8_t cmd = st.buf[1];
  char code[64];
  // For command 2 parse_rfid_data returns 2, so readData keeps its earlier value but is logged
  // again. The beep sounds only when the previous complete frame carried command 3.
  if (cmd == 1 || cmd == 2) {
    if (parse_rfid_data(st.buf, st.len, code, sizeof code) == 0) rfid_info.readData.set(code);
    QLOG_PLAIN("Rfid userCode: %s\n", rfid_info.readData.str().c_str());
    if (get_device_config.buzzerUse.as_int() == 1 && st.prev_cmd == 3) beep();
  }
  st.prev_cmd = cmd;
  // When both a teacher and a student login wait for a card, only the teacher code is set.
  if (rfid_info.teacherLoginByRfid == 1) {
    if (parse_rfid_data(st.buf, st.len, code, sizeof code) == 0) rfid_info.teacherCode.set(code);
  } else if (rfid_info.studentLoginByRfid == 1) {
    if (parse_rfid_data(st.buf, st.len, code, sizeof code) == 0) rfid_info.studentCode.set(code);
  }
}

}  // namespace

int parse_rfid_data(const uint8_t* buff, size_t len, char* userCode, size_t userCodeSize) {
  if (buff == nullptr || userCode == nullptr || len <= 4) return -1;
  if (buff[0] != 0x88) return -2;
  switch (buff[1]) {
    case 1: {
      if (userCodeSize == 0) return -1;
      // The code lies between the two leading bytes and the two closing bytes. For example, the
      // 7-byte frame 0x88 0x01 'A' 'B' 'C' 0x0A 0x0D gives n = 3 and "ABC". The copy is cut to
      // userCodeSize-1 bytes to leave room for the terminator.
      size_t n = len - 4;
      if (n > userCodeSize - 1) n = userCodeSize - 1;
      std::memcpy(userCode, buff + 2, n);
      userCode[n] = '\0';
      return 0;
    }
    case 2:
      return 2;
    case 3:
      return 3;
    default:
      return -3;
  }
}

int rfid_write_card(int fd, const char* raw_data) {
  if (raw_data == nullptr) return -1;
  size_t n = std::strlen(raw_data);
  if (n == 0) return -2;
  if (n > 252) return -1;  // n+3 must fit the length byte
  uint8_t frame[256];
  frame[0] = 0x88;
  // For example, "AB" makes 0x88 0x05 0x01 'A' 'B' '*', a total of 6 bytes.
  frame[1] = static_cast<uint8_t>(n + 3);
  frame[2] = 0x01;
  std::memcpy(frame + 3, raw_data, n);
  frame[3 + n] = '*';
  const size_t total = n + 4;
  ssize_t w = write(fd, frame, total);
  // A partial write counts as a failure; nothing is retried.
  if (w < 0 || static_cast<size_t>(w) < total) return -3;
  std::printf("Send packet: ");
  for (size_t i = 0; i < total; ++i) std::printf("%02X ", frame[i]);
  std::printf("\n");
  return 0;
}

int rfid_feed_byte(rfid_state& st, uint8_t byte) {
  // Any call that ends without a completed frame leaves len at 254 or less, so this write index
  // stays inside the 256-byte buf.
  st.buf[st.len++] = byte;
  int done = 0;
  // Any 0x0A followed by 0x0D ends the frame, wherever the pair falls.
  if (st.len >= 2 && st.buf[st.len - 2] == 0x0A && st.buf[st.len - 1] == 0x0D) {
    handle_frame(st);
    st.len = 0;
    done = 1;
  } else if (st.len > 254) {
    st.len = 0;  // noise without a frame end
  }
  return done;
}

void rfid_write_duty(int fd) {
  if (rfid_info.writeRequest != 1) return;
  // The request is cleared before sending, so a send that fails is not tried again.
  rfid_info.writeRequest = 0;
  char scratch[128];
  rfid_info.writeData.get(scratch, sizeof scratch);
  rfid_write_card(fd, scratch);
}

int rfid_read_step(int fd, rfid_state& st, int timeout_ms) {
  struct pollfd p = {fd, POLLIN, 0};
  int r = poll(&p, 1, timeout_ms);
  // An interrupted poll counts as "no byte", so the loop simply polls again.
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (r == 0) return 0;
  uint8_t byte;
  ssize_t n = read(fd, &byte, 1);
  if (n == 1) {
    rfid_feed_byte(st, byte);
    return 1;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  // End of file, an I/O error or a hang-up: the other end is gone.
  return -1;
}

int rfid_reopen(const char* path) {
  for (;;) {
    int fd = serial_port_init(path, B115200);
    if (fd >= 0) {
      QLOG_GREEN("Open Uart for rfid success\n");
      return fd;
    }
    qor_sleep_ms(1000);
  }
}

void* rfid_process(void*) {
  const std::string path = qor_path(RFID_PORT);
  int fd = serial_port_init(path.c_str(), B115200);
  if (fd < 0) {
    QLOG_RED("Open Uart for rfid error\n");
    return nullptr;
  }
  QLOG_GREEN("Open Uart for rfid success\n");
  // Static, so the receive buffer lives beyond the loop and off the thread's stack.
  static rfid_state st;
  for (;;) {
    rfid_write_duty(fd);
    // Write requests are checked once per read step, so while the reader stays silent a request
    // waits up to the 5-second poll timeout.
    if (rfid_read_step(fd, st, 5000) >= 0) continue;
    QLOG_YELLOW("Rfid: the reader's port hung up, opening it again\n");
    close(fd);
    // A half-received frame from the old descriptor is dropped.
    st.len = 0;
    fd = rfid_reopen(path.c_str());
  }
  return nullptr;
}

int create_rfid_thread() {
  return qor_thread_start("rfid", rfid_process);
}
