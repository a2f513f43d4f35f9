// Simulated face engine: OpenCV in place of the neural unit.
//
//   detection  Haar cascade (named by the detection model file) on the Y plane of
//              the 480 x 288 NV12 copy; boxes scaled to the full frame, five
//              landmarks placed at fixed proportions of the box;
//   alignment  similarity transform of the eye landmarks onto the usual 112 x 112
//              template, full BGRA frame in, 112 x 112 BGRA out;
//   feature    uniform LBP(8,1) histograms of the aligned grey face over an 8 x 8
//              grid, 8 bins a cell (512 values), square-rooted, centred and scaled
//              to int16;
//   similarity the cosine of two features, stretched so that unrelated faces fall
//              near 0 and the same face near 1, clamped to 0..1.
// Everything is deterministic: the same picture gives the same boxes and feature.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "algo_fr.h"
#include "algo_fr_sim.h"
#include "qor_root.h"

namespace {

constexpr int kDetW = 480;
constexpr int kDetH = 288;
constexpr int kGrid = 8;
constexpr int kBins = 8;
static_assert(kGrid * kGrid * kBins == ALGO_FR_FEATURE_LEN, "feature layout");
// Cosine of two features of different people lies mostly below this value.
constexpr double kCosFloor = 0.85;

struct handle_state {
  cv::CascadeClassifier cascade;
  AlgoFrFilterParam_t filter{};
  std::vector<DetectBox_t> boxes;
  std::mutex m;
};

std::mutex g_m;
bool g_init = false;
std::string g_cascade_path;
std::map<int64_t, std::shared_ptr<handle_state>> g_handles;
int64_t g_next_handle = 1;

AlgoFrFilterParam_t default_filter() {
  AlgoFrFilterParam_t f{};
  f.box_min_size = 20;
  f.filter_angle_ratio = 0.1f;
  f.eye_distance = 10.0f;
  f.det_thredhold = 0.35f;
  f.attr_thredhold = 0.3f;
  f.motion_sensitive = 0.0f;
  return f;
}

std::shared_ptr<handle_state> find_handle(int64_t h) {
  std::lock_guard<std::mutex> g(g_m);
  auto it = g_handles.find(h);
  return it == g_handles.end() ? nullptr : it->second;
}

// Reads at most 4 KiB of a model descriptor; "" when it cannot be read.
std::string read_small(const char* path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::string s(4096, '\0');
  f.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(f.gcount()));
  return s;
}

bool model_ok(const char* path, const char* kind) {
  if (path == nullptr || path[0] == '\0') return false;
  std::string want = std::string("QOR-SIM-FR ") + kind;
  return read_small(path).compare(0, want.size(), want) == 0;
}

// The cascade named on the "cascade <path>" line of the detection model.
std::string cascade_of(const char* det_model) {
  std::string s = read_small(det_model);
  size_t p = s.find("\ncascade ");
  if (p == std::string::npos) return "";
  p += 9;
  size_t e = s.find_first_of("\r\n", p);
  return s.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

// Uniform LBP(8,1) code -> one of 8 bins: the number of set bits of uniform
// patterns (0..8 folded into 0..6) and one bin for the non-uniform ones.
const std::array<uint8_t, 256>& lbp_bins() {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
      int transitions = 0;
      for (int b = 0; b < 8; ++b) transitions += ((c >> b) & 1) != ((c >> ((b + 1) % 8)) & 1);
      int ones = __builtin_popcount(static_cast<unsigned>(c));
      if (transitions > 2)
        t[c] = 7;
      else
        t[c] = static_cast<uint8_t>(ones <= 1 ? 0 : (ones >= 7 ? 6 : ones - 1));
    }
    return t;
  }();
  return table;
}

}  // namespace

// ---- simulation controls ---------------------------------------------------------

int algo_fr_sim_install_models() {
  std::string fw_dir = qor_path("/config/dla");
  std::string model_dir = qor_path("/customer/Desktop/fr/models");
  for (const std::string& d :
       {qor_path("/config"), fw_dir, qor_path("/customer"), qor_path("/customer/Desktop"),
        qor_path("/customer/Desktop/fr"), model_dir})
    mkdir(d.c_str(), 0755);
  struct item {
    std::string path;
    std::string text;
  };
  const item items[] = {
      {fw_dir + "/ipu_firmware.bin", "QOR-SIM-FR ipu\n"},
      {model_dir + "/fr_det_y24.img",
       std::string("QOR-SIM-FR det\ncascade ") + ALGO_FR_SIM_CASCADE + "\n"},
      {model_dir + "/fr_feature_am.img", "QOR-SIM-FR feature\n"},
      {model_dir + "/fr_cos256.img", "QOR-SIM-FR cos\n"},
      {model_dir + "/far103_224y.img", "QOR-SIM-FR attr\n"},
      {model_dir + "/fr_angle_y66.img", "QOR-SIM-FR quality\n"},
  };
  for (const item& it : items) {
    FILE* f = std::fopen(it.path.c_str(), "w");
    if (f == nullptr) return -1;
    bool ok = std::fwrite(it.text.data(), 1, it.text.size(), f) == it.text.size();
    if (std::fclose(f) != 0 || !ok) return -1;
  }
  return 0;
}

void algo_fr_sim_reset() {
  std::lock_guard<std::mutex> g(g_m);
  g_init = false;
  g_cascade_path.clear();
  g_handles.clear();
}

int algo_fr_sim_handle_count() {
  std::lock_guard<std::mutex> g(g_m);
  return static_cast<int>(g_handles.size());
}

// ---- engine --------------------------------------------------------------------

// The engine stands in for a neural unit beside the CPU: keep OpenCV's own
// worker pool out of it, so recognition never competes with the simulated
// cameras for the cores and each call runs on its caller's thread.
static void single_threaded_opencv() {
  static std::once_flag once;
  std::call_once(once, [] { cv::setNumThreads(1); });
}

int ALGO_FR_Init(InitFrParam_t param) {
  single_threaded_opencv();
  // The records come from the caller: make sure every path is terminated.
  for (char* p :
       {param.ipu_firware_bin, param.det_model_path, param.feature_model_path, param.cos_model_path,
        param.attr_model_path, param.emo_model_path, param.quanlity_model_path})
    p[ALGO_FR_PATH_LEN - 1] = '\0';
  if (!model_ok(param.ipu_firware_bin, "ipu") || !model_ok(param.det_model_path, "det") ||
      !model_ok(param.feature_model_path, "feature") || !model_ok(param.cos_model_path, "cos") ||
      !model_ok(param.attr_model_path, "attr") || !model_ok(param.quanlity_model_path, "quality"))
    return ALGO_FR_ERR_MODEL;
  std::string cascade = cascade_of(param.det_model_path);
  cv::CascadeClassifier probe;
  if (cascade.empty() || !probe.load(cascade)) return ALGO_FR_ERR_MODEL;
  std::lock_guard<std::mutex> g(g_m);
  g_cascade_path = cascade;
  g_init = true;
  return 0;
}

int ALGO_FR_CreateHandle(int64_t* handle) {
  single_threaded_opencv();
  if (handle == nullptr) return ALGO_FR_ERR_PARAM;
  std::string cascade;
  {
    std::lock_guard<std::mutex> g(g_m);
    if (!g_init) return ALGO_FR_ERR_NOT_INIT;
    cascade = g_cascade_path;
  }
  auto h = std::make_shared<handle_state>();
  if (!h->cascade.load(cascade)) return ALGO_FR_ERR_MODEL;
  h->filter = default_filter();
  std::lock_guard<std::mutex> g(g_m);
  *handle = g_next_handle++;
  g_handles[*handle] = h;
  return 0;
}

int ALGO_FR_HandleResetParam(int64_t handle, AlgoFrFilterParam_t param) {
  auto h = find_handle(handle);
  if (!h) return ALGO_FR_ERR_HANDLE;
  std::lock_guard<std::mutex> g(h->m);
  h->filter = param;
  return 0;
}

int ALGO_FR_ReleaseHandle(int64_t handle) {
  std::lock_guard<std::mutex> g(g_m);
  return g_handles.erase(handle) == 1 ? 0 : ALGO_FR_ERR_HANDLE;
}

int ALGO_FR_Detect(int64_t handle, AlgoFrInputInfo_t* input, int width, int height,
                   ParamDet_t /*param*/, DetectBox_t** boxes, int* count) {
  if (input == nullptr || boxes == nullptr || count == nullptr ||
      input->pt_tensor_data == nullptr ||
      input->bufsize < static_cast<uint32_t>(kDetW * kDetH * 3 / 2) || width <= 0 || height <= 0)
    return ALGO_FR_ERR_PARAM;
  auto h = find_handle(handle);
  if (!h) return ALGO_FR_ERR_HANDLE;
  std::lock_guard<std::mutex> g(h->m);
  // The copy is squeezed to 480 x 288 whatever the frame's shape: give it back
  // the frame's proportions before the cascade looks at it.
  cv::Mat y(kDetH, kDetW, CV_8UC1, input->pt_tensor_data);
  const int det_h = std::clamp(
      static_cast<int>(std::lround(static_cast<double>(kDetW) * height / width)), 64, 4 * kDetW);
  cv::Mat shaped, eq;
  cv::resize(y, shaped, cv::Size(kDetW, det_h), 0, 0, cv::INTER_LINEAR);
  cv::equalizeHist(shaped, eq);
  std::vector<cv::Rect> found;
  int min_side = std::max(16, std::min(h->filter.box_min_size, det_h / 2));
  h->cascade.detectMultiScale(eq, found, 1.1, 4, 0, cv::Size(min_side, min_side));
  // Largest first, then top-left first, so the order never depends on the scan.
  std::sort(found.begin(), found.end(), [](const cv::Rect& a, const cv::Rect& b) {
    if (a.area() != b.area()) return a.area() > b.area();
    return a.y != b.y ? a.y < b.y : a.x < b.x;
  });
  const float sx = static_cast<float>(width) / kDetW;
  const float sy = static_cast<float>(height) / det_h;
  h->boxes.clear();
  for (size_t i = 0; i < found.size(); ++i) {
    const cv::Rect& r = found[i];
    DetectBox_t b{};
    b.x1 = r.x * sx;
    b.y1 = r.y * sy;
    b.x2 = (r.x + r.width) * sx;
    b.y2 = (r.y + r.height) * sy;
    b.score = 0.99f;
    const float w = b.x2 - b.x1, hh = b.y2 - b.y1;
    const float lm[5][2] = {
        {0.30f, 0.38f}, {0.70f, 0.38f}, {0.50f, 0.58f}, {0.35f, 0.78f}, {0.65f, 0.78f}};
    for (int k = 0; k < 5; ++k) b.landmark[k] = {b.x1 + lm[k][0] * w, b.y1 + lm[k][1] * hh};
    b.face_id = static_cast<int32_t>(i);
    b.befiltered = (b.landmark[1].x - b.landmark[0].x) < h->filter.eye_distance ? 1 : 0;
    b.move = 0.0f;
    h->boxes.push_back(b);
  }
  *boxes = h->boxes.empty() ? nullptr : h->boxes.data();
  *count = static_cast<int>(h->boxes.size());
  return 0;
}

int ALGO_FR_FaceQuanlity(int64_t handle, AlgoFrInputInfo_t* input, DetectBox_t /*box*/,
                         AlgoFaceQuanlityParam_t /*param*/, FaceQuanlityAngle_t* out) {
  if (input == nullptr || out == nullptr || input->pt_tensor_data == nullptr ||
      input->bufsize < 64 * 64 * 3 / 2)
    return ALGO_FR_ERR_PARAM;
  if (!find_handle(handle)) return ALGO_FR_ERR_HANDLE;
  // Sharpness of the crop stands in for the quality; the angles are not estimated.
  cv::Mat y(64, 64, CV_8UC1, input->pt_tensor_data);
  cv::Mat lap;
  cv::Laplacian(y, lap, CV_32F);
  cv::Scalar mean, dev;
  cv::meanStdDev(lap, mean, dev);
  out->pitch = out->yaw = out->roll = 0.0f;
  out->quanlity = static_cast<float>(std::min(1.0, dev[0] / 64.0));
  return 0;
}

int ALGO_FR_Align(uint8_t* bgra, int width, int height, DetectBox_t box, uint8_t* out) {
  if (bgra == nullptr || out == nullptr || width <= 0 || height <= 0) return ALGO_FR_ERR_PARAM;
  const float lx = box.landmark[0].x, ly = box.landmark[0].y;
  const float rx = box.landmark[1].x, ry = box.landmark[1].y;
  const double dx = rx - lx, dy = ry - ly;
  const double dist = std::sqrt(dx * dx + dy * dy);
  if (!(dist > 1.0)) return ALGO_FR_ERR_PARAM;
  // Template eye positions of the 112 x 112 aligned face.
  const double tlx = 38.2946, tly = 51.6963, trx = 73.5318, try_ = 51.5014;
  const double tdx = trx - tlx, tdy = try_ - tly;
  const double scale = std::sqrt(tdx * tdx + tdy * tdy) / dist;
  const double angle = std::atan2(tdy, tdx) - std::atan2(dy, dx);
  const double a = scale * std::cos(angle), b = scale * std::sin(angle);
  cv::Mat m = (cv::Mat_<double>(2, 3) << a, -b, 0, b, a, 0);
  m.at<double>(0, 2) = tlx - (a * lx - b * ly);
  m.at<double>(1, 2) = tly - (b * lx + a * ly);
  cv::Mat src(height, width, CV_8UC4, bgra);
  cv::Mat dst(ALGO_FR_ALIGN_H, ALGO_FR_ALIGN_W, CV_8UC4, out);
  cv::warpAffine(src, dst, m, dst.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  return 0;
}

int ALGO_FR_FeatureExtract(int64_t handle, uint8_t* aligned, int16_t* feature) {
  if (aligned == nullptr || feature == nullptr) return ALGO_FR_ERR_PARAM;
  if (!find_handle(handle)) return ALGO_FR_ERR_HANDLE;
  cv::Mat face(ALGO_FR_ALIGN_H, ALGO_FR_ALIGN_W, CV_8UC4, aligned);
  cv::Mat grey;
  cv::cvtColor(face, grey, cv::COLOR_BGRA2GRAY);
  cv::equalizeHist(grey, grey);
  cv::GaussianBlur(grey, grey, cv::Size(3, 3), 0);
  const auto& bins = lbp_bins();
  std::vector<double> hist(ALGO_FR_FEATURE_LEN, 0.0);
  const int inner = ALGO_FR_ALIGN_W - 2;  // pixels with all eight neighbours
  for (int y = 1; y < ALGO_FR_ALIGN_H - 1; ++y) {
    const uint8_t* up = grey.ptr<uint8_t>(y - 1);
    const uint8_t* row = grey.ptr<uint8_t>(y);
    const uint8_t* dn = grey.ptr<uint8_t>(y + 1);
    const int gy = (y - 1) * kGrid / inner;
    for (int x = 1; x < ALGO_FR_ALIGN_W - 1; ++x) {
      const uint8_t c = row[x];
      const int code = (up[x - 1] >= c) | (up[x] >= c) << 1 | (up[x + 1] >= c) << 2 |
                       (row[x + 1] >= c) << 3 | (dn[x + 1] >= c) << 4 | (dn[x] >= c) << 5 |
                       (dn[x - 1] >= c) << 6 | (row[x - 1] >= c) << 7;
      const int gx = (x - 1) * kGrid / inner;
      hist[(gy * kGrid + gx) * kBins + bins[code]] += 1.0;
    }
  }
  // Hellinger form, then centred and scaled to unit length.
  double mean = 0.0;
  for (double& v : hist) {
    v = std::sqrt(v);
    mean += v;
  }
  mean /= ALGO_FR_FEATURE_LEN;
  double norm = 0.0;
  for (double& v : hist) {
    v -= mean;
    norm += v * v;
  }
  norm = std::sqrt(norm);
  for (int i = 0; i < ALGO_FR_FEATURE_LEN; ++i) {
    double v = norm > 0.0 ? hist[i] / norm * 16384.0 : 0.0;
    feature[i] = static_cast<int16_t>(std::lround(std::clamp(v, -32767.0, 32767.0)));
  }
  return 0;
}

int ALGO_FR_FeatureCompare(int16_t* feature1, int16_t* feature2, int length, float* similarity) {
  if (feature1 == nullptr || feature2 == nullptr || similarity == nullptr || length <= 0)
    return ALGO_FR_ERR_PARAM;
  double dot = 0.0, n1 = 0.0, n2 = 0.0;
  for (int i = 0; i < length; ++i) {
    dot += static_cast<double>(feature1[i]) * feature2[i];
    n1 += static_cast<double>(feature1[i]) * feature1[i];
    n2 += static_cast<double>(feature2[i]) * feature2[i];
  }
  double cosine = (n1 > 0.0 && n2 > 0.0) ? dot / std::sqrt(n1 * n2) : 0.0;
  double s = (cosine - kCosFloor) / (1.0 - kCosFloor);
  *similarity = static_cast<float>(std::clamp(s, 0.0, 1.0));
  return 0;
}
