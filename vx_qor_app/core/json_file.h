// Small JSON state files (a few hundred bytes), read whole with a bound.
#pragma once

#include <cjson/cJSON.h>

// The file at `path` parsed, reading at most about 4 KiB of it; nullptr when it
// is missing or is not JSON. The caller frees it with cJSON_Delete.
cJSON* read_small_json_file(const char* path);
