// On-screen overlay: one 4-bit palette region per camera attached to the scaler
// output that feeds the sub-stream encoder, so the face box drawn into it is
// burnt into the sub-stream pictures. A refresh thread redraws both once a second.
#pragma once

#include <cstdint>
#include <mutex>

#include "media_overlay.h"

#define ST_OSD_MAX_HANDLE 1024
#define ST_OSD_CANVAS_W 600
#define ST_OSD_CANVAS_H 600

struct ST_RGN_Info_T {
  MI_RGN_HANDLE hHandle = -1;  // -1 = free slot
  MI_RGN_CanvasInfo_t stCanvasInfo{};
  MI_U32 ePixelFmt = 0;
};

struct ST_Rect_T {
  MI_S32 s32X, s32Y;
  MI_U16 u16PicW, u16PicH;
};

extern ST_RGN_Info_T g_stRgnInfo[ST_OSD_MAX_HANDLE];
extern bool g_bInit;
extern std::mutex g_rgnOsd_mutex;
extern MI_RGN_PaletteTable_t g_stPaletteTable;

// Region service. 0 on success; the drawing calls return 1 for a handle of
// 1024 or above or a free slot (ST_OSD_DrawPoint also for a point off the canvas).
MI_S32 ST_OSD_Init();
MI_S32 ST_OSD_Deinit();
MI_S32 ST_OSD_Create(MI_RGN_HANDLE handle, const MI_RGN_Attr_t* attr);
MI_S32 ST_OSD_Destroy(MI_RGN_HANDLE handle);
MI_S32 ST_OSD_GetCanvasInfo(MI_RGN_HANDLE handle, MI_RGN_CanvasInfo_t* info);
MI_S32 ST_OSD_Update(MI_RGN_HANDLE handle);
MI_S32 ST_OSD_Clear(MI_RGN_HANDLE handle, const ST_Rect_T* rect);
// `wh`: width in the low, height in the high 16 bits.
MI_S32 ST_OSD_DrawRect(MI_RGN_HANDLE handle, MI_U32 x, MI_U32 y, MI_U32 wh, MI_U32 border,
                       MI_U32 colour);
MI_S32 ST_OSD_DrawLine(MI_RGN_HANDLE handle, MI_U32 x0, MI_U32 y0, MI_U32 x1, MI_U32 y1,
                       MI_U32 border, MI_U32 colour);
MI_S32 ST_OSD_DrawPoint(MI_RGN_HANDLE handle, MI_U32 x, MI_U32 y, MI_U32 colour);

// Creates and attaches the regions of both cameras. 0 or -1.
int MDVR_Osd_Init();
// Destroys them and closes the region service. 0.
int MDVR_Osd_DeInit();

// Redraws the canvas of `camera` (stream type 0: region `camera`, 1: region
// camera + 2), with the face box in colour `colour` when the recognition marked
// one. 0 or -1.
int draw_text(int colour, int camera, int stream_type);

// One refresh round: both cameras' canvases while the overlay is ready; the
// first failure asks for a re-initialisation (osd_status 1).
void ST_Update_Rgn_Osd_round();

// Refresh thread body: one round a second until *arg (a std::atomic<bool>,
// null = never) becomes true.
void* ST_Update_Rgn_Osd(void* arg);

// Starts the refresh thread. The pthread_create result.
int create_osd_thread();

// Overlay set-up at start and its registration with the supervision loop:
// osd_status = 2 on success, 1 on failure.
void osd_start();
