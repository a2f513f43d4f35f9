/*
 * Stateless C-string helpers: extracting a query parameter, handling digits and "\xHH" escapes,
 * splitting a combined version text into camera and display parts, checking firmware file names,
 * and packing BCD and hex. Every function writes into a buffer the caller supplies. The functions
 * that take an output size stop at size-1 characters and terminate the output. The fixed-width
 * packers rely on the caller for buffer length. parse_version_code uses find_mark to choose
 * whichever marker of each pair appears first.
 */
#include "core/convert_data_type.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/mdvr_debug.h"

char* get_api_param_value(const char* url, const char* param_name, char* output,
                          unsigned output_size) {
  if (url == nullptr || param_name == nullptr || output == nullptr || output_size == 0)
    return nullptr;
  // Example: "GET /a?id=42&n=1 HTTP/1.1" with "id" skips the "=", stops at "&" and yields "42".
  const char* start = std::strstr(url, param_name);
  if (start == nullptr) return nullptr;
  start += std::strlen(param_name);
  // A name at the very end leaves nothing to skip, so it counts as missing instead of stepping
  // past the terminator.
  if (*start == '\0') return nullptr;
  start += 1;  // the "="
  const char* end = std::strchr(start, '&');
  // The last parameter has no "&" after it and ends at the space before the HTTP version: "n=1
  // HTTP/1.1" yields "1".
  if (end == nullptr) end = std::strstr(start, " HTTP");
  if (end == nullptr) return nullptr;
  size_t len = static_cast<size_t>(end - start);
  // Truncates instead of failing: with output_size 2, the value "42" comes back as "4".
  if (len > output_size - 1) len = output_size - 1;
  std::memcpy(output, start, len);
  output[len] = '\0';
  return output;
}

char* replaceBackslashWithSlash(char* str) {
  if (str == nullptr) return str;
  for (char* p = str; *p != '\0'; ++p)
    if (*p == '\\') *p = '/';
  return str;
}

void extract_numbers(const char* input, char* output) {
  if (output == nullptr) return;
  size_t j = 0;
  if (input != nullptr)
    for (const char* p = input; *p != '\0'; ++p)
      if (*p >= '0' && *p <= '9') output[j++] = *p;
  output[j] = '\0';
}

int check_last_digits(const char* buf, unsigned n) {
  if (buf == nullptr) return 0;
  size_t len = std::strlen(buf);
  if (len < n) return 0;
  // With n of 0 the loop is empty, so any non-null text passes; "ab12" gives 1 for n 2 and 0 for n
  // 3.
  for (size_t i = len - n; i < len; ++i)
    if (buf[i] < '0' || buf[i] > '9') return 0;
  return 1;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void decode_ssid(const char* src, char* dst, unsigned dst_size) {
  if (dst == nullptr || dst_size == 0) return;
  size_t j = 0;
  if (src != nullptr) {
    for (size_t i = 0; src[i] != '\0' && j + 1 < dst_size;) {
      // The && chain stops at the first failing test, so a terminator after the backslash or among
      // the two digits ends the check before any further read, and an invalid escape such as
      // "\xG1" is copied as it is; "a\x41b" becomes "aAb".
      if (src[i] == '\\' && src[i + 1] == 'x' && hex_value(src[i + 2]) >= 0 &&
          hex_value(src[i + 3]) >= 0) {
        dst[j++] = static_cast<char>(hex_value(src[i + 2]) * 16 + hex_value(src[i + 3]));
        i += 4;
      } else {
        dst[j++] = src[i++];
      }
    }
  }
  dst[j] = '\0';
}

namespace {

// The first of the two markers of a board in `text` (null when neither is there).
const char* find_mark(const char* text, const char* a, const char* b) {
  const char* x = std::strstr(text, a);
  const char* y = std::strstr(text, b);
  if (x == nullptr) return y;
  return y != nullptr && y < x ? y : x;
}

}  // namespace

int parse_version_code(const char* versionStr, const char* type, char* outBuf, unsigned outLen) {
  if (outBuf == nullptr || outLen == 0) return -1;
  outBuf[0] = '\0';
  if (versionStr == nullptr || type == nullptr) return -1;
  const char* cam = find_mark(versionStr, VERSION_MARK_CAMERA, VERSION_MARK_CAMERA_ALT);
  if (cam == nullptr) return -1;
  const char* disp = find_mark(versionStr, VERSION_MARK_DISPLAY, VERSION_MARK_DISPLAY_ALT);
  const char* from = nullptr;
  const char* canonical = nullptr;  // the marker the part is given with
  size_t len = 0;
  if (std::strcmp(type, VERSION_MARK_CAMERA) == 0 || std::strcmp(type, VERSION_MARK_CAMERA_ALT) == 0) {
    // With the display marker missing or placed first, the whole text is copied and canonical
    // stays null, so "DOD45RER105" comes back unchanged, alternative markers included.
    if (disp == nullptr || disp < cam) {
      from = versionStr;
      len = std::strlen(versionStr);
    } else {
      // For "RER105DOD45", cam is at 0 and disp at 6, so 6 characters "RER105" are copied and
      // later rewritten to "SSR105".
      from = cam;
      len = static_cast<size_t>(disp - cam);
      canonical = VERSION_MARK_CAMERA;
    }
  } else if (std::strcmp(type, VERSION_MARK_DISPLAY) == 0 ||
             std::strcmp(type, VERSION_MARK_DISPLAY_ALT) == 0) {
    if (disp == nullptr) return -1;
    from = disp;
    len = std::strlen(disp);
    canonical = VERSION_MARK_DISPLAY;
  } else {
    return -1;
  }
  // Truncation comes before the marker rewrite, and the rewrite covers at most len characters:
  // with outLen 3, "RER105DOD45" gives "SS".
  if (len > outLen - 1) len = outLen - 1;
  std::memcpy(outBuf, from, len);
  outBuf[len] = '\0';
  // Both markers of a board name the same code: given with the one of the
  // device's own code and firmware file names.
  if (canonical != nullptr) std::memcpy(outBuf, canonical, std::min<size_t>(len, 3));
  return 0;
}

void camera_version_code(const char* firm_cam, char* out, unsigned out_size) {
  if (out == nullptr || out_size == 0) return;
  std::string code = VERSION_MARK_CAMERA;
  int digits = 0;
  // Takes at most 7 digits and skips all other characters: "/QOR_SSR105" gives "SSR105", and a
  // null name gives just "SSR".
  for (const char* p = firm_cam != nullptr ? firm_cam : ""; *p != '\0' && digits < 7; ++p) {
    if (*p >= '0' && *p <= '9') {
      code += *p;
      ++digits;
    }
  }
  size_t n = code.size() < out_size - 1 ? code.size() : out_size - 1;
  std::memcpy(out, code.data(), n);
  out[n] = '\0';
}

int version_code_safe(const char* code) {
  if (code == nullptr || *code == '\0') return 0;
  for (const char* p = code; *p != '\0'; ++p) {
    char c = *p;
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) return 0;
  }
  return 1;
}

int firmware_user_file_name(int type, const char* code, char* out, unsigned out_size) {
  if (out == nullptr || out_size == 0) return -1;
  out[0] = '\0';
  if ((type != 0 && type != 1) || !version_code_safe(code)) return -1;
  int n = std::snprintf(out, out_size, type == 0 ? "/QOR_%s" : "/QOR_%s.zip", code);
  // snprintf returns the length it wanted to write, so a value of out_size or more means the name
  // was cut; "/QOR_SSR105" needs out_size 12.
  if (n < 0 || static_cast<unsigned>(n) >= out_size) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

int firmware_name_safe(int type, const char* name) {
  if (name == nullptr || (type != 0 && type != 1)) return 0;
  const char* prefix = type == 0 ? "/QOR_" VERSION_MARK_CAMERA : "/QOR_" VERSION_MARK_DISPLAY;
  size_t plen = std::strlen(prefix);
  size_t len = std::strlen(name);
  // len <= plen rejects a name that is only the prefix, so at least one character must follow it.
  if (len <= plen || len >= 64 || std::strncmp(name, prefix, plen) != 0) return 0;
  for (const char* p = name + plen; *p != '\0'; ++p) {
    char c = *p;
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return 0;
  }
  // Dots pass the per-character test, so ".." needs a check of its own.
  if (std::strstr(name, "..") != nullptr) return 0;
  // plen+5 requires a character between the prefix and ".zip": "/QOR_SSD.zip" (12 characters, plen
  // 8) fails and "/QOR_SSD1.zip" passes.
  if (type == 1 && (len < plen + 5 || std::strcmp(name + len - 4, ".zip") != 0)) return 0;
  return 1;
}

void replace_newline_with_br(const char* src, char* dst, unsigned dst_size) {
  if (dst == nullptr || dst_size == 0) return;
  size_t j = 0;
  if (src != nullptr) {
    for (const char* p = src; *p != '\0' && j + 1 < dst_size; ++p) {
      if (*p == '\n') {
        // The marker can be cut short when space runs out: "a\nb" into dst_size 4 gives "a</".
        static const char br[] = "</br>";
        for (size_t k = 0; k < sizeof br - 1 && j + 1 < dst_size; ++k) dst[j++] = br[k];
      } else {
        dst[j++] = *p;
      }
    }
  }
  dst[j] = '\0';
}

void ascii12_to_hex6(char* data_out, const char* data_in) {
  if (data_out == nullptr || data_in == nullptr) return;
  for (int i = 0; i < 6; ++i) {
    // Each character minus '0' is masked to four bits: "123456789012" packs to 12 34 56 78 90 12.
    unsigned hi = static_cast<unsigned>(data_in[2 * i] - '0') & 0x0F;
    unsigned lo = static_cast<unsigned>(data_in[2 * i + 1] - '0') & 0x0F;
    data_out[i] = static_cast<char>((hi << 4) | lo);
  }
}

void config_SIM(unsigned char* data_out, const char* data_in, unsigned char byte_start,
                unsigned char len_sim) {
  if (data_out == nullptr || data_in == nullptr) return;
  unsigned char idx = byte_start;
  for (unsigned i = 0; i < len_sim; ++i) data_out[idx++] = static_cast<unsigned char>(data_in[i]);
}

int Hex_To_String(char* data_out, const char* data_in, unsigned short len_in) {
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned i = 0; i < len_in; ++i) {
    unsigned char b = static_cast<unsigned char>(data_in[i]);
    // High nibble first: the byte 0xA5 becomes "A5".
    data_out[2 * i] = hex[b >> 4];
    data_out[2 * i + 1] = hex[b & 0x0F];
  }
  return 2 * len_in;
}

unsigned char convert_dec_to_hex(unsigned char v) {
  // 45 becomes 0x45, and convert_hex_to_dec turns 0x45 back into 45.
  return static_cast<unsigned char>(((v / 10) << 4) | (v % 10));
}

unsigned char convert_hex_to_dec(unsigned char v) {
  return static_cast<unsigned char>((v >> 4) * 10 + (v & 0x0F));
}

uint64_t convert_hexbyte_to_hex(const unsigned char* data_in) {
  uint64_t v = 0;
  // Each byte is shifted in after the one before it, so data_in[0] ends up most significant: 01 02
  // 03 04 05 06 gives 0x010203040506.
  for (int i = 0; i < 6; ++i) v = (v << 8) | data_in[i];
  return v;
}

void get_last_time_of_file(unsigned char* data_out, const char* path) {
  struct stat st;
  struct tm t;
  if (path == nullptr || data_out == nullptr || stat(path, &st) != 0 ||
      gmtime_r(&st.st_mtime, &t) == nullptr) {
    QLOG_RED("Error getting file status\n");
    return;
  }
  // tm_year counts from 1900 and tm_mon from 0, so 2025 becomes 0x25 and January becomes 0x01.
  data_out[0] = convert_dec_to_hex(static_cast<unsigned char>((t.tm_year + 1900 - 2000) % 100));
  data_out[1] = convert_dec_to_hex(static_cast<unsigned char>(t.tm_mon + 1));
  data_out[2] = convert_dec_to_hex(static_cast<unsigned char>(t.tm_mday));
  data_out[3] = convert_dec_to_hex(static_cast<unsigned char>(t.tm_hour));
  data_out[4] = convert_dec_to_hex(static_cast<unsigned char>(t.tm_min));
  data_out[5] = convert_dec_to_hex(static_cast<unsigned char>(t.tm_sec));
}

char replace_bit_in_byte(char byte, char index, char val) {
  unsigned char b = static_cast<unsigned char>(byte);
  b = static_cast<unsigned char>(b & ~(1u << index));
  // Any val other than 1 leaves the bit cleared: 0x0F with index 1 gives 0x0D for val 0 and 0x0F
  // for val 1.
  if (val == 1) b = static_cast<unsigned char>(b | (1u << index));
  return static_cast<char>(b);
}
