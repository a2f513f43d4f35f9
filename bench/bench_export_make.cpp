// Builds a 10-hour session (3600 GNSS rows, 120 verification rows with
// 640x360 camera-like JPEG pictures) under a new root for bench/export_fresh.py
// and prints "<root> <session folder>"; the caller removes the root.
#include <cstdio>

#include "export_fixture.h"

int main() {
  bench_export::session_fixture f(true);
  std::printf("%s %s\n", f.root.c_str(), f.folder.c_str());
  return 0;
}
