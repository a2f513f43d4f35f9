// The image reply: a stored JPEG scaled to the size the display unit asks for.
#pragma once

#include "device_api/api_reply.h"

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
