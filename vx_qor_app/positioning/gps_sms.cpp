#include "positioning/gps_sms.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/mdvr_debug.h"
#include "core/sync_text.h"
#include "positioning/gps_at.h"

namespace {

sync_text<512> g_received;

}  // namespace

int sms_reply_confirms(const char* reply, const char* message) {
  if (reply == nullptr) return 0;
  std::string r = reply;
  // An echo of the text that came in late is not the modem's answer.
  if (message != nullptr && message[0] != '\0') {
    size_t at = r.find(message);
    if (at != std::string::npos) r.erase(0, at + std::strlen(message));
  }
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= r.size()) {
    size_t end = r.find('\n', start);
    if (end == std::string::npos) end = r.size();
    std::string line = r.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  // The command's final result is the last result line; it must be OK, right
  // after "+CMGS: <digits>".
  auto is_final = [](const std::string& l) {
    return l == "OK" || l == "ERROR" || l.rfind("+CMS ERROR", 0) == 0 ||
           l.rfind("+CME ERROR", 0) == 0;
  };
  size_t i = lines.size();
  while (i > 0 && !is_final(lines[i - 1])) --i;
  if (i < 2 || lines[i - 1] != "OK") return 0;
  const std::string& ref = lines[i - 2];
  if (ref.rfind("+CMGS:", 0) != 0) return 0;
  size_t k = 6;
  while (k < ref.size() && ref[k] == ' ') ++k;
  if (k == ref.size()) return 0;
  for (; k < ref.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(ref[k]))) return 0;
  return 1;
}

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
  return sms_reply_confirms(reply, message);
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
