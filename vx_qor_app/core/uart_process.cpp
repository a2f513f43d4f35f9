/*
 * Opens a serial device and switches it to raw 8N1 mode at the requested speed, handing the
 * descriptor to the caller, who reads and writes it directly.
 */
#include "core/uart_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int serial_port_init(const char* port, speed_t baud) {
  int fd = port != nullptr ? open(port, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  if (fd < 0) {
    std::printf("Error opening serial port %s\n", port != nullptr ? port : "(null)");
    return -1;
  }
  struct termios tio;
  std::memset(&tio, 0, sizeof tio);
  // Reading the current settings first keeps the members not assigned below, such as the other
  // control characters, at the device's values rather than zero.
  tcgetattr(fd, &tio);
  tio.c_iflag = 0;
  tio.c_oflag = 0;
  tio.c_lflag = 0;
  tio.c_cflag = baud | CS8 | CREAD | CLOCAL;
  cfsetispeed(&tio, baud);
  cfsetospeed(&tio, baud);
  tio.c_cc[VMIN] = 254;
  tio.c_cc[VTIME] = 5;
  tcflush(fd, TCIOFLUSH);
  tcsetattr(fd, TCSANOW, &tio);
  return fd;
}
