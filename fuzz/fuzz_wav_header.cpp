// A voice prompt's WAV header as the player checks it before it sets the
// output up: the input is the start of the file, its size the file's size.
#include <cstdint>

#include "fuzz_common.h"
#include "media/audio_out.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ao_wav_clip clip;
  if (ao_wav_parse_header(data, size, size, &clip) == 0 && clip.data_bytes > size) __builtin_trap();
  return 0;
}
