// Media bring-up against the simulated platform: module order and bindings,
// what runs afterwards, repeat without harm, failure paths, start-up steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <turbojpeg.h>

#include "core/variable_mdvr.h"
#include "media/media_bringup.h"
#include "media/media_startup.h"
#include "media/pipeline_ini.h"
#include "media_sim.h"
#include "test_root.h"
#include "test_paths.h"

namespace {

// Each test parses the channel ini files, then brings media up on the simulated platform; SetUp
// and TearDown reset the simulator and the pipeline records so no state crosses tests.
class MediaBringup : public ::testing::Test {
 protected:
  void SetUp() override {
    mi_sim_reset();
    ST_ResetPipelineRecords();
    data_config.feature_info.disp_use = 0;
    data_config.feature_info.camera_resolution = 0;
    // The presence test counts frames from zero, so counts from an earlier bring-up must not carry
    // over.
    for (auto& c : img_common_type) c.valid_frame_len_count = 0;
  }
  void TearDown() override {
    // Teardown prints; the capture keeps that output out of the test log.
    testing::internal::CaptureStdout();
    ST_BaseModuleUnInit();
    // A bring-up that stopped halfway may leave pumps the teardown did not reach.
    for (MI_U32 k = 0; k < ST_MAX_VDEC_NUM; ++k)
      if (gstVdecSendThreadArgs[k].started) ST_VdecModuleUnInit(k);
    testing::internal::GetCapturedStdout();
    mi_sim_reset();
    ST_ResetPipelineRecords();
    data_config.feature_info.camera_resolution = 0;
  }

  // Copies the two channel ini files from the sources into the board's folder under the test root;
  // fhd picks qor_ch0_fhd.ini and qor_ch1_fhd.ini instead of qor_ch0.ini and qor_ch1.ini.
  void install(bool fhd) {
    creat_folder(root("/customer/Desktop/bt656_ini").c_str());
    for (std::string ch : {"0", "1"}) {
      std::string name = "qor_ch" + ch + (fhd ? "_fhd" : "") + ".ini";
      write_all_text(root("/customer/Desktop/bt656_ini/" + name),
                     read_all(std::string(qor_test_source_dir()) + "/sim/bt656_ini/" + name));
    }
  }

  void parse_both(bool fhd = false) {
    install(fhd);
    for (int ch = 0; ch < 2; ++ch) {
      char path[128];
      // The board path filled in here is mapped into the test root; a failing ASSERT only leaves
      // this helper, and the calling test goes on.
      st_pipeline_file_path(ch, path, sizeof path);
      testing::internal::CaptureStdout();
      ASSERT_EQ(ST_ParserIni(root(path).c_str()), 0);
      testing::internal::GetCapturedStdout();
    }
  }

  // Runs the whole bring-up with stdout captured, returns its code and, on request, the printed
  // text.
  MI_S32 bring_up(std::string* out = nullptr) {
    testing::internal::CaptureStdout();
    MI_S32 r = ST_BaseModuleInit();
    std::string o = testing::internal::GetCapturedStdout();
    if (out != nullptr) *out = o;
    return r;
  }

  test_root root;
};

// Index of the first trace entry starting with `prefix`, or -1.
int first(const std::vector<std::string>& trace, const std::string& prefix) {
  // rfind(prefix, 0) == 0 is a starts-with test.
  for (size_t i = 0; i < trace.size(); ++i)
    if (trace[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  return -1;
}

int count(const std::vector<std::string>& trace, const std::string& prefix) {
  return static_cast<int>(std::count_if(
      trace.begin(), trace.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
}

MI_SYS_ChnPort_t port(MI_U32 mod, MI_U32 dev, MI_U32 chn, MI_U32 p) {
  return MI_SYS_ChnPort_t{mod, dev, chn, p};
}

}  // namespace

TEST_F(MediaBringup, ModulesComeUpInOrderAndAreBound) {
  parse_both();
  mi_sim_trace_enable(true);
  std::string out;
  ASSERT_EQ(bring_up(&out), 0) << out;
  std::vector<std::string> t = mi_sim_trace();

  // Each step must appear after the one before; a missing step gives -1 from first(), which fails
  // against the previous index.
  const char* order[] = {
      "MI_SYS_Init",           "MI_SNR_SetPlaneMode 0",    "MI_SNR_Enable 0",
      "MI_SNR_Enable 1",       "MI_VIF_CreateDevGroup 0",  "MI_VIF_CreateDevGroup 1",
      "MI_ISP_CreateDevice 0", "MI_ISP_CreateChannel 0 0", "MI_ISP_CreateChannel 0 1",
      "MI_SCL_CreateDevice 0", "MI_VENC_CreateChn 0 0",    "MI_VENC_CreateChn 0 3",
      "MI_VDEC_CreateChn 0 0", "MI_VDEC_CreateChn 0 1"};
  int last = -1;
  for (const char* step : order) {
    int at = first(t, step);
    EXPECT_GT(at, last) << step;
    last = at;
  }
  EXPECT_NE(first(t, "MI_SNR_SetRes 0 3"), -1);  // HD: resolution index 3
  EXPECT_NE(first(t, "MI_SYS_SyncPts"), -1);

  EXPECT_TRUE(mi_sim_is_bound(port(MI_MODULE_VIF, 0, 0, 0), port(MI_MODULE_ISP, 0, 0, 0)));
  EXPECT_TRUE(mi_sim_is_bound(port(MI_MODULE_VIF, 4, 0, 0), port(MI_MODULE_ISP, 0, 1, 0)));
  EXPECT_TRUE(mi_sim_is_bound(port(MI_MODULE_ISP, 0, 1, 0), port(MI_MODULE_SCL, 0, 1, 0)));
  EXPECT_TRUE(mi_sim_is_bound(port(MI_MODULE_SCL, 0, 0, 1), port(MI_MODULE_VENC, 0, 1, 0)));
  EXPECT_TRUE(mi_sim_is_bound(port(MI_MODULE_SCL, 0, 1, 0), port(MI_MODULE_VENC, 0, 2, 0)));
  // Encoders receive 15 of every 25 pictures.
  EXPECT_NE(first(t, "MI_SYS_BindChnPort2 34/0/0/0 -> 2/0/0/0 25/15"), -1);

  // All four stream encoder channels receive pictures after bring-up.
  for (MI_U32 chn : {0u, 1u, 2u, 3u})
    EXPECT_TRUE(mi_sim_venc_receiving(MI_VENC_DEV_STREAM, chn)) << chn;
  // JPEG encoders run only around a snapshot.
  EXPECT_FALSE(mi_sim_venc_receiving(MI_VENC_DEV_JPEG, 8));
  // Channel 8 is the JPEG channel; it is created only by ST_VencModuleInit(8), as the JPEG test
  // shows.
  EXPECT_FALSE(gstVencattr[8].bCreate);
  EXPECT_TRUE(gstVdecSendThreadArgs[0].started && gstVdecSendThreadArgs[1].started);

  MI_VENC_ChnAttr_t a{};
  ASSERT_EQ(mi_sim_venc_attr(MI_VENC_DEV_STREAM, 0, &a), 0);
  EXPECT_EQ(a.stVeAttr.u32PicWidth, 1280u);
  EXPECT_EQ(a.stVeAttr.u32PicHeight, 720u);
  // Maximum size 3840 x 2160 unrotated; the rotation test swaps it for channel 0.
  EXPECT_EQ(a.stVeAttr.u32MaxPicWidth, 3840u);
  EXPECT_EQ(a.stVeAttr.u32MaxPicHeight, 2160u);
  EXPECT_EQ(a.stVeAttr.u32BFrameNum, 2u);
  EXPECT_EQ(a.stRcAttr.u32BitRate, 0x500000u);
  EXPECT_EQ(a.stRcAttr.u32Gop, 15u);
  ASSERT_EQ(mi_sim_venc_attr(MI_VENC_DEV_STREAM, 1, &a), 0);
  EXPECT_EQ(a.stVeAttr.u32PicWidth, 640u);
  EXPECT_EQ(gstVencattr[1].u32Height, 360u);
}

// Tracing is turned on only after the first run, so the counts below cover the second run alone.
TEST_F(MediaBringup, SecondRunStartsNothingTwice) {
  parse_both();
  ASSERT_EQ(bring_up(), 0);
  int bindings = mi_sim_binding_count();
  mi_sim_trace_enable(true);
  ASSERT_EQ(bring_up(), 0);
  std::vector<std::string> t = mi_sim_trace();
  for (const char* create :
       {"MI_SNR_Enable", "MI_VIF_CreateDevGroup", "MI_ISP_Create", "MI_SCL_Create",
        "MI_VENC_CreateChn", "MI_VDEC_CreateChn", "MI_SYS_BindChnPort2"})
    EXPECT_EQ(count(t, create), 0) << create;
  EXPECT_EQ(mi_sim_binding_count(), bindings);
}

// The FHD resolution index is 10: with 10 sensor modes (indexes 0 to 9) it is out of range and
// bring-up returns 1; with 11 it is accepted.
TEST_F(MediaBringup, FullHdUsesResolutionTenAndFailsWithFewerModes) {
  data_config.feature_info.camera_resolution = 1;
  parse_both(true);
  mi_sim_set_sensor_res_count(0, 10);
  std::string out;
  EXPECT_EQ(bring_up(&out), 1);
  EXPECT_NE(out.find("res set err  10 > =cnt 10\n"), std::string::npos);

  // Calling TearDown and SetUp by hand resets the simulator between the two halves; the framework
  // still calls TearDown once more at the end.
  TearDown();
  SetUp();
  data_config.feature_info.camera_resolution = 1;
  parse_both(true);
  mi_sim_set_sensor_res_count(0, 11);
  mi_sim_trace_enable(true);
  ASSERT_EQ(bring_up(&out), 0);
  EXPECT_NE(first(mi_sim_trace(), "MI_SNR_SetRes 0 10"), -1);
  EXPECT_NE(out.find("Rest 10\n"), std::string::npos);
  MI_VENC_ChnAttr_t a{};
  ASSERT_EQ(mi_sim_venc_attr(MI_VENC_DEV_STREAM, 2, &a), 0);
  EXPECT_EQ(a.stVeAttr.u32PicWidth, 1920u);
  EXPECT_EQ(a.stVeAttr.u32PicHeight, 1080u);
}

// A failing call ends bring-up with its code; nothing of the later modules is touched.
struct FailCase {
  const char* call;
  const char* later;  // a call of a later step that must not happen
};

// Named in test output by the failing call, not as raw bytes.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.call; }

class MediaBringupFailure : public MediaBringup, public ::testing::WithParamInterface<FailCase> {};

TEST_P(MediaBringupFailure, StopsWithTheCode) {
  parse_both();
  // Bring-up must return exactly the injected code and print it in hex.
  const MI_S32 code = MI_ERR_CODE(MI_MODULE_SYS, 0x42);
  mi_sim_fail(GetParam().call, code);
  mi_sim_trace_enable(true);
  std::string out;
  EXPECT_EQ(bring_up(&out), code);
  char line[64];
  std::snprintf(line, sizeof line, "exec function failed, error:%x\n", code);
  EXPECT_NE(out.find(line), std::string::npos) << out;
  // `later` is a prefix of a call from a later step, so any such call fails the case; for the VDEC
  // case, channel 1 must not be created after channel 0 fails.
  EXPECT_EQ(first(mi_sim_trace(), GetParam().later), -1);
}

// The name generator labels each case by its failing call, e.g. StopsWithTheCode/MI_SYS_Init.
INSTANTIATE_TEST_SUITE_P(Table, MediaBringupFailure,
                         ::testing::Values(FailCase{"MI_SYS_Init", "MI_SNR_"},
                                           FailCase{"MI_SNR_SetRes", "MI_VIF_"},
                                           FailCase{"MI_VIF_CreateDevGroup", "MI_ISP_"},
                                           FailCase{"MI_ISP_StartChannel", "MI_SCL_"},
                                           FailCase{"MI_SCL_EnableOutputPort", "MI_VENC_"},
                                           FailCase{"MI_VDEC_CreateChn", "MI_VDEC_CreateChn 0 1"}),
                         [](const auto& info) { return std::string(info.param.call); });

// A binding failure does not pass on the simulator's code: bring-up returns -1.
TEST_F(MediaBringup, BindingFailureEndsBringUpWithMinusOne) {
  parse_both();
  mi_sim_fail("MI_SYS_BindChnPort2", MI_ERR_CODE(MI_MODULE_SYS, MI_ERR_BUSY));
  std::string out;
  EXPECT_EQ(bring_up(&out), -1);
  EXPECT_NE(out.find("ST_Sys_Bind error"), std::string::npos);
}

// Bring-up still returns 0 after an encoder error, and another channel still receives pictures.
TEST_F(MediaBringup, EncoderFailuresArePrintedAndIgnored) {
  parse_both();
  mi_sim_fail("MI_VENC_CreateChn", MI_ERR_CODE(MI_MODULE_VENC, MI_ERR_NOMEM));
  std::string out;
  EXPECT_EQ(bring_up(&out), 0);
  EXPECT_NE(out.find("MI_VENC_CreateChn Dev 0 Chn 0 error\n"), std::string::npos);
  EXPECT_NE(out.find("MI_VENC_StartRecvPic Dev 0 Chn 0 error\n"), std::string::npos);
  EXPECT_TRUE(mi_sim_venc_receiving(MI_VENC_DEV_STREAM, 1));
}

// After a failed start the channel is destroyed, bring-up returns -1 and channel 0's pump is never
// started.
TEST_F(MediaBringup, VdecStartFailureDestroysTheChannel) {
  parse_both();
  mi_sim_fail("MI_VDEC_StartChn", MI_ERR_CODE(MI_MODULE_VDEC, MI_ERR_BUSY));
  mi_sim_trace_enable(true);
  std::string out;
  EXPECT_EQ(bring_up(&out), -1);
  EXPECT_NE(out.find("Start vdec[0] failed!!!\n"), std::string::npos);
  EXPECT_NE(first(mi_sim_trace(), "MI_VDEC_DestroyChn 0 0"), -1);
  EXPECT_FALSE(gstVdecSendThreadArgs[0].started);
}

TEST_F(MediaBringup, RotatedScalerGivesPortraitMaximum) {
  parse_both();
  // Set after parsing and before bring-up, so it only changes this run: channel 0's maximum turns
  // portrait and channel 2 keeps width 3840.
  gstSclModule.stSclDevAttr[0].stSclChnlAttr[0].eRotate = E_MI_SYS_ROTATE_90;
  ASSERT_EQ(bring_up(), 0);
  MI_VENC_ChnAttr_t a{};
  ASSERT_EQ(mi_sim_venc_attr(MI_VENC_DEV_STREAM, 0, &a), 0);
  EXPECT_EQ(a.stVeAttr.u32MaxPicWidth, 2160u);
  EXPECT_EQ(a.stVeAttr.u32MaxPicHeight, 3840u);
  ASSERT_EQ(mi_sim_venc_attr(MI_VENC_DEV_STREAM, 2, &a), 0);
  EXPECT_EQ(a.stVeAttr.u32MaxPicWidth, 3840u);
}

TEST_F(MediaBringup, JpegEncoderStartsAndStopsOnItsOwn) {
  parse_both();
  ASSERT_EQ(bring_up(), 0);
  testing::internal::CaptureStdout();
  // Started after bring-up, on its own: its device is the JPEG device, not the stream device.
  EXPECT_EQ(ST_VencModuleInit(8), 0);
  EXPECT_TRUE(mi_sim_venc_receiving(MI_VENC_DEV_JPEG, 8));
  EXPECT_EQ(gstVencattr[8].DevId, static_cast<MI_U32>(MI_VENC_DEV_JPEG));
  // It codes camera 0's main picture as a JPEG file.
  MI_VENC_ChnStat_t st{};
  // Pictures come from simulator threads in real time, so this polls for up to 5 s until a pack is
  // waiting.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((MI_VENC_Query(MI_VENC_DEV_JPEG, 8, &st) != 0 || st.u32CurPacks == 0) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  MI_VENC_Pack_t pack{};
  // One pack slot: GetStream fills `pack` with the coded picture.
  MI_VENC_Stream_t s{&pack, 1, 0};
  ASSERT_EQ(MI_VENC_GetStream(MI_VENC_DEV_JPEG, 8, &s, 40), 0);
  std::vector<unsigned char> jpeg(pack.pu8Addr, pack.pu8Addr + pack.u32Len);
  EXPECT_EQ(MI_VENC_ReleaseStream(MI_VENC_DEV_JPEG, 8, &s), 0);
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  // Only the header is decoded, which is enough to read the size: 1280 x 720 is camera 0's HD main
  // picture.
  EXPECT_EQ(tjDecompressHeader3(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &h,
                                &sub, &space),
            0);
  tjDestroy(tj);
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 720);
  EXPECT_EQ(ST_VencJpgModuleUnInit(8), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(mi_sim_venc_receiving(MI_VENC_DEV_JPEG, 8));
  EXPECT_FALSE(gstVencattr[8].bCreate);
}

TEST_F(MediaBringup, TeardownUndoesEverything) {
  parse_both();
  ASSERT_EQ(bring_up(), 0);
  testing::internal::CaptureStdout();
  // After teardown no binding, no system user, no pump and no receiving encoder remain.
  EXPECT_EQ(ST_BaseModuleUnInit(), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(mi_sim_binding_count(), 0);
  EXPECT_EQ(mi_sim_sys_users(), 0);
  EXPECT_FALSE(gstVdecSendThreadArgs[0].started);
  EXPECT_FALSE(mi_sim_venc_receiving(MI_VENC_DEV_STREAM, 0));
}

// Frames flow on their own once bound: the pumps count the main streams'
// frames for the camera-presence check.
TEST_F(MediaBringup, PresenceCountGrowsWhileFramesFlow) {
  parse_both();
  ASSERT_EQ(bring_up(), 0);
  // Frames flow on simulator threads; this waits up to 15 s of real time for 15 counted frames
  // from each camera.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while ((img_common_type[0].valid_frame_len_count < 15 ||
          img_common_type[1].valid_frame_len_count < 15) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(img_common_type[0].valid_frame_len_count.load(), 15u);
  EXPECT_GE(img_common_type[1].valid_frame_len_count.load(), 15u);
  EXPECT_EQ(img_common_type[0].mi_mainstream_venc_query_status.load(), 1);
  EXPECT_GT(mi_sim_venc_frames(MI_VENC_DEV_STREAM, 3), 0);
}

// Start-up steps 4-6 (no server is started on these paths).
TEST_F(MediaBringup, StartupEndsOnAMissingSecondFile) {
  // Channel 0 parses and its path is recorded (u32ChnNum 1); channel 1's file is missing, so
  // start-up returns -1 before bring-up, and status keeps 0.
  install(false);
  std::remove(root("/customer/Desktop/bt656_ini/qor_ch1.ini").c_str());
  int status = 99;
  testing::internal::CaptureStdout();
  EXPECT_EQ(st_media_startup(&status), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("parse init fail "), std::string::npos);
  EXPECT_STREQ(bt656_ini[0].path, "/customer/Desktop/bt656_ini/qor_ch0.ini");
  EXPECT_EQ(u32ChnNum, 1u);
  EXPECT_EQ(mi_sim_sys_users(), 0);  // nothing brought up
}

// FHD setting with the ISP device failing: start-up returns -1, status receives the bring-up's own
// code, and channel 1's FHD path is recorded.
TEST_F(MediaBringup, StartupEndsWithTheBringUpCode) {
  data_config.feature_info.camera_resolution = 1;
  install(true);
  const MI_S32 code = MI_ERR_CODE(MI_MODULE_ISP, MI_ERR_NOMEM);
  mi_sim_fail("MI_ISP_CreateDevice", code);
  int status = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(st_media_startup(&status), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, code);
  EXPECT_STREQ(bt656_ini[1].path, "/customer/Desktop/bt656_ini/qor_ch1_fhd.ini");
  char line[64];
  std::snprintf(line, sizeof line, "]exec function failed, error:%x\n", code);
  // rfind finds the last failure line; the check below looks only at text before it.
  size_t at = out.rfind(line);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.rfind("[main ", at), out.rfind('[', at));  // the last failure line names main
}
