// Helpers of the JT808 tests: server frames as the handlers see them, the
// wire form, decoding of the device's frames, and a recording sender.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "telemetry/package_jt808.h"

namespace jt808_test {

using bytes = std::vector<uint8_t>;

inline bytes hex(const std::string& h) {
  bytes out;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

inline void add(bytes& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
}
inline void add16(bytes& b, unsigned v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void add32(bytes& b, unsigned v) {
  add16(b, v >> 16);
  add16(b, v & 0xFFFF);
}

// A server frame as the handlers see it: unescaped, flags included.
inline bytes server_frame(unsigned id, unsigned serial, const bytes& body) {
  bytes f{0x7E};
  add16(f, id);
  add16(f, static_cast<unsigned>(body.size()));
  bytes term = hex("01 23 45 67 89 01");
  f.insert(f.end(), term.begin(), term.end());
  add16(f, serial);
  f.insert(f.end(), body.begin(), body.end());
  uint8_t x = 0;
  for (size_t i = 1; i < f.size(); ++i) x ^= f[i];
  f.push_back(x);
  f.push_back(0x7E);
  return f;
}

// The same frame escaped for the wire.
inline bytes wire(const bytes& f) {
  bytes out{0x7E};
  for (size_t i = 1; i + 1 < f.size(); ++i) {
    if (f[i] == 0x7E || f[i] == 0x7D) {
      out.push_back(0x7D);
      out.push_back(f[i] == 0x7E ? 0x02 : 0x01);
    } else {
      out.push_back(f[i]);
    }
  }
  out.push_back(0x7E);
  return out;
}

// A received device frame decoded: id, serial and body.
struct decoded {
  unsigned id = 0, serial = 0;
  bytes body;
};

inline decoded decode(const bytes& frame) {
  uint8_t u[4096];
  int n = jt808_unescape(frame.data(), frame.size(), u, sizeof u);
  decoded d;
  if (n < 15) return d;
  d.id = (u[1] << 8) | u[2];
  size_t hdr = d.id == 0x0102 ? 16 : 11;
  d.serial = (u[hdr] << 8) | u[hdr + 1];
  d.body.assign(u + hdr + 2, u + n - 2);
  return d;
}

inline bytes text_body(const std::string& s, uint8_t type = 0) {
  bytes b{type};
  add16(b, static_cast<unsigned>(s.size()));
  add(b, s);
  return b;
}

// Frames the device "sent" while the recorder is the sender.
inline std::vector<bytes> g_sent;
inline long record(const uint8_t* d, size_t n) {
  g_sent.emplace_back(d, d + n);
  return static_cast<long>(n);
}

}  // namespace jt808_test
