// Cost of one simulated camera picture: rendering the scene and coding it
// (x264 for the streams, libjpeg-turbo for snapshots, coded when fetched), per picture size. The
// whole-application figures come from bench/media_cpu.py. Each case prints its
// runs and spread (milliseconds per picture).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "bench_stats.h"

#include "../platform/sim/media_sim_scene.h"

namespace {

void run(benchmark::State& state, MI_U32 type) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  mi_sim::Scene scene(0, "pattern", w, h);
  mi_sim::Venc venc;
  venc.attr.stVeAttr.eType = type;
  venc.attr.stVeAttr.u32PicWidth = static_cast<MI_U32>(w);
  venc.attr.stVeAttr.u32PicHeight = static_cast<MI_U32>(h);
  venc.attr.stRcAttr.u32Gop = 15;
  double t = 0;
  size_t bytes = 0, frames = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    t += 1.0 / 15;
    scene.tick(t);
    venc.encode(scene.render(w, h), frames);
    std::lock_guard<std::mutex> g(venc.q_mu);
    venc.code_waiting_locked(false);  // JPEG: coded when fetched
    for (const auto& f : venc.queue) bytes += f.bytes.size();
    venc.queue.clear();
    ++frames;
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  bench_report(state, type == E_MI_VENC_MODTYPE_H264E ? "h264" : "jpeg", ms, "ms");
  state.counters["bytes_per_frame"] = frames > 0 ? static_cast<double>(bytes) / frames : 0;
}

void BM_SimH264Frame(benchmark::State& state) {
  run(state, E_MI_VENC_MODTYPE_H264E);
}
void BM_SimJpegFrame(benchmark::State& state) {
  run(state, E_MI_VENC_MODTYPE_JPEGE);
}

}  // namespace

BENCHMARK(BM_SimH264Frame)
    ->Args({640, 360})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimJpegFrame)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
