// Coding: video and JPEG encoders (VENC), video decoder (VDEC) and JPEG
// decoder (JPD).
#pragma once

#include "media_types.h"

// ---- encoders ---------------------------------------------------------------
// Stream encoders live on device 0, JPEG encoders on device 8.

#define MI_VENC_DEV_STREAM 0
#define MI_VENC_DEV_JPEG 8
#define MI_VENC_MAX_CHN 16

enum MI_VENC_ModType_e : MI_U32 {
  E_MI_VENC_MODTYPE_H264E = 2,
  E_MI_VENC_MODTYPE_H265E = 3,
  E_MI_VENC_MODTYPE_JPEGE = 4,
};

enum MI_VENC_RcMode_e : MI_U32 {
  E_MI_VENC_RC_MODE_H264CBR = 1,
  E_MI_VENC_RC_MODE_H265CBR = 2,
  E_MI_VENC_RC_MODE_MJPEGFIXQP = 3,
};

struct MI_VENC_Attr_t {
  MI_U32 eType;  // MI_VENC_ModType_e
  MI_U32 u32MaxPicWidth;
  MI_U32 u32MaxPicHeight;
  MI_U32 u32PicWidth;
  MI_U32 u32PicHeight;
  MI_BOOL bByFrame;
  MI_U32 u32BFrameNum;
};

struct MI_VENC_RcAttr_t {
  MI_U32 eRcMode;  // MI_VENC_RcMode_e
  MI_U32 u32BitRate;
  MI_U32 u32Gop;
  MI_U32 u32SrcFrmRateNum;
  MI_U32 u32SrcFrmRateDen;
  MI_U32 u32StatTime;
  MI_U32 u32FluctuateLevel;
  MI_U32 u32Qfactor;  // MJPEG fixed QP
};

struct MI_VENC_ChnAttr_t {
  MI_VENC_Attr_t stVeAttr;
  MI_VENC_RcAttr_t stRcAttr;
};

struct MI_VENC_ParamJpeg_t {
  MI_U32 u32Qfactor;  // 1..99
};

enum MI_VENC_InputSrcBufferMode_e : MI_U32 {
  E_MI_VENC_INPUT_MODE_NORMAL_FRMBASE = 0,
  E_MI_VENC_INPUT_MODE_RING_ONE_FRM = 1,
};

struct MI_VENC_InputSourceConfig_t {
  MI_U32 eInputSrcBufferMode;  // MI_VENC_InputSrcBufferMode_e
};

struct MI_VENC_ChnStat_t {
  MI_U32 u32CurPacks;          // encoded frames waiting to be fetched
  MI_U32 u32LeftStreamFrames;  // same, in frames
  MI_U32 u32LeftStreamBytes;
};

// One encoded frame: with one pack per fetch a pack is a whole frame
// (H.264/H.265 with start codes, or a JPEG file).
struct MI_VENC_Pack_t {
  MI_U8* pu8Addr;
  MI_U32 u32Len;
  MI_U64 u64PTS;
  MI_BOOL bFrameEnd;
  MI_BOOL bKeyFrame;
};

struct MI_VENC_Stream_t {
  MI_VENC_Pack_t* pstPack;  // caller's packs
  MI_U32 u32PackCount;      // packs available to fill (1)
  MI_U32 u32Seq;
};

MI_S32 MI_VENC_CreateChn(MI_U32 dev, MI_U32 chn, const MI_VENC_ChnAttr_t* attr);
MI_S32 MI_VENC_DestroyChn(MI_U32 dev, MI_U32 chn);
MI_S32 MI_VENC_GetJpegParam(MI_U32 dev, MI_U32 chn, MI_VENC_ParamJpeg_t* param);
MI_S32 MI_VENC_SetJpegParam(MI_U32 dev, MI_U32 chn, const MI_VENC_ParamJpeg_t* param);
MI_S32 MI_VENC_SetInputSourceConfig(MI_U32 dev, MI_U32 chn, const MI_VENC_InputSourceConfig_t* cfg);
MI_S32 MI_VENC_StartRecvPic(MI_U32 dev, MI_U32 chn);
MI_S32 MI_VENC_StopRecvPic(MI_U32 dev, MI_U32 chn);
// The next picture is coded as an IDR frame (with its parameter sets).
MI_S32 MI_VENC_RequestIdr(MI_U32 dev, MI_U32 chn, MI_BOOL instant);
MI_S32 MI_VENC_Query(MI_U32 dev, MI_U32 chn, MI_VENC_ChnStat_t* stat);
// Fetches the oldest waiting frame, waiting at most `timeoutMs` (-1: forever).
// The frame stays valid until MI_VENC_ReleaseStream.
MI_S32 MI_VENC_GetStream(MI_U32 dev, MI_U32 chn, MI_VENC_Stream_t* stream, MI_S32 timeoutMs);
MI_S32 MI_VENC_ReleaseStream(MI_U32 dev, MI_U32 chn, MI_VENC_Stream_t* stream);

// ---- video decoder ------------------------------------------------------------

enum MI_VDEC_CodecType_e : MI_U32 {
  E_MI_VDEC_CODEC_TYPE_H264 = 0,
  E_MI_VDEC_CODEC_TYPE_H265 = 1,
  E_MI_VDEC_CODEC_TYPE_JPEG = 2,
};

struct MI_VDEC_ChnAttr_t {
  MI_U32 eCodecType;  // MI_VDEC_CodecType_e
  MI_U32 u32BufSize;
  MI_U32 u32Priority;
  MI_U32 u32PicWidth;
  MI_U32 u32PicHeight;
  MI_U32 eVideoMode;  // 0 = by frame
  MI_U32 eDpbBufMode;
  MI_U32 u32RefFrameNum;
};

struct MI_VDEC_OutputPortAttr_t {
  MI_U16 u16Width;
  MI_U16 u16Height;
};

MI_S32 MI_VDEC_CreateChn(MI_U32 dev, MI_U32 chn, const MI_VDEC_ChnAttr_t* attr);
MI_S32 MI_VDEC_DestroyChn(MI_U32 dev, MI_U32 chn);
MI_S32 MI_VDEC_StartChn(MI_U32 dev, MI_U32 chn);
MI_S32 MI_VDEC_StopChn(MI_U32 dev, MI_U32 chn);
MI_S32 MI_VDEC_SetOutputPortAttr(MI_U32 dev, MI_U32 chn, const MI_VDEC_OutputPortAttr_t* attr);

// ---- JPEG decoder ---------------------------------------------------------------

struct MI_JPD_ChnAttr_t {
  MI_U32 u32MaxPicWidth;
  MI_U32 u32MaxPicHeight;
  MI_U32 u32StreamBufSize;
};

// A stream buffer may wrap: the data goes first into the head area, the rest
// into the tail area.
struct MI_JPD_StreamBuf_t {
  MI_U8* pu8HeadVirtAddr;
  MI_U32 u32HeadLength;
  MI_U8* pu8TailVirtAddr;
  MI_U32 u32TailLength;
  MI_U32 u32ContentLength;  // set by the caller before PutStreamBuf
};

MI_S32 MI_JPD_CreateChn(MI_U32 dev, MI_U32 chn, const MI_JPD_ChnAttr_t* attr);
MI_S32 MI_JPD_DestroyChn(MI_U32 dev, MI_U32 chn);
MI_S32 MI_JPD_StartChn(MI_U32 dev, MI_U32 chn);
MI_S32 MI_JPD_StopChn(MI_U32 dev, MI_U32 chn);
MI_S32 MI_JPD_GetStreamBuf(MI_U32 dev, MI_U32 chn, MI_U32 requiredLength, MI_JPD_StreamBuf_t* buf,
                           MI_S32 timeoutMs);
MI_S32 MI_JPD_PutStreamBuf(MI_U32 dev, MI_U32 chn, MI_JPD_StreamBuf_t* buf);
MI_S32 MI_JPD_DropStreamBuf(MI_U32 dev, MI_U32 chn, MI_JPD_StreamBuf_t* buf);
