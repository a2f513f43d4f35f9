// Camera threads of the simulated board: one per enabled sensor. Each tick it
// finds the encoders that receive pictures from its sensor through started
// modules and bindings (VIF -> [ISP] -> [SCL] -> VENC), renders the scene at
// each encoder's size, burns in the overlay regions attached to the scaler
// output on the way, and encodes.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "media_sim_scene.h"
#include "qor_root.h"
#include "media_sim_state.h"

namespace mi_sim {
namespace {

struct OverlayRef {
  std::shared_ptr<const std::vector<MI_U8>> canvas;
  MI_U32 fmt, w, h, stride;
  MI_U8 bg_alpha, fg_alpha;
};

struct Target {
  std::shared_ptr<Venc> venc;
  MI_SYS_ChnPort_t src;  // the output feeding the encoder
  int w, h;
  double fps;
  std::vector<OverlayRef> overlays;
};

struct Camera {
  std::thread th;
  std::atomic<bool> stop{false};
};

std::mutex g_cams_mu;
Camera* g_cams[kPads] = {};

// The latest picture each output passed to its encoders, by pad, output and
// size: what a newly bound encoder finds there when the camera thread is late.
std::mutex g_latest_mu;
std::map<std::string, std::shared_ptr<const Picture>> g_latest;

std::string latest_key(int pad, const MI_SYS_ChnPort_t& src, int w, int h) {
  char k[96];
  std::snprintf(k, sizeof k, "%d:%u/%u/%u/%u:%dx%d", pad, src.eModId, src.u32DevId, src.u32ChnId,
                src.u32PortId, w, h);
  return k;
}

void forget_latest(int pad) {
  const std::string prefix = std::to_string(pad) + ":";
  std::lock_guard<std::mutex> g(g_latest_mu);
  for (auto it = g_latest.begin(); it != g_latest.end();)
    it = it->first.compare(0, prefix.size(), prefix) == 0 ? g_latest.erase(it) : std::next(it);
}

const Binding* binding_into_locked(MI_U32 mod, MI_U32 dev, MI_U32 chn) {
  for (const Binding& b : reg().bindings)
    if (b.dst.eModId == mod && b.dst.u32DevId == dev && b.dst.u32ChnId == chn) return &b;
  return nullptr;
}

// The share of pictures a binding passes on: dst out of every src.
double pass_ratio(const Binding& b) {
  if (b.src_fps == 0 || b.dst_fps >= b.src_fps) return 1.0;
  return static_cast<double>(b.dst_fps) / b.src_fps;
}

// Walks from an encoder's input back to a sensor. Returns the pad, or -1 when
// some module on the way is missing or stopped. `scl` gets the scaler output
// nearest the encoder (for overlays); `ratio` is multiplied by the share of
// pictures each binding on the way passes on.
int source_pad_locked(MI_SYS_ChnPort_t port, MI_SYS_ChnPort_t& scl, bool& have_scl, double& ratio) {
  Registry& r = reg();
  for (int depth = 0; depth < 8; ++depth) {
    MI_U32 dev = port.u32DevId, chn = port.u32ChnId, p = port.u32PortId;
    const Binding* b = nullptr;
    switch (port.eModId) {
      case MI_MODULE_SCL:
        if (dev >= kSclDevs || chn >= kChns || p >= 6) return -1;
        if (!r.scl[dev].created || !r.scl[dev].chn[chn].started ||
            !r.scl[dev].chn[chn].port[p].enabled)
          return -1;
        if (!have_scl) {
          scl = port;
          have_scl = true;
        }
        b = binding_into_locked(MI_MODULE_SCL, dev, chn);
        break;
      case MI_MODULE_ISP:
        if (dev >= kIspDevs || chn >= kChns || p >= 3) return -1;
        if (!r.isp[dev].created || !r.isp[dev].chn[chn].started ||
            !r.isp[dev].chn[chn].port[p].enabled)
          return -1;
        b = binding_into_locked(MI_MODULE_ISP, dev, chn);
        break;
      case MI_MODULE_VIF: {
        if (dev >= kVifDevs || p >= 2) return -1;
        const Registry::VifGroup& g = r.vif_group[dev / 4];
        if (!g.created || !r.vif_dev[dev].enabled || !r.vif_dev[dev].port[p].enabled) return -1;
        return static_cast<int>(g.attr.u32SensorPad);
      }
      default:
        return -1;  // decoders, display write-back: the sim renders no such pictures
    }
    if (b == nullptr) return -1;
    ratio *= pass_ratio(*b);
    port = b->src;
  }
  return -1;
}

std::vector<Target> resolve_locked(int pad) {
  Registry& r = reg();
  std::vector<Target> out;
  if (!r.sensor[pad].enabled) return out;
  MI_SNR_Res_t res = sensor_res(r.sensor[pad].res < 0 ? 0 : r.sensor[pad].res);
  double sensor_fps = res.u32MaxFps > 0 ? res.u32MaxFps : 25;
  for (MI_U32 dev :
       {static_cast<MI_U32>(MI_VENC_DEV_STREAM), static_cast<MI_U32>(MI_VENC_DEV_JPEG)}) {
    for (MI_U32 chn = 0; chn < kChns; ++chn) {
      const std::shared_ptr<Venc>& v = r.venc[dev][chn];
      if (v == nullptr || !v->receiving) continue;
      const Binding* b = binding_into_locked(MI_MODULE_VENC, dev, chn);
      if (b == nullptr) continue;
      MI_SYS_ChnPort_t scl{};
      bool have_scl = false;
      double ratio = pass_ratio(*b);
      if (source_pad_locked(b->src, scl, have_scl, ratio) != pad) continue;
      Target t;
      t.venc = v;
      t.src = b->src;
      t.w = static_cast<int>(v->attr.stVeAttr.u32PicWidth) & ~1;
      t.h = static_cast<int>(v->attr.stVeAttr.u32PicHeight) & ~1;
      t.fps = sensor_fps * ratio;
      if (t.w <= 0 || t.h <= 0) continue;
      if (have_scl) {
        for (const auto& [handle, rg] : r.regions) {
          (void)handle;
          if (rg->shown_empty || rg->shown == nullptr) continue;
          for (const Region::Attach& a : rg->attached) {
            if (a.param.bShow && a.port.eModId == MI_MODULE_SCL &&
                static_cast<MI_U32>(a.port.s32DevId) == scl.u32DevId &&
                static_cast<MI_U32>(a.port.s32ChnId) == scl.u32ChnId &&
                static_cast<MI_U32>(a.port.s32OutputPortId) == scl.u32PortId) {
              const MI_RGN_OsdInitParam_t& o = rg->attr.stOsdInitParam;
              t.overlays.push_back(OverlayRef{
                  rg->shown, o.ePixelFmt, o.stSize.u16Width, o.stSize.u16Height, rg->stride,
                  a.param.stOsdChnPort.u8BgAlpha, a.param.stOsdChnPort.u8FgAlpha});
            }
          }
        }
      }
      out.push_back(std::move(t));
    }
  }
  return out;
}

struct Yuv {
  uint8_t y, u, v, a;
};

Yuv to_yuv(const MI_RGN_PaletteElement_t& e) {
  int r = e.u8Red, g = e.u8Green, b = e.u8Blue;
  auto clamp = [](int x) { return static_cast<uint8_t>(std::min(255, std::max(0, x))); };
  return Yuv{clamp((66 * r + 129 * g + 25 * b + 128) / 256 + 16),
             clamp((-38 * r - 74 * g + 112 * b + 128) / 256 + 128),
             clamp((112 * r - 94 * g - 18 * b + 128) / 256 + 128), e.u8Alpha};
}

// Stretches the canvas over the whole picture; palette index 0 takes the
// background alpha, the others the foreground alpha (pixel alpha mode).
void burn(Picture& pic, const OverlayRef& o, const MI_RGN_PaletteTable_t& pal) {
  if (o.w == 0 || o.h == 0 || o.canvas == nullptr) return;
  const std::vector<MI_U8>& c = *o.canvas;
  Yuv lut[256];
  for (int i = 0; i < 256; ++i) lut[i] = to_yuv(pal.astElement[i]);
  for (int y = 0; y < pic.h; ++y) {
    MI_U32 cy = static_cast<MI_U32>(static_cast<uint64_t>(y) * o.h / pic.h);
    size_t row = static_cast<size_t>(cy) * o.stride;
    for (int x = 0; x < pic.w; ++x) {
      MI_U32 cx = static_cast<MI_U32>(static_cast<uint64_t>(x) * o.w / pic.w);
      Yuv px{};
      bool opaque = false;
      if (o.fmt == E_MI_RGN_PIXEL_FORMAT_I4 || o.fmt == E_MI_RGN_PIXEL_FORMAT_I8 ||
          o.fmt == E_MI_RGN_PIXEL_FORMAT_I2) {
        unsigned idx;
        if (o.fmt == E_MI_RGN_PIXEL_FORMAT_I8) {
          if (row + cx >= c.size()) continue;
          idx = c[row + cx];
        } else if (o.fmt == E_MI_RGN_PIXEL_FORMAT_I4) {
          if (row + cx / 2 >= c.size()) continue;
          MI_U8 b = c[row + cx / 2];
          idx = (cx & 1) != 0 ? (b >> 4) : (b & 0x0F);
        } else {
          if (row + cx / 4 >= c.size()) continue;
          idx = (c[row + cx / 4] >> ((cx & 3) * 2)) & 3;
        }
        opaque = (idx == 0 ? o.bg_alpha : o.fg_alpha) >= 128;
        px = lut[idx];
      } else if (o.fmt == E_MI_RGN_PIXEL_FORMAT_ARGB1555) {
        if (row + cx * 2 + 1 >= c.size()) continue;
        unsigned v = c[row + cx * 2] | (c[row + cx * 2 + 1] << 8);
        opaque = (v & 0x8000) != 0;
        MI_RGN_PaletteElement_t e{255, static_cast<MI_U8>(((v >> 10) & 31) << 3),
                                  static_cast<MI_U8>(((v >> 5) & 31) << 3),
                                  static_cast<MI_U8>((v & 31) << 3)};
        px = to_yuv(e);
      }
      if (!opaque) continue;
      pic.y()[static_cast<size_t>(y) * pic.w + x] = px.y;
      if ((x & 1) == 0 && (y & 1) == 0) {
        size_t ci = static_cast<size_t>(y / 2) * (pic.w / 2) + x / 2;
        pic.u()[ci] = px.u;
        pic.v()[ci] = px.v;
      }
    }
  }
}

// The picture source a person or a test chose while the board runs: the first
// line of "sim/camera<pad>.source" under the root ("" when there is none).
std::string control_source(int pad) {
  char rel[40];
  std::snprintf(rel, sizeof rel, "/sim/camera%d.source", pad);
  FILE* f = std::fopen(qor_path(rel).c_str(), "r");
  if (f == nullptr) return "";
  char line[1024] = "";
  if (std::fgets(line, sizeof line, f) == nullptr) line[0] = '\0';
  std::fclose(f);
  std::string v(line);
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ')) v.pop_back();
  return v;
}

void camera_loop(int pad, Camera* cam) {
  char name[16];
  std::snprintf(name, sizeof name, "sim_camera_%d", pad);
  pthread_setname_np(pthread_self(), name);

  Registry& r = reg();
  std::string source;
  int sw = 1280, sh = 720;
  double sensor_fps = 30;
  {
    std::lock_guard<std::mutex> g(r.mu);
    source = r.sensor[pad].source;
    MI_SNR_Res_t res = sensor_res(r.sensor[pad].res < 0 ? 0 : r.sensor[pad].res);
    sw = res.stOutputSize.u16Width;
    sh = res.stOutputSize.u16Height;
    sensor_fps = res.u32MaxFps > 0 ? res.u32MaxFps : 30;
  }
  if (source.empty()) source = settings_camera_source(pad);
  if (std::string chosen = control_source(pad); !chosen.empty()) source = chosen;
  auto scene = std::make_unique<Scene>(pad, source, sw, sh);

  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  auto next = t0;
  auto next_control_check = t0 + std::chrono::seconds(1);
  std::map<Venc*, double> credit;
  std::vector<std::pair<std::pair<int, int>, const Picture*>> rendered;
  std::vector<std::string> kept;
  Picture work;

  while (!cam->stop) {
    std::vector<Target> targets;
    MI_RGN_PaletteTable_t palette;
    bool fresh_only = false;
    double tick_fps = 0;
    {
      std::unique_lock<std::mutex> lk(r.mu);
      targets = resolve_locked(pad);
      if (targets.empty() || r.cameras_paused) {
        // Idle: wait for a change of the set-up (or a stop).
        r.changed.wait_for(lk, std::chrono::milliseconds(100));
        next = clock::now();
        continue;
      }
      for (const Target& t : targets) tick_fps = std::max(tick_fps, t.fps);
      tick_fps = std::min(std::max(tick_fps, 1.0), sensor_fps);
      // Wait for the tick; an encoder that starts receiving or is bound
      // meanwhile gets its first picture at once (a snapshot waits only
      // 100 ms for it).
      const uint64_t seen = r.recv_starts;
      fresh_only =
          r.changed.wait_until(lk, next, [&] { return cam->stop.load() || r.recv_starts != seen; });
      if (fresh_only) targets = resolve_locked(pad);
      palette = r.palette;
    }
    if (cam->stop) break;
    if (clock::now() >= next_control_check) {
      // A new picture source chosen at run time (for example another face).
      next_control_check = clock::now() + std::chrono::seconds(1);
      std::string chosen = control_source(pad);
      if (!chosen.empty() && chosen != source) {
        source = chosen;
        std::printf("[sim] camera %d: showing %s\n", pad, source.c_str());
        scene = std::make_unique<Scene>(pad, source, sw, sh);
      }
    }
    if (!fresh_only) {
      scene->tick(std::chrono::duration<double>(clock::now() - t0).count());
      next += std::chrono::microseconds(static_cast<int64_t>(1e6 / tick_fps));
      auto now = clock::now();
      if (next < now - std::chrono::milliseconds(200)) next = now;  // fell behind: do not burst
    }

    // Encoders still owed their first picture (a snapshot waits for it) are
    // served before the streams' coding of this tick.
    std::stable_partition(targets.begin(), targets.end(),
                          [](const Target& t) { return t.venc->pictures == 0; });
    rendered.clear();
    kept.clear();
    uint64_t pts = now_pts();
    for (Target& t : targets) {
      bool first = t.venc->pictures == 0;
      if (fresh_only) {
        if (!first) continue;
      } else {
        double& c = credit[t.venc.get()];
        c += std::min(t.fps, tick_fps);
        if (c + 1e-9 < tick_fps && !first) continue;
        if (c + 1e-9 >= tick_fps) c -= tick_fps;
      }
      const Picture* base = nullptr;
      for (const auto& [size, pic] : rendered)
        if (size.first == t.w && size.second == t.h) base = pic;
      if (base == nullptr) {
        base = &scene->render(t.w, t.h);
        rendered.emplace_back(std::make_pair(t.w, t.h), base);
      }
      const Picture* pic = base;
      if (!t.overlays.empty()) {
        work = *base;
        for (const OverlayRef& o : t.overlays) burn(work, o, palette);
        pic = &work;
      }
      t.venc->encode(*pic, pts);
      // JPEG encoders are fed from the streams' outputs: keep what each output
      // holds (once per output and tick).
      std::string key = latest_key(pad, t.src, t.w, t.h);
      if (std::find(kept.begin(), kept.end(), key) == kept.end()) {
        auto copy = std::make_shared<const Picture>(*pic);
        std::lock_guard<std::mutex> g(g_latest_mu);
        g_latest[key] = std::move(copy);
        kept.push_back(std::move(key));
      }
    }
    // Forget encoders that went away.
    if (credit.size() > targets.size() + 8) credit.clear();
  }
}

}  // namespace

void camera_start(int pad) {
  if (pad < 0 || pad >= kPads) return;
  std::lock_guard<std::mutex> g(g_cams_mu);
  if (g_cams[pad] != nullptr) return;
  Camera* c = new Camera();
  c->th = std::thread(camera_loop, pad, c);
  g_cams[pad] = c;
}

void camera_stop(int pad) {
  if (pad < 0 || pad >= kPads) return;
  Camera* c = nullptr;
  {
    std::lock_guard<std::mutex> g(g_cams_mu);
    c = g_cams[pad];
    g_cams[pad] = nullptr;
  }
  if (c == nullptr) return;
  c->stop = true;
  {
    std::lock_guard<std::mutex> g(reg().mu);
    reg().changed.notify_all();
  }
  if (c->th.joinable()) c->th.join();
  delete c;
  forget_latest(pad);
}

bool camera_feed_latest(const std::shared_ptr<Venc>& v) {
  if (v == nullptr || !v->receiving || v->pictures != 0 ||
      v->attr.stVeAttr.eType != E_MI_VENC_MODTYPE_JPEGE)
    return false;
  std::string key;
  {
    std::lock_guard<std::mutex> g(reg().mu);
    if (reg().cameras_paused) return false;
    const Binding* b = binding_into_locked(MI_MODULE_VENC, v->dev, v->chn);
    if (b == nullptr) return false;
    MI_SYS_ChnPort_t scl{};
    bool have_scl = false;
    double ratio = 1;
    int pad = source_pad_locked(b->src, scl, have_scl, ratio);
    if (pad < 0 || !reg().sensor[pad].enabled) return false;
    key = latest_key(pad, b->src, static_cast<int>(v->attr.stVeAttr.u32PicWidth) & ~1,
                     static_cast<int>(v->attr.stVeAttr.u32PicHeight) & ~1);
  }
  std::shared_ptr<const Picture> pic;
  {
    std::lock_guard<std::mutex> g(g_latest_mu);
    auto it = g_latest.find(key);
    if (it != g_latest.end()) pic = it->second;
  }
  if (pic == nullptr) return false;
  if (v->pictures.fetch_add(1) != 0) return false;  // the camera came first
  EncodedFrame f;
  f.raw = std::move(pic);
  f.key = true;
  f.pts = now_pts();
  v->push(std::move(f));
  return true;
}

void cameras_stop_all() {
  for (int p = 0; p < kPads; ++p) camera_stop(p);
}

}  // namespace mi_sim
