// Types shared by the media operations of the board (capture, scaling,
// coding, display, overlay, audio).
//
// Every media call returns MI_SUCCESS (0) or an error code; the callers print
// the code in hexadecimal and give up the step. Codes have the form
// 0xA0MM20CC: MM the module number below, CC the reason.
#pragma once

#include <cstdint>

typedef int8_t MI_S8;
typedef uint8_t MI_U8;
typedef int16_t MI_S16;
typedef uint16_t MI_U16;
typedef int32_t MI_S32;
typedef uint32_t MI_U32;
typedef int64_t MI_S64;
typedef uint64_t MI_U64;
typedef uint8_t MI_BOOL;
typedef uint64_t MI_PHY;  // address in the media memory

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define MI_SUCCESS 0

// Module numbers, as used in bindings and channel ports.
enum MI_ModuleId_e : MI_U32 {
  MI_MODULE_SYS = 0,
  MI_MODULE_AO = 5,
  MI_MODULE_VENC = 2,
  MI_MODULE_VIF = 6,
  MI_MODULE_VDEC = 8,
  MI_MODULE_DISP = 15,
  MI_MODULE_SNR = 20,
  MI_MODULE_RGN = 21,
  MI_MODULE_HDMI = 22,
  MI_MODULE_PANEL = 23,
  MI_MODULE_JPD = 32,
  MI_MODULE_ISP = 33,
  MI_MODULE_SCL = 34,
  MI_MODULE_DISP_WBC = 35,  // display write-back as a picture source
  MI_MODULE_FILE = 36,      // picture read from a file (no binding)
};

// Error reasons (the low byte of a code).
enum MI_ErrReason_e : MI_U32 {
  MI_ERR_INVALID_DEVID = 0x01,
  MI_ERR_INVALID_CHNID = 0x02,
  MI_ERR_ILLEGAL_PARAM = 0x03,
  MI_ERR_EXIST = 0x04,
  MI_ERR_UNEXIST = 0x05,
  MI_ERR_NULL_PTR = 0x06,
  MI_ERR_NOT_CONFIG = 0x07,
  MI_ERR_NOT_SUPPORT = 0x08,
  MI_ERR_NOT_PERM = 0x09,
  MI_ERR_NOMEM = 0x0C,
  MI_ERR_BUF_FULL = 0x0D,
  MI_ERR_BUF_EMPTY = 0x0E,
  MI_ERR_SYS_NOTREADY = 0x10,
  MI_ERR_BUSY = 0x12,
  MI_ERR_TIMEOUT = 0x13,
};

// The error code of module `mod` for reason `why`.
constexpr MI_S32 MI_ERR_CODE(MI_U32 mod, MI_U32 why) {
  return static_cast<MI_S32>(0xA0000000u | ((mod & 0xFFu) << 16) | 0x2000u | (why & 0xFFu));
}

// One port of one channel of one device of a module.
struct MI_SYS_ChnPort_t {
  MI_U32 eModId;  // MI_ModuleId_e
  MI_U32 u32DevId;
  MI_U32 u32ChnId;
  MI_U32 u32PortId;
};

// How frames pass from an output port to the input it is bound to.
enum MI_SYS_BindType_e : MI_U32 {
  E_MI_SYS_BIND_TYPE_FRAME_BASE = 1,
  E_MI_SYS_BIND_TYPE_SW_LOW_LATENCY = 2,
  E_MI_SYS_BIND_TYPE_REALTIME = 4,
  E_MI_SYS_BIND_TYPE_HW_AUTOSYNC = 8,
  E_MI_SYS_BIND_TYPE_HW_RING = 16,
};

// Picture formats. Bayer formats are 20 + precision * 12 + bayer id.
enum MI_SYS_PixelFormat_e : MI_U32 {
  E_MI_SYS_PIXEL_FRAME_YUV422_YUYV = 0,
  E_MI_SYS_PIXEL_FRAME_ARGB8888 = 1,
  E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420 = 11,
  E_MI_SYS_PIXEL_FRAME_RGB_BAYER_BASE = 20,
  E_MI_SYS_PIXEL_FRAME_FORMAT_MAX = 84,  // above this: derive from the sensor
};

// Rotation of a channel's picture.
enum MI_SYS_Rotate_e : MI_U32 {
  E_MI_SYS_ROTATE_NONE = 0,
  E_MI_SYS_ROTATE_90 = 1,
  E_MI_SYS_ROTATE_180 = 2,
  E_MI_SYS_ROTATE_270 = 3,
};

struct MI_SYS_WindowRect_t {
  MI_U16 u16X;
  MI_U16 u16Y;
  MI_U16 u16Width;
  MI_U16 u16Height;
};

struct MI_SYS_WindowSize_t {
  MI_U16 u16Width;
  MI_U16 u16Height;
};
