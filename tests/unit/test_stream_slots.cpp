// Stream readers and the frame slots: presence counting, hand-off rules,
// oversized frames, no torn frames under concurrent write and read, stream
// opening, and the HTTP live video answers built on the sub-stream slots.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/variable_mdvr.h"
#include "media/http_live_video.h"
#include "media/stream_reader.h"
#include "media_sim.h"
#include "qor_clock_sim.h"
#include "test_root.h"

namespace {

// Fixture with four H.264 stream encoders and no camera behind them, so the only frames that come
// out are the ones a test injects. It also sets up the two decoder bindings that map encoders to
// cameras, and it clears every slot flag and presence counter, so each test starts with all slots
// empty.
class StreamSlots : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulator and the pipeline records are reset before MI_SYS_Init, so no channel or
    // binding left over from an earlier test is still present.
    mi_sim_reset();
    ST_ResetPipelineRecords();
    ASSERT_EQ(MI_SYS_Init(0), 0);
    // Four stream encoders without cameras: only injected frames come out.
    for (MI_U32 n = 0; n < 4; ++n) {
      MI_VENC_ChnAttr_t a{};
      a.stVeAttr = {E_MI_VENC_MODTYPE_H264E, 3840, 2160, 640, 360, TRUE, 0};
      a.stRcAttr.u32Gop = 15;
      ASSERT_EQ(MI_VENC_CreateChn(MI_VENC_DEV_STREAM, n, &a), 0);
      // No pipeline built these table entries, so they are marked used and created by hand. The
      // name "videoN" is the one ST_OpenStream looks up.
      ST_VencAttr_t& v = gstVencattr[n];
      v.bUsed = v.bCreate = TRUE;
      v.vencChn = n;
      v.DevId = MI_VENC_DEV_STREAM;
      v.eType = E_MI_VENC_MODTYPE_H264E;
      std::snprintf(v.szStreamName, sizeof v.szStreamName, "video%u", n);
    }
    // Camera c's main stream is encoder 2c, followed by decoder channel c.
    for (MI_U32 c = 0; c < 2; ++c) {
      gstVdecattr[c].bUsed = TRUE;
      // Decoder c reads encoder 2c, so camera 0 is encoder 0 and camera 1 is encoder 2. The odd
      // encoders 1 and 3 are the sub streams of cameras 0 and 1.
      gstVdecattr[c].stVdecBindParam.stChnPort = MI_SYS_ChnPort_t{MI_MODULE_VENC, 0, 2 * c, 0};
    }
    for (auto& c : img_common_type) c.valid_frame_len_count = 0;
    for (auto& s : substream) s.flag_venc_finish = 0;
    for (auto& s : ShareStream) s.flag_venc_finish = 0;
    info_power.reset_app = 0;
    // A value of 1 selects camera 0. LiveVideoFollowsTheCameraInUse maps 1 to camera 0 and 2 to
    // camera 1.
    data_config.feature_info.camera_channel_use = 1;
  }
  void TearDown() override {
    mi_sim_reset();
    ST_ResetPipelineRecords();
    info_power.reset_app = 0;
  }

  // Every byte carries the same fill value, so a reader can tell which frame it got from any
  // single byte.
  static std::vector<unsigned char> frame(size_t len, unsigned char fill) {
    return std::vector<unsigned char>(len, fill);
  }
  static void inject(MI_U32 chn, const std::vector<unsigned char>& f) {
    ASSERT_EQ(mi_sim_venc_inject(MI_VENC_DEV_STREAM, chn, f.data(), static_cast<MI_U32>(f.size())),
              0);
  }
  // This is the pump's read. It takes one frame from encoder `chn`, copies it into `buf` and
  // returns the encoder's length, which can exceed `buf.size()`.
  static int read_main(MI_U32 chn, std::vector<unsigned char>& buf) {
    return ST_VideoReadStream(&gstVencattr[chn], buf.data(), static_cast<int>(buf.size()), nullptr,
                              nullptr);
  }
  // This counts the packs still queued in the encoder. `st` starts zeroed and the query's result
  // is ignored, so a failed query reads as 0.
  static MI_U32 waiting(MI_U32 chn) {
    MI_VENC_ChnStat_t st{};
    MI_VENC_Query(MI_VENC_DEV_STREAM, chn, &st);
    return st.u32CurPacks;
  }

  test_root root;
  // The buffer is exactly the size of a share-stream slot, so it is the largest frame that fits
  // whole.
  std::vector<unsigned char> buf = std::vector<unsigned char>(ST_SHARE_STREAM_SIZE);
};

// Everything the peer of `fd` receives until it closes.
std::string drain(int fd) {
  std::string all;
  char b[65536];
  // A return of 0 means the peer closed its end and -1 means an error; either one ends the loop.
  for (;;) {
    ssize_t n = recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    all.append(b, static_cast<size_t>(n));
  }
  return all;
}

// A Content-Length of 13 matches the 13 characters of "404 Not Found" in the body.
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\n404 Not Found";

// Answers `request` on a fresh socket pair; returns what the client got.
std::string ask(const char* request, int* result = nullptr) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return "";
  // The handler closes sv[0], which is why drain on sv[1] reaches end of file instead of blocking.
  int r = videoStreamingHandleRequest(sv[0], request);  // closes sv[0]
  if (result != nullptr) *result = r;
  std::string got = drain(sv[1]);
  close(sv[1]);
  return got;
}

// This plays the encoder's side of a sub-stream slot. The bytes and the size are stored before the
// flag, and the flag is what marks a frame as waiting. There is no bounds check, so `bytes` must
// fit in videobuf.
void put_sub_frame(int cam, const std::string& bytes) {
  std::memcpy(substream[cam].videobuf, bytes.data(), bytes.size());
  substream[cam].u32BufSize = static_cast<uint32>(bytes.size());
  substream[cam].flag_venc_finish = 1;
}

}  // namespace

TEST_F(StreamSlots, PresenceCountsFramesLongerThan512Bytes) {
  struct {
    size_t len;
    uint32_t counted;
  } cases[] = {{512, 0}, {513, 1}, {1, 0}, {20000, 1}};
  for (const auto& c : cases) {
    img_common_type[1].valid_frame_len_count = 0;
    inject(2, frame(c.len, 7));
    EXPECT_EQ(read_main(2, buf), static_cast<int>(c.len));
    EXPECT_EQ(img_common_type[1].valid_frame_len_count.load(), c.counted) << c.len;
    EXPECT_EQ(img_common_type[1].mi_mainstream_venc_query_status.load(), 1);
  }
  EXPECT_EQ(img_common_type[0].valid_frame_len_count.load(), 0u);
  EXPECT_EQ(read_main(2, buf), 0);  // nothing waits
}

TEST_F(StreamSlots, RtspReadTakesEachFrameOnce) {
  inject(2, frame(3000, 0x5A));
  ASSERT_EQ(read_main(2, buf), 3000);
  // Stream video1 carries ShareStream entry 1: camera 1's main stream.
  std::vector<unsigned char> out(ST_SHARE_STREAM_SIZE);
  // A wait with no timeout returns 1 because the pump already filled the slot. The first copy
  // takes the frame and clears the slot, so the two copies after it get 0.
  EXPECT_EQ(ST_WaitStream(&gstVencattr[1], 0), 1);
  EXPECT_EQ(ST_VideoCopyStream(&gstVencattr[1], out.data(), static_cast<int>(out.size()), nullptr,
                               nullptr),
            3000);
  EXPECT_EQ(out[0], 0x5A);
  EXPECT_EQ(out[2999], 0x5A);
  EXPECT_EQ(ST_VideoCopyStream(&gstVencattr[1], out.data(), static_cast<int>(out.size()), nullptr,
                               nullptr),
            0);
  EXPECT_EQ(ST_VideoCopyStream(&gstVencattr[1], out.data(), static_cast<int>(out.size()), nullptr,
                               nullptr),
            0);
  EXPECT_EQ(ST_WaitStream(&gstVencattr[1], 0), 0);
  EXPECT_EQ(ST_VideoCopyStream(nullptr, out.data(), 10, nullptr, nullptr), -1);
  EXPECT_EQ(ST_VideoReadStream(nullptr, out.data(), 10, nullptr, nullptr), -1);
  // An entry that is not created gives 0 (nothing read), not the -1 a null entry gives.
  gstVencattr[3].bCreate = FALSE;
  EXPECT_EQ(ST_VideoReadStream(&gstVencattr[3], out.data(), 10, nullptr, nullptr), 0);
}

TEST_F(StreamSlots, OversizedMainFrameNeverReachesTheSlot) {
  inject(0, frame(1000, 1));
  ASSERT_EQ(read_main(0, buf), 1000);
  inject(0, frame(ST_SHARE_STREAM_SIZE + 1, 2));
  // The encoder's length is reported; the caller's buffer holds what fits.
  EXPECT_EQ(read_main(0, buf), ST_SHARE_STREAM_SIZE + 1);
  EXPECT_EQ(buf[ST_SHARE_STREAM_SIZE - 1], 2);
  EXPECT_EQ(img_common_type[0].valid_frame_len_count.load(), 2u);
  // The slot still holds the previous whole frame.
  std::vector<unsigned char> out(ST_SHARE_STREAM_SIZE);
  EXPECT_EQ(ST_VideoCopyStream(&gstVencattr[0], out.data(), static_cast<int>(out.size()), nullptr,
                               nullptr),
            1000);
  EXPECT_EQ(out[999], 1);
  // Exactly the slot size still fits.
  inject(0, frame(ST_SHARE_STREAM_SIZE, 3));
  EXPECT_EQ(read_main(0, buf), ST_SHARE_STREAM_SIZE);
  EXPECT_EQ(ST_VideoCopyStream(&gstVencattr[0], out.data(), static_cast<int>(out.size()), nullptr,
                               nullptr),
            ST_SHARE_STREAM_SIZE);
}

TEST_F(StreamSlots, RtspReadNeverHandsMoreThanTheSpaceOffered) {
  inject(0, frame(1000, 9));
  ASSERT_EQ(read_main(0, buf), 1000);
  // There are 16 guard bytes past the 999 offered, so the loop below would also catch a write that
  // overruns the stated size.
  std::vector<unsigned char> small(999 + 16, 0);
  testing::internal::CaptureStdout();
  // The frame needs 1000 bytes but only 999 are offered, so the copy returns 0 and throws the
  // frame away.
  EXPECT_EQ(ST_VideoCopyStream(&gstVencattr[0], small.data(), 999, nullptr, nullptr), 0);
  testing::internal::GetCapturedStdout();
  for (size_t i = 0; i < small.size(); ++i) ASSERT_EQ(small[i], 0) << i;  // nothing written
  // The frame was dropped, not kept for later.
  EXPECT_EQ(ST_VideoCopyStream(&gstVencattr[0], buf.data(), static_cast<int>(buf.size()), nullptr,
                               nullptr),
            0);
}

// A pump refills the slot while a reader copies out of it: every frame the
// reader gets is whole (its length header and all its bytes agree).
TEST_F(StreamSlots, NoTornFramesUnderConcurrentReadAndWrite) {
  std::atomic<bool> stop{false};
  std::atomic<int> produced{0}, consumed{0}, torn{0};
  std::thread producer([&] {
    std::mt19937 rng(42);
    for (int i = 0; i < 400 && !stop; ++i) {
      // Lengths run from 8 to 150007 bytes. The first 4 bytes hold the length, and every byte
      // after them is i & 0xFF, so a mix of two frames shows up either as a wrong length or as
      // unequal bytes.
      size_t len = 8 + rng() % 150000;
      std::vector<unsigned char> f(len, static_cast<unsigned char>(i & 0xFF));
      uint32_t l = static_cast<uint32_t>(len);
      std::memcpy(f.data(), &l, 4);
      while (waiting(0) >= 4 && !stop) std::this_thread::yield();
      mi_sim_venc_inject(MI_VENC_DEV_STREAM, 0, f.data(), l);
      ++produced;
    }
  });
  std::thread pump([&] {
    std::vector<unsigned char> b(ST_SHARE_STREAM_SIZE);
    while (!stop) read_main(0, b);
  });
  std::thread reader([&] {
    std::vector<unsigned char> b(ST_SHARE_STREAM_SIZE);
    while (!stop) {
      if (ST_WaitStream(&gstVencattr[0], 20) != 1) continue;
      int n = ST_VideoCopyStream(&gstVencattr[0], b.data(), static_cast<int>(b.size()), nullptr,
                                 nullptr);
      if (n <= 0) continue;
      uint32_t l = 0;
      std::memcpy(&l, b.data(), 4);
      bool whole = l == static_cast<uint32_t>(n);
      // The body check starts at byte 4 because bytes 0 to 3 hold the length header, not the fill
      // value.
      for (int k = 4; k < n && whole; ++k) whole = b[k] == b[4];
      if (!whole) ++torn;
      ++consumed;
    }
  });
  producer.join();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The pump gets up to 5 s to empty the encoder before `stop` ends the threads, so the last
  // frames are still read.
  while (waiting(0) > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  pump.join();
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // At least 10 frames must be consumed, so a reader that never got a frame cannot pass the test
  // with torn still at 0.
  EXPECT_GE(consumed.load(), 10);
}

// While the slot's lock is held, the pump cannot put a frame into the slot and
// the RTSP read cannot take it: each waits for the lock.
TEST_F(StreamSlots, SlotIsWrittenAndReadOnlyUnderItsLock) {
  const auto hold = std::chrono::milliseconds(200);
  inject(0, frame(1000, 7));
  std::thread pump;
  {
    // The test holds the slot 0 lock for the whole block. The pump thread started inside it must
    // block when it tries to store the frame.
    auto lk = st_share_stream_lock(0);
    pump = std::thread([] {
      std::vector<unsigned char> b(ST_SHARE_STREAM_SIZE);
      read_main(0, b);
    });
    // The frame leaves the encoder ...
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waiting(0) > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(waiting(0), 0u);
    // ... but does not reach the slot while its lock is held.
    bool early = false;
    for (auto end = std::chrono::steady_clock::now() + hold;
         !early && std::chrono::steady_clock::now() < end;)
      early = ShareStream[0].flag_venc_finish != 0;
    EXPECT_FALSE(early);
  }
  pump.join();
  // Once the lock is released the pump finishes storing the frame: the flag is set and the
  // 1000-byte length is recorded.
  EXPECT_EQ(ShareStream[0].flag_venc_finish, 1);
  EXPECT_EQ(ShareStream[0].BufLen, 1000);

  // -2 is a value ST_VideoCopyStream never returns here, so it means the reader has not returned
  // yet.
  std::atomic<int> got{-2};
  std::thread reader;
  {
    auto lk = st_share_stream_lock(0);
    reader = std::thread([&got] {
      std::vector<unsigned char> b(ST_SHARE_STREAM_SIZE);
      got = ST_VideoCopyStream(&gstVencattr[0], b.data(), static_cast<int>(b.size()), nullptr,
                               nullptr);
    });
    bool early = false;
    for (auto end = std::chrono::steady_clock::now() + hold;
         !early && std::chrono::steady_clock::now() < end;)
      early = got.load() != -2;
    EXPECT_FALSE(early);
  }
  reader.join();
  EXPECT_EQ(got.load(), 1000);
  // The copy that took the frame also cleared the slot's flag.
  EXPECT_EQ(ShareStream[0].flag_venc_finish, 0);
}

TEST_F(StreamSlots, OpeningAStreamByName) {
  // The names video10 to video15 all begin with "video1", so a lookup that matched only a prefix
  // could land on one of them.
  for (int i = 10; i < 16; ++i) {
    gstVencattr[i].bUsed = TRUE;
    std::snprintf(gstVencattr[i].szStreamName, sizeof gstVencattr[i].szStreamName, "video%d", i);
  }
  testing::internal::CaptureStdout();
  void* h1 = ST_OpenStream("video1", nullptr);
  void* h0 = ST_OpenStream("video0", nullptr);
  // Only entries 0 to 3 and 10 to 15 carry names, so "video9" finds nothing.
  void* none = ST_OpenStream("video9", nullptr);
  int closed = ST_CloseStream(h1, nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(h1, &gstVencattr[1]);  // the first entry in table order, not video10..15
  EXPECT_EQ(h0, &gstVencattr[0]);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(ST_CloseStream(nullptr, nullptr), -1);
  EXPECT_NE(out.find("open stream \"video1\" success, chn:1\n"), std::string::npos);
  EXPECT_NE(out.find("not found this stream, \"video9\""), std::string::npos);
  EXPECT_NE(out.find("close \"video1\" success\n"), std::string::npos);
  // The IDR goes to the encoder whose frames the stream carries: video1 is
  // camera 1's main stream, encoder 2.
  EXPECT_EQ(mi_sim_venc_idr_requests(MI_VENC_DEV_STREAM, 2), 1);
  // Opening video0 asks encoder 0 for one IDR. Encoder 1, camera 0's sub stream, gets none.
  EXPECT_EQ(mi_sim_venc_idr_requests(MI_VENC_DEV_STREAM, 0), 1);
  EXPECT_EQ(mi_sim_venc_idr_requests(MI_VENC_DEV_STREAM, 1), 0);
}

// The slot keeps its first frame until the consumer clears the flag. A frame read while the slot
// is full is taken from the encoder and discarded.
TEST_F(StreamSlots, SubStreamSlotKeepsTheOldestUntakenFrame) {
  inject(1, frame(700, 1));
  EXPECT_EQ(st_sub_stream_read_once(1), 700);
  EXPECT_EQ(substream[0].flag_venc_finish.load(), 1);
  EXPECT_EQ(substream[0].u32BufSize, 700u);
  inject(1, frame(800, 2));
  EXPECT_EQ(st_sub_stream_read_once(1), 800);  // drained, but not stored
  EXPECT_EQ(substream[0].u32BufSize, 700u);
  EXPECT_EQ(substream[0].videobuf[0], 1);
  substream[0].flag_venc_finish = 0;  // the consumer took it
  inject(1, frame(900, 3));
  EXPECT_EQ(st_sub_stream_read_once(1), 900);
  EXPECT_EQ(substream[0].u32BufSize, 900u);
  // Encoder 3 fills camera 1's slot.
  inject(3, frame(600, 4));
  EXPECT_EQ(st_sub_stream_read_once(3), 600);
  EXPECT_EQ(substream[1].flag_venc_finish.load(), 1);
  EXPECT_EQ(st_sub_stream_read_once(1), 0);  // nothing waits
}

TEST_F(StreamSlots, OversizedSubFrameIsDroppedAndLogged) {
  // The marker in the slot's last byte shows that the oversized frame wrote nothing into the slot.
  substream[0].videobuf[QOR_STREAM_SLOT_SIZE - 1] = 0xEE;
  inject(1, frame(QOR_STREAM_SLOT_SIZE + 1, 5));
  testing::internal::CaptureStdout();
  EXPECT_EQ(st_sub_stream_read_once(1), QOR_STREAM_SLOT_SIZE + 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(substream[0].flag_venc_finish.load(), 0);
  EXPECT_EQ(substream[0].videobuf[QOR_STREAM_SLOT_SIZE - 1], 0xEE);
  // The frame of QOR_STREAM_SLOT_SIZE + 1 bytes is logged as 262145 bytes, so the slot holds
  // 262144 bytes.
  EXPECT_NE(read_all(root("/var/log_main.txt")).find("Sub stream frame of 262145 bytes dropped"),
            std::string::npos);
  inject(1, frame(QOR_STREAM_SLOT_SIZE, 6));
  EXPECT_EQ(st_sub_stream_read_once(1), QOR_STREAM_SLOT_SIZE);
  EXPECT_EQ(substream[0].flag_venc_finish.load(), 1);
  EXPECT_EQ(substream[0].u32BufSize, static_cast<uint32>(QOR_STREAM_SLOT_SIZE));
}

TEST_F(StreamSlots, PendingRestartDrainsNothing) {
  put_sub_frame(0, "kept");
  substream[0].flag_venc_finish = 0;
  info_power.reset_app = 1;
  inject(1, frame(100, 1));
  // While a restart is pending the frame stays queued in the encoder (1 waiting) instead of being
  // dropped. Once reset_app is cleared, the same 100-byte frame is read.
  EXPECT_EQ(st_sub_stream_read_once(1), 0);
  EXPECT_EQ(waiting(1), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(substream[0].videobuf), 4), "kept");
  info_power.reset_app = 0;
  EXPECT_EQ(st_sub_stream_read_once(1), 100);
}

// ---- HTTP live video ------------------------------------------------------------

TEST_F(StreamSlots, LiveVideoServesTheWaitingFrameOnce) {
  // The string is built with an explicit length of 6, so its zero bytes are kept and must come
  // back unchanged in the reply body.
  put_sub_frame(0, std::string("\x00\x00\x00\x01\x67\x42", 6));
  int r = 99;
  std::string got = ask("GET /api/Camera/GetVideoRealTime HTTP/1.1\r\nHost: x\r\n\r\n", &r);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(got,
            std::string("HTTP/1.1 200 OK\r\n\r\n") + std::string("\x00\x00\x00\x01\x67\x42", 6));
  EXPECT_EQ(substream[0].flag_venc_finish.load(), 0);
  // The first request took the frame and cleared the flag, so the same request now gets 404 and
  // returns -1.
  got = ask("GET /api/Camera/GetVideoRealTime HTTP/1.1\r\n\r\n", &r);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(got, kNotFound);
}

TEST_F(StreamSlots, LiveVideoOtherPathDoesNotConsumeTheFrame) {
  put_sub_frame(0, "frame");
  EXPECT_EQ(ask("GET /api/Camera/Other HTTP/1.1\r\n\r\n"), kNotFound);
  // An empty request is treated like an unknown path: 404, and the waiting frame is kept for the
  // real request.
  EXPECT_EQ(ask(""), kNotFound);
  EXPECT_EQ(substream[0].flag_venc_finish.load(), 1);
}

TEST_F(StreamSlots, LiveVideoFollowsTheCameraInUse) {
  put_sub_frame(0, "cam0");
  put_sub_frame(1, "cam1");
  struct {
    uint8_t use;
    std::string want;
  } cases[] = {{2, "cam1"}, {0, ""}, {3, ""}, {255, ""}, {1, "cam0"}};
  for (const auto& c : cases) {
    data_config.feature_info.camera_channel_use = c.use;
    std::string got = ask("api/Camera/GetVideoRealTime");
    if (c.want.empty())
      EXPECT_EQ(got, kNotFound) << int(c.use);  // no slot for that camera
    else
      EXPECT_EQ(got, "HTTP/1.1 200 OK\r\n\r\n" + c.want) << int(c.use);
  }
}

TEST_F(StreamSlots, ViewerThatHungUpDoesNotEndTheProcess) {
  put_sub_frame(0, std::string(100000, 'x'));
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  close(sv[1]);
  // The default SIGPIPE action would end the process on a write to the closed peer. The call must
  // come back with 0, and the frame counts as taken.
  auto old = signal(SIGPIPE, SIG_DFL);  // as if nobody had ignored it
  int r = videoStreamingHandleRequest(sv[0], "api/Camera/GetVideoRealTime");
  signal(SIGPIPE, old);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(substream[0].flag_venc_finish.load(), 0);
}

TEST_F(StreamSlots, SilentClientGetsNotFoundAfterTheTimeout) {
  // Port 0 lets the kernel choose the port; getsockname reads back which one it chose.
  int lfd = http_video_listen(0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  socklen_t al = sizeof a;
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &al), 0);
  int port = ntohs(a.sin_port);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  put_sub_frame(0, "frame");
  int s = accept(lfd, nullptr, nullptr);
  ASSERT_GE(s, 0);
  // The client connects but never sends anything. The handler gives up after its timeout, answers
  // 404 and returns -1, and the frame stays waiting.
  EXPECT_EQ(http_video_serve_client(s), -1);
  EXPECT_EQ(drain(c), kNotFound);
  close(c);
  // A second listener on the same port cannot bind.
  EXPECT_EQ(http_video_listen(port), -1);
  EXPECT_NE(
      read_all(root("/var/log_main.txt")).find("Get camera real-time API: Không thể bind socket\n"),
      std::string::npos);
  close(lfd);
}

// Sixty-four silent peers (their 2 s frozen with the clock) hold up neither a
// live picture nor the request after it: requests are read at once and
// answered in the order they arrived whole.
TEST_F(StreamSlots, LiveVideoIsNotHeldUpBySilentPeers) {
  // The clock is stepped by hand and never advanced here, so the silent peers' 2 s wait never runs
  // out. Only a server that reads requests as they arrive can answer `first` and `second`.
  qor_clock_sim_manual(true);
  int lfd = http_video_listen(0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  socklen_t al = sizeof a;
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &al), 0);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::atomic<bool> stop{false};
  std::thread server([&] { http_video_serve(lfd, "127.0.0.0/8", &stop); });
  auto connect_one = [&] {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The 10 s receive timeout makes drain return on its own if a reply never comes, so a stalled
    // server fails the test instead of hanging it.
    timeval tv{10, 0};  // a reply held up past this fails the test
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return c;
  };
  std::vector<int> silent;
  for (int i = 0; i < 64; ++i) silent.push_back(connect_one());
  put_sub_frame(0, "frame-1");
  int first = connect_one();
  int second = connect_one();
  const char req[] = "GET /api/Camera/GetVideoRealTime HTTP/1.1\r\n\r\n";
  ASSERT_EQ(send(first, req, sizeof req - 1, 0), static_cast<ssize_t>(sizeof req - 1));
  EXPECT_EQ(drain(first), "HTTP/1.1 200 OK\r\n\r\nframe-1");
  ASSERT_EQ(send(second, req, sizeof req - 1, 0), static_cast<ssize_t>(sizeof req - 1));
  // No new frame yet: not found, at once.
  EXPECT_EQ(drain(second), kNotFound);
  // The newest silent peers are still being waited for (the oldest gave up
  // their places past the bound of one peer).
  char b[4];
  // recv with MSG_DONTWAIT returns -1 for a connection that is still open but has no data. If the
  // server had answered or closed that peer, recv would return data or 0.
  EXPECT_EQ(recv(silent.back(), b, sizeof b, MSG_DONTWAIT), -1);
  stop = true;
  server.join();
  for (int c : silent) close(c);
  close(first);
  close(second);
  close(lfd);
  qor_clock_sim_manual(false);
}
