// Shared by the voice-prompt tests: WAV files, reading the simulated board's
// captures, and the fixture (a provisioned root, the speaker line exported,
// the output taking frames at once, no request pending).
#pragma once

#include "media/audio_out.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/terminal_cmd.h"
#include "core/variable_mdvr.h"
#include "device_api/api_summary.h"
#include "maintenance/gpio_output.h"
#include "media_sim.h"
#include "qor_clock.h"
#include "qor_clock_sim.h"
#include "test_root.h"
#include "test_paths.h"

namespace audio_test {

// ---- WAV files -------------------------------------------------------------

inline void put16(std::string& s, unsigned v) {
  // Little-endian, low byte first as WAV headers need: put16(s, 0x1234) appends 0x34 then 0x12.
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// The defaults describe 16 kHz mono 16-bit PCM; each field can be overridden to vary one header
// value.
struct wav_spec {
  const char* riff = "RIFF";
  unsigned format = 1;
  unsigned channels = 1;
  uint32_t rate = 16000;
  unsigned bits = 16;
  uint32_t fmt_len = 16;
};

// With fmt_len 16 the header is 44 bytes. RIFF size is 36 plus the PCM bytes, byte rate is
// 16000*1*16/8 = 32000 and block align is 2. fmt_len is written as given, while the fmt body stays
// 16 bytes.
inline std::string wav_file(const wav_spec& w, const std::string& pcm) {
  std::string s(w.riff, 4);
  put32(s, 36 + static_cast<uint32_t>(pcm.size()));
  s += "WAVEfmt ";
  put32(s, w.fmt_len);
  put16(s, w.format);
  put16(s, w.channels);
  put32(s, w.rate);
  put32(s, w.rate * w.channels * w.bits / 8);
  put16(s, w.channels * w.bits / 8);
  put16(s, w.bits);
  s += "data";
  put32(s, static_cast<uint32_t>(pcm.size()));
  return s + pcm;
}

// Samples that differ from frame to frame (and never all zero).
inline std::string pcm_ramp(size_t bytes) {
  std::string s(bytes, '\0');
  // (i*7 + i/256) % 251 + 1 lies in 1..251, so no byte is zero: i=0 gives 1, i=1 gives 8.
  for (size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>((i * 7 + i / 256) % 251 + 1);
  return s;
}

struct capture {
  std::string path;
  unsigned channels = 0;
  uint32_t rate = 0;
  std::string data;
};

inline capture read_capture(const std::string& path) {
  capture c;
  c.path = path;
  std::string all = read_all(path);
  // Anything shorter than the 44-byte header yields an empty capture with channels and rate left
  // at 0.
  if (all.size() < 44) return c;
  auto u16 = [&](size_t o) {
    return static_cast<unsigned>(static_cast<unsigned char>(all[o])) |
           static_cast<unsigned>(static_cast<unsigned char>(all[o + 1])) << 8;
  };
  // Reads the canonical layout: channels at offset 22, rate at 24..27, samples from 44. This
  // assumes a 16-byte fmt chunk.
  c.channels = u16(22);
  c.rate = u16(24) | static_cast<uint32_t>(u16(26)) << 16;
  c.data = all.substr(44);
  return c;
}

// The clip of a prompt file: its bytes after the 44-byte header.
inline std::string clip_of(const std::string& path) {
  std::string all = read_all(path);
  // A file of 44 bytes or fewer gives an empty clip.
  return all.size() > 44 ? all.substr(44) : "";
}

// The PCM a playback of `clip` leaves in the capture: the clip, silence to the
// end of its last frame, then 10 silent frames.
inline std::string expected_capture(const std::string& clip, size_t frame) {
  // Rounds up to whole frames. A 1000-byte clip with 320-byte frames takes 4 frames, padded to
  // 1280 bytes plus 3200 silent bytes, 4480 in all.
  size_t frames = (clip.size() + frame - 1) / frame;
  std::string out = clip;
  out.resize(frames * frame + 10 * frame, '\0');
  return out;
}

// Messages of the event log (stamp and tag cut off).
inline std::vector<std::string> log_messages(const test_root& root) {
  std::string all = read_all(root("/var/log_main.txt"));
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(pos, end - pos);
    // "] " is searched from the first "][", so "[stamp][tag] msg" yields "msg". With no "][" both
    // finds give npos and the whole line is kept.
    size_t tag = line.find("] ", line.find("]["));
    out.push_back(tag == std::string::npos ? line : line.substr(tag + 2));
    // A trailing newline ends the loop without adding an empty message.
    pos = end + 1;
  }
  return out;
}

inline bool logged(const test_root& root, const std::string& message) {
  auto m = log_messages(root);
  return std::find(m.begin(), m.end(), message) != m.end();
}

inline bool wait_until(const std::function<bool()>& cond, int ms = 10000) {
  // Polls every 2 ms for ms/2 rounds, then checks once more, so a condition met right at the
  // deadline still counts.
  for (int i = 0; i < ms / 2; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

}  // namespace audio_test

using namespace audio_test;

// ---- fixture ---------------------------------------------------------------

class AudioOut : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string prov = std::string(qor_test_source_dir()) + "/sim/provision.py";
    // A freshly provisioned root without face-recognition models; the test stops if provisioning
    // fails.
    ASSERT_EQ(run_cmd({"/usr/bin/python3", prov, root.path(), "--no-fr-models"}), 0);
    init_output_gpio();
    mi_sim_ao_set_realtime(false);
    mi_sim_clear_failures();
    clear_requests();
    get_device_config.soundVolume.set("50");
    get_device_config.soundReversePin.set("0");
    auto& ds = http_info.device_status;
    // Every device status flag starts at 1.
    for (auto* f : {&ds.gnss, &ds.gsm, &ds.wifi, &ds.storage, &ds.server, &ds.camera}) *f = 1;
    http_info.fetch_rider_session.session_created = 0;
    http_info.start_rider_session.respone.sessionId.set("S1");
    http_info.fetch_rider_session.respone.totalDis = 0;
    http_info.fetch_rider_session.respone.totalTime = 0;
    http_info.start_rider_session.respone.timeIn24H = 0;
    // Both session-length logouts are disabled: limit times and enable flags all 0.
    limits(0, 0, 0, 0);
    http_info.finish_rider_session.finish_abnormal = 0;
    info_power.reset_app = 0;
    // Started last, after every global it reads has been set.
    ao_start(st);
  }
  void TearDown() override {
    qor_clock_sim_manual(false);
    // Puts realtime output back and clears any tracing a test turned on.
    mi_sim_ao_set_realtime(true);
    mi_sim_clear_failures();
    mi_sim_trace_enable(false);
    mi_sim_trace_clear();
    clear_requests();
    http_info.fetch_rider_session.session_created = 0;
    http_info.start_rider_session.respone.sessionId.set("");
    http_info.finish_rider_session.finish_abnormal = 0;
    limits(0, 0, 0, 0);
    info_power.reset_app = 0;
    get_device_config.soundReversePin.set("0");
  }

  static void clear_requests() {
    auto& w = http_info.warning_status;
    w.status = 0;
    w.message.clear();
    auto& t = w.type;
    // The warning records are zero-filled whole; the plain flags below are set to 0.
    for (auto* i :
         {&t.recognizing, &t.recognition_failed, &t.recognition_success,
          &t.no_distance_change_3_min, &t.session_prepare_over_4h,
          &t.session_prepare_over_10h_in_day, &t.session_over_4h, &t.session_over_10h_in_day})
      zero_fill(*i);
    for (auto* f :
         {&t.start_rider_session, &t.finish_rider_session, &t.swipe_student_card,
          &t.swipe_teacher_card, &t.get_sample_img_1, &t.get_sample_img_2, &t.get_sample_img_3,
          &t.get_sample_img_4, &t.get_sample_img_5, &t.get_sample_img_6, &t.get_sample_img_finish,
          &t.update_firmware_request, &t.update_firmware_success, &t.update_firmware_error})
      *f = 0;
  }

  static void limits(uint16_t l4, uint8_t e4, uint16_t l10, uint8_t e10) {
    get_device_config.logoutForSessionsOver4HoursLimitTime = l4;
    get_device_config.logoutForSessionsOver4HoursEnable = e4;
    get_device_config.logoutForSessionsOver10HoursLimitTime = l10;
    get_device_config.logoutForSessionsOver10HoursEnable = e10;
  }

  // Texts one round plays (nothing is sounded).
  std::vector<std::string> round() {
    std::vector<std::string> texts;
    // Only the text is kept; the second callback argument is ignored.
    ao_round(st, [&](const char* text, const char*) { texts.push_back(text); });
    return texts;
  }

  std::string prompt_path(const std::string& name) const {
    return root("/customer/Desktop/voice_warning/" + name);
  }

  // The captures of this test's root in playing order.
  std::vector<capture> captures() const {
    std::vector<std::pair<int, std::string>> files;
    std::string dir = root("/sim/audio");
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        int n = 0;
        // Names not of the form ao0_<n>.wav are skipped, since sscanf returns 1 only when the
        // number parses.
        if (std::sscanf(e->d_name, "ao0_%d.wav", &n) == 1) files.emplace_back(n, e->d_name);
      }
      closedir(d);
    }
    // Pairs sort on the parsed number first, so ao0_10 follows ao0_9 rather than ao0_1.
    std::sort(files.begin(), files.end());
    std::vector<capture> out;
    for (auto& f : files) out.push_back(read_capture(dir + "/" + f.second));
    return out;
  }

  // The provisioned prompt whose clip a capture starts with ("" when none).
  std::string prompt_of(const capture& c) const {
    std::string dir = root("/customer/Desktop/voice_warning");
    std::string found;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string clip = clip_of(dir + "/" + e->d_name);
        // Empty clips are skipped because they would match any capture. When several prompts
        // match, the last in directory order wins.
        if (!clip.empty() && c.data.compare(0, clip.size(), clip) == 0) found = e->d_name;
      }
      closedir(d);
    }
    return found;
  }

  // The raw contents of the gpio4 value file, including any trailing newline.
  std::string speaker() const { return read_all(root("/sys/class/gpio/gpio4/value")); }

  test_root root;
  ao_state st;
};
