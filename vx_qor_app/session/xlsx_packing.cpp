/*
 * Takes over minizip's entry-opening function so that each entry libxlsxwriter asks to deflate
 * (and not raw) gets its method and level from xlsx_packing_for, then forwards the call to the
 * next definition of the same symbol found by dlsym(RTLD_NEXT). The forwarded pointer is looked up
 * once and kept in a function-local static. g_active records that at least one entry went through
 * the choice, which xlsx_packing_active reports.
 */
#include "session/xlsx_packing.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>

namespace {

constexpr int kStored = 0;
constexpr int kDeflated = 8;  // Z_DEFLATED
constexpr int kFastest = 1;   // Z_BEST_SPEED

// Atomic because the opener can run on any exporting thread; it is only ever set to true, never
// cleared.
std::atomic<bool> g_active{false};

// False when the tail is longer than the string; e.g. ends_with("a.png", ".jpeg") compares "a.png"
// with ".jpeg" and fails.
bool ends_with(const char* s, const char* tail) {
  const size_t n = std::strlen(s), m = std::strlen(tail);
  return n >= m && std::strcmp(s + n - m, tail) == 0;
}

// minizip's entry opener, as libminizip 1.1 declares it (zip.h).
using open_entry_fn = int (*)(void* file, const char* filename, const void* zipfi,
                              const void* extrafield_local, unsigned size_extrafield_local,
                              const void* extrafield_global, unsigned size_extrafield_global,
                              const char* comment, int method, int level, int raw, int windowBits,
                              int memLevel, int strategy, const char* password,
                              unsigned long crcForCrypting, unsigned long versionMadeBy,
                              unsigned long flagBase, int zip64);

open_entry_fn real_open_entry() {
  // RTLD_NEXT skips this object and finds the next definition in lookup order; a null result makes
  // every later call fail with the error below.
  static const open_entry_fn f =
      reinterpret_cast<open_entry_fn>(dlsym(RTLD_NEXT, "zipOpenNewFileInZip4_64"));
  return f;
}

}  // namespace

xlsx_entry_packing xlsx_packing_for(const char* entry_name) {
  // 9 is the length of "xl/media/". The match is case-sensitive, so "xl/media/image1.png" is
  // stored at level 0 while "xl/media/A.JPG" or "xl/worksheets/sheet1.xml" is deflated at level 1.
  if (entry_name != nullptr && std::strncmp(entry_name, "xl/media/", 9) == 0 &&
      (ends_with(entry_name, ".jpeg") || ends_with(entry_name, ".jpg") ||
       ends_with(entry_name, ".png")))
    return {kStored, 0};
  return {kDeflated, kFastest};
}

bool xlsx_packing_active() {
  return g_active.load();
}

// Takes over libxlsxwriter's call (it opens every part through this one).
// Raw writes and other methods than deflate are passed on untouched.
extern "C" __attribute__((visibility("default"))) int zipOpenNewFileInZip4_64(
    void* file, const char* filename, const void* zipfi, const void* extrafield_local,
    unsigned size_extrafield_local, const void* extrafield_global, unsigned size_extrafield_global,
    const char* comment, int method, int level, int raw, int windowBits, int memLevel, int strategy,
    const char* password, unsigned long crcForCrypting, unsigned long versionMadeBy,
    unsigned long flagBase, int zip64) {
  open_entry_fn real = real_open_entry();
  if (real == nullptr) return -104;  // ZIP_INTERNALERROR: minizip is not loaded
  // Entries already stored, or written raw, keep the caller's method and level.
  if (method == kDeflated && raw == 0) {
    const xlsx_entry_packing p = xlsx_packing_for(filename);
    method = p.method;
    level = p.level;
    g_active.store(true);
  }
  return real(file, filename, zipfi, extrafield_local, size_extrafield_local, extrafield_global,
              size_extrafield_global, comment, method, level, raw, windowBits, memLevel, strategy,
              password, crcForCrypting, versionMadeBy, flagBase, zip64);
}
