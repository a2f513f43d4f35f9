// A camera channel's pipeline file as the media start-up reads it: the records
// reset, then the same file parsed for both channels in turn (the second parse
// finds the tables the first one filled).
#include <cstdint>

#include "fuzz_common.h"
#include "media/media_bringup.h"
#include "media/pipeline_ini.h"
#include "media/st_pipeline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  const std::string path = fuzz_write_file("/customer/Desktop/bt656_ini/qor_ch0.ini", data, size);
  ST_InitParam();
  for (int ch = 0; ch < 2; ++ch) {
    if (ST_ParserIni(path.c_str()) != 0) break;
    ++u32ChnNum;
  }
  return 0;
}
