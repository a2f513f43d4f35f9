// The modem's replies: the first byte picks the reply parser (position, time,
// IMEI, ICCID, operator, access technology, SMS send result, SMS read), the
// rest is the reply as one read returns it.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "fuzz_common.h"
#include "positioning/gps_at.h"
#include "positioning/gps_parse.h"
#include "positioning/gps_sms.h"

namespace {

// The reply waiting on a local socket pair, as the modem's port would hold it;
// the written commands go to the other end and are dropped.
int read_sms(const std::string& reply) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  size_t off = 0;
  while (off < reply.size()) {
    ssize_t w = write(sv[1], reply.data() + off, reply.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  shutdown(sv[1], SHUT_WR);
  char content[600];
  int rc = receive_sms(sv[0], content, sizeof content);
  close(sv[0]);
  close(sv[1]);
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  fuzz_root();
  gps_set_pause_unit_ms(0);  // the modem's pause after each command
  const std::string reply = fuzz_text(data + 1, size - 1);
  const char* r = reply.c_str();
  switch (data[0] % 8) {
    case 0: {
      GPS_GNSS_ g{};
      parse_cgnssinfo(r, &g);
      break;
    }
    case 1: {
      // Date and time as two fields of the reply, split at the first comma.
      std::string date = reply.substr(0, reply.find(','));
      std::string utc = reply.find(',') == std::string::npos ? "" : reply.substr(reply.find(',') + 1);
      struct tm t{};
      parse_gnss_time(date.c_str(), utc.c_str(), &t);
      break;
    }
    case 2:
    case 3: {
      // One text field: the modem's IMEI or the SIM's ICCID.
      char field[32];
      (data[0] % 8 == 2 ? parse_cgsn : parse_iccid)(r, field, sizeof field);
      break;
    }
    case 4: {
      char name[32];
      parse_cops(r, name, sizeof name);
      break;
    }
    case 5: {
      char tech[16];
      int level = 0;
      parse_cpsi(r, tech, sizeof tech, &level);
      break;
    }
    case 6: sms_reply_confirms(r, "Xin chao"); break;
    case 7: read_sms(reply); break;
  }
  return 0;
}
