// Picture capture and processing: sensors (SNR), video input (VIF), image
// signal processor (ISP) and scaler (SCL).
#pragma once

#include "media_types.h"

// ---- sensors ---------------------------------------------------------------

// Interface between sensor and video input.
enum MI_SNR_IntfMode_e : MI_U32 {
  // Values follow the declared order, so the eIntfMode fields of MI_SNR_PADInfo_t and
  // MI_VIF_GroupAttr_t carry these numbers as plain MI_U32.
  E_MI_SNR_MODE_BT656 = 0,
  E_MI_SNR_MODE_MIPI = 1,
  E_MI_SNR_MODE_PARALLEL = 2,
};

// Only meaningful for BT656 inputs, as the eClkEdge fields below say; DOUBLE is 2.
enum MI_SNR_ClkEdge_e : MI_U32 {
  E_MI_SNR_CLK_EDGE_SINGLE_UP = 0,
  E_MI_SNR_CLK_EDGE_SINGLE_DOWN = 1,
  E_MI_SNR_CLK_EDGE_DOUBLE = 2,
};

// One sensor mode as MI_SNR_GetRes reports it: crop within the sensor, output size and frame-rate
// range; strResDesc is a fixed 32-byte text.
struct MI_SNR_Res_t {
  MI_SYS_WindowRect_t stCropRect;
  MI_SYS_WindowSize_t stOutputSize;
  MI_U32 u32MaxFps;
  MI_U32 u32MinFps;
  char strResDesc[32];
};

struct MI_SNR_PADInfo_t {
  MI_U32 eIntfMode;  // MI_SNR_IntfMode_e
  MI_U32 eClkEdge;   // MI_SNR_ClkEdge_e, for BT656
  MI_U32 u32PlaneCount;
};

// eBayerId decides whether ePixel matters, since ePixel only holds the format of a non-bayer
// sensor.
struct MI_SNR_PlaneInfo_t {
  MI_U32 u32PlaneID;
  MI_SYS_WindowRect_t stCapRect;  // capture window
  MI_U32 eBayerId;                // 12 or more: not a bayer sensor
  MI_U32 ePixPrecision;
  MI_U32 ePixel;  // MI_SYS_PixelFormat_e of a non-bayer sensor
};

// eBayerId is compared against this: 11 is still a bayer order, 12 and above are not.
#define MI_SNR_BAYER_NONE 12

MI_S32 MI_SNR_SetPlaneMode(MI_U32 pad, MI_BOOL enable);
MI_S32 MI_SNR_QueryResCount(MI_U32 pad, MI_U32* count);
// The index is an MI_U8, so only modes 0 to 255 can be read or set, out of the count
// MI_SNR_QueryResCount gives.
MI_S32 MI_SNR_GetRes(MI_U32 pad, MI_U8 index, MI_SNR_Res_t* res);
MI_S32 MI_SNR_SetRes(MI_U32 pad, MI_U8 index);
MI_S32 MI_SNR_Enable(MI_U32 pad);
MI_S32 MI_SNR_Disable(MI_U32 pad);
MI_S32 MI_SNR_GetPadInfo(MI_U32 pad, MI_SNR_PADInfo_t* info);
MI_S32 MI_SNR_GetPlaneInfo(MI_U32 pad, MI_U32 plane, MI_SNR_PlaneInfo_t* info);

// ---- video input -------------------------------------------------------------

struct MI_VIF_GroupAttr_t {
  MI_U32 eIntfMode;  // MI_SNR_IntfMode_e of the sensor
  // The values 0, 1 and 2 stand for one, two and four multiplexed inputs, not the counts
  // themselves.
  MI_U32 eWorkMode;  // 0 one, 1 two, 2 four multiplexed inputs
  MI_U32 eHDRType;
  MI_U32 eClkEdge;      // BT656 only
  MI_U32 u32SensorPad;  // the sensor pad wired to this group
};

struct MI_VIF_DevAttr_t {
  MI_SYS_WindowRect_t stInputRect;
  MI_U32 eInputPixel;  // MI_SYS_PixelFormat_e
  MI_BOOL bEnH2T1PMode;
  MI_U32 eField;
};

struct MI_VIF_OutputPortAttr_t {
  MI_SYS_WindowRect_t stCapRect;
  MI_SYS_WindowSize_t stDestSize;
  MI_U32 ePixFormat;
  MI_U32 eFrameRate;  // 0 = full rate
  MI_U32 u32FrameModeLineCount;
};

// Groups 0..3 hold devices 4g..4g+3; each device has output ports 0 and 1.
MI_S32 MI_VIF_CreateDevGroup(MI_U32 group, const MI_VIF_GroupAttr_t* attr);
MI_S32 MI_VIF_DestroyDevGroup(MI_U32 group);
// A device maps to its group by dev / 4, so device 6 is in group 1, whose devices are 4 to 7; each
// device has output ports 0 and 1.
MI_S32 MI_VIF_SetDevAttr(MI_U32 dev, const MI_VIF_DevAttr_t* attr);
MI_S32 MI_VIF_EnableDev(MI_U32 dev);
MI_S32 MI_VIF_DisableDev(MI_U32 dev);
MI_S32 MI_VIF_SetOutputPortAttr(MI_U32 dev, MI_U32 port, const MI_VIF_OutputPortAttr_t* attr);
MI_S32 MI_VIF_EnableOutputPort(MI_U32 dev, MI_U32 port);
MI_S32 MI_VIF_DisableOutputPort(MI_U32 dev, MI_U32 port);

// ---- image signal processor -------------------------------------------------

struct MI_ISP_DevAttr_t {
  MI_U32 u32DevStitchMask;
};

struct MI_ISP_ChannelAttr_t {
  // One bit per pad, 1 << pad: pad 3 gives 8.
  MI_U32 u32SensorBindId;  // pad 0, 1, 2, 3 as 1, 2, 4, 8
};

struct MI_ISP_ChnParam_t {
  MI_U32 eHDRType;
  MI_U32 e3DNRLevel;
  MI_BOOL bMirror;
  MI_BOOL bFlip;
  MI_U32 eRot;  // MI_SYS_Rotate_e
};

struct MI_ISP_OutPortParam_t {
  MI_SYS_WindowRect_t stCropRect;
  MI_U32 ePixelFormat;
};

MI_S32 MI_ISP_CreateDevice(MI_U32 dev, const MI_ISP_DevAttr_t* attr);
MI_S32 MI_ISP_DestroyDevice(MI_U32 dev);
MI_S32 MI_ISP_CreateChannel(MI_U32 dev, MI_U32 chn, const MI_ISP_ChannelAttr_t* attr);
MI_S32 MI_ISP_DestroyChannel(MI_U32 dev, MI_U32 chn);
MI_S32 MI_ISP_SetInputPortCrop(MI_U32 dev, MI_U32 chn, const MI_SYS_WindowRect_t* crop);
MI_S32 MI_ISP_SetChnParam(MI_U32 dev, MI_U32 chn, const MI_ISP_ChnParam_t* param);
// Get and Set take the same struct, so a caller can read the current values and change a single
// field before writing them back.
MI_S32 MI_ISP_GetChnParam(MI_U32 dev, MI_U32 chn, MI_ISP_ChnParam_t* param);
MI_S32 MI_ISP_StartChannel(MI_U32 dev, MI_U32 chn);
MI_S32 MI_ISP_StopChannel(MI_U32 dev, MI_U32 chn);
MI_S32 MI_ISP_SetOutputPortParam(MI_U32 dev, MI_U32 chn, MI_U32 port,
                                 const MI_ISP_OutPortParam_t* param);
MI_S32 MI_ISP_GetOutputPortParam(MI_U32 dev, MI_U32 chn, MI_U32 port, MI_ISP_OutPortParam_t* param);
MI_S32 MI_ISP_EnableOutputPort(MI_U32 dev, MI_U32 chn, MI_U32 port);
MI_S32 MI_ISP_DisableOutputPort(MI_U32 dev, MI_U32 chn, MI_U32 port);

// ---- scaler -------------------------------------------------------------------

struct MI_SCL_DevAttr_t {
  // Mask of the hardware output ports the device is created with.
  MI_U32 u32NeedUseHWOutPortMask;
};

struct MI_SCL_ChannelAttr_t {
  MI_U32 u32Reserved;
};

struct MI_SCL_ChnParam_t {
  MI_U32 eRot;  // MI_SYS_Rotate_e
};

// Crop rectangle and output size are separate, so a port can crop and then scale to another size;
// mirror and flip are per port here, while rotation is per channel in MI_SCL_ChnParam_t.
struct MI_SCL_OutPortParam_t {
  MI_SYS_WindowRect_t stSCLOutCropRect;
  MI_SYS_WindowSize_t stSCLOutputSize;
  MI_U32 ePixelFormat;
  MI_BOOL bMirror;
  MI_BOOL bFlip;
};

MI_S32 MI_SCL_CreateDevice(MI_U32 dev, const MI_SCL_DevAttr_t* attr);
MI_S32 MI_SCL_DestroyDevice(MI_U32 dev);
MI_S32 MI_SCL_CreateChannel(MI_U32 dev, MI_U32 chn, const MI_SCL_ChannelAttr_t* attr);
MI_S32 MI_SCL_DestroyChannel(MI_U32 dev, MI_U32 chn);
MI_S32 MI_SCL_SetInputPortCrop(MI_U32 dev, MI_U32 chn, const MI_SYS_WindowRect_t* crop);
MI_S32 MI_SCL_SetChnParam(MI_U32 dev, MI_U32 chn, const MI_SCL_ChnParam_t* param);
MI_S32 MI_SCL_GetChnParam(MI_U32 dev, MI_U32 chn, MI_SCL_ChnParam_t* param);
MI_S32 MI_SCL_StartChannel(MI_U32 dev, MI_U32 chn);
MI_S32 MI_SCL_StopChannel(MI_U32 dev, MI_U32 chn);
MI_S32 MI_SCL_SetOutputPortParam(MI_U32 dev, MI_U32 chn, MI_U32 port,
                                 const MI_SCL_OutPortParam_t* param);
MI_S32 MI_SCL_GetOutputPortParam(MI_U32 dev, MI_U32 chn, MI_U32 port, MI_SCL_OutPortParam_t* param);
MI_S32 MI_SCL_EnableOutputPort(MI_U32 dev, MI_U32 chn, MI_U32 port);
MI_S32 MI_SCL_DisableOutputPort(MI_U32 dev, MI_U32 chn, MI_U32 port);
