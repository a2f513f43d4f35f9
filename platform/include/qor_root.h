// Root of every fixed location of the device.
//
// The application names its files as they are on the board ("/customer/Desktop",
// "/var/log_main.txt", "/dev/ttyS1", ...). Every such name goes through
// qor_path(), which puts the folder named by the environment variable QOR_ROOT in
// front. Unset (or "/") means the board itself; the simulated board and every
// test run under a folder of their own.
#pragma once

#include <string>
#include <string_view>

// The root without a trailing slash ("" on the board).
const std::string& qor_root();

// The fixed board path `fixed` (absolute) resolved under the root.
std::string qor_path(std::string_view fixed);

// Re-reads QOR_ROOT, or uses `root` when given. For tests that make a fresh
// root per case; not for use while other threads run.
void qor_set_root(const char* root = nullptr);
