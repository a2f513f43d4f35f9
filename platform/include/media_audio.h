// Audio output (AO): PCM frames to the loudspeaker.
#pragma once

#include "media_types.h"

// The output buffer is full: send the frame again.
#define MI_AO_ERR_BUF_FULL MI_ERR_CODE(MI_MODULE_AO, MI_ERR_BUF_FULL)  // 0xA005200D

enum MI_AUDIO_BitWidth_e : MI_U32 {
  E_MI_AUDIO_BIT_WIDTH_16 = 0,
  E_MI_AUDIO_BIT_WIDTH_24 = 1,
  E_MI_AUDIO_BIT_WIDTH_32 = 2,
};

enum MI_AUDIO_SoundMode_e : MI_U32 {
  E_MI_AUDIO_SOUND_MODE_MONO = 0,
  E_MI_AUDIO_SOUND_MODE_STEREO = 1,
};

enum MI_AUDIO_Mode_e : MI_U32 {
  E_MI_AUDIO_MODE_I2S_MASTER = 0,
  E_MI_AUDIO_MODE_I2S_SLAVE = 1,
};

struct MI_AUDIO_I2sConfig_t {
  MI_U32 eFmt;  // 0 = I2S MSB
  MI_U32 eMclk;
  MI_BOOL bSyncClock;
  MI_U32 u32TdmSlots;
  MI_U32 eI2sBitWidth;  // MI_AUDIO_BitWidth_e
};

struct MI_AUDIO_Attr_t {
  MI_U32 eSamplerate;  // samples per second
  MI_U32 eBitwidth;    // MI_AUDIO_BitWidth_e
  MI_U32 eWorkmode;    // MI_AUDIO_Mode_e
  MI_U32 eSoundmode;   // MI_AUDIO_SoundMode_e
  MI_U32 u32FrmNum;
  MI_U32 u32PtNumPerFrm;  // samples per frame
  MI_U32 u32ChnCnt;
  MI_AUDIO_I2sConfig_t stI2sConfig;
};

struct MI_AUDIO_Frame_t {
  MI_U32 eBitwidth;
  MI_U32 eSoundmode;
  void* apVirAddr[2];
  MI_U32 u32Len[2];  // bytes
  MI_U64 u64TimeStamp;
};

MI_S32 MI_AO_SetPubAttr(MI_U32 dev, const MI_AUDIO_Attr_t* attr);
MI_S32 MI_AO_Enable(MI_U32 dev);
MI_S32 MI_AO_Disable(MI_U32 dev);
MI_S32 MI_AO_EnableChn(MI_U32 dev, MI_U32 chn);
MI_S32 MI_AO_DisableChn(MI_U32 dev, MI_U32 chn);
// Volume in dB (-60..30); `fading` is 0 (no fading).
MI_S32 MI_AO_SetVolume(MI_U32 dev, MI_U32 chn, MI_S32 volumeDb, MI_U32 fading);
// Queues one frame; MI_AO_ERR_BUF_FULL when the output cannot take it within
// `timeoutMs`.
MI_S32 MI_AO_SendFrame(MI_U32 dev, MI_U32 chn, const MI_AUDIO_Frame_t* frame, MI_S32 timeoutMs);
