// Helpers of the face tests: fixture photographs placed into camera-sized
// scenes, and a simulated face engine brought up under the test root.
#pragma once

#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "algo_fr_sim.h"
#include "identity/face_algo_api.h"
#include "test_paths.h"

inline cv::Mat face_photo(const std::string& name) {
  return cv::imread(std::string(qor_test_fixtures_dir()) + "/faces/" + name, cv::IMREAD_COLOR);
}

// A W x H grey-blue frame with `photo` scaled to `height_frac` of the frame
// height, centred at (cx, cy) as fractions of the frame.
inline cv::Mat face_scene(const cv::Mat& photo, double height_frac = 1.0, double cx = 0.5,
                          double cy = 0.5, int W = 1280, int H = 720) {
  cv::Mat s(H, W, CV_8UC3, cv::Scalar(110, 100, 90));
  const double k = H * height_frac / photo.rows;
  cv::Mat p;
  cv::resize(photo, p, cv::Size(), k, k, cv::INTER_AREA);
  const int x = static_cast<int>(cx * W) - p.cols / 2, y = static_cast<int>(cy * H) - p.rows / 2;
  cv::Rect dst(x, y, p.cols, p.rows);
  cv::Rect clip = dst & cv::Rect(0, 0, W, H);
  p(cv::Rect(clip.x - x, clip.y - y, clip.width, clip.height)).copyTo(s(clip));
  return s;
}

// Two photos side by side in one frame.
inline cv::Mat face_pair_scene(const cv::Mat& left, const cv::Mat& right, int W = 1280,
                               int H = 720) {
  cv::Mat s = face_scene(left, 0.9, 0.27, 0.5, W, H);
  cv::Mat r = face_scene(right, 0.9, 0.73, 0.5, W, H);
  r(cv::Rect(W / 2, 0, W / 2, H)).copyTo(s(cv::Rect(W / 2, 0, W / 2, H)));
  return s;
}

// A frame without a face: smooth gradients.
inline cv::Mat faceless_scene(int W = 1280, int H = 720) {
  cv::Mat s(H, W, CV_8UC3);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      s.at<cv::Vec3b>(y, x) =
          cv::Vec3b(static_cast<uchar>(x * 255 / W), static_cast<uchar>(y * 255 / H), 128);
  return s;
}

// The frame as it comes out of a JPEG encoder.
inline cv::Mat through_jpeg(const cv::Mat& img, int quality = 80) {
  std::vector<uchar> buf;
  cv::imencode(".jpg", img, buf, {cv::IMWRITE_JPEG_QUALITY, quality});
  return cv::imdecode(buf, cv::IMREAD_COLOR);
}

inline void save_jpeg(const cv::Mat& img, const std::string& path) {
  cv::imwrite(path, img, {cv::IMWRITE_JPEG_QUALITY, 90});
}

// Fresh engine state with the model files installed under the current root.
inline int face_engine_up() {
  face_recog_deinit();
  algo_fr_sim_reset();
  if (algo_fr_sim_install_models() != 0) return -1;
  return fr_platform_init();
}
