// Simulated overlay regions: canvases in memory. MI_RGN_UpdateCanvas takes a
// copy that the camera threads burn into the pictures of the scaler output
// the region is attached to (media_sim_camera.cpp).
#include <algorithm>
#include <cstring>

#include "media_overlay.h"
#include "media_sim.h"
#include "media_sim_state.h"

using namespace mi_sim;

namespace {

constexpr MI_S32 kRgnErr(MI_U32 why) {
  return MI_ERR_CODE(MI_MODULE_RGN, why);
}
// Valid handles run from 0 to 1023.
constexpr MI_RGN_HANDLE kMaxHandle = 1024;

// Computes the row stride in bytes for a canvas width, rounded up to a multiple of 16. Example: I4
// at width 100 needs 50 bytes and gets 64, and ARGB1555 at width 100 needs 200 and gets 208.
// Unsupported formats give 0, which MI_RGN_Create rejects.
MI_U32 stride_of(MI_U32 fmt, MI_U32 w) {
  MI_U32 bytes = 0;
  switch (fmt) {
    case E_MI_RGN_PIXEL_FORMAT_I2:
      bytes = (w + 3) / 4;
      break;
    case E_MI_RGN_PIXEL_FORMAT_I4:
      bytes = (w + 1) / 2;
      break;
    case E_MI_RGN_PIXEL_FORMAT_I8:
      bytes = w;
      break;
    case E_MI_RGN_PIXEL_FORMAT_ARGB1555:
    case E_MI_RGN_PIXEL_FORMAT_ARGB4444:
      bytes = w * 2;
      break;
    default:
      return 0;
  }
  return (bytes + 15) & ~15u;  // rows start 16-byte aligned
}

// The caller must hold reg().mu. Checks run in order: init, then handle range, then existence. It
// returns the shared pointer, so the region stays alive for the caller even if it is destroyed
// later.
std::shared_ptr<Region> region_locked(MI_RGN_HANDLE h, MI_S32& err) {
  if (!reg().rgn_init) {
    err = kRgnErr(MI_ERR_NOT_PERM);
    return nullptr;
  }
  if (h < 0 || h >= kMaxHandle) {
    err = kRgnErr(MI_ERR_INVALID_CHNID);
    return nullptr;
  }
  auto it = reg().regions.find(h);
  if (it == reg().regions.end()) {
    err = kRgnErr(MI_ERR_UNEXIST);
    return nullptr;
  }
  return it->second;
}

// Two ports are the same only when module, device, channel and output port all match.
bool same_port(const MI_RGN_ChnPort_t& a, const MI_RGN_ChnPort_t& b) {
  return a.eModId == b.eModId && a.s32DevId == b.s32DevId && a.s32ChnId == b.s32ChnId &&
         a.s32OutputPortId == b.s32OutputPortId;
}

}  // namespace

MI_S32 MI_RGN_Init(const MI_RGN_PaletteTable_t* palette) {
  SIM_ENTER(true, "%s", "");
  if (palette == nullptr) return kRgnErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> g(reg().mu);
  if (reg().rgn_init) return kRgnErr(MI_ERR_EXIST);
  reg().rgn_init = true;
  // The palette is copied once, and a second Init fails with EXIST until DeInit.
  reg().palette = *palette;
  return MI_SUCCESS;
}

MI_S32 MI_RGN_DeInit() {
  SIM_ENTER(true, "%s", "");
  std::lock_guard<std::mutex> g(reg().mu);
  if (!reg().rgn_init) return kRgnErr(MI_ERR_NOT_PERM);
  reg().rgn_init = false;
  // DeInit drops every region along with its attachments, so handles must be created again after
  // the next Init.
  reg().regions.clear();
  return MI_SUCCESS;
}

MI_S32 MI_RGN_Create(MI_RGN_HANDLE handle, const MI_RGN_Attr_t* attr) {
  SIM_ENTER(true, "%d", handle);
  if (attr == nullptr) return kRgnErr(MI_ERR_NULL_PTR);
  if (handle < 0 || handle >= kMaxHandle) return kRgnErr(MI_ERR_INVALID_CHNID);
  const MI_RGN_OsdInitParam_t& o = attr->stOsdInitParam;
  // The stride is computed before validation, because a result of 0 also marks an unsupported
  // pixel format.
  MI_U32 stride = stride_of(o.ePixelFmt, o.stSize.u16Width);
  // Only OSD regions are accepted, with a supported format and each side from 1 to 4096 pixels.
  if (attr->eType != E_MI_RGN_TYPE_OSD || stride == 0 || o.stSize.u16Width == 0 ||
      o.stSize.u16Height == 0 || o.stSize.u16Width > 4096 || o.stSize.u16Height > 4096)
    return kRgnErr(MI_ERR_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> g(reg().mu);
  // The init check needs the lock because rgn_init is shared with the other functions.
  if (!reg().rgn_init) return kRgnErr(MI_ERR_NOT_PERM);
  if (reg().regions.count(handle) != 0) return kRgnErr(MI_ERR_EXIST);
  auto r = std::make_shared<Region>();
  r->attr = *attr;
  r->stride = stride;
  // The canvas is stride times height zero bytes. Example: a 100x20 I4 region takes 64 * 20 = 1280
  // bytes.
  r->canvas.assign(static_cast<size_t>(stride) * o.stSize.u16Height, 0);
  reg().regions[handle] = r;
  return MI_SUCCESS;
}

MI_S32 MI_RGN_Destroy(MI_RGN_HANDLE handle) {
  SIM_ENTER(true, "%d", handle);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  if (region_locked(handle, err) == nullptr) return err;
  // Erasing drops the registry's reference. Any holder of the shared pointer, such as a caller of
  // region_locked, keeps the object alive.
  reg().regions.erase(handle);
  return MI_SUCCESS;
}

MI_S32 MI_RGN_AttachToChn(MI_RGN_HANDLE handle, const MI_RGN_ChnPort_t* port,
                          const MI_RGN_ChnPortParam_t* param) {
  // The null check comes before SIM_ENTER because the trace reads the port's fields.
  if (port == nullptr || param == nullptr) return kRgnErr(MI_ERR_NULL_PTR);
  SIM_ENTER(true, "%d %u/%d/%d/%d", handle, port->eModId, port->s32DevId, port->s32ChnId,
            port->s32OutputPortId);
  // Only scaler outputs take regions: devices below kSclDevs, channels below kChns and output
  // ports 0 to 5.
  if (port->eModId != MI_MODULE_SCL || port->s32DevId < 0 || port->s32DevId >= kSclDevs ||
      port->s32ChnId < 0 || port->s32ChnId >= kChns || port->s32OutputPortId < 0 ||
      port->s32OutputPortId >= 6)
    return kRgnErr(MI_ERR_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  std::shared_ptr<Region> r = region_locked(handle, err);
  if (r == nullptr) return err;
  // A port can appear at most once per region, so attaching the same port again gives EXIST and
  // leaves the first parameters in place.
  for (const Region::Attach& a : r->attached)
    if (same_port(a.port, *port)) return kRgnErr(MI_ERR_EXIST);
  r->attached.push_back(Region::Attach{*port, *param});
  return MI_SUCCESS;
}

MI_S32 MI_RGN_DetachFromChn(MI_RGN_HANDLE handle, const MI_RGN_ChnPort_t* port) {
  if (port == nullptr) return kRgnErr(MI_ERR_NULL_PTR);
  SIM_ENTER(true, "%d", handle);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  std::shared_ptr<Region> r = region_locked(handle, err);
  if (r == nullptr) return err;
  // At most one entry can match, because attaching rejects duplicates. Removing the first match
  // therefore removes the port completely.
  for (auto it = r->attached.begin(); it != r->attached.end(); ++it) {
    if (same_port(it->port, *port)) {
      r->attached.erase(it);
      return MI_SUCCESS;
    }
  }
  return kRgnErr(MI_ERR_UNEXIST);
}

MI_S32 MI_RGN_GetCanvasInfo(MI_RGN_HANDLE handle, MI_RGN_CanvasInfo_t* info) {
  SIM_ENTER(false, "%d", handle);
  if (info == nullptr) return kRgnErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  std::shared_ptr<Region> r = region_locked(handle, err);
  if (r == nullptr) return err;
  // The physical address is computed from the handle alone, 0x100000 apart per handle. Only
  // virtAddr points at the canvas memory.
  info->phyAddr = 0x30000000ull + static_cast<MI_PHY>(handle) * 0x100000ull;
  // Callers draw straight into the live canvas through this pointer. Nothing in this file resizes
  // the vector after MI_RGN_Create.
  info->virtAddr = r->canvas.data();
  info->stSize = r->attr.stOsdInitParam.stSize;
  info->u32Stride = r->stride;
  info->ePixelFmt = r->attr.stOsdInitParam.ePixelFmt;
  return MI_SUCCESS;
}

MI_S32 MI_RGN_UpdateCanvas(MI_RGN_HANDLE handle) {
  SIM_ENTER(false, "%d", handle);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  std::shared_ptr<Region> r = region_locked(handle, err);
  if (r == nullptr) return err;
  // Takes a fresh immutable snapshot, so a reader holding the previous one is not disturbed.
  // Drawing done after this shows only at the next UpdateCanvas.
  r->shown = std::make_shared<const std::vector<MI_U8>>(r->canvas);
  // Records whether the snapshot is all zero bytes, alongside the snapshot itself.
  r->shown_empty = std::all_of(r->canvas.begin(), r->canvas.end(), [](MI_U8 b) { return b == 0; });
  return MI_SUCCESS;
}

// Returns a copy of the last snapshot. It returns an empty vector if the handle is unknown or
// UpdateCanvas was never called for it.
std::vector<MI_U8> mi_sim_rgn_shown_canvas(MI_S32 handle) {
  std::lock_guard<std::mutex> g(reg().mu);
  auto it = reg().regions.find(handle);
  if (it == reg().regions.end() || it->second->shown == nullptr) return {};
  return *it->second->shown;
}
