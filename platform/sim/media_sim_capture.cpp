// Simulated sensors, video input, image signal processor and scaler: object
// bookkeeping with the documented order rules. Pictures are produced by the
// camera threads (media_sim_camera.cpp), which walk what is set up here.
#include <cstdio>
#include <cstring>

#include "media_capture.h"
#include "media_sim_state.h"

using namespace mi_sim;

namespace {

// Each helper builds a module-tagged error code by passing its module id and the reason code to
// MI_ERR_CODE, so callers in this file only name the reason.
constexpr MI_S32 kSnrErr(MI_U32 why) {
  return MI_ERR_CODE(MI_MODULE_SNR, why);
}
constexpr MI_S32 kVifErr(MI_U32 why) {
  return MI_ERR_CODE(MI_MODULE_VIF, why);
}
constexpr MI_S32 kIspErr(MI_U32 why) {
  return MI_ERR_CODE(MI_MODULE_ISP, why);
}
constexpr MI_S32 kSclErr(MI_U32 why) {
  return MI_ERR_CODE(MI_MODULE_SCL, why);
}

// One sensor mode: picture width, height and the highest frame rate that mode allows.
struct ResRow {
  MI_U16 w, h;
  MI_U32 max_fps;
};

// The sim sensor's modes; index 3 is HD and index 10 FULL HD. Pictures flow
// at the mode's rate, and each binding passes on dst out of every src of them
// (25 -> 15 into the encoders): 15 a second in HD, 9 in FULL HD, which keeps
// the simulated board light.
constexpr ResRow kRes[] = {{640, 360, 25},   {640, 480, 25},   {960, 540, 25},   {1280, 720, 25},
                           {1280, 960, 25},  {1280, 1024, 25}, {1440, 900, 25},  {1600, 900, 20},
                           {1600, 1200, 15}, {1680, 1050, 15}, {1920, 1080, 15}, {2560, 1440, 10}};
// The row count comes from the table itself, so adding or removing a mode moves the bounds checked
// by sensor_res, MI_SNR_QueryResCount, MI_SNR_GetRes and MI_SNR_SetRes together.
constexpr int kResRows = sizeof kRes / sizeof kRes[0];

// Size of the sensor picture that reaches input (mod, dev, chn) through the
// bindings, or 0x0 when nothing feeds it.
MI_SYS_WindowSize_t source_size_locked(MI_U32 mod, MI_U32 dev, MI_U32 chn) {
  // Callers must already hold reg().mu, since this reads bindings and unit state without locking.
  // The walk goes upstream one binding per pass, from the asked input toward the sensor.
  Registry& r = reg();
  // The walk stops after 8 hops, so a chain of bindings that loops back on itself ends with 0x0
  // rather than spinning.
  for (int depth = 0; depth < 8; ++depth) {
    // If several bindings target the same input, the last one in the list wins, because the inner
    // loop keeps overwriting b.
    const Binding* b = nullptr;
    for (const Binding& x : r.bindings)
      if (x.dst.eModId == mod && x.dst.u32DevId == dev && x.dst.u32ChnId == chn) b = &x;
    if (b == nullptr) return {0, 0};
    // A video input source ends the walk. Its output port's destination size is used when both
    // sides are set; otherwise the sensor mode on the group's pad decides.
    if (b->src.eModId == MI_MODULE_VIF) {
      if (b->src.u32DevId >= kVifDevs) return {0, 0};
      const Registry::VifDev& vd = r.vif_dev[b->src.u32DevId];
      // The port id is masked to 0 or 1, matching the two output ports MI_VIF_SetOutputPortAttr
      // accepts.
      const auto& port = vd.port[b->src.u32PortId & 1];
      if (port.attr.stDestSize.u16Width != 0 && port.attr.stDestSize.u16Height != 0)
        return port.attr.stDestSize;
      // Devices are grouped four to a group, so device 5 reads group 1's sensor pad.
      MI_U32 pad = r.vif_group[b->src.u32DevId / 4].attr.u32SensorPad;
      if (pad >= kPads) return {0, 0};
      // A sensor with no mode chosen (res < 0) is treated as mode 0, so an unconfigured pad still
      // yields 640x360 instead of 0x0.
      MI_SNR_Res_t res = sensor_res(r.sensor[pad].res < 0 ? 0 : r.sensor[pad].res);
      return res.stOutputSize;
    }
    // An ISP source whose output port crop is fully set gives that crop's size. If the crop has a
    // zero side, the loop goes on to whatever feeds that ISP channel. The port index wraps modulo
    // 3, the ISP's port count.
    if (b->src.eModId == MI_MODULE_ISP && b->src.u32DevId < kIspDevs && b->src.u32ChnId < kChns) {
      const auto& p =
          r.isp[b->src.u32DevId].chn[b->src.u32ChnId].port[b->src.u32PortId % 3].param.stCropRect;
      if (p.u16Width != 0 && p.u16Height != 0) return {p.u16Width, p.u16Height};
    } else if (b->src.eModId == MI_MODULE_SCL && b->src.u32DevId < kSclDevs &&
               b->src.u32ChnId < kChns) {
      // A scaler port gives its output size when both sides are set; a zero side sends the walk
      // further upstream. The port index wraps modulo 6.
      const auto& p = r.scl[b->src.u32DevId]
                          .chn[b->src.u32ChnId]
                          .port[b->src.u32PortId % 6]
                          .param.stSCLOutputSize;
      if (p.u16Width != 0 && p.u16Height != 0) return p;
    } else if (b->src.eModId != MI_MODULE_ISP && b->src.eModId != MI_MODULE_SCL) {
      return {0, 0};
    }
    // Step upstream by making the source the new destination to look up. For example, scaler 0/0
    // fed by ISP 0/0 with a 0x0 crop, fed in turn by video input device 0 whose port has no size,
    // on a sensor at mode 3, resolves to 1280x720.
    mod = b->src.eModId;
    dev = b->src.u32DevId;
    chn = b->src.u32ChnId;
  }
  return {0, 0};
}

}  // namespace

MI_SNR_Res_t mi_sim::sensor_res(int index) {
  // Value-initialised, so an index outside the table returns all-zero sizes, zero rates and an
  // empty description.
  MI_SNR_Res_t res{};
  if (index < 0 || index >= kResRows) return res;
  const ResRow& row = kRes[index];
  // Every mode crops the full sensor frame from the origin and outputs it unscaled; index 3 gives
  // crop {0,0,1280,720} and output 1280x720.
  res.stCropRect = {0, 0, row.w, row.h};
  res.stOutputSize = {row.w, row.h};
  res.u32MaxFps = row.max_fps;
  // The minimum rate is 5 for every mode, whatever the maximum.
  res.u32MinFps = 5;
  // snprintf truncates to the struct's buffer, so index 3 gives "1280x720@25fps" and a long
  // description cannot overrun.
  std::snprintf(res.strResDesc, sizeof res.strResDesc, "%ux%u@%ufps", row.w, row.h, row.max_fps);
  return res;
}

// ---- sensors ------------------------------------------------------------------

MI_S32 MI_SNR_SetPlaneMode(MI_U32 pad, MI_BOOL enable) {
  // SIM_ENTER opens each entry point here, taking a printf-style format and the arguments.
  SIM_ENTER(true, "%u %u", pad, enable);
  if (pad >= kPads) return kSnrErr(MI_ERR_INVALID_DEVID);
  std::lock_guard<std::mutex> g(reg().mu);
  // Plane mode can only change while the sensor is stopped.
  if (reg().sensor[pad].enabled) return kSnrErr(MI_ERR_NOT_PERM);
  reg().sensor[pad].plane_mode = enable != 0;
  return MI_SUCCESS;
}

MI_S32 MI_SNR_QueryResCount(MI_U32 pad, MI_U32* count) {
  SIM_ENTER(true, "%u", pad);
  if (pad >= kPads) return kSnrErr(MI_ERR_INVALID_DEVID);
  if (count == nullptr) return kSnrErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> g(reg().mu);
  // The per-sensor count is clamped to the table size, so callers never get an index that
  // sensor_res would turn into a zero mode.
  MI_U32 n = reg().sensor[pad].res_count;
  *count = n > static_cast<MI_U32>(kResRows) ? kResRows : n;
  return MI_SUCCESS;
}

MI_S32 MI_SNR_GetRes(MI_U32 pad, MI_U8 index, MI_SNR_Res_t* res) {
  SIM_ENTER(true, "%u %u", pad, index);
  if (pad >= kPads) return kSnrErr(MI_ERR_INVALID_DEVID);
  if (res == nullptr) return kSnrErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> g(reg().mu);
  // The index must be valid for this sensor and for the table; both checks run under the lock
  // because res_count lives in the registry.
  if (index >= reg().sensor[pad].res_count || index >= kResRows)
    return kSnrErr(MI_ERR_ILLEGAL_PARAM);
  *res = sensor_res(index);
  return MI_SUCCESS;
}

MI_S32 MI_SNR_SetRes(MI_U32 pad, MI_U8 index) {
  SIM_ENTER(true, "%u %u", pad, index);
  if (pad >= kPads) return kSnrErr(MI_ERR_INVALID_DEVID);
  std::lock_guard<std::mutex> g(reg().mu);
  // The range check comes before the enabled check, so a bad index reports ILLEGAL_PARAM even on a
  // running sensor.
  if (index >= reg().sensor[pad].res_count || index >= kResRows)
    return kSnrErr(MI_ERR_ILLEGAL_PARAM);
  // The mode is locked while the sensor runs; disable first to switch modes.
  if (reg().sensor[pad].enabled) return kSnrErr(MI_ERR_NOT_PERM);
  reg().sensor[pad].res = index;
  return MI_SUCCESS;
}

MI_S32 MI_SNR_Enable(MI_U32 pad) {
  SIM_ENTER(true, "%u", pad);
  if (pad >= kPads) return kSnrErr(MI_ERR_INVALID_DEVID);
  {
    std::lock_guard<std::mutex> g(reg().mu);
    Registry::Sensor& s = reg().sensor[pad];
    // A mode must be chosen with MI_SNR_SetRes before enabling; a negative res means none was set.
    if (s.res < 0) return kSnrErr(MI_ERR_NOT_CONFIG);
    // Enabling twice succeeds without starting the camera a second time.
    if (s.enabled) return MI_SUCCESS;
    s.enabled = true;
  }
  // The scoped block has released reg().mu by now, so camera_start runs without the registry lock
  // held.
  camera_start(static_cast<int>(pad));
  return MI_SUCCESS;
}

MI_S32 MI_SNR_Disable(MI_U32 pad) {
  SIM_ENTER(true, "%u", pad);
  if (pad >= kPads) return kSnrErr(MI_ERR_INVALID_DEVID);
  // The camera is stopped first, outside the lock, and only then is the sensor marked disabled.
  // Disabling a sensor that was never enabled still returns success.
  camera_stop(static_cast<int>(pad));
  std::lock_guard<std::mutex> g(reg().mu);
  reg().sensor[pad].enabled = false;
  return MI_SUCCESS;
}

MI_S32 MI_SNR_GetPadInfo(MI_U32 pad, MI_SNR_PADInfo_t* info) {
  SIM_ENTER(true, "%u", pad);
  if (pad >= kPads) return kSnrErr(MI_ERR_INVALID_DEVID);
  if (info == nullptr) return kSnrErr(MI_ERR_NULL_PTR);
  *info = MI_SNR_PADInfo_t{E_MI_SNR_MODE_BT656, E_MI_SNR_CLK_EDGE_DOUBLE, 1};
  return MI_SUCCESS;
}

MI_S32 MI_SNR_GetPlaneInfo(MI_U32 pad, MI_U32 plane, MI_SNR_PlaneInfo_t* info) {
  SIM_ENTER(true, "%u %u", pad, plane);
  if (pad >= kPads) return kSnrErr(MI_ERR_INVALID_DEVID);
  if (info == nullptr) return kSnrErr(MI_ERR_NULL_PTR);
  // Only plane 0 exists.
  if (plane != 0) return kSnrErr(MI_ERR_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> g(reg().mu);
  int res = reg().sensor[pad].res;
  if (res < 0) return kSnrErr(MI_ERR_NOT_CONFIG);
  MI_SNR_Res_t r = sensor_res(res);
  *info = MI_SNR_PlaneInfo_t{plane, r.stCropRect, MI_SNR_BAYER_NONE, 0,
                             E_MI_SYS_PIXEL_FRAME_YUV422_YUYV};
  return MI_SUCCESS;
}

// ---- video input -----------------------------------------------------------------

MI_S32 MI_VIF_CreateDevGroup(MI_U32 group, const MI_VIF_GroupAttr_t* attr) {
  SIM_ENTER(true, "%u", group);
  if (group >= kVifGroups) return kVifErr(MI_ERR_INVALID_DEVID);
  if (attr == nullptr) return kVifErr(MI_ERR_NULL_PTR);
  // The sensor pad is checked here because source_size_locked later uses it to index the sensors.
  if (attr->u32SensorPad >= kPads) return kVifErr(MI_ERR_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> g(reg().mu);
  Registry::VifGroup& gr = reg().vif_group[group];
  // Creating a group twice is an error; destroy it first.
  if (gr.created) return kVifErr(MI_ERR_EXIST);
  gr.created = true;
  gr.attr = *attr;
  return MI_SUCCESS;
}

MI_S32 MI_VIF_DestroyDevGroup(MI_U32 group) {
  SIM_ENTER(true, "%u", group);
  if (group >= kVifGroups) return kVifErr(MI_ERR_INVALID_DEVID);
  std::lock_guard<std::mutex> g(reg().mu);
  Registry& r = reg();
  if (!r.vif_group[group].created) return kVifErr(MI_ERR_UNEXIST);
  // A group with any of its four devices enabled cannot be destroyed.
  for (int d = 0; d < 4; ++d)
    if (r.vif_dev[group * 4 + d].enabled) return kVifErr(MI_ERR_BUSY);
  r.vif_group[group] = Registry::VifGroup{};
  // Destroying a group also resets its four devices, so their attributes and port settings must be
  // set again after re-creation.
  for (int d = 0; d < 4; ++d) r.vif_dev[group * 4 + d] = Registry::VifDev{};
  return MI_SUCCESS;
}

MI_S32 MI_VIF_SetDevAttr(MI_U32 dev, const MI_VIF_DevAttr_t* attr) {
  SIM_ENTER(true, "%u", dev);
  if (dev >= kVifDevs) return kVifErr(MI_ERR_INVALID_DEVID);
  if (attr == nullptr) return kVifErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> g(reg().mu);
  // Device attributes need the owning group (dev / 4) to exist.
  if (!reg().vif_group[dev / 4].created) return kVifErr(MI_ERR_UNEXIST);
  reg().vif_dev[dev].attr = *attr;
  reg().vif_dev[dev].attr_set = true;
  return MI_SUCCESS;
}

MI_S32 MI_VIF_EnableDev(MI_U32 dev) {
  SIM_ENTER(true, "%u", dev);
  if (dev >= kVifDevs) return kVifErr(MI_ERR_INVALID_DEVID);
  std::lock_guard<std::mutex> g(reg().mu);
  // A device can only be enabled after MI_VIF_SetDevAttr.
  if (!reg().vif_dev[dev].attr_set) return kVifErr(MI_ERR_NOT_CONFIG);
  reg().vif_dev[dev].enabled = true;
  // notify_all on `changed` wakes any threads waiting on the registry so they can re-read what is
  // now active. The other enable and start calls below do the same.
  reg().changed.notify_all();
  return MI_SUCCESS;
}

MI_S32 MI_VIF_DisableDev(MI_U32 dev) {
  SIM_ENTER(true, "%u", dev);
  if (dev >= kVifDevs) return kVifErr(MI_ERR_INVALID_DEVID);
  std::lock_guard<std::mutex> g(reg().mu);
  // Disabling needs no prior configuration and always succeeds for a valid id.
  reg().vif_dev[dev].enabled = false;
  return MI_SUCCESS;
}

MI_S32 MI_VIF_SetOutputPortAttr(MI_U32 dev, MI_U32 port, const MI_VIF_OutputPortAttr_t* attr) {
  SIM_ENTER(true, "%u %u", dev, port);
  if (dev >= kVifDevs) return kVifErr(MI_ERR_INVALID_DEVID);
  if (port >= 2) return kVifErr(MI_ERR_INVALID_CHNID);
  if (attr == nullptr) return kVifErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> g(reg().mu);
  // Port settings need the device's attributes first.
  if (!reg().vif_dev[dev].attr_set) return kVifErr(MI_ERR_NOT_CONFIG);
  // A zero destination width or height here makes source_size_locked fall back to the sensor mode
  // size.
  reg().vif_dev[dev].port[port].attr = *attr;
  reg().vif_dev[dev].port[port].attr_set = true;
  return MI_SUCCESS;
}

MI_S32 MI_VIF_EnableOutputPort(MI_U32 dev, MI_U32 port) {
  SIM_ENTER(true, "%u %u", dev, port);
  if (dev >= kVifDevs) return kVifErr(MI_ERR_INVALID_DEVID);
  if (port >= 2) return kVifErr(MI_ERR_INVALID_CHNID);
  std::lock_guard<std::mutex> g(reg().mu);
  // A port can only be enabled after MI_VIF_SetOutputPortAttr.
  if (!reg().vif_dev[dev].port[port].attr_set) return kVifErr(MI_ERR_NOT_CONFIG);
  reg().vif_dev[dev].port[port].enabled = true;
  reg().changed.notify_all();
  return MI_SUCCESS;
}

MI_S32 MI_VIF_DisableOutputPort(MI_U32 dev, MI_U32 port) {
  SIM_ENTER(true, "%u %u", dev, port);
  if (dev >= kVifDevs) return kVifErr(MI_ERR_INVALID_DEVID);
  if (port >= 2) return kVifErr(MI_ERR_INVALID_CHNID);
  std::lock_guard<std::mutex> g(reg().mu);
  reg().vif_dev[dev].port[port].enabled = false;
  return MI_SUCCESS;
}

// ---- image signal processor ---------------------------------------------------------

namespace {

// The channel, or null with `err` set.
Registry::IspChn* isp_chn_locked(MI_U32 dev, MI_U32 chn, MI_S32& err) {
  if (dev >= kIspDevs) {
    err = kIspErr(MI_ERR_INVALID_DEVID);
    return nullptr;
  }
  if (chn >= kChns) {
    err = kIspErr(MI_ERR_INVALID_CHNID);
    return nullptr;
  }
  Registry::IspChn& c = reg().isp[dev].chn[chn];
  if (!c.created) {
    err = kIspErr(MI_ERR_UNEXIST);
    return nullptr;
  }
  return &c;
}

// Same lookup for scaler channels, with the same check order and locking rule.
Registry::SclChn* scl_chn_locked(MI_U32 dev, MI_U32 chn, MI_S32& err) {
  if (dev >= kSclDevs) {
    err = kSclErr(MI_ERR_INVALID_DEVID);
    return nullptr;
  }
  if (chn >= kChns) {
    err = kSclErr(MI_ERR_INVALID_CHNID);
    return nullptr;
  }
  Registry::SclChn& c = reg().scl[dev].chn[chn];
  if (!c.created) {
    err = kSclErr(MI_ERR_UNEXIST);
    return nullptr;
  }
  return &c;
}

}  // namespace

MI_S32 MI_ISP_CreateDevice(MI_U32 dev, const MI_ISP_DevAttr_t* attr) {
  SIM_ENTER(true, "%u", dev);
  if (dev >= kIspDevs) return kIspErr(MI_ERR_INVALID_DEVID);
  if (attr == nullptr) return kIspErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> g(reg().mu);
  // The attributes are only checked for null, not stored.
  if (reg().isp[dev].created) return kIspErr(MI_ERR_EXIST);
  reg().isp[dev].created = true;
  return MI_SUCCESS;
}

MI_S32 MI_ISP_DestroyDevice(MI_U32 dev) {
  SIM_ENTER(true, "%u", dev);
  if (dev >= kIspDevs) return kIspErr(MI_ERR_INVALID_DEVID);
  std::lock_guard<std::mutex> g(reg().mu);
  if (!reg().isp[dev].created) return kIspErr(MI_ERR_UNEXIST);
  // A device with any created channel is BUSY; destroy its channels first.
  for (const auto& c : reg().isp[dev].chn)
    if (c.created) return kIspErr(MI_ERR_BUSY);
  reg().isp[dev] = Registry::IspDev{};
  return MI_SUCCESS;
}

MI_S32 MI_ISP_CreateChannel(MI_U32 dev, MI_U32 chn, const MI_ISP_ChannelAttr_t* attr) {
  SIM_ENTER(true, "%u %u", dev, chn);
  if (dev >= kIspDevs) return kIspErr(MI_ERR_INVALID_DEVID);
  if (chn >= kChns) return kIspErr(MI_ERR_INVALID_CHNID);
  if (attr == nullptr) return kIspErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> g(reg().mu);
  if (!reg().isp[dev].created) return kIspErr(MI_ERR_UNEXIST);
  Registry::IspChn& c = reg().isp[dev].chn[chn];
  if (c.created) return kIspErr(MI_ERR_EXIST);
  // The channel is reset before being marked created, so no port or parameter state survives from
  // an earlier channel in the same slot.
  c = Registry::IspChn{};
  c.created = true;
  c.attr = *attr;
  return MI_SUCCESS;
}

MI_S32 MI_ISP_DestroyChannel(MI_U32 dev, MI_U32 chn) {
  SIM_ENTER(true, "%u %u", dev, chn);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  Registry::IspChn* c = isp_chn_locked(dev, chn, err);
  if (c == nullptr) return err;
  // A started channel must be stopped before it can be destroyed.
  if (c->started) return kIspErr(MI_ERR_BUSY);
  *c = Registry::IspChn{};
  return MI_SUCCESS;
}

MI_S32 MI_ISP_SetInputPortCrop(MI_U32 dev, MI_U32 chn, const MI_SYS_WindowRect_t* crop) {
  SIM_ENTER(true, "%u %u", dev, chn);
  if (crop == nullptr) return kIspErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  Registry::IspChn* c = isp_chn_locked(dev, chn, err);
  if (c == nullptr) return err;
  // The crop is stored as given, with no check against the source size.
  c->crop = *crop;
  return MI_SUCCESS;
}

MI_S32 MI_ISP_SetChnParam(MI_U32 dev, MI_U32 chn, const MI_ISP_ChnParam_t* param) {
  SIM_ENTER(true, "%u %u", dev, chn);
  if (param == nullptr) return kIspErr(MI_ERR_NULL_PTR);
  // Rotations past 270 degrees are refused before the lock is taken.
  if (param->eRot > E_MI_SYS_ROTATE_270) return kIspErr(MI_ERR_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  Registry::IspChn* c = isp_chn_locked(dev, chn, err);
  if (c == nullptr) return err;
  c->param = *param;
  return MI_SUCCESS;
}

MI_S32 MI_ISP_GetChnParam(MI_U32 dev, MI_U32 chn, MI_ISP_ChnParam_t* param) {
  SIM_ENTER(true, "%u %u", dev, chn);
  if (param == nullptr) return kIspErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  Registry::IspChn* c = isp_chn_locked(dev, chn, err);
  if (c == nullptr) return err;
  *param = c->param;
  return MI_SUCCESS;
}

MI_S32 MI_ISP_StartChannel(MI_U32 dev, MI_U32 chn) {
  SIM_ENTER(true, "%u %u", dev, chn);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  Registry::IspChn* c = isp_chn_locked(dev, chn, err);
  if (c == nullptr) return err;
  // Starting does not require any output port to be configured.
  c->started = true;
  reg().changed.notify_all();
  return MI_SUCCESS;
}

MI_S32 MI_ISP_StopChannel(MI_U32 dev, MI_U32 chn) {
  SIM_ENTER(true, "%u %u", dev, chn);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  Registry::IspChn* c = isp_chn_locked(dev, chn, err);
  if (c == nullptr) return err;
  c->started = false;
  return MI_SUCCESS;
}

MI_S32 MI_ISP_SetOutputPortParam(MI_U32 dev, MI_U32 chn, MI_U32 port,
                                 const MI_ISP_OutPortParam_t* param) {
  SIM_ENTER(true, "%u %u %u", dev, chn, port);
  if (param == nullptr) return kIspErr(MI_ERR_NULL_PTR);
  // The ISP has three output ports, 0 to 2.
  if (port >= 3) return kIspErr(MI_ERR_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  Registry::IspChn* c = isp_chn_locked(dev, chn, err);
  if (c == nullptr) return err;
  c->port[port].param = *param;
  // The set flag is what MI_ISP_GetOutputPortParam and MI_ISP_EnableOutputPort require.
  c->port[port].set = true;
  return MI_SUCCESS;
}

MI_S32 MI_ISP_GetOutputPortParam(MI_U32 dev, MI_U32 chn, MI_U32 port,
                                 MI_ISP_OutPortParam_t* param) {
  SIM_ENTER(true, "%u %u %u", dev, chn, port);
  if (param == nullptr) return kIspErr(MI_ERR_NULL_PTR);
  if (port >= 3) return kIspErr(MI_ERR_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  Registry::IspChn* c = isp_chn_locked(dev, chn, err);
  if (c == nullptr) return err;
  if (!c->port[port].set) return kIspErr(MI_ERR_NOT_CONFIG);
  *param = c->port[port].param;
  // Only the returned copy is filled in; the stored parameter keeps its zero crop, so it keeps
  // following the source. For example, an ISP fed by a 1280x720 sensor mode reports
  // {0,0,1280,720}.
  if (param->stCropRect.u16Width == 0 || param->stCropRect.u16Height == 0) {
    // This asks for the size reaching this ISP channel's input, found by looking up the binding
    // whose destination is this channel.
    MI_SYS_WindowSize_t in = source_size_locked(MI_MODULE_ISP, dev, chn);
    param->stCropRect = {0, 0, in.u16Width, in.u16Height};
  }
  return MI_SUCCESS;
}

MI_S32 MI_ISP_EnableOutputPort(MI_U32 dev, MI_U32 chn, MI_U32 port) {
  SIM_ENTER(true, "%u %u %u", dev, chn, port);
  if (port >= 3) return kIspErr(MI_ERR_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  Registry::IspChn* c = isp_chn_locked(dev, chn, err);
  if (c == nullptr) return err;
  // A port must be configured before it can be enabled.
  if (!c->port[port].set) return kIspErr(MI_ERR_NOT_CONFIG);
  c->port[port].enabled = true;
  reg().changed.notify_all();
  return MI_SUCCESS;
}

MI_S32 MI_ISP_DisableOutputPort(MI_U32 dev, MI_U32 chn, MI_U32 port) {
  SIM_ENTER(true, "%u %u %u", dev, chn, port);
  if (port >= 3) return kIspErr(MI_ERR_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  Registry::IspChn* c = isp_chn_locked(dev, chn, err);
  if (c == nullptr) return err;
  // Disabling needs only an existing channel; the port need not have been configured.
  c->port[port].enabled = false;
  return MI_SUCCESS;
}

// ---- scaler ----------------------------------------------------------------------------

MI_S32 MI_SCL_CreateDevice(MI_U32 dev, const MI_SCL_DevAttr_t* attr) {
  SIM_ENTER(true, "%u", dev);
  if (dev >= kSclDevs) return kSclErr(MI_ERR_INVALID_DEVID);
  if (attr == nullptr) return kSclErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> g(reg().mu);
  if (reg().scl[dev].created) return kSclErr(MI_ERR_EXIST);
  reg().scl[dev].created = true;
  // Only the output port mask from the attributes is kept.
  reg().scl[dev].mask = attr->u32NeedUseHWOutPortMask;
  return MI_SUCCESS;
}

MI_S32 MI_SCL_DestroyDevice(MI_U32 dev) {
  SIM_ENTER(true, "%u", dev);
  if (dev >= kSclDevs) return kSclErr(MI_ERR_INVALID_DEVID);
  std::lock_guard<std::mutex> g(reg().mu);
  if (!reg().scl[dev].created) return kSclErr(MI_ERR_UNEXIST);
  // A device with any created channel is BUSY, as for the ISP.
  for (const auto& c : reg().scl[dev].chn)
    if (c.created) return kSclErr(MI_ERR_BUSY);
  reg().scl[dev] = Registry::SclDev{};
  return MI_SUCCESS;
}

MI_S32 MI_SCL_CreateChannel(MI_U32 dev, MI_U32 chn, const MI_SCL_ChannelAttr_t* attr) {
  SIM_ENTER(true, "%u %u", dev, chn);
  if (dev >= kSclDevs) return kSclErr(MI_ERR_INVALID_DEVID);
  if (chn >= kChns) return kSclErr(MI_ERR_INVALID_CHNID);
  if (attr == nullptr) return kSclErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> g(reg().mu);
  if (!reg().scl[dev].created) return kSclErr(MI_ERR_UNEXIST);
  Registry::SclChn& c = reg().scl[dev].chn[chn];
  if (c.created) return kSclErr(MI_ERR_EXIST);
  // The channel attributes are only null-checked; the slot is reset so earlier port state is gone.
  c = Registry::SclChn{};
  c.created = true;
  return MI_SUCCESS;
}

MI_S32 MI_SCL_DestroyChannel(MI_U32 dev, MI_U32 chn) {
  SIM_ENTER(true, "%u %u", dev, chn);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  Registry::SclChn* c = scl_chn_locked(dev, chn, err);
  if (c == nullptr) return err;
  // A started channel must be stopped first.
  if (c->started) return kSclErr(MI_ERR_BUSY);
  *c = Registry::SclChn{};
  return MI_SUCCESS;
}

MI_S32 MI_SCL_SetInputPortCrop(MI_U32 dev, MI_U32 chn, const MI_SYS_WindowRect_t* crop) {
  SIM_ENTER(true, "%u %u", dev, chn);
  if (crop == nullptr) return kSclErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  Registry::SclChn* c = scl_chn_locked(dev, chn, err);
  if (c == nullptr) return err;
  // The crop is stored without range checks.
  c->crop = *crop;
  return MI_SUCCESS;
}

MI_S32 MI_SCL_SetChnParam(MI_U32 dev, MI_U32 chn, const MI_SCL_ChnParam_t* param) {
  SIM_ENTER(true, "%u %u", dev, chn);
  if (param == nullptr) return kSclErr(MI_ERR_NULL_PTR);
  // Rotations past 270 degrees are refused before locking.
  if (param->eRot > E_MI_SYS_ROTATE_270) return kSclErr(MI_ERR_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  Registry::SclChn* c = scl_chn_locked(dev, chn, err);
  if (c == nullptr) return err;
  c->param = *param;
  return MI_SUCCESS;
}

MI_S32 MI_SCL_GetChnParam(MI_U32 dev, MI_U32 chn, MI_SCL_ChnParam_t* param) {
  SIM_ENTER(true, "%u %u", dev, chn);
  if (param == nullptr) return kSclErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  Registry::SclChn* c = scl_chn_locked(dev, chn, err);
  if (c == nullptr) return err;
  *param = c->param;
  return MI_SUCCESS;
}

MI_S32 MI_SCL_StartChannel(MI_U32 dev, MI_U32 chn) {
  SIM_ENTER(true, "%u %u", dev, chn);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  Registry::SclChn* c = scl_chn_locked(dev, chn, err);
  if (c == nullptr) return err;
  // Starting does not check port configuration.
  c->started = true;
  reg().changed.notify_all();
  return MI_SUCCESS;
}

MI_S32 MI_SCL_StopChannel(MI_U32 dev, MI_U32 chn) {
  SIM_ENTER(true, "%u %u", dev, chn);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  Registry::SclChn* c = scl_chn_locked(dev, chn, err);
  if (c == nullptr) return err;
  c->started = false;
  return MI_SUCCESS;
}

MI_S32 MI_SCL_SetOutputPortParam(MI_U32 dev, MI_U32 chn, MI_U32 port,
                                 const MI_SCL_OutPortParam_t* param) {
  SIM_ENTER(true, "%u %u %u", dev, chn, port);
  if (param == nullptr) return kSclErr(MI_ERR_NULL_PTR);
  // The scaler has six output ports, 0 to 5.
  if (port >= 6) return kSclErr(MI_ERR_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  Registry::SclChn* c = scl_chn_locked(dev, chn, err);
  if (c == nullptr) return err;
  c->port[port].param = *param;
  c->port[port].set = true;
  return MI_SUCCESS;
}

MI_S32 MI_SCL_GetOutputPortParam(MI_U32 dev, MI_U32 chn, MI_U32 port,
                                 MI_SCL_OutPortParam_t* param) {
  SIM_ENTER(true, "%u %u %u", dev, chn, port);
  if (param == nullptr) return kSclErr(MI_ERR_NULL_PTR);
  if (port >= 6) return kSclErr(MI_ERR_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  Registry::SclChn* c = scl_chn_locked(dev, chn, err);
  if (c == nullptr) return err;
  if (!c->port[port].set) return kSclErr(MI_ERR_NOT_CONFIG);
  *param = c->port[port].param;
  // A zero output size is reported as the size reaching this scaler's input, while the stored
  // value stays zero. For example, scaler 0/0 fed by a 0x0 ISP port on a 1920x1080 sensor mode
  // reports 1920x1080.
  if (param->stSCLOutputSize.u16Width == 0 || param->stSCLOutputSize.u16Height == 0)
    param->stSCLOutputSize = source_size_locked(MI_MODULE_SCL, dev, chn);
  return MI_SUCCESS;
}

MI_S32 MI_SCL_EnableOutputPort(MI_U32 dev, MI_U32 chn, MI_U32 port) {
  SIM_ENTER(true, "%u %u %u", dev, chn, port);
  if (port >= 6) return kSclErr(MI_ERR_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  Registry::SclChn* c = scl_chn_locked(dev, chn, err);
  if (c == nullptr) return err;
  // Only a port configured with MI_SCL_SetOutputPortParam can be enabled.
  if (!c->port[port].set) return kSclErr(MI_ERR_NOT_CONFIG);
  c->port[port].enabled = true;
  reg().changed.notify_all();
  return MI_SUCCESS;
}

MI_S32 MI_SCL_DisableOutputPort(MI_U32 dev, MI_U32 chn, MI_U32 port) {
  SIM_ENTER(true, "%u %u %u", dev, chn, port);
  if (port >= 6) return kSclErr(MI_ERR_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> g(reg().mu);
  MI_S32 err = 0;
  Registry::SclChn* c = scl_chn_locked(dev, chn, err);
  if (c == nullptr) return err;
  // Disabling needs only an existing channel and an in-range port.
  c->port[port].enabled = false;
  return MI_SUCCESS;
}
