/*
 * Defines the pipeline records and counters declared in the header, and a reset that returns them
 * all to empty. As globals they start zero-filled. ST_ResetPipelineRecords zeroes them again, so a
 * later parse begins with no used or created entry.
 */
#include "media/st_pipeline.h"

#include <cstring>

ST_Sensor_Attr_t gstSensorAttr[ST_MAX_SENSOR_NUM];
ST_VifModAttr_t gstVifModule;
ST_IspModAttr_t gstIspModule;
ST_SclModAttr_t gstSclModule;
ST_VencAttr_t gstVencattr[ST_MAX_VENC_NUM];
ST_VdecAttr_t gstVdecattr[ST_MAX_VDEC_NUM];
ST_JpdModeAttr_t gstJpdModeAttr;
ST_DispModAttr_t gstDispModule;
MI_BOOL gbPreviewByVenc[ST_MAX_PREVIEW_PORT];
MI_BOOL gbPreviewByDisp[ST_MAX_PREVIEW_PORT];
MI_BOOL gbPreviewByVdec[ST_MAX_PREVIEW_PORT];
MI_BOOL gbPreviewDispBindVenc;
MI_U32 u32ChnNum;
MI_U32 u32VdecChnNum;
MI_U32 u32JpdChnNum;

// Zeroing clears every bUsed and bCreate flag and the three counts, so the next parse and bring-up
// walk start from nothing.
void ST_ResetPipelineRecords() {
  std::memset(gstSensorAttr, 0, sizeof gstSensorAttr);
  std::memset(&gstVifModule, 0, sizeof gstVifModule);
  std::memset(&gstIspModule, 0, sizeof gstIspModule);
  std::memset(&gstSclModule, 0, sizeof gstSclModule);
  std::memset(gstVencattr, 0, sizeof gstVencattr);
  std::memset(gstVdecattr, 0, sizeof gstVdecattr);
  std::memset(&gstJpdModeAttr, 0, sizeof gstJpdModeAttr);
  std::memset(&gstDispModule, 0, sizeof gstDispModule);
  std::memset(gbPreviewByVenc, 0, sizeof gbPreviewByVenc);
  std::memset(gbPreviewByDisp, 0, sizeof gbPreviewByDisp);
  std::memset(gbPreviewByVdec, 0, sizeof gbPreviewByVdec);
  gbPreviewDispBindVenc = FALSE;
  u32ChnNum = 0;
  u32VdecChnNum = 0;
  u32JpdChnNum = 0;
}
