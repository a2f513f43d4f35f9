// Space on the file system that holds a path, in bytes.
#pragma once

#include <cstdint>

// Free blocks x block size; 0 after logging when the statistics cannot be read.
uint64_t free_of_disk(const char* pathname);

// Total blocks x block size; 0 after logging when the statistics cannot be read.
uint64_t total_of_disk(const char* pathname);
