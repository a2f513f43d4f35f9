// Upload of a stored verification photo for a re-sent broker record.
//
// The photo is sent as the multipart file field "File" with the text fields
// Seri, UserCode, Confidence, Username and CurrentUserId sent as plain values.
// Only a regular file inside the session folders ("/customer/storage/qor") or
// "/tmp" (under the root) is ever sent; anything else is refused unsent.
#pragma once

#include <string>

// What a stored photo path names.
enum class backup_photo_state {
  usable,   // a regular file inside the allowed folders
  missing,  // nothing there (deleted with its session, card changed, ...) or empty
  refused,  // outside the allowed folders, not a regular file, or not absolute
};

// Resolves `path` (a board path such as "/customer/storage/qor/...", or the same
// already under the root) to the real file in *resolved when usable.
backup_photo_state backup_photo_check(const char* path, std::string* resolved);

// Uploads the photo to "api/Resource/v2024/upload_auth" (stall limit 1024 B/s
// for 10 s, answer up to 2047 bytes) and fills http_info.backup_image_authen.
// The backend's "status" (1 = stored), 0 when the answer has none, -1 when the
// answer is not JSON or the photo cannot be sent (missing or refused).
int http_backup_image_authen(const char* FilePathLocal, const char* UserCode);

// Same; *file_path gets the "filePath" of this very answer with backslashes
// turned into slashes ("" when it has none).
int backup_image_authen_upload(const char* FilePathLocal, const char* UserCode,
                               std::string* file_path);
