// Simulated encoders: libx264 for the stream encoders (baseline, parameter
// sets before every IDR, an IDR on request) and libjpeg-turbo for the JPEG
// encoders. Pictures arrive from the camera threads; encoded frames wait in a
// small output queue for MI_VENC_GetStream.
#include <stdint.h>
#include <turbojpeg.h>
#include <x264.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "media_codec.h"
#include "media_sim.h"
#include "media_sim_state.h"

using namespace mi_sim;

namespace {

constexpr MI_S32 kVencErr(MI_U32 why) {
  return MI_ERR_CODE(MI_MODULE_VENC, why);
}

// Quantiser of the sim's H.264 pictures.
constexpr int kSimQp = 28;

// Copies the slot's shared pointer under the registry lock, so the encoder stays alive for the
// caller even if MI_VENC_DestroyChn clears the slot meanwhile. Sets `err` only on failure, which
// is why callers start it at 0. Only the stream and JPEG devices are accepted, though the table
// has kVencDevs rows.
std::shared_ptr<Venc> find_venc(MI_U32 dev, MI_U32 chn, MI_S32& err) {
  if (dev >= kVencDevs || (dev != MI_VENC_DEV_STREAM && dev != MI_VENC_DEV_JPEG)) {
    err = kVencErr(MI_ERR_INVALID_DEVID);
    return nullptr;
  }
  if (chn >= kChns) {
    err = kVencErr(MI_ERR_INVALID_CHNID);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(reg().mu);
  std::shared_ptr<Venc> v = reg().venc[dev][chn];
  if (v == nullptr) err = kVencErr(MI_ERR_UNEXIST);
  return v;
}

// Opens a coder for the given picture size. Returns null when the preset or profile cannot be
// applied or x264 fails to open.
x264_t* open_x264(const MI_VENC_ChnAttr_t& a, int w, int h) {
  x264_param_t p;
  // zerolatency turns off lookahead and B-frames, so each picture comes back coded from the same
  // encode call.
  if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return nullptr;
  p.i_threads = 1;
  p.i_width = w;
  p.i_height = h;
  p.i_csp = X264_CSP_I420;
  // The frame rate is fixed at 15 for x264's model; the stamps handed out come from the camera
  // pts.
  p.i_fps_num = 15;
  p.i_fps_den = 1;
  // A GOP of 0 falls back to 15 pictures between IDRs, and the minimum is set equal to the
  // maximum.
  p.i_keyint_max = a.stRcAttr.u32Gop > 0 ? static_cast<int>(a.stRcAttr.u32Gop) : 15;
  p.i_keyint_min = p.i_keyint_max;
  // Parameter sets are repeated before every keyframe, with Annex B start codes, so a client can
  // start at any IDR.
  p.b_repeat_headers = 1;
  p.b_annexb = 1;
  p.i_log_level = X264_LOG_NONE;
  // Constant QP and the cheapest search: the sim must stay light, and its
  // scenes are mostly still (the channel's bit rate is far from reached).
  p.rc.i_rc_method = X264_RC_CQP;
  p.rc.i_qp_constant = kSimQp;
  p.analyse.i_me_range = 4;
  p.analyse.i_subpel_refine = 0;
  // The baseline profile is applied after the settings above, so it overrides any of them that
  // baseline forbids.
  if (x264_param_apply_profile(&p, "baseline") < 0) return nullptr;
  return x264_encoder_open(&p);
}

}  // namespace

// The coder handles are stored as void* and cast back to their library types to be closed.
mi_sim::Venc::~Venc() {
  if (x264 != nullptr) x264_encoder_close(static_cast<x264_t*>(x264));
  if (tj != nullptr) tjDestroy(static_cast<tjhandle>(tj));
}

// Every finished frame enters the queue here, both from encode and from mi_sim_venc_inject.
// `frames` counts only frames that were actually queued.
void mi_sim::Venc::push(EncodedFrame&& f) {
  std::lock_guard<std::mutex> g(q_mu);
  if (queue.size() >= static_cast<size_t>(kVencQueueMax)) {
    // Output full: the picture is lost; restart the reference chain cleanly.
    idr_request = true;
    return;
  }
  queue.push_back(std::move(f));
  ++frames;
  // Wakes MI_VENC_GetStream callers waiting for a frame.
  q_cv.notify_all();
}

void mi_sim::Venc::encode(const Picture& pic, uint64_t pts) {
  if (attr.stVeAttr.eType == E_MI_VENC_MODTYPE_JPEGE) {
    // Kept as the picture; coded when fetched (code_waiting_locked).
    EncodedFrame out;
    out.pts = pts;
    // The picture is copied, so the camera may reuse its own buffer at once.
    out.raw = std::make_shared<const Picture>(pic);
    out.key = true;
    // `pictures` counts every picture handed over, including those the full queue then drops.
    ++pictures;
    push(std::move(out));
    return;
  }
  ++pictures;
  {
    // Nobody fetches: do not spend time coding what would be dropped.
    std::lock_guard<std::mutex> g(q_mu);
    // This check and push's check are separate lock sections, so push tests fullness again after
    // coding.
    if (queue.size() >= static_cast<size_t>(kVencQueueMax)) {
      idr_request = true;
      return;
    }
  }
  EncodedFrame out;
  out.pts = pts;
  {
    std::lock_guard<std::mutex> g(enc_mu);
    // The coder is opened lazily at the first picture's size. If it cannot open, the picture is
    // lost and no frame is queued.
    if (x264 == nullptr) x264 = open_x264(attr, pic.w, pic.h);
    if (x264 == nullptr) return;
    x264_picture_t in, outpic;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    // x264 only reads the input planes.
    in.img.plane[0] = const_cast<uint8_t*>(pic.y());
    in.img.plane[1] = const_cast<uint8_t*>(pic.u());
    in.img.plane[2] = const_cast<uint8_t*>(pic.v());
    in.img.i_stride[0] = pic.w;
    in.img.i_stride[1] = pic.w / 2;
    in.img.i_stride[2] = pic.w / 2;
    // x264 gets a plain picture counter as its time stamp; the queued frame keeps the camera pts.
    in.i_pts = pts_count++;
    // exchange reads and clears the request in one step, so one request yields one forced IDR.
    in.i_type = idr_request.exchange(false) ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int n = 0;
    int size = x264_encoder_encode(static_cast<x264_t*>(x264), &nals, &n, &in, &outpic);
    // Nothing is queued when x264 returns no output for this picture.
    if (size <= 0 || n <= 0) return;
    // The payloads of one frame are contiguous.
    out.bytes.assign(nals[0].p_payload, nals[0].p_payload + size);
    // The key flag comes from what x264 actually coded, so it covers GOP-spaced IDRs as well as
    // requested ones.
    out.key = outpic.b_keyframe != 0;
  }
  push(std::move(out));
}

// The lock order is q_mu then enc_mu; encode never holds both, since it releases q_mu before
// taking enc_mu. Frames already coded have a null raw pointer and are passed over.
void mi_sim::Venc::code_waiting_locked(bool front_only) {
  for (EncodedFrame& f : queue) {
    if (f.raw != nullptr) {
      std::lock_guard<std::mutex> g(enc_mu);
      if (tj == nullptr) tj = tjInitCompress();
      const Picture& pic = *f.raw;
      const unsigned char* planes[3] = {pic.y(), pic.u(), pic.v()};
      // The quality is clamped to turbojpeg's 1..100 range; for example, 0 becomes 1.
      int q = std::clamp(static_cast<int>(jpeg.u32Qfactor), 1, 100);
      unsigned char* jbuf = nullptr;
      unsigned long size = 0;
      // A picture that cannot be coded leaves an empty frame (no JPEG).
      if (tj != nullptr &&
          tjCompressFromYUVPlanes(static_cast<tjhandle>(tj), planes, pic.w, nullptr, pic.h,
                                  TJSAMP_420, &jbuf, &size, q, 0) == 0)
        f.bytes.assign(jbuf, jbuf + size);
      // tjFree runs whether or not coding succeeded. The picture is then dropped, so this frame is
      // never coded twice.
      tjFree(jbuf);
      f.raw.reset();
    }
    // With front_only, only the first queued frame is looked at, whether or not it still needed
    // coding.
    if (front_only) break;
  }
}

MI_S32 MI_VENC_CreateChn(MI_U32 dev, MI_U32 chn, const MI_VENC_ChnAttr_t* attr) {
  SIM_ENTER(true, "%u %u", dev, chn);
  if (dev != MI_VENC_DEV_STREAM && dev != MI_VENC_DEV_JPEG) return kVencErr(MI_ERR_INVALID_DEVID);
  if (chn >= kChns) return kVencErr(MI_ERR_INVALID_CHNID);
  if (attr == nullptr) return kVencErr(MI_ERR_NULL_PTR);
  const MI_VENC_Attr_t& a = attr->stVeAttr;
  bool jpeg = a.eType == E_MI_VENC_MODTYPE_JPEGE;
  if (a.eType == E_MI_VENC_MODTYPE_H265E)
    return kVencErr(MI_ERR_NOT_SUPPORT);  // the sim codes H.264 only
  if (!jpeg && a.eType != E_MI_VENC_MODTYPE_H264E) return kVencErr(MI_ERR_ILLEGAL_PARAM);
  // The JPEG type is accepted only on the JPEG device, and H.264 only on the stream device.
  if (jpeg != (dev == MI_VENC_DEV_JPEG)) return kVencErr(MI_ERR_ILLEGAL_PARAM);
  // Odd sizes are coded one column or row smaller (4:2:0 pictures).
  if (a.u32PicWidth < 2 || a.u32PicHeight < 2 || a.u32PicWidth > a.u32MaxPicWidth ||
      a.u32PicHeight > a.u32MaxPicHeight)
    return kVencErr(MI_ERR_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> g(reg().mu);
  // Each slot holds one encoder; a second create gives EXIST.
  if (reg().venc[dev][chn] != nullptr) return kVencErr(MI_ERR_EXIST);
  auto v = std::make_shared<Venc>();
  v->dev = dev;
  v->chn = chn;
  v->attr = *attr;
  // A Qfactor of 0 keeps the default of 50.
  if (jpeg && attr->stRcAttr.u32Qfactor > 0) v->jpeg.u32Qfactor = attr->stRcAttr.u32Qfactor;
  reg().venc[dev][chn] = v;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_DestroyChn(MI_U32 dev, MI_U32 chn) {
  SIM_ENTER(true, "%u %u", dev, chn);
  MI_S32 err = 0;
  std::shared_ptr<Venc> v = find_venc(dev, chn, err);
  if (v == nullptr) return err;
  // A receiving encoder cannot be destroyed, so MI_VENC_StopRecvPic must come first.
  if (v->receiving) return kVencErr(MI_ERR_BUSY);
  std::lock_guard<std::mutex> g(reg().mu);
  // Only the slot is cleared; holders that copied the pointer keep the encoder alive until they
  // drop it.
  reg().venc[dev][chn].reset();
  return MI_SUCCESS;
}

MI_S32 MI_VENC_GetJpegParam(MI_U32 dev, MI_U32 chn, MI_VENC_ParamJpeg_t* param) {
  SIM_ENTER(true, "%u %u", dev, chn);
  if (param == nullptr) return kVencErr(MI_ERR_NULL_PTR);
  MI_S32 err = 0;
  std::shared_ptr<Venc> v = find_venc(dev, chn, err);
  if (v == nullptr) return err;
  if (v->attr.stVeAttr.eType != E_MI_VENC_MODTYPE_JPEGE) return kVencErr(MI_ERR_NOT_SUPPORT);
  // `jpeg` is guarded by enc_mu because code_waiting_locked reads it under that lock.
  std::lock_guard<std::mutex> g(v->enc_mu);
  *param = v->jpeg;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_SetJpegParam(MI_U32 dev, MI_U32 chn, const MI_VENC_ParamJpeg_t* param) {
  SIM_ENTER(true, "%u %u", dev, chn);
  if (param == nullptr) return kVencErr(MI_ERR_NULL_PTR);
  if (param->u32Qfactor < 1 || param->u32Qfactor > 100) return kVencErr(MI_ERR_ILLEGAL_PARAM);
  MI_S32 err = 0;
  std::shared_ptr<Venc> v = find_venc(dev, chn, err);
  if (v == nullptr) return err;
  if (v->attr.stVeAttr.eType != E_MI_VENC_MODTYPE_JPEGE) return kVencErr(MI_ERR_NOT_SUPPORT);
  std::lock_guard<std::mutex> g(v->enc_mu);
  // Because JPEG coding is deferred, the new quality also applies to pictures already queued but
  // not yet coded.
  v->jpeg = *param;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_SetInputSourceConfig(MI_U32 dev, MI_U32 chn,
                                    const MI_VENC_InputSourceConfig_t* cfg) {
  SIM_ENTER(true, "%u %u", dev, chn);
  if (cfg == nullptr) return kVencErr(MI_ERR_NULL_PTR);
  // Only the mode is checked, and nothing is stored.
  if (cfg->eInputSrcBufferMode > E_MI_VENC_INPUT_MODE_RING_ONE_FRM)
    return kVencErr(MI_ERR_ILLEGAL_PARAM);
  MI_S32 err = 0;
  std::shared_ptr<Venc> v = find_venc(dev, chn, err);
  return v == nullptr ? err : MI_SUCCESS;
}

MI_S32 MI_VENC_StartRecvPic(MI_U32 dev, MI_U32 chn) {
  SIM_ENTER(true, "%u %u", dev, chn);
  MI_S32 err = 0;
  std::shared_ptr<Venc> v = find_venc(dev, chn, err);
  if (v == nullptr) return err;
  // `receiving` is set before recv_starts grows, so a camera woken by the notify already sees the
  // encoder as receiving.
  v->receiving = true;
  std::lock_guard<std::mutex> g(reg().mu);
  ++reg().recv_starts;
  reg().changed.notify_all();
  return MI_SUCCESS;
}

MI_S32 MI_VENC_StopRecvPic(MI_U32 dev, MI_U32 chn) {
  SIM_ENTER(true, "%u %u", dev, chn);
  MI_S32 err = 0;
  std::shared_ptr<Venc> v = find_venc(dev, chn, err);
  if (v == nullptr) return err;
  // Frames already queued stay fetchable after the stop.
  v->receiving = false;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_RequestIdr(MI_U32 dev, MI_U32 chn, MI_BOOL instant) {
  SIM_ENTER(true, "%u %u", dev, chn);
  (void)instant;
  MI_S32 err = 0;
  std::shared_ptr<Venc> v = find_venc(dev, chn, err);
  if (v == nullptr) return err;
  if (v->attr.stVeAttr.eType == E_MI_VENC_MODTYPE_JPEGE) return kVencErr(MI_ERR_NOT_SUPPORT);
  // The flag is consumed by the next encode; idr_requests only counts calls, for
  // mi_sim_venc_idr_requests.
  v->idr_request = true;
  ++v->idr_requests;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_Query(MI_U32 dev, MI_U32 chn, MI_VENC_ChnStat_t* stat) {
  SIM_ENTER(false, "%u %u", dev, chn);
  if (stat == nullptr) return kVencErr(MI_ERR_NULL_PTR);
  MI_S32 err = 0;
  std::shared_ptr<Venc> v = find_venc(dev, chn, err);
  if (v == nullptr) return err;
  // A JPEG encoder still owed its first picture receives it here, before the queue is measured.
  camera_feed_latest(v);
  std::lock_guard<std::mutex> g(v->q_mu);
  // All waiting pictures are coded first, so the byte count gives real JPEG sizes rather than
  // empty frames.
  v->code_waiting_locked(false);
  stat->u32CurPacks = static_cast<MI_U32>(v->queue.size());
  stat->u32LeftStreamFrames = stat->u32CurPacks;
  MI_U32 bytes = 0;
  for (const EncodedFrame& f : v->queue) bytes += static_cast<MI_U32>(f.bytes.size());
  stat->u32LeftStreamBytes = bytes;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_GetStream(MI_U32 dev, MI_U32 chn, MI_VENC_Stream_t* stream, MI_S32 timeoutMs) {
  SIM_ENTER(false, "%u %u", dev, chn);
  if (stream == nullptr || stream->pstPack == nullptr) return kVencErr(MI_ERR_NULL_PTR);
  if (stream->u32PackCount < 1) return kVencErr(MI_ERR_ILLEGAL_PARAM);
  MI_S32 err = 0;
  std::shared_ptr<Venc> v = find_venc(dev, chn, err);
  if (v == nullptr) return err;
  camera_feed_latest(v);
  std::unique_lock<std::mutex> lk(v->q_mu);
  auto ready = [&] { return !v->queue.empty(); };
  // A negative timeout waits without limit; a timeout of 0 checks once and returns BUF_EMPTY when
  // nothing is queued.
  if (timeoutMs < 0) {
    v->q_cv.wait(lk, ready);
  } else if (!v->q_cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), ready)) {
    return kVencErr(MI_ERR_BUF_EMPTY);
  }
  // Only the frame being handed out is coded.
  v->code_waiting_locked(true);
  // The frame moves into `fetched`. List nodes stay where they are and moving the vector keeps its
  // buffer, so pu8Addr stays valid until MI_VENC_ReleaseStream, whatever else is queued or
  // released.
  v->fetched.push_back(std::move(v->queue.front()));
  v->queue.pop_front();
  EncodedFrame& f = v->fetched.back();
  MI_VENC_Pack_t& p = stream->pstPack[0];
  p.pu8Addr = f.bytes.data();
  p.u32Len = static_cast<MI_U32>(f.bytes.size());
  p.u64PTS = f.pts;
  p.bFrameEnd = TRUE;
  p.bKeyFrame = f.key ? TRUE : FALSE;
  // Each frame is handed out as exactly one pack, and u32Seq counts fetched frames from 0.
  stream->u32PackCount = 1;
  stream->u32Seq = v->seq++;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_ReleaseStream(MI_U32 dev, MI_U32 chn, MI_VENC_Stream_t* stream) {
  SIM_ENTER(false, "%u %u", dev, chn);
  if (stream == nullptr || stream->pstPack == nullptr) return kVencErr(MI_ERR_NULL_PTR);
  MI_S32 err = 0;
  std::shared_ptr<Venc> v = find_venc(dev, chn, err);
  if (v == nullptr) return err;
  std::lock_guard<std::mutex> g(v->q_mu);
  for (auto it = v->fetched.begin(); it != v->fetched.end(); ++it) {
    // The frame is found by the address handed out in pstPack[0]; an address not handed out gives
    // ILLEGAL_PARAM.
    if (it->bytes.data() == stream->pstPack[0].pu8Addr) {
      v->fetched.erase(it);
      return MI_SUCCESS;
    }
  }
  return kVencErr(MI_ERR_ILLEGAL_PARAM);
}

// ---- test controls ------------------------------------------------------------------

int mi_sim_venc_inject(MI_U32 dev, MI_U32 chn, const void* data, MI_U32 len) {
  MI_S32 err = 0;
  std::shared_ptr<Venc> v = find_venc(dev, chn, err);
  // Null data with len 0 is allowed and queues an empty frame.
  if (v == nullptr || (data == nullptr && len > 0)) return -1;
  EncodedFrame f;
  const uint8_t* b = static_cast<const uint8_t*>(data);
  f.bytes.assign(b, b + len);
  f.pts = now_pts();
  // The frame goes through push, so a full queue drops it and requests an IDR while 0 is still
  // returned. An injected frame is never marked as a keyframe.
  v->push(std::move(f));
  return 0;
}

int mi_sim_venc_attr(MI_U32 dev, MI_U32 chn, void* chnAttr) {
  MI_S32 err = 0;
  std::shared_ptr<Venc> v = find_venc(dev, chn, err);
  if (v == nullptr || chnAttr == nullptr) return -1;
  // Copies the whole attribute struct, so chnAttr must point to at least sizeof(MI_VENC_ChnAttr_t)
  // bytes.
  std::memcpy(chnAttr, &v->attr, sizeof v->attr);
  return 0;
}

bool mi_sim_venc_receiving(MI_U32 dev, MI_U32 chn) {
  MI_S32 err = 0;
  std::shared_ptr<Venc> v = find_venc(dev, chn, err);
  return v != nullptr && v->receiving;
}

int mi_sim_venc_idr_requests(MI_U32 dev, MI_U32 chn) {
  MI_S32 err = 0;
  std::shared_ptr<Venc> v = find_venc(dev, chn, err);
  return v != nullptr ? v->idr_requests.load() : 0;
}

int mi_sim_venc_frames(MI_U32 dev, MI_U32 chn) {
  MI_S32 err = 0;
  std::shared_ptr<Venc> v = find_venc(dev, chn, err);
  // This counts frames that entered the queue, not pictures handed over.
  return v != nullptr ? v->frames.load() : 0;
}
