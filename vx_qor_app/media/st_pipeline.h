// Pipeline records: what the pipeline files describe for each camera channel
// (sensor pad, video input, image signal processor, scaler, encoders,
// decoders, local display). Filled by the parse (pipeline_ini), walked by the
// bring-up (media_bringup). Every entry has bUsed (set by the parse) and
// bCreate (set once the platform object exists).
//
// Written at start, before the worker threads run; afterwards only the JPEG
// encoder entries (8..15) change, from the snapshot code.
#pragma once

#include "media_capture.h"
#include "media_codec.h"
#include "media_display.h"
#include "media_sys.h"

#define ST_MAX_SENSOR_NUM 3
#define ST_MAX_VIF_GROUP_NUM 4
#define ST_MAX_VIF_DEV_PERGROUP 4
#define ST_MAX_VIF_DEV_NUM 16
#define ST_MAX_VIF_OUTPORT_NUM 2
#define ST_MAX_ISP_DEV_NUM 1
#define ST_MAX_ISP_CHN_NUM 16
#define ST_MAX_ISP_OUTPORT_NUM 3
#define ST_MAX_SCL_DEV_NUM 4
#define ST_MAX_SCL_CHN_NUM 16
#define ST_MAX_SCL_OUTPORT_NUM 6
#define ST_MAX_VENC_NUM 16
#define ST_MAX_VDEC_NUM 16
#define ST_MAX_JPD_NUM 16
#define ST_MAX_DISP_DEV_NUM 2
#define ST_MAX_DISP_LAYER_NUM 4
#define ST_MAX_DISP_PORT_NUM 16
#define ST_MAX_PREVIEW_PORT 8
#define ST_FIRST_JPEG_VENC 8

// Scaler input selections (eSclSrcSelect).
#define ST_SCL_SRC_ISP_REALTIME 1
#define ST_SCL_SRC_RDMA0 2
#define ST_SCL_SRC_YUV_REALTIME 4
#define ST_SCL_SRC_ROT_RDMA 16

// The input side of a binding.
struct ST_BindParam_t {
  MI_SYS_ChnPort_t stChnPort;
  MI_U32 eBindType;  // MI_SYS_BindType_e
  MI_U32 u32BindParam;
  MI_U32 u32SrcFrmrate;
  MI_U32 u32DstFrmrate;
};

struct ST_Sys_BindInfo_T {
  MI_SYS_ChnPort_t stSrcChnPort;
  MI_SYS_ChnPort_t stDstChnPort;
  MI_U32 u32SrcFrmrate;
  MI_U32 u32DstFrmrate;
  MI_U32 eBindType;
  MI_U32 u32BindParam;
};

// An output port of ISP or scaler.
struct ST_PortAttr_t {
  MI_BOOL bUsed;
  ST_BindParam_t stBindParam;
  MI_BOOL bMirror;
  MI_BOOL bFlip;
  MI_U32 ePixelFormat;
  MI_SYS_WindowSize_t stOrigPortSize;
  MI_SYS_WindowRect_t stOrigPortCrop;
  MI_SYS_WindowRect_t stPortCrop;
  MI_SYS_WindowSize_t stPortSize;
  MI_S32 s32DumpBuffNum;
  char FilePath[256];
  MI_U16 u16Depth;
  MI_U16 u16UserDepth;
};

struct ST_InputFileAttr_t {
  MI_U32 u32Width;
  MI_U32 u32Height;
  MI_U32 ePixelFormat;
  char InputFilePath[256];
};

// An input port.
struct ST_InPortAttr_t {
  MI_BOOL bUsed;
  MI_SYS_WindowRect_t stInputCropWin;
  ST_BindParam_t stBindParam;
  ST_InputFileAttr_t stInputFileAttr;
};

struct ST_Sensor_Attr_t {
  MI_U32 u32BindVifDev;
  MI_BOOL bUsed;
  MI_BOOL bCreate;
  MI_BOOL bPlaneMode;
  MI_U8 u8ResIndex;
};

struct ST_VifPortAttr_t {
  MI_BOOL bCreate;
  MI_BOOL bUsed;
  MI_SYS_WindowRect_t stCapRect;
  MI_SYS_WindowSize_t stDestSize;
  MI_U32 ePixFormat;
  MI_U32 u32FrameModeLineCount;
  MI_U32 u32DestFrameRate;
  MI_U32 eBindType;
  MI_U16 u16Depth;
  MI_U16 u16UserDepth;
};

struct ST_VifDevAttr_t {
  MI_BOOL bCreate;
  MI_BOOL bUsed;
  MI_BOOL bH2T1PMode;
  MI_U32 eField;
  MI_VIF_DevAttr_t stVifDevAttr;  // set at bring-up
  ST_VifPortAttr_t stVifOutPortAttr[ST_MAX_VIF_OUTPORT_NUM];
};

struct ST_BindSensor_t {
  MI_U32 eSensorPadID;
  MI_U32 u32PlaneID[4];
};

struct ST_VifGroupAttr_t {
  MI_BOOL bCreate;
  MI_BOOL bUsed;
  ST_BindSensor_t stBindSensor;
  MI_U32 eWorkMode;
  MI_U32 eHDRType;
  MI_U32 u32DevStitchMask;
  ST_VifDevAttr_t stVifDevAttr[ST_MAX_VIF_DEV_PERGROUP];
};

struct ST_VifModAttr_t {
  ST_VifGroupAttr_t stVifGroupAttr[ST_MAX_VIF_GROUP_NUM];
};

struct ST_IspChnParam_t {
  MI_U32 eHDRType;
  MI_U32 e3DNRLevel;
  MI_BOOL bMirror;
  MI_BOOL bFlip;
  MI_U32 eRot;
};

struct ST_IspChannelAttr_t {
  MI_U8 u8ChnId;
  MI_BOOL bUsed;
  MI_BOOL bCreate;
  ST_InPortAttr_t stIspInPortAttr;
  ST_PortAttr_t stIspOutPortAttr[ST_MAX_ISP_OUTPORT_NUM];
  ST_IspChnParam_t stIspChnParam;
  MI_U32 eBindMiSnrPadId;
  char IqCfgbin_Path[128];
};

struct ST_IspDevAttr_t {
  MI_U8 u8DevId;
  MI_BOOL bUsed;
  MI_BOOL bCreate;
  ST_IspChannelAttr_t stIspChnlAttr[ST_MAX_ISP_CHN_NUM];
};

struct ST_IspModAttr_t {
  ST_IspDevAttr_t stIspDevAttr[ST_MAX_ISP_DEV_NUM];
};

struct ST_SclChannelAttr_t {
  MI_U8 u8ChnId;
  MI_BOOL bUsed;
  MI_BOOL bCreate;
  MI_U32 eRotate;
  MI_U32 eSclSrcSelect;
  ST_InPortAttr_t stSclInPortAttr;
  ST_PortAttr_t stSclOutPortAttr[ST_MAX_SCL_OUTPORT_NUM];
};

struct ST_SclDevAttr_t {
  MI_U8 u8DevId;
  MI_BOOL bUsed;
  MI_BOOL bCreate;
  MI_U32 u32UseHwSclMask;
  MI_U8 u8HwSclPortId[ST_MAX_SCL_OUTPORT_NUM];
  ST_SclChannelAttr_t stSclChnlAttr[ST_MAX_SCL_CHN_NUM];
};

struct ST_SclModAttr_t {
  ST_SclDevAttr_t stSclDevAttr[ST_MAX_SCL_DEV_NUM];
};

struct ST_VencAttr_t {
  ST_BindParam_t stVencInBindParam;  // what feeds the encoder
  MI_U32 vencChn;
  MI_U32 eType;  // 2 H.264, 3 H.265, 4 JPEG
  MI_U32 u32Width;
  MI_U32 u32Height;
  MI_U32 u32Fps;
  char szStreamName[128];
  MI_BOOL bUsed;
  MI_BOOL bCreate;
  MI_U32 DevId;
};

struct ST_VdecAttr_t {
  ST_BindParam_t stVdecBindParam;  // u32ChnId: the encoder it follows
  MI_U32 vdecChn;
  MI_U32 eType;
  MI_U32 eRefNum;
  MI_U32 u32PicWidth;
  MI_U32 u32PicHeight;
  MI_U32 u32OutWidth;
  MI_U32 u32OutHeight;
  MI_BOOL bUsed;
  MI_BOOL bCreate;
  MI_U32 DevId;
};

struct ST_JpdChnAttr_t {
  MI_U32 u32ChnId;
  MI_BOOL bUsed;
  MI_BOOL bCreate;
  MI_U32 u32MaxW;
  MI_U32 u32MaxH;
  MI_U32 u32BindChn;  // the JPEG encoder it follows
  MI_U32 u32FrameBuffSize;
  MI_U32 u32FrameRate;
};

struct ST_JpdModeAttr_t {
  ST_JpdChnAttr_t stJpdChnAttr[ST_MAX_JPD_NUM];
};

struct ST_DispPortAttr_t {
  MI_BOOL bCreate;
  MI_BOOL bParsed;
  MI_BOOL bUsed;
  MI_U16 u16Width;
  MI_U16 u16Height;
  MI_SYS_WindowRect_t stDispPortWin;
  ST_Sys_BindInfo_T stBindInfo;
};

struct ST_DispLayerAttr_t {
  MI_BOOL bCreate;
  MI_BOOL bUsed;
  MI_U16 u16PortUseCount;
  MI_U16 u16Width;
  MI_U16 u16Height;
  MI_SYS_WindowRect_t stVidLayerDispWin;
  ST_DispPortAttr_t stDispPortAttr[ST_MAX_DISP_PORT_NUM];
};

struct ST_DispDevAttr_t {
  MI_BOOL bCreate;
  MI_BOOL bUsed;
  MI_U32 eIntfType;      // 9 TTL, 5 HDMI, 0 CVBS
  MI_U32 eStDispTiming;  // 1..13
  ST_DispLayerAttr_t stDispLayerAttr[ST_MAX_DISP_LAYER_NUM];
};

struct ST_DispModAttr_t {
  ST_DispDevAttr_t stDispDevAttr[ST_MAX_DISP_DEV_NUM];
};

extern ST_Sensor_Attr_t gstSensorAttr[ST_MAX_SENSOR_NUM];
extern ST_VifModAttr_t gstVifModule;
extern ST_IspModAttr_t gstIspModule;
extern ST_SclModAttr_t gstSclModule;
extern ST_VencAttr_t gstVencattr[ST_MAX_VENC_NUM];
extern ST_VdecAttr_t gstVdecattr[ST_MAX_VDEC_NUM];
extern ST_JpdModeAttr_t gstJpdModeAttr;
extern ST_DispModAttr_t gstDispModule;
extern MI_BOOL gbPreviewByVenc[ST_MAX_PREVIEW_PORT];
extern MI_BOOL gbPreviewByDisp[ST_MAX_PREVIEW_PORT];
extern MI_BOOL gbPreviewByVdec[ST_MAX_PREVIEW_PORT];
extern MI_BOOL gbPreviewDispBindVenc;  // the display write-back is encoded
extern MI_U32 u32ChnNum;               // pipeline files parsed
extern MI_U32 u32VdecChnNum;
extern MI_U32 u32JpdChnNum;

// Clears every pipeline record and counter (as after the teardown).
void ST_ResetPipelineRecords();

// A port with module, device, channel and port.
inline MI_SYS_ChnPort_t st_port(MI_U32 mod, MI_U32 dev, MI_U32 chn, MI_U32 port) {
  return MI_SYS_ChnPort_t{mod, dev, chn, port};
}
