// Voice prompts: which prompts a round plays and in which order, the request
// handling, the firmware prompts with the restart, and the thread itself
// through the stepped clock (start, stale warning, automatic close).
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "audio_out_fixture.h"

namespace {

// ---- choice and order ------------------------------------------------------

struct round_case {
  const char* name;
  std::function<void(var_http_api_warning_type_s&)> raise;
  bool session;
  std::vector<std::string> texts;
  std::function<void(var_http_api_warning_type_s&)> after;  // what stays pending
};

// Each case starts from a fresh state with every link up, raises its requests, runs exactly one
// round and compares the texts heard, in play order, with the expected list.
TEST_F(AudioOut, RoundPlaysThePromptsDueInTableOrder) {
  using T = var_http_api_warning_type_s;
  // Clears only the positioning link and leaves the requests untouched, so the case's session
  // field alone decides whether the loss is heard.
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
         // Raised in the reverse of the expected order, so the order heard comes from the round's
         // own order and not from the order the flags were set.
         t.finish_rider_session = -1;
         t.start_rider_session = 1;
       },
       false,
       {"Bắt đầu phiên học thành công", "Kết thúc phiên học thất bại"},
       nullptr},
      {"recognizing after 10 rounds",
       [](T& t) {
         // With the timer at 10 the prompt plays, its status is cleared and the timer restarts at
         // 1.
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
         // One round short: nothing plays, the request stays raised and the timer only counts up,
         // here from 9 to 10.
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
         // Success is raised last but still plays before failure.
         t.recognition_failed.status = 1;
         t.recognition_success.status = 1;
       },
       false,
       {"Nhận diện học viên thành công", "Nhận diện học viên thất bại"},
       nullptr},
      {"teacher card before student card",
       [](T& t) {
         // Only one card prompt plays per round, and the teacher card goes first; the student card
         // request stays raised for a later round.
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
         // Only the first pending sample picture prompt plays; the later picture and the finish
         // request both stay raised.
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
         // The request prompt plays alone; the success request is still raised afterwards.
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
         // One prompt from each of three different groups plays in the same round, ordered card,
         // sample picture, then update.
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
         // Both link losses sit between the face check result and the card prompt and follow the
         // status order positioning, then camera; they play only because this case is in a
         // session.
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
         // One request from each group gives nine prompts in one round; the timer value is past
         // ten, so the recognizing prompt plays here too.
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
  // The same shared warning flags are reused by every case, which is why each case first clears
  // the requests and resets the links.
  auto& t = http_info.warning_status.type;
  for (const round_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops any request an earlier case left raised, such as the student card after the teacher
    // card case, so it can't play in this case's round.
    clear_requests();
    auto& ds = http_info.device_status;
    // All six links up, so the only link loss heard is the one the case sets.
    for (auto* f : {&ds.gnss, &ds.gsm, &ds.wifi, &ds.storage, &ds.server, &ds.camera}) *f = 1;
    http_info.fetch_rider_session.session_created = c.session ? 1 : 0;
    // A fresh state followed by start, so no counter from the earlier case carries over.
    st = ao_state{};
    ao_start(st);
    c.raise(t);
    // The texts come back in play order, so one comparison checks both which prompts played and
    // their order.
    EXPECT_EQ(round(), c.texts);
    if (c.after) c.after(t);
  }
}

// Raised on every one of 25 rounds, recognizing plays only at round 11 and again at round 21, ten
// rounds apart.
TEST_F(AudioOut, RecognizingPlaysAtMostEveryTenRounds) {
  auto& r = http_info.warning_status.type.recognizing;
  std::vector<int> played;
  for (int n = 1; n <= 25; ++n) {
    // Playing clears the status, so it has to be raised again before each round.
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
    // The flag is raised again during the first play; the check after the round shows the second
    // request survives, so it is still pending once the first prompt has played.
    if (texts.size() == 1) t.swipe_teacher_card = 1;  // a second card request
  };
  ao_round(st, player);
  EXPECT_EQ(t.swipe_teacher_card.load(), 1);
  // The second round plays the re-raised request and the third finds nothing, leaving two texts
  // and the flag cleared.
  ao_round(st, player);
  ao_round(st, player);
  EXPECT_EQ(texts, (std::vector<std::string>{"Vui lòng quẹt thẻ giảng viên",
                                             "Vui lòng quẹt thẻ giảng viên"}));
  EXPECT_EQ(t.swipe_teacher_card.load(), 0);
}

// For each firmware request the round plays its prompt and logs it. Only success sets the restart
// flag, and only once the prompt is finished.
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
    // The restart flag and the main log are reset for each case, so each case's checks see only
    // what its own round did.
    info_power.reset_app = 0;
    std::remove(root("/var/log_main.txt").c_str());
    *c.request = 1;
    // If the player is never called, the value stays -1 and the check below it fails.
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

// ---- the thread through the stepped clock ----------------------------------

TEST_F(AudioOut, ThreadClearsStaleWarningAndClosesSessionOverLimit) {
  // With the manual clock the thread advances only when the test steps time.
  qor_clock_sim_manual(true);
  // A resumed session brought back the text of a prompt that was playing.
  http_info.warning_status.status = 1;
  http_info.warning_status.message.set("Bắt đầu phiên học thành công");
  // A session past the 4-hour limit with automatic logout.
  limits(14400, 1, 36000, 0);
  // One second past the 14400 set as the limit just above.
  http_info.fetch_rider_session.respone.totalTime = 14401;
  http_info.fetch_rider_session.respone.totalDis = 5000;
  http_info.fetch_rider_session.session_created = 1;
  http_info.warning_status.type.swipe_teacher_card = 1;

  // ao_task runs until this flag is set; the test sets it at the end and then joins the thread.
  flag_t stop{0};
  pthread_t th;
  ASSERT_EQ(pthread_create(&th, nullptr, ao_task, &stop), 0);
  // Once the thread first waits, the stale warning is still set and nothing has been captured.
  ASSERT_TRUE(qor_clock_sim_wait_idle(1));
  EXPECT_EQ(http_info.warning_status.status.load(), 1);  // still waiting its 10 s
  EXPECT_TRUE(captures().empty());

  // Ten one-second steps cover the wait. After them the stale warning is cleared, the session is
  // closed abnormally, and the limit prompt plays before the teacher card prompt.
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
  // Five more seconds add exactly one capture, the finish prompt, because the limit prompt is not
  // due again yet.
  ASSERT_TRUE(qor_clock_sim_step(5000, 1000, 1));
  ASSERT_EQ(captures().size(), 3u);
  EXPECT_EQ(prompt_of(captures()[2]), "ket_thuc_phien_hoc_thanh_cong.wav");

  // The thread sees the stop flag only after the clock moves, so one more step lets it exit before
  // the join.
  stop = 1;
  qor_clock_sim_advance(1000);
  pthread_join(th, nullptr);
}

}  // namespace
