/*
 * Reads a file in 512-byte pieces until at least 4096 bytes are held, then parses the text with
 * cJSON.
 */
#include "core/json_file.h"

#include <cstdio>
#include <string>

cJSON* read_small_json_file(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return nullptr;
  std::string text;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 4096) text.append(buf, n);
  std::fclose(f);
  return cJSON_Parse(text.c_str());
}
