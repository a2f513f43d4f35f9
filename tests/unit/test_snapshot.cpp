// Snapshots: what a plain and an AI snapshot leave behind, and the JPEG
// encoder of the simulated camera started and stopped around each one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../platform/sim/media_sim_state.h"
#include "core/file_function.h"
#include "core/folder_function.h"
#include "core/variable_mdvr.h"
#include "file_fault_util.h"
#include "identity/face_register.h"
#include "identity/face_snapshot.h"
#include "media/media_bringup.h"
#include "media/pipeline_ini.h"
#include "media/snapshot.h"
#include "media/st_pipeline.h"
#include "media_sim.h"
#include "test_face_util.h"
#include "test_root.h"
#include "test_paths.h"

namespace {

std::string jpeg_of(const cv::Mat& img) {
  std::vector<uchar> buf;
  cv::imencode(".jpg", img, buf, {cv::IMWRITE_JPEG_QUALITY, 85});
  return std::string(buf.begin(), buf.end());
}

// A picture already in place, held open as a reader that is in the middle of
// it holds it. A new picture must come under a new inode (written aside and
// renamed): a write into this file would change what the reader sees.
class held_picture {
 public:
  explicit held_picture(const std::string& path) : path_(path) {
    write_all_text(path, old_);
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd_ >= 0 && fstat(fd_, &st) == 0) ino_ = st.st_ino;
  }
  ~held_picture() {
    if (fd_ >= 0) close(fd_);
  }
  // What the reader still reads through its open file.
  std::string seen() const {
    std::string out(256, '\0');
    const ssize_t n = pread(fd_, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
  bool replaced() const {
    struct stat st {};
    return stat(path_.c_str(), &st) == 0 && st.st_ino != ino_;
  }
  void expect_replaced_whole(const std::string& now) const {
    SCOPED_TRACE(path_);
    ASSERT_GE(fd_, 0);
    EXPECT_TRUE(replaced());
    EXPECT_EQ(seen(), old_);
    EXPECT_EQ(read_all(path_), now);
    EXPECT_FALSE(exists(path_ + ".tmp"));
  }

 private:
  std::string path_;
  const std::string old_ = "the previous picture, still being read";
  int fd_ = -1;
  ino_t ino_ = 0;
};

void reset_status() {
  auto& st = http_info.face_recog_status;
  st.faceDetectionStatus = false;
  st.faceRecognitionStatus = false;
  st.snap = 0;
  http_info.auth_status.check_auth_success_cnt = 0;
  data_config.feature_info.camera_channel_use = 1;
  get_device_config.threshRecog.set("30");
}

// A recognizer loaded for the astronaut of the fixtures.
class SnapshotAi : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_status();
    ASSERT_EQ(face_engine_up(), 0);
    std::string folder = root("/customer/Desktop/qor/HV9/");
    creat_folder(folder.c_str());
    save_jpeg(face_scene(face_photo("astronaut.jpg")), folder + "img0.jpg");
    save_jpeg(face_photo("astronaut.jpg"), folder + "img1.jpg");
    std::string code = "HV9";
    ASSERT_GT(RegisterImage(folder.data(), code.data()), 0);
    ASSERT_EQ(face_recog_init(folder.data()), 0);
  }
  void TearDown() override {
    face_recog_deinit();
    reset_status();
  }
  test_root root;
  std::string success = root("/tmp/auth_success.jpg");
  std::string error = root("/tmp/auth_error.jpg");
  std::string loginout = root("/tmp/loginout.jpg");
};

}  // namespace

TEST_F(SnapshotAi, RecognisedStudentWritesBothPictures) {
  const std::string jpg = jpeg_of(face_scene(face_photo("astronaut.jpg")));
  auto* p = reinterpret_cast<const uint8_t*>(jpg.data());
  EXPECT_EQ(snap_ai_handle(p, jpg.size()), 3);
  EXPECT_TRUE(http_info.face_recog_status.faceDetectionStatus.load());
  EXPECT_TRUE(http_info.face_recog_status.faceRecognitionStatus.load());
  EXPECT_EQ(http_info.auth_status.check_auth_success_cnt.load(), 1);
  EXPECT_EQ(read_all(success), jpg);
  EXPECT_EQ(read_all(error), jpg);
  EXPECT_FALSE(exists(loginout));
  EXPECT_EQ(snap_ai_handle(p, jpg.size()), 3);
  EXPECT_EQ(http_info.auth_status.check_auth_success_cnt.load(), 2);
  // The verdict is logged when it changes, not for every frame.
  const std::string log = read_all(root("/var/log_main.txt"));
  const std::string line = "Nhận dạng khuôn mặt: đúng học viên HV9 (";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos);
}

TEST_F(SnapshotAi, StrangerWritesOnlyTheErrorPictureAndTheLoginPictureWhenAsked) {
  const std::string jpg = jpeg_of(face_scene(face_photo("man_beard.jpg")));
  http_info.face_recog_status.snap = 1;
  EXPECT_EQ(snap_ai_handle(reinterpret_cast<const uint8_t*>(jpg.data()), jpg.size()), 4);
  EXPECT_TRUE(http_info.face_recog_status.faceDetectionStatus.load());
  EXPECT_FALSE(http_info.face_recog_status.faceRecognitionStatus.load());
  EXPECT_EQ(http_info.auth_status.check_auth_success_cnt.load(), 0);
  EXPECT_FALSE(exists(success));
  EXPECT_EQ(read_all(error), jpg);
  EXPECT_EQ(read_all(loginout), jpg);
  EXPECT_EQ(http_info.face_recog_status.snap.load(), 0);
  EXPECT_NE(read_all(root("/var/log_main.txt")).find("Nhận dạng khuôn mặt: người lạ ("),
            std::string::npos);

  // No face: both flags down; no temporary file is left beside the pictures.
  const std::string none = jpeg_of(faceless_scene());
  EXPECT_EQ(snap_ai_handle(reinterpret_cast<const uint8_t*>(none.data()), none.size()), 1);
  EXPECT_FALSE(http_info.face_recog_status.faceDetectionStatus.load());
  EXPECT_EQ(read_all(error), none);
  EXPECT_EQ(read_all(loginout), jpg);
  EXPECT_FALSE(exists(error + ".tmp"));
}

TEST_F(SnapshotAi, PictureThatCannotBeWrittenIsReportedAndLeavesNoFile) {
  const std::string jpg = jpeg_of(face_scene(face_photo("astronaut.jpg")));
  auto* p = reinterpret_cast<const uint8_t*>(jpg.data());
  // Pictures of an earlier frame: they must not pass for this one.
  write_all_text(success, "older");
  write_all_text(error, "older");
  write_all_text(loginout, "older");
  http_info.face_recog_status.snap = 1;
  {
    // /tmp is full: every write stops half way.
    write_fault_guard fault(ENOSPC, static_cast<long long>(jpg.size() / 2));
    EXPECT_EQ(snap_ai_handle(p, jpg.size()), SNAP_AI_NOT_KEPT);
    file_write_fault_inject(ENOSPC, 0);
    EXPECT_EQ(snap_ai_handle(p, jpg.size()), SNAP_AI_NOT_KEPT);
  }
  // The student was seen, but a recognition without its picture is not counted.
  EXPECT_TRUE(http_info.face_recog_status.faceRecognitionStatus.load());
  EXPECT_EQ(http_info.auth_status.check_auth_success_cnt.load(), 0);
  for (const std::string& f : {success, error, loginout}) {
    EXPECT_FALSE(exists(f)) << f;
    EXPECT_FALSE(exists(f + ".tmp")) << f;
  }
  // The login picture is still wanted: the next frame that can be kept is it.
  EXPECT_EQ(http_info.face_recog_status.snap.load(), 1);
  const std::string log = read_all(root("/var/log_main.txt"));
  const std::string full = std::string(" thất bại: ") + std::strerror(ENOSPC);
  EXPECT_EQ(count_of(log, "Ghi ảnh /tmp/auth_error.jpg" + full), 1u) << log;
  EXPECT_EQ(count_of(log, "Ghi ảnh /tmp/auth_success.jpg" + full), 1u) << log;
  EXPECT_EQ(count_of(log, "Ghi ảnh /tmp/loginout.jpg" + full), 1u) << log;

  // Space again: the frame is analysed and kept as before.
  EXPECT_EQ(snap_ai_handle(p, jpg.size()), 3);
  EXPECT_EQ(http_info.auth_status.check_auth_success_cnt.load(), 1);
  EXPECT_EQ(read_all(success), jpg);
  EXPECT_EQ(read_all(error), jpg);
  EXPECT_EQ(read_all(loginout), jpg);
  EXPECT_EQ(http_info.face_recog_status.snap.load(), 0);
}

TEST_F(SnapshotAi, UnwritableErrorPictureFailsTheSnapshot) {
  const std::string jpg = jpeg_of(face_scene(face_photo("man_beard.jpg")));
  write_all_text(error, "older");
  // The temporary name is taken by a folder: the picture cannot be created.
  creat_folder((error + ".tmp").c_str());
  EXPECT_EQ(snap_ai_handle(reinterpret_cast<const uint8_t*>(jpg.data()), jpg.size()),
            SNAP_AI_NOT_KEPT);
  EXPECT_FALSE(exists(error));
  EXPECT_TRUE(http_info.face_recog_status.faceDetectionStatus.load());
}

TEST_F(SnapshotAi, PicturesAreRenamedIntoPlaceNeverRewrittenUnderAReader) {
  const std::string jpg = jpeg_of(face_scene(face_photo("astronaut.jpg")));
  held_picture s(success), e(error), l(loginout);
  http_info.face_recog_status.snap = 1;
  EXPECT_EQ(snap_ai_handle(reinterpret_cast<const uint8_t*>(jpg.data()), jpg.size()), 3);
  s.expect_replaced_whole(jpg);
  e.expect_replaced_whole(jpg);
  l.expect_replaced_whole(jpg);
}

TEST(SnapshotStore, PlainPictureIsReplacedWholeOrNotAtAll) {
  test_root root;
  const std::string a = "first picture", b = "second";
  EXPECT_EQ(snap_image_store(reinterpret_cast<const uint8_t*>(a.data()), a.size()),
            static_cast<int>(a.size()));
  EXPECT_EQ(read_all(root(SNAP_FILE)), a);
  {
    // A reader in the middle of the old picture keeps reading the old one.
    held_picture old(root(SNAP_FILE));
    EXPECT_EQ(snap_image_store(reinterpret_cast<const uint8_t*>(b.data()), b.size()),
              static_cast<int>(b.size()));
    old.expect_replaced_whole(b);
  }
  // The temporary name cannot be created: failure, and the old picture stays.
  creat_folder(root(std::string(SNAP_FILE) + ".tmp").c_str());
  EXPECT_EQ(snap_image_store(reinterpret_cast<const uint8_t*>(a.data()), a.size()), 0);
  EXPECT_EQ(read_all(root(SNAP_FILE)), b);
}

namespace {

// The two pipeline files of the simulated board brought up, camera 0 showing
// `scene` (a file path).
class SnapshotCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    snap_set_ai_sink(snap_ai_handle);
    reset_status();
    mi_sim_reset();  // before the engine takes its media memory
    ASSERT_EQ(face_engine_up(), 0);
    std::string folder = root("/customer/Desktop/qor/HV9/");
    creat_folder(folder.c_str());
    const cv::Mat scene = face_scene(face_photo("astronaut.jpg"));
    save_jpeg(scene, folder + "img0.jpg");
    std::string code = "HV9";
    ASSERT_GT(RegisterImage(folder.data(), code.data()), 0);
    ASSERT_EQ(face_recog_init(folder.data()), 0);
    save_jpeg(scene, root("/scene.jpg"));
    mi_sim_set_camera_source(0, root("/scene.jpg").c_str());
    ST_ResetPipelineRecords();
    ST_InitParam();
    for (int ch = 0; ch < 2; ++ch)
      ASSERT_EQ(ST_ParserIni((std::string(qor_test_source_dir()) + "/sim/bt656_ini/qor_ch" +
                              std::to_string(ch) + ".ini")
                                 .c_str()),
                0);
    ASSERT_EQ(ST_BaseModuleInit(), 0);
    // The main stream delivers, as the recognition thread waits for.
    for (int i = 0; i < 100 && mi_sim_venc_frames(0, 0) < 2; ++i) usleep(50 * 1000);
    ASSERT_GE(mi_sim_venc_frames(0, 0), 2);
  }
  // The encoder's first picture must come within 100 ms; on a loaded machine
  // it may not, so a test tries a few times.
  int snap(int mode) {
    int len = 0;
    for (int i = 0; i < 5 && len == 0; ++i) len = ST_SnapJpg(0, mode);
    return len;
  }
  void TearDown() override {
    face_recog_deinit();
    ST_BaseModuleUnInit();
    ST_ResetPipelineRecords();
    mi_sim_reset();
    reset_status();
  }
  test_root root;
};

}  // namespace

TEST_F(SnapshotCamera, EncoderRunsOnlyAroundEachSnapshot) {
  ASSERT_TRUE(gstVencattr[8].bUsed);
  EXPECT_FALSE(gstVencattr[8].bCreate);
  mi_sim_trace_enable(true);
  EXPECT_EQ(ST_SnapJpg(0, 1), 0);
  EXPECT_FALSE(gstVencattr[8].bCreate);
  EXPECT_FALSE(mi_sim_venc_receiving(8, 8));
  std::string trace;
  for (const std::string& t : mi_sim_trace()) trace += t + "\n";
  EXPECT_NE(trace.find("MI_VENC_CreateChn"), std::string::npos) << trace;
  EXPECT_NE(trace.find("MI_VENC_DestroyChn"), std::string::npos) << trace;
  EXPECT_FALSE(exists(root(SNAP_FILE)));
  mi_sim_trace_enable(false);
  EXPECT_EQ(ST_SnapJpg(2, 0), 0);  // no such camera
}

TEST_F(SnapshotCamera, PlainSnapshotLeavesTheCameraPicture) {
  const int len = snap(0);
  ASSERT_GT(len, 1000);
  const std::string jpg = read_all(root(SNAP_FILE));
  EXPECT_EQ(static_cast<int>(jpg.size()), len);
  cv::Mat pic = cv::imdecode(std::vector<uchar>(jpg.begin(), jpg.end()), cv::IMREAD_COLOR);
  EXPECT_EQ(pic.cols, 1280);
  EXPECT_EQ(pic.rows, 720);
  EXPECT_FALSE(gstVencattr[8].bCreate);

  // A query that fails: no picture, the previous snap.jpg stays.
  mi_sim_fail("MI_VENC_Query", MI_ERR_CODE(MI_MODULE_VENC, MI_ERR_NOT_PERM), 0, -1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ST_SnapJpg(0, 0), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("ST_SnapImage MI_VENC_Query chn1 error"),
            std::string::npos);
  mi_sim_clear_failures();
  EXPECT_EQ(read_all(root(SNAP_FILE)), jpg);
}

TEST_F(SnapshotCamera, AiSnapshotRecognisesTheStudentOnCamera) {
  const int len = snap(2);
  ASSERT_GT(len, 1000);
  EXPECT_TRUE(http_info.face_recog_status.faceRecognitionStatus.load());
  EXPECT_EQ(http_info.auth_status.check_auth_success_cnt.load(), 1);
  const std::string ok = read_all(root("/tmp/auth_success.jpg"));
  EXPECT_EQ(static_cast<int>(ok.size()), len);
  EXPECT_EQ(read_all(root("/tmp/auth_error.jpg")), ok);
  EXPECT_EQ(info_detection[0].face_detection.draw_osd.load(), 1);
}

TEST_F(SnapshotCamera, AiSnapshotWhosePicturesCannotBeWrittenReportsNoPicture) {
  write_fault_guard fault(ENOSPC, 0);
  // The encoder may be late on a loaded machine: tries until a picture came
  // and was analysed (the student is seen before the pictures are written).
  auto& st = http_info.face_recog_status;
  int len = -1;
  for (int i = 0; i < 5 && !st.faceRecognitionStatus.load(); ++i) len = ST_SnapJpg(0, SNAP_MODE_AI);
  ASSERT_TRUE(st.faceRecognitionStatus.load());
  EXPECT_EQ(len, 0);
  EXPECT_FALSE(exists(root("/tmp/auth_error.jpg")));
  EXPECT_FALSE(exists(root("/tmp/auth_success.jpg")));
  EXPECT_EQ(http_info.auth_status.check_auth_success_cnt.load(), 0);
  EXPECT_FALSE(gstVencattr[8].bCreate);
}

TEST_F(SnapshotCamera, JpegEncoderFindsThePictureItsOutputHoldsWhenTheCameraIsLate) {
  // The camera thread stuck in the main stream's coding (its coder lock held
  // here) cannot hand the new JPEG encoder a picture: the encoder takes the
  // one the scaler output holds, at once, as a hardware encoder would.
  std::shared_ptr<mi_sim::Venc> main_stream = mi_sim::reg().venc[MI_VENC_DEV_STREAM][0];
  ASSERT_NE(main_stream, nullptr);
  {
    std::lock_guard<std::mutex> stuck(main_stream->enc_mu);
    const uint64_t before = main_stream->pictures;
    for (int i = 0; i < 200 && main_stream->pictures == before; ++i) usleep(10 * 1000);
    ASSERT_GT(main_stream->pictures.load(), before);  // now waiting for the lock
    ST_VencModuleInit(8);
    MI_VENC_ChnStat_t stat{};
    ASSERT_EQ(MI_VENC_Query(MI_VENC_DEV_JPEG, 8, &stat), MI_SUCCESS);
    EXPECT_EQ(stat.u32CurPacks, 1u);
    MI_VENC_Pack_t pack{};
    MI_VENC_Stream_t stream{};
    stream.pstPack = &pack;
    stream.u32PackCount = 1;
    ASSERT_EQ(MI_VENC_GetStream(MI_VENC_DEV_JPEG, 8, &stream, 0), MI_SUCCESS);
    cv::Mat pic = cv::imdecode(std::vector<uchar>(pack.pu8Addr, pack.pu8Addr + pack.u32Len),
                               cv::IMREAD_COLOR);
    EXPECT_EQ(pic.cols, 1280);
    EXPECT_EQ(pic.rows, 720);
    EXPECT_EQ(MI_VENC_ReleaseStream(MI_VENC_DEV_JPEG, 8, &stream), MI_SUCCESS);
    ST_VencJpgModuleUnInit(8);

    // An encoder of another size finds no picture of its size there: it waits
    // for the camera rather than taking one of the wrong size.
    MI_VENC_ChnAttr_t attr{};
    attr.stVeAttr.eType = E_MI_VENC_MODTYPE_JPEGE;
    attr.stVeAttr.u32MaxPicWidth = 1920;
    attr.stVeAttr.u32MaxPicHeight = 1080;
    attr.stVeAttr.u32PicWidth = 640;
    attr.stVeAttr.u32PicHeight = 360;
    ASSERT_EQ(MI_VENC_CreateChn(MI_VENC_DEV_JPEG, 8, &attr), MI_SUCCESS);
    ASSERT_EQ(MI_VENC_StartRecvPic(MI_VENC_DEV_JPEG, 8), MI_SUCCESS);
    const MI_SYS_ChnPort_t src = gstVencattr[8].stVencInBindParam.stChnPort;
    const MI_SYS_ChnPort_t dst{MI_MODULE_VENC, MI_VENC_DEV_JPEG, 8, 0};
    ASSERT_EQ(MI_SYS_BindChnPort2(0, &src, &dst, 25, 15, 0, 0), MI_SUCCESS);
    ASSERT_EQ(MI_VENC_Query(MI_VENC_DEV_JPEG, 8, &stat), MI_SUCCESS);
    EXPECT_EQ(stat.u32CurPacks, 0u);
    EXPECT_EQ(MI_SYS_UnBindChnPort(0, &src, &dst), MI_SUCCESS);
    EXPECT_EQ(MI_VENC_StopRecvPic(MI_VENC_DEV_JPEG, 8), MI_SUCCESS);
    EXPECT_EQ(MI_VENC_DestroyChn(MI_VENC_DEV_JPEG, 8), MI_SUCCESS);
  }
}
