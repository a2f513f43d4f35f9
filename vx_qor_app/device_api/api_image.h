// The image reply: a stored JPEG scaled to the size the display unit asks for.
#pragma once

#include "device_api/api_reply.h"

// The largest picture decoded here (4K UHD): far above what the display shows,
// and bounded in memory however small the file that claims it.
#define API_IMAGE_MAX_PIXELS (3840LL * 2160LL)

enum api_image_result {
  API_IMAGE_SENT = 0,         // /tmp/resize.jpg sent as a file reply
  API_IMAGE_BAD_SIZE = 1,     // width/height outside 1-1280 x 1-720: status 0 and message
  API_IMAGE_MISSING = 2,      // no such file: status 0 and message
  API_IMAGE_UNREADABLE = 3,   // not decodable: empty body
  API_IMAGE_WRITE_FAILED = 4  // the scaled picture could not be written: empty body
};

// Reads "width" and "height" from the request, decodes `src_path` as stored,
// resizes it to exactly width x height (bilinear), writes "/tmp/resize.jpg" at
// JPEG quality 95 and sends it. Composes the refusals described above.
int api_image_reply(api_request& req, const char* src_path);

// Width and height from the header of a JPEG or PNG file, without decoding it.
// false when the file is neither, or its header is cut or malformed.
bool api_image_header_size(const char* path, int* width, int* height);

// true when the file is a JPEG or PNG whose header gives at most
// API_IMAGE_MAX_PIXELS pixels: only such a file is ever decoded.
bool api_image_size_ok(const char* path);
