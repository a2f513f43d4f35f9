// Inner state of the simulated media platform, shared by its source files.
//
// One registry holds every object the media calls create, under one mutex.
// Encoders are shared objects with their own locks, so the camera threads can
// encode outside the registry lock. The registry is made once and never freed:
// worker threads may still run while the process exits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_capture.h"
#include "media_codec.h"
#include "media_display.h"
#include "media_overlay.h"
#include "media_sys.h"

namespace mi_sim {

constexpr int kPads = 3;
constexpr int kVifGroups = 4;
constexpr int kVifDevs = 16;
constexpr int kIspDevs = 1;
constexpr int kSclDevs = 4;
constexpr int kChns = 16;
constexpr int kVencDevs = 9;  // device 0 (stream) and 8 (JPEG)
constexpr int kVencQueueMax = 8;

// Picture in I420 (planar Y, U, V), tightly packed.
struct Picture {
  int w = 0, h = 0;
  std::vector<uint8_t> data;
  uint8_t* y() { return data.data(); }
  uint8_t* u() { return data.data() + static_cast<size_t>(w) * h; }
  uint8_t* v() {
    return data.data() + static_cast<size_t>(w) * h + static_cast<size_t>(w / 2) * (h / 2);
  }
  const uint8_t* y() const { return data.data(); }
  const uint8_t* u() const { return data.data() + static_cast<size_t>(w) * h; }
  const uint8_t* v() const {
    return data.data() + static_cast<size_t>(w) * h + static_cast<size_t>(w / 2) * (h / 2);
  }
  void alloc(int width, int height) {
    w = width;
    h = height;
    data.resize(static_cast<size_t>(w) * h + 2 * static_cast<size_t>(w / 2) * (h / 2));
  }
};

struct EncodedFrame {
  std::vector<uint8_t> bytes;
  uint64_t pts = 0;
  bool key = false;
  // JPEG encoders: the picture as handed over, coded into `bytes` when the
  // output is first looked at (then null).
  std::shared_ptr<const Picture> raw;
};

// One encoder channel. Its output queue is fetched by MI_VENC_GetStream.
struct Venc {
  MI_U32 dev = 0, chn = 0;
  MI_VENC_ChnAttr_t attr{};
  MI_VENC_ParamJpeg_t jpeg{50};
  std::atomic<bool> receiving{false};
  std::atomic<bool> idr_request{true};
  std::atomic<int> idr_requests{0};
  std::atomic<int> frames{0};
  std::atomic<uint64_t> pictures{0};  // pictures handed to it (coded or not)

  std::mutex q_mu;
  std::condition_variable q_cv;
  std::deque<EncodedFrame> queue;
  std::list<EncodedFrame> fetched;  // handed out, not yet released
  uint32_t seq = 0;

  std::mutex enc_mu;  // the coder state below
  void* x264 = nullptr;
  void* tj = nullptr;
  int64_t pts_count = 0;

  ~Venc();
  // Encodes one picture and queues the result (drops it when the output is full).
  // A JPEG encoder only keeps the picture: it is coded by code_waiting_locked,
  // so the camera thread never spends a full-size JPEG on its tick and a
  // snapshot's picture is there as soon as the camera hands it over.
  void encode(const Picture& pic, uint64_t pts);
  void push(EncodedFrame&& f);
  // Codes the pictures of the output queue still waiting as pictures (JPEG);
  // with `front_only` only the first. Called with q_mu held.
  void code_waiting_locked(bool front_only);
};

struct Region {
  MI_RGN_Attr_t attr{};
  MI_U32 stride = 0;
  std::vector<MI_U8> canvas;                        // drawn by the caller
  std::shared_ptr<const std::vector<MI_U8>> shown;  // after the last update
  bool shown_empty = true;
  struct Attach {
    MI_RGN_ChnPort_t port;
    MI_RGN_ChnPortParam_t param;
  };
  std::vector<Attach> attached;
};

struct Binding {
  MI_SYS_ChnPort_t src, dst;
  MI_U32 src_fps, dst_fps, type, param;
};

struct Registry {
  std::mutex mu;
  std::condition_variable changed;  // wakes idle cameras
  int sys_users = 0;
  std::atomic<MI_U64> pts_base{0};  // read by every camera tick
  // Encoders that started receiving or were bound since start: each wakes the
  // cameras, which hand such an encoder its first picture at once.
  uint64_t recv_starts = 0;

  struct Sensor {
    bool plane_mode = false;
    int res = -1;
    bool enabled = false;
    MI_U32 res_count = 12;
    std::string source;  // "" = from settings
  } sensor[kPads];

  struct VifGroup {
    bool created = false;
    MI_VIF_GroupAttr_t attr{};
  } vif_group[kVifGroups];
  struct VifDev {
    bool attr_set = false, enabled = false;
    MI_VIF_DevAttr_t attr{};
    struct Port {
      bool attr_set = false, enabled = false;
      MI_VIF_OutputPortAttr_t attr{};
    } port[2];
  } vif_dev[kVifDevs];

  struct IspChn {
    bool created = false, started = false;
    MI_ISP_ChannelAttr_t attr{};
    MI_ISP_ChnParam_t param{};
    MI_SYS_WindowRect_t crop{};
    struct Port {
      bool set = false, enabled = false;
      MI_ISP_OutPortParam_t param{};
    } port[3];
  };
  struct IspDev {
    bool created = false;
    IspChn chn[kChns];
  } isp[kIspDevs];

  struct SclChn {
    bool created = false, started = false;
    MI_SCL_ChnParam_t param{};
    MI_SYS_WindowRect_t crop{};
    struct Port {
      bool set = false, enabled = false;
      MI_SCL_OutPortParam_t param{};
    } port[6];
  };
  struct SclDev {
    bool created = false;
    MI_U32 mask = 0;
    SclChn chn[kChns];
  } scl[kSclDevs];

  std::shared_ptr<Venc> venc[kVencDevs][kChns];

  struct VdecChn {
    bool created = false, started = false;
    MI_VDEC_ChnAttr_t attr{};
    MI_VDEC_OutputPortAttr_t out{};
  } vdec[kChns];
  struct JpdChn {
    bool created = false, started = false, lent = false;
    MI_JPD_ChnAttr_t attr{};
    std::vector<MI_U8> buf;
    uint32_t frames = 0;
  } jpd[kChns];

  struct Disp {
    bool pub_set = false, enabled = false;
    MI_DISP_PubAttr_t pub{};
    int attached_to = -1;
    bool wbc_enabled = false;
    MI_DISP_WBC_Attr_t wbc{};
  } disp[4];
  struct Layer {
    int dev = -1;
    bool attr_set = false, enabled = false;
    MI_DISP_VideoLayerAttr_t attr{};
    struct Port {
      bool set = false, enabled = false;
      MI_DISP_InputPortAttr_t attr{};
    } port[16];
  } layer[4];
  bool hdmi_init = false, hdmi_open = false, hdmi_started = false, panel_init = false;
  MI_HDMI_InitParam_t hdmi_param{};
  MI_HDMI_Attr_t hdmi_attr{};

  std::vector<Binding> bindings;
  std::map<std::string, std::pair<MI_U32, MI_U32>> depths;

  bool rgn_init = false;
  MI_RGN_PaletteTable_t palette{};
  std::map<MI_RGN_HANDLE, std::shared_ptr<Region>> regions;

  std::map<MI_PHY, std::vector<uint8_t>> mma;
  MI_PHY next_phy = 0x20000000;

  std::atomic<bool> cameras_paused{false};
};

// The registry (made on first use, never freed).
Registry& reg();

// Trace and failure injection at the entry of a call: returns the code to fail
// with, or 0. `traced` false for the frequent calls.
MI_S32 enter(const char* fn, bool traced, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// True once MI_SYS_Init was called and not yet undone.
bool sys_ready_locked();

// The sensor resolution table.
MI_SNR_Res_t sensor_res(int index);

// Starts / stops the producer thread of the camera on `pad`.
void camera_start(int pad);
void camera_stop(int pad);
void cameras_stop_all();

// A JPEG encoder that receives, is bound to a running camera and is still owed
// its first picture takes the latest picture its source output passed on (what
// that output holds), as a hardware encoder would without waiting for the
// camera thread. True when one was handed over.
bool camera_feed_latest(const std::shared_ptr<Venc>& v);

// Settings of the sim from "/customer/Desktop/settings.ini" ([sim]).
std::string settings_camera_source(int pad);

// Microseconds on the media clock.
MI_U64 now_pts();

// Audio and overlay parts of reset.
void ao_reset();

}  // namespace mi_sim

#define SIM_ENTER(traced, ...)                                             \
  do {                                                                     \
    MI_S32 sim_injected_ = ::mi_sim::enter(__func__, traced, __VA_ARGS__); \
    if (sim_injected_ != MI_SUCCESS) return sim_injected_;                 \
  } while (0)
