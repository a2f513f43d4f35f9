/*
 * Builds and tears down the media pipeline from the global records (gstSensorAttr, gstVifModule,
 * gstIspModule, gstSclModule, gstJpdModeAttr, gstVdecattr, gstVencattr, gstDispModule). Each Init
 * function walks its records, acts only on entries marked bUsed and not yet bCreate, sets bCreate
 * once the platform calls succeed, and binds the channel's input to its upstream output last. Each
 * UnInit function acts only on entries with bCreate set and clears the flag as it goes, so a
 * failing call leaves the remaining flags set for a later retry. VDEC and JPD channels also get a
 * pump thread, whose arguments and exit flags are the globals defined here.
 */
#include "media/media_bringup.h"

#include <cstdio>
#include <cstring>

#include "core/mdvr_debug.h"
#include "core/variable_mdvr.h"
#include "media/stream_reader.h"

MI_U16 u16VencMaxW = 3840;
MI_U16 u16VencMaxH = 2160;

// Indexed by channel number: start_pump and stop_pump pair each args entry with the exit flag of
// the same index, and the args stay in place for the thread's whole life because the thread
// receives their address.
ST_SendThread_Args_t gstVdecSendThreadArgs[ST_MAX_VDEC_NUM];
ST_SendThread_Args_t gstJpdSendThreadArgs[ST_MAX_JPD_NUM];
std::atomic<bool> g_PushEsExit[ST_MAX_VDEC_NUM];
std::atomic<bool> g_PushJpgExit[ST_MAX_JPD_NUM];

namespace {

// Bayer planes (eBayerId below MI_SNR_BAYER_NONE) get a format computed from the Bayer base, with
// 12 consecutive formats per precision step. For example, precision 2 and Bayer id 1 give base +
// 2*12 + 1 = base + 25. Any other plane uses its own ePixel.
MI_U32 derived_pixel(const MI_SNR_PlaneInfo_t& pl) {
  if (pl.eBayerId < MI_SNR_BAYER_NONE)
    return E_MI_SYS_PIXEL_FRAME_RGB_BAYER_BASE + pl.ePixPrecision * 12 + pl.eBayerId;
  return pl.ePixel;
}

// Starts the pump of a VDEC or JPD channel.
void start_pump(ST_SendThread_Args_t& args, MI_U32 chn, std::atomic<bool>& exit_flag,
                void* (*body)(void*)) {
  // The flags are set before pthread_create, so the thread already sees them when it starts.
  // started records whether the thread exists, which lets stop_pump skip the join for a thread
  // that was never created.
  args.chn = chn;
  args.bRunFlag = true;
  exit_flag = false;
  args.started = pthread_create(&args.pt, nullptr, body, &args) == 0;
}

void stop_pump(ST_SendThread_Args_t& args, std::atomic<bool>& exit_flag) {
  // The exit flag is raised before the join, because the join waits until the pump body returns.
  // started is cleared, so a second stop does not join again.
  exit_flag = true;
  if (args.started) pthread_join(args.pt, nullptr);
  args.started = false;
  args.bRunFlag = false;
}

// The input binding of an ISP or scaler channel (not for file input).
MI_S32 bind_input(const ST_InPortAttr_t& in, MI_U32 mod, MI_U32 dev, MI_U32 chn) {
  // An unused input port, or a source whose module id lies above MI_MODULE_DISP_WBC, returns
  // success without binding, so the channel runs unbound. The destination is always port 0 of this
  // channel.
  if (!in.bUsed || in.stBindParam.stChnPort.eModId > MI_MODULE_DISP_WBC) return MI_SUCCESS;
  ST_Sys_BindInfo_T bi{};
  bi.stSrcChnPort = in.stBindParam.stChnPort;
  bi.stDstChnPort = st_port(mod, dev, chn, 0);
  bi.u32SrcFrmrate = in.stBindParam.u32SrcFrmrate;
  bi.u32DstFrmrate = in.stBindParam.u32DstFrmrate;
  bi.eBindType = in.stBindParam.eBindType;
  bi.u32BindParam = in.stBindParam.u32BindParam;
  return ST_Sys_Bind(&bi);
}

MI_S32 unbind_input(const ST_InPortAttr_t& in, MI_U32 mod, MI_U32 dev, MI_U32 chn) {
  // Same skip test as bind_input, so only a binding that bind_input would have made is undone;
  // unbinding needs only the two ports.
  if (!in.bUsed || in.stBindParam.stChnPort.eModId > MI_MODULE_DISP_WBC) return MI_SUCCESS;
  ST_Sys_BindInfo_T bi{};
  bi.stSrcChnPort = in.stBindParam.stChnPort;
  bi.stDstChnPort = st_port(mod, dev, chn, 0);
  return ST_Sys_UnBind(&bi);
}

MI_S32 set_depth(MI_U32 mod, MI_U32 dev, MI_U32 chn, MI_U32 port, MI_U32 user_depth, MI_U32 depth) {
  MI_SYS_ChnPort_t p = st_port(mod, dev, chn, port);
  return MI_SYS_SetChnOutputPortDepth(0, &p, user_depth, depth);
}

}  // namespace

// A null record gives -1. A platform failure is also reported as -1, so the platform's own error
// code is not passed on, unlike with ST_CHECK_RET.
MI_S32 ST_Sys_Bind(const ST_Sys_BindInfo_T* info) {
  if (info == nullptr) return -1;
  if (MI_SYS_BindChnPort2(0, &info->stSrcChnPort, &info->stDstChnPort, info->u32SrcFrmrate,
                          info->u32DstFrmrate, info->eBindType, info->u32BindParam) != MI_SUCCESS) {
    std::printf("ST_Sys_Bind error\n");
    return -1;
  }
  return MI_SUCCESS;
}

MI_S32 ST_Sys_UnBind(const ST_Sys_BindInfo_T* info) {
  if (info == nullptr) return -1;
  if (MI_SYS_UnBindChnPort(0, &info->stSrcChnPort, &info->stDstChnPort) != MI_SUCCESS) {
    std::printf("ST_Sys_UnBind error\n");
    return -1;
  }
  return MI_SUCCESS;
}

void ST_InitParam() {
  gstSensorAttr[0].u32BindVifDev = 0;
  gstSensorAttr[1].u32BindVifDev = 2;
  gstSensorAttr[2].u32BindVifDev = 1;
}

MI_S32 ST_SysModuleInit() {
  ST_CHECK_RET(MI_SYS_Init(0));
  MI_SYS_Version_t version{};
  // The version and the current PTS are read only to be printed; a failing read still aborts the
  // init.
  ST_CHECK_RET(MI_SYS_GetVersion(0, &version));
  std::printf("u8Version:%s\n", version.u8Version);
  MI_U64 pts = 0;
  ST_CHECK_RET(MI_SYS_GetCurPts(0, &pts));
  std::printf("u64Pts:0x%llx\n", static_cast<unsigned long long>(pts));
  // The PTS base is set before the sync, using fixed constants.
  ST_CHECK_RET(MI_SYS_InitPtsBase(0, 0xF1237890F1237890ull));
  ST_CHECK_RET(MI_SYS_SyncPts(0, 0xE1237890E1237890ull));
  return MI_SUCCESS;
}

MI_S32 ST_SysModuleUnInit() {
  ST_CHECK_RET(MI_SYS_Exit(0));
  return MI_SUCCESS;
}

MI_S32 ST_SensorModuleInit(MI_U32 pad) {
  if (pad >= ST_MAX_SENSOR_NUM) return -1;
  const ST_Sensor_Attr_t& s = gstSensorAttr[pad];
  // The plane mode passed is the inverse of the record's bPlaneMode: TRUE in the record gives
  // FALSE here.
  ST_CHECK_RET(MI_SNR_SetPlaneMode(pad, s.bPlaneMode ? FALSE : TRUE));
  MI_U32 count = 0;
  ST_CHECK_RET(MI_SNR_QueryResCount(pad, &count));
  // Every resolution mode is listed, for the log only; a failing GetRes aborts before any mode is
  // set.
  for (MI_U32 i = 0; i < count; ++i) {
    MI_SNR_Res_t r{};
    ST_CHECK_RET(MI_SNR_GetRes(pad, static_cast<MI_U8>(i), &r));
    std::printf(
        "index %d, Crop(%d,%d,%d,%d), outputsize(%d,%d), maxfps %d, minfps %d, ResDesc %s\n",
        static_cast<int>(i), r.stCropRect.u16X, r.stCropRect.u16Y, r.stCropRect.u16Width,
        r.stCropRect.u16Height, r.stOutputSize.u16Width, r.stOutputSize.u16Height,
        static_cast<int>(r.u32MaxFps), static_cast<int>(r.u32MinFps), r.strResDesc);
  }
  // The camera-resolution setting picks the mode; the file's ResIndex does not.
  MI_U32 index = data_config.feature_info.camera_resolution == 1 ? 10 : 3;
  // Setting 1 picks mode 10, anything else picks mode 3. For example, a sensor reporting 8 modes
  // with setting 1 fails the check 10 >= 8. The function then returns 1 without enabling the
  // sensor, and ST_CHECK_RET in the caller counts that as a failure.
  if (index >= count) {
    std::printf("res set err  %d > =cnt %d\n", static_cast<int>(index), static_cast<int>(count));
    return 1;
  }
  std::printf("Rest %d\n", static_cast<int>(index));
  ST_CHECK_RET(MI_SNR_SetRes(pad, static_cast<MI_U8>(index)));
  ST_CHECK_RET(MI_SNR_Enable(pad));
  return MI_SUCCESS;
}

MI_S32 ST_SensorModuleUnInit(MI_U32 pad) {
  if (pad >= ST_MAX_SENSOR_NUM) return -1;
  ST_CHECK_RET(MI_SNR_Disable(pad));
  // Cleared only after the disable succeeds, so a failed disable can be retried.
  gstSensorAttr[pad].bCreate = FALSE;
  return MI_SUCCESS;
}

MI_S32 ST_VifModuleInit(MI_U32 group) {
  if (group >= ST_MAX_VIF_GROUP_NUM) return -1;
  ST_VifGroupAttr_t& g = gstVifModule.stVifGroupAttr[group];
  if (!g.bUsed) return MI_SUCCESS;
  // The group needs work if it, any used device or any used port is not yet created. Otherwise the
  // function returns before querying the sensor.
  bool work = !g.bCreate;
  for (const ST_VifDevAttr_t& d : g.stVifDevAttr) {
    if (d.bUsed && !d.bCreate) work = true;
    for (const ST_VifPortAttr_t& p : d.stVifOutPortAttr)
      if (p.bUsed && !p.bCreate) work = true;
  }
  if (!work) return MI_SUCCESS;

  MI_U32 pad = g.stBindSensor.eSensorPadID;
  MI_SNR_PADInfo_t pad_info{};
  MI_SNR_PlaneInfo_t plane{};
  ST_CHECK_RET(MI_SNR_GetPadInfo(pad, &pad_info));
  // The plane of the first bound plane id supplies the capture rectangle and pixel format used as
  // defaults for every device and port of the group.
  ST_CHECK_RET(MI_SNR_GetPlaneInfo(pad, g.stBindSensor.u32PlaneID[0], &plane));
  if (!g.bCreate) {
    MI_VIF_GroupAttr_t ga{};
    ga.eIntfMode = pad_info.eIntfMode;
    ga.eWorkMode = g.eWorkMode;
    ga.eHDRType = g.eHDRType;
    // The clock edge is copied only for BT656 pads; other modes keep the zeroed value.
    if (pad_info.eIntfMode == E_MI_SNR_MODE_BT656) ga.eClkEdge = pad_info.eClkEdge;
    ga.u32SensorPad = pad;
    ST_CHECK_RET(MI_VIF_CreateDevGroup(group, &ga));
    g.bCreate = TRUE;
  }
  for (MI_U32 i = 0; i < ST_MAX_VIF_DEV_PERGROUP; ++i) {
    ST_VifDevAttr_t& d = g.stVifDevAttr[i];
    // Device numbers run on across groups: with four devices per group, group 1 index 2 is device
    // 6.
    MI_U32 dev = group * ST_MAX_VIF_DEV_PERGROUP + i;
    if (d.bUsed && !d.bCreate) {
      MI_VIF_DevAttr_t da{};
      da.stInputRect = plane.stCapRect;
      da.eInputPixel = derived_pixel(plane);
      da.bEnH2T1PMode = d.bH2T1PMode;
      da.eField = d.eField;
      ST_CHECK_RET(MI_VIF_SetDevAttr(dev, &da));
      ST_CHECK_RET(MI_VIF_EnableDev(dev));
      // The applied attributes are stored back, so the record shows what the hardware got,
      // defaults included.
      d.stVifDevAttr = da;
      d.bCreate = TRUE;
    }
    // Ports are visited even when their device is not used here; only each port's own bUsed and
    // bCreate flags decide.
    for (MI_U32 p = 0; p < ST_MAX_VIF_OUTPORT_NUM; ++p) {
      ST_VifPortAttr_t& port = d.stVifOutPortAttr[p];
      if (!port.bUsed || port.bCreate) continue;
      MI_VIF_OutputPortAttr_t pa{};
      pa.stCapRect = port.stCapRect;
      // A zero width or height in the record means the full plane capture rectangle; the
      // destination size and an out-of-range pixel format fall back to the plane in the same way.
      if (pa.stCapRect.u16Width == 0 || pa.stCapRect.u16Height == 0) pa.stCapRect = plane.stCapRect;
      pa.stDestSize = port.stDestSize;
      if (pa.stDestSize.u16Width == 0 || pa.stDestSize.u16Height == 0)
        pa.stDestSize = {plane.stCapRect.u16Width, plane.stCapRect.u16Height};
      pa.ePixFormat = port.ePixFormat >= E_MI_SYS_PIXEL_FRAME_FORMAT_MAX ? derived_pixel(plane)
                                                                         : port.ePixFormat;
      pa.eFrameRate = 0;  // full rate
      pa.u32FrameModeLineCount = port.u32FrameModeLineCount;
      ST_CHECK_RET(MI_VIF_SetOutputPortAttr(dev, p, &pa));
      ST_CHECK_RET(MI_VIF_EnableOutputPort(dev, p));
      port.bCreate = TRUE;
    }
  }
  return MI_SUCCESS;
}

// Teardown goes in reverse: ports, then the device, then the group. Each step runs only for
// entries still marked created.
MI_S32 ST_VifModuleUnInit(MI_U32 group) {
  if (group >= ST_MAX_VIF_GROUP_NUM) return -1;
  ST_VifGroupAttr_t& g = gstVifModule.stVifGroupAttr[group];
  for (MI_U32 i = 0; i < ST_MAX_VIF_DEV_PERGROUP; ++i) {
    ST_VifDevAttr_t& d = g.stVifDevAttr[i];
    MI_U32 dev = group * ST_MAX_VIF_DEV_PERGROUP + i;
    for (MI_U32 p = 0; p < ST_MAX_VIF_OUTPORT_NUM; ++p) {
      if (!d.stVifOutPortAttr[p].bCreate) continue;
      ST_CHECK_RET(MI_VIF_DisableOutputPort(dev, p));
      d.stVifOutPortAttr[p].bCreate = FALSE;
    }
    if (d.bCreate) {
      ST_CHECK_RET(MI_VIF_DisableDev(dev));
      d.bCreate = FALSE;
    }
  }
  if (g.bCreate) {
    ST_CHECK_RET(MI_VIF_DestroyDevGroup(group));
    g.bCreate = FALSE;
  }
  return MI_SUCCESS;
}

MI_S32 ST_IspModuleInit(MI_U32 dev) {
  if (dev >= ST_MAX_ISP_DEV_NUM) return -1;
  ST_IspDevAttr_t& d = gstIspModule.stIspDevAttr[dev];
  if (d.bUsed && !d.bCreate) {
    MI_ISP_DevAttr_t da{1};
    ST_CHECK_RET(MI_ISP_CreateDevice(dev, &da));
    d.bCreate = TRUE;
  }
  for (MI_U32 chn = 0; chn < ST_MAX_ISP_CHN_NUM; ++chn) {
    ST_IspChannelAttr_t& c = d.stIspChnlAttr[chn];
    if (!c.bUsed || c.bCreate) continue;
    MI_ISP_ChannelAttr_t ca{};
    // Pads 0 to 3 become the one-hot mask 1 << pad, e.g. pad 2 gives 4. An unknown pad is printed
    // and falls back to mask 1.
    switch (c.eBindMiSnrPadId) {
      case 0:
        ca.u32SensorBindId = 1;
        break;
      case 1:
        ca.u32SensorBindId = 2;
        break;
      case 2:
        ca.u32SensorBindId = 4;
        break;
      case 3:
        ca.u32SensorBindId = 8;
        break;
      default:
        std::printf("[%s]%d snrPad%d fail \n", __FUNCTION__, __LINE__,
                    static_cast<int>(c.eBindMiSnrPadId));
        ca.u32SensorBindId = 1;
        break;
    }
    ST_CHECK_RET(MI_ISP_CreateChannel(dev, chn, &ca));
    const MI_SYS_WindowRect_t& crop = c.stIspInPortAttr.stInputCropWin;
    // A crop is applied only when both width and height are non-zero; otherwise the full input is
    // used.
    if (crop.u16Width != 0 && crop.u16Height != 0)
      ST_CHECK_RET(MI_ISP_SetInputPortCrop(dev, chn, &crop));
    MI_ISP_ChnParam_t param{c.stIspChnParam.eHDRType, c.stIspChnParam.e3DNRLevel,
                            c.stIspChnParam.bMirror, c.stIspChnParam.bFlip, c.stIspChnParam.eRot};
    ST_CHECK_RET(MI_ISP_SetChnParam(dev, chn, &param));
    ST_CHECK_RET(MI_ISP_StartChannel(dev, chn));
    // The channel is marked created before its ports and binding, so if a port call fails, a rerun
    // skips this whole channel.
    c.bCreate = TRUE;
    for (MI_U32 p = 0; p < ST_MAX_ISP_OUTPORT_NUM; ++p) {
      ST_PortAttr_t& op = c.stIspOutPortAttr[p];
      if (!op.bUsed) continue;
      MI_ISP_OutPortParam_t pp{op.stOrigPortCrop, op.ePixelFormat};
      ST_CHECK_RET(MI_ISP_SetOutputPortParam(dev, chn, p, &pp));
      ST_CHECK_RET(MI_ISP_EnableOutputPort(dev, chn, p));
      ST_CHECK_RET(set_depth(MI_MODULE_ISP, dev, chn, p, op.u16UserDepth, op.u16Depth));
    }
    // Binding comes last, after the output ports are enabled and their queue depths set.
    ST_CHECK_RET(bind_input(c.stIspInPortAttr, MI_MODULE_ISP, dev, chn));
  }
  return MI_SUCCESS;
}

MI_S32 ST_IspModuleUnInit(MI_U32 dev) {
  if (dev >= ST_MAX_ISP_DEV_NUM) return -1;
  ST_IspDevAttr_t& d = gstIspModule.stIspDevAttr[dev];
  for (MI_U32 chn = 0; chn < ST_MAX_ISP_CHN_NUM; ++chn) {
    ST_IspChannelAttr_t& c = d.stIspChnlAttr[chn];
    if (!c.bCreate) continue;
    // The input is unbound first, so no new frames arrive while ports and the channel are shut
    // down. Every bUsed port is then disabled, whether or not it was enabled.
    ST_CHECK_RET(unbind_input(c.stIspInPortAttr, MI_MODULE_ISP, dev, chn));
    for (MI_U32 p = 0; p < ST_MAX_ISP_OUTPORT_NUM; ++p)
      if (c.stIspOutPortAttr[p].bUsed) ST_CHECK_RET(MI_ISP_DisableOutputPort(dev, chn, p));
    ST_CHECK_RET(MI_ISP_StopChannel(dev, chn));
    ST_CHECK_RET(MI_ISP_DestroyChannel(dev, chn));
    c.bCreate = FALSE;
  }
  if (d.bCreate) {
    ST_CHECK_RET(MI_ISP_DestroyDevice(dev));
    d.bCreate = FALSE;
  }
  return MI_SUCCESS;
}

MI_S32 ST_JpdModuleInit(MI_U32 chn) {
  // bUsed is not checked here; ST_BaseModuleInit checks it. The channel attributes are fixed, and
  // the output queue gets user depth 1 and total depth 4.
  if (chn >= ST_MAX_JPD_NUM) return -1;
  ST_JpdChnAttr_t& j = gstJpdModeAttr.stJpdChnAttr[chn];
  MI_JPD_ChnAttr_t attr{8192, 8192, 0x100000};
  ST_CHECK_RET(MI_JPD_CreateChn(0, chn, &attr));
  ST_CHECK_RET(MI_JPD_StartChn(0, chn));
  ST_CHECK_RET(set_depth(MI_MODULE_JPD, 0, chn, 0, 1, 4));
  j.bCreate = TRUE;
  // The pump starts only after the channel is running and marked created.
  start_pump(gstJpdSendThreadArgs[chn], chn, g_PushJpgExit[chn], ST_JpdSendStream);
  return MI_SUCCESS;
}

MI_S32 ST_JpdModuleUnInit(MI_U32 chn) {
  if (chn >= ST_MAX_JPD_NUM) return -1;
  // The pump is stopped before the channel is stopped and destroyed. A never-started pump is
  // handled by stop_pump's started check.
  stop_pump(gstJpdSendThreadArgs[chn], g_PushJpgExit[chn]);
  ST_CHECK_RET(MI_JPD_StopChn(0, chn));
  ST_CHECK_RET(MI_JPD_DestroyChn(0, chn));
  gstJpdModeAttr.stJpdChnAttr[chn].bCreate = FALSE;
  return MI_SUCCESS;
}

MI_S32 ST_SclModuleInit(MI_U32 dev) {
  if (dev >= ST_MAX_SCL_DEV_NUM) return -1;
  ST_SclDevAttr_t& d = gstSclModule.stSclDevAttr[dev];
  if (!d.bUsed) return MI_SUCCESS;
  if (!d.bCreate) {
    MI_SCL_DevAttr_t da{d.u32UseHwSclMask};
    ST_CHECK_RET(MI_SCL_CreateDevice(dev, &da));
    d.bCreate = TRUE;
  }
  for (MI_U32 chn = 0; chn < ST_MAX_SCL_CHN_NUM; ++chn) {
    ST_SclChannelAttr_t& c = d.stSclChnlAttr[chn];
    if (!c.bUsed || c.bCreate) continue;
    MI_SCL_ChannelAttr_t ca{};
    ST_CHECK_RET(MI_SCL_CreateChannel(dev, chn, &ca));
    const MI_SYS_WindowRect_t& crop = c.stSclInPortAttr.stInputCropWin;
    if (crop.u16Width != 0 && crop.u16Height != 0)
      ST_CHECK_RET(MI_SCL_SetInputPortCrop(dev, chn, &crop));
    MI_SCL_ChnParam_t param{c.eRotate};
    ST_CHECK_RET(MI_SCL_SetChnParam(dev, chn, &param));
    ST_CHECK_RET(MI_SCL_StartChannel(dev, chn));
    c.bCreate = TRUE;
    for (MI_U32 p = 0; p < ST_MAX_SCL_OUTPORT_NUM; ++p) {
      ST_PortAttr_t& op = c.stSclOutPortAttr[p];
      if (!op.bUsed) continue;
      MI_SCL_OutPortParam_t pp{op.stOrigPortCrop, op.stOrigPortSize, op.ePixelFormat, op.bMirror,
                               op.bFlip};
      ST_CHECK_RET(MI_SCL_SetOutputPortParam(dev, chn, p, &pp));
      ST_CHECK_RET(MI_SCL_EnableOutputPort(dev, chn, p));
      ST_CHECK_RET(set_depth(MI_MODULE_SCL, dev, chn, p, op.u16UserDepth, op.u16Depth));
    }
    ST_CHECK_RET(bind_input(c.stSclInPortAttr, MI_MODULE_SCL, dev, chn));
  }
  return MI_SUCCESS;
}

MI_S32 ST_SclModuleUnInit(MI_U32 dev) {
  if (dev >= ST_MAX_SCL_DEV_NUM) return -1;
  ST_SclDevAttr_t& d = gstSclModule.stSclDevAttr[dev];
  for (MI_U32 chn = 0; chn < ST_MAX_SCL_CHN_NUM; ++chn) {
    ST_SclChannelAttr_t& c = d.stSclChnlAttr[chn];
    if (!c.bCreate) continue;
    ST_CHECK_RET(unbind_input(c.stSclInPortAttr, MI_MODULE_SCL, dev, chn));
    for (MI_U32 p = 0; p < ST_MAX_SCL_OUTPORT_NUM; ++p)
      if (c.stSclOutPortAttr[p].bUsed) ST_CHECK_RET(MI_SCL_DisableOutputPort(dev, chn, p));
    ST_CHECK_RET(MI_SCL_StopChannel(dev, chn));
    ST_CHECK_RET(MI_SCL_DestroyChannel(dev, chn));
    c.bCreate = FALSE;
  }
  if (d.bCreate) {
    ST_CHECK_RET(MI_SCL_DestroyDevice(dev));
    d.bCreate = FALSE;
  }
  return MI_SUCCESS;
}

MI_S32 ST_VdecModuleInit(MI_U32 chn) {
  if (chn >= ST_MAX_VDEC_NUM) return -1;
  ST_VdecAttr_t& v = gstVdecattr[chn];
  // The output size is written into the record before creation; the display reads these fields to
  // size a VDEC-fed input port.
  v.u32OutWidth = 960;
  v.u32OutHeight = 540;
  // The source channel id modulo ST_MAX_VENC_NUM picks the encoder record whose type, minus 2,
  // becomes the codec type. For example, with four encoders, source channel 5 uses encoder 1.
  MI_U32 followed = v.stVdecBindParam.stChnPort.u32ChnId % ST_MAX_VENC_NUM;
  MI_VDEC_ChnAttr_t attr{};
  attr.eCodecType = gstVencattr[followed].eType - 2;
  attr.u32BufSize = 0x100000;
  attr.u32Priority = 0;
  attr.u32PicWidth = v.u32PicWidth;
  attr.u32PicHeight = v.u32PicHeight;
  attr.eVideoMode = 0;  // by frame
  attr.eDpbBufMode = v.eRefNum;
  attr.u32RefFrameNum = 1;
  ST_CHECK_RET(MI_VDEC_CreateChn(0, chn, &attr));
  // A failed start destroys the channel again and returns -1 with bCreate still FALSE, so a rerun
  // can create it from scratch.
  if (MI_VDEC_StartChn(0, chn) != MI_SUCCESS) {
    std::printf("[%s][%d]: Start vdec[%d] failed!!!\n", __FUNCTION__, __LINE__,
                static_cast<int>(chn));
    MI_VDEC_DestroyChn(0, chn);
    return -1;
  }
  MI_VDEC_OutputPortAttr_t out{960, 540};
  ST_CHECK_RET(MI_VDEC_SetOutputPortAttr(0, chn, &out));
  v.bCreate = TRUE;
  start_pump(gstVdecSendThreadArgs[chn], chn, g_PushEsExit[chn], ST_VdecSendStream);
  return MI_SUCCESS;
}

MI_S32 ST_VdecModuleUnInit(MI_U32 chn) {
  if (chn >= ST_MAX_VDEC_NUM) return -1;
  stop_pump(gstVdecSendThreadArgs[chn], g_PushEsExit[chn]);
  ST_CHECK_RET(MI_VDEC_StopChn(0, chn));
  ST_CHECK_RET(MI_VDEC_DestroyChn(0, chn));
  gstVdecattr[chn].bCreate = FALSE;
  return MI_SUCCESS;
}

// The first failing step returns at once, and modules brought up before it stay running.
MI_S32 ST_BaseModuleInit() {
  std::printf("sys module init ------------\n");
  ST_CHECK_RET(ST_SysModuleInit());

  std::printf("sensor module init ------------\n");
  for (MI_U32 pad = 0; pad < ST_MAX_SENSOR_NUM; ++pad) {
    if (!gstSensorAttr[pad].bUsed || gstSensorAttr[pad].bCreate) continue;
    // bCreate is set before the sensor init, so after a failed init ST_BaseModuleUnInit still
    // disables that pad.
    gstSensorAttr[pad].bCreate = TRUE;
    ST_CHECK_RET(ST_SensorModuleInit(pad));
  }

  std::printf("vif module init ------------\n");
  for (MI_U32 g = 0; g < ST_MAX_VIF_GROUP_NUM; ++g) ST_CHECK_RET(ST_VifModuleInit(g));

  std::printf("isp module init ------------\n");
  // Only ISP device 0 is brought up.
  ST_CHECK_RET(ST_IspModuleInit(0));

  std::printf("jpd module init ------------\n");
  for (MI_U32 c = 0; c < ST_MAX_JPD_NUM; ++c) {
    const ST_JpdChnAttr_t& j = gstJpdModeAttr.stJpdChnAttr[c];
    if (j.bUsed && !j.bCreate) ST_CHECK_RET(ST_JpdModuleInit(c));
  }

  std::printf("scl module init ------------\n");
  for (MI_U32 d = 0; d < ST_MAX_SCL_DEV_NUM; ++d) ST_CHECK_RET(ST_SclModuleInit(d));

  std::printf("venc module init ----gbPreviewDispBindVenc=%d\n", gbPreviewDispBindVenc);
  // With gbPreviewDispBindVenc set, encoders are instead started inside the display loop below,
  // after each display device. There every encoder is included, not only those below
  // ST_FIRST_JPEG_VENC, and the bCreate check stops any encoder from being started twice.
  if (!gbPreviewDispBindVenc) {
    // Stream encoders only: JPEG encoders run around each snapshot.
    for (MI_U32 c = 0; c < ST_FIRST_JPEG_VENC; ++c)
      if (gstVencattr[c].bUsed && !gstVencattr[c].bCreate) ST_CHECK_RET(ST_VencModuleInit(c));
  }

  std::printf("vdec module init ------------\n");
  for (MI_U32 c = 0; c < ST_MAX_VDEC_NUM; ++c)
    if (gstVdecattr[c].bUsed && !gstVdecattr[c].bCreate) ST_CHECK_RET(ST_VdecModuleInit(c));

  std::printf("disp module init ------------\n");
  for (MI_U32 d = 0; d < ST_MAX_DISP_DEV_NUM; ++d) {
    const ST_DispDevAttr_t& dd = gstDispModule.stDispDevAttr[d];
    if (!dd.bUsed || dd.bCreate) continue;
    ST_CHECK_RET(ST_DispModuleInit(d));
    if (gbPreviewDispBindVenc) {
      std::printf("disp bind venc,venc module init ------------\n");
      for (MI_U32 c = 0; c < ST_MAX_VENC_NUM; ++c)
        if (gstVencattr[c].bUsed && !gstVencattr[c].bCreate) ST_CHECK_RET(ST_VencModuleInit(c));
      std::printf("disp bind venc,venc module init end------------\n");
    }
  }
  return MI_SUCCESS;
}

MI_S32 ST_BaseModuleUnInit() {
  // Encoders fed by the display write-back are stopped before the displays that feed them; the
  // other encoders follow after VDEC.
  if (gbPreviewDispBindVenc) {
    for (MI_U32 c = 0; c < ST_MAX_VENC_NUM; ++c)
      if (gstVencattr[c].bCreate &&
          gstVencattr[c].stVencInBindParam.stChnPort.eModId == MI_MODULE_DISP_WBC)
        ST_CHECK_RET(ST_VencModuleUnInit(c));
  }
  for (MI_U32 d = 0; d < ST_MAX_DISP_DEV_NUM; ++d)
    if (gstDispModule.stDispDevAttr[d].bCreate) ST_CHECK_RET(ST_DispModuleUnInit(d));
  for (MI_U32 c = 0; c < ST_MAX_JPD_NUM; ++c)
    if (gstJpdModeAttr.stJpdChnAttr[c].bCreate) ST_CHECK_RET(ST_JpdModuleUnInit(c));
  for (MI_U32 c = 0; c < ST_MAX_VDEC_NUM; ++c)
    if (gstVdecattr[c].bCreate) ST_CHECK_RET(ST_VdecModuleUnInit(c));
  for (MI_U32 c = 0; c < ST_MAX_VENC_NUM; ++c)
    if (gstVencattr[c].bCreate) ST_CHECK_RET(ST_VencModuleUnInit(c));
  // Scaler, ISP and VIF teardown run for every index, because each of those functions checks its
  // own created flags.
  for (MI_U32 d = 0; d < ST_MAX_SCL_DEV_NUM; ++d) ST_CHECK_RET(ST_SclModuleUnInit(d));
  ST_CHECK_RET(ST_IspModuleUnInit(0));
  for (MI_U32 g = 0; g < ST_MAX_VIF_GROUP_NUM; ++g) ST_CHECK_RET(ST_VifModuleUnInit(g));
  for (MI_U32 pad = 0; pad < ST_MAX_SENSOR_NUM; ++pad)
    if (gstSensorAttr[pad].bCreate) ST_CHECK_RET(ST_SensorModuleUnInit(pad));
  ST_CHECK_RET(ST_SysModuleUnInit());
  return MI_SUCCESS;
}
