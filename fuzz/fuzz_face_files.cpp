// A student's face files (feat.bin and name.list) as the recognition loads
// them, then one match against what was loaded. The first two bytes (little
// endian) give the size of feat.bin; the rest of the input is name.list.
#include <cstdint>
#include <cstring>

#include "fuzz_common.h"
#include "identity/face_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65536) return 0;
  size_t feat_size = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8;
  data += 2;
  size -= 2;
  if (feat_size > size) feat_size = size;
  const std::string feats = fuzz_write_file("/customer/Desktop/qor/HV001/feat.bin", data, feat_size);
  const std::string names =
      fuzz_write_file("/customer/Desktop/qor/HV001/name.list", data + feat_size, size - feat_size);
  FaceDatabase db;
  if (!db.LoadFromFileBinay(feats, names)) return 0;
  int16_t probe[FACE_FEATURE_LEN];
  for (int i = 0; i < FACE_FEATURE_LEN; ++i) probe[i] = static_cast<int16_t>((i * 37) % 200 - 100);
  float score = 0;
  find_name(db, probe, &score);
  return 0;
}
