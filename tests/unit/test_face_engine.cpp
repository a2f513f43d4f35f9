// Face-recognition engine: bring-up, recognizer, one-frame analysis on real
// photographs, the verdict rule and the colour conversions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/folder_function.h"
#include "core/variable_mdvr.h"
#include "identity/face_algo_api.h"
#include "identity/face_data.h"
#include "identity/face_register.h"
#include "test_face_util.h"
#include "test_root.h"

namespace {

// Puts every global the engine writes back to zero: the region, each camera's box and draw flag,
// the recognition value and the score. It also restores camera 1 and a threshold of "30", so each
// test starts from the same configuration. The fixture calls it both before bring-up and after
// deinit.
void reset_records() {
  info_fr.region_set = Box{0, 0, 0, 0};
  for (auto& d : info_detection) {
    d.face_detection.draw_osd = 0;
    // Index 0 of each corner is x and index 1 is y, as the box test reads them.
    for (int i = 0; i < 2; ++i)
      d.face_detection.bbox_top_left[i] = d.face_detection.bbox_bottom_right[i] = 0;
  }
  http_info.auth_status.recognitionCurrentValue = 0;
  info_timekeeper.score = 0;
  // Channel use 1 makes the engine write into info_detection[0]; the box test sets 2 and reads
  // index 1.
  data_config.feature_info.camera_channel_use = 1;
  // The threshold is held as text; the result test expects every non-recognised value to stay
  // below this 30.
  get_device_config.threshRecog.set("30");
}

// The student's six sample photos: the portrait and five camera-like frames.
void write_samples(const std::string& folder, const cv::Mat& photo) {
  // Writes six sample files, img0 to img5: the raw portrait, four camera-sized scenes at different
  // scales and centres, and a brightened copy.
  creat_folder(folder.c_str());
  save_jpeg(photo, folder + "img0.jpg");
  save_jpeg(face_scene(photo, 1.0), folder + "img1.jpg");
  save_jpeg(face_scene(photo, 0.8, 0.45, 0.55), folder + "img2.jpg");
  save_jpeg(face_scene(photo, 0.9, 0.55, 0.45), folder + "img3.jpg");
  cv::Mat brighter;
  // Alpha 1.0 and beta 20 add 20 to every channel, saturating at 255.
  photo.convertTo(brighter, -1, 1.0, 20);
  save_jpeg(brighter, folder + "img4.jpg");
  save_jpeg(face_scene(photo, 1.1, 0.5, 0.52), folder + "img5.jpg");
}

// Set-up order matters: reset the globals, bring the engine up, write the samples, register them,
// then initialise the recognizer on the folder whose database the registration just wrote.
// RegisterImage must report at least one face, or recognizer init would read no database. TearDown
// releases the recognizer before clearing the globals.
class FaceEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_records();
    ASSERT_EQ(face_engine_up(), 0);
    write_samples(folder, face_photo("astronaut.jpg"));
    ASSERT_GT(RegisterImage(folder.data(), code.data()), 0);
    ASSERT_EQ(face_recog_init(folder.data()), 0);
  }
  void TearDown() override {
    face_recog_deinit();
    reset_records();
  }
  // root is declared before folder, so it is already constructed when folder's initialiser calls
  // it.
  test_root root;
  std::string code = "HV001";
  std::string folder = root("/customer/Desktop/qor/HV001/");
};

}  // namespace

// Each of the six files is required on its own: every round reinstalls the full set and deletes
// only one, so a -1 can be blamed on that file alone.
TEST(FacePlatform, InitNeedsEveryModelFile) {
  test_root root;
  // Baseline: with all files present, bring-up succeeds.
  EXPECT_EQ(face_engine_up(), 0);
  const char* files[] = {"/config/dla/ipu_firmware.bin",
                         "/customer/Desktop/fr/models/fr_det_y24.img",
                         "/customer/Desktop/fr/models/fr_feature_am.img",
                         "/customer/Desktop/fr/models/fr_cos256.img",
                         "/customer/Desktop/fr/models/far103_224y.img",
                         "/customer/Desktop/fr/models/fr_angle_y66.img"};
  for (const char* f : files) {
    // The reset keeps the previous round's library state from leaking into this one.
    algo_fr_sim_reset();
    ASSERT_EQ(algo_fr_sim_install_models(), 0);
    ASSERT_EQ(unlink(root(f).c_str()), 0);
    EXPECT_EQ(fr_platform_init(), -1) << f;
    int64_t h = 0;
    // After a failed init, handle creation must fail as well.
    EXPECT_NE(ALGO_FR_CreateHandle(&h), 0) << "no handle without the library, " << f;
  }
  // Present but unusable: the library's own error.
  algo_fr_sim_reset();
  ASSERT_EQ(algo_fr_sim_install_models(), 0);
  // The file exists but names a cascade that does not. Init then returns ALGO_FR_ERR_MODEL rather
  // than -1, which separates a missing model from an unusable one.
  write_all_text(root("/customer/Desktop/fr/models/fr_det_y24.img"),
                 "QOR-SIM-FR det\ncascade /no/such.xml\n");
  EXPECT_EQ(fr_platform_init(), ALGO_FR_ERR_MODEL);
}

// Without a reset and reinstall, the library is not initialised, so recognizer init fails and a
// run returns ERROR. Deinit still returns 0 after the failed init.
TEST(FacePlatform, RecognizerNeedsTheLibrary) {
  test_root root;
  algo_fr_sim_reset();
  std::string folder = root("/customer/Desktop/qor/X/");
  EXPECT_NE(face_recog_init(folder.data()), 0);
  // Captures stdout only to keep the engine's printed error out of the test output.
  testing::internal::CaptureStdout();
  EXPECT_EQ(face_recog_run(face_scene(face_photo("astronaut.jpg"))), FACE_RECOG_ERROR);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(face_recog_deinit(), 0);
}

TEST_F(FaceEngine, ResultCodesOnRealPhotographs) {
  const cv::Mat student = face_photo("astronaut.jpg");
  const cv::Mat other = face_photo("man_beard.jpg");
  const cv::Mat third = face_photo("man_smile.jpg");
  struct {
    const char* what;
    cv::Mat frame;
    int result;
    int draw_osd;
  } cases[] = {
      {"student centred", through_jpeg(face_scene(student)), FACE_RECOG_RECOGNISED, 1},
      {"student smaller, off centre", through_jpeg(face_scene(student, 0.85, 0.42, 0.5)),
       FACE_RECOG_RECOGNISED, 1},
      {"someone else", through_jpeg(face_scene(other)), FACE_RECOG_NOT_RECOGNISED, 1},
      {"a third person", through_jpeg(face_scene(third)), FACE_RECOG_NOT_RECOGNISED, 1},
      {"student outside the region", through_jpeg(face_scene(student, 0.8, 0.08, 0.5)),
       FACE_RECOG_OUTSIDE, 0},
      {"no face", through_jpeg(faceless_scene()), FACE_RECOG_NO_FACE, 0},
      {"two faces", through_jpeg(face_pair_scene(student, other)), FACE_RECOG_MANY_FACES, 0},
  };
  for (auto& c : cases) {
    // The 7 is a marker: the check below proves the run wrote 0 or 1 rather than leaving the old
    // value.
    info_detection[0].face_detection.draw_osd = 7;
    int r = face_recog_run(c.frame);
    EXPECT_EQ(r, c.result) << c.what;
    EXPECT_EQ(info_detection[0].face_detection.draw_osd.load(), c.draw_osd) << c.what;
    // The region is the frame inset by one eighth on each side: 1280/8 = 160, 720/8 = 90, 1280 -
    // 160 = 1120, 720 - 90 = 630. It is set even when no face is found.
    EXPECT_EQ(info_fr.region_set.x1, 160);
    EXPECT_EQ(info_fr.region_set.y1, 90);
    EXPECT_EQ(info_fr.region_set.x2, 1120);
    EXPECT_EQ(info_fr.region_set.y2, 630);
    // The value means different things per result: 0 for no face, -1 for several faces, a score of
    // at least 36 for a recognised face (mirrored into the timekeeper score), and under 30 for a
    // stranger.
    const int value = http_info.auth_status.recognitionCurrentValue;
    if (c.result == FACE_RECOG_NO_FACE) {
      EXPECT_EQ(value, 0) << c.what;
    } else if (c.result == FACE_RECOG_MANY_FACES) {
      EXPECT_EQ(value, -1) << c.what;
    } else if (c.result == FACE_RECOG_RECOGNISED) {
      EXPECT_GE(value, 36) << c.what;
      EXPECT_EQ(info_timekeeper.score.load(), value) << c.what;
    } else if (c.result == FACE_RECOG_NOT_RECOGNISED) {
      EXPECT_LT(value, 30) << c.what;
    }
  }
}

TEST_F(FaceEngine, BoxIsStoredInFramePixelsOfTheRecognitionCamera) {
  // With camera 2, the box goes to info_detection[1], while index 0 keeps the zero draw flag from
  // the reset.
  data_config.feature_info.camera_channel_use = 2;
  ASSERT_EQ(face_recog_run(face_scene(face_photo("astronaut.jpg"))), FACE_RECOG_RECOGNISED);
  const auto& fd = info_detection[1].face_detection;
  const int x1 = fd.bbox_top_left[0], y1 = fd.bbox_top_left[1];
  const int x2 = fd.bbox_bottom_right[0], y2 = fd.bbox_bottom_right[1];
  // The portrait's face sits in the upper middle of the photo, centred in the frame.
  EXPECT_GT(x1, 480);
  EXPECT_LT(x2, 800);
  EXPECT_GT(y1, 40);
  EXPECT_LT(y2, 330);
  EXPECT_GT(x2 - x1, 80);
  EXPECT_EQ(fd.draw_osd.load(), 1);
  EXPECT_EQ(info_detection[0].face_detection.draw_osd.load(), 0);
  int w = 0, h = 0;
  // Reports the size of the last analysed frame.
  face_recog_frame_size(&w, &h);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
}

TEST_F(FaceEngine, ThresholdAndOtherFrameSizes) {
  const cv::Mat student = face_photo("astronaut.jpg");
  // With a threshold of 100, the same centred student falls below the bar.
  get_device_config.threshRecog.set("100");
  EXPECT_EQ(face_recog_run(face_scene(student)), FACE_RECOG_NOT_RECOGNISED);
  get_device_config.threshRecog.set("30");
  // A full-HD frame: the region follows the frame.
  EXPECT_EQ(face_recog_run(face_scene(student, 1.0, 0.5, 0.5, 1920, 1080)), FACE_RECOG_RECOGNISED);
  // For 1920 x 1080, the inset is 1920/8 = 240 on the left and 1080 - 1080/8 = 945 at the bottom.
  EXPECT_EQ(info_fr.region_set.x1, 240);
  EXPECT_EQ(info_fr.region_set.y2, 945);
  // A face at the very edge: the enlarged crop is clamped, no crash, outside.
  EXPECT_EQ(face_recog_run(face_scene(student, 1.0, 0.5, 0.38)), FACE_RECOG_OUTSIDE);
  EXPECT_LT(info_detection[0].face_detection.bbox_top_left[1].load(), 40);
}

TEST_F(FaceEngine, EmptyInputAndReleasedRecognizer) {
  testing::internal::CaptureStdout();
  // An empty Mat is refused before detection, with exactly this line printed.
  EXPECT_EQ(face_recog_run(cv::Mat()), FACE_RECOG_ERROR);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "the input image is empty\n");
  EXPECT_EQ(face_recog_deinit(), 0);
  // Deinit must release every handle; a run after it fails at detection.
  EXPECT_EQ(algo_fr_sim_handle_count(), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(face_recog_run(face_scene(face_photo("astronaut.jpg"))), FACE_RECOG_ERROR);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ALGO_FR_Detect fail\n");
}

TEST_F(FaceEngine, UnreadableDatabaseMakesEveryoneAStranger) {
  // The recognizer is reinitialised over a corrupted feat.bin. Init still succeeds, and every face
  // then comes out a stranger with value 0.
  face_recog_deinit();
  write_all_text(folder + "feat.bin", "garbage");
  ASSERT_EQ(face_recog_init(folder.data()), 0);
  EXPECT_EQ(face_recog_run(face_scene(face_photo("astronaut.jpg"))), FACE_RECOG_NOT_RECOGNISED);
  EXPECT_EQ(http_info.auth_status.recognitionCurrentValue, 0);
}

TEST(FaceVerdict, RegionThresholdAndTruncation) {
  // Builds a box with only its corners set and every other field zeroed.
  auto box = [](float x1, float y1, float x2, float y2) {
    DetectBox_t b{};
    b.x1 = x1;
    b.y1 = y1;
    b.x2 = x2;
    b.y2 = y2;
    return b;
  };
  const DetectBox_t centred = box(500, 200, 780, 520);
  struct {
    const char* what;
    DetectBox_t b;
    const char* name;
    float s;
    int thresh;
    int result;
    int value;
    int draw;
  } cases[] = {
      {"0.5 over 40", centred, "HV", 0.5f, 40, 3, 50, 1},
      {"0.39 under 40", centred, "HV", 0.39f, 40, 4, 38, 1},
      {"0.41 gives 40", centred, "HV", 0.41f, 40, 3, 40, 1},
      {"no name from find_name", centred, "", 0.30f, 20, 4, 30, 1},
      {"x1 on the region edge", box(160, 200, 500, 500), "HV", 0.75f, 30, 0, 75, 0},
      {"y1 on the region edge", box(300, 90, 500, 500), "HV", 0.75f, 30, 0, 75, 0},
      {"x2 on the region edge", box(300, 200, 1120, 500), "HV", 0.75f, 30, 0, 75, 0},
      {"y2 on the region edge", box(300, 200, 500, 630), "HV", 0.75f, 30, 0, 75, 0},
      {"just inside", box(161, 91, 1119, 629), "HV", 0.75f, 30, 3, 75, 1},
  };
  for (const auto& c : cases) {
    face_verdict v = face_recog_judge(c.b, 1280, 720, c.name, c.s, c.thresh);
    EXPECT_EQ(v.result, c.result) << c.what;
    EXPECT_EQ(v.value, c.value) << c.what;
    EXPECT_EQ(v.draw_osd, c.draw) << c.what;
  }
}

TEST(FaceColour, I420ToNV12InterleavesUFirst) {
  // 4 x 2 picture: 8 Y, 2 U, 2 V.
  unsigned char i420[12] = {1, 2, 3, 4, 5, 6, 7, 8, 20, 21, 30, 31};
  unsigned char nv12[12] = {};
  swapYUV_I420toNV12(i420, nv12, 4, 2);
  // NV12 keeps the Y plane and interleaves chroma pairs U then V: 20, 30, 21, 31.
  const unsigned char want[12] = {1, 2, 3, 4, 5, 6, 7, 8, 20, 30, 21, 31};
  EXPECT_EQ(0, std::memcmp(nv12, want, 12));

  cv::Mat bgr(288, 480, CV_8UC3, cv::Scalar(255, 0, 0));  // pure blue
  cv::Mat nv;
  BGR2YUV_nv12(bgr, nv);
  // NV12 is one channel of 288 * 3 / 2 = 432 rows, with the chroma starting at row 288. Column 0
  // there holds U and column 1 holds V.
  ASSERT_EQ(nv.rows, 432);
  ASSERT_EQ(nv.cols, 480);
  // Blue: low luma, U high, V low.
  EXPECT_LT(nv.at<uchar>(0, 0), 50);
  EXPECT_GT(nv.at<uchar>(288, 0), 200);
  EXPECT_LT(nv.at<uchar>(288, 1), 140);
}
