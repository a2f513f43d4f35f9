// Local display bring-up (only when the pipeline files bind a display): device
// timing and interface, panel or HDMI, video layers, input ports and their
// bindings, the CVBS second device, the write-back.
#include <cstdio>

#include "media/media_bringup.h"

namespace {

// A timing code from the pipeline record, the layer size it gives, and the display and HDMI timing
// values passed to the platform.
struct TimingRow {
  MI_U32 st_timing;
  MI_U16 w, h;
  MI_U32 disp_timing, hdmi_timing;
};

// Searched by st_timing. Each code from 1 to 13 appears once, so at most one row matches.
constexpr TimingRow kTimings[] = {
    {1, 1280, 720, 8, 4},     {2, 1280, 720, 9, 5},     {3, 1920, 1080, 15, 7},
    {4, 1920, 1080, 16, 9},   {5, 1600, 1200, 26, 39},  {6, 1440, 900, 22, 38},
    {7, 1280, 1024, 20, 37},  {8, 1024, 768, 19, 36},   {9, 1280, 800, 23, 40},
    {10, 1366, 768, 21, 41},  {11, 1680, 1050, 24, 42}, {12, 2560, 1440, 28, 17},
    {13, 3840, 2160, 30, 13},
};

constexpr MI_U32 kBgColor = 0x800080;
constexpr MI_U32 kPalTiming = 0;  // the CVBS device's PAL mode
constexpr MI_U32 kPanelTtl = 0;

// Only logs the event and returns success for every event; hot-plug needs no other handling here.
MI_S32 hdmi_event(MI_U32, MI_U32 event, void*, void*) {
  switch (event) {
    case E_MI_HDMI_EVENT_HOTPLUG:
      std::printf("E_MI_HDMI_EVENT_HOTPLUG.\n");
      break;
    case E_MI_HDMI_EVENT_NO_PLUG:
      std::printf("E_MI_HDMI_EVENT_NO_PLUG.\n");
      break;
    default:
      std::printf("Unsupport event.\n");
      break;
  }
  return MI_SUCCESS;
}

// True when any used encoder takes its input from the display write-back. This chooses between the
// write-back and the CVBS second device.
bool any_wbc_encoder() {
  for (const ST_VencAttr_t& v : gstVencattr)
    if (v.bUsed && v.stVencInBindParam.stChnPort.eModId == MI_MODULE_DISP_WBC) return true;
  return false;
}

// Layers 0 and 2 have ST_MAX_DISP_PORT_NUM input ports; every other layer has one.
int ports_of_layer(int layer) {
  return (layer == 0 || layer == 2) ? ST_MAX_DISP_PORT_NUM : 1;
}

// Copies the port's bind record and retargets the destination to this device: layer 1 always goes
// to channel 16, other layers to channel k. Init and UnInit both use it, so unbinding matches
// binding.
ST_Sys_BindInfo_T port_binding(const ST_DispPortAttr_t& port, MI_U32 dev, int layer, int k) {
  ST_Sys_BindInfo_T bi = port.stBindInfo;
  bi.stDstChnPort = st_port(MI_MODULE_DISP, dev, layer == 1 ? 16 : static_cast<MI_U32>(k), 0);
  return bi;
}

}  // namespace

MI_S32 ST_DispModuleInit(MI_U32 dev) {
  if (dev >= ST_MAX_DISP_DEV_NUM) return -1;
  ST_DispDevAttr_t& dd = gstDispModule.stDispDevAttr[dev];
  MI_U16 layer_w = 0, layer_h = 0;
  MI_U32 disp_timing = 0, hdmi_timing = 0;
  bool known = false;
  for (const TimingRow& t : kTimings) {
    if (t.st_timing != dd.eStDispTiming) continue;
    layer_w = t.w;
    layer_h = t.h;
    disp_timing = t.disp_timing;
    hdmi_timing = t.hdmi_timing;
    known = true;
  }
  // An unknown timing only prints a message: the sizes and timing values stay 0 and bring-up goes
  // on with them.
  if (!known) std::printf("Unspport Ap timing (%d)\n", static_cast<int>(dd.eStDispTiming));

  MI_DISP_PubAttr_t pub{kBgColor, dd.eIntfType, disp_timing};
  ST_CHECK_RET(MI_DISP_SetPubAttr(dev, &pub));
  // For HDMI the public attributes are set a second time with the VGA interface; both calls must
  // succeed.
  if (dd.eIntfType == E_MI_DISP_INTF_HDMI) {
    pub.eIntfType = E_MI_DISP_INTF_VGA;
    ST_CHECK_RET(MI_DISP_SetPubAttr(dev, &pub));
  }
  ST_CHECK_RET(MI_DISP_Enable(dev));
  dd.bCreate = TRUE;

  if (dd.eIntfType == E_MI_DISP_INTF_TTL) {
    ST_CHECK_RET(MI_PANEL_Init(kPanelTtl));
  } else if (dd.eIntfType == E_MI_DISP_INTF_HDMI) {
    MI_HDMI_InitParam_t hp{hdmi_event, nullptr};
    ST_CHECK_RET(MI_HDMI_Init(&hp));
    ST_CHECK_RET(MI_HDMI_Open(0));
    MI_HDMI_Attr_t ha{TRUE, TRUE, hdmi_timing};
    ST_CHECK_RET(MI_HDMI_SetAttr(0, &ha));
  }

  for (int l = 0; l < ST_MAX_DISP_LAYER_NUM; ++l) {
    ST_DispLayerAttr_t& layer = dd.stDispLayerAttr[l];
    if (!layer.bUsed || layer.bCreate) continue;
    ST_CHECK_RET(MI_DISP_BindVideoLayer(static_cast<MI_U32>(l), dev));
    // Every layer takes the full size from the timing row, and its window starts at the origin.
    layer.u16Width = layer_w;
    layer.u16Height = layer_h;
    layer.stVidLayerDispWin = {0, 0, layer_w, layer_h};
    MI_DISP_VideoLayerAttr_t la{
        {layer_w, layer_h}, {0, 0, layer_w, layer_h}, E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420};
    ST_CHECK_RET(MI_DISP_SetVideoLayerAttr(static_cast<MI_U32>(l), &la));
    ST_CHECK_RET(MI_DISP_EnableVideoLayer(static_cast<MI_U32>(l)));
    layer.bCreate = TRUE;
    for (int k = 0; k < ports_of_layer(l); ++k) {
      ST_DispPortAttr_t& port = layer.stDispPortAttr[k];
      if (!port.bUsed || port.bCreate) continue;
      const MI_SYS_ChnPort_t& src = port.stBindInfo.stSrcChnPort;
      MI_U16 in_w = 0, in_h = 0;
      // The input size follows the source: VDEC channels give their output size (960 x 540 from
      // ST_VdecModuleInit), scaler ports give their original port size after range checks, and any
      // other source gives 0 x 0.
      if (src.eModId == MI_MODULE_VDEC && src.u32ChnId < ST_MAX_VDEC_NUM) {
        in_w = static_cast<MI_U16>(gstVdecattr[src.u32ChnId].u32OutWidth);
        in_h = static_cast<MI_U16>(gstVdecattr[src.u32ChnId].u32OutHeight);
      } else if (src.eModId == MI_MODULE_SCL && src.u32DevId < ST_MAX_SCL_DEV_NUM &&
                 src.u32ChnId < ST_MAX_SCL_CHN_NUM && src.u32PortId < ST_MAX_SCL_OUTPORT_NUM) {
        const ST_PortAttr_t& sp = gstSclModule.stSclDevAttr[src.u32DevId]
                                      .stSclChnlAttr[src.u32ChnId]
                                      .stSclOutPortAttr[src.u32PortId];
        in_w = sp.stOrigPortSize.u16Width;
        in_h = sp.stOrigPortSize.u16Height;
      }
      port.u16Width = in_w;
      port.u16Height = in_h;
      MI_DISP_InputPortAttr_t ia{in_w, in_h, port.stDispPortWin};
      ST_CHECK_RET(MI_DISP_SetInputPortAttr(static_cast<MI_U32>(l), static_cast<MI_U32>(k), &ia));
      ST_CHECK_RET(MI_DISP_EnableInputPort(static_cast<MI_U32>(l), static_cast<MI_U32>(k)));
      // The binding is made after the input port is enabled; only then is the port marked created.
      ST_Sys_BindInfo_T bi = port_binding(port, dev, l, k);
      ST_CHECK_RET(ST_Sys_Bind(&bi));
      port.bCreate = TRUE;
    }
  }

  bool wbc = any_wbc_encoder();
  // The CVBS second device is set up only when no encoder uses the write-back.
  if (!wbc && dd.eIntfType == E_MI_DISP_INTF_CVBS) {
    // A CVBS output: PAL device 1 on layer 2, attached to device 0.
    MI_DISP_PubAttr_t pal{kBgColor, E_MI_DISP_INTF_CVBS, kPalTiming};
    ST_CHECK_RET(MI_DISP_SetPubAttr(1, &pal));
    ST_CHECK_RET(MI_DISP_Enable(1));
    ST_CHECK_RET(MI_DISP_BindVideoLayer(2, 1));
    MI_DISP_VideoLayerAttr_t la{
        {720, 576}, {0, 0, 720, 576}, E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420};
    ST_CHECK_RET(MI_DISP_SetVideoLayerAttr(2, &la));
    ST_CHECK_RET(MI_DISP_EnableVideoLayer(2));
    ST_CHECK_RET(MI_DISP_DeviceAttach(0, 1));
    ST_Sys_BindInfo_T bi{};
    bi.stSrcChnPort = st_port(MI_MODULE_DISP, 3, 0, 0);
    bi.stDstChnPort = st_port(MI_MODULE_DISP, 1, 0, 0);
    // Both ends of the device 1 binding run at 25 frames per second, bound frame by frame.
    bi.u32SrcFrmrate = 25;
    bi.u32DstFrmrate = 25;
    bi.eBindType = E_MI_SYS_BIND_TYPE_FRAME_BASE;
    ST_CHECK_RET(ST_Sys_Bind(&bi));
  }
  if (wbc) {
    MI_DISP_WBC_Source_t ws{0};
    ST_CHECK_RET(MI_DISP_SetWBCSource(0, &ws));
    MI_DISP_WBC_Attr_t wa{{720, 576}, E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420};
    ST_CHECK_RET(MI_DISP_SetWBCAttr(0, &wa));
    ST_CHECK_RET(MI_DISP_EnableWBC(0));
  }
  // After the layers and ports are bound, the HDMI attributes are set again with the second flag
  // FALSE, and output starts.
  if (dd.eIntfType == E_MI_DISP_INTF_HDMI) {
    MI_HDMI_Attr_t ha{TRUE, FALSE, hdmi_timing};
    ST_CHECK_RET(MI_HDMI_SetAttr(0, &ha));
    ST_CHECK_RET(MI_HDMI_Start(0));
  }
  return MI_SUCCESS;
}

MI_S32 ST_DispModuleUnInit(MI_U32 dev) {
  if (dev >= ST_MAX_DISP_DEV_NUM) return -1;
  ST_DispDevAttr_t& dd = gstDispModule.stDispDevAttr[dev];
  // The results of unbinding and of disabling ports and layers are ignored, so teardown always
  // goes on. Only the panel deinit and the device disable can end it early.
  for (int l = 0; l < ST_MAX_DISP_LAYER_NUM; ++l) {
    ST_DispLayerAttr_t& layer = dd.stDispLayerAttr[l];
    if (!layer.bCreate) continue;
    for (int k = 0; k < ports_of_layer(l); ++k) {
      ST_DispPortAttr_t& port = layer.stDispPortAttr[k];
      if (!port.bCreate) continue;
      ST_Sys_BindInfo_T bi = port_binding(port, dev, l, k);
      ST_Sys_UnBind(&bi);
      MI_DISP_DisableInputPort(static_cast<MI_U32>(l), static_cast<MI_U32>(k));
      port.bCreate = FALSE;
    }
    MI_DISP_DisableVideoLayer(static_cast<MI_U32>(l));
    MI_DISP_UnBindVideoLayer(static_cast<MI_U32>(l), dev);
    layer.bCreate = FALSE;
  }
  if (dd.eIntfType == E_MI_DISP_INTF_TTL) {
    ST_CHECK_RET(MI_PANEL_DeInit());
  } else if (dd.eIntfType == E_MI_DISP_INTF_HDMI) {
    MI_HDMI_Stop(0);
    MI_HDMI_Close(0);
    MI_HDMI_DeInit();
  }
  ST_CHECK_RET(MI_DISP_Disable(dev));
  dd.bCreate = FALSE;
  return MI_SUCCESS;
}
