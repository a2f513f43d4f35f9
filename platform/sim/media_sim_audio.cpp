// Simulated audio output: every enable..disable of a device writes the PCM
// frames it was sent into a WAV file under the root ("/sim/audio/ao<dev>_<n>.wav"),
// so a test can tell what played. Numbers go on from the highest capture in the
// folder, so the captures of a restarted application follow the earlier ones. Frames are taken at
// the playback rate (the output answers "full" when it is ahead), unless real time is switched off.
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "media_audio.h"
#include "media_sim.h"
#include "media_sim_state.h"
#include "qor_root.h"

namespace {

constexpr MI_S32 kAoErr(MI_U32 why) {
  return MI_ERR_CODE(MI_MODULE_AO, why);
}
constexpr MI_U32 kAoDevs = 2;
// SendFrame accepts a frame only while the bytes taken stay within playback time plus this much
// audio. At 48000 Hz stereo, 192000 bytes make a second, so the lead is 48000 bytes.
constexpr double kAheadSeconds = 0.25;  // what the output buffer holds

// One device's state. Enable needs attr_set. A capture file is open only while the device is
// enabled, and SendFrame works only while chn_enabled. The bytes field counts PCM bytes taken
// since start; it drives the pacing and the data length in the header.
struct AoDev {
  bool attr_set = false, enabled = false, chn_enabled = false;
  MI_AUDIO_Attr_t attr{};
  MI_S32 volume = 0;
  FILE* wav = nullptr;
  std::string path;
  uint64_t bytes = 0;
  std::chrono::steady_clock::time_point start;
};

// The files field holds the capture number used by the last Enable. The last array holds, for each
// device, the path of its most recently closed capture.
struct AoState {
  std::mutex mu;
  AoDev dev[kAoDevs];
  int files = 0;
  bool realtime = true;
  std::string last[kAoDevs];
};

AoState& ao() {
  static AoState* s = new AoState();  // never freed: threads may outlive main
  return *s;
}

// With 16-bit samples, one sample frame takes this many channels times 2 bytes.
unsigned channels_of(const MI_AUDIO_Attr_t& a) {
  return a.eSoundmode == E_MI_AUDIO_SOUND_MODE_STEREO ? 2 : 1;
}

void put_u32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void put_u16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// Writes the 44-byte PCM WAV header with little-endian fields. Enable writes it with length 0 and
// close_wav rewrites it with the final count. The final seek to the end lets later fwrite calls
// append after the data. At 16000 Hz mono, the byte rate is 32000 and the block align is 2.
void write_header(FILE* f, const MI_AUDIO_Attr_t& a, uint32_t data_bytes) {
  unsigned char h[44];
  unsigned ch = channels_of(a);
  std::memcpy(h, "RIFF", 4);
  put_u32(h + 4, 36 + data_bytes);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);
  put_u16(h + 22, static_cast<uint16_t>(ch));
  put_u32(h + 24, a.eSamplerate);
  put_u32(h + 28, a.eSamplerate * ch * 2);
  put_u16(h + 32, static_cast<uint16_t>(ch * 2));
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, data_bytes);
  std::fseek(f, 0, SEEK_SET);
  std::fwrite(h, 1, sizeof h, f);
  std::fseek(f, 0, SEEK_END);
}

// The number after the highest "ao<dev>_<n>.wav" in `dir` (1 when none).
int next_capture_number(const std::string& dir) {
  // Capture numbers are shared by both devices. With "ao0_3.wav" and "ao1_5.wav" present, the
  // result is 6. A name such as "ao0_3.bak" fails the tail check and is ignored.
  int top = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      unsigned dev = 0;
      int n = 0;
      char tail[8] = "";
      if (std::sscanf(e->d_name, "ao%u_%d%7s", &dev, &n, tail) == 3 &&
          std::strcmp(tail, ".wav") == 0 && n > top)
        top = n;
    }
    closedir(d);
  }
  return top + 1;
}

// Callers hold ao().mu. When the open failed and there is no file, last[idx] keeps its earlier
// path.
void close_wav(AoDev& d, MI_U32 idx) {
  if (d.wav == nullptr) return;
  write_header(d.wav, d.attr, static_cast<uint32_t>(d.bytes));
  std::fclose(d.wav);
  d.wav = nullptr;
  ao().last[idx] = d.path;
}

}  // namespace

namespace mi_sim {
// Finishes the headers of captures still open before wiping the device state, so those files stay
// readable.
void ao_reset() {
  AoState& s = ao();
  std::lock_guard<std::mutex> g(s.mu);
  for (MI_U32 i = 0; i < kAoDevs; ++i) {
    close_wav(s.dev[i], i);
    s.dev[i] = AoDev{};
    s.last[i].clear();
  }
  s.realtime = true;
}
}  // namespace mi_sim

MI_S32 MI_AO_SetPubAttr(MI_U32 dev, const MI_AUDIO_Attr_t* attr) {
  SIM_ENTER(true, "%u", dev);
  if (dev >= kAoDevs) return kAoErr(MI_ERR_INVALID_DEVID);
  if (attr == nullptr) return kAoErr(MI_ERR_NULL_PTR);
  // Only 16-bit PCM from 8000 to 96000 Hz is accepted, which matches the fixed 16-bit header.
  if (attr->eSamplerate < 8000 || attr->eSamplerate > 96000 ||
      attr->eBitwidth != E_MI_AUDIO_BIT_WIDTH_16 || attr->u32PtNumPerFrm == 0)
    return kAoErr(MI_ERR_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> g(ao().mu);
  AoDev& d = ao().dev[dev];
  // The attributes stay fixed while enabled, because close_wav writes the header from them.
  if (d.enabled) return kAoErr(MI_ERR_NOT_PERM);
  d.attr = *attr;
  d.attr_set = true;
  return MI_SUCCESS;
}

MI_S32 MI_AO_Enable(MI_U32 dev) {
  SIM_ENTER(true, "%u", dev);
  if (dev >= kAoDevs) return kAoErr(MI_ERR_INVALID_DEVID);
  AoState& s = ao();
  std::lock_guard<std::mutex> g(s.mu);
  AoDev& d = s.dev[dev];
  if (!d.attr_set) return kAoErr(MI_ERR_NOT_CONFIG);
  // A second Enable keeps the open capture instead of starting a new file.
  if (d.enabled) return MI_SUCCESS;
  std::string dir = qor_path("/sim");
  mkdir(dir.c_str(), 0755);
  dir = qor_path("/sim/audio");
  mkdir(dir.c_str(), 0755);
  char name[64];
  // The folder is scanned on every Enable, so numbering goes on past captures left by an earlier
  // run.
  s.files = next_capture_number(dir);
  std::snprintf(name, sizeof name, "/sim/audio/ao%u_%d.wav", dev, s.files);
  d.path = qor_path(name);
  // When the open fails, the device still enables, and SendFrame counts frames without writing
  // them.
  d.wav = std::fopen(d.path.c_str(), "wb");
  if (d.wav != nullptr) write_header(d.wav, d.attr, 0);
  d.bytes = 0;
  d.enabled = true;
  d.start = std::chrono::steady_clock::now();
  return MI_SUCCESS;
}

MI_S32 MI_AO_Disable(MI_U32 dev) {
  SIM_ENTER(true, "%u", dev);
  if (dev >= kAoDevs) return kAoErr(MI_ERR_INVALID_DEVID);
  std::lock_guard<std::mutex> g(ao().mu);
  AoDev& d = ao().dev[dev];
  if (!d.enabled) return kAoErr(MI_ERR_NOT_PERM);
  close_wav(d, dev);
  d.enabled = d.chn_enabled = false;
  return MI_SUCCESS;
}

MI_S32 MI_AO_EnableChn(MI_U32 dev, MI_U32 chn) {
  SIM_ENTER(true, "%u %u", dev, chn);
  if (dev >= kAoDevs) return kAoErr(MI_ERR_INVALID_DEVID);
  if (chn != 0) return kAoErr(MI_ERR_INVALID_CHNID);
  std::lock_guard<std::mutex> g(ao().mu);
  AoDev& d = ao().dev[dev];
  if (!d.enabled) return kAoErr(MI_ERR_NOT_PERM);
  d.chn_enabled = true;
  // Pacing restarts when the channel is enabled, so frames sent right away get only the
  // kAheadSeconds lead.
  d.start = std::chrono::steady_clock::now();
  d.bytes = 0;
  return MI_SUCCESS;
}

MI_S32 MI_AO_DisableChn(MI_U32 dev, MI_U32 chn) {
  SIM_ENTER(true, "%u %u", dev, chn);
  if (dev >= kAoDevs) return kAoErr(MI_ERR_INVALID_DEVID);
  if (chn != 0) return kAoErr(MI_ERR_INVALID_CHNID);
  std::lock_guard<std::mutex> g(ao().mu);
  ao().dev[dev].chn_enabled = false;
  return MI_SUCCESS;
}

MI_S32 MI_AO_SetVolume(MI_U32 dev, MI_U32 chn, MI_S32 volumeDb, MI_U32 fading) {
  SIM_ENTER(true, "%u %u %d", dev, chn, volumeDb);
  (void)fading;
  if (dev >= kAoDevs) return kAoErr(MI_ERR_INVALID_DEVID);
  if (chn != 0) return kAoErr(MI_ERR_INVALID_CHNID);
  if (volumeDb < -60 || volumeDb > 30) return kAoErr(MI_ERR_ILLEGAL_PARAM);
  std::lock_guard<std::mutex> g(ao().mu);
  AoDev& d = ao().dev[dev];
  if (!d.enabled) return kAoErr(MI_ERR_NOT_PERM);
  d.volume = volumeDb;
  return MI_SUCCESS;
}

MI_S32 MI_AO_SendFrame(MI_U32 dev, MI_U32 chn, const MI_AUDIO_Frame_t* frame, MI_S32 timeoutMs) {
  SIM_ENTER(false, "%u %u", dev, chn);
  if (dev >= kAoDevs) return kAoErr(MI_ERR_INVALID_DEVID);
  if (chn != 0) return kAoErr(MI_ERR_INVALID_CHNID);
  if (frame == nullptr || frame->apVirAddr[0] == nullptr) return kAoErr(MI_ERR_NULL_PTR);
  // A timeout of zero or less gives one attempt before MI_AO_ERR_BUF_FULL.
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
  for (;;) {
    {
      std::lock_guard<std::mutex> g(ao().mu);
      AoDev& d = ao().dev[dev];
      if (!d.chn_enabled) return kAoErr(MI_ERR_NOT_PERM);
      // Only the first plane (apVirAddr[0], u32Len[0]) is taken.
      MI_U32 len = frame->u32Len[0];
      double bps = static_cast<double>(d.attr.eSamplerate) * channels_of(d.attr) * 2;
      double played =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - d.start).count();
      // At 48000 Hz stereo, 1.0 s after start, the total may reach 1.25 × 192000 = 240000 bytes. A
      // frame that would pass that total waits.
      if (!ao().realtime || static_cast<double>(d.bytes + len) <= (played + kAheadSeconds) * bps) {
        if (d.wav != nullptr) std::fwrite(frame->apVirAddr[0], 1, len, d.wav);
        d.bytes += len;
        return MI_SUCCESS;
      }
    }
    // Sleeps outside the lock, so other AO calls and playback time move on between tries.
    if (std::chrono::steady_clock::now() >= deadline) return MI_AO_ERR_BUF_FULL;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// With realtime off, every frame is taken at once, which lets a test write captures faster than
// playback.
void mi_sim_ao_set_realtime(bool realtime) {
  std::lock_guard<std::mutex> g(ao().mu);
  ao().realtime = realtime;
}

// Returns an empty string for an unknown device, and for a device with no closed capture since
// start or ao_reset.
std::string mi_sim_ao_last_file(MI_U32 dev) {
  if (dev >= kAoDevs) return "";
  std::lock_guard<std::mutex> g(ao().mu);
  return ao().last[dev];
}
