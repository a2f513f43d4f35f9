// Picture sources of the simulated cameras: a synthetic moving pattern, a
// still image or a video file, always stamped with the camera number and the
// board's clock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "media_sim_state.h"

namespace mi_sim {

class VideoFileReader;

class Scene {
 public:
  // `source`: "pattern" (or empty), or the path of an image or video file;
  // `sensor_w` x `sensor_h` is the capture size (video files are decoded at it).
  Scene(int pad, const std::string& source, int sensor_w, int sensor_h);
  ~Scene();
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  // Advances to the next picture (time in seconds since the camera started).
  void tick(double t);
  // The current picture at w x h (even sizes); valid until the next call.
  const Picture& render(int w, int h);

 private:
  struct Rect {
    int x0, y0, x1, y1;
  };
  // A picture kept per size: only what was drawn on it last time is restored
  // from the background, so a picture costs little more than its moving parts.
  struct Canvas {
    Picture pic;
    std::vector<Rect> dirty;
    std::string stamp;  // the clock text on it ("" = none yet)
    Rect stamp_rect{0, 0, 0, 0};
  };
  const Picture& background(int w, int h);
  Rect draw_motion(Picture& pic);
  Rect draw_ticker(Picture& pic);
  Rect draw_noise(Picture& pic);
  Rect draw_stamp(Picture& pic, const std::string& clock);
  void restore(Canvas& c, const Rect& r, const Picture& bg);

  std::map<std::pair<int, int>, Canvas> canvases_;

  int pad_;
  enum class Kind { pattern, image, video } kind_ = Kind::pattern;
  std::string source_;
  int sensor_w_, sensor_h_;
  double t_ = 0;
  long frame_no_ = 0;
  uint32_t noise_seed_ = 1;
  std::map<std::pair<int, int>, Picture> backgrounds_;
  std::unique_ptr<VideoFileReader> video_;
  Picture video_frame_;
  bool have_video_frame_ = false;
};

}  // namespace mi_sim
