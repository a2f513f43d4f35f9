#include "device_api/api_image.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
// OpenCV's headers use enum arithmetic that C++20 flags.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-enum-enum-conversion"
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#pragma GCC diagnostic pop
#include <string>
#include <vector>

#include "core/mdvr_debug.h"
#include "core/variable_mdvr.h"
#include "qor_root.h"

int api_image_reply(api_request& req, const char* src_path) {
  char width[8], height[8];
  api_param(req, "width", width, sizeof width);
  api_param(req, "height", height, sizeof height);
  int w = std::atoi(width);
  int h = std::atoi(height);
  if (w < 1 || w > 1280 || h < 1 || h > 720) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "Không hỗ trợ độ phân giải %sx%s", width, height);
    api_body_status_message(req, 0, msg);
    QLOG_RED("%s\n", msg);
    return API_IMAGE_BAD_SIZE;
  }

  struct stat st;
  if (src_path == nullptr || stat(src_path, &st) != 0) {
    static const char msg[] = "Không tồn tại ảnh này";
    api_body_status_message(req, 0, msg);
    QLOG_RED("%s: %s\n", msg, src_path != nullptr ? src_path : "");
    return API_IMAGE_MISSING;
  }

  const std::string out = qor_path(QOR_TMP_DIR) + "/resize.jpg";
  cv::Mat img;
  try {
    img = cv::imread(src_path, cv::IMREAD_UNCHANGED);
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
    written = cv::imwrite(out, scaled, {cv::IMWRITE_JPEG_QUALITY, 95});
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
