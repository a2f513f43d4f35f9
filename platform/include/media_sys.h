// Media system: start and stop of the media platform, time stamps, bindings
// between module ports, output depths and the contiguous media memory.
#pragma once

#include "media_types.h"

struct MI_SYS_Version_t {
  char u8Version[128];
};

// Starts the media system of device `devId` (0). Calls nest: every Init needs
// its Exit, and the platform stays up until the last Exit.
MI_S32 MI_SYS_Init(MI_U16 devId);
MI_S32 MI_SYS_Exit(MI_U16 devId);
MI_S32 MI_SYS_GetVersion(MI_U16 devId, MI_SYS_Version_t* version);

// Presentation time stamps (microseconds).
MI_S32 MI_SYS_GetCurPts(MI_U16 devId, MI_U64* pts);
MI_S32 MI_SYS_InitPtsBase(MI_U16 devId, MI_U64 ptsBase);
MI_S32 MI_SYS_SyncPts(MI_U16 devId, MI_U64 pts);

// Binds output port `src` to input port `dst`: from then on pictures flow
// between them on their own, `dstFrmrate` out of every `srcFrmrate`.
MI_S32 MI_SYS_BindChnPort2(MI_U16 devId, const MI_SYS_ChnPort_t* src, const MI_SYS_ChnPort_t* dst,
                           MI_U32 srcFrmrate, MI_U32 dstFrmrate, MI_U32 bindType, MI_U32 bindParam);
MI_S32 MI_SYS_UnBindChnPort(MI_U16 devId, const MI_SYS_ChnPort_t* src, const MI_SYS_ChnPort_t* dst);

// Pictures an output port keeps for the user (`userDepth`) and in total.
MI_S32 MI_SYS_SetChnOutputPortDepth(MI_U16 devId, const MI_SYS_ChnPort_t* port, MI_U32 userDepth,
                                    MI_U32 depth);

// Contiguous media memory (buffers shared with the neural unit).
MI_S32 MI_SYS_MMA_Alloc(MI_U16 devId, const char* heapName, MI_U32 size, MI_PHY* phyAddr);
MI_S32 MI_SYS_MMA_Free(MI_U16 devId, MI_PHY phyAddr);
MI_S32 MI_SYS_Mmap(MI_PHY phyAddr, MI_U32 size, void** virtAddr, MI_BOOL cached);
MI_S32 MI_SYS_Munmap(void* virtAddr, MI_U32 size);
MI_S32 MI_SYS_FlushInvCache(void* virtAddr, MI_U32 size);
