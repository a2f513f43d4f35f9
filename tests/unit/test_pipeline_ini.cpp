// Pipeline files: the shipped files' channel numbering, defaults of missing
// keys, content errors that end a parse, and values out of range.
#include <gtest/gtest.h>

#include <string>

#include "core/variable_mdvr.h"
#include "media/pipeline_ini.h"
#include "test_root.h"
#include "test_paths.h"

namespace {

// Each case starts from empty pipeline records and from display use and camera resolution at 0;
// the records are cleared again afterwards so no later suite sees the channels a case claimed.
class PipelineIni : public ::testing::Test {
 protected:
  void SetUp() override {
    // ST_ParserIni adds to these records on every call; without clearing them a parse would take
    // the channels after those of an earlier case, as SecondParseTakesTheNextChannels shows.
    ST_ResetPipelineRecords();
    // With display use at 0 the display device stays unused;
    // DisplayBindingWhenTheDeviceUsesADisplay sets it to 1.
    data_config.feature_info.disp_use = 0;
    data_config.feature_info.camera_resolution = 0;
  }
  void TearDown() override { ST_ResetPipelineRecords(); }

  // Parses `text` as a pipeline file; returns the parse result, console in `out`.
  int parse(const std::string& text, std::string* out = nullptr, const char* name = "/ch.ini") {
    // The file is written under the test root and parsed with stdout captured, because content
    // errors show only on the console: such a parse still returns 0.
    write_all_text(root(name), text);
    testing::internal::CaptureStdout();
    int r = ST_ParserIni(root(name).c_str());
    std::string o = testing::internal::GetCapturedStdout();
    if (out != nullptr) *out = o;
    return r;
  }

  // A shipped file is read from sim/bt656_ini in the source tree and parsed from a copy under the
  // test root, through the same path as any other text.
  int parse_shipped(const std::string& file) {
    return parse(read_all(std::string(qor_test_source_dir()) + "/sim/bt656_ini/" + file), nullptr,
                 "/shipped.ini");
  }

  test_root root;
};

// True only when all four of module, device, channel and port match.
bool is_port(const MI_SYS_ChnPort_t& p, MI_U32 mod, MI_U32 dev, MI_U32 chn, MI_U32 port) {
  return p.eModId == mod && p.u32DevId == dev && p.u32ChnId == chn && p.u32PortId == port;
}

// The keys of a complete camera channel on the ISP and scaler 0.
std::string channel_file(const std::string& extra = "") {
  // A complete channel: sensor pad 0 on video input device 0, ISP device 0 in real time, scaler 0
  // with output 0 at 1280 x 720 and output 1 at 640 x 360, both encode type 2. `extra` goes after
  // these keys, so it adds keys or repeats one.
  return "SensorPad = 0\nVifDev = 0\nRunMode = 1Multi\nIspDevId = 0\nIspbindType = Realtime\n"
         "IqBinPath = NULL\nIspport0Use = 1\nSclIspRealtimeUseSclId = 1\nUseDisp = 1\n"
         "Scl0Use = 1\nScl0W = 1280\nScl0H = 720\nScl0EncodeType = 2\n"
         "Scl1Use = 1\nScl1W = 640\nScl1H = 360\nScl1EncodeType = 2\n" +
         extra;
}

}  // namespace

// A pair of shipped files for cameras 0 and 1, with the main stream size both set.
struct ShippedCase {
  const char* ch0;
  const char* ch1;
  MI_U16 main_w, main_h;
};

// Names a parameter by its file pair in test output.
void PrintTo(const ShippedCase& c, std::ostream* os) { *os << c.ch0 << " + " << c.ch1; }

// Reuses the PipelineIni fixture with one ShippedCase per instantiation.
class PipelineShipped : public PipelineIni, public ::testing::WithParamInterface<ShippedCase> {};

// Parsing channel 0 then 1 gives the numbering the other media modules rely on.
TEST_P(PipelineShipped, ChannelNumbering) {
  const ShippedCase& c = GetParam();
  ASSERT_EQ(parse_shipped(c.ch0), 0);
  ASSERT_EQ(parse_shipped(c.ch1), 0);

  // Expected encoder entries: 0 to 3 are type 2, the main (port 0) and sub (port 1) streams of
  // camera 0 then camera 1, with the scaler channel equal to the camera; 8 and 9 are type 4 from
  // port 0 of each camera. Each stream name is "video" plus the entry index.
  struct {
    int venc;
    MI_U32 type;
    const char* name;
    MI_U32 scl_chn, scl_port;
  } expect[] = {{0, 2, "video0", 0, 0}, {1, 2, "video1", 0, 1}, {2, 2, "video2", 1, 0},
                {3, 2, "video3", 1, 1}, {8, 4, "video8", 0, 0}, {9, 4, "video9", 1, 0}};
  for (const auto& e : expect) {
    const ST_VencAttr_t& v = gstVencattr[e.venc];
    SCOPED_TRACE(e.name);
    EXPECT_TRUE(v.bUsed);
    EXPECT_EQ(v.eType, e.type);
    EXPECT_STREQ(v.szStreamName, e.name);
    EXPECT_EQ(v.vencChn, static_cast<MI_U32>(e.venc));
    EXPECT_TRUE(is_port(v.stVencInBindParam.stChnPort, MI_MODULE_SCL, 0, e.scl_chn, e.scl_port));
  }
  // Entries between and after these stay unused after two parses.
  for (int i : {4, 5, 6, 7, 10, 11}) EXPECT_FALSE(gstVencattr[i].bUsed) << i;

  // Decoder channels follow the main encoders 0 and 2.
  EXPECT_EQ(u32VdecChnNum, 2u);
  // Decoder 0 is fed by encoder 0 and decoder 1 by encoder 2, the two main streams.
  EXPECT_TRUE(is_port(gstVdecattr[0].stVdecBindParam.stChnPort, MI_MODULE_VENC, 0, 0, 0));
  EXPECT_TRUE(is_port(gstVdecattr[1].stVdecBindParam.stChnPort, MI_MODULE_VENC, 0, 2, 0));
  EXPECT_EQ(gstVdecattr[0].u32PicWidth, c.main_w);
  // No JPEG decoder channel, since neither main stream is encode type 4.
  EXPECT_EQ(u32JpdChnNum, 0u);

  // Sensors 0 and 1 on video input groups 0 and 1; ISP channels 0 and 1.
  EXPECT_TRUE(gstSensorAttr[0].bUsed && gstSensorAttr[1].bUsed);
  EXPECT_FALSE(gstSensorAttr[2].bUsed);
  // The second file puts sensor 1 on video input device 4, which falls in group 1.
  EXPECT_EQ(gstSensorAttr[1].u32BindVifDev, 4u);
  EXPECT_TRUE(gstVifModule.stVifGroupAttr[0].bUsed && gstVifModule.stVifGroupAttr[1].bUsed);
  EXPECT_EQ(gstVifModule.stVifGroupAttr[1].stBindSensor.eSensorPadID, 1u);
  const ST_IspChannelAttr_t& isp1 = gstIspModule.stIspDevAttr[0].stIspChnlAttr[1];
  EXPECT_TRUE(isp1.bUsed);
  // ISP channel 1 takes its input from video input device 4, bound in real time.
  EXPECT_TRUE(is_port(isp1.stIspInPortAttr.stBindParam.stChnPort, MI_MODULE_VIF, 4, 0, 0));
  EXPECT_EQ(isp1.stIspInPortAttr.stBindParam.eBindType,
            static_cast<MI_U32>(E_MI_SYS_BIND_TYPE_REALTIME));

  // Scaler device 0 (ISP real time), channel = camera; outputs 0 (main) and 1 (sub).
  const ST_SclDevAttr_t& scl = gstSclModule.stSclDevAttr[0];
  EXPECT_TRUE(scl.bUsed);
  // Mask 7 selects hardware scalers 0, 1 and 2, each on the port of the same number.
  EXPECT_EQ(scl.u32UseHwSclMask, 7u);
  EXPECT_EQ(scl.u8HwSclPortId[0], 0);
  EXPECT_EQ(scl.u8HwSclPortId[1], 1);
  EXPECT_EQ(scl.u8HwSclPortId[2], 2);
  for (int cam = 0; cam < 2; ++cam) {
    const ST_SclChannelAttr_t& ch = scl.stSclChnlAttr[cam];
    EXPECT_TRUE(ch.bUsed);
    EXPECT_EQ(ch.eSclSrcSelect, static_cast<MI_U32>(ST_SCL_SRC_ISP_REALTIME));
    EXPECT_TRUE(is_port(ch.stSclInPortAttr.stBindParam.stChnPort, MI_MODULE_ISP, 0, cam, 0));
    EXPECT_EQ(ch.stSclOutPortAttr[0].stOrigPortSize.u16Width, c.main_w);
    EXPECT_EQ(ch.stSclOutPortAttr[0].stOrigPortSize.u16Height, c.main_h);
    EXPECT_EQ(ch.stSclOutPortAttr[1].stOrigPortSize.u16Width, 640);
    EXPECT_EQ(ch.stSclOutPortAttr[1].stOrigPortSize.u16Height, 360);
  }
  // Display use is 0 from SetUp, so the display device is not parsed in.
  EXPECT_FALSE(gstDispModule.stDispDevAttr[0].bUsed);  // no display on the sim board
}

// Test names come from the main height: 720 gives HD, anything else FullHD.
INSTANTIATE_TEST_SUITE_P(
    HdAndFullHd, PipelineShipped,
    ::testing::Values(ShippedCase{"qor_ch0.ini", "qor_ch1.ini", 1280, 720},
                      ShippedCase{"qor_ch0_fhd.ini", "qor_ch1_fhd.ini", 1920, 1080}),
    [](const auto& info) { return info.param.main_h == 720 ? "HD" : "FullHD"; });

// Only resolution 1 adds "_fhd"; 0 and 2 both give the plain name, e.g. resolution 1, channel 0
// gives /customer/Desktop/bt656_ini/qor_ch0_fhd.ini.
TEST_F(PipelineIni, FileNamesFollowTheCameraResolution) {
  char path[128];
  for (int res : {0, 1, 2}) {
    data_config.feature_info.camera_resolution = static_cast<uint8_t>(res);
    for (int ch : {0, 1}) {
      st_pipeline_file_path(ch, path, sizeof path);
      std::string want = "/customer/Desktop/bt656_ini/qor_ch" + std::to_string(ch) +
                         (res == 1 ? "_fhd" : "") + ".ini";
      EXPECT_EQ(path, want);
    }
  }
}

// A file that cannot be read, or a null path, gives -1, unlike content errors, which give 0.
TEST_F(PipelineIni, FileThatCannotBeLoadedFails) {
  EXPECT_EQ(ST_ParserIni(root("/missing.ini").c_str()), -1);
  EXPECT_EQ(ST_ParserIni(nullptr), -1);
}

// A file holding only a comment line: every key takes its default, and the absent RunMode is
// reported on the console while RealTime is used.
TEST_F(PipelineIni, EmptyFileTakesTheDefaults) {
  std::string out;
  ASSERT_EQ(parse("; nothing\n", &out), 0);
  EXPECT_TRUE(gstSensorAttr[0].bUsed);          // UseSensor 1
  EXPECT_EQ(gstSensorAttr[0].u8ResIndex, 255);  // ResIndex -1
  EXPECT_TRUE(gstSensorAttr[0].bPlaneMode);     // HDR 0
  const ST_VifGroupAttr_t& g = gstVifModule.stVifGroupAttr[0];
  EXPECT_TRUE(g.bUsed);
  EXPECT_EQ(g.eWorkMode, 0u);
  EXPECT_TRUE(g.stVifDevAttr[0].stVifOutPortAttr[0].bUsed);  // vifOutPortId absent: port 0
  // An absent pixel format key leaves this value on the output port.
  EXPECT_EQ(g.stVifDevAttr[0].stVifOutPortAttr[0].ePixFormat, 65535u);
  EXPECT_NE(out.find("runmode parse ERR err, please use RealTime/FrameMode/1Multi/2Multi/4Multi. "
                     "default use RealTime \n"),
            std::string::npos);
  // Encoders need a scaler, and a scaler here needs an ISP channel, so none is set up.
  EXPECT_FALSE(gstIspModule.stIspDevAttr[0].bUsed);  // IspDevId 1: no ISP channel
  for (const ST_VencAttr_t& v : gstVencattr) EXPECT_FALSE(v.bUsed);
}

// The value RealTime is itself reported as a parse error, yet the work mode is the same 0 as the
// fallback.
TEST_F(PipelineIni, RealTimeRunModeIsReportedAndFallsBack) {
  std::string out;
  ASSERT_EQ(parse("RunMode = RealTime\nVifDev = 5\nHDR = 1\n", &out), 0);
  EXPECT_NE(out.find("runmode parse RealTime err"), std::string::npos);
  // Video input device 5 falls in group 1 at device slot 1, as device 4 fell in group 1 before.
  EXPECT_EQ(gstVifModule.stVifGroupAttr[1].eWorkMode, 0u);
  EXPECT_TRUE(gstVifModule.stVifGroupAttr[1].stVifDevAttr[1].bUsed);
  EXPECT_EQ(gstSensorAttr[0].u32BindVifDev, 5u);
  EXPECT_FALSE(gstSensorAttr[0].bPlaneMode);  // HDR 1 (VC)
}

// Each content error prints its message and ends the parse there; it still gives 0.
struct ContentError {
  // name becomes the test name, text the whole file, message a console substring the case must
  // find.
  const char* name;
  const char* text;
  const char* message;
};

void PrintTo(const ContentError& c, std::ostream* os) { *os << c.name; }

class PipelineContentError : public PipelineIni,
                             public ::testing::WithParamInterface<ContentError> {};

TEST_P(PipelineContentError, EndsTheParseWithItsMessage) {
  std::string out;
  // The error still returns 0; only the console shows it.
  ASSERT_EQ(parse(GetParam().text, &out), 0);
  EXPECT_NE(out.find(GetParam().message), std::string::npos) << out;
  // The parse stopped before any scaler or encoder.
  EXPECT_FALSE(gstSclModule.stSclDevAttr[0].bUsed);
  for (const ST_VencAttr_t& v : gstVencattr) EXPECT_FALSE(v.bUsed);
}

// Each limit excludes the printed maximum: 16 is rejected for VifDev with "max 16", 2 for the
// output port, 3 for the sensor pad, 2 for DispDev, and mask 16 shown as 0x10 against 0xf; -1 for
// VifDev is refused with the same message. An absent bind type prints as NULL.
INSTANTIATE_TEST_SUITE_P(
    Table, PipelineContentError,
    ::testing::Values(
        ContentError{"VifDevTooHigh", "VifDev = 16\nSclIspRealtimeUseSclId = 1\nScl0Use = 1\n",
                     "VIF u32VifDev 16 err > max 16 \n"},
        ContentError{"VifDevNegative", "VifDev = -1\n", "VIF u32VifDev -1 err > max 16 \n"},
        ContentError{"VifPortTooHigh", "vifOutPortId = 2\n", "VIF port 2 err > max 2 \n"},
        ContentError{"SensorPadTooHigh", "SensorPad = 3\n", "SensorPad 3 err > max 3 \n"},
        ContentError{"IspWithoutBindType",
                     "IspDevId = 0\nSclIspRealtimeUseSclId = 1\nScl0Use = 1\nScl0EncodeType = "
                     "2\nUseDisp = 1\n",
                     "isp input bindtype err NULL \n"},
        ContentError{"IspUnknownBindType", "IspDevId = 0\nIspbindType = Sometimes\n",
                     "isp input bindtype err Sometimes \n"},
        ContentError{"SclMaskBeyondFourBits",
                     "SclYUVRealtimeUseSclId = 16\nScl0Use = 1\nScl0EncodeType = 2\nUseDisp = 1\n",
                     "SclYUVRealtimeUseSclId 0x10 err > max 0xf \n"},
        ContentError{"DispDevTooHigh",
                     "SclYUVRealtimeUseSclId = 1\nScl0Use = 1\nScl0EncodeType = 2\nUseDisp = "
                     "1\nDispDev = 2\n",
                     "DispDev 2 err > max 2 \n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The ISP channel is already recorded when the bind type check fails, but the parse never reaches
// the scaler.
TEST_F(PipelineIni, IspWithoutBindTypeKeepsItsChannelButNothingAfter) {
  ASSERT_EQ(parse("IspDevId = 0\nSclIspRealtimeUseSclId = 1\n"), 0);
  EXPECT_TRUE(gstIspModule.stIspDevAttr[0].stIspChnlAttr[0].bUsed);
  EXPECT_FALSE(gstSclModule.stSclDevAttr[0].bUsed);
}

// Removing the 19-character line leaves the main encode type at 1, which is not supported.
TEST_F(PipelineIni, MissingMainEncodeTypeLeavesNoMainStream) {
  std::string out;
  std::string text = channel_file();
  text.replace(text.find("Scl0EncodeType = 2\n"), 19, "");
  ASSERT_EQ(parse(text, &out), 0);
  EXPECT_NE(out.find("encode type 1 not support \n"), std::string::npos);
  // The sub stream takes the first free entry; nothing follows the missing main encoder.
  EXPECT_TRUE(gstVencattr[0].bUsed);
  EXPECT_TRUE(is_port(gstVencattr[0].stVencInBindParam.stChnPort, MI_MODULE_SCL, 0, 0, 1));
  EXPECT_FALSE(gstVencattr[8].bUsed);
  EXPECT_EQ(u32VdecChnNum, 0u);
}

// Replaces the 12-character "UseDisp = 1" line: scaler output 0 stays in use but gets no encoder.
TEST_F(PipelineIni, UseDispZeroLeavesOutputZeroWithoutEncoder) {
  std::string text = channel_file();
  text.replace(text.find("UseDisp = 1\n"), 12, "UseDisp = 0\n");
  ASSERT_EQ(parse(text), 0);
  EXPECT_TRUE(gstSclModule.stSclDevAttr[0].stSclChnlAttr[0].stSclOutPortAttr[0].bUsed);
  EXPECT_FALSE(gstVencattr[8].bUsed);  // no JPEG snapshot either
  EXPECT_TRUE(gstVencattr[0].bUsed);   // the sub stream
  // Entry 0 is the sub stream on port 1, and entry 1 stays free because no main stream took it.
  EXPECT_EQ(gstVencattr[0].stVencInBindParam.stChnPort.u32PortId, 1u);
  EXPECT_FALSE(gstVencattr[1].bUsed);
}

// The second parse continues where the first ended: ISP channel 1, scaler channel 1, and encoder
// names video2 and video9.
TEST_F(PipelineIni, SecondParseTakesTheNextChannels) {
  ASSERT_EQ(parse(channel_file()), 0);
  ASSERT_EQ(parse(channel_file("SensorPad = 1\nVifDev = 4\n")), 0);
  EXPECT_TRUE(gstIspModule.stIspDevAttr[0].stIspChnlAttr[1].bUsed);
  EXPECT_TRUE(gstSclModule.stSclDevAttr[0].stSclChnlAttr[1].bUsed);
  EXPECT_TRUE(
      is_port(gstSclModule.stSclDevAttr[0].stSclChnlAttr[1].stSclInPortAttr.stBindParam.stChnPort,
              MI_MODULE_ISP, 0, 1, 0));
  EXPECT_STREQ(gstVencattr[2].szStreamName, "video2");
  EXPECT_STREQ(gstVencattr[9].szStreamName, "video9");
}

// With the main stream as type 4, one JPEG decoder channel binds to encoder 0 and feeds a copy on
// scaler channel 1; no ordinary decoder channel is made.
TEST_F(PipelineIni, JpegMainStreamGetsADecoderChannelAndScalerCopy) {
  std::string text = channel_file();
  text.replace(text.find("Scl0EncodeType = 2\n"), 19, "Scl0EncodeType = 4\n");
  ASSERT_EQ(parse(text), 0);
  EXPECT_EQ(gstVencattr[0].eType, 4u);
  EXPECT_EQ(u32JpdChnNum, 1u);
  EXPECT_TRUE(gstJpdModeAttr.stJpdChnAttr[0].bUsed);
  EXPECT_EQ(gstJpdModeAttr.stJpdChnAttr[0].u32BindChn, 0u);
  const ST_SclChannelAttr_t& copy = gstSclModule.stSclDevAttr[0].stSclChnlAttr[1];
  EXPECT_TRUE(copy.bUsed);
  EXPECT_TRUE(is_port(copy.stSclInPortAttr.stBindParam.stChnPort, MI_MODULE_JPD, 0, 0, 0));
  EXPECT_EQ(u32VdecChnNum, 0u);
}

// Types 1 and 5 are refused with -1. The first JPEG entry is 8, so the 15 type 2 entries take 0 to
// 7 and then skip 8: i = 8 gives 9 and i = 14 gives 15. All 16 entries are then taken and both
// kinds of request give -1.
TEST_F(PipelineIni, EncoderAllocation) {
  ST_BindParam_t in{};
  testing::internal::CaptureStdout();
  EXPECT_EQ(ST_IniSetVencParam(1, &in, 25), -1);
  EXPECT_EQ(ST_IniSetVencParam(5, &in, 25), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("encode type 1 not support \n"), std::string::npos);
  EXPECT_NE(out.find("encode type 5 not support \n"), std::string::npos);

  EXPECT_EQ(ST_IniSetVencJpgParam(4, &in, 25), 8);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(ST_IniSetVencParam(2, &in, 15), i < 8 ? i : i + 1);
  // Each entry keeps the frame rate it was given.
  EXPECT_EQ(gstVencattr[7].u32Fps, 15u);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ST_IniSetVencParam(3, &in, 25), -1);
  EXPECT_EQ(ST_IniSetVencJpgParam(4, &in, 25), -1);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("find venc chn fail max 16 all use \n"), std::string::npos);
}

// With display use at 1 the display device is parsed: TTL interface (9) by default, which forces
// port 0 to semiplanar 4:2:0; port 0 at X 10 shows decoder channel 0, and some encoder entry takes
// its input from the display write-back.
TEST_F(PipelineIni, DisplayBindingWhenTheDeviceUsesADisplay) {
  data_config.feature_info.disp_use = 1;
  std::string out;
  ASSERT_EQ(
      parse(channel_file("DispPort0Use = 1\nDispPort0X = 10\nDispPort0BindMod = VENC\n"), &out), 0);
  const ST_DispDevAttr_t& dd = gstDispModule.stDispDevAttr[0];
  EXPECT_TRUE(dd.bUsed);
  EXPECT_EQ(dd.eIntfType, 9u);  // TTL by default
  EXPECT_NE(
      out.find(
          "Because DispDev0IntfType = TTL(9) , so port0Pixel force equal to semiplanar_420(11)"),
      std::string::npos);
  const ST_DispPortAttr_t& port = dd.stDispLayerAttr[0].stDispPortAttr[0];
  EXPECT_TRUE(port.bParsed);
  EXPECT_TRUE(port.bUsed);
  EXPECT_EQ(port.stDispPortWin.u16X, 10);
  // The display shows the decoder channel that follows the main encoder.
  EXPECT_TRUE(is_port(port.stBindInfo.stSrcChnPort, MI_MODULE_VDEC, 0, 0, 0));
  EXPECT_EQ(gbPreviewDispBindVenc, TRUE);
  bool wbc = false;
  for (const ST_VencAttr_t& v : gstVencattr)
    if (v.bUsed && v.stVencInBindParam.stChnPort.eModId == MI_MODULE_DISP_WBC) wbc = true;
  EXPECT_TRUE(wbc);
}
