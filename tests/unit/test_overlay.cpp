// On-screen overlay: region set-up, drawing rules and the refresh round,
// checked on the canvases the simulated platform shows.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/supervision.h"
#include "core/variable_mdvr.h"
#include "identity/face_algo_api.h"
#include "media/overlay.h"
#include "media_sim.h"
#include "qor_clock_sim.h"
#include "test_root.h"

namespace {

// Palette index of canvas pixel (x, y) of a 4-bit 600 x 600 canvas (the row
// stride is the platform's).
int px(const std::vector<MI_U8>& c, int x, int y) {
  const size_t stride = c.size() / 600;
  const MI_U8 b = c.at(static_cast<size_t>(y) * stride + x / 2);
  return (x & 1) ? (b >> 4) : (b & 0x0F);
}

int count_non_zero(const std::vector<MI_U8>& c) {
  int n = 0;
  for (int y = 0; y < 600; ++y)
    for (int x = 0; x < 600; ++x) n += px(c, x, y) != 0;
  return n;
}

void set_box(int camera, int x1, int y1, int x2, int y2, int draw) {
  auto& fd = info_detection[camera].face_detection;
  fd.bbox_top_left[0] = static_cast<uint16_t>(x1);
  fd.bbox_top_left[1] = static_cast<uint16_t>(y1);
  fd.bbox_bottom_right[0] = static_cast<uint16_t>(x2);
  fd.bbox_bottom_right[1] = static_cast<uint16_t>(y2);
  fd.draw_osd = static_cast<uint8_t>(draw);
}

class Overlay : public ::testing::Test {
 protected:
  void SetUp() override {
    mi_sim_reset();
    MDVR_Osd_DeInit();
    set_box(0, 0, 0, 0, 0, 0);
    set_box(1, 0, 0, 0, 0, 0);
    face_recog_set_frame_size(1920, 1080);
    osd_start();
    ASSERT_EQ(info_osd.osd_status.load(), 2);
  }
  void TearDown() override {
    MDVR_Osd_DeInit();
    info_osd.osd_status = 0;
    set_box(0, 0, 0, 0, 0, 0);
    set_box(1, 0, 0, 0, 0, 0);
    face_recog_set_frame_size(0, 0);
    mi_sim_reset();
  }
  test_root root;
};

}  // namespace

TEST(OverlayPalette, FirstSixteenEntries) {
  const int want[16][3] = {{0, 0, 0},     {255, 0, 0},   {0, 255, 0},     {0, 0, 255},
                           {255, 255, 0}, {0, 112, 255}, {0, 255, 255},   {255, 255, 255},
                           {128, 0, 0},   {128, 128, 0}, {128, 0, 128},   {0, 128, 0},
                           {0, 0, 0},     {0, 128, 128}, {128, 128, 128}, {64, 64, 64}};
  for (int i = 0; i < 16; ++i) {
    const auto& e = g_stPaletteTable.astElement[i];
    EXPECT_EQ(e.u8Alpha, 255) << i;
    EXPECT_EQ(e.u8Red, want[i][0]) << i;
    EXPECT_EQ(e.u8Green, want[i][1]) << i;
    EXPECT_EQ(e.u8Blue, want[i][2]) << i;
  }
}

TEST_F(Overlay, NoFaceLeavesBothCanvasesEmpty) {
  ST_Update_Rgn_Osd_round();
  EXPECT_EQ(info_osd.osd_status.load(), 2);
  for (int h : {2, 3}) {
    auto c = mi_sim_rgn_shown_canvas(h);
    ASSERT_GE(c.size(), 600u * 300u) << h;
    EXPECT_EQ(count_non_zero(c), 0) << h;
  }
}

TEST_F(Overlay, FaceBoxBecomesAGreenRectangleOnItsCamera) {
  set_box(1, 320, 180, 960, 540, 1);
  ST_Update_Rgn_Osd_round();
  auto c = mi_sim_rgn_shown_canvas(3);
  // (100, 100), 200 x 200, border 2, colour index 2.
  for (int i = 100; i < 300; ++i) {
    for (int b = 0; b < 2; ++b) {
      EXPECT_EQ(px(c, i, 100 + b), 2) << "top " << i;
      EXPECT_EQ(px(c, i, 300 + b), 2) << "bottom " << i;
      EXPECT_EQ(px(c, 100 + b, i), 2) << "left " << i;
      EXPECT_EQ(px(c, 300 + b, i), 2) << "right " << i;
    }
  }
  EXPECT_EQ(count_non_zero(c), 4 * 2 * 200 - 4);  // top and left share a 2 x 2 corner
  EXPECT_EQ(px(c, 99, 100), 0);
  EXPECT_EQ(px(c, 150, 150), 0);
  EXPECT_EQ(count_non_zero(mi_sim_rgn_shown_canvas(2)), 0);

  // The face goes away: the next round clears the canvas.
  set_box(1, 320, 180, 960, 540, 0);
  ST_Update_Rgn_Osd_round();
  EXPECT_EQ(count_non_zero(mi_sim_rgn_shown_canvas(3)), 0);
}

TEST_F(Overlay, BoxScaleFollowsTheAnalysedFrame) {
  // A 1280 x 720 frame: (320, 180)-(960, 540) is its middle half.
  face_recog_set_frame_size(1280, 720);
  set_box(0, 320, 180, 960, 540, 1);
  ST_Update_Rgn_Osd_round();
  auto c = mi_sim_rgn_shown_canvas(2);
  EXPECT_EQ(px(c, 150, 150), 2);  // 320 / (1280 / 600) = 150
  EXPECT_EQ(px(c, 449, 150), 2);  // right end of the top line: 150 + 300 - 1
  EXPECT_EQ(px(c, 450, 200), 2);  // right side
  EXPECT_EQ(px(c, 149, 150), 0);
}

TEST_F(Overlay, RectangleRulesAtTheCanvasEdges) {
  MI_RGN_CanvasInfo_t ci{};
  ASSERT_EQ(ST_OSD_GetCanvasInfo(2, &ci), 0);
  ASSERT_EQ(ST_OSD_Clear(2, nullptr), 0);
  // Past the right edge: cut; the right side at column 600 draws nothing.
  ASSERT_EQ(ST_OSD_DrawRect(2, 500, 10, 200 | (50 << 16), 2, 2), 0);
  // Zero width: a vertical band of 2 columns.
  ASSERT_EQ(ST_OSD_DrawRect(2, 50, 300, 0 | (20 << 16), 2, 4), 0);
  // A sloped line, one pixel wide.
  ASSERT_EQ(ST_OSD_DrawLine(2, 0, 500, 4, 502, 1, 7), 0);
  ASSERT_EQ(ST_OSD_Update(2), 0);
  auto c = mi_sim_rgn_shown_canvas(2);
  EXPECT_EQ(px(c, 599, 10), 2);
  EXPECT_EQ(px(c, 599, 60), 2);
  EXPECT_EQ(px(c, 599, 30), 0);
  EXPECT_EQ(px(c, 500, 30), 2);
  for (int y = 300; y < 320; ++y) {
    EXPECT_EQ(px(c, 50, y), 4);
    EXPECT_EQ(px(c, 51, y), 4);
    EXPECT_EQ(px(c, 52, y), 0);
  }
  EXPECT_EQ(px(c, 50, 320), 0);
  EXPECT_EQ(px(c, 0, 500), 7);
  EXPECT_EQ(px(c, 1, 501), 7);
  EXPECT_EQ(px(c, 2, 501), 7);
  EXPECT_EQ(px(c, 3, 502), 7);
  EXPECT_EQ(px(c, 4, 502), 0);
}

TEST_F(Overlay, PointsNibblesAndRefusals) {
  MI_RGN_CanvasInfo_t ci{};
  ASSERT_EQ(ST_OSD_GetCanvasInfo(3, &ci), 0);
  ASSERT_GE(ci.u32Stride, 300u);
  ST_OSD_Clear(3, nullptr);
  EXPECT_EQ(ST_OSD_DrawPoint(3, 10, 0, 0x5), 0);
  EXPECT_EQ(ST_OSD_DrawPoint(3, 11, 0, 0xA), 0);
  EXPECT_EQ(static_cast<MI_U8*>(ci.virtAddr)[5], 0xA5);
  EXPECT_EQ(ST_OSD_DrawPoint(3, 600, 0, 1), 1);
  EXPECT_EQ(ST_OSD_DrawPoint(3, 0, 600, 1), 1);
  for (MI_RGN_HANDLE h : {1024, 5, -1}) {
    EXPECT_EQ(ST_OSD_DrawPoint(h, 0, 0, 1), 1) << h;
    EXPECT_EQ(ST_OSD_DrawLine(h, 0, 0, 5, 0, 1, 1), 1) << h;
    EXPECT_EQ(ST_OSD_DrawRect(h, 0, 0, 5 | (5 << 16), 1, 1), 1) << h;
    EXPECT_EQ(ST_OSD_Clear(h, nullptr), 1) << h;
  }

  // A 16-bit canvas clears to 0x23 and takes whole pixels.
  MI_RGN_Attr_t attr{};
  attr.eType = E_MI_RGN_TYPE_OSD;
  attr.stOsdInitParam.ePixelFmt = E_MI_RGN_PIXEL_FORMAT_ARGB1555;
  attr.stOsdInitParam.stSize = {16, 4};
  ASSERT_EQ(ST_OSD_Create(9, &attr), 0);
  ASSERT_EQ(ST_OSD_GetCanvasInfo(9, &ci), 0);
  ASSERT_EQ(ST_OSD_Clear(9, nullptr), 0);
  auto* bytes = static_cast<MI_U8*>(ci.virtAddr);
  for (MI_U32 i = 0; i < ci.u32Stride * 4; ++i) ASSERT_EQ(bytes[i], 0x23) << i;
  ASSERT_EQ(ST_OSD_DrawPoint(9, 3, 2, 0x8123), 0);
  EXPECT_EQ(reinterpret_cast<MI_U16*>(bytes)[3 + 2 * ci.u32Stride / 2], 0x8123);
  EXPECT_EQ(ST_OSD_Destroy(9), 0);
}

TEST_F(Overlay, AttachFailureIsRetriedBySupervision) {
  MDVR_Osd_DeInit();
  mi_sim_fail("MI_RGN_AttachToChn", MI_ERR_CODE(MI_MODULE_RGN, MI_ERR_NOT_PERM), 1, 1);
  osd_start();
  EXPECT_EQ(info_osd.osd_status.load(), 1);
  EXPECT_NE(read_all(root("/var/log_main.txt"))
                .find("MI_RGN_AttachToChn osdhandle 3 scl chn 1 port 1 error"),
            std::string::npos);
  // Nothing is drawn while the overlay waits for its re-initialisation.
  ST_Update_Rgn_Osd_round();
  EXPECT_EQ(info_osd.osd_status.load(), 1);
  supervision_tick(-1);
  EXPECT_EQ(info_osd.osd_status.load(), 2);
  EXPECT_NE(read_all(root("/var/log_main.txt")).find("Reload OSD"), std::string::npos);
  set_box(0, 320, 180, 960, 540, 1);
  ST_Update_Rgn_Osd_round();
  EXPECT_GT(count_non_zero(mi_sim_rgn_shown_canvas(2)), 0);
}

TEST_F(Overlay, LostRegionAsksForReinitialisation) {
  // The platform lost the regions (as after a media restart): drawing fails.
  ASSERT_EQ(MI_RGN_Destroy(2), 0);
  ST_Update_Rgn_Osd_round();
  EXPECT_EQ(info_osd.osd_status.load(), 1);
  EXPECT_NE(read_all(root("/var/log_main.txt")).find("ST_OSD_GetCanvasInfo osdhandle 2 error"),
            std::string::npos);
}

// The refresh thread through the stepped clock: a box set between two seconds
// shows after the next tick, and goes after the tick following its removal.
TEST_F(Overlay, RefreshThreadFollowsTheSteppedClock) {
  qor_clock_sim_manual(true);
  std::atomic<bool> stop{false};
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, ST_Update_Rgn_Osd, &stop), 0);
  ASSERT_TRUE(qor_clock_sim_wait_idle(1));

  set_box(0, 320, 180, 960, 540, 1);
  EXPECT_EQ(count_non_zero(mi_sim_rgn_shown_canvas(2)), 0);
  ASSERT_TRUE(qor_clock_sim_step(1000, 1000, 1));
  EXPECT_EQ(count_non_zero(mi_sim_rgn_shown_canvas(2)), 4 * 2 * 200 - 4);

  set_box(0, 320, 180, 960, 540, 0);
  ASSERT_TRUE(qor_clock_sim_step(999, 999, 1));  // not yet a second
  EXPECT_GT(count_non_zero(mi_sim_rgn_shown_canvas(2)), 0);
  ASSERT_TRUE(qor_clock_sim_step(1, 1, 1));
  EXPECT_EQ(count_non_zero(mi_sim_rgn_shown_canvas(2)), 0);

  stop = true;
  qor_clock_sim_advance(1000);
  pthread_join(t, nullptr);
  qor_clock_sim_manual(false);
}
