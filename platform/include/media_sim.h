// Controls of the simulated media platform, for tests and the sim run only
// (the board has no such calls; application code never uses them).
//
// The simulated board renders a synthetic scene per camera (a moving pattern
// with a running clock and the camera number, or a still image or a video file
// named in settings.ini, section [sim], keys camera0/camera1), feeds it through
// the bound modules and encodes it with libx264 (stream encoders) or libjpeg
// (JPEG encoders) at the bound frame rate.
//
// Failures for tests: mi_sim_fail() below, or the environment variable
// QOR_SIM_FAIL="MI_Name[:code[:skip]],..." read at the first media call
// (code defaults to the module's "not permitted" error).
#pragma once

#include <string>
#include <vector>

#include "media_types.h"

// Back to power-on: stops the cameras, destroys every object, binding and
// region, forgets failures, the trace and the sensor settings.
void mi_sim_reset();

// The call `function` (e.g. "MI_VIF_CreateDevGroup") fails with `code` after
// `skip` successful calls, `times` times (-1: always).
void mi_sim_fail(const char* function, MI_S32 code, int skip = 0, int times = 1);
void mi_sim_clear_failures();

// Records the configuring calls ("MI_VENC_CreateChn 0 1": name and ids; the
// frequent Query/GetStream/ReleaseStream/SendFrame calls are not recorded).
void mi_sim_trace_enable(bool on);
std::vector<std::string> mi_sim_trace();
void mi_sim_trace_clear();

// Number of resolutions sensor `pad` offers (default 12: index 3 is
// 1280x720, index 10 is 1920x1080).
void mi_sim_set_sensor_res_count(MI_U32 pad, MI_U32 count);
// Picture source of the camera on `pad`: "pattern", or a still image or video
// file. Overrides settings.ini.
void mi_sim_set_camera_source(MI_U32 pad, const char* source);
// Stops (true) or resumes the cameras' picture production, so a test sees only
// the frames it injects.
void mi_sim_pause_cameras(bool paused);

// Puts one encoded frame of `len` bytes into the output of encoder (dev, chn),
// as if the encoder had produced it. 0, or -1 without such a channel.
int mi_sim_venc_inject(MI_U32 dev, MI_U32 chn, const void* data, MI_U32 len);
// The attributes encoder (dev, chn) was created with. 0 or -1.
int mi_sim_venc_attr(MI_U32 dev, MI_U32 chn, void* chnAttr /* MI_VENC_ChnAttr_t* */);
// Whether encoder (dev, chn) exists and receives pictures.
bool mi_sim_venc_receiving(MI_U32 dev, MI_U32 chn);
// IDR requests encoder (dev, chn) received since it was created.
int mi_sim_venc_idr_requests(MI_U32 dev, MI_U32 chn);
// Frames encoder (dev, chn) delivered into its output since it was created.
int mi_sim_venc_frames(MI_U32 dev, MI_U32 chn);

// Whether output `src` is bound to input `dst`; the number of bindings.
bool mi_sim_is_bound(const MI_SYS_ChnPort_t& src, const MI_SYS_ChnPort_t& dst);
int mi_sim_binding_count();

// Nesting depth of MI_SYS_Init.
int mi_sim_sys_users();

// Region canvas as shown (after the last MI_RGN_UpdateCanvas): bytes of
// height x stride. Empty without such a region.
std::vector<MI_U8> mi_sim_rgn_shown_canvas(MI_S32 handle);

// Audio output: every enable..disable of a device writes the frames it was
// sent to "/sim/audio/ao<dev>_<n>.wav" under the root. With `realtime` false
// frames are taken at once instead of at the playback rate.
void mi_sim_ao_set_realtime(bool realtime);
std::string mi_sim_ao_last_file(MI_U32 dev);
