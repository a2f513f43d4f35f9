// Local display: display devices and their video layers and input ports
// (DISP), the HDMI output and the TTL panel.
#pragma once

#include "media_types.h"

// ---- display ------------------------------------------------------------------

enum MI_DISP_Interface_e : MI_U32 {
  // The interface numbers are not consecutive; eIntfType in MI_DISP_PubAttr_t holds one of them as
  // a plain MI_U32, so the compiler does not check that it is a valid value.
  E_MI_DISP_INTF_CVBS = 0,
  E_MI_DISP_INTF_VGA = 2,
  E_MI_DISP_INTF_HDMI = 5,
  E_MI_DISP_INTF_TTL = 9,
};

struct MI_DISP_PubAttr_t {
  MI_U32 u32BgColor;
  MI_U32 eIntfType;  // MI_DISP_Interface_e
  MI_U32 eIntfSync;  // display timing number
};

struct MI_DISP_VideoLayerAttr_t {
  // Both the layer size and its display window are 16-bit, so no dimension or offset can exceed
  // 65535.
  MI_SYS_WindowSize_t stVidLayerSize;
  MI_SYS_WindowRect_t stVidLayerDispWin;
  MI_U32 ePixFormat;
};

struct MI_DISP_InputPortAttr_t {
  // Source size is 16-bit, like the window it is placed into on the layer.
  MI_U16 u16SrcWidth;
  MI_U16 u16SrcHeight;
  MI_SYS_WindowRect_t stDispWin;
};

struct MI_DISP_WBC_Attr_t {
  MI_SYS_WindowSize_t stTargetSize;
  MI_U32 ePixelFormat;
};

struct MI_DISP_WBC_Source_t {
  // Names the display device whose composed picture the write-back device delivers.
  MI_U32 u32SourceDevId;
};

MI_S32 MI_DISP_SetPubAttr(MI_U32 dev, const MI_DISP_PubAttr_t* attr);
MI_S32 MI_DISP_Enable(MI_U32 dev);
MI_S32 MI_DISP_Disable(MI_U32 dev);
// Detach takes the same source and destination order as Attach.
MI_S32 MI_DISP_DeviceAttach(MI_U32 srcDev, MI_U32 dstDev);
MI_S32 MI_DISP_DeviceDetach(MI_U32 srcDev, MI_U32 dstDev);
MI_S32 MI_DISP_BindVideoLayer(MI_U32 layer, MI_U32 dev);
MI_S32 MI_DISP_UnBindVideoLayer(MI_U32 layer, MI_U32 dev);
MI_S32 MI_DISP_SetVideoLayerAttr(MI_U32 layer, const MI_DISP_VideoLayerAttr_t* attr);
MI_S32 MI_DISP_EnableVideoLayer(MI_U32 layer);
MI_S32 MI_DISP_DisableVideoLayer(MI_U32 layer);
// Input ports are addressed by layer and port number, never by display device.
MI_S32 MI_DISP_SetInputPortAttr(MI_U32 layer, MI_U32 port, const MI_DISP_InputPortAttr_t* attr);
MI_S32 MI_DISP_EnableInputPort(MI_U32 layer, MI_U32 port);
MI_S32 MI_DISP_DisableInputPort(MI_U32 layer, MI_U32 port);
// Write-back: the composed picture of a device as a picture source.
MI_S32 MI_DISP_SetWBCSource(MI_U32 wbcDev, const MI_DISP_WBC_Source_t* source);
MI_S32 MI_DISP_SetWBCAttr(MI_U32 wbcDev, const MI_DISP_WBC_Attr_t* attr);
MI_S32 MI_DISP_GetWBCAttr(MI_U32 wbcDev, MI_DISP_WBC_Attr_t* attr);
MI_S32 MI_DISP_EnableWBC(MI_U32 wbcDev);
MI_S32 MI_DISP_DisableWBC(MI_U32 wbcDev);

// ---- HDMI ------------------------------------------------------------------------

enum MI_HDMI_EventType_e : MI_U32 {
  // The callback's `event` argument is a plain MI_U32; compare it with these values.
  E_MI_HDMI_EVENT_HOTPLUG = 0,
  E_MI_HDMI_EVENT_NO_PLUG = 1,
};

typedef MI_S32 (*MI_HDMI_EventCallBack)(MI_U32 hdmi, MI_U32 event, void* eventParam,
                                        void* userParam);

struct MI_HDMI_InitParam_t {
  MI_HDMI_EventCallBack pfnHdmiEventCallback;
  void* pCallBackArgs;
};

struct MI_HDMI_Attr_t {
  // MI_BOOL is a uint8_t; use TRUE or FALSE.
  MI_BOOL bEnableOutput;
  MI_BOOL bMute;
  // A bare timing number, unlike the typed interface values above.
  MI_U32 eTimingType;  // HDMI timing number
};

MI_S32 MI_HDMI_Init(const MI_HDMI_InitParam_t* param);
MI_S32 MI_HDMI_DeInit();
MI_S32 MI_HDMI_Open(MI_U32 hdmi);
MI_S32 MI_HDMI_Close(MI_U32 hdmi);
MI_S32 MI_HDMI_SetAttr(MI_U32 hdmi, const MI_HDMI_Attr_t* attr);
MI_S32 MI_HDMI_Start(MI_U32 hdmi);
MI_S32 MI_HDMI_Stop(MI_U32 hdmi);

// ---- TTL panel ---------------------------------------------------------------------

MI_S32 MI_PANEL_Init(MI_U32 linkType);
MI_S32 MI_PANEL_DeInit();
