// Simulated JPEG encoders: the camera only hands a picture over, and it is
// coded when the output is first looked at, so a snapshot's picture is there
// as soon as the camera passes it on, whatever the JPEG costs.
#include <gtest/gtest.h>

#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <vector>

#include "../../platform/sim/media_sim_state.h"
#include "media_capture.h"
#include "media_codec.h"
#include "media_sim.h"
#include "media_sys.h"

namespace {

class SimJpegEncoder : public ::testing::Test {
 protected:
  void SetUp() override {
    mi_sim_reset();
    MI_VENC_ChnAttr_t attr{};
    attr.stVeAttr.eType = E_MI_VENC_MODTYPE_JPEGE;
    attr.stVeAttr.u32MaxPicWidth = 1920;
    attr.stVeAttr.u32MaxPicHeight = 1080;
    attr.stVeAttr.u32PicWidth = kW;
    attr.stVeAttr.u32PicHeight = kH;
    ASSERT_EQ(MI_VENC_CreateChn(MI_VENC_DEV_JPEG, 8, &attr), MI_SUCCESS);
    venc = mi_sim::reg().venc[MI_VENC_DEV_JPEG][8];
    ASSERT_NE(venc, nullptr);
  }
  void TearDown() override {
    venc.reset();
    mi_sim_reset();
  }
  // Left half dark, right half bright.
  static mi_sim::Picture halves() {
    mi_sim::Picture p;
    p.alloc(kW, kH);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) p.y()[y * kW + x] = x < kW / 2 ? 30 : 220;
    std::fill(p.u(), p.u() + (kW / 2) * (kH / 2), 128);
    std::fill(p.v(), p.v() + (kW / 2) * (kH / 2), 128);
    return p;
  }
  static constexpr int kW = 64, kH = 32;
  std::shared_ptr<mi_sim::Venc> venc;
};

}  // namespace

TEST_F(SimJpegEncoder, PictureIsHandedOverUncodedAndCodedWhenFetched) {
  venc->encode(halves(), 1234);
  {
    // The camera's part ends with the hand-over: nothing coded yet.
    std::lock_guard<std::mutex> g(venc->q_mu);
    ASSERT_EQ(venc->queue.size(), 1u);
    EXPECT_NE(venc->queue.front().raw, nullptr);
    EXPECT_TRUE(venc->queue.front().bytes.empty());
  }
  EXPECT_EQ(mi_sim_venc_frames(MI_VENC_DEV_JPEG, 8), 1);

  MI_VENC_ChnStat_t stat{};
  ASSERT_EQ(MI_VENC_Query(MI_VENC_DEV_JPEG, 8, &stat), MI_SUCCESS);
  EXPECT_EQ(stat.u32CurPacks, 1u);
  EXPECT_GT(stat.u32LeftStreamBytes, 100u);  // the size of the coded JPEG

  MI_VENC_Pack_t pack{};
  MI_VENC_Stream_t stream{};
  stream.pstPack = &pack;
  stream.u32PackCount = 1;
  ASSERT_EQ(MI_VENC_GetStream(MI_VENC_DEV_JPEG, 8, &stream, 40), MI_SUCCESS);
  EXPECT_EQ(pack.u32Len, stat.u32LeftStreamBytes);
  EXPECT_EQ(pack.u64PTS, 1234u);
  EXPECT_TRUE(pack.bKeyFrame);
  ASSERT_GT(pack.u32Len, 2u);
  EXPECT_EQ(pack.pu8Addr[0], 0xFF);
  EXPECT_EQ(pack.pu8Addr[1], 0xD8);
  cv::Mat pic = cv::imdecode(std::vector<uchar>(pack.pu8Addr, pack.pu8Addr + pack.u32Len),
                             cv::IMREAD_GRAYSCALE);
  ASSERT_EQ(pic.cols, kW);
  ASSERT_EQ(pic.rows, kH);
  EXPECT_NEAR(pic.at<uchar>(kH / 2, 8), 30, 12);
  EXPECT_NEAR(pic.at<uchar>(kH / 2, kW - 8), 220, 12);
  EXPECT_EQ(MI_VENC_ReleaseStream(MI_VENC_DEV_JPEG, 8, &stream), MI_SUCCESS);
}

TEST_F(SimJpegEncoder, FetchWithoutQueryCodesTheFirstPictureAtTheQualitySetLast) {
  venc->encode(halves(), 1);
  venc->encode(halves(), 2);
  // The quality in force when the picture is coded is the one used.
  MI_VENC_ParamJpeg_t jp{90};
  ASSERT_EQ(MI_VENC_SetJpegParam(MI_VENC_DEV_JPEG, 8, &jp), MI_SUCCESS);
  MI_VENC_Pack_t pack{};
  MI_VENC_Stream_t stream{};
  stream.pstPack = &pack;
  stream.u32PackCount = 1;
  ASSERT_EQ(MI_VENC_GetStream(MI_VENC_DEV_JPEG, 8, &stream, 0), MI_SUCCESS);
  EXPECT_EQ(pack.u64PTS, 1u);
  ASSERT_GT(pack.u32Len, 2u);
  EXPECT_EQ(pack.pu8Addr[0], 0xFF);
  {
    std::lock_guard<std::mutex> g(venc->q_mu);
    ASSERT_EQ(venc->queue.size(), 1u);
    EXPECT_NE(venc->queue.front().raw, nullptr);  // the second waits, uncoded
  }
  const MI_U32 q90 = pack.u32Len;
  EXPECT_EQ(MI_VENC_ReleaseStream(MI_VENC_DEV_JPEG, 8, &stream), MI_SUCCESS);
  jp.u32Qfactor = 10;
  ASSERT_EQ(MI_VENC_SetJpegParam(MI_VENC_DEV_JPEG, 8, &jp), MI_SUCCESS);
  ASSERT_EQ(MI_VENC_GetStream(MI_VENC_DEV_JPEG, 8, &stream, 0), MI_SUCCESS);
  EXPECT_EQ(pack.u64PTS, 2u);
  EXPECT_LT(pack.u32Len, q90);
  EXPECT_EQ(MI_VENC_ReleaseStream(MI_VENC_DEV_JPEG, 8, &stream), MI_SUCCESS);
  EXPECT_NE(MI_VENC_GetStream(MI_VENC_DEV_JPEG, 8, &stream, 0), MI_SUCCESS);  // empty now
}

TEST(SimCameraWakeUp, BindingAnEncoderOwesItAPictureAsStartingItDoes) {
  // A snapshot starts its JPEG encoder and binds it afterwards: both must wake
  // the cameras, or the first picture waits for the next tick.
  mi_sim_reset();
  ASSERT_EQ(MI_SYS_Init(0), MI_SUCCESS);
  MI_VENC_ChnAttr_t attr{};
  attr.stVeAttr.eType = E_MI_VENC_MODTYPE_JPEGE;
  attr.stVeAttr.u32MaxPicWidth = attr.stVeAttr.u32PicWidth = 640;
  attr.stVeAttr.u32MaxPicHeight = attr.stVeAttr.u32PicHeight = 360;
  ASSERT_EQ(MI_VENC_CreateChn(MI_VENC_DEV_JPEG, 8, &attr), MI_SUCCESS);
  MI_SCL_DevAttr_t scl_dev{};
  ASSERT_EQ(MI_SCL_CreateDevice(0, &scl_dev), MI_SUCCESS);
  MI_SCL_ChannelAttr_t scl_chn{};
  ASSERT_EQ(MI_SCL_CreateChannel(0, 0, &scl_chn), MI_SUCCESS);
  MI_SCL_OutPortParam_t out{};
  out.stSCLOutputSize = {640, 360};
  ASSERT_EQ(MI_SCL_SetOutputPortParam(0, 0, 0, &out), MI_SUCCESS);

  auto wakes = [] {
    std::lock_guard<std::mutex> g(mi_sim::reg().mu);
    return mi_sim::reg().recv_starts;
  };
  const uint64_t w0 = wakes();
  ASSERT_EQ(MI_VENC_StartRecvPic(MI_VENC_DEV_JPEG, 8), MI_SUCCESS);
  EXPECT_EQ(wakes(), w0 + 1);
  const MI_SYS_ChnPort_t scl{MI_MODULE_SCL, 0, 0, 0};
  const MI_SYS_ChnPort_t jpeg{MI_MODULE_VENC, MI_VENC_DEV_JPEG, 8, 0};
  ASSERT_EQ(MI_SYS_BindChnPort2(0, &scl, &jpeg, 25, 15, 0, 0), MI_SUCCESS);
  EXPECT_EQ(wakes(), w0 + 2);
  mi_sim_reset();
}
