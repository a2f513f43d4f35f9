/*
 * Reports the free and total bytes of the file system holding a path, as statvfs block counts
 * times the fragment size, or 0 after a log when the path is null or statvfs fails.
 */
#include "core/size_of_disk.h"

#include <sys/statvfs.h>

#include "core/mdvr_debug.h"

uint64_t free_of_disk(const char* pathname) {
  struct statvfs st;
  if (pathname == nullptr || statvfs(pathname, &st) != 0) {
    QLOG_RED("[%s][%d] Couldn't get file system statistics\n", __FILE__, __LINE__);
    return 0;
  }
  // The cast widens before the multiply, so large block counts cannot overflow a 32-bit product;
  // f_bfree also counts blocks reserved for the superuser.
  return static_cast<uint64_t>(st.f_bfree) * st.f_frsize;
}

uint64_t total_of_disk(const char* pathname) {
  struct statvfs st;
  if (pathname == nullptr || statvfs(pathname, &st) != 0) {
    QLOG_RED("[%s][%d] Couldn't get file system statistics\n", __FILE__, __LINE__);
    return 0;
  }
  return static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
}
