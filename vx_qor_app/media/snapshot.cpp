#include "media/snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "core/file_function.h"
#include "core/folder_function.h"
#include "core/mdvr_debug.h"
#include "core/variable_mdvr.h"
#include "media/media_bringup.h"
#include "media/st_pipeline.h"
#include "media_codec.h"
#include "qor_root.h"

namespace {

// Where AI snapshots go: set by the face recognition at its start.
std::atomic<snap_ai_sink> g_ai_sink{nullptr};

// Query and get of one JPEG from encoder `chn` after the encoder's first
// picture had time to come. 0 with the stream held, or -1 (nothing held).
int fetch_jpeg(MI_U32 chn, const char* who, int camera, bool stop_on_query_error,
               MI_VENC_Stream_t* stream, MI_VENC_Pack_t* pack) {
  usleep(100 * 1000);
  MI_VENC_ChnStat_t stat{};
  if (MI_VENC_Query(MI_VENC_DEV_JPEG, chn, &stat) != MI_SUCCESS || stat.u32CurPacks == 0) {
    std::printf("\033[1;31m%s MI_VENC_Query chn%d error\n\033[0;37m", who, camera + 1);
    if (stop_on_query_error) return -1;
  }
  *stream = MI_VENC_Stream_t{};
  *pack = MI_VENC_Pack_t{};
  stream->pstPack = pack;
  stream->u32PackCount = 1;
  if (MI_VENC_GetStream(MI_VENC_DEV_JPEG, chn, stream, 40) != MI_SUCCESS) return -1;
  return 0;
}

void release_jpeg(MI_U32 chn, MI_VENC_Stream_t* stream) {
  if (MI_VENC_ReleaseStream(MI_VENC_DEV_JPEG, chn, stream) != MI_SUCCESS)
    std::printf("RELEASE venc buffer fail\n");
}

int ST_SnapImage(int camera) {
  const MI_U32 chn = SNAP_JPEG_CHANNEL(camera);
  MI_VENC_Stream_t stream;
  MI_VENC_Pack_t pack;
  if (fetch_jpeg(chn, "ST_SnapImage", camera, true, &stream, &pack) != 0) return 0;
  int len = 0;
  if (pack.pu8Addr != nullptr && pack.u32Len > 0) len = snap_image_store(pack.pu8Addr, pack.u32Len);
  release_jpeg(chn, &stream);
  return len;
}

int ST_Snap_For_AI(int camera) {
  const MI_U32 chn = SNAP_JPEG_CHANNEL(camera);
  MI_VENC_Stream_t stream;
  MI_VENC_Pack_t pack;
  if (fetch_jpeg(chn, "ST_Snap_For_AI", camera, false, &stream, &pack) != 0) return 0;
  int len = 0;
  if (pack.pu8Addr != nullptr && pack.u32Len > 0) {
    len = static_cast<int>(pack.u32Len);
    snap_ai_sink sink = g_ai_sink.load();
    // Pictures that could not be written are no snapshot for the caller.
    if (sink != nullptr && sink(pack.pu8Addr, pack.u32Len) == SNAP_AI_NOT_KEPT) len = 0;
  }
  release_jpeg(chn, &stream);
  return len;
}

}  // namespace

int snap_image_store(const uint8_t* jpeg, size_t len) {
  if (jpeg == nullptr || len == 0) return 0;
  creat_folder(qor_path(SNAP_DIR).c_str());
  // A picture that could not be written whole is no picture: the caller must
  // not take the previous snap.jpg for this one.
  if (safe_write_file(qor_path(SNAP_FILE).c_str(), jpeg, len, false) != 0) return 0;
  return static_cast<int>(len);
}

void snap_set_ai_sink(snap_ai_sink sink) {
  g_ai_sink.store(sink);
}

int ST_SnapJpg(int camera, int mode) {
  if (camera < 0 || camera > 1) return 0;
  const MI_U32 chn = SNAP_JPEG_CHANNEL(camera);
  ST_VencAttr_t& venc = gstVencattr[chn];
  if (venc.bUsed && !venc.bCreate) ST_VencModuleInit(chn);
  int len = 0;
  if (mode == SNAP_MODE_NORMAL)
    len = ST_SnapImage(camera);
  else if (mode == SNAP_MODE_AI)
    len = ST_Snap_For_AI(camera);
  if (venc.bUsed && venc.bCreate) ST_VencJpgModuleUnInit(chn);
  return len;
}
