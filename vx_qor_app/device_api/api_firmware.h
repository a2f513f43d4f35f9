// Firmware versions of both boards as the device API learnt them: the camera
// unit's own code, the display unit's code it reported, and the newest codes the
// backend offered at the latest "CheckNewVersion" of each board.
#pragma once

#include <cstddef>

enum api_firmware_board { API_FW_CAMERA = 0, API_FW_DISPLAY = 1 };

// The new version code remembered from the latest check of that board ("" when
// none was offered). Only letters and digits are ever remembered, so the code
// can be turned into a file name with firmware_user_file_name().
void api_firmware_new_code(int board, char* out, size_t n);
