#pragma once

// The source tree (sim peers, scripts) and the test fixtures, wherever the tests
// run from. Only test_paths.cpp is compiled with the checkout's paths, so every
// other test file compiles the same in any checkout (and the compiler cache
// serves a fresh clone).
const char* qor_test_source_dir();
const char* qor_test_fixtures_dir();
