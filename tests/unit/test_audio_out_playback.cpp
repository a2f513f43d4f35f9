// Voice prompt playback: the provisioned clips compared sample for sample in
// the simulated board's capture, stereo frames, missing and broken files,
// output failures, volume, the speaker amplifier (also reversed) and the text
// the real-time summary shows while a prompt plays.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio_out_fixture.h"

namespace {

// ---- playback --------------------------------------------------------------

TEST_F(AudioOut, EveryProvisionedClipPlaysSampleForSample) {
  // The file entry is a format string whose %s is filled with the desktop folder below.
  std::vector<std::pair<std::string, std::string>> prompts;  // text, file format
  // Both loops run from value 0 up to the last value of their enum, counting on the values being
  // contiguous.
  for (int p = 0; p <= static_cast<int>(ao_prompt::update_firmware_error); ++p)
    prompts.emplace_back(ao_prompt_text(static_cast<ao_prompt>(p)),
                         ao_prompt_file(static_cast<ao_prompt>(p)));
  for (int w = 0; w <= static_cast<int>(session_warning::prepare_over_10h_in_day); ++w)
    prompts.emplace_back(session_warning_text(static_cast<session_warning>(w)),
                         session_warning_file(static_cast<session_warning>(w)));
  // 34 entries in all, which is also the number of "done" log lines checked at the end.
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
    // Fewer than 1000 bytes means the clip was never put in place, and the rest of that case's
    // checks would mean nothing.
    ASSERT_GT(clip.size(), 1000u) << "not provisioned";
    EXPECT_EQ(caps[i].channels, 1u);
    EXPECT_EQ(caps[i].rate, 16000u);
    EXPECT_TRUE(caps[i].data == expected_capture(clip, 2048));  // no replay of the clip's start
    EXPECT_TRUE(logged(root, std::string("Phát âm thanh cảnh báo: ") + path));
  }
  auto m = log_messages(root);
  // One "done" line for each of the 34 prompts, so no prompt ended early or was logged twice.
  EXPECT_EQ(std::count(m.begin(), m.end(), "Phát âm thanh cảnh báo xong"), 34);
  // After the last prompt the warning shown is cleared again.
  EXPECT_EQ(http_info.warning_status.status.load(), 0);
  EXPECT_TRUE(http_info.warning_status.message.empty());
}

TEST_F(AudioOut, StereoClipUses4096ByteFrames) {
  // Just over three frames of 4096 bytes of stereo audio; the expected capture is fourteen such
  // frames, checked both by size and by content.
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
  // A capture numbered 7 from an earlier run makes the new capture take number 8 instead of
  // overwriting it.
  write_all_text(root("/sim/audio/ao0_7.wav"), "from an earlier run");
  ASSERT_EQ(ao_play_file(prompt_path("mat_ket_noi_camera.wav").c_str()), 0);
  capture c = read_capture(root("/sim/audio/ao0_8.wav"));
  EXPECT_EQ(prompt_of(c), "mat_ket_noi_camera.wav");
}

TEST_F(AudioOut, MissingOrTinyFileIsSkippedSilently) {
  // A 44-byte header plus 980 bytes of audio makes a 1024-byte file, which is still handled like a
  // missing file.
  write_all_text(prompt_path("tiny.wav"), wav_file(wav_spec{}, pcm_ramp(1024 - 44)));
  // A marker value that no playback writes, so finding it unchanged proves the amplifier pin was
  // never touched.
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
  // Builds a default header with a single field changed, so each case breaks only one thing.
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
  // Every broken header is tried with the amplifier both normal and reversed; afterwards the pin
  // must hold the off level, which is "1" when reversed.
  for (const char* pin : {"0", "1"}) {
    get_device_config.soundReversePin.set(pin);
    for (const header_case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " pin " + pin);
      std::string path = prompt_path("broken.wav");
      write_all_text(path, wav_file(c.spec, pcm_ramp(4000)));
      // Each broken header makes playback return -1 with the same log line, whatever field was
      // changed.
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
  // A file that can't be opened returns -1, logs the system error text, leaves the amplifier off
  // and captures nothing.
  EXPECT_EQ(ao_play_file(path.c_str()), -1);
  EXPECT_TRUE(
      logged(root, "failed to open input file[" + path + "], error[No such file or directory] "));
  EXPECT_EQ(speaker(), "0\n");
  EXPECT_TRUE(captures().empty());
}

TEST_F(AudioOut, OutputSetUpFailureAbandonsThePromptAndFreesTheOutput) {
  // The count of system users before the loop must come back after each failure, so set-up is
  // fully undone.
  const int users = mi_sim_sys_users();
  // The same busy code is injected into each call and appears in hex in the log line.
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
    // The next play of the same clip succeeds, so the injected failure does not last beyond one
    // attempt.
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
  // The cases fit the setting minus 60, capped at 30 at the top: 50 gives -10 and 95 gives 30.
  // Empty or non-numeric text gives -60, the same as 0.
  const volume_case cases[] = {{"50", -10}, {"100", 30}, {"0", -60},  {"60", 0},
                               {"95", 30},  {"", -60},   {"abc", -60}};
  for (const volume_case& c : cases) EXPECT_EQ(ao_volume_db(c.text), c.db) << c.text;

  mi_sim_trace_clear();
  // The trace records every simulated call as text, and only the volume calls are kept below.
  mi_sim_trace_enable(true);
  for (const char* v : {"100", "0", "50"}) {
    get_device_config.soundVolume.set(v);
    ASSERT_EQ(ao_play_file(prompt_path("mat_ket_noi_camera.wav").c_str()), 0);
  }
  std::vector<std::string> volumes;
  for (const std::string& call : mi_sim_trace())
    if (call.rfind("MI_AO_SetVolume", 0) == 0) volumes.push_back(call);
  // The last field is the decibel value, one for each play, in the order the settings were made.
  EXPECT_EQ(volumes, (std::vector<std::string>{"MI_AO_SetVolume 0 0 30", "MI_AO_SetVolume 0 0 -60",
                                               "MI_AO_SetVolume 0 0 -10"}));
}

// While a prompt plays the amplifier is on and the real-time summary shows the
// prompt; afterwards both are back.
TEST_F(AudioOut, AmplifierAndSummaryWhilePlaying) {
  // The reverse pin "1" inverts the level; "0" and an empty setting both turn the amplifier on
  // with 1.
  EXPECT_EQ(ao_amp_level(true, "0"), 1);
  EXPECT_EQ(ao_amp_level(false, "0"), 0);
  EXPECT_EQ(ao_amp_level(true, "1"), 0);
  EXPECT_EQ(ao_amp_level(false, "1"), 1);
  EXPECT_EQ(ao_amp_level(true, ""), 1);

  // Half a second at 8 kHz, played at the output's pace.
  wav_spec w8k;
  w8k.rate = 8000;
  write_all_text(prompt_path("long.wav"), wav_file(w8k, pcm_ramp(8000)));
  // Playback at the output's real pace keeps the half-second clip playing long enough for the
  // polling below to see it.
  mi_sim_ao_set_realtime(true);
  const char* text = "Mất kết nối với máy chủ";
  for (const char* pin : {"0", "1"}) {
    SCOPED_TRACE(std::string("reverse pin ") + pin);
    get_device_config.soundReversePin.set(pin);
    const std::string on = pin[0] == '1' ? "0\n" : "1\n", off = pin[0] == '1' ? "1\n" : "0\n";
    // The pin starts at the off level, so finding the on level can only come from this playback.
    write_all_text(root("/sys/class/gpio/gpio4/value"), off);
    std::thread player([&] { ao_play_prompt(text, "%s/voice_warning/long.wav"); });
    // Polls until the summary shows status 1 with the prompt text while the amplifier is on.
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
    // Once the prompt ends, the summary shows status 0 and an empty message.
    EXPECT_NE(std::strstr(buf, "\"warning\": {\n    \"status\": 0,\n    \"message\": \"\"\n  }"),
              nullptr);
  }
  // One capture for each polarity.
  EXPECT_EQ(captures().size(), 2u);
}

}  // namespace

TEST(AudioOutWavHeader, ClipLengthIsTheDataLengthBoundedByTheFile) {
  const std::string pcm(400, '\x11');
  // The fields are, in order, the RIFF tag, PCM format 1, two channels, 48000 Hz, 16 bits and a
  // 16-byte format block.
  std::string stereo = wav_file(wav_spec{"RIFF", 1, 2, 48000, 16, 16}, pcm);
  const auto* p = reinterpret_cast<const unsigned char*>(stereo.data());
  ao_wav_clip clip;
  // The arguments are the buffer, the bytes in the buffer and the file's size.
  ASSERT_EQ(ao_wav_parse_header(p, stereo.size(), stereo.size(), &clip), 0);
  EXPECT_TRUE(clip.stereo);
  EXPECT_EQ(clip.rate, 48000u);
  EXPECT_EQ(clip.data_bytes, 400u);
  // The data length claims more than the file holds: the file's end bounds it.
  EXPECT_EQ(ao_wav_parse_header(p, stereo.size(), 44 + 100, &clip), 0);
  EXPECT_EQ(clip.data_bytes, 100u);
  // No more than a header, or less than one.
  EXPECT_EQ(ao_wav_parse_header(p, 44, 44, &clip), 0);
  EXPECT_EQ(clip.data_bytes, 0u);
  EXPECT_EQ(ao_wav_parse_header(p, 43, 43, &clip), -1);
}
