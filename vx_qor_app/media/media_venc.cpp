// Encoder channels: start (size from the module that feeds it, attributes by
// type, input mode, binding at 15 pictures a second) and stop.
#include <cstdio>

#include "media/media_bringup.h"

namespace {

// The binding passes 25 pictures a second from the source on to 15 at the encoder.
// ST_VencModuleInit and venc_stop both build the record through venc_binding, so the unbind
// matches the bind.
constexpr MI_U32 kVencSrcRate = 25;
constexpr MI_U32 kVencDstRate = 15;

// Builds the record from the channel's stored input port, bind type and bind parameter, aimed at
// port 0 of channel `chn` on device `dev`. For a ring binding, ST_VencModuleInit has already
// stored the picture height in u32BindParam, so the unbind record carries the same value.
ST_Sys_BindInfo_T venc_binding(const ST_VencAttr_t& v, MI_U32 dev, MI_U32 chn) {
  ST_Sys_BindInfo_T bi{};
  bi.stSrcChnPort = v.stVencInBindParam.stChnPort;
  bi.stDstChnPort = st_port(MI_MODULE_VENC, dev, chn, 0);
  bi.u32SrcFrmrate = kVencSrcRate;
  bi.u32DstFrmrate = kVencDstRate;
  bi.eBindType = v.stVencInBindParam.eBindType;
  bi.u32BindParam = v.stVencInBindParam.u32BindParam;
  return bi;
}

// Tears down in the reverse order of set-up: unbind first so no picture arrives, then stop
// receiving, then destroy. Platform errors are printed but not returned, and the slot is marked
// not created either way; only a channel out of range gives -1.
MI_S32 venc_stop(MI_U32 chn, MI_U32 dev) {
  if (chn >= ST_MAX_VENC_NUM) return -1;
  ST_VencAttr_t& v = gstVencattr[chn];
  ST_Sys_BindInfo_T bi = venc_binding(v, dev, chn);
  ST_Sys_UnBind(&bi);
  if (MI_VENC_StopRecvPic(dev, chn) != MI_SUCCESS)
    std::printf("MI_VENC_StopRecvPic Dev %d Chn %d error\n", static_cast<int>(dev),
                static_cast<int>(chn));
  if (MI_VENC_DestroyChn(dev, chn) != MI_SUCCESS)
    std::printf("MI_VENC_DestroyChn Dev %d Chn %d error\n", static_cast<int>(dev),
                static_cast<int>(chn));
  v.bCreate = FALSE;
  return MI_SUCCESS;
}

}  // namespace

// Creates encoder channel `chn` from gstVencattr[chn], whose type and input binding the ini parser
// filled. The size is read back from the module that feeds it, so that module must already be
// configured; an unlisted source module leaves width and height at 0.
MI_S32 ST_VencModuleInit(MI_U32 chn) {
  if (chn >= ST_MAX_VENC_NUM) return -1;
  ST_VencAttr_t& v = gstVencattr[chn];
  const MI_SYS_ChnPort_t& src = v.stVencInBindParam.stChnPort;

  // Picture size and rotation of the module that feeds the encoder.
  MI_U32 width = 0, height = 0, rot = E_MI_SYS_ROTATE_NONE;
  if (src.eModId == MI_MODULE_SCL) {
    MI_SCL_OutPortParam_t op{};
    if (MI_SCL_GetOutputPortParam(src.u32DevId, src.u32ChnId, src.u32PortId, &op) == MI_SUCCESS) {
      width = op.stSCLOutputSize.u16Width;
      height = op.stSCLOutputSize.u16Height;
    }
    MI_SCL_ChnParam_t cp{};
    if (MI_SCL_GetChnParam(src.u32DevId, src.u32ChnId, &cp) == MI_SUCCESS) rot = cp.eRot;
  } else if (src.eModId == MI_MODULE_ISP) {
    MI_ISP_OutPortParam_t op{};
    if (MI_ISP_GetOutputPortParam(src.u32DevId, src.u32ChnId, src.u32PortId, &op) == MI_SUCCESS) {
      width = op.stCropRect.u16Width;
      height = op.stCropRect.u16Height;
    }
    MI_ISP_ChnParam_t cp{};
    if (MI_ISP_GetChnParam(src.u32DevId, src.u32ChnId, &cp) == MI_SUCCESS) rot = cp.eRot;
  } else if (src.eModId == MI_MODULE_DISP_WBC) {
    MI_DISP_WBC_Attr_t wa{};
    if (MI_DISP_GetWBCAttr(0, &wa) == MI_SUCCESS) {
      width = wa.stTargetSize.u16Width;
      height = wa.stTargetSize.u16Height;
    }
    if (width == 0 || height == 0) {
      width = 1920;
      height = 1080;
    }
  }
  v.u32Width = width;
  v.u32Height = height;
  // A 90 or 270 degree turn swaps the maximum size: e.g. with u16VencMaxW 1920 and u16VencMaxH
  // 1080, a turned source gets a maximum 1080 wide and 1920 high.
  bool turned = rot == E_MI_SYS_ROTATE_90 || rot == E_MI_SYS_ROTATE_270;
  MI_U32 max_w = turned ? u16VencMaxH : u16VencMaxW;
  MI_U32 max_h = turned ? u16VencMaxW : u16VencMaxH;

  MI_U32 dev = MI_VENC_DEV_STREAM;
  MI_VENC_ChnAttr_t attr{};
  attr.stVeAttr.eType = v.eType;
  attr.stVeAttr.u32MaxPicWidth = max_w;
  attr.stVeAttr.u32MaxPicHeight = max_h;
  attr.stVeAttr.u32PicWidth = width;
  attr.stVeAttr.u32PicHeight = height;
  attr.stRcAttr.u32SrcFrmRateNum = 25;
  attr.stRcAttr.u32SrcFrmRateDen = 1;
  // H.264 and H.265 stay on the stream device with constant bit rate; JPEG moves to the JPEG
  // device with fixed QP. Any other type leaves rate control zeroed apart from the source rate.
  switch (v.eType) {
    case E_MI_VENC_MODTYPE_H264E:
      attr.stVeAttr.bByFrame = TRUE;
      attr.stVeAttr.u32BFrameNum = 2;
      attr.stRcAttr.eRcMode = E_MI_VENC_RC_MODE_H264CBR;
      attr.stRcAttr.u32BitRate = 0x500000;
      attr.stRcAttr.u32Gop = 15;
      break;
    case E_MI_VENC_MODTYPE_H265E:
      attr.stVeAttr.bByFrame = TRUE;
      attr.stRcAttr.eRcMode = E_MI_VENC_RC_MODE_H265CBR;
      attr.stRcAttr.u32BitRate = 0x500000;
      attr.stRcAttr.u32Gop = 25;
      break;
    case E_MI_VENC_MODTYPE_JPEGE:
      dev = MI_VENC_DEV_JPEG;
      attr.stRcAttr.eRcMode = E_MI_VENC_RC_MODE_MJPEGFIXQP;
      attr.stRcAttr.u32Qfactor = 1;
      break;
    default:
      break;
  }
  if (MI_VENC_CreateChn(dev, chn, &attr) != MI_SUCCESS)
    std::printf("MI_VENC_CreateChn Dev %d Chn %d error\n", static_cast<int>(dev),
                static_cast<int>(chn));
  // The JPEG parameters are read, their quality set to 50 and written back, so the other fields
  // keep the values the platform reports; a failed read still writes, with zeroed fields plus
  // quality 50.
  if (v.eType == E_MI_VENC_MODTYPE_JPEGE) {
    MI_VENC_ParamJpeg_t jp{};
    if (MI_VENC_GetJpegParam(dev, chn, &jp) != MI_SUCCESS)
      std::printf("MI_VENC_GetJpegParam Dev %d Chn %d error\n", static_cast<int>(dev),
                  static_cast<int>(chn));
    jp.u32Qfactor = 50;
    if (MI_VENC_SetJpegParam(dev, chn, &jp) != MI_SUCCESS)
      std::printf("MI_VENC_SetJpegParam Dev %d Chn %d error\n", static_cast<int>(dev),
                  static_cast<int>(chn));
  }
  MI_VENC_InputSourceConfig_t input{E_MI_VENC_INPUT_MODE_NORMAL_FRMBASE};
  // A hardware ring binding takes the picture height as its bind parameter, and the encoder reads
  // from a one-frame ring. The value is stored back into gstVencattr, so the later unbind builds
  // the same record.
  if (v.stVencInBindParam.eBindType == E_MI_SYS_BIND_TYPE_HW_RING) {
    v.stVencInBindParam.u32BindParam = height;
    input.eInputSrcBufferMode = E_MI_VENC_INPUT_MODE_RING_ONE_FRM;
  }
  MI_VENC_SetInputSourceConfig(dev, chn, &input);
  if (MI_VENC_StartRecvPic(dev, chn) != MI_SUCCESS)
    std::printf("MI_VENC_StartRecvPic Dev %d Chn %d error\n", static_cast<int>(dev),
                static_cast<int>(chn));
  // DevId keeps the device chosen above, so ST_VencModuleUnInit stops the channel on the device it
  // was created on.
  v.bCreate = TRUE;
  v.DevId = dev;
  ST_Sys_BindInfo_T bi = venc_binding(v, dev, chn);
  ST_Sys_Bind(&bi);
  return MI_SUCCESS;
}

MI_S32 ST_VencModuleUnInit(MI_U32 chn) {
  if (chn >= ST_MAX_VENC_NUM) return -1;
  return venc_stop(chn, gstVencattr[chn].DevId);
}

// Stops on the JPEG device whatever DevId holds.
MI_S32 ST_VencJpgModuleUnInit(MI_U32 chn) {
  return venc_stop(chn, MI_VENC_DEV_JPEG);
}
