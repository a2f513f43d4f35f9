// Simulated local display, HDMI output and TTL panel: bookkeeping of the
// documented order (device before layer, layer before port), no pictures.
#include "media_display.h"
#include "media_sim_state.h"

using namespace mi_sim;

namespace {

constexpr MI_S32 kDispErr(MI_U32 why) {
  return MI_ERR_CODE(MI_MODULE_DISP, why);
}
constexpr MI_S32 kHdmiErr(MI_U32 why) {
  return MI_ERR_CODE(MI_MODULE_HDMI, why);
}
constexpr MI_S32 kPanelErr(MI_U32 why) {
  return MI_ERR_CODE(MI_MODULE_PANEL, why);
}

// Bounds device and WBC ids. Indexing reg().disp with these ids assumes the registry holds at
// least this many devices, and the same holds for the layer and port counts below.
constexpr MI_U32 kDispDevs = 4;
constexpr MI_U32 kLayers = 4;
// Input ports per video layer, used to bound the port index into reg().layer[...].port.
constexpr MI_U32 kLayerPorts = 16;

}  // namespace

// Stores the public attributes and marks pub_set, which MI_DISP_Enable requires. Calling it again
// simply overwrites the attributes, enabled or not.
MI_S32 MI_DISP_SetPubAttr(MI_U32 dev, const MI_DISP_PubAttr_t* attr) {
  SIM_ENTER(true, "%u", dev);
  if (dev >= kDispDevs) return kDispErr(MI_ERR_INVALID_DEVID);
  if (attr == nullptr) return kDispErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> g(reg().mu);
  reg().disp[dev].pub = *attr;
  reg().disp[dev].pub_set = true;
  return MI_SUCCESS;
}

MI_S32 MI_DISP_Enable(MI_U32 dev) {
  SIM_ENTER(true, "%u", dev);
  if (dev >= kDispDevs) return kDispErr(MI_ERR_INVALID_DEVID);
  std::lock_guard<std::mutex> g(reg().mu);
  // Enable refuses with NOT_CONFIG until SetPubAttr has been called for that device. This keeps
  // the order attributes-then-enable.
  if (!reg().disp[dev].pub_set) return kDispErr(MI_ERR_NOT_CONFIG);
  reg().disp[dev].enabled = true;
  return MI_SUCCESS;
}

MI_S32 MI_DISP_Disable(MI_U32 dev) {
  SIM_ENTER(true, "%u", dev);
  if (dev >= kDispDevs) return kDispErr(MI_ERR_INVALID_DEVID);
  std::lock_guard<std::mutex> g(reg().mu);
  // Disable has no preconditions and leaves bound layers bound. Only new binds to this device are
  // refused while it is disabled.
  reg().disp[dev].enabled = false;
  return MI_SUCCESS;
}

MI_S32 MI_DISP_DeviceAttach(MI_U32 srcDev, MI_U32 dstDev) {
  SIM_ENTER(true, "%u %u", srcDev, dstDev);
  if (srcDev >= kDispDevs || dstDev >= kDispDevs) return kDispErr(MI_ERR_INVALID_DEVID);
  std::lock_guard<std::mutex> g(reg().mu);
  // Only the latest source is recorded. Attaching a second source to the same destination replaces
  // the first without error.
  reg().disp[dstDev].attached_to = static_cast<int>(srcDev);
  return MI_SUCCESS;
}

MI_S32 MI_DISP_DeviceDetach(MI_U32 srcDev, MI_U32 dstDev) {
  SIM_ENTER(true, "%u %u", srcDev, dstDev);
  if (srcDev >= kDispDevs || dstDev >= kDispDevs) return kDispErr(MI_ERR_INVALID_DEVID);
  std::lock_guard<std::mutex> g(reg().mu);
  // Detach must name the source currently recorded, otherwise it fails with UNEXIST. After
  // success, -1 marks the destination as attached to nothing.
  if (reg().disp[dstDev].attached_to != static_cast<int>(srcDev)) return kDispErr(MI_ERR_UNEXIST);
  reg().disp[dstDev].attached_to = -1;
  return MI_SUCCESS;
}

MI_S32 MI_DISP_BindVideoLayer(MI_U32 layer, MI_U32 dev) {
  SIM_ENTER(true, "%u %u", layer, dev);
  if (layer >= kLayers) return kDispErr(MI_ERR_INVALID_CHNID);
  if (dev >= kDispDevs) return kDispErr(MI_ERR_INVALID_DEVID);
  std::lock_guard<std::mutex> g(reg().mu);
  // A layer may only be bound to an enabled device. Binding an already bound layer moves it to the
  // new device without an unbind.
  if (!reg().disp[dev].enabled) return kDispErr(MI_ERR_NOT_PERM);
  reg().layer[layer].dev = static_cast<int>(dev);
  return MI_SUCCESS;
}

MI_S32 MI_DISP_UnBindVideoLayer(MI_U32 layer, MI_U32 dev) {
  SIM_ENTER(true, "%u %u", layer, dev);
  if (layer >= kLayers) return kDispErr(MI_ERR_INVALID_CHNID);
  std::lock_guard<std::mutex> g(reg().mu);
  // The layer must be bound to exactly this device. The reset below then drops its attributes,
  // enable flag and every port's settings together.
  if (reg().layer[layer].dev != static_cast<int>(dev)) return kDispErr(MI_ERR_UNEXIST);
  reg().layer[layer] = Registry::Layer{};
  return MI_SUCCESS;
}

MI_S32 MI_DISP_SetVideoLayerAttr(MI_U32 layer, const MI_DISP_VideoLayerAttr_t* attr) {
  SIM_ENTER(true, "%u", layer);
  if (layer >= kLayers) return kDispErr(MI_ERR_INVALID_CHNID);
  if (attr == nullptr) return kDispErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> g(reg().mu);
  // A negative dev means the layer is unbound, so attributes can only be set after
  // MI_DISP_BindVideoLayer.
  if (reg().layer[layer].dev < 0) return kDispErr(MI_ERR_NOT_CONFIG);
  reg().layer[layer].attr = *attr;
  reg().layer[layer].attr_set = true;
  return MI_SUCCESS;
}

MI_S32 MI_DISP_EnableVideoLayer(MI_U32 layer) {
  SIM_ENTER(true, "%u", layer);
  if (layer >= kLayers) return kDispErr(MI_ERR_INVALID_CHNID);
  std::lock_guard<std::mutex> g(reg().mu);
  // Enable needs attributes, which need a bind, which needs an enabled device. That gives the
  // chain device, bind, attributes, layer enable.
  if (!reg().layer[layer].attr_set) return kDispErr(MI_ERR_NOT_CONFIG);
  reg().layer[layer].enabled = true;
  return MI_SUCCESS;
}

MI_S32 MI_DISP_DisableVideoLayer(MI_U32 layer) {
  SIM_ENTER(true, "%u", layer);
  if (layer >= kLayers) return kDispErr(MI_ERR_INVALID_CHNID);
  std::lock_guard<std::mutex> g(reg().mu);
  reg().layer[layer].enabled = false;
  return MI_SUCCESS;
}

MI_S32 MI_DISP_SetInputPortAttr(MI_U32 layer, MI_U32 port, const MI_DISP_InputPortAttr_t* attr) {
  SIM_ENTER(true, "%u %u", layer, port);
  if (layer >= kLayers || port >= kLayerPorts) return kDispErr(MI_ERR_INVALID_CHNID);
  if (attr == nullptr) return kDispErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> g(reg().mu);
  // Port attributes need an enabled layer. EnableInputPort in turn needs these attributes, which
  // continues the chain down to the port.
  if (!reg().layer[layer].enabled) return kDispErr(MI_ERR_NOT_PERM);
  reg().layer[layer].port[port].attr = *attr;
  reg().layer[layer].port[port].set = true;
  return MI_SUCCESS;
}

MI_S32 MI_DISP_EnableInputPort(MI_U32 layer, MI_U32 port) {
  SIM_ENTER(true, "%u %u", layer, port);
  if (layer >= kLayers || port >= kLayerPorts) return kDispErr(MI_ERR_INVALID_CHNID);
  std::lock_guard<std::mutex> g(reg().mu);
  if (!reg().layer[layer].port[port].set) return kDispErr(MI_ERR_NOT_CONFIG);
  reg().layer[layer].port[port].enabled = true;
  return MI_SUCCESS;
}

MI_S32 MI_DISP_DisableInputPort(MI_U32 layer, MI_U32 port) {
  SIM_ENTER(true, "%u %u", layer, port);
  if (layer >= kLayers || port >= kLayerPorts) return kDispErr(MI_ERR_INVALID_CHNID);
  std::lock_guard<std::mutex> g(reg().mu);
  // Disabling clears only the flag. The port's attributes stay, so it can be enabled again without
  // setting them anew.
  reg().layer[layer].port[port].enabled = false;
  return MI_SUCCESS;
}

MI_S32 MI_DISP_SetWBCSource(MI_U32 wbcDev, const MI_DISP_WBC_Source_t* source) {
  SIM_ENTER(true, "%u", wbcDev);
  if (wbcDev >= kDispDevs) return kDispErr(MI_ERR_INVALID_DEVID);
  if (source == nullptr) return kDispErr(MI_ERR_NULL_PTR);
  // The source device is only range-checked. Nothing is stored and no lock is taken, so this call
  // has no lasting effect.
  if (source->u32SourceDevId >= kDispDevs) return kDispErr(MI_ERR_ILLEGAL_PARAM);
  return MI_SUCCESS;
}

MI_S32 MI_DISP_SetWBCAttr(MI_U32 wbcDev, const MI_DISP_WBC_Attr_t* attr) {
  SIM_ENTER(true, "%u", wbcDev);
  if (wbcDev >= kDispDevs) return kDispErr(MI_ERR_INVALID_DEVID);
  if (attr == nullptr) return kDispErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> g(reg().mu);
  // WBC attributes are kept per device with no field checked. MI_DISP_GetWBCAttr returns exactly
  // what was last stored, or the default value if none was.
  reg().disp[wbcDev].wbc = *attr;
  return MI_SUCCESS;
}

MI_S32 MI_DISP_GetWBCAttr(MI_U32 wbcDev, MI_DISP_WBC_Attr_t* attr) {
  SIM_ENTER(true, "%u", wbcDev);
  if (wbcDev >= kDispDevs) return kDispErr(MI_ERR_INVALID_DEVID);
  if (attr == nullptr) return kDispErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> g(reg().mu);
  *attr = reg().disp[wbcDev].wbc;
  return MI_SUCCESS;
}

MI_S32 MI_DISP_EnableWBC(MI_U32 wbcDev) {
  SIM_ENTER(true, "%u", wbcDev);
  if (wbcDev >= kDispDevs) return kDispErr(MI_ERR_INVALID_DEVID);
  std::lock_guard<std::mutex> g(reg().mu);
  // The WBC enable flag is independent of whether WBC attributes were ever set.
  reg().disp[wbcDev].wbc_enabled = true;
  return MI_SUCCESS;
}

MI_S32 MI_DISP_DisableWBC(MI_U32 wbcDev) {
  SIM_ENTER(true, "%u", wbcDev);
  if (wbcDev >= kDispDevs) return kDispErr(MI_ERR_INVALID_DEVID);
  std::lock_guard<std::mutex> g(reg().mu);
  reg().disp[wbcDev].wbc_enabled = false;
  return MI_SUCCESS;
}

// ---- HDMI and panel ---------------------------------------------------------------------

MI_S32 MI_HDMI_Init(const MI_HDMI_InitParam_t* param) {
  SIM_ENTER(true, "%s", "");
  if (param == nullptr) return kHdmiErr(MI_ERR_NULL_PTR);
  // The callback and its argument are copied under the lock, and the callback runs after the lock
  // is released. std::mutex isn't recursive, so a callback that called back into these functions
  // while the lock was held would deadlock.
  MI_HDMI_EventCallBack cb;
  void* arg;
  {
    std::lock_guard<std::mutex> g(reg().mu);
    // A second Init fails with EXIST until DeInit. The stored parameters keep the callback of the
    // first Init.
    if (reg().hdmi_init) return kHdmiErr(MI_ERR_EXIST);
    reg().hdmi_init = true;
    reg().hdmi_param = *param;
    cb = param->pfnHdmiEventCallback;
    arg = param->pCallBackArgs;
  }
  // No monitor on the simulated board.
  if (cb != nullptr) cb(0, E_MI_HDMI_EVENT_NO_PLUG, nullptr, arg);
  return MI_SUCCESS;
}

MI_S32 MI_HDMI_DeInit() {
  SIM_ENTER(true, "%s", "");
  std::lock_guard<std::mutex> g(reg().mu);
  if (!reg().hdmi_init) return kHdmiErr(MI_ERR_NOT_PERM);
  // DeInit also clears open and started, so after a new Init the device must be opened and started
  // again.
  reg().hdmi_init = reg().hdmi_open = reg().hdmi_started = false;
  return MI_SUCCESS;
}

MI_S32 MI_HDMI_Open(MI_U32 hdmi) {
  // The hdmi id is only traced. All HDMI calls share one state in the registry.
  SIM_ENTER(true, "%u", hdmi);
  std::lock_guard<std::mutex> g(reg().mu);
  if (!reg().hdmi_init) return kHdmiErr(MI_ERR_NOT_PERM);
  reg().hdmi_open = true;
  return MI_SUCCESS;
}

MI_S32 MI_HDMI_Close(MI_U32 hdmi) {
  SIM_ENTER(true, "%u", hdmi);
  std::lock_guard<std::mutex> g(reg().mu);
  // Close works in any state, even before Init, and always leaves the device stopped.
  reg().hdmi_open = reg().hdmi_started = false;
  return MI_SUCCESS;
}

MI_S32 MI_HDMI_SetAttr(MI_U32 hdmi, const MI_HDMI_Attr_t* attr) {
  SIM_ENTER(true, "%u", hdmi);
  if (attr == nullptr) return kHdmiErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> g(reg().mu);
  // Setting attributes and starting both require an open device, which in turn requires Init.
  if (!reg().hdmi_open) return kHdmiErr(MI_ERR_NOT_PERM);
  reg().hdmi_attr = *attr;
  return MI_SUCCESS;
}

MI_S32 MI_HDMI_Start(MI_U32 hdmi) {
  SIM_ENTER(true, "%u", hdmi);
  std::lock_guard<std::mutex> g(reg().mu);
  if (!reg().hdmi_open) return kHdmiErr(MI_ERR_NOT_PERM);
  reg().hdmi_started = true;
  return MI_SUCCESS;
}

MI_S32 MI_HDMI_Stop(MI_U32 hdmi) {
  SIM_ENTER(true, "%u", hdmi);
  std::lock_guard<std::mutex> g(reg().mu);
  reg().hdmi_started = false;
  return MI_SUCCESS;
}

MI_S32 MI_PANEL_Init(MI_U32 linkType) {
  // linkType is only traced. The panel's whole state is the single init flag.
  SIM_ENTER(true, "%u", linkType);
  std::lock_guard<std::mutex> g(reg().mu);
  if (reg().panel_init) return kPanelErr(MI_ERR_EXIST);
  reg().panel_init = true;
  return MI_SUCCESS;
}

MI_S32 MI_PANEL_DeInit() {
  SIM_ENTER(true, "%s", "");
  std::lock_guard<std::mutex> g(reg().mu);
  if (!reg().panel_init) return kPanelErr(MI_ERR_NOT_PERM);
  reg().panel_init = false;
  return MI_SUCCESS;
}
