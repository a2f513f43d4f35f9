#include "positioning/gps_sms.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/mdvr_debug.h"
#include "core/sync_text.h"
#include "positioning/gps_at.h"

namespace {

sync_text<512> g_received;

// True when `reply` holds a line "+CMGS: <digits>" and after it a line "OK".
bool confirmed_by_modem(const char* reply) {
  for (const char* p = std::strstr(reply, "+CMGS:"); p != nullptr;
       p = std::strstr(p + 1, "+CMGS:")) {
    if (p != reply && p[-1] != '\n') continue;  // only at a line start
    const char* q = p + 6;
    while (*q == ' ') ++q;
    if (!std::isdigit(static_cast<unsigned char>(*q))) continue;
    while (std::isdigit(static_cast<unsigned char>(*q))) ++q;
    if (*q != '\r' && *q != '\n') continue;
    for (const char* ok = std::strstr(q, "OK"); ok != nullptr; ok = std::strstr(ok + 1, "OK")) {
      bool line_start = ok[-1] == '\n';
      bool line_end = ok[2] == '\0' || ok[2] == '\r' || ok[2] == '\n';
      if (line_start && line_end) return true;
    }
  }
  return false;
}

}  // namespace

int sms_number_is_valid(const char* phone) {
  if (phone == nullptr || phone[0] != '+') return 0;
  size_t n = 0;
  for (const char* p = phone + 1; *p != '\0'; ++p, ++n)
    if (!std::isdigit(static_cast<unsigned char>(*p)) || n >= 15) return 0;
  return n >= 3 ? 1 : 0;
}

int sms_text_is_valid(const char* text) {
  if (text == nullptr || text[0] == '\0') return 0;
  size_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p, ++n) {
    if (n >= 511) return 0;
    if ((*p < 0x20 && *p != '\r' && *p != '\n') || *p == 0x7F) return 0;
  }
  return 1;
}

int send_sms(int fd, const char* phone, const char* message) {
  if (!sms_number_is_valid(phone) || !sms_text_is_valid(message)) {
    QLOG_RED("Gửi sms bị từ chối: số điện thoại hoặc nội dung không hợp lệ\n");
    return 0;
  }
  char cmd[128];
  std::snprintf(cmd, sizeof cmd, "AT+CMGS=\"%s\"\r", phone);
  if (send_at_command(fd, cmd) != 0) return 0;
  char reply[1024];
  read_response(fd, reply, sizeof reply);
  QLOG_PLAIN("Gửi sms step 1: %s\n", reply);
  // Without the prompt the modem is not taking a text: sending it would run
  // its lines as commands.
  if (std::strchr(reply, '>') == nullptr) return 0;
  if (send_at_command(fd, message) != 0) {
    const char esc = 0x1B;  // leave the text prompt without sending
    (void)!write(fd, &esc, 1);
    return 0;
  }
  // Read off the echo of the text, so only the modem's own result counts.
  for (int i = 0; i < 8 && read_response(fd, reply, sizeof reply) == 0; ++i) {
  }
  if (send_ctrl_z(fd) != 1) return 0;
  gps_pause(3);
  read_response(fd, reply, sizeof reply);
  QLOG_PLAIN("Gửi sms step 2: %s\n", reply);
  return confirmed_by_modem(reply) ? 1 : 0;
}

int receive_sms(int fd, char* content_buf, size_t bufsize) {
  if (content_buf == nullptr || bufsize == 0) return 0;
  if (send_at_command(fd, "AT+CMGR=1\r") != 0) return 0;
  char reply[1024];
  if (read_response(fd, reply, sizeof reply) != 0) return 0;
  const char* hdr = std::strstr(reply, "+CMGR:");
  if (hdr == nullptr) return 0;
  const char* start = std::strchr(reply, '\n');
  start = start != nullptr ? start + 1 : reply;
  if (start > hdr) start = hdr;
  // Up to the final result code: the last "OK" alone on its line, so a text
  // that itself says "OK" is kept whole.
  const char* end = start + std::strlen(start);
  for (const char* ok = std::strstr(start, "OK"); ok != nullptr; ok = std::strstr(ok + 1, "OK")) {
    bool line_start = ok == start || ok[-1] == '\n';
    bool line_end = ok[2] == '\0' || ok[2] == '\r' || ok[2] == '\n';
    if (line_start && line_end) end = ok;
  }
  size_t n = static_cast<size_t>(end - start);
  if (n > bufsize - 1) n = bufsize - 1;
  std::memcpy(content_buf, start, n);
  content_buf[n] = '\0';
  if (send_at_command(fd, "AT+CMGD=1\r") == 0) read_response(fd, reply, sizeof reply);
  return 1;
}

void get_received_sms(char* out, size_t out_size) {
  g_received.get(out, out_size);
}

void set_received_sms(const char* text) {
  g_received.set(text);
}
