// Overlay regions (RGN): palette canvases attached to a scaler output, burnt
// into every picture that output delivers.
#pragma once

#include "media_types.h"

typedef MI_S32 MI_RGN_HANDLE;

enum MI_RGN_Type_e : MI_U32 {
  E_MI_RGN_TYPE_OSD = 0,
  E_MI_RGN_TYPE_COVER = 1,
};

enum MI_RGN_PixelFormat_e : MI_U32 {
  E_MI_RGN_PIXEL_FORMAT_ARGB1555 = 0,
  E_MI_RGN_PIXEL_FORMAT_ARGB4444 = 1,
  E_MI_RGN_PIXEL_FORMAT_I2 = 2,
  E_MI_RGN_PIXEL_FORMAT_I4 = 3,
  E_MI_RGN_PIXEL_FORMAT_I8 = 4,
};

struct MI_RGN_PaletteElement_t {
  MI_U8 u8Alpha;
  MI_U8 u8Red;
  MI_U8 u8Green;
  MI_U8 u8Blue;
};

struct MI_RGN_PaletteTable_t {
  MI_RGN_PaletteElement_t astElement[256];
};

struct MI_RGN_OsdInitParam_t {
  MI_U32 ePixelFmt;  // MI_RGN_PixelFormat_e
  MI_SYS_WindowSize_t stSize;
};

struct MI_RGN_Attr_t {
  MI_U32 eType;  // MI_RGN_Type_e
  MI_RGN_OsdInitParam_t stOsdInitParam;
};

struct MI_RGN_ChnPort_t {
  MI_U32 eModId;
  MI_S32 s32DevId;
  MI_S32 s32ChnId;
  MI_S32 s32OutputPortId;
};

struct MI_RGN_Point_t {
  MI_U32 u32X;
  MI_U32 u32Y;
};

enum MI_RGN_AlphaMode_e : MI_U32 {
  E_MI_RGN_PIXEL_ALPHA = 0,
  E_MI_RGN_CONSTANT_ALPHA = 1,
};

struct MI_RGN_OsdChnPortParam_t {
  MI_U32 u32Layer;
  MI_U32 eAlphaMode;  // MI_RGN_AlphaMode_e
  MI_U8 u8BgAlpha;    // pixel alpha: alpha of palette index 0
  MI_U8 u8FgAlpha;    // pixel alpha: alpha of the other indices
  MI_U8 u8ConstantAlpha;
};

struct MI_RGN_ChnPortParam_t {
  MI_BOOL bShow;
  MI_RGN_Point_t stPoint;
  MI_RGN_OsdChnPortParam_t stOsdChnPort;
};

struct MI_RGN_CanvasInfo_t {
  MI_PHY phyAddr;
  void* virtAddr;  // the canvas the caller draws into
  MI_SYS_WindowSize_t stSize;
  MI_U32 u32Stride;  // bytes per row
  MI_U32 ePixelFmt;
};

MI_S32 MI_RGN_Init(const MI_RGN_PaletteTable_t* palette);
MI_S32 MI_RGN_DeInit();
MI_S32 MI_RGN_Create(MI_RGN_HANDLE handle, const MI_RGN_Attr_t* attr);
MI_S32 MI_RGN_Destroy(MI_RGN_HANDLE handle);
MI_S32 MI_RGN_AttachToChn(MI_RGN_HANDLE handle, const MI_RGN_ChnPort_t* port,
                          const MI_RGN_ChnPortParam_t* param);
MI_S32 MI_RGN_DetachFromChn(MI_RGN_HANDLE handle, const MI_RGN_ChnPort_t* port);
// The canvas stays the caller's to draw into until MI_RGN_UpdateCanvas shows it.
MI_S32 MI_RGN_GetCanvasInfo(MI_RGN_HANDLE handle, MI_RGN_CanvasInfo_t* info);
MI_S32 MI_RGN_UpdateCanvas(MI_RGN_HANDLE handle);
