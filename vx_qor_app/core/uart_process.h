// Serial port set-up shared by the card reader, the modem and the file browser.
#pragma once

#include <termios.h>

// Opens `port` read-write (not as controlling terminal) in raw mode: `baud` (a
// termios speed constant such as B115200), 8N1, receiver on, modem lines
// ignored, VMIN 254 / VTIME 5 (a read returns after 254 bytes or 0.5 s of
// silence after the first byte), both directions flushed. A descriptor, or -1
// after printing "Error opening serial port %s\n".
int serial_port_init(const char* port, speed_t baud);
