// Picture sources of the simulated cameras.
//
// Kept cheap: the static part of a picture is made once per size and copied;
// only the moving box or ticker band and the text are drawn per picture, so
// most of each picture stays unchanged and codes into small P frames.
#include "media_sim_scene.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "qor_clock.h"

namespace mi_sim {

// Decodes a video file with GStreamer into I420 pictures of a fixed size, in a
// loop. Decoding runs ahead by at most two pictures.
class VideoFileReader {
 public:
  // Builds the chain filesrc, decodebin, videoconvert, videoscale, capsfilter, appsink. decodebin
  // creates its output pad only once it knows the stream type, so that pad is linked later in
  // on_pad.
  VideoFileReader(const std::string& path, int w, int h) : w_(w), h_(h) {
    gst_init(nullptr, nullptr);
    pipeline_ = gst_pipeline_new(nullptr);
    GstElement* src = gst_element_factory_make("filesrc", nullptr);
    GstElement* dec = gst_element_factory_make("decodebin", nullptr);
    convert_ = gst_element_factory_make("videoconvert", nullptr);
    GstElement* scale = gst_element_factory_make("videoscale", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    sink_ = gst_element_factory_make("appsink", nullptr);
    // If any element can't be made, the reader is marked failed and the pipeline is never started.
    if (pipeline_ == nullptr || src == nullptr || dec == nullptr || convert_ == nullptr ||
        scale == nullptr || filter == nullptr || sink_ == nullptr) {
      failed_ = true;
      return;
    }
    g_object_set(src, "location", path.c_str(), nullptr);
    // The caps force I420 at exactly w x h with square pixels, so videoconvert and videoscale do
    // all the format and size work.
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "I420", "width",
                                        G_TYPE_INT, w, "height", G_TYPE_INT, h,
                                        "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr);
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    // With sync off, the sink doesn't pace to the clock. max-buffers 2 without dropping makes the
    // pipeline block once two pictures wait, which bounds how far decoding runs ahead.
    g_object_set(sink_, "sync", FALSE, "max-buffers", 2, "drop", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline_), src, dec, convert_, scale, filter, sink_, nullptr);
    if (!gst_element_link(src, dec) ||
        !gst_element_link_many(convert_, scale, filter, sink_, nullptr)) {
      failed_ = true;
      return;
    }
    g_signal_connect(dec, "pad-added", G_CALLBACK(&VideoFileReader::on_pad), convert_);
    // Takes an extra reference on the sink, which the destructor releases when the reader didn't
    // fail.
    gst_object_ref(sink_);
    // Playing starts asynchronously, so decode errors appear later on the bus, where failed()
    // picks them up.
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }

  ~VideoFileReader() {
    if (pipeline_ != nullptr) {
      // The pipeline is set to NULL before the last unref so its streaming threads stop first.
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
    }
    if (sink_ != nullptr && !failed_) gst_object_unref(sink_);
  }

  // Drains error messages from the bus. Once one is seen, failed_ stays true.
  bool failed() {
    if (failed_ || pipeline_ == nullptr) return true;
    GstBus* bus = gst_element_get_bus(pipeline_);
    while (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      failed_ = true;
      gst_message_unref(m);
    }
    gst_object_unref(bus);
    return failed_;
  }

  // The next picture into `pic` (w x h). False when none is ready yet.
  bool next(Picture& pic) {
    if (failed()) return false;
    // Waits at most 50 ms for a decoded picture.
    GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 50 * GST_MSECOND);
    if (s == nullptr) {
      // At end of stream, a flushing seek to 0 makes the file loop. This call still returns false,
      // and the next picture comes on a later call.
      if (gst_app_sink_is_eos(GST_APP_SINK(sink_)))
        gst_element_seek_simple(
            pipeline_, GST_FORMAT_TIME,
            static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), 0);
      return false;
    }
    bool ok = false;
    GstBuffer* b = gst_sample_get_buffer(s);
    GstMapInfo map;
    if (b != nullptr && gst_buffer_map(b, &map, GST_MAP_READ)) {
      pic.alloc(w_, h_);
      // Copies only when the mapped buffer holds at least one full picture. A shorter buffer makes
      // next() return false.
      if (map.size >= pic.data.size()) {
        std::memcpy(pic.data.data(), map.data, pic.data.size());
        ok = true;
      }
      gst_buffer_unmap(b, &map);
    }
    gst_sample_unref(s);
    return ok;
  }

 private:
  // Links a new decodebin pad to the converter only if the pad carries video and the converter is
  // still unlinked. Audio pads and any further video pads stay unlinked.
  static void on_pad(GstElement*, GstPad* pad, gpointer convert) {
    GstPad* sinkpad = gst_element_get_static_pad(static_cast<GstElement*>(convert), "sink");
    if (!gst_pad_is_linked(sinkpad)) {
      GstCaps* caps = gst_pad_get_current_caps(pad);
      if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
      const gchar* name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
      if (g_str_has_prefix(name, "video/")) gst_pad_link(pad, sinkpad);
      gst_caps_unref(caps);
    }
    gst_object_unref(sinkpad);
  }

  int w_, h_;
  bool failed_ = false;
  GstElement* pipeline_ = nullptr;
  GstElement* convert_ = nullptr;
  GstElement* sink_ = nullptr;
};

namespace {

// Case-insensitive suffix test. The suffix itself must be given in lower case.
bool has_suffix(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
  return true;
}

// The source kind is chosen by file extension alone. Any other non-empty source other than
// "pattern" is tried as a video.
bool is_image(const std::string& s) {
  for (const char* ext : {".jpg", ".jpeg", ".png", ".bmp", ".pgm", ".ppm", ".webp"})
    if (has_suffix(s, ext)) return true;
  return false;
}

// Copies a w x h I420 picture into `pic`, resized.
void resize_i420(const Picture& src, Picture& dst, int w, int h) {
  dst.alloc(w, h);
  // The const_cast is there because cv::Mat takes a non-const pointer. The source planes are only
  // read.
  Picture& s = const_cast<Picture&>(src);
  cv::Mat sy(s.h, s.w, CV_8UC1, s.y()), su(s.h / 2, s.w / 2, CV_8UC1, s.u()),
      sv(s.h / 2, s.w / 2, CV_8UC1, s.v());
  cv::Mat dy(h, w, CV_8UC1, dst.y()), du(h / 2, w / 2, CV_8UC1, dst.u()),
      dv(h / 2, w / 2, CV_8UC1, dst.v());
  cv::resize(sy, dy, dy.size(), 0, 0, cv::INTER_AREA);
  cv::resize(su, du, du.size(), 0, 0, cv::INTER_AREA);
  cv::resize(sv, dv, dv.size(), 0, 0, cv::INTER_AREA);
}

// Clips to the picture and snaps each edge down to an even coordinate, so the fill lines up with
// 2x2 chroma blocks. With cell > 0, luma is a checkerboard of yv and 255 - yv in cell-sized
// squares. With cell 0, luma is flat yv.
void fill_rect(Picture& p, int x0, int y0, int x1, int y1, int yv, int uv, int vv, int cell) {
  x0 = std::max(0, x0) & ~1;
  y0 = std::max(0, y0) & ~1;
  x1 = std::min(p.w, x1) & ~1;
  y1 = std::min(p.h, y1) & ~1;
  for (int y = y0; y < y1; ++y) {
    uint8_t* row = p.y() + static_cast<size_t>(y) * p.w;
    for (int x = x0; x < x1; ++x) {
      bool on = cell > 0 && (((x - x0) / cell + (y - y0) / cell) & 1) != 0;
      row[x] = static_cast<uint8_t>(on ? 255 - yv : yv);
    }
  }
  for (int y = y0 / 2; y < y1 / 2; ++y) {
    std::memset(p.u() + static_cast<size_t>(y) * (p.w / 2) + x0 / 2, uv, (x1 - x0) / 2);
    std::memset(p.v() + static_cast<size_t>(y) * (p.w / 2) + x0 / 2, vv, (x1 - x0) / 2);
  }
}

}  // namespace

Scene::Scene(int pad, const std::string& source, int sensor_w, int sensor_h)
    : pad_(pad), source_(source), sensor_w_(sensor_w), sensor_h_(sensor_h) {
  // An empty or "pattern" source leaves kind_ at its default and opens nothing.
  if (source.empty() || source == "pattern") return;
  if (is_image(source)) {
    // The image is read here only to test that it loads. background() reads it again for each new
    // size.
    cv::Mat m = cv::imread(source, cv::IMREAD_COLOR);
    if (!m.empty()) {
      kind_ = Kind::image;
      return;
    }
    std::printf("[sim] camera %d: cannot read image %s, using the pattern\n", pad, source.c_str());
    return;
  }
  // The width is rounded down to a multiple of 8 and the height to an even number, e.g. 1926x1081
  // becomes 1920x1080.
  video_ = std::make_unique<VideoFileReader>(source, sensor_w_ & ~7, sensor_h_ & ~1);
  // Right after start this catches only errors already on the bus. Later failures are caught in
  // tick().
  if (video_->failed()) {
    std::printf("[sim] camera %d: cannot play %s, using the pattern\n", pad, source.c_str());
    video_.reset();
    return;
  }
  kind_ = Kind::video;
}

Scene::~Scene() = default;

// Call once per picture, before render(). t, in seconds, drives the moving box, and frame_no_
// drives the ticker's scroll.
void Scene::tick(double t) {
  t_ = t;
  ++frame_no_;
  if (kind_ == Kind::video && video_ != nullptr) {
    if (video_->failed()) {
      std::printf("[sim] camera %d: %s stopped playing, using the pattern\n", pad_,
                  source_.c_str());
      kind_ = Kind::pattern;
      video_.reset();
      return;
    }
    Picture p;
    // When no new frame is ready, the previous one is kept, so render() shows it again.
    if (video_->next(p)) {
      video_frame_ = std::move(p);
      have_video_frame_ = true;
    }
  }
}

// Each size's background is built once and cached in backgrounds_. Later calls return the cached
// picture.
const Picture& Scene::background(int w, int h) {
  auto key = std::make_pair(w, h);
  auto it = backgrounds_.find(key);
  if (it != backgrounds_.end()) return it->second;
  Picture& p = backgrounds_[key];
  if (kind_ == Kind::image) {
    // Letterboxed, as a lens would show it: a photo of another shape keeps its
    // proportions (a stretched face is no longer found by the detector).
    cv::Mat m = cv::imread(source_, cv::IMREAD_COLOR), r, yuv;
    cv::Mat canvas(h, w, CV_8UC3, cv::Scalar(0, 0, 0));
    // k fits the whole image inside w x h. Example: a 1000x500 image in 640x480 gives k =
    // min(0.64, 0.96) = 0.64, so it becomes 640x320 at y offset 80 with black bars above and
    // below.
    double k = std::min(static_cast<double>(w) / m.cols, static_cast<double>(h) / m.rows);
    int rw = std::clamp(static_cast<int>(std::lround(m.cols * k)), 1, w);
    int rh = std::clamp(static_cast<int>(std::lround(m.rows * k)), 1, h);
    cv::resize(m, r, cv::Size(rw, rh), 0, 0, cv::INTER_AREA);
    r.copyTo(canvas(cv::Rect((w - rw) / 2, (h - rh) / 2, rw, rh)));
    cv::cvtColor(canvas, yuv, cv::COLOR_BGR2YUV_I420);
    p.alloc(w, h);
    std::memcpy(p.data.data(), yuv.data, p.data.size());
    return p;
  }
  // Pattern: a soft diagonal ramp with a faint grid, tinted per camera.
  p.alloc(w, h);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = p.y() + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      // Luma ramps from 50 at the top left to just under 170 at the bottom right. Grid lines every
      // w/8 columns and h/6 rows are 30 brighter, and the guards keep the modulo divisor at least
      // 1.
      int v = 50 + x * 70 / w + y * 50 / h;
      if (x % (w / 8 > 0 ? w / 8 : 1) == 0 || y % (h / 6 > 0 ? h / 6 : 1) == 0) v += 30;
      row[x] = static_cast<uint8_t>(v);
    }
  }
  // Cameras 0 and 1 get opposite tints, and any other camera gets neutral chroma of 128.
  int u = pad_ == 0 ? 150 : (pad_ == 1 ? 108 : 128);
  int v = pad_ == 0 ? 112 : (pad_ == 1 ? 148 : 128);
  std::memset(p.u(), u, static_cast<size_t>(w / 2) * (h / 2));
  std::memset(p.v(), v, static_cast<size_t>(w / 2) * (h / 2));
  return p;
}

Scene::Rect Scene::draw_motion(Picture& p) {
  // A textured box sweeping left and right every 4 s.
  int bw = (p.w / 8) & ~1, bh = (p.h / 4) & ~1;
  // phase repeats every 4 s, and tri goes 0 to 1 and back, so the box crosses the picture and
  // returns. Example: t = 1 s gives phase 0.25 and tri 0.5, which puts the box mid-way.
  double phase = std::fmod(t_ / 4.0, 1.0);
  double tri = phase < 0.5 ? phase * 2 : 2 - phase * 2;
  int x = static_cast<int>(tri * (p.w - bw)) & ~1;
  // The box's vertical position wobbles by up to h/12 around the centre. Both coordinates are kept
  // even for the chroma planes.
  int y = (p.h / 2 - bh / 2 + static_cast<int>(std::sin(t_ * 1.3) * p.h / 12)) & ~1;
  // The returned box becomes a dirty rect, which render() restores from the background before the
  // next picture.
  fill_rect(p, x, y, x + bw, y + bh, 40, 90, 190, std::max(4, p.w / 80));
  return Rect{x, y, x + bw, y + bh};
}

Scene::Rect Scene::draw_ticker(Picture& p) {
  // A scrolling band along the bottom edge keeps still scenes alive.
  int bh = std::max(8, (p.h / 24) & ~1);
  // Cells are at least 4 px. shift grows half a cell per picture and wraps every two cells, so the
  // checkerboard seems to scroll. Example: with cell 20, shift runs 0, 10, 20, 30, 0.
  int cell = std::max(4, p.w / 64);
  int shift = static_cast<int>(frame_no_ * cell / 2) % (2 * cell);
  // The band starts on an even row so the area restored later lines up with the chroma rows.
  int y0 = (p.h - bh) & ~1;
  for (int y = y0; y < p.h; ++y) {
    uint8_t* row = p.y() + static_cast<size_t>(y) * p.w;
    for (int x = 0; x < p.w; ++x)
      row[x] = (((x + shift) / cell + (y - y0) / cell) & 1) != 0 ? 200 : 30;
  }
  return Rect{0, y0, p.w, p.h};
}

Scene::Rect Scene::draw_noise(Picture& p) {
  // Sensor noise along the bottom band: a still picture otherwise codes into
  // P frames of a few bytes, which the device takes for a lost camera (a real
  // sensor never gives two equal pictures).
  int bh = std::max(8, (p.h / 24) & ~1);
  int y0 = (p.h - bh) & ~1;
  // A linear congruential step gives each picture a new seed. The xorshift steps below then give
  // every pixel its own value.
  uint32_t s = noise_seed_ = noise_seed_ * 1664525u + 1013904223u;
  for (int y = y0; y < p.h; ++y) {
    uint8_t* row = p.y() + static_cast<size_t>(y) * p.w;
    for (int x = 0; x < p.w; ++x) {
      s ^= s << 13;
      s ^= s >> 17;
      s ^= s << 5;
      // s % 49 - 24 adds an offset from -24 to +24, clamped to the byte range.
      row[x] = static_cast<uint8_t>(std::clamp(row[x] + static_cast<int>(s % 49) - 24, 0, 255));
    }
  }
  return Rect{0, y0, p.w, p.h};
}

Scene::Rect Scene::draw_stamp(Picture& p, const std::string& clock) {
  cv::Mat y(p.h, p.w, CV_8UC1, p.y());
  // The text scales with picture height against 720 rows. At 360 rows, scale is 0.5, thickness 1
  // and line height 20.
  double scale = p.h / 720.0;
  int thick = std::max(1, static_cast<int>(std::lround(2 * scale)));
  char text[64];
  std::snprintf(text, sizeof text, "CAM %d", pad_);
  int line = std::max(12, static_cast<int>(40 * scale));
  // Drawn on luma only, so the text keeps the chroma of what lies beneath it.
  cv::putText(y, text, cv::Point(line / 2, line), cv::FONT_HERSHEY_SIMPLEX, scale, cv::Scalar(235),
              thick);
  cv::putText(y, clock, cv::Point(line / 2, 2 * line + line / 4), cv::FONT_HERSHEY_SIMPLEX, scale,
              cv::Scalar(235), thick);
  // The rect spans the full width and three line heights, so restoring it erases both strings.
  return Rect{0, 0, p.w, std::min(p.h, 3 * line)};
}

// Copies a rect of the background back over the canvas. x edges are snapped even and chroma uses
// half coordinates. bg must be the same size as the canvas.
void Scene::restore(Canvas& c, const Rect& in, const Picture& bg) {
  const int w = c.pic.w, h = c.pic.h;
  Rect r{std::clamp(in.x0, 0, w) & ~1, std::clamp(in.y0, 0, h) & ~1, std::clamp(in.x1, 0, w) & ~1,
         std::clamp(in.y1, 0, h)};
  for (int y = r.y0; y < r.y1; ++y)
    std::memcpy(c.pic.y() + static_cast<size_t>(y) * w + r.x0,
                bg.y() + static_cast<size_t>(y) * w + r.x0, static_cast<size_t>(r.x1 - r.x0));
  for (int y = r.y0 / 2; y < r.y1 / 2; ++y) {
    size_t off = static_cast<size_t>(y) * (w / 2) + r.x0 / 2;
    size_t n = static_cast<size_t>(r.x1 - r.x0) / 2;
    std::memcpy(c.pic.u() + off, bg.u() + off, n);
    std::memcpy(c.pic.v() + off, bg.v() + off, n);
  }
}

// canvases_ keeps the previous picture and its dirty rects for each size, so only the changed
// areas are redrawn.
const Picture& Scene::render(int w, int h) {
  Canvas& c = canvases_[std::make_pair(w, h)];
  bool whole = true;  // the picture was replaced as a whole
  if (kind_ == Kind::video && have_video_frame_) {
    if (video_frame_.w == w && video_frame_.h == h)
      c.pic = video_frame_;
    else
      resize_i420(video_frame_, c.pic, w, h);
  } else {
    const Picture& bg = background(w, h);
    // The background is copied whole when the size changed or no dirty rects are recorded, as on
    // the first picture of a size.
    if (c.pic.w != w || c.pic.h != h || c.dirty.empty()) {
      c.pic = bg;
    } else {
      // Restore only what the last picture drew over.
      for (const Rect& r : c.dirty) restore(c, r, bg);
      whole = false;
    }
  }
  c.dirty.clear();
  // The pattern draws the moving box. Images and video draw the ticker band instead.
  if (kind_ == Kind::pattern)
    c.dirty.push_back(draw_motion(c.pic));
  else
    c.dirty.push_back(draw_ticker(c.pic));
  // The noise stays inside the ticker's rect, so restoring that rect also removes it.
  if (kind_ == Kind::image) draw_noise(c.pic);  // inside the ticker's band
  // The clock text changes once a second: redraw it only then.
  time_t now = qor_time_now();
  struct tm tmv;
  // The clock is formatted in UTC, to the second.
  gmtime_r(&now, &tmv);
  char clock[32];
  std::strftime(clock, sizeof clock, "%Y-%m-%d %H:%M:%S", &tmv);
  // The stamp is redrawn when the picture was copied whole or the second changed. Otherwise the
  // previous stamp is still in the picture.
  if (whole || c.stamp != clock) {
    // The old text is erased first, so the new digits aren't drawn over the old ones.
    if (!whole) restore(c, c.stamp_rect, background(w, h));
    c.stamp_rect = draw_stamp(c.pic, clock);
    c.stamp = clock;
  }
  // Each video frame replaces the whole picture, so no dirty rects need to be kept.
  if (kind_ == Kind::video) c.dirty.clear();  // the next picture is copied whole
  return c.pic;
}

}  // namespace mi_sim
