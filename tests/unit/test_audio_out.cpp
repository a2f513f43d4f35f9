// Voice prompts: which prompts a round plays and in which order, the request
// handling, playback of the provisioned clips compared sample for sample in the
// simulated board's capture, broken files and output failures, volume, the
// speaker amplifier (also reversed), the text shown while a prompt plays, and
// the thread itself through the stepped clock.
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

namespace {

// ---- WAV files -------------------------------------------------------------

void put16(std::string& s, unsigned v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

struct wav_spec {
  const char* riff = "RIFF";
  unsigned format = 1;
  unsigned channels = 1;
  uint32_t rate = 16000;
  unsigned bits = 16;
  uint32_t fmt_len = 16;
};

std::string wav_file(const wav_spec& w, const std::string& pcm) {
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
std::string pcm_ramp(size_t bytes) {
  std::string s(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>((i * 7 + i / 256) % 251 + 1);
  return s;
}

struct capture {
  std::string path;
  unsigned channels = 0;
  uint32_t rate = 0;
  std::string data;
};

capture read_capture(const std::string& path) {
  capture c;
  c.path = path;
  std::string all = read_all(path);
  if (all.size() < 44) return c;
  auto u16 = [&](size_t o) {
    return static_cast<unsigned>(static_cast<unsigned char>(all[o])) |
           static_cast<unsigned>(static_cast<unsigned char>(all[o + 1])) << 8;
  };
  c.channels = u16(22);
  c.rate = u16(24) | static_cast<uint32_t>(u16(26)) << 16;
  c.data = all.substr(44);
  return c;
}

// The clip of a prompt file: its bytes after the 44-byte header.
std::string clip_of(const std::string& path) {
  std::string all = read_all(path);
  return all.size() > 44 ? all.substr(44) : "";
}

// The PCM a playback of `clip` leaves in the capture: the clip, silence to the
// end of its last frame, then 10 silent frames.
std::string expected_capture(const std::string& clip, size_t frame) {
  size_t frames = (clip.size() + frame - 1) / frame;
  std::string out = clip;
  out.resize(frames * frame + 10 * frame, '\0');
  return out;
}

// Messages of the event log (stamp and tag cut off).
std::vector<std::string> log_messages(const test_root& root) {
  std::string all = read_all(root("/var/log_main.txt"));
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(pos, end - pos);
    size_t tag = line.find("] ", line.find("]["));
    out.push_back(tag == std::string::npos ? line : line.substr(tag + 2));
    pos = end + 1;
  }
  return out;
}

bool logged(const test_root& root, const std::string& message) {
  auto m = log_messages(root);
  return std::find(m.begin(), m.end(), message) != m.end();
}

bool wait_until(const std::function<bool()>& cond, int ms = 10000) {
  for (int i = 0; i < ms / 2; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

// ---- fixture ---------------------------------------------------------------

class AudioOut : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string prov = std::string(QOR_SOURCE_DIR) + "/sim/provision.py";
    ASSERT_EQ(run_cmd({"/usr/bin/python3", prov, root.path(), "--no-fr-models"}), 0);
    init_output_gpio();
    mi_sim_ao_set_realtime(false);
    mi_sim_clear_failures();
    clear_requests();
    get_device_config.soundVolume.set("50");
    get_device_config.soundReversePin.set("0");
    auto& ds = http_info.device_status;
    for (auto* f : {&ds.gnss, &ds.gsm, &ds.wifi, &ds.storage, &ds.server, &ds.camera}) *f = 1;
    http_info.fetch_rider_session.session_created = 0;
    http_info.start_rider_session.respone.sessionId.set("S1");
    http_info.fetch_rider_session.respone.totalDis = 0;
    http_info.fetch_rider_session.respone.totalTime = 0;
    http_info.start_rider_session.respone.timeIn24H = 0;
    limits(0, 0, 0, 0);
    http_info.finish_rider_session.finish_abnormal = 0;
    info_power.reset_app = 0;
    ao_start(st);
  }
  void TearDown() override {
    qor_clock_sim_manual(false);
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
        if (std::sscanf(e->d_name, "ao0_%d.wav", &n) == 1) files.emplace_back(n, e->d_name);
      }
      closedir(d);
    }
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
        if (!clip.empty() && c.data.compare(0, clip.size(), clip) == 0) found = e->d_name;
      }
      closedir(d);
    }
    return found;
  }

  std::string speaker() const { return read_all(root("/sys/class/gpio/gpio4/value")); }

  test_root root;
  ao_state st;
};

// ---- choice and order ------------------------------------------------------

struct round_case {
  const char* name;
  std::function<void(var_http_api_warning_type_s&)> raise;
  bool session;
  std::vector<std::string> texts;
  std::function<void(var_http_api_warning_type_s&)> after;  // what stays pending
};

TEST_F(AudioOut, RoundPlaysThePromptsDueInTableOrder) {
  using T = var_http_api_warning_type_s;
  auto lost_gnss = [](T&) { http_info.device_status.gnss = 0; };
  const round_case cases[] = {
      {"nothing", [](T&) {}, false, {}, nullptr},
      {"start ok",
       [](T& t) { t.start_rider_session = 1; },
       false,
       {"Bắt đầu phiên học thành công"},
       nullptr},
      {"start failed",
       [](T& t) { t.start_rider_session = -1; },
       false,
       {"Bắt đầu phiên học thất bại"},
       nullptr},
      {"finish ok",
       [](T& t) { t.finish_rider_session = 1; },
       false,
       {"Kết thúc phiên học thành công"},
       nullptr},
      {"finish failed",
       [](T& t) { t.finish_rider_session = -1; },
       false,
       {"Kết thúc phiên học thất bại"},
       nullptr},
      {"start then finish",
       [](T& t) {
         t.finish_rider_session = -1;
         t.start_rider_session = 1;
       },
       false,
       {"Bắt đầu phiên học thành công", "Kết thúc phiên học thất bại"},
       nullptr},
      {"recognizing after 10 rounds",
       [](T& t) {
         t.recognizing.status = 1;
         t.recognizing.timer = 10;
       },
       false,
       {"Đang nhận diện học viên"},
       [](T& t) {
         EXPECT_EQ(t.recognizing.status.load(), 0);
         EXPECT_EQ(t.recognizing.timer.load(), 1);
       }},
      {"recognizing too soon stays pending",
       [](T& t) {
         t.recognizing.status = 1;
         t.recognizing.timer = 9;
       },
       false,
       {},
       [](T& t) {
         EXPECT_EQ(t.recognizing.status.load(), 1);
         EXPECT_EQ(t.recognizing.timer.load(), 10);
       }},
      {"success then failure",
       [](T& t) {
         t.recognition_failed.status = 1;
         t.recognition_success.status = 1;
       },
       false,
       {"Nhận diện học viên thành công", "Nhận diện học viên thất bại"},
       nullptr},
      {"teacher card before student card",
       [](T& t) {
         t.swipe_student_card = 1;
         t.swipe_teacher_card = 1;
       },
       false,
       {"Vui lòng quẹt thẻ giảng viên"},
       [](T& t) { EXPECT_EQ(t.swipe_student_card.load(), 1); }},
      {"student card",
       [](T& t) { t.swipe_student_card = 1; },
       false,
       {"Vui lòng quẹt thẻ học viên"},
       nullptr},
      {"first pending sample picture",
       [](T& t) {
         t.get_sample_img_finish = 1;
         t.get_sample_img_5 = 1;
         t.get_sample_img_2 = 1;
       },
       false,
       {"Ảnh 2: Mặt thẳng và song song với camera"},
       [](T& t) {
         EXPECT_EQ(t.get_sample_img_5.load(), 1);
         EXPECT_EQ(t.get_sample_img_finish.load(), 1);
       }},
      {"sample 1",
       [](T& t) { t.get_sample_img_1 = 1; },
       false,
       {"Ảnh 1: Mặt thẳng và song song với camera"},
       nullptr},
      {"sample 3",
       [](T& t) { t.get_sample_img_3 = 1; },
       false,
       {"Ảnh 3: Nghiêng mặt về phía tay trái của bạn"},
       nullptr},
      {"sample 4",
       [](T& t) { t.get_sample_img_4 = 1; },
       false,
       {"Ảnh 4: Nghiêng mặt về phía tay phải của bạn"},
       nullptr},
      {"sample 5",
       [](T& t) { t.get_sample_img_5 = 1; },
       false,
       {"Ảnh 5: Hơi cúi mặt xuống dưới"},
       nullptr},
      {"sample 6",
       [](T& t) { t.get_sample_img_6 = 1; },
       false,
       {"Ảnh 6: Hơi nghểnh mặt lên trên"},
       nullptr},
      {"samples finished",
       [](T& t) { t.get_sample_img_finish = 1; },
       false,
       {"Hoàn thành cài đặt nhận dạng"},
       nullptr},
      {"update request first",
       [](T& t) {
         t.update_firmware_error = 1;
         t.update_firmware_success = 1;
         t.update_firmware_request = 1;
       },
       false,
       {"Đang cập nhật phần mềm"},
       [](T& t) { EXPECT_EQ(t.update_firmware_success.load(), 1); }},
      {"update error",
       [](T& t) { t.update_firmware_error = 1; },
       false,
       {"Cập nhật phần mềm thất bại"},
       nullptr},
      {"card, sample 2 and update error in one round",
       [](T& t) {
         t.update_firmware_error = 1;
         t.get_sample_img_2 = 1;
         t.swipe_student_card = 1;
       },
       false,
       {"Vui lòng quẹt thẻ học viên", "Ảnh 2: Mặt thẳng và song song với camera",
        "Cập nhật phần mềm thất bại"},
       nullptr},
      {"lost positioning outside a session", lost_gnss, false, {}, nullptr},
      {"lost positioning in a session", lost_gnss, true, {"Mất kết nối định vị"}, nullptr},
      {"session warnings between face check and card",
       [](T& t) {
         http_info.device_status.gnss = 0;
         http_info.device_status.camera = 0;
         t.swipe_teacher_card = 1;
         t.recognition_failed.status = 1;
       },
       true,
       {"Nhận diện học viên thất bại", "Mất kết nối định vị", "Mất kết nối camera",
        "Vui lòng quẹt thẻ giảng viên"},
       nullptr},
      {"every group at once",
       [](T& t) {
         t.start_rider_session = 1;
         t.finish_rider_session = 1;
         t.recognizing.status = 1;
         t.recognizing.timer = 30;
         t.recognition_success.status = 1;
         t.recognition_failed.status = 1;
         http_info.device_status.storage = 0;
         t.swipe_teacher_card = 1;
         t.get_sample_img_6 = 1;
         t.update_firmware_request = 1;
       },
       true,
       {"Bắt đầu phiên học thành công", "Kết thúc phiên học thành công", "Đang nhận diện học viên",
        "Nhận diện học viên thành công", "Nhận diện học viên thất bại", "Mất kết nối bộ nhớ",
        "Vui lòng quẹt thẻ giảng viên", "Ảnh 6: Hơi nghểnh mặt lên trên", "Đang cập nhật phần mềm"},
       nullptr},
  };
  auto& t = http_info.warning_status.type;
  for (const round_case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_requests();
    auto& ds = http_info.device_status;
    for (auto* f : {&ds.gnss, &ds.gsm, &ds.wifi, &ds.storage, &ds.server, &ds.camera}) *f = 1;
    http_info.fetch_rider_session.session_created = c.session ? 1 : 0;
    st = ao_state{};
    ao_start(st);
    c.raise(t);
    EXPECT_EQ(round(), c.texts);
    if (c.after) c.after(t);
  }
}

TEST_F(AudioOut, RecognizingPlaysAtMostEveryTenRounds) {
  auto& r = http_info.warning_status.type.recognizing;
  std::vector<int> played;
  for (int n = 1; n <= 25; ++n) {
    r.status = 1;  // the face check asks every round
    if (!round().empty()) played.push_back(n);
  }
  EXPECT_EQ(played, (std::vector<int>{11, 21}));
}

// A request raised again while its prompt plays is not cleared with the first.
TEST_F(AudioOut, RequestRaisedWhilePlayingIsServedNextRound) {
  auto& t = http_info.warning_status.type;
  t.swipe_teacher_card = 1;
  std::vector<std::string> texts;
  auto player = [&](const char* text, const char*) {
    texts.push_back(text);
    if (texts.size() == 1) t.swipe_teacher_card = 1;  // a second card request
  };
  ao_round(st, player);
  EXPECT_EQ(t.swipe_teacher_card.load(), 1);
  ao_round(st, player);
  ao_round(st, player);
  EXPECT_EQ(texts, (std::vector<std::string>{"Vui lòng quẹt thẻ giảng viên",
                                             "Vui lòng quẹt thẻ giảng viên"}));
  EXPECT_EQ(t.swipe_teacher_card.load(), 0);
}

TEST_F(AudioOut, FirmwareUpdatePromptsLogAndRestartAfterSuccess) {
  struct fw_case {
    std::atomic<int>* request;
    const char* text;
    const char* log;
    uint8_t reset_app;
  };
  auto& t = http_info.warning_status.type;
  const fw_case cases[] = {
      {&t.update_firmware_request, "Đang cập nhật phần mềm", "Đang cập nhật phần mềm", 0},
      {&t.update_firmware_success, "Cập nhật phần mềm thành công", "Cập nhật phần mềm thành công",
       1},
      {&t.update_firmware_error, "Cập nhật phần mềm thất bại", "Cập nhật phần mềm thất bại", 0},
  };
  for (const fw_case& c : cases) {
    SCOPED_TRACE(c.text);
    info_power.reset_app = 0;
    std::remove(root("/var/log_main.txt").c_str());
    *c.request = 1;
    int reset_while_playing = -1;
    ao_round(st, [&](const char* text, const char*) {
      EXPECT_STREQ(text, c.text);
      reset_while_playing = info_power.reset_app.load();
    });
    EXPECT_EQ(reset_while_playing, 0);  // the prompt is heard before the restart
    EXPECT_EQ(info_power.reset_app.load(), c.reset_app);
    EXPECT_TRUE(logged(root, c.log));
  }
}

// ---- playback --------------------------------------------------------------

TEST_F(AudioOut, EveryProvisionedClipPlaysSampleForSample) {
  std::vector<std::pair<std::string, std::string>> prompts;  // text, file format
  for (int p = 0; p <= static_cast<int>(ao_prompt::update_firmware_error); ++p)
    prompts.emplace_back(ao_prompt_text(static_cast<ao_prompt>(p)),
                         ao_prompt_file(static_cast<ao_prompt>(p)));
  for (int w = 0; w <= static_cast<int>(session_warning::prepare_over_10h_in_day); ++w)
    prompts.emplace_back(session_warning_text(static_cast<session_warning>(w)),
                         session_warning_file(static_cast<session_warning>(w)));
  ASSERT_EQ(prompts.size(), 34u);
  for (auto& p : prompts) ao_play_prompt(p.first.c_str(), p.second.c_str());

  std::vector<capture> caps = captures();
  ASSERT_EQ(caps.size(), prompts.size());
  const std::string desk = root("/customer/Desktop");
  for (size_t i = 0; i < prompts.size(); ++i) {
    char path[512];
    std::snprintf(path, sizeof path, prompts[i].second.c_str(), desk.c_str());
    SCOPED_TRACE(path);
    std::string clip = clip_of(path);
    ASSERT_GT(clip.size(), 1000u) << "not provisioned";
    EXPECT_EQ(caps[i].channels, 1u);
    EXPECT_EQ(caps[i].rate, 16000u);
    EXPECT_TRUE(caps[i].data == expected_capture(clip, 2048));  // no replay of the clip's start
    EXPECT_TRUE(logged(root, std::string("Phát âm thanh cảnh báo: ") + path));
  }
  auto m = log_messages(root);
  EXPECT_EQ(std::count(m.begin(), m.end(), "Phát âm thanh cảnh báo xong"), 34);
  EXPECT_EQ(http_info.warning_status.status.load(), 0);
  EXPECT_TRUE(http_info.warning_status.message.empty());
}

TEST_F(AudioOut, StereoClipUses4096ByteFrames) {
  std::string clip = pcm_ramp(4096 * 3 + 1000);
  wav_spec w;
  w.channels = 2;
  w.rate = 8000;
  write_all_text(prompt_path("stereo.wav"), wav_file(w, clip));
  ASSERT_EQ(ao_play_file(prompt_path("stereo.wav").c_str()), 0);
  std::vector<capture> caps = captures();
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0].channels, 2u);
  EXPECT_EQ(caps[0].rate, 8000u);
  EXPECT_EQ(caps[0].data.size(), 4u * 4096 + 10 * 4096);
  EXPECT_TRUE(caps[0].data == expected_capture(clip, 4096));
}

// A restarted application adds its captures after the earlier ones.
TEST_F(AudioOut, CapturesFollowTheEarlierOnesOfTheFolder) {
  creat_folder(root("/sim/audio").c_str());
  write_all_text(root("/sim/audio/ao0_7.wav"), "from an earlier run");
  ASSERT_EQ(ao_play_file(prompt_path("mat_ket_noi_camera.wav").c_str()), 0);
  capture c = read_capture(root("/sim/audio/ao0_8.wav"));
  EXPECT_EQ(prompt_of(c), "mat_ket_noi_camera.wav");
}

TEST_F(AudioOut, MissingOrTinyFileIsSkippedSilently) {
  write_all_text(prompt_path("tiny.wav"), wav_file(wav_spec{}, pcm_ramp(1024 - 44)));
  write_all_text(root("/sys/class/gpio/gpio4/value"), "untouched\n");
  for (const char* name : {"absent.wav", "tiny.wav"}) {
    SCOPED_TRACE(name);
    std::string fmt = std::string("%s/voice_warning/") + name;
    ao_play_prompt("Vui lòng quẹt thẻ học viên", fmt.c_str());
    EXPECT_TRUE(logged(root, "Phát âm thanh cảnh báo lỗi (Không có file): " + prompt_path(name)));
  }
  EXPECT_TRUE(captures().empty());
  EXPECT_EQ(speaker(), "untouched\n");  // the amplifier never switched on
  EXPECT_EQ(http_info.warning_status.status.load(), 0);
}

TEST_F(AudioOut, HeaderTheOutputCannotPlayAbandonsThePrompt) {
  struct header_case {
    const char* name;
    wav_spec spec;
  };
  auto spec = [](auto change) {
    wav_spec w;
    change(w);
    return w;
  };
  const header_case cases[] = {
      {"8-bit", spec([](wav_spec& w) { w.bits = 8; })},
      {"24-bit", spec([](wav_spec& w) { w.bits = 24; })},
      {"three channels", spec([](wav_spec& w) { w.channels = 3; })},
      {"no channel", spec([](wav_spec& w) { w.channels = 0; })},
      {"float samples", spec([](wav_spec& w) { w.format = 3; })},
      {"rate 7000", spec([](wav_spec& w) { w.rate = 7000; })},
      {"rate 0", spec([](wav_spec& w) { w.rate = 0; })},
      {"not RIFF", spec([](wav_spec& w) { w.riff = "RIFX"; })},
      {"longer format block", spec([](wav_spec& w) { w.fmt_len = 18; })},
  };
  for (const char* pin : {"0", "1"}) {
    get_device_config.soundReversePin.set(pin);
    for (const header_case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " pin " + pin);
      std::string path = prompt_path("broken.wav");
      write_all_text(path, wav_file(c.spec, pcm_ramp(4000)));
      EXPECT_EQ(ao_play_file(path.c_str()), -1);
      EXPECT_TRUE(logged(
          root, "Phát âm thanh cảnh báo lỗi (File không phải PCM 16-bit mono/stereo): " + path));
      EXPECT_EQ(speaker(), pin[0] == '1' ? "1\n" : "0\n");  // amplifier off again
    }
  }
  EXPECT_TRUE(captures().empty());
  // The output is free for the next prompt.
  EXPECT_EQ(ao_play_file(prompt_path("vui_long_quet_the_hoc_vien.wav").c_str()), 0);
  ASSERT_EQ(captures().size(), 1u);
  EXPECT_EQ(prompt_of(captures()[0]), "vui_long_quet_the_hoc_vien.wav");
}

TEST_F(AudioOut, FileThatCannotBeOpenedAbandonsThePrompt) {
  std::string path = prompt_path("gone.wav");
  EXPECT_EQ(ao_play_file(path.c_str()), -1);
  EXPECT_TRUE(
      logged(root, "failed to open input file[" + path + "], error[No such file or directory] "));
  EXPECT_EQ(speaker(), "0\n");
  EXPECT_TRUE(captures().empty());
}

TEST_F(AudioOut, OutputSetUpFailureAbandonsThePromptAndFreesTheOutput) {
  const int users = mi_sim_sys_users();
  const MI_S32 code = MI_ERR_CODE(MI_MODULE_AO, MI_ERR_BUSY);
  const std::string clip_path = prompt_path("ket_noi_camera_tro_lai.wav");
  for (const char* fn :
       {"MI_AO_SetPubAttr", "MI_AO_Enable", "MI_AO_SetVolume", "MI_AO_EnableChn", "MI_SYS_Init"}) {
    SCOPED_TRACE(fn);
    mi_sim_fail(fn, code);
    EXPECT_EQ(ao_play_file(clip_path.c_str()), -1);
    EXPECT_TRUE(logged(
        root, std::string("Phát âm thanh cảnh báo lỗi (") + fn + ": 0xa0052012): " + clip_path));
    EXPECT_EQ(speaker(), "0\n");
    EXPECT_EQ(mi_sim_sys_users(), users);
    size_t before = captures().size();
    EXPECT_EQ(ao_play_file(clip_path.c_str()), 0);  // nothing left half open
    std::vector<capture> caps = captures();
    ASSERT_GT(caps.size(), before);
    EXPECT_TRUE(caps.back().data == expected_capture(clip_of(clip_path), 2048));
  }
}

TEST_F(AudioOut, VolumeFromTheSoundVolumeSetting) {
  struct volume_case {
    const char* text;
    int db;
  };
  const volume_case cases[] = {{"50", -10}, {"100", 30}, {"0", -60},  {"60", 0},
                               {"95", 30},  {"", -60},   {"abc", -60}};
  for (const volume_case& c : cases) EXPECT_EQ(ao_volume_db(c.text), c.db) << c.text;

  mi_sim_trace_clear();
  mi_sim_trace_enable(true);
  for (const char* v : {"100", "0", "50"}) {
    get_device_config.soundVolume.set(v);
    ASSERT_EQ(ao_play_file(prompt_path("mat_ket_noi_camera.wav").c_str()), 0);
  }
  std::vector<std::string> volumes;
  for (const std::string& call : mi_sim_trace())
    if (call.rfind("MI_AO_SetVolume", 0) == 0) volumes.push_back(call);
  EXPECT_EQ(volumes, (std::vector<std::string>{"MI_AO_SetVolume 0 0 30", "MI_AO_SetVolume 0 0 -60",
                                               "MI_AO_SetVolume 0 0 -10"}));
}

// While a prompt plays the amplifier is on and the real-time summary shows the
// prompt; afterwards both are back.
TEST_F(AudioOut, AmplifierAndSummaryWhilePlaying) {
  EXPECT_EQ(ao_amp_level(true, "0"), 1);
  EXPECT_EQ(ao_amp_level(false, "0"), 0);
  EXPECT_EQ(ao_amp_level(true, "1"), 0);
  EXPECT_EQ(ao_amp_level(false, "1"), 1);
  EXPECT_EQ(ao_amp_level(true, ""), 1);

  // Half a second at 8 kHz, played at the output's pace.
  wav_spec w8k;
  w8k.rate = 8000;
  write_all_text(prompt_path("long.wav"), wav_file(w8k, pcm_ramp(8000)));
  mi_sim_ao_set_realtime(true);
  const char* text = "Mất kết nối với máy chủ";
  for (const char* pin : {"0", "1"}) {
    SCOPED_TRACE(std::string("reverse pin ") + pin);
    get_device_config.soundReversePin.set(pin);
    const std::string on = pin[0] == '1' ? "0\n" : "1\n", off = pin[0] == '1' ? "1\n" : "0\n";
    write_all_text(root("/sys/class/gpio/gpio4/value"), off);
    std::thread player([&] { ao_play_prompt(text, "%s/voice_warning/long.wav"); });
    bool seen = wait_until([&] {
      char buf[8192];
      summary_realtime_text(buf, sizeof buf, "2025-01-01T00:00:00+07:00");
      return std::strstr(buf,
                         "\"warning\": {\n    \"status\": 1,\n    \"message\": "
                         "\"Mất kết nối với máy chủ\"\n  }") != nullptr &&
             speaker() == on;
    });
    player.join();
    EXPECT_TRUE(seen);
    EXPECT_EQ(speaker(), off);
    char buf[8192];
    summary_realtime_text(buf, sizeof buf, "2025-01-01T00:00:00+07:00");
    EXPECT_NE(std::strstr(buf, "\"warning\": {\n    \"status\": 0,\n    \"message\": \"\"\n  }"),
              nullptr);
  }
  EXPECT_EQ(captures().size(), 2u);
}

// ---- the thread through the stepped clock ----------------------------------

TEST_F(AudioOut, ThreadClearsStaleWarningAndClosesSessionOverLimit) {
  qor_clock_sim_manual(true);
  // A resumed session brought back the text of a prompt that was playing.
  http_info.warning_status.status = 1;
  http_info.warning_status.message.set("Bắt đầu phiên học thành công");
  // A session past the 4-hour limit with automatic logout.
  limits(14400, 1, 36000, 0);
  http_info.fetch_rider_session.respone.totalTime = 14401;
  http_info.fetch_rider_session.respone.totalDis = 5000;
  http_info.fetch_rider_session.session_created = 1;
  http_info.warning_status.type.swipe_teacher_card = 1;

  flag_t stop{0};
  pthread_t th;
  ASSERT_EQ(pthread_create(&th, nullptr, ao_task, &stop), 0);
  ASSERT_TRUE(qor_clock_sim_wait_idle(1));
  EXPECT_EQ(http_info.warning_status.status.load(), 1);  // still waiting its 10 s
  EXPECT_TRUE(captures().empty());

  ASSERT_TRUE(qor_clock_sim_step(10000, 1000, 1));  // start and first round
  EXPECT_EQ(http_info.warning_status.status.load(), 0);
  EXPECT_TRUE(http_info.warning_status.message.empty());
  EXPECT_EQ(http_info.finish_rider_session.finish_abnormal.load(), 1);
  std::vector<std::string> played;
  for (const capture& c : captures()) played.push_back(prompt_of(c));
  EXPECT_EQ(played, (std::vector<std::string>{"phien_hoc_da_qua_4_tieng_vui_long_dang_xuat.wav",
                                              "vui_long_quet_the_giang_vien.wav"}));

  // The limit prompt repeats only after 300 rounds; a finish request plays at once.
  http_info.warning_status.type.finish_rider_session = 1;
  ASSERT_TRUE(qor_clock_sim_step(5000, 1000, 1));
  ASSERT_EQ(captures().size(), 3u);
  EXPECT_EQ(prompt_of(captures()[2]), "ket_thuc_phien_hoc_thanh_cong.wav");

  stop = 1;
  qor_clock_sim_advance(1000);
  pthread_join(th, nullptr);
}

}  // namespace
