// Simulated decoders: the video decoder (VDEC) channels are bookkeeping only
// (nothing is decoded); the JPEG decoder (JPD) channels lend stream buffers
// from a ring, with head and tail areas, and count what they get back.
#include <cstring>

#include "media_codec.h"
#include "media_sim_state.h"

using namespace mi_sim;

namespace {

// Builds a VDEC error code through MI_ERR_CODE. Every VDEC failure in this file goes through it,
// so callers can tell VDEC failures from JPD failures with the same reason.
constexpr MI_S32 kVdecErr(MI_U32 why) {
  return MI_ERR_CODE(MI_MODULE_VDEC, why);
}
// JPD twin of kVdecErr: the same reason codes, tagged with the JPD module instead.
constexpr MI_S32 kJpdErr(MI_U32 why) {
  return MI_ERR_CODE(MI_MODULE_JPD, why);
}

// Looks up a created VDEC channel. The caller must already hold reg().mu, as every caller here
// does. Checks run in a fixed order: device, then channel range, then existence. So dev 1 with chn
// 99 reports an invalid device, not an invalid channel. On failure it writes err and returns null.
// On success it leaves err untouched.
Registry::VdecChn* vdec_locked(MI_U32 dev, MI_U32 chn, MI_S32& err) {
  if (dev != 0) {
    err = kVdecErr(MI_ERR_INVALID_DEVID);
    return nullptr;
  }
  if (chn >= kChns) {
    err = kVdecErr(MI_ERR_INVALID_CHNID);
    return nullptr;
  }
  Registry::VdecChn& c = reg().vdec[chn];
  if (!c.created) {
    err = kVdecErr(MI_ERR_UNEXIST);
    return nullptr;
  }
  return &c;
}

// Same lookup as vdec_locked for the JPD channels: the same order of checks, the same need for
// reg().mu held, and err written only on failure.
Registry::JpdChn* jpd_locked(MI_U32 dev, MI_U32 chn, MI_S32& err) {
  if (dev != 0) {
    err = kJpdErr(MI_ERR_INVALID_DEVID);
    return nullptr;
  }
  if (chn >= kChns) {
    err = kJpdErr(MI_ERR_INVALID_CHNID);
    return nullptr;
  }
  Registry::JpdChn& c = reg().jpd[chn];
  if (!c.created) {
    err = kJpdErr(MI_ERR_UNEXIST);
    return nullptr;
  }
  return &c;
}

// Write position of each JPD ring.
MI_U32 g_jpd_pos[kChns];

}  // namespace

// ---- video decoder ----------------------------------------------------------------

MI_S32 MI_VDEC_CreateChn(MI_U32 dev, MI_U32 chn, const MI_VDEC_ChnAttr_t* attr) {
  SIM_ENTER(true, "%u %u", dev, chn);
  // Argument checks run before the lock is taken, so bad input returns without waiting on
  // reg().mu.
  if (dev != 0) return kVdecErr(MI_ERR_INVALID_DEVID);
  if (chn >= kChns) return kVdecErr(MI_ERR_INVALID_CHNID);
  if (attr == nullptr) return kVdecErr(MI_ERR_NULL_PTR);
  // Codec types beyond JPEG are rejected, and so is a zero buffer size. No other field of the
  // attributes is checked.
  if (attr->eCodecType > E_MI_VDEC_CODEC_TYPE_JPEG || attr->u32BufSize == 0)
    return kVdecErr(MI_ERR_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> g(reg().mu);
  Registry::VdecChn& c = reg().vdec[chn];
  if (c.created) return kVdecErr(MI_ERR_EXIST);
  // The slot is reset to defaults before the new fields are set. Otherwise a started flag or
  // output attributes left by an earlier channel in the same slot would carry over.
  c = Registry::VdecChn{};
  c.created = true;
  c.attr = *attr;
  return MI_SUCCESS;
}

// Resets the slot to a default VdecChn. Its created flag is then false, so every later call on it
// fails with UNEXIST until it is created again.
MI_S32 MI_VDEC_DestroyChn(MI_U32 dev, MI_U32 chn) {
  SIM_ENTER(true, "%u %u", dev, chn);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  Registry::VdecChn* c = vdec_locked(dev, chn, err);
  if (c == nullptr) return err;
  *c = Registry::VdecChn{};
  return MI_SUCCESS;
}

MI_S32 MI_VDEC_StartChn(MI_U32 dev, MI_U32 chn) {
  SIM_ENTER(true, "%u %u", dev, chn);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  Registry::VdecChn* c = vdec_locked(dev, chn, err);
  if (c == nullptr) return err;
  // Start and stop only flip the flag. No function in this file reads started for VDEC channels.
  c->started = true;
  return MI_SUCCESS;
}

MI_S32 MI_VDEC_StopChn(MI_U32 dev, MI_U32 chn) {
  SIM_ENTER(true, "%u %u", dev, chn);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  Registry::VdecChn* c = vdec_locked(dev, chn, err);
  if (c == nullptr) return err;
  c->started = false;
  return MI_SUCCESS;
}

MI_S32 MI_VDEC_SetOutputPortAttr(MI_U32 dev, MI_U32 chn, const MI_VDEC_OutputPortAttr_t* attr) {
  SIM_ENTER(true, "%u %u", dev, chn);
  if (attr == nullptr) return kVdecErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  Registry::VdecChn* c = vdec_locked(dev, chn, err);
  if (c == nullptr) return err;
  // The output attributes are stored as given, with no field checked. Each call overwrites the
  // previous ones.
  c->out = *attr;
  return MI_SUCCESS;
}

// ---- JPEG decoder -------------------------------------------------------------------

MI_S32 MI_JPD_CreateChn(MI_U32 dev, MI_U32 chn, const MI_JPD_ChnAttr_t* attr) {
  SIM_ENTER(true, "%u %u", dev, chn);
  if (dev != 0) return kJpdErr(MI_ERR_INVALID_DEVID);
  if (chn >= kChns) return kJpdErr(MI_ERR_INVALID_CHNID);
  if (attr == nullptr) return kJpdErr(MI_ERR_NULL_PTR);
  // The stream buffer must be from 1 byte up to 16 MiB (16 << 20 = 16,777,216 bytes).
  if (attr->u32StreamBufSize == 0 || attr->u32StreamBufSize > (16u << 20))
    return kJpdErr(MI_ERR_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> g(reg().mu);
  Registry::JpdChn& c = reg().jpd[chn];
  if (c.created) return kJpdErr(MI_ERR_EXIST);
  c = Registry::JpdChn{};
  c.created = true;
  c.attr = *attr;
  // The ring is a zeroed vector owned by the channel. Its size stays fixed until the channel is
  // destroyed, and GetStreamBuf and PutStreamBuf wrap positions by it.
  c.buf.assign(attr->u32StreamBufSize, 0);
  // A new channel writes from offset 0, whatever position the slot's previous channel had reached.
  g_jpd_pos[chn] = 0;
  return MI_SUCCESS;
}

MI_S32 MI_JPD_DestroyChn(MI_U32 dev, MI_U32 chn) {
  SIM_ENTER(true, "%u %u", dev, chn);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  Registry::JpdChn* c = jpd_locked(dev, chn, err);
  if (c == nullptr) return err;
  // Destroying the channel would free c->buf while a lent head or tail pointer still points into
  // it, so a lent buffer blocks Destroy with BUSY.
  if (c->lent) return kJpdErr(MI_ERR_BUSY);
  *c = Registry::JpdChn{};
  return MI_SUCCESS;
}

MI_S32 MI_JPD_StartChn(MI_U32 dev, MI_U32 chn) {
  SIM_ENTER(true, "%u %u", dev, chn);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  Registry::JpdChn* c = jpd_locked(dev, chn, err);
  if (c == nullptr) return err;
  c->started = true;
  return MI_SUCCESS;
}

MI_S32 MI_JPD_StopChn(MI_U32 dev, MI_U32 chn) {
  SIM_ENTER(true, "%u %u", dev, chn);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  Registry::JpdChn* c = jpd_locked(dev, chn, err);
  if (c == nullptr) return err;
  c->started = false;
  return MI_SUCCESS;
}

MI_S32 MI_JPD_GetStreamBuf(MI_U32 dev, MI_U32 chn, MI_U32 requiredLength, MI_JPD_StreamBuf_t* buf,
                           MI_S32 timeoutMs) {
  SIM_ENTER(false, "%u %u", dev, chn);
  (void)timeoutMs;
  if (buf == nullptr) return kJpdErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  Registry::JpdChn* c = jpd_locked(dev, chn, err);
  if (c == nullptr) return err;
  // Lending needs a started channel, and only one buffer may be out at a time until it is put or
  // dropped.
  if (!c->started) return kJpdErr(MI_ERR_NOT_PERM);
  if (c->lent) return kJpdErr(MI_ERR_BUSY);
  MI_U32 size = static_cast<MI_U32>(c->buf.size());
  // A request of zero bytes, or one larger than the whole ring, fails with BUF_FULL. Any other
  // length is granted at once, since the timeout is ignored.
  if (requiredLength == 0 || requiredLength > size) return kJpdErr(MI_ERR_BUF_FULL);
  // The modulo keeps the start inside the ring.
  MI_U32 pos = g_jpd_pos[chn] % size;
  // head is the part that fits before the end of the ring, and the rest wraps to the start.
  // Example: size 100, pos 90, request 30 gives head 10 at offset 90 and tail 20 at offset 0. With
  // pos 10, head is 30 and there is no tail.
  MI_U32 head = size - pos < requiredLength ? size - pos : requiredLength;
  buf->pu8HeadVirtAddr = c->buf.data() + pos;
  buf->u32HeadLength = head;
  // The tail address is null exactly when the request fits without wrapping, and then the tail
  // length is 0.
  buf->pu8TailVirtAddr = head < requiredLength ? c->buf.data() : nullptr;
  buf->u32TailLength = requiredLength - head;
  // The caller must set ContentLength to the bytes it actually wrote before handing the buffer to
  // PutStreamBuf.
  buf->u32ContentLength = 0;
  c->lent = true;
  return MI_SUCCESS;
}

MI_S32 MI_JPD_PutStreamBuf(MI_U32 dev, MI_U32 chn, MI_JPD_StreamBuf_t* buf) {
  SIM_ENTER(false, "%u %u", dev, chn);
  if (buf == nullptr) return kJpdErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  Registry::JpdChn* c = jpd_locked(dev, chn, err);
  if (c == nullptr) return err;
  // Put and Drop both require an outstanding lend. Otherwise they return NOT_PERM.
  if (!c->lent) return kJpdErr(MI_ERR_NOT_PERM);
  c->lent = false;
  if (buf->u32ContentLength > buf->u32HeadLength + buf->u32TailLength)
    return kJpdErr(MI_ERR_ILLEGAL_PARAM);
  // Advances the write position by the bytes used, wrapping at the ring size. Example: size 100,
  // pos 90, content 25 gives pos 15.
  g_jpd_pos[chn] = (g_jpd_pos[chn] + buf->u32ContentLength) % static_cast<MI_U32>(c->buf.size());
  // frames counts only buffers returned through PutStreamBuf. Dropped buffers are not counted.
  ++c->frames;
  return MI_SUCCESS;
}

MI_S32 MI_JPD_DropStreamBuf(MI_U32 dev, MI_U32 chn, MI_JPD_StreamBuf_t* buf) {
  SIM_ENTER(false, "%u %u", dev, chn);
  if (buf == nullptr) return kJpdErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  Registry::JpdChn* c = jpd_locked(dev, chn, err);
  if (c == nullptr) return err;
  if (!c->lent) return kJpdErr(MI_ERR_NOT_PERM);
  // Drop ends the lend without moving the write position, so the next GetStreamBuf hands out the
  // same bytes again.
  c->lent = false;
  return MI_SUCCESS;
}
