/*
 * Reads the width and height of a JPEG or PNG straight from its header, so that only a picture of
 * at most API_IMAGE_MAX_PIXELS is ever handed to OpenCV, and builds the image reply from that
 * check. api_image_reply validates the requested size, checks that the source exists, decodes it
 * only when api_image_size_ok agrees, scales it bilinearly, encodes it as JPEG in memory and sends
 * it from the temporary folder. The header walk reads through read_at and the big-endian helpers.
 */
#include "device_api/api_image.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
// OpenCV's headers use enum arithmetic that C++20 flags.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-enum-enum-conversion"
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#pragma GCC diagnostic pop
#include <string>
#include <vector>

#include "core/file_function.h"
#include "core/mdvr_debug.h"
#include "core/variable_mdvr.h"
#include "qor_root.h"

namespace {

// Seeks to an absolute offset and needs the whole count back, so a cut file fails here instead of
// leaving stale bytes in `out`.
bool read_at(FILE* f, long off, unsigned char* out, size_t n) {
  return std::fseek(f, off, SEEK_SET) == 0 && std::fread(out, 1, n, f) == n;
}

// Two bytes, high first: 0x01 0x40 gives 320.
unsigned be16(const unsigned char* p) {
  return (static_cast<unsigned>(p[0]) << 8) | p[1];
}

uint32_t be32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The first frame header (SOFn) of a JPEG, found by walking the segments.
bool jpeg_size(FILE* f, int* width, int* height) {
  // The caller has already matched the first two bytes, so the walk starts at the first segment
  // marker.
  long off = 2;  // past SOI
  // The cap bounds the walk on a file made of endless small segments.
  for (int segments = 0; segments < 1024; ++segments) {
    unsigned char m[2];
    // Each segment has to start with 0xFF; anything else ends the search.
    if (!read_at(f, off, m, 2) || m[0] != 0xFF) return false;
    // Fill bytes before a marker.
    while (m[1] == 0xFF) {
      ++off;
      if (!read_at(f, off, m, 2)) return false;
    }
    const unsigned marker = m[1];
    // `off` now points at the segment's two-byte length, which counts itself.
    off += 2;
    // These markers stand alone with no length, so the next marker follows at once.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    // Reaching one of these before any frame header means no size can be found.
    if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA) return false;  // no frame before
    unsigned char len[2];
    if (!read_at(f, off, len, 2) || be16(len) < 2) return false;
    // Frame headers are the markers of this range, leaving out three codes of the range that are
    // not frames.
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                     marker != 0xCC;
    if (sof) {
      unsigned char h[7];
      // After the length come one precision byte, then height and width, so at least 8 length
      // bytes are needed: height at h+3, width at h+5.
      if (be16(len) < 8 || !read_at(f, off, h, sizeof h)) return false;
      *height = static_cast<int>(be16(h + 3));
      *width = static_cast<int>(be16(h + 5));
      return *width > 0 && *height > 0;
    }
    // Skips the whole segment: a segment whose length reads 16 puts the next marker 16 bytes on.
    off += static_cast<long>(be16(len));
  }
  return false;
}

}  // namespace

bool api_image_header_size(const char* path, int* width, int* height) {
  if (path == nullptr || width == nullptr || height == nullptr) return false;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  unsigned char head[24];
  bool ok = false;
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (read_at(f, 0, head, 2) && head[0] == 0xFF && head[1] == 0xD8) {
    ok = jpeg_size(f, width, height);
  } else if (read_at(f, 0, head, sizeof head) && std::memcmp(head, kPng, 8) == 0 &&
             std::memcmp(head + 12, "IHDR", 4) == 0) {
    // The first chunk: width and height as 31-bit numbers.
    const uint32_t w = be32(head + 16), h = be32(head + 20);
    // Kept within 31 bits so the casts to int below cannot turn negative; a zero side is refused.
    ok = w > 0 && h > 0 && w <= 0x7FFFFFFF && h <= 0x7FFFFFFF;
    *width = ok ? static_cast<int>(w) : 0;
    *height = ok ? static_cast<int>(h) : 0;
  }
  std::fclose(f);
  return ok;
}

// The product is taken in long long: 3840x2160 passes, while 3841x2160 is over the bound and is
// never decoded.
bool api_image_size_ok(const char* path) {
  int w = 0, h = 0;
  return api_image_header_size(path, &w, &h) &&
         static_cast<long long>(w) * h <= API_IMAGE_MAX_PIXELS;
}

int api_image_reply(api_request& req, const char* src_path) {
  char width[8], height[8];
  api_param(req, "width", width, sizeof width);
  api_param(req, "height", height, sizeof height);
  int w = std::atoi(width);
  int h = std::atoi(height);
  // Non-digit text reads as 0 through atoi and is refused like any size outside 1-1280 x 1-720.
  if (w < 1 || w > 1280 || h < 1 || h > 720) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "Không hỗ trợ độ phân giải %sx%s", width, height);
    api_body_status_message(req, 0, msg);
    QLOG_RED("Không hỗ trợ độ phân giải %sx%s\n", api_log_text(width).c_str(),
             api_log_text(height).c_str());
    return API_IMAGE_BAD_SIZE;
  }

  struct stat st;
  // A null path and a file that stat cannot find both give the "missing" status message.
  if (src_path == nullptr || stat(src_path, &st) != 0) {
    static const char msg[] = "Không tồn tại ảnh này";
    api_body_status_message(req, 0, msg);
    QLOG_RED("%s: %s\n", msg, src_path != nullptr ? src_path : "");
    return API_IMAGE_MISSING;
  }

  const std::string out = qor_path(QOR_TMP_DIR) + "/resize.jpg";
  cv::Mat img;
  try {
    // A picture too large to decode reads as unreadable.
    if (api_image_size_ok(src_path)) img = cv::imread(src_path, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception&) {
    img.release();
  }
  if (img.empty()) {
    QLOG_RED("Không đọc được ảnh: %s\n", src_path);
    return API_IMAGE_UNREADABLE;
  }

  bool written = false;
  try {
    cv::Mat scaled;
    cv::resize(img, scaled, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
    // Encoded here and written through a new temporary file: /tmp is shared,
    // and a link placed at resize.jpg is replaced, never written through.
    std::vector<uchar> jpeg;
    // Success needs both the in-memory JPEG encoding and the file write; the reply below is sent
    // only then.
    written = cv::imencode(".jpg", scaled, jpeg, {cv::IMWRITE_JPEG_QUALITY, 95}) &&
              safe_write_file(out.c_str(), jpeg.data(), jpeg.size(), false) == 0;
  } catch (const cv::Exception&) {
    written = false;
  }
  if (!written) {
    QLOG_RED("Lỗi ghi ảnh resized: %s\n", out.c_str());
    return API_IMAGE_WRITE_FAILED;
  }
  QLOG_GREEN("Resize ảnh thành công: %s -> %s\n", src_path, out.c_str());
  api_reply_file(req, out.c_str());
  return API_IMAGE_SENT;
}
