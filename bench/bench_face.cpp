// Face recognition on the simulated board:
//   BM_FaceRecogRun720p   one face_recog_run on a 1280 x 720 frame with the
//                         student's face (detect, quality, align, feature, match);
//   BM_RecognitionThread  the recognition thread's passes against the simulated
//                         camera (JPEG encoder started, one snapshot, decode,
//                         analysis, encoder stopped, 100 ms pause): frames
//                         analysed per second in the counter "frames_per_s".
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "algo_fr_sim.h"
#include "bench_stats.h"
#include "core/file_function.h"
#include "core/folder_function.h"
#include "core/variable_mdvr.h"
#include "identity/face_algo_api.h"
#include "identity/face_process.h"
#include "identity/face_snapshot.h"
#include "identity/face_register.h"
#include "media/media_bringup.h"
#include "media/pipeline_ini.h"
#include "media/snapshot.h"
#include "media_sim.h"
#include "qor_root.h"

namespace {

// The source tree: this file lies in its bench/ folder.
std::string source_dir() {
  // The QOR_SOURCE_DIR environment variable takes precedence over the source path compiled into
  // the benchmark, so the fixtures can be read from another tree.
  if (const char* env = std::getenv("QOR_SOURCE_DIR")) return env;
  return QOR_BENCH_SOURCE_DIR;
}

// Puts the photo on a flat 1280 x 720 background, scaled to the full 720-pixel height and centred.
// For example, a 512 x 512 photo becomes 720 x 720 and is placed at x = (1280 - 720) / 2 = 280.
cv::Mat scene_of(const std::string& photo_path) {
  cv::Mat photo = cv::imread(photo_path, cv::IMREAD_COLOR);
  cv::Mat s(720, 1280, CV_8UC3, cv::Scalar(110, 100, 90));
  cv::Mat p;
  // Both axes use the same factor, so the photo keeps its aspect ratio.
  cv::resize(photo, p, cv::Size(), 720.0 / photo.rows, 720.0 / photo.rows, cv::INTER_AREA);
  p.copyTo(s(cv::Rect((1280 - p.cols) / 2, 0, p.cols, p.rows)));
  return s;
}

// A fresh root with the engine up and the astronaut registered and loaded.
std::string engine_with_student(const std::string& photo, const cv::Mat& scene) {
  char tmpl[] = "/tmp/qor-bench-face-XXXXXX";
  // The root is set both in the environment and in the process itself, before any folder or model
  // is made under it.
  std::string root = mkdtemp(tmpl);
  setenv("QOR_ROOT", root.c_str(), 1);
  qor_set_root(root.c_str());
  for (const char* d : {"/var", "/tmp", "/customer/Desktop/qor/HV001", "/customer/tmpfs"})
    creat_folder((root + d).c_str());
  algo_fr_sim_install_models();
  fr_platform_init();
  snap_set_ai_sink(snap_ai_handle);
  std::string folder = root + "/customer/Desktop/qor/HV001/";
  // The student's folder gets the whole scene and the original photo before RegisterImage, and
  // registration comes before face_recog_init loads that folder.
  cv::imwrite(folder + "img0.jpg", scene);
  cv::imwrite(folder + "img1.jpg", cv::imread(photo));
  std::string code = "HV001";
  RegisterImage(folder.data(), code.data());
  face_recog_init(folder.data());
  // The recognition threshold is set after the engine is loaded.
  get_device_config.threshRecog.set("30");
  return root;
}

// The console echo of the event log is not what is measured.
struct quiet_stdout {
  // This member is initialised before the constructor body runs, so the real stdout is duplicated
  // before it is pointed at /dev/null.
  int saved = dup(STDOUT_FILENO);
  quiet_stdout() {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    close(devnull);
  }
  ~quiet_stdout() {
    // Output still buffered in stdio is flushed to /dev/null first, so it does not reach the
    // restored console.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
  }
};

}  // namespace

static void BM_FaceRecogRun720p(benchmark::State& state) {
  const std::string photo = source_dir() + "/tests/fixtures/faces/astronaut.jpg";
  const cv::Mat frame = scene_of(photo);
  std::string root = engine_with_student(photo, frame);
  int recognised = 0, runs = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // Only a return value of 3 counts as recognised. For example, 27 hits in 30 runs gives a
    // recognised_ratio of 0.9.
    recognised += face_recog_run(frame) == 3;
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    ++runs;
  }
  bench_report(state, "face_recog_run", ms, "ms");
  state.counters["recognised_ratio"] = runs > 0 ? static_cast<double>(recognised) / runs : 0.0;
  face_recog_deinit();
  remove_path(root.c_str());
}
BENCHMARK(BM_FaceRecogRun720p)->Unit(benchmark::kMillisecond);

static void BM_RecognitionThread(benchmark::State& state) {
  const std::string photo = source_dir() + "/tests/fixtures/faces/astronaut.jpg";
  const cv::Mat frame = scene_of(photo);
  mi_sim_reset();  // before the engine takes its media memory
  std::string root = engine_with_student(photo, frame);
  // The simulated camera shows the student.
  const std::string scene_path = root + "/scene.jpg";
  cv::imwrite(scene_path, frame);
  // Copies the two channel ini files from sim/bt656_ini into the root, where ST_ParserIni reads
  // them below.
  creat_folder((root + "/customer/Desktop/bt656_ini").c_str());
  for (int ch = 0; ch < 2; ++ch) {
    std::string name = "/bt656_ini/qor_ch" + std::to_string(ch) + ".ini";
    copy_file_preserve((source_dir() + "/sim" + name).c_str(),
                       (root + "/customer/Desktop" + name).c_str());
  }
  mi_sim_set_camera_source(0, scene_path.c_str());
  // The pipeline is built in this order: records reset, parameters initialised, both channel files
  // parsed, then the base modules started.
  ST_ResetPipelineRecords();
  ST_InitParam();
  for (int ch = 0; ch < 2; ++ch)
    ST_ParserIni(
        (root + "/customer/Desktop/bt656_ini/qor_ch" + std::to_string(ch) + ".ini").c_str());
  ST_BaseModuleInit();
  // The engine and camera flags are set directly before the passes run.
  info_fr.fr_platform.status = 3;
  info_fr.fr_recog.status = 1;
  data_config.feature_info.camera_channel_use = 1;
  img_common_type[0].mi_mainstream_venc_query_status = 1;
  http_info.auth_status.check_auth_success_cnt = 0;

  face_recog_thread_state st;
  double frames = 0, seconds = 0;
  std::vector<double> pass_ms;
  {
    // stdout goes back to the console when this block ends, so the report below is visible.
    quiet_stdout quiet;
    for (auto _ : state) {
      // A pass counts as one recognised frame when the success counter changes. The test is !=
      // rather than a difference, so a wrap of the 16-bit counter still counts.
      const uint16_t before = http_info.auth_status.check_auth_success_cnt;
      const auto t0 = std::chrono::steady_clock::now();
      face_recog_pass(st, ST_SnapJpg);
      pass_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      // The pause counts in seconds but not in pass_ms. For example, 30 passes of 50 ms plus 100
      // ms each take 4.5 s, and 30 recognitions then give 6.67 frames_per_s.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      frames += http_info.auth_status.check_auth_success_cnt != before;
    }
  }
  state.counters["frames_per_s"] = seconds > 0 ? frames / seconds : 0.0;
  state.counters["recognised_frames"] = frames;
  bench_report(state, "face_recog_pass", pass_ms, "pass_ms");
  // Teardown runs in reverse: flags cleared, engine unloaded, modules stopped, simulator reset,
  // then the root removed.
  info_fr.fr_platform.status = 0;
  info_fr.fr_recog.status = 0;
  face_recog_deinit();
  ST_BaseModuleUnInit();
  mi_sim_reset();
  remove_path(root.c_str());
}
// The iteration count is fixed and real time is used because each pass sleeps.
BENCHMARK(BM_RecognitionThread)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();
