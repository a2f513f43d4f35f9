/*
 * Brings up the media in order: loads the parameters, parses the pipeline file of channels 0 and 1
 * (each success adds one to u32ChnNum), initialises the base modules, then starts the RTSP server.
 */
#include "media/media_startup.h"

#include <cstdio>
#include <string>

#include "core/variable_mdvr.h"
#include "media/media_bringup.h"
#include "media/pipeline_ini.h"
#include "media/rtsp_server.h"
#include "qor_root.h"

int st_media_startup(int* exit_status) {
  int dummy = 0;
  // A null pointer is pointed at a local, so the failure paths can always write it.
  if (exit_status == nullptr) exit_status = &dummy;
  ST_InitParam();
  for (int i = 0; i < 2; ++i) {
    st_pipeline_file_path(i, bt656_ini[i].path, sizeof bt656_ini[i].path);
    std::string path = qor_path(bt656_ini[i].path);
    if (ST_ParserIni(path.c_str()) != 0) {
      std::printf("parse init fail ");
      std::fflush(stdout);
      *exit_status = 0;
      return -1;
    }
    ++u32ChnNum;
  }
  MI_S32 ret = ST_BaseModuleInit();
  if (ret != MI_SUCCESS) {
    std::printf("[%s %d]exec function failed, error:%x\n", "main", __LINE__, ret);
    std::fflush(stdout);
    *exit_status = ret;
    return -1;
  }
  std::printf("(%s %d)exec function pass\n", "main", __LINE__);
  ST_RtspServerStart();
  return 0;
}
