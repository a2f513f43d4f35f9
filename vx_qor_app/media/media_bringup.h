// Media bring-up: creates, configures and starts the media modules from the
// pipeline records in a fixed order (system, sensors, video input, ISP, JPEG
// decoders, scalers, encoders, video decoders, displays) and binds every input
// to the output that feeds it; afterwards pictures flow on their own. Entries
// already created are skipped, so bring-up can run again without harm.
//
// Every function returns 0 or the platform's error code; a failing call prints
// "[%s %d]exec function failed, error:%x\n".
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdio>

#include "media/st_pipeline.h"

// Encoder size limits.
extern MI_U16 u16VencMaxW;
extern MI_U16 u16VencMaxH;

// A pump thread (one per VDEC or JPD channel) and its run flag.
struct ST_SendThread_Args_t {
  pthread_t pt;
  MI_U32 chn;
  std::atomic<bool> bRunFlag{false};
  bool started;
};

extern ST_SendThread_Args_t gstVdecSendThreadArgs[ST_MAX_VDEC_NUM];
extern ST_SendThread_Args_t gstJpdSendThreadArgs[ST_MAX_JPD_NUM];
extern std::atomic<bool> g_PushEsExit[ST_MAX_VDEC_NUM];
extern std::atomic<bool> g_PushJpgExit[ST_MAX_JPD_NUM];

// Before the parse: sensor pads 0, 1, 2 feed video input devices 0, 2, 1.
void ST_InitParam();

MI_S32 ST_BaseModuleInit();
MI_S32 ST_BaseModuleUnInit();

MI_S32 ST_SysModuleInit();
MI_S32 ST_SysModuleUnInit();
MI_S32 ST_SensorModuleInit(MI_U32 pad);
MI_S32 ST_SensorModuleUnInit(MI_U32 pad);
MI_S32 ST_VifModuleInit(MI_U32 group);
MI_S32 ST_VifModuleUnInit(MI_U32 group);
MI_S32 ST_IspModuleInit(MI_U32 dev);
MI_S32 ST_IspModuleUnInit(MI_U32 dev);
MI_S32 ST_JpdModuleInit(MI_U32 chn);
MI_S32 ST_JpdModuleUnInit(MI_U32 chn);
MI_S32 ST_SclModuleInit(MI_U32 dev);
MI_S32 ST_SclModuleUnInit(MI_U32 dev);
MI_S32 ST_VencModuleInit(MI_U32 chn);
MI_S32 ST_VencModuleUnInit(MI_U32 chn);
MI_S32 ST_VencJpgModuleUnInit(MI_U32 chn);
MI_S32 ST_VdecModuleInit(MI_U32 chn);
MI_S32 ST_VdecModuleUnInit(MI_U32 chn);
MI_S32 ST_DispModuleInit(MI_U32 dev);
MI_S32 ST_DispModuleUnInit(MI_U32 dev);

// MI_SYS_BindChnPort2 / MI_SYS_UnBindChnPort; -1 (after "ST_Sys_Bind error" or
// "ST_Sys_UnBind error") on failure.
MI_S32 ST_Sys_Bind(const ST_Sys_BindInfo_T* info);
MI_S32 ST_Sys_UnBind(const ST_Sys_BindInfo_T* info);

// Prints the failure line and returns the code of a failing media call.
#define ST_CHECK_RET(expr)                                                                 \
  do {                                                                                     \
    MI_S32 st_ret_ = (expr);                                                               \
    if (st_ret_ != MI_SUCCESS) {                                                           \
      std::printf("[%s %d]exec function failed, error:%x\n", __func__, __LINE__, st_ret_); \
      return st_ret_;                                                                      \
    }                                                                                      \
  } while (0)
