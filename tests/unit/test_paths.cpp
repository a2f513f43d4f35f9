/*
 * Returns the source and fixture directories fixed when this file was built.
 */
#include "test_paths.h"

const char* qor_test_source_dir() {
  return QOR_SOURCE_DIR;
}

const char* qor_test_fixtures_dir() {
  return QOR_FIXTURES_DIR;
}
