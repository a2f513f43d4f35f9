// Voice prompts: the request round, the prompt table and WAV playback through
// the audio output with the speaker amplifier.
#include "media/audio_out.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/mdvr_debug.h"
#include "core/qor_thread.h"
#include "core/variable_mdvr.h"
#include "maintenance/gpio_output.h"
#include "media_audio.h"
#include "media_sys.h"
#include "qor_clock.h"
#include "qor_root.h"

namespace {

// ---- prompt table ----------------------------------------------------------

struct prompt_entry {
  const char* text;
  const char* file;
};

// Indexed by the value of ao_prompt, so row order must follow the enum's order: a new prompt goes
// at the same position in both. Each file is a printf format whose one "%s" ao_play_prompt fills
// with the desktop directory.
const prompt_entry kPrompts[] = {
    {"Bắt đầu phiên học thành công",
     "%s/voice_warning/bat_dau_phien_hoc_lai_xe_vui_long_khong_deo_khau_trang.wav"},
    {"Bắt đầu phiên học thất bại", "%s/voice_warning/bat_dau_phien_hoc_that_bai.wav"},
    {"Kết thúc phiên học thành công", "%s/voice_warning/ket_thuc_phien_hoc_thanh_cong.wav"},
    {"Kết thúc phiên học thất bại", "%s/voice_warning/ket_thuc_phien_hoc_that_bai.wav"},
    {"Đang nhận diện học viên", "%s/voice_warning/dang_nhan_dien_hoc_vien.wav"},
    {"Nhận diện học viên thành công", "%s/voice_warning/nhan_dien_hoc_vien_thanh_cong.wav"},
    {"Nhận diện học viên thất bại", "%s/voice_warning/nhan_dien_hoc_vien_that_bai.wav"},
    {"Vui lòng quẹt thẻ giảng viên", "%s/voice_warning/vui_long_quet_the_giang_vien.wav"},
    {"Vui lòng quẹt thẻ học viên", "%s/voice_warning/vui_long_quet_the_hoc_vien.wav"},
    {"Ảnh 1: Mặt thẳng và song song với camera",
     "%s/voice_warning/anh_1_mat_thang_va_song_song_voi_camera.wav"},
    {"Ảnh 2: Mặt thẳng và song song với camera",
     "%s/voice_warning/anh_2_mat_thang_va_song_song_voi_camera.wav"},
    {"Ảnh 3: Nghiêng mặt về phía tay trái của bạn",
     "%s/voice_warning/anh_3_nghieng_mat_ve_phia_tay_trai_cua_ban.wav"},
    {"Ảnh 4: Nghiêng mặt về phía tay phải của bạn",
     "%s/voice_warning/anh_4_nghieng_mat_ve_phia_tay_phai_cua_ban.wav"},
    {"Ảnh 5: Hơi cúi mặt xuống dưới", "%s/voice_warning/anh_5_hoi_cui_mat_xuong_duoi.wav"},
    {"Ảnh 6: Hơi nghểnh mặt lên trên", "%s/voice_warning/anh_6_hoi_nghenh_mat_len_tren.wav"},
    {"Hoàn thành cài đặt nhận dạng", "%s/voice_warning/hoan_thanh_cai_dat_nhan_dang.wav"},
    {"Đang cập nhật phần mềm", "%s/voice_warning/dang_cap_nhat_phan_mem.wav"},
    {"Cập nhật phần mềm thành công", "%s/voice_warning/cap_nhat_phan_mem_thanh_cong.wav"},
    {"Cập nhật phần mềm thất bại", "%s/voice_warning/cap_nhat_phan_mem_that_bai.wav"},
};

// The timer is compared with this before the request is taken. After a play it is reset to 0 and
// counted up to 1 in the same round, so the next "recognizing" can play 10 rounds later at the
// earliest.
constexpr uint16_t kRecognizingRounds = 10;  // rounds between two "recognizing" prompts
// Compared with st_size > kMinPromptBytes, so a file of exactly 1024 bytes is skipped as well.
constexpr off_t kMinPromptBytes = 1024;      // a file this small holds no clip

// `stop` is null when the thread runs in the roster; then only the global bExit ends the loop.
bool stopped(void* stop) {
  const flag_t* f = static_cast<const flag_t*>(stop);
  return bExit.load() != 0 || (f != nullptr && f->load() != 0);
}

void play(const ao_player& player, ao_prompt p) {
  player(ao_prompt_text(p), ao_prompt_file(p));
}

// Takes a request: reads and clears it in one step, so one raised meanwhile is
// never cleared unseen.
int take(std::atomic<int>& request) {
  return request.exchange(0);
}

// True only for the value 1. Any other value that was raised (e.g. -1) is cleared and dropped
// without a prompt.
bool take_one(std::atomic<int>& request) {
  return take(request) == 1;
}

// The same rule for request fields declared as int8_t.
bool take_one(std::atomic<int8_t>& request) {
  return request.exchange(0) == 1;
}

// ---- audio output ----------------------------------------------------------

#pragma pack(push, 1)
struct WAVE_FORMAT {
  int16_t wFormatTag;
  int16_t wChannels;
  uint32_t dwSamplesPerSec;
  uint32_t dwAvgBytesPerSec;
  int16_t wBlockAlign;
  int16_t wBitsPerSample;
};
struct WAVEFILEHEADER {
  char chRIFF[4];
  uint32_t dwRIFFLen;
  char chWAVE[4];
  char chFMT[4];
  uint32_t dwFMTLen;
  WAVE_FORMAT wave;
  char chDATA[4];
  uint32_t dwDATALen;
};
#pragma pack(pop)
// Packing at 1 byte makes the struct match the file's bytes, so a memcpy of the first 44 bytes
// fills every field.
static_assert(sizeof(WAVEFILEHEADER) == 44, "the canonical WAV header");

constexpr int kMaxAoDevs = 2;
constexpr MI_U32 kSamplesPerFrame = 1024;
// Only frames that carry no clip bytes count, so a partly filled last frame is not one of the ten.
constexpr int kFlushFrames = 10;  // silence after a clip, so its end leaves the output
// Each send attempt waits up to this long. send_frame repeats the attempt for as long as the
// output reports a full buffer.
constexpr MI_S32 kSendTimeoutMs = 30;

// Only device 0 is configured (u32AoDevCnt 1). Its playback path and volume are written for each
// playback by ao_play_file.
struct JsonConfigInfo_t {
  char chip[32];
  bool bEnableAo;
  MI_U32 u32AoDevCnt;
  MI_U32 au32AoDevId[kMaxAoDevs];
  MI_U32 eI2sMode;
  MI_AUDIO_I2sConfig_t stI2sConfig;
  MI_U32 eBitWidth;
  char u8PlayBackPath[kMaxAoDevs][256];
  MI_S32 s32AoVolume[kMaxAoDevs];
};

// Written by the voice thread only (filled at its start, the path per prompt).
JsonConfigInfo_t info;

// Built in a zeroed local and assigned whole, so the path and volume arrays are cleared too.
// ao_play_file takes u32AoDevCnt == 0 as "not filled yet".
void fill_audio_config() {
  JsonConfigInfo_t c{};
  std::snprintf(c.chip, sizeof c.chip, "%s", "Mercury6");
  c.bEnableAo = true;
  c.u32AoDevCnt = 1;
  c.au32AoDevId[0] = 0;
  c.eI2sMode = E_MI_AUDIO_MODE_I2S_MASTER;
  c.stI2sConfig.eFmt = 0;  // I2S MSB
  c.stI2sConfig.eMclk = 0;
  c.stI2sConfig.bSyncClock = 1;
  c.stI2sConfig.u32TdmSlots = 0;
  c.stI2sConfig.eI2sBitWidth = E_MI_AUDIO_BIT_WIDTH_32;
  c.eBitWidth = E_MI_AUDIO_BIT_WIDTH_16;
  info = c;
}

// Output devices the chip has.
MI_U32 chip_max_devs(const char* chip) {
  // The configured chip is "Mercury6", so the cap is 2 and the one configured device passes
  // unchanged.
  if (std::strcmp(chip, "Mercury6") == 0 || std::strcmp(chip, "Pioneer3") == 0) return 2;
  return 1;
}

// Sample rates the output's I2S clocking offers.
bool output_rate(uint32_t rate) {
  for (uint32_t r : {8000u, 11025u, 12000u, 16000u, 22050u, 24000u, 32000u, 44100u, 48000u, 96000u})
    if (rate == r) return true;
  return false;
}

// Accepts only the canonical layout: a "fmt " chunk of exactly 16 bytes directly followed by
// "data". A file with any other chunk between them is refused. Format tag 1 is plain PCM.
bool playable_header(const WAVEFILEHEADER& h) {
  return std::memcmp(h.chRIFF, "RIFF", 4) == 0 && std::memcmp(h.chWAVE, "WAVE", 4) == 0 &&
         std::memcmp(h.chFMT, "fmt ", 4) == 0 && h.dwFMTLen == 16 && h.wave.wFormatTag == 1 &&
         (h.wave.wChannels == 1 || h.wave.wChannels == 2) && h.wave.wBitsPerSample == 16 &&
         output_rate(h.wave.dwSamplesPerSec) && std::memcmp(h.chDATA, "data", 4) == 0;
}

// State of one device for one playback. enabled and chn_enabled record each setup step, so
// ao_output_close undoes only the steps that succeeded.
struct AoChnPrivateData_t {
  MI_U32 u32DevIdx = 0;
  MI_U32 AoDevId = 0;
  int s32Fd = -1;
  MI_U32 u32NeedSize = 0;  // bytes per frame
  pthread_t sendFrameThreadId{};
  MI_U32 eSoundmode = E_MI_AUDIO_SOUND_MODE_MONO;
  uint64_t data_bytes = 0;  // PCM bytes of the clip
  std::atomic<bool> bAoExit{false};
  uint64_t file_size = 0;  // bytes sent so far
  bool enabled = false, chn_enabled = false, sending = false;
};

// Reads up to `n` bytes, across short reads. Bytes read, or -1.
ssize_t read_full(int fd, unsigned char* buf, size_t n) {
  // Returns fewer than `n` bytes only at end of file. EINTR is retried, and any other read error
  // gives -1 even when some bytes were already read.
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Always sends u32NeedSize bytes, so the caller must pad the buffer. Any error other than a full
// buffer is logged and the frame is dropped.
void send_frame(AoChnPrivateData_t& d, unsigned char* buf) {
  MI_AUDIO_Frame_t frame{};
  frame.eBitwidth = E_MI_AUDIO_BIT_WIDTH_16;
  frame.eSoundmode = d.eSoundmode;
  frame.apVirAddr[0] = buf;
  frame.u32Len[0] = d.u32NeedSize;
  MI_S32 ret;
  do {
    ret = MI_AO_SendFrame(d.AoDevId, 0, &frame, kSendTimeoutMs);
  } while (ret == MI_AO_ERR_BUF_FULL);
  if (ret != MI_SUCCESS)
    QLOG_RED("[Warning]: Dev%d MI_AO_SendFrame fail, error is 0x%x: \n",
             static_cast<int>(d.u32DevIdx), static_cast<unsigned>(ret));
}

// Sender of one playback: the clip once, its last frame padded with silence,
// then silent frames that push it out of the output.
void* ao_send_frames(void* arg) {
  auto& d = *static_cast<AoChnPrivateData_t*>(arg);
  auto* buf = static_cast<unsigned char*>(std::malloc(d.u32NeedSize));
  if (buf == nullptr) {
    QLOG_RED("Dev%d failed to alloc buffer.\n", static_cast<int>(d.u32DevIdx));
    return nullptr;
  }
  // Counts every frame sent, padding and silence included, so it can exceed data_bytes.
  d.file_size = 0;
  uint64_t left = d.data_bytes;
  int silent = 0;
  while (!d.bAoExit.load()) {
    size_t got = 0;
    if (left > 0) {
      // Example, mono clip of 5000 data bytes with 2048-byte frames: the reads are 2048, 2048 and
      // 904 bytes, the last padded with 1144 zero bytes. Then ten silent frames follow, 13 frames
      // in all.
      size_t want = left < d.u32NeedSize ? static_cast<size_t>(left) : d.u32NeedSize;
      ssize_t n = read_full(d.s32Fd, buf, want);
      if (n < 0) {
        QLOG_RED("Dev%d input file does not has enough data!!!\n", static_cast<int>(d.u32DevIdx));
        break;
      }
      got = static_cast<size_t>(n);
      // A short read means the file ended before its header said it would. Zeroing `left` turns
      // every later frame into silence, which ends the loop after ten frames.
      left = got < want ? 0 : left - got;  // a file shorter than its header ends here
    }
    if (got == 0) ++silent;
    std::memset(buf + got, 0, d.u32NeedSize - got);
    send_frame(d, buf);
    d.file_size += d.u32NeedSize;
    if (silent >= kFlushFrames) {
      d.bAoExit = true;
      QLOG_GREEN("Phát âm thanh cảnh báo xong\n");
    }
  }
  std::free(buf);
  // Leaves the flag cleared once the sender returns.
  d.bAoExit = false;
  return nullptr;
}

void log_failed(const char* function, int line, MI_S32 ret, const char* path) {
  std::printf("[%s %d]exec function failed, error:%x\n", function, line,
              static_cast<unsigned>(ret));
  QLOG_RED("Phát âm thanh cảnh báo lỗi (%s: 0x%x): %s\n", function, static_cast<unsigned>(ret),
           path);
}

// Undoes what ao_output_open did so far.
void ao_output_close(AoChnPrivateData_t& d) {
  if (d.chn_enabled) MI_AO_DisableChn(d.AoDevId, 0);
  if (d.enabled) MI_AO_Disable(d.AoDevId);
  if (d.s32Fd >= 0) close(d.s32Fd);
  d.chn_enabled = d.enabled = false;
  d.s32Fd = -1;
}

// Opens the file of device `idx` and sets its output up. 0, or -1 with
// whatever was opened closed again.
int ao_output_open(MI_U32 idx, AoChnPrivateData_t& d) {
  // The path was written by ao_play_file just before the call.
  const char* path = info.u8PlayBackPath[idx];
  d.u32DevIdx = idx;
  d.AoDevId = info.au32AoDevId[idx];
  d.s32Fd = open(path, O_RDONLY | O_CLOEXEC);
  if (d.s32Fd < 0) {
    QLOG_RED("failed to open input file[%s], error[%s] \n", path, std::strerror(errno));
    return -1;
  }
  unsigned char head[AO_WAV_HEADER_SIZE];
  // A file shorter than the 44-byte header is refused before anything is set up.
  if (read_full(d.s32Fd, head, sizeof head) != static_cast<ssize_t>(sizeof head)) {
    QLOG_RED("failed to read wav header!!!\n");
    ao_output_close(d);
    return -1;
  }
  struct stat st {};
  fstat(d.s32Fd, &st);
  ao_wav_clip clip;
  // A negative size is passed as 0; ao_wav_parse_header then gives no data bytes.
  if (ao_wav_parse_header(head, sizeof head, st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0,
                          &clip) != 0) {
    QLOG_RED("Phát âm thanh cảnh báo lỗi (File không phải PCM 16-bit mono/stereo): %s\n", path);
    ao_output_close(d);
    return -1;
  }
  d.data_bytes = clip.data_bytes;

  const bool stereo = clip.stereo;
  d.eSoundmode = stereo ? E_MI_AUDIO_SOUND_MODE_STEREO : E_MI_AUDIO_SOUND_MODE_MONO;
  MI_AUDIO_Attr_t attr{};
  attr.eSamplerate = clip.rate;
  attr.eBitwidth = info.eBitWidth;
  attr.eWorkmode = info.eI2sMode;
  attr.eSoundmode = d.eSoundmode;
  attr.u32FrmNum = 6;
  attr.u32PtNumPerFrm = kSamplesPerFrame;
  attr.u32ChnCnt = 1;
  attr.stI2sConfig = info.stI2sConfig;
  MI_S32 ret = MI_AO_SetPubAttr(d.AoDevId, &attr);
  if (ret != MI_SUCCESS) {
    log_failed("MI_AO_SetPubAttr", __LINE__, ret, path);
    ao_output_close(d);
    return -1;
  }
  ret = MI_AO_Enable(d.AoDevId);
  if (ret != MI_SUCCESS) {
    log_failed("MI_AO_Enable", __LINE__, ret, path);
    ao_output_close(d);
    return -1;
  }
  d.enabled = true;
  ret = MI_AO_SetVolume(d.AoDevId, 0, info.s32AoVolume[idx], 0);
  if (ret != MI_SUCCESS) {
    log_failed("MI_AO_SetVolume", __LINE__, ret, path);
    ao_output_close(d);
    return -1;
  }
  ret = MI_AO_EnableChn(d.AoDevId, 0);
  if (ret != MI_SUCCESS) {
    log_failed("MI_AO_EnableChn", __LINE__, ret, path);
    ao_output_close(d);
    return -1;
  }
  d.chn_enabled = true;
  // Bytes of one frame: 1024 samples of 2 bytes per channel, so 2048 for mono and 4096 for stereo.
  // It is set only after every setup step has succeeded.
  d.u32NeedSize = kSamplesPerFrame * 2 * (stereo ? 2 : 1);
  return 0;
}

}  // namespace

// data_bytes is the file size minus 44, lowered to dwDATALen when that is nonzero and smaller.
// Example: a file of 10044 bytes gives 8000 with dwDATALen 8000, and 10000 with dwDATALen 0 or
// 20000. A length of 0 is treated as unknown.
int ao_wav_parse_header(const unsigned char* data, size_t n, uint64_t file_size, ao_wav_clip* out) {
  if (data == nullptr || n < sizeof(WAVEFILEHEADER) || out == nullptr) return -1;
  WAVEFILEHEADER h;
  std::memcpy(&h, data, sizeof h);
  if (!playable_header(h)) return -1;
  out->stereo = h.wave.wChannels == 2;
  out->rate = h.wave.dwSamplesPerSec;
  out->data_bytes = file_size > sizeof h ? file_size - sizeof h : 0;
  if (h.dwDATALen > 0 && h.dwDATALen < out->data_bytes) out->data_bytes = h.dwDATALen;
  return 0;
}

// ---- prompts and the round -------------------------------------------------

const char* ao_prompt_text(ao_prompt p) {
  return kPrompts[static_cast<int>(p)].text;
}

const char* ao_prompt_file(ao_prompt p) {
  return kPrompts[static_cast<int>(p)].file;
}

// Runs once, before the first round. ao_round then keeps the shown status cleared between prompts.
void ao_start(ao_state& st) {
  session_warning_start(st.warnings);
  http_info.warning_status.status = 0;
  http_info.warning_status.message.clear();
}

void ao_round(ao_state& st, const ao_player& player) {
  auto& w = http_info.warning_status;
  auto& t = w.type;
  // Prompts play only inside ao_play_prompt: whatever shows one now is stale.
  if (w.status.load() != 0 || !w.message.empty()) {
    w.status = 0;
    w.message.clear();
  }

  // 1-2. Session start and finish.
  int v = take(t.start_rider_session);
  if (v == 1)
    play(player, ao_prompt::start_session_ok);
  else if (v == -1)
    play(player, ao_prompt::start_session_failed);
  v = take(t.finish_rider_session);
  if (v == 1)
    play(player, ao_prompt::finish_session_ok);
  else if (v == -1)
    play(player, ao_prompt::finish_session_failed);

  // 3-5. Face check: "recognizing" waits until 10 rounds have passed since the
  // last one (the request stays pending meanwhile).
  if (t.recognizing.timer.load() >= kRecognizingRounds && take_one(t.recognizing.status)) {
    t.recognizing.timer = 0;
    play(player, ao_prompt::recognizing);
  }
  // Stops at 0xFFFF instead of wrapping, so a long pause never brings the timer back below 10.
  if (t.recognizing.timer.load() < 0xFFFF) t.recognizing.timer.fetch_add(1);
  if (take_one(t.recognition_success.status)) play(player, ao_prompt::recognition_success);
  if (take_one(t.recognition_failed.status)) play(player, ao_prompt::recognition_failed);

  // 6. Session warnings (only while a session is open; may request the
  // automatic close).
  session_warning_list list = session_warning_step(st.warnings);
  for (int i = 0; i < list.count; ++i)
    player(session_warning_text(list.item[i]), session_warning_file(list.item[i]));

  // 7. Card swipe.
  if (take_one(t.swipe_teacher_card))
    play(player, ao_prompt::swipe_teacher_card);
  else if (take_one(t.swipe_student_card))
    play(player, ao_prompt::swipe_student_card);

  // 8. Sample pictures.
  struct sample_row {
    std::atomic<int>* request;
    ao_prompt prompt;
  };
  const sample_row samples[] = {
      {&t.get_sample_img_1, ao_prompt::sample_img_1},
      {&t.get_sample_img_2, ao_prompt::sample_img_2},
      {&t.get_sample_img_3, ao_prompt::sample_img_3},
      {&t.get_sample_img_4, ao_prompt::sample_img_4},
      {&t.get_sample_img_5, ao_prompt::sample_img_5},
      {&t.get_sample_img_6, ao_prompt::sample_img_6},
      {&t.get_sample_img_finish, ao_prompt::sample_img_finish},
  };
  // The break leaves the requests of the rows below the first one taken pending for later rounds.
  for (const sample_row& r : samples) {
    if (take_one(*r.request)) {
      play(player, r.prompt);
      break;
    }
  }

  // 9. Firmware update.
  if (take_one(t.update_firmware_request)) {
    play(player, ao_prompt::update_firmware_request);
    QLOG_YELLOW("Đang cập nhật phần mềm\n");
  } else if (take_one(t.update_firmware_success)) {
    play(player, ao_prompt::update_firmware_success);
    QLOG_GREEN("Cập nhật phần mềm thành công\n");
    info_power.reset_app = 1;  // run the new program
  } else if (take_one(t.update_firmware_error)) {
    play(player, ao_prompt::update_firmware_error);
    QLOG_RED("Cập nhật phần mềm thất bại\n");
  }
}

// ---- playing ---------------------------------------------------------------

int ao_volume_db(const char* sound_volume) {
  // Examples: "70" gives 10, "0" or null gives -60, "100" is limited to 30. Text without a number
  // reads as 0 through atoi.
  int db = (sound_volume != nullptr ? std::atoi(sound_volume) : 0) - 60;
  if (db < -60) return -60;
  if (db > 30) return 30;
  return db;
}

int ao_amp_level(bool on, const char* reverse_pin) {
  // Example: reverse pin "1" gives level 0 for on and 1 for off. A null or any other text gives 1
  // for on.
  const bool reversed = reverse_pin != nullptr && std::atoi(reverse_pin) == 1;
  return on != reversed ? 1 : 0;
}

void ao_play_prompt(const char* text, const char* file_fmt) {
  auto& w = http_info.warning_status;
  // Set before the path is built and cleared after playback, so the text shows for the whole time
  // the prompt plays, including a skipped one.
  w.status = 1;
  w.message.set(text);
  const std::string desk = qor_path("/customer/Desktop");
  // The path goes into info's device-0 slot; ao_play_file copies it and then writes the same slot
  // again.
  std::snprintf(info.u8PlayBackPath[0], sizeof info.u8PlayBackPath[0], file_fmt, desk.c_str());
  const char* path = info.u8PlayBackPath[0];
  struct stat st {};
  if (stat(path, &st) == 0 && st.st_size > kMinPromptBytes) {
    QLOG_GREEN("Phát âm thanh cảnh báo: %s\n", path);
    ao_play_file(path);
  } else {
    QLOG_RED("Phát âm thanh cảnh báo lỗi (Không có file): %s\n", path);
  }
  w.status = 0;
  w.message.clear();
}

int ao_play_file(const char* file) {
  // ao_play_prompt passes exactly info.u8PlayBackPath[0], which the snprintf below overwrites. The
  // copy keeps the source apart from the target.
  const std::string path_text = file;              // may point into the configuration
  if (info.u32AoDevCnt == 0) fill_audio_config();  // played before the thread's start
  std::snprintf(info.u8PlayBackPath[0], sizeof info.u8PlayBackPath[0], "%s", path_text.c_str());
  const char* path = path_text.c_str();
  const std::string pin = get_device_config.soundReversePin.str();
  const int volume = ao_volume_db(get_device_config.soundVolume.str().c_str());

  // The amplifier is switched on before any setup. The call at the end switches it off on every
  // path, including a failed MI_SYS_Init.
  gpio_set_value(GPIO_SPEAKER_ENABLE, ao_amp_level(true, pin.c_str()));
  int rc = -1;
  if (MI_S32 ret = MI_SYS_Init(0); ret != MI_SUCCESS) {
    log_failed("MI_SYS_Init", __LINE__, ret, path);
  } else {
    MI_U32 devs = info.u32AoDevCnt;
    if (devs > chip_max_devs(info.chip)) devs = chip_max_devs(info.chip);
    AoChnPrivateData_t data[kMaxAoDevs];
    MI_U32 opened = 0;
    // When a device fails to open it closes itself, and `opened` stops at its index. The close
    // loop below then undoes only the devices before it.
    for (; opened < devs; ++opened) {
      info.s32AoVolume[opened] = volume;
      if (ao_output_open(opened, data[opened]) != 0) break;
    }
    if (opened == devs) {
      rc = 0;
      for (MI_U32 i = 0; i < devs; ++i) {
        // Every sender is started before any is joined, so the devices play at the same time. A
        // sender that fails to start makes the result -1, but the started ones are still joined.
        data[i].sending =
            pthread_create(&data[i].sendFrameThreadId, nullptr, ao_send_frames, &data[i]) == 0;
        if (!data[i].sending) {
          QLOG_RED("Dev%d failed to start the sender\n", static_cast<int>(i));
          rc = -1;
        }
      }
      for (MI_U32 i = 0; i < devs; ++i)
        if (data[i].sending) pthread_join(data[i].sendFrameThreadId, nullptr);
    }
    // Closing waits for the joins, so no sender still reads a file or sends to a disabled output.
    for (MI_U32 i = 0; i < opened; ++i) ao_output_close(data[i]);
    MI_SYS_Exit(0);
  }
  gpio_set_value(GPIO_SPEAKER_ENABLE, ao_amp_level(false, pin.c_str()));
  return rc;
}

// ---- the thread ------------------------------------------------------------

void* ao_task(void* stop) {
  // The config is filled before the 10 s wait, so a prompt played meanwhile through ao_play_file
  // finds it ready.
  fill_audio_config();
  qor_sleep_ms(10000);
  ao_state st;
  ao_start(st);
  while (!stopped(stop)) {
    // Each prompt blocks the round until it has finished, so a round with several prompts lasts
    // longer than its 1 s pause.
    ao_round(st, ao_play_prompt);
    qor_sleep_ms(1000);
  }
  return nullptr;
}

int create_audio_out_thread() {
  return qor_thread_start("ao_task", ao_task);
}
