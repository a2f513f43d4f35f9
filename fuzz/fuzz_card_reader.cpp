// The card reader's byte stream: every byte through the reader thread's receive
// state, frames handled as they complete. The first byte says who waits for a
// card (teacher, student, nobody), as the login endpoints set it.
#include <cstdint>

#include "core/variable_mdvr.h"
#include "fuzz_common.h"
#include "identity/rfid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz_root();
  rfid_info.teacherLoginByRfid = (data[0] & 1) != 0 ? 1 : 0;
  rfid_info.studentLoginByRfid = (data[0] & 2) != 0 ? 1 : 0;
  rfid_state st;
  for (size_t i = 1; i < size; ++i) rfid_feed_byte(st, data[i]);
  char code[64];
  parse_rfid_data(data + 1, size - 1, code, sizeof code);
  return 0;
}
