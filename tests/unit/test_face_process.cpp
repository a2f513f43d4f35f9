// Recognition thread duties: snapshot pacing and failures, sample pictures,
// and the escalation when the engine stays down.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/folder_function.h"
#include "core/variable_mdvr.h"
#include "identity/face_process.h"
#include "media/snapshot.h"
#include "test_face_util.h"
#include "test_root.h"

namespace {

// Snapshot call count per mode, indexed by the mode value 0 to 2.
int g_snap_calls[3];
// Camera passed to the most recent snapshot call; -1 means no call was made.
int g_snap_camera = -1;
// Both the return value of fake_snap and the number of bytes it writes; 0 acts as a failed
// snapshot.
int g_snap_len = 0;

// A snapshot stand-in: counts the calls per mode and, for a plain snapshot
// with a picture, leaves `g_snap_len` bytes in snap.jpg.
int fake_snap(int camera, int mode) {
  // The camera is recorded even for a mode outside 0 to 2, which goes uncounted.
  g_snap_camera = camera;
  if (mode >= 0 && mode < 3) ++g_snap_calls[mode];
  if (mode == SNAP_MODE_NORMAL && g_snap_len > 0) {
    std::string bytes(static_cast<size_t>(g_snap_len), 'J');
    creat_folder(qor_path(SNAP_DIR).c_str());
    write_all_text(qor_path(SNAP_FILE), bytes);
  }
  return g_snap_len;
}

// SetUp puts the thread in its working state: platform status 3, recognizer status 1, both streams
// on, camera 1 and no sample request. Each test gets a fresh st, since it is a fixture member.
class FaceThread : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int& c : g_snap_calls) c = 0;
    g_snap_camera = -1;
    g_snap_len = 0;
    info_power.reset_app = 0;
    info_power.reboot = 0;
    info_fr.fr_platform.status = 3;
    info_fr.fr_recog.status = 1;
    img_common_type[0].mi_mainstream_venc_query_status = 1;
    img_common_type[1].mi_mainstream_venc_query_status = 1;
    data_config.feature_info.camera_channel_use = 1;
    auto& ts = http_info.upload_recog_avatar.take_sample;
    ts.takeCmd = 0;
    ts.imageNum = 0;
    ts.status = 0;
  }
  void TearDown() override {
    info_power.reset_app = 0;
    info_power.reboot = 0;
    info_fr.fr_platform.status = 0;
    info_fr.fr_recog.status = 0;
    img_common_type[0].mi_mainstream_venc_query_status = 0;
    img_common_type[1].mi_mainstream_venc_query_status = 0;
    http_info.upload_recog_avatar.request.UserCode.clear();
  }
  // Reads the main log under the test root, where the thread writes its messages.
  std::string log() { return read_all(root("/var/log_main.txt")); }
  test_root root;
  face_recog_thread_state st;
};

}  // namespace

// Exactly one row combination, platform 3, recognizer 1 and stream on, takes an AI snapshot. The
// camera passed is channel use minus 1, so use 2 snaps camera 1.
TEST_F(FaceThread, AnalysesOnlyWithEngineRecognizerAndStream) {
  struct {
    int platform, recog, stream, camera_use;
    int ai_calls;
    int camera;
  } cases[] = {
      {3, 1, 1, 1, 1, 0},  {3, 1, 1, 2, 1, 1},  {4, 1, 1, 1, 0, -1},
      {3, 0, 1, 1, 0, -1}, {3, 2, 1, 1, 0, -1}, {3, 1, 0, 1, 0, -1},
  };
  g_snap_len = 5000;
  for (const auto& c : cases) {
    g_snap_calls[SNAP_MODE_AI] = 0;
    g_snap_camera = -1;
    info_fr.fr_platform.status = static_cast<char>(c.platform);
    info_fr.fr_recog.status = static_cast<char>(c.recog);
    data_config.feature_info.camera_channel_use = static_cast<uint8_t>(c.camera_use);
    // The stream flag is looked up for the selected camera, so each row disables only that
    // camera's stream.
    img_common_type[c.camera_use - 1].mi_mainstream_venc_query_status =
        static_cast<uint8_t>(c.stream);
    face_recog_pass(st, fake_snap);
    EXPECT_EQ(g_snap_calls[SNAP_MODE_AI], c.ai_calls);
    EXPECT_EQ(g_snap_camera, c.camera);
    // Restores the stream so the next row starts with its camera on.
    img_common_type[c.camera_use - 1].mi_mainstream_venc_query_status = 1;
  }
}

TEST_F(FaceThread, SixteenthSnapshotFailureAsksForARestart) {
  g_snap_len = 0;
  // Fifteen failed AI snapshots are tolerated without a restart request.
  for (int i = 1; i <= 15; ++i) face_recog_pass(st, fake_snap);
  EXPECT_EQ(info_power.reset_app.load(), 0);
  EXPECT_EQ(st.snap_fail_count, 15);
  // A success in between does not clear the count.
  g_snap_len = 100;
  // A success leaves snap_fail_count at 15, so failures are counted in total, not in a row.
  face_recog_pass(st, fake_snap);
  EXPECT_EQ(st.snap_fail_count, 15);
  g_snap_len = 0;
  face_recog_pass(st, fake_snap);
  // The 16th failure sets reset_app and restarts the count at 1 rather than 16.
  EXPECT_EQ(info_power.reset_app.load(), 1);
  EXPECT_EQ(st.snap_fail_count, 1);
  EXPECT_NE(log().find("Snap image for AI chn1 err"), std::string::npos);

  // While the restart is pending no snapshot is taken.
  const int calls = g_snap_calls[SNAP_MODE_AI];
  // With reset_app set, a pass takes no AI snapshot.
  face_recog_pass(st, fake_snap);
  EXPECT_EQ(g_snap_calls[SNAP_MODE_AI], calls);
}

TEST_F(FaceThread, DeadEngineAsksForARebootAfterTwoMinutes) {
  struct {
    int platform, recog;
  } cases[] = {{4, 0}, {3, 2}};
  for (const auto& c : cases) {
    face_recog_thread_state s;
    info_power.reboot = 0;
    info_fr.fr_platform.status = static_cast<char>(c.platform);
    info_fr.fr_recog.status = static_cast<char>(c.recog);
    // Platform 4 or recognizer 2 counts as a failed pass. The 1200th consecutive one sets reboot;
    // 1199 do not.
    for (int i = 0; i < 1199; ++i) face_recog_pass(s, fake_snap);
    EXPECT_EQ(info_power.reboot.load(), 0);
    face_recog_pass(s, fake_snap);
    EXPECT_EQ(info_power.reboot.load(), 1);
  }
  // The reboot request leaves this line in the main log.
  EXPECT_NE(log().find("Reboot khi khởi tạo nhận dạng khuôn mặt lỗi"), std::string::npos);

  // Counted on every pass, also while a restart is pending; a recovery clears it.
  face_recog_thread_state s;
  info_power.reboot = 0;
  info_power.reset_app = 1;
  info_fr.fr_platform.status = 4;
  // Failed passes are counted even while reset_app is pending, which blocks snapshots.
  for (int i = 0; i < 600; ++i) face_recog_pass(s, fake_snap);
  info_fr.fr_platform.status = 3;
  info_fr.fr_recog.status = 0;
  // A pass with platform 3 and recognizer 0 is not a failure and clears fail_timer, so the count
  // starts again.
  face_recog_pass(s, fake_snap);
  EXPECT_EQ(s.fail_timer, 0);
  info_fr.fr_platform.status = 4;
  for (int i = 0; i < 1199; ++i) face_recog_pass(s, fake_snap);
  // Only 1199 failures after the clear, so no reboot yet.
  EXPECT_EQ(info_power.reboot.load(), 0);
}

TEST_F(FaceThread, MissingModelGivesPlatformFailureAndLaterReboot) {
  algo_fr_sim_reset();
  ASSERT_EQ(algo_fr_sim_install_models(), 0);
  // Removing a single model makes platform start fail.
  ASSERT_EQ(std::remove(root("/customer/Desktop/fr/models/fr_cos256.img").c_str()), 0);
  face_recog_platform_start();
  // A failed start sets platform status 4 and logs the init error. That status then drives the
  // 1200-pass reboot.
  EXPECT_EQ(info_fr.fr_platform.status.load(), 4);
  EXPECT_NE(log().find("fr_platform_init error"), std::string::npos);
  info_fr.fr_recog.status = 0;
  for (int i = 0; i < 1200; ++i) face_recog_pass(st, fake_snap);
  EXPECT_EQ(info_power.reboot.load(), 1);

  // Reinstalling the models and starting again yields status 3 and a success log.
  ASSERT_EQ(algo_fr_sim_install_models(), 0);
  face_recog_platform_start();
  EXPECT_EQ(info_fr.fr_platform.status.load(), 3);
  EXPECT_NE(log().find("fr_platform_init success"), std::string::npos);
}

TEST_F(FaceThread, TakeSampleCopiesThePictureAsItsNumber) {
  http_info.upload_recog_avatar.request.UserCode.set("AB12");
  auto& ts = http_info.upload_recog_avatar.take_sample;
  // Sample taking runs even when the recognizer is not ready.
  info_fr.fr_recog.status = 0;  // independent of the recognizer
  ts.imageNum = 3;
  ts.takeCmd = 1;
  g_snap_len = 2048;
  face_recog_pass(st, fake_snap);
  EXPECT_EQ(ts.takeCmd.load(), 0);
  EXPECT_EQ(ts.status.load(), 1);
  EXPECT_EQ(g_snap_calls[SNAP_MODE_NORMAL], 1);
  // The normal-mode snapshot is copied to /tmp/<UserCode>/<imageNum>.jpg. The request is cleared
  // and status is set to 1.
  EXPECT_EQ(read_all(root("/tmp/AB12/3.jpg")), std::string(2048, 'J'));
  EXPECT_NE(log().find("Snap image normal chn1 success"), std::string::npos);

  // A failed snapshot: status 0 and the old snap.jpg does not become sample 3.
  ts.takeCmd = 1;
  g_snap_len = 0;
  // A failed snapshot sets status 0 and leaves no 3.jpg, not even the one the previous pass wrote.
  face_recog_pass(st, fake_snap);
  EXPECT_EQ(ts.status.load(), 0);
  EXPECT_FALSE(exists(root("/tmp/AB12/3.jpg")));
  EXPECT_NE(log().find("Snap image normal chn1 err"), std::string::npos);
}

TEST_F(FaceThread, TakeSampleRefusesCodesThatAreNotPlain) {
  auto& ts = http_info.upload_recog_avatar.take_sample;
  g_snap_len = 2048;
  // Codes with a slash, a parent path, a space or nothing at all are refused before any snapshot.
  for (const char* code : {"../etc", "", "a b", "x/y"}) {
    http_info.upload_recog_avatar.request.UserCode.set(code);
    ts.imageNum = 1;
    ts.status = 1;
    ts.takeCmd = 1;
    face_recog_pass(st, fake_snap);
    // A refusal still clears the request and drops status from 1 to 0.
    EXPECT_EQ(ts.takeCmd.load(), 0) << code;
    EXPECT_EQ(ts.status.load(), 0) << code;
  }
  EXPECT_EQ(g_snap_calls[SNAP_MODE_NORMAL], 0);
  // Confirms that "../etc" created nothing outside the user folder under the root.
  EXPECT_FALSE(exists(root("/etc")));
  // A sample number outside 1..6 is refused too.
  http_info.upload_recog_avatar.request.UserCode.set("AB12");
  // Sample number 0 is refused even with a valid code.
  ts.imageNum = 0;
  ts.takeCmd = 1;
  face_recog_pass(st, fake_snap);
  EXPECT_EQ(ts.status.load(), 0);
}
