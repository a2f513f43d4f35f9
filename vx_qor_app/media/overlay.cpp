/*
 * Keeps a table of region slots indexed by handle on top of the platform region service, and draws
 * into their canvases in memory. Drawing needs a mapped canvas: ST_OSD_GetCanvasInfo maps it and
 * caches it in the slot, the draw calls write through that pointer, and ST_OSD_Update hands it
 * back and drops the cache, so each redraw runs get, clear or draw, then update, in that order.
 * For the cameras, regions 2 and 3 sit on scaler output port 1. A one-second thread redraws them
 * while info_osd.osd_status is 2.
 */
#include "media/overlay.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/mdvr_debug.h"
#include "core/qor_thread.h"
#include "core/supervision.h"
#include "core/variable_mdvr.h"
#include "qor_clock.h"

ST_RGN_Info_T g_stRgnInfo[ST_OSD_MAX_HANDLE];
bool g_bInit = false;
std::mutex g_rgnOsd_mutex;
// Sixteen palette entries, each with alpha 255, are the colours that 4-bit indexes pick; the
// refresh round draws with index 2.
MI_RGN_PaletteTable_t g_stPaletteTable = [] {
  MI_RGN_PaletteTable_t t{};
  const MI_U8 rgb[16][3] = {{0, 0, 0},     {255, 0, 0},   {0, 255, 0},     {0, 0, 255},
                            {255, 255, 0}, {0, 112, 255}, {0, 255, 255},   {255, 255, 255},
                            {128, 0, 0},   {128, 128, 0}, {128, 0, 128},   {0, 128, 0},
                            {0, 0, 0},     {0, 128, 128}, {128, 128, 128}, {64, 64, 64}};
  for (int i = 0; i < 16; ++i) t.astElement[i] = {255, rgb[i][0], rgb[i][1], rgb[i][2]};
  return t;
}();

namespace {

// The picture space the detection boxes are in before any frame was analysed.
constexpr int kDefaultFrameW = 1920;
constexpr int kDefaultFrameH = 1080;

// Every slot goes back to free: handle -1 and no cached canvas.
void free_all_slots() {
  for (ST_RGN_Info_T& s : g_stRgnInfo) s = ST_RGN_Info_T{};
}

// The slot of a drawable region, or null.
ST_RGN_Info_T* drawable(MI_RGN_HANDLE handle) {
  if (handle < 0 || handle >= ST_OSD_MAX_HANDLE) return nullptr;
  ST_RGN_Info_T& s = g_stRgnInfo[handle];
  if (s.hHandle == -1 || s.stCanvasInfo.virtAddr == nullptr) return nullptr;
  return &s;
}

}  // namespace

// ---- region service ------------------------------------------------------------

MI_S32 ST_OSD_Init() {
  // The mutex and g_bInit make the call run once: after the first call, repeated calls return
  // success at once until ST_OSD_Deinit.
  std::lock_guard<std::mutex> g(g_rgnOsd_mutex);
  if (g_bInit) return MI_SUCCESS;
  g_bInit = true;
  free_all_slots();
  MI_S32 ret = MI_RGN_Init(&g_stPaletteTable);
  if (ret != MI_SUCCESS) {
    std::printf("[%s %d]exec function failed, error:%x\n", __func__, __LINE__,
                static_cast<unsigned>(ret));
    return ret;
  }
  return MI_SUCCESS;
}

MI_S32 ST_OSD_Deinit() {
  std::lock_guard<std::mutex> g(g_rgnOsd_mutex);
  if (!g_bInit) return MI_SUCCESS;
  g_bInit = false;
  free_all_slots();
  MI_S32 ret = MI_RGN_DeInit();
  if (ret != MI_SUCCESS) {
    std::printf("[%s %d]exec function failed, error:%x\n", __func__, __LINE__,
                static_cast<unsigned>(ret));
    return ret;
  }
  return MI_SUCCESS;
}

// The slot records handle and pixel format only after the platform has created the region. A bad
// handle or a null attr gives 1, not a platform code.
MI_S32 ST_OSD_Create(MI_RGN_HANDLE handle, const MI_RGN_Attr_t* attr) {
  if (handle < 0 || handle >= ST_OSD_MAX_HANDLE || attr == nullptr) return 1;
  MI_S32 ret = MI_RGN_Create(handle, attr);
  if (ret != MI_SUCCESS) return ret;
  g_stRgnInfo[handle].hHandle = handle;
  g_stRgnInfo[handle].ePixelFmt = attr->stOsdInitParam.ePixelFmt;
  return MI_SUCCESS;
}

MI_S32 ST_OSD_Destroy(MI_RGN_HANDLE handle) {
  if (handle < 0 || handle >= ST_OSD_MAX_HANDLE) return 1;
  MI_S32 ret = MI_RGN_Destroy(handle);
  // The slot is freed whatever the platform returned.
  g_stRgnInfo[handle] = ST_RGN_Info_T{};
  return ret;
}

MI_S32 ST_OSD_GetCanvasInfo(MI_RGN_HANDLE handle, MI_RGN_CanvasInfo_t* info) {
  if (handle < 0 || handle >= ST_OSD_MAX_HANDLE || info == nullptr ||
      g_stRgnInfo[handle].hHandle == -1)
    return 1;
  ST_RGN_Info_T& s = g_stRgnInfo[handle];
  // The canvas is cached in the slot, where the draw calls find its address and stride. On failure
  // the cache is zeroed, so drawable() refuses the slot. The pixel format is taken from the slot,
  // since the drawing code branches on it.
  MI_S32 ret = MI_RGN_GetCanvasInfo(handle, &s.stCanvasInfo);
  if (ret != MI_SUCCESS) {
    s.stCanvasInfo = MI_RGN_CanvasInfo_t{};
    return ret;
  }
  s.stCanvasInfo.ePixelFmt = s.ePixelFmt;
  *info = s.stCanvasInfo;
  return MI_SUCCESS;
}

MI_S32 ST_OSD_Update(MI_RGN_HANDLE handle) {
  if (handle < 0 || handle >= ST_OSD_MAX_HANDLE || g_stRgnInfo[handle].hHandle == -1) return 1;
  // The cached canvas is dropped before it is handed back, so drawing returns 1 until the next
  // ST_OSD_GetCanvasInfo.
  g_stRgnInfo[handle].stCanvasInfo = MI_RGN_CanvasInfo_t{};
  return MI_RGN_UpdateCanvas(handle);
}

MI_S32 ST_OSD_Clear(MI_RGN_HANDLE handle, const ST_Rect_T* /*rect: the whole canvas is cleared*/) {
  ST_RGN_Info_T* s = drawable(handle);
  if (s == nullptr) return 1;
  const MI_RGN_CanvasInfo_t& c = s->stCanvasInfo;
  // Fills height x stride bytes, row padding included; in I4 a zero byte sets both of its pixels
  // to palette index 0.
  const MI_U8 fill = s->ePixelFmt == E_MI_RGN_PIXEL_FORMAT_ARGB1555 ? 0x23 : 0x00;
  std::memset(c.virtAddr, fill, static_cast<size_t>(c.stSize.u16Height) * c.u32Stride);
  return MI_SUCCESS;
}

MI_S32 ST_OSD_DrawPoint(MI_RGN_HANDLE handle, MI_U32 x, MI_U32 y, MI_U32 colour) {
  ST_RGN_Info_T* s = drawable(handle);
  if (s == nullptr) return 1;
  const MI_RGN_CanvasInfo_t& c = s->stCanvasInfo;
  if (x >= c.stSize.u16Width || y >= c.stSize.u16Height) return 1;
  MI_U8* base = static_cast<MI_U8*>(c.virtAddr);
  if (s->ePixelFmt == E_MI_RGN_PIXEL_FORMAT_ARGB1555) {
    // ARGB1555 uses two bytes a pixel, so a row is stride/2 elements: e.g. stride 1200, point (3,
    // 2) is element 3 + 2*600 = 1203.
    MI_U16* px = reinterpret_cast<MI_U16*>(base) + x + static_cast<size_t>(y) * (c.u32Stride / 2);
    *px = static_cast<MI_U16>(colour);
  } else {
    // I4 holds two pixels a byte: even x takes the low nibble, odd x the high one. E.g. x 5 goes
    // to byte 2 of the row, high nibble; only the low 4 bits of colour are kept.
    MI_U8& b = base[static_cast<size_t>(y) * c.u32Stride + x / 2];
    const MI_U8 idx = static_cast<MI_U8>(colour & 0x0F);
    b = (x & 1) != 0 ? static_cast<MI_U8>((b & 0x0F) | (idx << 4))
                     : static_cast<MI_U8>((b & 0xF0) | idx);
  }
  return MI_SUCCESS;
}

MI_S32 ST_OSD_DrawLine(MI_RGN_HANDLE handle, MI_U32 x0, MI_U32 y0, MI_U32 x1, MI_U32 y1,
                       MI_U32 border, MI_U32 colour) {
  ST_RGN_Info_T* s = drawable(handle);
  if (s == nullptr) return 1;
  const MI_U32 W = s->stCanvasInfo.stSize.u16Width, H = s->stCanvasInfo.stSize.u16Height;
  // Ends are clamped to W and H, one past the last pixel; ST_OSD_DrawPoint then drops any point
  // off the canvas.
  x0 = std::min(x0, W);
  x1 = std::min(x1, W);
  y0 = std::min(y0, H);
  y1 = std::min(y1, H);
  MI_U32 x = std::min(x0, x1), dx = std::max(x0, x1) - x;
  MI_U32 y = std::min(y0, y1), dy = std::max(y0, y1) - y;
  // Vertical and horizontal lines are thickened by `border` to the right or downward. Other lines
  // ignore border and start at (min x, min y), one point per x step, moving y down when the error
  // reaches 0. E.g. dx 4, dy 2: slope 0.5 gives y offsets 0, 1, 1, 2. Equal ends draw nothing.
  if (dx == 0) {
    for (MI_U32 i = 0; i < border; ++i)
      for (MI_U32 j = 0; j < dy; ++j) ST_OSD_DrawPoint(handle, x + i, y + j, colour);
  } else if (dy == 0) {
    for (MI_U32 i = 0; i < border; ++i)
      for (MI_U32 j = 0; j < dx; ++j) ST_OSD_DrawPoint(handle, x + j, y + i, colour);
  } else {
    double e = -0.5;
    const double slope = static_cast<double>(dy) / dx;
    for (MI_U32 i = 0; i < dx; ++i) {
      ST_OSD_DrawPoint(handle, x, y, colour);
      e += slope;
      if (e >= 0) {
        ++y;
        e -= 1.0;
      }
      ++x;
    }
  }
  return MI_SUCCESS;
}

MI_S32 ST_OSD_DrawRect(MI_RGN_HANDLE handle, MI_U32 x, MI_U32 y, MI_U32 wh, MI_U32 border,
                       MI_U32 colour) {
  ST_RGN_Info_T* s = drawable(handle);
  if (s == nullptr) return 1;
  const MI_U32 W = s->stCanvasInfo.stSize.u16Width, H = s->stCanvasInfo.stSize.u16Height;
  // wh carries the width in the low and the height in the high 16 bits: e.g. 0x00320064 is w 100,
  // h 50. Sizes are cut to stay on the canvas: x 550 with w 100 on a 600 canvas gives w 50, and a
  // start past the edge gives 0.
  MI_U32 w = wh & 0xFFFF, h = wh >> 16;
  if (x + w > W) w = x < W ? W - x : 0;
  if (y + h > H) h = y < H ? H - y : 0;
  // Top, right, bottom and left edges in that order; each edge is thickened right or down, so the
  // top and left edges thicken inward and the right and bottom ones outward.
  ST_OSD_DrawLine(handle, x, y, x + w, y, border, colour);
  ST_OSD_DrawLine(handle, x + w, y, x + w, y + h, border, colour);
  ST_OSD_DrawLine(handle, x, y + h, x + w, y + h, border, colour);
  ST_OSD_DrawLine(handle, x, y, x, y + h, border, colour);
  return MI_SUCCESS;
}

// ---- overlay of the cameras ------------------------------------------------------

int MDVR_Osd_Init() {
  // Regions 2 and 3 are 600x600 I4 canvases for cameras 0 and 1, attached at (0,0) to output port
  // 1 of channel `camera` on scaler device 0. A failure part way returns -1 and leaves the regions
  // made so far in place.
  if (ST_OSD_Init() != MI_SUCCESS) return -1;
  for (int camera = 0; camera < 2; ++camera) {
    const MI_RGN_HANDLE handle = camera + 2;
    MI_RGN_Attr_t attr{};
    attr.eType = E_MI_RGN_TYPE_OSD;
    attr.stOsdInitParam.ePixelFmt = E_MI_RGN_PIXEL_FORMAT_I4;
    attr.stOsdInitParam.stSize = {ST_OSD_CANVAS_W, ST_OSD_CANVAS_H};
    if (ST_OSD_Create(handle, &attr) != MI_SUCCESS) {
      QLOG_RED("ST_OSD_Create osdhandle %d error\n", handle);
      return -1;
    }
    MI_RGN_ChnPort_t port{MI_MODULE_SCL, 0, camera, 1};
    MI_RGN_ChnPortParam_t param{};
    param.bShow = TRUE;
    param.stPoint = {0, 0};
    param.stOsdChnPort.u32Layer = 0;
    param.stOsdChnPort.eAlphaMode = E_MI_RGN_PIXEL_ALPHA;
    param.stOsdChnPort.u8BgAlpha = 0;
    param.stOsdChnPort.u8FgAlpha = 255;
    if (MI_RGN_AttachToChn(handle, &port, &param) != MI_SUCCESS) {
      QLOG_RED("MI_RGN_AttachToChn osdhandle %d scl chn %d port %d error\n", handle, port.s32ChnId,
               port.s32OutputPortId);
      return -1;
    }
  }
  return 0;
}

int MDVR_Osd_DeInit() {
  ST_OSD_Destroy(2);
  ST_OSD_Destroy(3);
  ST_OSD_Deinit();
  return 0;
}

int draw_text(int colour, int camera, int stream_type) {
  // The refresh round passes stream type 1, which means regions 2 and 3.
  const MI_RGN_HANDLE handle = stream_type == 0 ? camera : camera + 2;
  MI_RGN_CanvasInfo_t canvas{};
  if (ST_OSD_GetCanvasInfo(handle, &canvas) != MI_SUCCESS) {
    QLOG_RED("ST_OSD_GetCanvasInfo osdhandle %d error\n", handle);
    return -1;
  }
  if (ST_OSD_Clear(handle, nullptr) != MI_SUCCESS) {
    QLOG_RED("ST_OSD_Clear osdhandle %d error\n", handle);
    return -1;
  }
  // camera & 1 keeps the index at 0 or 1.
  const var_face_detection& fd = info_detection[camera & 1].face_detection;
  if (stream_type == 1 && fd.draw_osd == 1) {
    // The box is in pixels of the analysed frame; the canvas is stretched over
    // the whole sub-stream picture.
    int fw = info_fr.frame_w.load(), fh = info_fr.frame_h.load();
    // Until a frame has been analysed, the box is taken to be in 1920x1080 pixels.
    if (fw <= 0 || fh <= 0) {
      fw = kDefaultFrameW;
      fh = kDefaultFrameH;
    }
    // Frame pixels are mapped to canvas pixels: e.g. a 1920-wide frame on a 600-wide canvas gives
    // sx 3.2, so a left edge at 640 lands at x 200 and a 320-wide box becomes 100 wide. An empty
    // or inverted box gets width or height 0.
    const double sx = static_cast<double>(fw) / canvas.stSize.u16Width;
    const double sy = static_cast<double>(fh) / canvas.stSize.u16Height;
    const double left = fd.bbox_top_left[0], top = fd.bbox_top_left[1];
    const double right = fd.bbox_bottom_right[0], bottom = fd.bbox_bottom_right[1];
    const MI_U32 x = static_cast<MI_U32>(left / sx), y = static_cast<MI_U32>(top / sy);
    const MI_U32 w = right > left ? static_cast<MI_U32>((right - left) / sx) : 0;
    const MI_U32 h = bottom > top ? static_cast<MI_U32>((bottom - top) / sy) : 0;
    // Border 2; the colour is cut to 16 bits, and the I4 point drawing then keeps only its low 4
    // bits.
    if (ST_OSD_DrawRect(handle, x, y, (w & 0xFFFF) | (h << 16), 2,
                        static_cast<MI_U32>(colour) & 0xFFFF) != MI_SUCCESS) {
      QLOG_RED("ST_OSD_DrawLine osdhandle %d error\n", handle);
      return -1;
    }
  }
  // Update also runs when no box was drawn, so the cleared canvas replaces the last box.
  if (ST_OSD_Update(handle) != MI_SUCCESS) {
    QLOG_RED("ST_OSD_Update osdhandle %d error\n", handle);
    return -1;
  }
  return 0;
}

void ST_Update_Rgn_Osd_round() {
  // Runs only in state 2. The first camera that fails sets state 1 and the other camera is
  // skipped; osd_start registers init and deinit hooks with the supervision code.
  if (info_osd.osd_status != 2) return;
  for (int camera = 0; camera < 2; ++camera) {
    if (draw_text(2, camera, 1) != 0) {
      info_osd.osd_status = 1;
      return;
    }
  }
}

void* ST_Update_Rgn_Osd(void* stop) {
  const auto* stop_flag = static_cast<const std::atomic<bool>*>(stop);
  // Rounds are paced by the ticker; a null stop pointer keeps the loop running for good.
  qor_ticker tick(1000);
  while (stop_flag == nullptr || !stop_flag->load()) {
    ST_Update_Rgn_Osd_round();
    tick.wait();
  }
  return nullptr;
}

int create_osd_thread() {
  // Starts a thread named osd_refresh with ST_Update_Rgn_Osd as its body.
  return qor_thread_start("osd_refresh", ST_Update_Rgn_Osd);
}

void osd_start() {
  supervision_osd_hooks hooks;
  hooks.init = MDVR_Osd_Init;
  hooks.deinit = MDVR_Osd_DeInit;
  supervision_set_osd_hooks(hooks);
  // The first init decides the state: 2 lets the refresh rounds draw, 1 keeps them idle.
  info_osd.osd_status = MDVR_Osd_Init() == 0 ? 2 : 1;
}
