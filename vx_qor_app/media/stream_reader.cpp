/*
 * Pulls encoded frames from the platform's video encoders and hands them to consumers through
 * fixed slots. The decoder and JPEG-decoder pump threads call ST_VideoReadStream, which copies
 * each frame into the pump's own buffer and into the ShareStream entry of its camera (encoder
 * number / 2). ST_VideoCopyStream and ST_WaitStream take the frame from that entry under the same
 * per-entry mutex and condition variable. Two polling threads pull sub-stream frames into
 * substream[camera], and the slot's flag alone hands each one over.
 */
#include "media/stream_reader.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/mdvr_debug.h"
#include "media/media_bringup.h"

// Each entry holds at most one frame of up to ST_SHARE_STREAM_SIZE bytes, and a newer frame
// overwrites one that was not yet taken.
ST_ShareStream_t ShareStream[ST_SHARE_STREAM_NUM];
// Both counters change only in ST_VideoReadStream, and u32ReleaseCnt grows even when the release
// call fails.
std::atomic<MI_U32> u32GetCnt{0};
std::atomic<MI_U32> u32ReleaseCnt{0};
// Thread ids of the two sub-stream readers, filled by create_read_sub_stream_thread.
pthread_t gs_read_sub_stream_id[2];

namespace {

// The lock and wake-up of each ShareStream entry.
struct SlotGuard {
  std::mutex mu;
  std::condition_variable cv;
};
// Indexed like ShareStream. The mutex guards both the entry's buffer and its flag, and the
// condition variable is signalled after every new frame so that ST_WaitStream wakes.
SlotGuard g_slot[ST_SHARE_STREAM_NUM];

// Thread arguments of the sub-stream readers: their encoder numbers.
uint8_t g_sub_args[2] = {1, 3};

// Per-camera count of sub-stream frames too long for their slot, used to log only the first drop
// and every hundredth.
std::atomic<uint32_t> g_sub_drops[2];

// Camera indexes at or above this are never used to index img_common_type or substream here.
constexpr MI_U32 kCameras = 2;

ST_VencAttr_t* as_venc(void* handle) {
  return static_cast<ST_VencAttr_t*>(handle);
}

// The encoder whose frames fill ShareStream entry `slot`: the main encoder of
// camera `slot`, that is the one a decoder channel's pump reads.
MI_U32 source_encoder(MI_U32 slot) {
  // Decoder channels are searched first, then JPEG decoder channels, and the first used one whose
  // bound encoder divided by 2 equals slot wins. Example: a decoder bound to encoder 2 makes slot
  // 1 map to encoder 2. With no match, slot itself is returned.
  for (const ST_VdecAttr_t& v : gstVdecattr) {
    MI_U32 n = v.stVdecBindParam.stChnPort.u32ChnId;
    if (v.bUsed && n < ST_MAX_VENC_NUM && n / 2 == slot) return n;
  }
  for (const ST_JpdChnAttr_t& j : gstJpdModeAttr.stJpdChnAttr)
    if (j.bUsed && j.u32BindChn < ST_MAX_VENC_NUM && j.u32BindChn / 2 == slot) return j.u32BindChn;
  return slot;
}

// A failure is only printed, and the caller carries on as though the buffer had been returned.
void release(MI_U32 dev, MI_U32 chn, MI_VENC_Stream_t& s) {
  if (MI_VENC_ReleaseStream(dev, chn, &s) != MI_SUCCESS) std::printf("RELEASE venc buffer fail");
}

}  // namespace

// Only the first strlen(name) characters are compared, so a name that is a prefix of several
// stream names opens the first in table order. A null or empty name never matches.
void* ST_OpenStream(const char* name, void* arg) {
  (void)arg;
  size_t n = name != nullptr ? std::strlen(name) : 0;
  ST_VencAttr_t* found = nullptr;
  for (ST_VencAttr_t& v : gstVencattr) {
    if (n > 0 && std::strncmp(v.szStreamName, name, n) == 0) {
      found = &v;
      break;
    }
  }
  if (found == nullptr) {
    std::printf("not found this stream, \"%s\"", name != nullptr ? name : "");
    return nullptr;
  }
  ST_RequestStreamIdr(found);
  std::printf("open stream \"%s\" success, chn:%d\n", name, static_cast<int>(found->vencChn));
  return found;
}

MI_S32 ST_RequestStreamIdr(void* handle) {
  ST_VencAttr_t* v = as_venc(handle);
  if (v == nullptr) return -1;
  // vencChn is treated as a ShareStream entry number, so the IDR goes to source_encoder(vencChn)
  // and not necessarily to this record's own encoder.
  MI_S32 ret = MI_VENC_RequestIdr(MI_VENC_DEV_STREAM, source_encoder(v->vencChn), TRUE);
  if (ret != MI_SUCCESS) std::printf("request IDR fail, error:%x\n", ret);
  return ret;
}

int ST_VideoReadStream(void* handle, unsigned char* buf, int len, struct timeval* ts, void* arg) {
  (void)ts;
  (void)arg;
  ST_VencAttr_t* v = as_venc(handle);
  if (v == nullptr) return -1;
  // An encoder that is not created, or whose query shows no pack waiting, returns 0 without
  // fetching, so the pump only polls.
  if (!v->bCreate) return 0;
  // c is the camera: encoders 0 and 1 belong to camera 0, encoders 2 and 3 to camera 1.
  MI_U32 n = v->vencChn, d = v->DevId, c = n / 2;
  MI_VENC_ChnStat_t stat{};
  if (MI_VENC_Query(d, n, &stat) != MI_SUCCESS || stat.u32CurPacks == 0) return 0;
  if (c < kCameras) img_common_type[c].mi_mainstream_venc_query_status = 1;
  MI_VENC_Pack_t pack{};
  MI_VENC_Stream_t s{};
  s.pstPack = &pack;
  s.u32PackCount = 1;
  // Waits up to 40 ms. On failure nothing was taken, so nothing is released or counted.
  if (MI_VENC_GetStream(d, n, &s, 40) != MI_SUCCESS) return 0;
  ++u32GetCnt;
  int frame_len = static_cast<int>(pack.u32Len);
  if (frame_len > 0 && pack.pu8Addr != nullptr) {
    // Only frames over 512 bytes count toward the camera-presence check.
    if (frame_len > 512 && c < kCameras) ++img_common_type[c].valid_frame_len_count;
    if (buf != nullptr && len > 0)
      std::memcpy(buf, pack.pu8Addr, static_cast<size_t>(std::min(frame_len, len)));
    if (c < ST_SHARE_STREAM_NUM) {
      // The entry is overwritten even when its previous frame was never taken. Data, length and
      // flag are set under the lock before waiters are woken, so a reader never sees a
      // half-written frame.
      if (frame_len <= ST_SHARE_STREAM_SIZE) {
        std::lock_guard<std::mutex> g(g_slot[c].mu);
        std::memcpy(ShareStream[c].ucpBuf, pack.pu8Addr, static_cast<size_t>(frame_len));
        ShareStream[c].BufLen = frame_len;
        ShareStream[c].flag_venc_finish = 1;
        g_slot[c].cv.notify_all();
      } else {
        ST_WARN("main stream frame of %d bytes does not fit its slot, dropped\n", frame_len);
      }
    }
  }
  // Runs on every path after a successful fetch, including a dropped frame, so the encoder's
  // buffer is always returned.
  release(d, n, s);
  ++u32ReleaseCnt;
  return frame_len;
}

int ST_VideoCopyStream(void* handle, unsigned char* buf, int len, struct timeval* ts, void* arg) {
  (void)ts;
  (void)arg;
  ST_VencAttr_t* v = as_venc(handle);
  if (v == nullptr) return -1;
  if (!v->bCreate) return 0;
  MI_U32 e = v->vencChn;
  // Unlike ST_VideoReadStream, this indexes ShareStream by the handle's vencChn directly, not by
  // camera.
  if (e >= ST_SHARE_STREAM_NUM) return 0;
  std::lock_guard<std::mutex> g(g_slot[e].mu);
  ST_ShareStream_t& slot = ShareStream[e];
  if (slot.flag_venc_finish != 1) return 0;
  // The flag is cleared before the size check, so a frame that does not fit is used up and lost,
  // not kept for a later call with a larger buffer.
  slot.flag_venc_finish = 0;
  int frame_len = slot.BufLen;
  if (frame_len <= 0) return 0;
  // Never hand the reader more than it has room for: a frame that does not fit is dropped.
  if (buf == nullptr || frame_len > len) {
    ST_WARN("stream frame of %d bytes does not fit %d bytes, dropped\n", frame_len, len);
    return 0;
  }
  std::memcpy(buf, slot.ucpBuf, static_cast<size_t>(frame_len));
  return frame_len;
}

int ST_WaitStream(void* handle, int timeout_ms) {
  ST_VencAttr_t* v = as_venc(handle);
  if (v == nullptr) return -1;
  MI_U32 e = v->vencChn;
  if (e >= ST_SHARE_STREAM_NUM) return 0;
  std::unique_lock<std::mutex> lk(g_slot[e].mu);
  // When a frame already waits, the predicate is true before any wait and 1 comes back at once. A
  // negative timeout counts as 0. The flag is left set, so the frame stays for ST_VideoCopyStream.
  return g_slot[e].cv.wait_for(lk, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                               [e] { return ShareStream[e].flag_venc_finish == 1; })
             ? 1
             : 0;
}

std::unique_lock<std::mutex> st_share_stream_lock(MI_U32 e) {
  // An out-of-range e locks entry 0's mutex instead.
  return std::unique_lock<std::mutex>(g_slot[e < ST_SHARE_STREAM_NUM ? e : 0].mu);
}

int ST_CloseStream(void* handle, void* arg) {
  (void)arg;
  ST_VencAttr_t* v = as_venc(handle);
  if (v == nullptr) return -1;
  // Only logs: the record stays in the table and nothing is released.
  std::printf("close \"%s\" success\n", v->szStreamName);
  return 0;
}

// ---- sub streams ------------------------------------------------------------------

int st_sub_stream_read_once(MI_U32 venc) {
  if (venc < 1) return 0;
  // Encoder 1 gives camera 0 and encoder 3 gives camera 1.
  MI_U32 c = (venc - 1) / 2;
  // While the app is resetting (reset_app == 1), nothing is fetched.
  if (c >= kCameras || info_power.reset_app == 1) return 0;
  MI_VENC_Pack_t pack{};
  MI_VENC_Stream_t s{};
  s.pstPack = &pack;
  s.u32PackCount = 1;
  if (MI_VENC_GetStream(MI_VENC_DEV_STREAM, venc, &s, 40) != MI_SUCCESS) return 0;
  int frame_len = static_cast<int>(pack.u32Len);
  info_img_BUF_S& slot = substream[c];
  // A frame that arrives while the slot still holds an untaken one is fetched and released but
  // thrown away, so the consumer gets the older frame whole.
  if (frame_len > 0 && pack.pu8Addr != nullptr && slot.flag_venc_finish == 0) {
    if (frame_len <= QOR_STREAM_SLOT_SIZE) {
      std::memcpy(slot.videobuf, pack.pu8Addr, static_cast<size_t>(frame_len));
      slot.u32BufSize = static_cast<uint32>(frame_len);
      slot.flag_venc_finish = 1;
    } else {
      uint32_t drops = ++g_sub_drops[c];
      if (drops == 1 || drops % 100 == 0)
        QLOG_YELLOW(
            "Sub stream frame of %d bytes dropped (slot %d bytes), channel %u, %u dropped\n",
            frame_len, QOR_STREAM_SLOT_SIZE, c + 1, drops);
    }
  }
  release(MI_VENC_DEV_STREAM, venc, s);
  return frame_len;
}

void* ST_VideoReadSubStream(void* arg) {
  // Defaults to encoder 1 when no argument is given.
  MI_U32 venc = arg != nullptr ? *static_cast<uint8_t*>(arg) : 1;
  MI_U32 c = (venc - 1) / 2;
  char name[16];
  std::snprintf(name, sizeof name, "sub_stream_%u", c % 10);
  pthread_setname_np(pthread_self(), name);
  // Sleeps 5 s before the first query. The query result is only logged, and the loop that follows
  // polls about every 10 ms and never ends.
  sleep(5);
  MI_VENC_ChnStat_t stat{};
  if (MI_VENC_Query(MI_VENC_DEV_STREAM, venc, &stat) != MI_SUCCESS || stat.u32CurPacks == 0)
    std::printf("ST_VideoReadSubStream MI_VENC_Query chn%u error\n", c + 1);
  for (;;) {
    st_sub_stream_read_once(venc);
    usleep(10000);
  }
  return nullptr;
}

// Each thread gets a pointer into g_sub_args, which lives for the whole program. A failed create
// is logged and the other thread is still tried.
int create_read_sub_stream_thread() {
  for (int i = 0; i < 2; ++i) {
    std::printf("Creat read sub stream thread channel %d\n", i);
    if (pthread_create(&gs_read_sub_stream_id[i], nullptr, ST_VideoReadSubStream, &g_sub_args[i]) !=
        0)
      QLOG_RED("Creat read sub stream thread channel %d err\n", i);
  }
  return 0;
}

// ---- main-stream pumps --------------------------------------------------------------

void* ST_VdecSendStream(void* args) {
  auto* a = static_cast<ST_SendThread_Args_t*>(args);
  MI_U32 k = a->chn;
  char name[16];
  std::snprintf(name, sizeof name, "push_es_t_%u", k % ST_MAX_VDEC_NUM);
  pthread_setname_np(pthread_self(), name);
  // a->chn is the decoder channel. Its bound encoder is reduced modulo ST_MAX_VENC_NUM so it stays
  // inside gstVencattr.
  MI_U32 venc = gstVdecattr[k].stVdecBindParam.stChnPort.u32ChnId % ST_MAX_VENC_NUM;
  // 0x40000 bytes, the same size as ST_SHARE_STREAM_SIZE. The frame copied into buf is not used
  // further here; what matters is the ShareStream entry the call fills.
  std::vector<unsigned char> buf(0x40000);
  // Runs until g_PushEsExit[k] is set. While bRunFlag is off or the app is resetting, each round
  // only sleeps 10 ms, and a result of -1 ends the loop.
  while (!g_PushEsExit[k]) {
    if (a->bRunFlag && info_power.reset_app != 1) {
      if (ST_VideoReadStream(&gstVencattr[venc], buf.data(), static_cast<int>(buf.size()), nullptr,
                             nullptr) == -1) {
        std::printf(" args error !!!!!!!!!!!!");
        break;
      }
    }
    usleep(10000);
  }
  std::printf("End----------------------%d------------------End\n", static_cast<int>(k));
  return nullptr;
}

void* ST_JpdSendStream(void* args) {
  auto* a = static_cast<ST_SendThread_Args_t*>(args);
  MI_U32 k = a->chn;
  char name[16];
  std::snprintf(name, sizeof name, "push_jpg_t_%u", k % ST_MAX_JPD_NUM);
  pthread_setname_np(pthread_self(), name);
  // Same pull as ST_VdecSendStream, but each whole JPEG is then fed to JPEG decoder channel k of
  // device 0.
  MI_U32 venc = gstJpdModeAttr.stJpdChnAttr[k].u32BindChn % ST_MAX_VENC_NUM;
  std::vector<unsigned char> buf(0x40000);
  while (!g_PushJpgExit[k]) {
    if (!a->bRunFlag) {
      usleep(10000);
      continue;
    }
    int len = ST_VideoReadStream(&gstVencattr[venc], buf.data(), static_cast<int>(buf.size()),
                                 nullptr, nullptr);
    if (len == -1) {
      std::printf(" args error !!!!!!!!!!!!");
      break;
    }
    // Only whole frames go on: one longer than the buffer was not copied whole.
    if (len < 1 || len > static_cast<int>(buf.size())) {
      usleep(10000);
      continue;
    }
    MI_JPD_StreamBuf_t sb{};
    // If no input buffer is free within 30 ms, this frame is skipped and the loop goes on without
    // a pause.
    if (MI_JPD_GetStreamBuf(0, k, static_cast<MI_U32>(len), &sb, 30) != MI_SUCCESS) continue;
    // The input buffer comes as a head part and a tail part, and the frame fills the head first.
    // Example: len 1000, head 600, tail 500 puts 600 bytes in the head and 400 in the tail.
    MI_U32 head = std::min<MI_U32>(static_cast<MI_U32>(len), sb.u32HeadLength);
    if (sb.pu8HeadVirtAddr != nullptr) std::memcpy(sb.pu8HeadVirtAddr, buf.data(), head);
    // When the two parts together cannot hold the frame, the buffer is handed back with
    // MI_JPD_DropStreamBuf instead of being put, so the decoder never receives a partial frame.
    if (sb.u32HeadLength + sb.u32TailLength < static_cast<MI_U32>(len)) {
      std::printf("MI_JPD_GetStreamBuf return wrong value: HeadLen%u TailLen%u RequiredLength%u\n",
                  sb.u32HeadLength, sb.u32TailLength, static_cast<MI_U32>(len));
      MI_S32 r = MI_JPD_DropStreamBuf(0, k, &sb);
      if (r != MI_SUCCESS) std::printf("chn%u MI_JPD_DropStreamBuf failed, s32Ret: 0x%x.\n", k, r);
      continue;
    }
    MI_U32 rest = static_cast<MI_U32>(len) - head;
    if (rest > 0 && sb.pu8TailVirtAddr != nullptr)
      std::memcpy(sb.pu8TailVirtAddr, buf.data() + head, std::min(rest, sb.u32TailLength));
    // The content length is the whole frame length, split across head and tail.
    sb.u32ContentLength = static_cast<MI_U32>(len);
    MI_S32 r = MI_JPD_PutStreamBuf(0, k, &sb);
    if (r != MI_SUCCESS) std::printf("chn%u MI_JPD_PutStreamBuf failed, s32Ret: 0x%x.\n", k, r);
  }
  std::printf("End----------------------%d------------------End\n", static_cast<int>(k));
  return nullptr;
}
