// Simulated media platform: the registry, call trace, failure injection, the
// media system calls (init, time stamps, bindings, depths, media memory) and
// the test controls that are not about one module.
#include <iniparser.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "media_sim.h"
#include "media_sim_state.h"
#include "qor_root.h"

namespace mi_sim {
namespace {

// One failure rule for a function name: `code` is returned once `skip` matching calls have passed,
// and `times` counts the failures left, with -1 for no limit and 0 for a spent rule that enter
// passes over.
struct Failure {
  MI_S32 code;
  int skip;
  int times;
};

// Injection state shared by every media call. `mu` guards the failure map and the trace; `any` and
// `trace_on` are atomics read without it, so calls with nothing injected or traced never take the
// lock.
struct Injection {
  std::mutex mu;
  std::atomic<bool> any{false};
  std::multimap<std::string, Failure> failures;
  std::atomic<bool> trace_on{false};
  std::vector<std::string> trace;
  std::once_flag env_once;
};

Injection& inj() {
  static Injection* i = new Injection();  // never freed: threads may outlive main
  return *i;
}

// Finds the module whose call-name prefix starts `fn`, for the default error code of an
// environment failure. For example, "MI_VENC_StartRecvPic" gives MI_MODULE_VENC, and a name with
// no listed prefix falls back to MI_MODULE_SYS.
MI_U32 module_of(const std::string& fn) {
  static const std::pair<const char*, MI_U32> table[] = {
      {"MI_SYS_", MI_MODULE_SYS},   {"MI_SNR_", MI_MODULE_SNR},     {"MI_VIF_", MI_MODULE_VIF},
      {"MI_ISP_", MI_MODULE_ISP},   {"MI_SCL_", MI_MODULE_SCL},     {"MI_VENC_", MI_MODULE_VENC},
      {"MI_VDEC_", MI_MODULE_VDEC}, {"MI_JPD_", MI_MODULE_JPD},     {"MI_DISP_", MI_MODULE_DISP},
      {"MI_HDMI_", MI_MODULE_HDMI}, {"MI_PANEL_", MI_MODULE_PANEL}, {"MI_RGN_", MI_MODULE_RGN},
      {"MI_AO_", MI_MODULE_AO}};
  for (const auto& [prefix, mod] : table)
    if (fn.rfind(prefix, 0) == 0) return mod;
  return MI_MODULE_SYS;
}

// A negative skip counts as zero. Setting `any` makes enter lock and search the map from now on;
// only mi_sim_clear_failures clears it again.
void add_failure_locked(Injection& in, const std::string& fn, MI_S32 code, int skip, int times) {
  in.failures.emplace(fn, Failure{code, skip < 0 ? 0 : skip, times});
  in.any = true;
}

// QOR_SIM_FAIL="MI_Name[:code[:skip]],...".
void read_env_failures() {
  // An unset or empty variable adds no rule.
  const char* env = std::getenv("QOR_SIM_FAIL");
  if (env == nullptr || *env == '\0') return;
  Injection& in = inj();
  std::lock_guard<std::mutex> g(in.mu);
  std::string all(env);
  size_t pos = 0;
  // Items are split at commas. The `<=` lets the last item, which has no comma after it, be read:
  // when `end` reaches the size, `pos` becomes size + 1 and the loop stops. Empty items, as
  // between ",,", are skipped.
  while (pos <= all.size()) {
    size_t end = all.find(',', pos);
    if (end == std::string::npos) end = all.size();
    std::string item = all.substr(pos, end - pos);
    pos = end + 1;
    if (item.empty()) continue;
    std::string name = item, code_s, skip_s;
    // Splitting "MI_SYS_Init::2" gives name "MI_SYS_Init", an empty code and skip "2"; a plain
    // "MI_SYS_Init" keeps the whole item as the name.
    size_t c1 = item.find(':');
    if (c1 != std::string::npos) {
      name = item.substr(0, c1);
      size_t c2 = item.find(':', c1 + 1);
      code_s = item.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
      if (c2 != std::string::npos) skip_s = item.substr(c2 + 1);
    }
    // A missing code becomes the not-permitted error of the name's module. A given code is read by
    // strtoul with base 0, so a 0x hex form is accepted.
    MI_S32 code = code_s.empty() ? MI_ERR_CODE(module_of(name), MI_ERR_NOT_PERM)
                                 : static_cast<MI_S32>(std::strtoul(code_s.c_str(), nullptr, 0));
    int skip = skip_s.empty() ? 0 : std::atoi(skip_s.c_str());
    // Environment rules never run out (times -1).
    add_failure_locked(in, name, code, skip, -1);
  }
}

// The first call fixes the start of the media clock, and every later pts is measured from it.
struct timespec mono_start() {
  static struct timespec t0 = [] {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
  }();
  return t0;
}

}  // namespace

Registry& reg() {
  static Registry* r = new Registry();  // never freed: threads may outlive main
  return *r;
}

// The environment rules are loaded once, on the first call, so they are in place before any rule
// is checked.
MI_S32 enter(const char* fn, bool traced, const char* fmt, ...) {
  Injection& in = inj();
  std::call_once(in.env_once, read_env_failures);
  // The argument text is cut at 127 characters. An empty result leaves just the function name in
  // the trace line.
  if (traced && in.trace_on) {
    char args[128];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(args, sizeof args, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(in.mu);
    in.trace.push_back(args[0] != '\0' ? std::string(fn) + " " + args : std::string(fn));
  }
  // With no rule added since the last clear, the lock and map search are skipped.
  if (!in.any) return MI_SUCCESS;
  std::lock_guard<std::mutex> g(in.mu);
  // All rules for this name are tried in insertion order. A rule still skipping uses up one skip
  // and lets the next rule decide this call. For example, skip 2 with times 1 lets calls 1 and 2
  // through, fails call 3, and is then spent.
  auto range = in.failures.equal_range(fn);
  for (auto it = range.first; it != range.second; ++it) {
    Failure& f = it->second;
    if (f.times == 0) continue;
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    if (f.times > 0) --f.times;
    return f.code;
  }
  return MI_SUCCESS;
}

// The caller holds reg().mu. sys_users counts Init calls not yet matched by an Exit.
bool sys_ready_locked() {
  return reg().sys_users > 0;
}

// Returns microseconds since mono_start plus pts_base. For example, 1.5 s after the clock started,
// with a base of 0, this gives 1500000.
MI_U64 now_pts() {
  struct timespec t, t0 = mono_start();
  clock_gettime(CLOCK_MONOTONIC, &t);
  int64_t us = (t.tv_sec - t0.tv_sec) * 1000000LL + (t.tv_nsec - t0.tv_nsec) / 1000;
  return static_cast<MI_U64>(us) + reg().pts_base;
}

// Reads key "camera<pad>" of section [sim]; a file that cannot be loaded or a missing key gives
// "pattern". The value is copied into a std::string before the dictionary is freed, because
// iniparser_getstring returns a pointer into it.
std::string settings_camera_source(int pad) {
  std::string path = qor_path("/customer/Desktop/settings.ini");
  dictionary* d = iniparser_load(path.c_str());
  if (d == nullptr) return "pattern";
  char key[32];
  std::snprintf(key, sizeof key, "sim:camera%d", pad);
  std::string v = iniparser_getstring(d, key, "pattern");
  iniparser_freedict(d);
  return v;
}

}  // namespace mi_sim

using namespace mi_sim;

namespace {

// Builds the text key "module/device/channel/port" under which output-port depths are stored.
std::string port_key(const MI_SYS_ChnPort_t& p) {
  return std::to_string(p.eModId) + "/" + std::to_string(p.u32DevId) + "/" +
         std::to_string(p.u32ChnId) + "/" + std::to_string(p.u32PortId);
}

bool same_port(const MI_SYS_ChnPort_t& a, const MI_SYS_ChnPort_t& b) {
  return a.eModId == b.eModId && a.u32DevId == b.u32DevId && a.u32ChnId == b.u32ChnId &&
         a.u32PortId == b.u32PortId;
}

// Whether the object a binding names exists (device or channel created).
bool port_exists_locked(const MI_SYS_ChnPort_t& p) {
  // For VIF the group is device / 4, so device 5 belongs to group 1 and exists only once that
  // group is created. DISP and DISP_WBC are only range-checked, with no created flag. Modules not
  // listed, such as SNR or RGN, never count as existing.
  Registry& r = reg();
  switch (p.eModId) {
    case MI_MODULE_VIF:
      return p.u32DevId < kVifDevs && r.vif_group[p.u32DevId / 4].created && p.u32PortId < 2;
    case MI_MODULE_ISP:
      return p.u32DevId < kIspDevs && p.u32ChnId < kChns &&
             r.isp[p.u32DevId].chn[p.u32ChnId].created && p.u32PortId < 3;
    case MI_MODULE_SCL:
      return p.u32DevId < kSclDevs && p.u32ChnId < kChns &&
             r.scl[p.u32DevId].chn[p.u32ChnId].created && p.u32PortId < 6;
    case MI_MODULE_VENC:
      return p.u32DevId < kVencDevs && p.u32ChnId < kChns &&
             r.venc[p.u32DevId][p.u32ChnId] != nullptr;
    case MI_MODULE_VDEC:
      return p.u32ChnId < kChns && r.vdec[p.u32ChnId].created;
    case MI_MODULE_JPD:
      return p.u32ChnId < kChns && r.jpd[p.u32ChnId].created;
    case MI_MODULE_DISP:
      return p.u32DevId < 4 && p.u32ChnId <= 16;
    case MI_MODULE_DISP_WBC:
      return p.u32DevId < 4;
    default:
      return false;
  }
}

constexpr MI_S32 kSysErr(MI_U32 why) {
  return MI_ERR_CODE(MI_MODULE_SYS, why);
}

}  // namespace

// ---- MI_SYS ------------------------------------------------------------------

MI_S32 MI_SYS_Init(MI_U16 devId) {
  SIM_ENTER(true, "%u", devId);
  // Only device 0 is accepted.
  if (devId != 0) return kSysErr(MI_ERR_INVALID_DEVID);
  std::lock_guard<std::mutex> g(reg().mu);
  // Init calls nest: each adds a user and each Exit removes one, so the system stays ready until
  // the count returns to zero.
  ++reg().sys_users;
  return MI_SUCCESS;
}

MI_S32 MI_SYS_Exit(MI_U16 devId) {
  SIM_ENTER(true, "%u", devId);
  if (devId != 0) return kSysErr(MI_ERR_INVALID_DEVID);
  std::lock_guard<std::mutex> g(reg().mu);
  // An Exit without a matching Init is refused, so the count never goes below zero.
  if (reg().sys_users == 0) return kSysErr(MI_ERR_SYS_NOTREADY);
  --reg().sys_users;
  return MI_SUCCESS;
}

MI_S32 MI_SYS_GetVersion(MI_U16 devId, MI_SYS_Version_t* version) {
  SIM_ENTER(true, "%u", devId);
  if (version == nullptr) return kSysErr(MI_ERR_NULL_PTR);
  std::lock_guard<std::mutex> g(reg().mu);
  if (!sys_ready_locked()) return kSysErr(MI_ERR_SYS_NOTREADY);
  // The text is cut to fit u8Version.
  std::snprintf(version->u8Version, sizeof version->u8Version, "QOR simulated media platform 1.0");
  return MI_SUCCESS;
}

MI_S32 MI_SYS_GetCurPts(MI_U16 devId, MI_U64* pts) {
  SIM_ENTER(true, "%u", devId);
  if (pts == nullptr) return kSysErr(MI_ERR_NULL_PTR);
  *pts = now_pts();
  return MI_SUCCESS;
}

MI_S32 MI_SYS_InitPtsBase(MI_U16 devId, MI_U64 ptsBase) {
  SIM_ENTER(true, "%u", devId);
  std::lock_guard<std::mutex> g(reg().mu);
  // Replaces the base outright, so the next reading is the elapsed time since mono_start plus
  // ptsBase.
  reg().pts_base = ptsBase;
  return MI_SUCCESS;
}

MI_S32 MI_SYS_SyncPts(MI_U16 devId, MI_U64 pts) {
  SIM_ENTER(true, "%u", devId);
  MI_U64 now = now_pts();
  std::lock_guard<std::mutex> g(reg().mu);
  // Shifts the base so that now_pts() equals `pts` at this instant. For example, now 1000000 and
  // pts 5000000 raise the base by 4000000; unsigned wrap-around gives the same result when pts is
  // behind now.
  reg().pts_base += pts - now;
  return MI_SUCCESS;
}

MI_S32 MI_SYS_BindChnPort2(MI_U16 devId, const MI_SYS_ChnPort_t* src, const MI_SYS_ChnPort_t* dst,
                           MI_U32 srcFrmrate, MI_U32 dstFrmrate, MI_U32 bindType,
                           MI_U32 bindParam) {
  // Checked before SIM_ENTER because the trace arguments read both ports.
  if (src == nullptr || dst == nullptr) return kSysErr(MI_ERR_NULL_PTR);
  SIM_ENTER(true, "%u/%u/%u/%u -> %u/%u/%u/%u %u/%u type %u", src->eModId, src->u32DevId,
            src->u32ChnId, src->u32PortId, dst->eModId, dst->u32DevId, dst->u32ChnId,
            dst->u32PortId, srcFrmrate, dstFrmrate, bindType);
  (void)devId;
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.mu);
  // Checks run in this order: system ready, both ends exist, nonzero rates, destination still
  // free. So an unknown port reports UNEXIST even when a rate is zero.
  if (!sys_ready_locked()) return kSysErr(MI_ERR_SYS_NOTREADY);
  if (!port_exists_locked(*src) || !port_exists_locked(*dst)) return kSysErr(MI_ERR_UNEXIST);
  if (srcFrmrate == 0 || dstFrmrate == 0) return kSysErr(MI_ERR_ILLEGAL_PARAM);
  for (const Binding& b : r.bindings)
    if (same_port(b.dst, *dst)) return kSysErr(MI_ERR_EXIST);  // an input has one source
  // One source may feed several destinations; only the destination must be unique.
  r.bindings.push_back(Binding{*src, *dst, srcFrmrate, dstFrmrate, bindType, bindParam});
  // An encoder bound after it started receiving (the JPEG snapshot order) is
  // owed its first picture at once, as one bound before.
  if (dst->eModId == MI_MODULE_VENC) ++r.recv_starts;
  // Wakes the cameras waiting on `changed`, so the new binding takes effect at once.
  r.changed.notify_all();
  return MI_SUCCESS;
}

MI_S32 MI_SYS_UnBindChnPort(MI_U16 devId, const MI_SYS_ChnPort_t* src,
                            const MI_SYS_ChnPort_t* dst) {
  if (src == nullptr || dst == nullptr) return kSysErr(MI_ERR_NULL_PTR);
  SIM_ENTER(true, "%u/%u/%u/%u -> %u/%u/%u/%u", src->eModId, src->u32DevId, src->u32ChnId,
            src->u32PortId, dst->eModId, dst->u32DevId, dst->u32ChnId, dst->u32PortId);
  (void)devId;
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.mu);
  // Only the binding with this exact source and destination is removed; a destination bound to
  // another source gives UNEXIST.
  for (auto it = r.bindings.begin(); it != r.bindings.end(); ++it) {
    if (same_port(it->src, *src) && same_port(it->dst, *dst)) {
      r.bindings.erase(it);
      return MI_SUCCESS;
    }
  }
  return kSysErr(MI_ERR_UNEXIST);
}

MI_S32 MI_SYS_SetChnOutputPortDepth(MI_U16 devId, const MI_SYS_ChnPort_t* port, MI_U32 userDepth,
                                    MI_U32 depth) {
  if (port == nullptr) return kSysErr(MI_ERR_NULL_PTR);
  SIM_ENTER(true, "%u/%u/%u/%u %u %u", port->eModId, port->u32DevId, port->u32ChnId,
            port->u32PortId, userDepth, depth);
  (void)devId;
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.mu);
  if (!port_exists_locked(*port)) return kSysErr(MI_ERR_UNEXIST);
  // userDepth may equal depth but must not exceed it.
  if (userDepth > depth) return kSysErr(MI_ERR_ILLEGAL_PARAM);
  // A later call for the same port replaces the stored pair.
  r.depths[port_key(*port)] = {userDepth, depth};
  return MI_SUCCESS;
}

MI_S32 MI_SYS_MMA_Alloc(MI_U16 devId, const char* heapName, MI_U32 size, MI_PHY* phyAddr) {
  SIM_ENTER(true, "%u %u", devId, size);
  (void)heapName;
  if (phyAddr == nullptr) return kSysErr(MI_ERR_NULL_PTR);
  // Accepted sizes run from 1 byte to 256 MiB.
  if (size == 0 || size > (256u << 20)) return kSysErr(MI_ERR_ILLEGAL_PARAM);
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.mu);
  MI_PHY phy = r.next_phy;
  // Addresses advance in 4096-byte steps, so each block starts on a page boundary; a 5000-byte
  // block moves next_phy on by 8192. Freed addresses are not handed out again.
  r.next_phy += (static_cast<MI_PHY>(size) + 4095) & ~static_cast<MI_PHY>(4095);
  // The block's zero-filled bytes live in the registry and are what Mmap hands out.
  r.mma[phy].assign(size, 0);
  *phyAddr = phy;
  return MI_SUCCESS;
}

MI_S32 MI_SYS_MMA_Free(MI_U16 devId, MI_PHY phyAddr) {
  SIM_ENTER(true, "%u", devId);
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.mu);
  // Only a block's start address frees it; an address inside a block gives UNEXIST. Pointers that
  // Mmap returned into the block end here.
  return r.mma.erase(phyAddr) == 1 ? MI_SUCCESS : kSysErr(MI_ERR_UNEXIST);
}

MI_S32 MI_SYS_Mmap(MI_PHY phyAddr, MI_U32 size, void** virtAddr, MI_BOOL cached) {
  SIM_ENTER(true, "%u", size);
  (void)cached;
  if (virtAddr == nullptr) return kSysErr(MI_ERR_NULL_PTR);
  Registry& r = reg();
  std::lock_guard<std::mutex> g(r.mu);
  // upper_bound and then one step back finds the block starting at or below phyAddr. With blocks
  // at A and A + 8192, phyAddr A + 100 lands on A with offset 100; an address below every block
  // gives UNEXIST.
  auto it = r.mma.upper_bound(phyAddr);
  if (it == r.mma.begin()) return kSysErr(MI_ERR_UNEXIST);
  --it;
  MI_PHY off = phyAddr - it->first;
  // The mapped range must lie within that block's bytes.
  if (off + size > it->second.size()) return kSysErr(MI_ERR_ILLEGAL_PARAM);
  *virtAddr = it->second.data() + off;
  return MI_SUCCESS;
}

MI_S32 MI_SYS_Munmap(void* virtAddr, MI_U32 size) {
  SIM_ENTER(true, "%u", size);
  // The mapping is a pointer into registry memory, so there is nothing to undo.
  return virtAddr != nullptr ? MI_SUCCESS : kSysErr(MI_ERR_NULL_PTR);
}

// This call has no SIM_ENTER, so it is never traced and cannot be made to fail.
MI_S32 MI_SYS_FlushInvCache(void* virtAddr, MI_U32 size) {
  (void)size;
  return virtAddr != nullptr ? MI_SUCCESS : kSysErr(MI_ERR_NULL_PTR);
}

// ---- test controls -------------------------------------------------------------

void mi_sim_reset() {
  // Cameras and audio are stopped before the registry lock is taken and the registry is set back
  // to its starting values.
  cameras_stop_all();
  ao_reset();
  Registry& r = reg();
  {
    std::lock_guard<std::mutex> g(r.mu);
    r.sys_users = 0;
    r.pts_base = 0;
    for (auto& s : r.sensor) s = Registry::Sensor{};
    for (auto& x : r.vif_group) x = Registry::VifGroup{};
    for (auto& x : r.vif_dev) x = Registry::VifDev{};
    for (auto& x : r.isp) x = Registry::IspDev{};
    for (auto& x : r.scl) x = Registry::SclDev{};
    // Clearing a slot frees its encoder only once no other holder still keeps the pointer.
    for (auto& d : r.venc)
      for (auto& c : d) c.reset();
    for (auto& x : r.vdec) x = Registry::VdecChn{};
    for (auto& x : r.jpd) x = Registry::JpdChn{};
    for (auto& x : r.disp) x = Registry::Disp{};
    for (auto& x : r.layer) x = Registry::Layer{};
    r.hdmi_init = r.hdmi_open = r.hdmi_started = r.panel_init = false;
    r.hdmi_param = MI_HDMI_InitParam_t{};
    r.hdmi_attr = MI_HDMI_Attr_t{};
    r.bindings.clear();
    r.depths.clear();
    r.rgn_init = false;
    r.regions.clear();
    r.mma.clear();
    r.cameras_paused = false;
  }
  mi_sim_clear_failures();
  mi_sim_trace_enable(false);
  mi_sim_trace_clear();
}

void mi_sim_fail(const char* function, MI_S32 code, int skip, int times) {
  if (function == nullptr) return;
  Injection& in = inj();
  // The environment rules are loaded first, so they sit before this rule in the map rather than
  // being added after it later.
  std::call_once(in.env_once, read_env_failures);
  std::lock_guard<std::mutex> g(in.mu);
  add_failure_locked(in, function, code, skip, times);
}

void mi_sim_clear_failures() {
  Injection& in = inj();
  // Loading the environment rules here means they are read and then cleared, rather than coming
  // back at the next media call.
  std::call_once(in.env_once, read_env_failures);
  std::lock_guard<std::mutex> g(in.mu);
  in.failures.clear();
  in.any = false;
}

void mi_sim_trace_enable(bool on) {
  inj().trace_on = on;
}

std::vector<std::string> mi_sim_trace() {
  // Returns a copy taken under the lock, so the caller's list is not changed by later calls.
  std::lock_guard<std::mutex> g(inj().mu);
  return inj().trace;
}

void mi_sim_trace_clear() {
  std::lock_guard<std::mutex> g(inj().mu);
  inj().trace.clear();
}

void mi_sim_set_sensor_res_count(MI_U32 pad, MI_U32 count) {
  // Pads out of range are ignored, here and in mi_sim_set_camera_source.
  if (pad >= kPads) return;
  std::lock_guard<std::mutex> g(reg().mu);
  reg().sensor[pad].res_count = count;
}

void mi_sim_set_camera_source(MI_U32 pad, const char* source) {
  if (pad >= kPads) return;
  std::lock_guard<std::mutex> g(reg().mu);
  // A null source stores "", which leaves the choice to the settings file.
  reg().sensor[pad].source = source != nullptr ? source : "";
}

void mi_sim_pause_cameras(bool paused) {
  // cameras_paused is atomic, so it is set without the registry lock.
  reg().cameras_paused = paused;
}

bool mi_sim_is_bound(const MI_SYS_ChnPort_t& src, const MI_SYS_ChnPort_t& dst) {
  std::lock_guard<std::mutex> g(reg().mu);
  // Matches only the exact source and destination pair.
  for (const Binding& b : reg().bindings)
    if (same_port(b.src, src) && same_port(b.dst, dst)) return true;
  return false;
}

int mi_sim_binding_count() {
  std::lock_guard<std::mutex> g(reg().mu);
  return static_cast<int>(reg().bindings.size());
}

int mi_sim_sys_users() {
  std::lock_guard<std::mutex> g(reg().mu);
  return reg().sys_users;
}
