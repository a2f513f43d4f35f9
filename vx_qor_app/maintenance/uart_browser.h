// JSON file browser on "/dev/ttyS2" for a service tool: one JSON command per
// line in, compact JSON answers (and raw file bytes after a file announcement)
// out. Only the storage tree ("/customer/storage") can be listed or fetched.
#pragma once

#include <cstddef>

#define UART_BROWSER_PORT "/dev/ttyS2"
#define UART_BROWSER_BUF_SIZE 4096

// Starts uart_browser_process on a thread of its own; the pthread_create result.
int create_uart_browser_thread();

// The browser thread; returns only when the port cannot be opened.
void* uart_browser_process(void* pt);

// Receive state: the partial line, and whether an over-long line is being
// dropped up to its newline.
struct uart_browser_state {
  char buf[UART_BROWSER_BUF_SIZE];
  size_t len = 0;
  bool discarding = false;
};

// Appends received bytes and executes every complete line, in order.
void uart_browser_feed(uart_browser_state& st, int fd, const char* data, size_t n);

// Waits up to timeout_ms for input, reads what fits and feeds it. The number of
// bytes read, 0 on time-out, -1 on a read error.
int uart_browser_step(uart_browser_state& st, int fd, int timeout_ms);

// Executes one command line and writes its answer (if any) to fd.
void uart_browser_execute(int fd, const char* line);

// 1 when `board_path` resolves (following links) to the storage root or below,
// 0 when it lies outside (or is not absolute), -1 when it does not exist. On
// success the resolved real path is stored in `out`.
int uart_browser_path_allowed(const char* board_path, char* out, size_t out_size);

// 1 when `seri` passes the device's serial rule (device_seri_valid, shared
// with the device API's serial setting).
int uart_browser_seri_valid(const char* seri);

// Pause between a file announcement and its bytes (1000 ms); tests shorten it.
void uart_browser_set_pause_ms(unsigned ms);
