// Encoded stream readers and the single-frame hand-off slots.
//
// Main streams (encoders 0 and 2) are pulled by the pump of the decoder channel
// that follows each of them and left in ShareStream entry camera (n / 2), from
// which the RTSP server takes them. Sub streams (encoders 1 and 3) are pulled
// by two reader threads into substream[camera], from which the HTTP live video
// takes them. Pulling also counts frames for the camera-presence check.
//
// Slot rules: a ShareStream entry is written and read under its own lock, so a
// reader never copies a half-written frame; a substream slot is handed over by
// its flag (the reader writes only while it is 0, the consumer reads only while
// it is 1). A frame longer than a slot is dropped, never cut or overrun.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <mutex>

#include "core/variable_mdvr.h"
#include "media/st_pipeline.h"

#define ST_SHARE_STREAM_NUM 16
#define ST_SHARE_STREAM_SIZE 262144

struct ST_ShareStream_t {
  MI_U8 flag_venc_finish;  // 1 = a whole frame waits
  MI_U8 ucpBuf[ST_SHARE_STREAM_SIZE];
  MI_S32 BufLen;
  void* p_Timestamp;  // not used
};

extern ST_ShareStream_t ShareStream[ST_SHARE_STREAM_NUM];
extern std::atomic<MI_U32> u32GetCnt;
extern std::atomic<MI_U32> u32ReleaseCnt;
extern pthread_t gs_read_sub_stream_id[2];

// A stream handle is the encoder's record (ST_VencAttr_t*). Opens the first
// encoder whose stream name begins with `name`; null when none. Asks for an
// IDR frame so a new viewer's picture starts at once.
void* ST_OpenStream(const char* name, void* arg);
// Pulls one main-stream frame of the handle's encoder into `buf` (at most
// `len` bytes) and into its camera's ShareStream slot. The frame's length, 0
// when none waits, -1 for a null handle.
int ST_VideoReadStream(void* handle, unsigned char* buf, int len, struct timeval* ts, void* arg);
// The RTSP read: takes the frame waiting in ShareStream entry `vencChn` of the
// handle. Its length, 0 when none waits (or it does not fit `len` and is
// dropped), -1 for a null handle.
int ST_VideoCopyStream(void* handle, unsigned char* buf, int len, struct timeval* ts, void* arg);
int ST_CloseStream(void* handle, void* arg);

// The lock of ShareStream entry `e` (e < ST_SHARE_STREAM_NUM): whoever holds it
// sees the entry whole; the pump and the RTSP read wait for it meanwhile.
std::unique_lock<std::mutex> st_share_stream_lock(MI_U32 e);

// Waits at most `timeout_ms` for a frame in the handle's ShareStream entry.
// 1 when one waits, 0 when not, -1 for a null handle.
int ST_WaitStream(void* handle, int timeout_ms);
// Asks the encoder whose frames the handle's stream carries for an IDR frame.
// 0 or the platform's error code.
MI_S32 ST_RequestStreamIdr(void* handle);

// Starts the two sub-stream readers (encoders 1 and 3). Returns 0.
int create_read_sub_stream_thread();
void* ST_VideoReadSubStream(void* arg);
// One round of the sub-stream reader of encoder `venc` (1 or 3), without its
// pause: the fetched frame's length, or 0.
int st_sub_stream_read_once(MI_U32 venc);

// Pump thread bodies (started by the bring-up with their ST_SendThread_Args_t).
void* ST_VdecSendStream(void* args);
void* ST_JpdSendStream(void* args);
