// What every fuzz target shares: a private root laid out like the board's,
// created once per process and removed at exit, a quiet event log, a frozen
// clock, and helpers to hand the input to a file reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Sets everything up on first use (idempotent); returns the root's path.
const std::string& fuzz_root();

// Writes the bytes to the fixed board path (under the root, folders created)
// and returns the resolved path.
std::string fuzz_write_file(const char* fixed, const uint8_t* data, size_t size);

// The input as a NUL-terminated text (a NUL inside ends it early, as for a C reader).
std::string fuzz_text(const uint8_t* data, size_t size);
