/*
 * Turns one pipeline ini file into the global module tables (sensor, video input, ISP, scaler,
 * encoder, display, JPEG decoder, video decoder) that the bring-up code works from later.
 * ST_ParserIni loads the dictionary and runs parse_file: sensor and video input first, then the
 * ISP, then the four scaler sources in a fixed order. Each stage reads the device and port numbers
 * earlier stages left in parse_ctx. Encoder, decoder, JPD and display slots come from used-flags
 * and shared counters, so parsing a second file adds entries instead of overwriting them. A
 * content error stops the file and keeps what was filled so far.
 */
#include "media/pipeline_ini.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/variable_mdvr.h"
#include "qor_clock.h"
#include "qor_root.h"

namespace {

// Keys live in the unnamed section: ":key" (iniparser lower-cases them).
__attribute__((format(printf, 3, 4))) int ini_int(dictionary* d, int def, const char* fmt, ...) {
  // The key is ':' plus the formatted name: e.g. ini_int(d, 0, "Scl%dW", 1) looks up ":Scl1W".
  // Names longer than 126 characters are cut.
  char key[128] = ":";
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(key + 1, sizeof key - 1, fmt, ap);
  va_end(ap);
  return iniparser_getint(d, key, def);
}

__attribute__((format(printf, 3, 4))) std::string ini_str(dictionary* d, const char* def,
                                                          const char* fmt, ...) {
  char key[128] = ":";
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(key + 1, sizeof key - 1, fmt, ap);
  va_end(ap);
  const char* v = iniparser_getstring(d, key, def);
  // Gives `def` when the lookup yields null. Callers compare against their default text, such as
  // "NULL", to tell a missing key.
  return v != nullptr ? v : def;
}

void copy_text(char* dst, size_t size, const std::string& src) {
  // Copies at most size-1 characters and always ends the text with a terminator when size is above
  // 0.
  std::snprintf(dst, size, "%s", src.c_str());
}

// Keeps the low 16 bits: e.g. -1 becomes 65535.
MI_U16 u16(int v) {
  return static_cast<MI_U16>(v);
}

ST_BindParam_t bind_of(MI_U32 mod, MI_U32 dev, MI_U32 chn, MI_U32 port, MI_U32 type, MI_U32 src_fps,
                       MI_U32 dst_fps) {
  ST_BindParam_t b{};
  b.stChnPort = st_port(mod, dev, chn, port);
  b.eBindType = type;
  b.u32SrcFrmrate = src_fps;
  b.u32DstFrmrate = dst_fps;
  return b;
}

// Takes the first unused encoder slot at or after `first`, marks it used and names its stream
// "video<i>". Only H.264, H.265 and JPEG are accepted. Returns the slot index, or -1 when the type
// is refused or no slot is free; nothing here releases a slot.
int alloc_venc(MI_U32 first, MI_U32 eType, const ST_BindParam_t* bind, MI_U32 fps,
               const char* who) {
  if (eType != E_MI_VENC_MODTYPE_H264E && eType != E_MI_VENC_MODTYPE_H265E &&
      eType != E_MI_VENC_MODTYPE_JPEGE) {
    std::printf("encode type %d not support \n", static_cast<int>(eType));
    return -1;
  }
  for (MI_U32 i = first; i < ST_MAX_VENC_NUM; ++i) {
    ST_VencAttr_t& v = gstVencattr[i];
    if (v.bUsed) continue;
    v.bUsed = TRUE;
    v.eType = eType;
    v.vencChn = i;
    v.u32Fps = fps;
    std::snprintf(v.szStreamName, sizeof v.szStreamName, "video%u", i);
    if (bind != nullptr) v.stVencInBindParam = *bind;
    return static_cast<int>(i);
  }
  std::printf("[%s]%d find venc chn fail max %d all use \n", who, __LINE__, ST_MAX_VENC_NUM);
  return -1;
}

// Output port keys "Scl%d..." of scaler output `o` into `op`; the size keys
// only when `with_size`.
void read_scl_port(dictionary* d, int o, int p, ST_PortAttr_t& op, bool with_size) {
  // Every key defaults to 0 except the depth, which defaults to 4.
  op.bUsed = TRUE;
  op.stOrigPortCrop = {
      u16(ini_int(d, 0, "Scl%dPortCropX", o)), u16(ini_int(d, 0, "Scl%dPortCropY", o)),
      u16(ini_int(d, 0, "Scl%dPortCropW", o)), u16(ini_int(d, 0, "Scl%dPortCropH", o))};
  op.bMirror = ini_int(d, 0, "Scl%dmirror", o) != 0;
  op.bFlip = ini_int(d, 0, "Scl%dflip", o) != 0;
  // Without the size keys the port gets a fixed 848x477.
  if (with_size)
    op.stOrigPortSize = {u16(ini_int(d, 0, "Scl%dW", o)), u16(ini_int(d, 0, "Scl%dH", o))};
  else
    op.stOrigPortSize = {848, 477};
  op.ePixelFormat = static_cast<MI_U32>(ini_int(d, 0, "Scl%dPixel", o));
  op.u16UserDepth = u16(ini_int(d, 0, "Scl%duserdepth", o));
  op.u16Depth = u16(ini_int(d, 4, "Scl%ddepth", o));
  op.s32DumpBuffNum = ini_int(d, 0, "Scl%dDumpBuffNum", o);
  std::string out = ini_str(d, "NULL", "Scl%dOutPutPath", o);
  // A dump directory gives a file name built from the port, the output, the size, the pixel format
  // and the current time, e.g. "<dir>/vpeport2_scl1_848x477_pixel11_<time>.raw".
  if (out != "NULL")
    std::snprintf(op.FilePath, sizeof op.FilePath, "%s/vpeport%d_scl%d_%dx%d_pixel%d_%ld.raw",
                  out.c_str(), p, o, op.stOrigPortSize.u16Width, op.stOrigPortSize.u16Height,
                  static_cast<int>(op.ePixelFormat), static_cast<long>(qor_time_now()));
}

// Binds the next port of display device `disp_dev`'s layer to `src`. The
// display port, or null when the layer has no port left.
ST_DispPortAttr_t* disp_bind(dictionary* d, int disp_dev, const MI_SYS_ChnPort_t& src,
                             ST_PortAttr_t& op, int p) {
  ST_DispDevAttr_t& dd = gstDispModule.stDispDevAttr[disp_dev];
  // Device 0 uses layer 0 and the other devices layer 2. Ports are handed out in order through
  // u16PortUseCount, and the port is only marked parsed; ST_DispParserIni, called at the end,
  // marks it used and sets its window.
  ST_DispLayerAttr_t& layer = dd.stDispLayerAttr[disp_dev == 0 ? 0 : 2];
  if (layer.u16PortUseCount >= ST_MAX_DISP_PORT_NUM) {
    std::printf("disp port %d err > max %d \n", layer.u16PortUseCount, ST_MAX_DISP_PORT_NUM);
    return nullptr;
  }
  ST_DispPortAttr_t& port = layer.stDispPortAttr[layer.u16PortUseCount];
  port.stBindInfo.stSrcChnPort = src;
  port.bParsed = TRUE;
  port.bUsed = FALSE;
  ++layer.u16PortUseCount;
  layer.bUsed = TRUE;
  dd.bUsed = TRUE;
  dd.eIntfType = static_cast<MI_U32>(ini_int(d, 9, "DispDev%dIntfType", disp_dev));
  // A TTL interface forces the scaler port to semi-planar 4:2:0.
  if (dd.eIntfType == E_MI_DISP_INTF_TTL &&
      op.ePixelFormat != E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420) {
    std::printf(
        "Because DispDev%dIntfType = TTL(9) , so port%dPixel force equal to semiplanar_420(11)",
        disp_dev, p);
    op.ePixelFormat = E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420;
  }
  // Port p is previewed by the display only.
  gbPreviewByDisp[p] = TRUE;
  gbPreviewByVenc[p] = FALSE;
  gbPreviewByVdec[p] = FALSE;
  // Rereads the settings of every used device on each call; ports already marked used are skipped,
  // so each port's window is read once.
  ST_DispParserIni(d);
  return &port;
}

// The display device named by "DispDev"; -1 (after a message) when out of range.
int read_disp_dev(dictionary* d) {
  int dev = ini_int(d, 0, "DispDev");
  if (dev < 0 || dev >= ST_MAX_DISP_DEV_NUM) {
    std::printf("DispDev %d err > max %d \n", dev, ST_MAX_DISP_DEV_NUM);
    return -1;
  }
  return dev;
}

struct SclSource {
  const char* name;
  MI_U32 dev;
  MI_U32 select;
};

// parse_file walks the sources in this order, so scaler channels and encoder slots are handed out
// in this order too. dev indexes gstSclModule.
constexpr SclSource kSclSources[] = {{"SclIspRealtime", 0, ST_SCL_SRC_ISP_REALTIME},
                                     {"SclRdma0", 1, ST_SCL_SRC_RDMA0},
                                     {"SclYUVRealtime", 2, ST_SCL_SRC_YUV_REALTIME},
                                     {"SclRotRdma", 3, ST_SCL_SRC_ROT_RDMA}};

// What the sections of one file share: the sensor's pad, the video input's
// device and port, and the ISP channel the scalers may read.
struct parse_ctx {
  int pad = 0;
  int vif_dev = 0;
  int vif_port = 0;
  MI_U32 hdr_type = 0;
  int isp_dev = 1;
  int isp_chn = 0;
};

// Sensor and video input. false at a content error.
bool parse_sensor_vif(dictionary* d, parse_ctx& ctx) {
  int pad = ini_int(d, 0, "SensorPad");
  ctx.pad = pad;
  if (pad < 0 || pad >= ST_MAX_SENSOR_NUM) {
    std::printf("SensorPad %d err > max %d \n", pad, ST_MAX_SENSOR_NUM);
    return false;
  }
  ST_Sensor_Attr_t& sensor = gstSensorAttr[pad];
  // The default -1 becomes 255 in the 8-bit field.
  sensor.u8ResIndex = static_cast<MI_U8>(ini_int(d, -1, "ResIndex"));
  sensor.bUsed = ini_int(d, 1, "UseSensor") != 0;
  int vif_dev = ini_int(d, 0, "VifDev");
  ctx.vif_dev = vif_dev;
  if (vif_dev < 0 || vif_dev >= ST_MAX_VIF_DEV_NUM) {
    std::printf("VIF u32VifDev %d err > max %d \n", vif_dev, ST_MAX_VIF_DEV_NUM);
    return false;
  }
  // A video input device number splits into a group and an index in it: e.g. with 4 devices a
  // group, device 5 is index 1 of group 1.
  int group_id = vif_dev / ST_MAX_VIF_DEV_PERGROUP;
  if (group_id >= ST_MAX_VIF_GROUP_NUM) {
    std::printf("VIF u8VifGroupId %d err > max %d \n", group_id, ST_MAX_VIF_GROUP_NUM);
    return false;
  }
  sensor.u32BindVifDev = static_cast<MI_U32>(vif_dev);
  ST_VifGroupAttr_t& group = gstVifModule.stVifGroupAttr[group_id];
  ST_VifDevAttr_t& vdev = group.stVifDevAttr[vif_dev % ST_MAX_VIF_DEV_PERGROUP];
  int hdr = ini_int(d, 0, "HDR");
  group.eHDRType = static_cast<MI_U32>(hdr);
  ctx.hdr_type = group.eHDRType;
  // HDR types 0, 3 and 4 set plane mode; any other type clears it.
  sensor.bPlaneMode = (hdr == 0 || hdr == 3 || hdr == 4) ? TRUE : FALSE;
  group.stBindSensor.eSensorPadID = static_cast<MI_U32>(pad);
  group.stBindSensor.u32PlaneID[0] = 0;
  for (int i = 1; i < 4; ++i) group.stBindSensor.u32PlaneID[i] = 0xFF;
  int vif_port = ini_int(d, -1, "vifOutPortId");
  // A missing vifOutPortId (-1) means port 0; any other value out of range fails the file.
  if (vif_port == -1) vif_port = 0;
  if (vif_port < 0 || vif_port >= ST_MAX_VIF_OUTPORT_NUM) {
    std::printf("VIF port %d err > max %d \n", vif_port, ST_MAX_VIF_OUTPORT_NUM);
    return false;
  }
  ctx.vif_port = vif_port;
  ST_VifPortAttr_t& vport = vdev.stVifOutPortAttr[vif_port];
  // The group, device and port follow UseSensor, which defaults to 1.
  group.bUsed = vdev.bUsed = vport.bUsed = sensor.bUsed;
  std::string run_mode = ini_str(d, "ERR", "RunMode");
  // Only 1Multi, 2Multi and 4Multi are known. Anything else, a missing key included, is printed
  // and gets work mode 0, the same as 1Multi.
  if (run_mode == "1Multi") {
    group.eWorkMode = 0;
  } else if (run_mode == "2Multi") {
    group.eWorkMode = 1;
  } else if (run_mode == "4Multi") {
    group.eWorkMode = 2;
  } else {
    std::printf(
        "runmode parse %s err, please use RealTime/FrameMode/1Multi/2Multi/4Multi. default use "
        "RealTime \n",
        run_mode.c_str());
    group.eWorkMode = 0;
  }
  vdev.bH2T1PMode = ini_int(d, 0, "H2T1P") != 0;
  vdev.eField = static_cast<MI_U32>(ini_int(d, 0, "Field"));
  vport.stCapRect = {u16(ini_int(d, 0, "vifPortCropX")), u16(ini_int(d, 0, "vifPortCropY")),
                     u16(ini_int(d, 0, "vifPortCropW")), u16(ini_int(d, 0, "vifPortCropH"))};
  vport.stDestSize = {u16(ini_int(d, 0, "vifPortW")), u16(ini_int(d, 0, "vifPortH"))};
  vport.ePixFormat = static_cast<MI_U32>(ini_int(d, 65535, "vifpixel"));
  return true;
}

// Image signal processor (only for IspDevId 0). false at a content error.
bool parse_isp(dictionary* d, parse_ctx& ctx) {
  // IspDevId defaults to 1, which sets up no ISP channel; ctx then keeps device 1, channel 0 for
  // the scaler bindings.
  ctx.isp_dev = ini_int(d, 1, "IspDevId");
  ctx.isp_chn = 0;
  if (ctx.isp_dev == 0) {
    ST_IspDevAttr_t& idev = gstIspModule.stIspDevAttr[0];
    int free_chn = -1;
    // Takes the first channel of ISP device 0 that is not yet used, so a second file gets the next
    // channel.
    for (int i = 0; i < ST_MAX_ISP_CHN_NUM && free_chn < 0; ++i)
      if (!idev.stIspChnlAttr[i].bUsed) free_chn = i;
    if (free_chn < 0) {
      std::printf("[%s]%d find ispchn fail max %d all use \n", __FUNCTION__, __LINE__,
                  ST_MAX_ISP_CHN_NUM);
      return false;
    }
    const int isp_chn = free_chn;
    ctx.isp_chn = isp_chn;
    idev.bUsed = TRUE;
    idev.u8DevId = 0;
    ST_IspChannelAttr_t& chn = idev.stIspChnlAttr[isp_chn];
    chn.u8ChnId = static_cast<MI_U8>(isp_chn);
    chn.bUsed = TRUE;
    ST_InPortAttr_t& in = chn.stIspInPortAttr;
    in.bUsed = TRUE;
    in.stInputCropWin = {u16(ini_int(d, 0, "IspInCropX")), u16(ini_int(d, 0, "IspInCropY")),
                         u16(ini_int(d, 0, "IspInCropW")), u16(ini_int(d, 0, "IspInCropH"))};
    std::string in_file = ini_str(d, "NULL", "IspInFilePath");
    // An input file replaces the video input binding. Otherwise the ISP binds to the video input
    // port at 25 in and IspInFr out (default 255), and IspbindType must be Realtime or Frame or
    // the file stops here.
    if (in_file != "NULL") {
      in.stBindParam.stChnPort.eModId = MI_MODULE_FILE;
      in.stInputFileAttr.u32Width = static_cast<MI_U32>(ini_int(d, 0, "IspInFileW"));
      in.stInputFileAttr.u32Height = static_cast<MI_U32>(ini_int(d, 0, "IspInFileH"));
      in.stInputFileAttr.ePixelFormat = static_cast<MI_U32>(ini_int(d, 0, "IspInFilePixel"));
      copy_text(in.stInputFileAttr.InputFilePath, sizeof in.stInputFileAttr.InputFilePath, in_file);
    } else {
      int fr = ini_int(d, 255, "IspInFr");
      in.stBindParam = bind_of(MI_MODULE_VIF, static_cast<MI_U32>(ctx.vif_dev), 0,
                               static_cast<MI_U32>(ctx.vif_port), 0, 25, static_cast<MI_U32>(fr));
      std::string bind_type = ini_str(d, "NULL", "IspbindType");
      if (bind_type == "Realtime") {
        in.stBindParam.eBindType = E_MI_SYS_BIND_TYPE_REALTIME;
      } else if (bind_type == "Frame") {
        in.stBindParam.eBindType = E_MI_SYS_BIND_TYPE_FRAME_BASE;
      } else {
        std::printf("[%s]%d isp input bindtype err %s \n", __FUNCTION__, __LINE__,
                    bind_type.c_str());
        return false;
      }
    }
    chn.stIspChnParam.e3DNRLevel = static_cast<MI_U32>(ini_int(d, 0, "NRLevel"));
    chn.stIspChnParam.eRot = static_cast<MI_U32>(ini_int(d, 0, "IspRotation"));
    chn.stIspChnParam.bMirror = ini_int(d, 0, "IspMirror") != 0;
    chn.stIspChnParam.bFlip = ini_int(d, 0, "IspFlip") != 0;
    chn.stIspChnParam.eHDRType = ctx.hdr_type;
    chn.eBindMiSnrPadId = static_cast<MI_U32>(ctx.pad);
    // Only the literal value NULL skips the copy; a missing key copies the default text as the
    // path.
    std::string iq = ini_str(d, "ERR", "IqBinPath");
    if (iq != "NULL") {
      copy_text(chn.IqCfgbin_Path, sizeof chn.IqCfgbin_Path, iq);
      std::printf("IqBinPath:%s \n", chn.IqCfgbin_Path);
    } else {
      std::printf("IQ Bin Path NULL ");
    }
    for (int k = 0; k < ST_MAX_ISP_OUTPORT_NUM; ++k)
      chn.stIspOutPortAttr[k].bUsed = ini_int(d, 0, "Ispport%dUse", k) != 0;
    // Crop and pixel keys are read for ports 0 and 1 only; depth keys for every port.
    for (int k = 0; k < 2; ++k) {
      ST_PortAttr_t& op = chn.stIspOutPortAttr[k];
      op.stOrigPortCrop = {
          u16(ini_int(d, 0, "Ispport%dPortCropX", k)), u16(ini_int(d, 0, "Ispport%dPortCropY", k)),
          u16(ini_int(d, 0, "Ispport%dPortCropW", k)), u16(ini_int(d, 0, "Ispport%dPortCropH", k))};
    }
    for (int k = 0; k < 2; ++k)
      chn.stIspOutPortAttr[k].ePixelFormat =
          static_cast<MI_U32>(ini_int(d, 0, "Ispport%dPixel", k));
    for (int k = 0; k < ST_MAX_ISP_OUTPORT_NUM; ++k) {
      chn.stIspOutPortAttr[k].u16UserDepth = u16(ini_int(d, 0, "Ispport%duserdepth", k));
      chn.stIspOutPortAttr[k].u16Depth = u16(ini_int(d, 4, "Ispport%ddepth", k));
    }
    int p1_type = ini_int(d, 1, "Ispport1EncodeType");
    int p1_fps = ini_int(d, 25, "Ispport1EncodeFps");
    // Port 1 feeds an encoder only when Ispport1BindMod is VENC (the default is SCL); port 2 does
    // so whenever Ispport2Use is set. Type defaults to 1 and fps to 25; the bind is frame-based at
    // 25 to 25.
    if (ini_str(d, "SCL", "Ispport1BindMod") == "VENC") {
      ST_BindParam_t b = bind_of(MI_MODULE_ISP, 0, static_cast<MI_U32>(isp_chn), 1,
                                 E_MI_SYS_BIND_TYPE_FRAME_BASE, 25, 25);
      ST_IniSetVencParam(static_cast<MI_U32>(p1_type), &b, static_cast<MI_U32>(p1_fps));
    }
    int p2_type = ini_int(d, 1, "Ispport2EncodeType");
    int p2_fps = ini_int(d, 25, "Ispport2EncodeFps");
    if (chn.stIspOutPortAttr[2].bUsed) {
      ST_BindParam_t b = bind_of(MI_MODULE_ISP, 0, static_cast<MI_U32>(isp_chn), 2,
                                 E_MI_SYS_BIND_TYPE_FRAME_BASE, 25, 25);
      ST_IniSetVencParam(static_cast<MI_U32>(p2_type), &b, static_cast<MI_U32>(p2_fps));
    }
  }
  return true;
}

// One scaler source and its six outputs. false at a content error.
bool parse_scl_source(dictionary* d, const parse_ctx& ctx, const SclSource& src, bool disp_use) {
  // Each set bit of <name>UseSclId marks a main output; 0 leaves the source unused.
  int mask = ini_int(d, 0, "%sUseSclId", src.name);
  if (mask == 0) return true;
  // Bits 4 and 5 would deal port numbers past the six outputs.
  if (mask < 0 || mask > 0xF) {
    std::printf("[%s]%d %sUseSclId 0x%x err > max 0x%x \n", __FUNCTION__, __LINE__, src.name, mask,
                0xF);
    return false;
  }
  ST_SclDevAttr_t& sdev = gstSclModule.stSclDevAttr[src.dev];
  sdev.bUsed = TRUE;
  sdev.u8DevId = static_cast<MI_U8>(src.dev);
  // Each set bit claims three hardware port ids starting at its output, then skips two outputs;
  // neighbouring groups share one id. E.g. mask 0x9: output 0 gets ids 0, 1, 2 and output 3 gets
  // 2, 3, 4. Entries not written keep their earlier value.
  sdev.u32UseHwSclMask = 7;
  int counter = 0;
  for (int i = 0; i < ST_MAX_SCL_OUTPORT_NUM; ++i) {
    if ((mask & (1 << i)) == 0) continue;
    sdev.u8HwSclPortId[i] = static_cast<MI_U8>(counter);
    sdev.u8HwSclPortId[i + 1] = static_cast<MI_U8>(counter + 1);
    sdev.u8HwSclPortId[i + 2] = static_cast<MI_U8>(counter + 2);
    counter += 2;
    i += 2;
  }
  int scl_chn = -1;
  // Takes the first free scaler channel of this device, so each file gets a new one.
  for (int i = 0; i < ST_MAX_SCL_CHN_NUM && scl_chn < 0; ++i)
    if (!sdev.stSclChnlAttr[i].bUsed) scl_chn = i;
  if (scl_chn < 0) {
    std::printf("[%s]%d find ispchn fail max %d all use \n", __FUNCTION__, __LINE__,
                ST_MAX_SCL_CHN_NUM);
    return false;
  }
  ST_SclChannelAttr_t& sc = sdev.stSclChnlAttr[scl_chn];
  sc.u8ChnId = static_cast<MI_U8>(scl_chn);
  sc.bUsed = TRUE;
  sc.stSclInPortAttr.bUsed = TRUE;
  sc.eSclSrcSelect = src.select;
  // Only the rotation source reads SclRotation.
  if (src.select == ST_SCL_SRC_ROT_RDMA)
    sc.eRotate = static_cast<MI_U32>(ini_int(d, 0, "SclRotation"));
  std::string in_file = ini_str(d, "NULL", "%sInFilePath", src.name);
  if (in_file != "NULL") {
    ST_InPortAttr_t& in = sc.stSclInPortAttr;
    in.stBindParam.stChnPort.eModId = MI_MODULE_FILE;
    in.stInputFileAttr.u32Width = static_cast<MI_U32>(ini_int(d, 0, "%sInFileW", src.name));
    in.stInputFileAttr.u32Height = static_cast<MI_U32>(ini_int(d, 0, "%sInFileH", src.name));
    in.stInputFileAttr.ePixelFormat = static_cast<MI_U32>(ini_int(d, 0, "%sInFilePixel", src.name));
    copy_text(in.stInputFileAttr.InputFilePath, sizeof in.stInputFileAttr.InputFilePath, in_file);
  } else {
    // The ISP ids come from ctx, so without an ISP section the scalers bind to device 1, channel
    // 0.
    MI_U32 idev = static_cast<MI_U32>(ctx.isp_dev), ichn = static_cast<MI_U32>(ctx.isp_chn);
    switch (src.select) {
      case ST_SCL_SRC_ISP_REALTIME:
        sc.stSclInPortAttr.stBindParam =
            bind_of(MI_MODULE_ISP, idev, ichn, 0, E_MI_SYS_BIND_TYPE_REALTIME, 25, 25);
        break;
      case ST_SCL_SRC_YUV_REALTIME:
        sc.stSclInPortAttr.stBindParam =
            bind_of(MI_MODULE_VIF, static_cast<MI_U32>(ctx.vif_dev), 0,
                    static_cast<MI_U32>(ctx.vif_port), E_MI_SYS_BIND_TYPE_REALTIME, 25, 25);
        break;
      default:  // RDMA0 and rotation RDMA read the ISP's port 1
        sc.stSclInPortAttr.stBindParam =
            bind_of(MI_MODULE_ISP, idev, ichn, 1, E_MI_SYS_BIND_TYPE_FRAME_BASE, 25, 25);
        break;
    }
  }

  // The six scaler outputs.
  for (int o = 0; o < ST_MAX_SCL_OUTPORT_NUM; ++o) {
    // An output counts as main when its mask bit is set; as the sub output when it is output 1
    // without a bit; and as the display output when it is output 2 without a bit and disp_use is
    // off. Any output is handled only when Scl<o>Use is 1, and port ids above 5 fail the file.
    int p = sdev.u8HwSclPortId[o];
    bool main_out = (mask & (1 << o)) != 0;
    bool sub_out = !main_out && o == 1;
    bool disp_out = !main_out && o == 2 && !disp_use;
    if (!main_out && !sub_out && !disp_out) continue;
    if (ini_int(d, 0, "Scl%dUse", o) != 1) continue;
    if (p > 5) {
      std::printf("[%s]%d find scl outputportid fail max %d all use \n", __FUNCTION__, __LINE__,
                  16);
      return false;
    }
    ST_PortAttr_t& op = sc.stSclOutPortAttr[p];
    MI_SYS_ChnPort_t out_port =
        st_port(MI_MODULE_SCL, src.dev, static_cast<MI_U32>(scl_chn), static_cast<MI_U32>(p));

    // The display output takes the fixed 848x477 size and binds to the display only when
    // Scl<o>BindMod is DISP (the default) and UseDisp is 1.
    if (disp_out) {
      read_scl_port(d, o, p, op, false);
      if (ini_str(d, "DISP", "Scl%dBindMod", o) == "DISP" && ini_int(d, 0, "UseDisp") == 1) {
        int disp_dev = read_disp_dev(d);
        if (disp_dev < 0) return false;
        disp_bind(d, disp_dev, out_port, op, p);
      }
      continue;
    }

    read_scl_port(d, o, p, op, true);
    std::string mod = ini_str(d, "VENC", "Scl%dBindMod", o);
    // The sub output feeds an encoder only (BindMod defaults to VENC). Bind type and fps default
    // to 1 and 25, and every preview flag of p is set.
    if (sub_out) {
      if (mod != "VENC") continue;
      int type = ini_int(d, 1, "Scl%dEncodeType", o);
      int bind_type = ini_int(d, 1, "Scl%dBindtype", o);
      int fps = ini_int(d, 25, "Scl%dEncodeFps", o);
      gbPreviewByDisp[p] = gbPreviewByVenc[p] = gbPreviewByVdec[p] = TRUE;
      ST_BindParam_t in =
          bind_of(MI_MODULE_SCL, src.dev, static_cast<MI_U32>(scl_chn), static_cast<MI_U32>(p),
                  static_cast<MI_U32>(bind_type), 25, static_cast<MI_U32>(fps));
      ST_IniSetVencParam(static_cast<MI_U32>(type), &in, static_cast<MI_U32>(fps));
      continue;
    }

    // The main-stream output.
    if (mod != "VENC" && mod != "DISP") continue;
    // A main output is skipped unless UseDisp is 1, even when it is bound to VENC; the display
    // port is bound only when disp_use is on.
    if (ini_int(d, 0, "UseDisp") != 1) continue;
    int disp_dev = read_disp_dev(d);
    if (disp_dev < 0) return false;
    ST_DispPortAttr_t* disp_port = nullptr;
    if (disp_use) disp_port = disp_bind(d, disp_dev, out_port, op, p);
    if (mod != "VENC") continue;
    int type = ini_int(d, 1, "Scl%dEncodeType", o);
    int bind_type = ini_int(d, 1, "Scl%dBindtype", o);
    int fps = ini_int(d, 25, "Scl%dEncodeFps", o);
    gbPreviewByDisp[p] = gbPreviewByVenc[p] = gbPreviewByVdec[p] = TRUE;
    ST_BindParam_t in =
        bind_of(MI_MODULE_SCL, src.dev, static_cast<MI_U32>(scl_chn), static_cast<MI_U32>(p),
                static_cast<MI_U32>(bind_type), 25, static_cast<MI_U32>(fps));
    int venc = ST_IniSetVencParam(static_cast<MI_U32>(type), &in, static_cast<MI_U32>(fps));
    std::printf("BindMod = VENC eEncType=%d\n", type);
    // Without its stream encoder nothing below has a frame to follow.
    if (venc < 0) continue;
    // Each main-stream encoder also gets a JPEG encoder on the same input, taken from the slots
    // from ST_FIRST_JPEG_VENC up; its result is not checked.
    ST_IniSetVencJpgParam(E_MI_VENC_MODTYPE_JPEGE, &in, static_cast<MI_U32>(fps));
    // A JPEG main stream goes through a JPEG decoder channel into a copy of this scaler channel,
    // and a bound display shows the copy's port p. Any other type goes to a video decoder channel
    // fed by the encoder, and a bound display shows the decoder's output.
    if (type == E_MI_VENC_MODTYPE_JPEGE) {
      if (u32JpdChnNum >= ST_MAX_JPD_NUM) {
        std::printf("u16JpdChn=%d > max %d\n", static_cast<int>(u32JpdChnNum), ST_MAX_JPD_NUM);
        continue;
      }
      MI_U32 jpd = u32JpdChnNum++;
      ST_JpdChnAttr_t& jc = gstJpdModeAttr.stJpdChnAttr[jpd];
      jc.u32ChnId = jpd;
      jc.bUsed = TRUE;
      jc.u32BindChn = static_cast<MI_U32>(venc);
      // The next channel is overwritten as a whole, used flag included, with its input bound to
      // the JPEG decoder; nothing is copied when this is the last channel.
      int copy_chn = scl_chn + 1;
      if (copy_chn < ST_MAX_SCL_CHN_NUM) {
        ST_SclChannelAttr_t& copy = sdev.stSclChnlAttr[copy_chn];
        copy = sc;
        copy.u8ChnId = static_cast<MI_U8>(copy_chn);
        copy.stSclInPortAttr.stBindParam =
            bind_of(MI_MODULE_JPD, 0, jpd, 0, E_MI_SYS_BIND_TYPE_FRAME_BASE, 25, 25);
        if (disp_port != nullptr)
          disp_port->stBindInfo.stSrcChnPort = st_port(
              MI_MODULE_SCL, src.dev, static_cast<MI_U32>(copy_chn), static_cast<MI_U32>(p));
      }
    } else {
      if (u32VdecChnNum >= ST_MAX_VDEC_NUM) {
        std::printf("u16VdecChn=%d > max %d\n", static_cast<int>(u32VdecChnNum), ST_MAX_VDEC_NUM);
        continue;
      }
      MI_U32 vd = u32VdecChnNum++;
      ST_VdecAttr_t& v = gstVdecattr[vd];
      v.bUsed = TRUE;
      v.vdecChn = vd;
      // The decoder's picture and output sizes are the size configured for this port.
      v.u32PicWidth = v.u32OutWidth = op.stOrigPortSize.u16Width;
      v.u32PicHeight = v.u32OutHeight = op.stOrigPortSize.u16Height;
      v.eRefNum = 1;
      v.DevId = 0;
      v.eType = static_cast<MI_U32>(type);
      v.stVdecBindParam = bind_of(MI_MODULE_VENC, 0, static_cast<MI_U32>(venc), 0,
                                  E_MI_SYS_BIND_TYPE_FRAME_BASE, 25, 25);
      if (disp_port != nullptr)
        disp_port->stBindInfo.stSrcChnPort = st_port(MI_MODULE_VDEC, 0, vd, 0);
    }
  }
  return true;
}

// The parse of one loaded file. Stops at the first content error.
void parse_file(dictionary* d) {
  const bool disp_use = data_config.feature_info.disp_use == 1;
  parse_ctx ctx;
  if (!parse_sensor_vif(d, ctx)) return;
  if (!parse_isp(d, ctx)) return;
  // Scaler sources, in order.
  for (const SclSource& src : kSclSources)
    if (!parse_scl_source(d, ctx, src, disp_use)) return;
}

}  // namespace

int ST_IniSetVencParam(MI_U32 eType, const ST_BindParam_t* bind, MI_U32 fps) {
  return alloc_venc(0, eType, bind, fps, __FUNCTION__);
}

int ST_IniSetVencJpgParam(MI_U32 eType, const ST_BindParam_t* bind, MI_U32 fps) {
  return alloc_venc(ST_FIRST_JPEG_VENC, eType, bind, fps, __FUNCTION__);
}

// Fills every parsed, not yet used port of every used device and layer whose DispPort<k>Use is
// set. Layers 0 and 2 scan all ports, the other layers port 0 only. Timing defaults to 4 except on
// TTL, and the window size defaults to the layer's size.
int ST_DispParserIni(dictionary* ini) {
  if (ini == nullptr) return -1;
  for (int dev = 0; dev < ST_MAX_DISP_DEV_NUM; ++dev) {
    ST_DispDevAttr_t& dd = gstDispModule.stDispDevAttr[dev];
    if (!dd.bUsed) continue;
    if (dd.eIntfType != E_MI_DISP_INTF_TTL)
      dd.eStDispTiming = static_cast<MI_U32>(ini_int(ini, 4, "DispDev%dTiming", dev));
    for (int l = 0; l < ST_MAX_DISP_LAYER_NUM; ++l) {
      ST_DispLayerAttr_t& layer = dd.stDispLayerAttr[l];
      if (!layer.bUsed) continue;
      int ports = (l == 0 || l == 2) ? ST_MAX_DISP_PORT_NUM : 1;
      for (int k = 0; k < ports; ++k) {
        ST_DispPortAttr_t& port = layer.stDispPortAttr[k];
        if (!port.bParsed || port.bUsed) continue;
        if (ini_int(ini, 0, "DispPort%dUse", k) == 0) continue;
        port.bUsed = TRUE;
        port.stDispPortWin.u16X = u16(ini_int(ini, 0, "DispPort%dX", k));
        port.stDispPortWin.u16Y = u16(ini_int(ini, 0, "DispPort%dY", k));
        port.stDispPortWin.u16Width = u16(ini_int(ini, layer.u16Width, "DispPort%dWidth", k));
        port.stDispPortWin.u16Height = u16(ini_int(ini, layer.u16Height, "DispPort%dHeight", k));
        port.stBindInfo.u32SrcFrmrate = 25;
        port.stBindInfo.u32DstFrmrate = 25;
        port.stBindInfo.eBindType = E_MI_SYS_BIND_TYPE_FRAME_BASE;
        // A port bound to VENC also takes an encoder fed by display write-back device 0 at 25 fps;
        // its type and bind type come from the Scl<k> keys of the port number k.
        if (ini_str(ini, "ERR", "DispPort%dBindMod", k) == "VENC") {
          gbPreviewDispBindVenc = TRUE;
          int type = ini_int(ini, 1, "Scl%dEncodeType", k);
          int bind_type = ini_int(ini, 1, "Scl%dBindtype", k);
          ST_BindParam_t in =
              bind_of(MI_MODULE_DISP_WBC, 0, 0, 0, static_cast<MI_U32>(bind_type), 25, 25);
          ST_IniSetVencParam(static_cast<MI_U32>(type), &in, 25);
        }
      }
    }
  }
  return 0;
}

// Returns -1 only for a null path or a file that cannot be loaded; a content error inside
// parse_file still gives 0. The dictionary is freed after parsing, so every text value is copied
// out.
int ST_ParserIni(const char* path) {
  if (path == nullptr) return -1;
  dictionary* d = iniparser_load(path);
  if (d == nullptr) return -1;
  parse_file(d);
  iniparser_freedict(d);
  return 0;
}

// camera_resolution 1 selects the fhd file: e.g. channel 1 gives
// <QOR_APP_DIR>/bt656_ini/qor_ch1_fhd.ini, and otherwise qor_ch1.ini. The path is cut to out_size.
void st_pipeline_file_path(int ch, char* out, size_t out_size) {
  if (data_config.feature_info.camera_resolution == 1)
    std::snprintf(out, out_size, "%s/bt656_ini/qor_ch%d_fhd.ini", QOR_APP_DIR, ch);
  else
    std::snprintf(out, out_size, "%s/bt656_ini/qor_ch%d.ini", QOR_APP_DIR, ch);
}
