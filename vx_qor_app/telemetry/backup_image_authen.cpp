/*
 * Checks a local authentication photo and uploads it to the backend as a form, keeping the
 * backend's JSON answer in http_info.backup_image_authen. backup_photo_check resolves the path
 * under the root and confines it to the storage and temporary folders. backup_image_authen_upload
 * fills the request record, runs the check, posts the resolved file through backend_perform and
 * parses status, message and filePath. m_backup serialises uploads so the shared request and
 * response records belong to one caller at a time.
 */
#include "telemetry/backup_image_authen.h"

#include <cjson/cJSON.h>
#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/convert_data_type.h"
#include "core/mdvr_debug.h"
#include "core/settings.h"
#include "core/variable_mdvr.h"
#include "qor_root.h"
#include "session/backend_client.h"
#include "session/backend_http.h"

namespace {

constexpr unsigned kAnswerSize = 2048;

std::mutex m_backup;

// realpath() of a folder, "" when it does not exist.
std::string real_folder(const std::string& p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// A separator must follow the folder and at least one character after it: "/s/qor2/a" is not
// inside "/s/qor", nor is "/s/qor" itself, and an empty (nonexistent) folder contains nothing.
bool inside(const std::string& path, const std::string& folder) {
  return !folder.empty() && path.size() > folder.size() + 1 &&
         path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

backup_photo_state backup_photo_check(const char* path, std::string* resolved) {
  if (resolved != nullptr) resolved->clear();
  if (path == nullptr || path[0] == '\0') return backup_photo_state::missing;
  if (path[0] != '/') return backup_photo_state::refused;
  // The device builds these paths itself and never with a "..": one that has
  // it is refused whether or not the folders it climbs through exist.
  for (const char* p = path; (p = std::strstr(p, "..")) != nullptr; p += 2) {
    // Only a whole ".." component counts: "/a/..b" and "/a/b.." pass, while "/a/../b" and "/a/.."
    // are refused.
    bool starts = p == path || p[-1] == '/';
    bool ends = p[2] == '\0' || p[2] == '/';
    if (starts && ends) return backup_photo_state::refused;
  }

  // Re-send paths are built from the session folder, which may already carry
  // the root; a board path is resolved under it.
  const std::string& root = qor_root();
  std::string candidate = path;
  // With root "/r", "/r/tmp/x.jpg" is kept as given and "/tmp/x.jpg" goes through qor_path; with
  // an empty root every path goes through qor_path.
  if (root.empty() || candidate.compare(0, root.size() + 1, root + "/") != 0)
    candidate = qor_path(candidate);

  char buf[PATH_MAX];
  // realpath follows symbolic links, so a link leading out of the allowed folders fails the check
  // below. A missing file or folder counts as missing; any other error, such as permission, counts
  // as refused.
  if (realpath(candidate.c_str(), buf) == nullptr)
    return errno == ENOENT || errno == ENOTDIR ? backup_photo_state::missing
                                               : backup_photo_state::refused;
  std::string real = buf;
  if (!inside(real, real_folder(qor_path("/customer/storage/qor"))) &&
      !inside(real, real_folder(qor_path("/tmp"))))
    return backup_photo_state::refused;
  struct stat st;
  // Directories, devices and other non-regular files are refused.
  if (stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return backup_photo_state::refused;
  // A picture cut to nothing by a full card is no photo: the record goes without.
  if (st.st_size == 0) return backup_photo_state::missing;
  if (resolved != nullptr) *resolved = real;
  return backup_photo_state::usable;
}

int backup_image_authen_upload(const char* FilePathLocal, const char* UserCode,
                               std::string* file_path) {
  std::lock_guard<std::mutex> g(m_backup);
  if (file_path != nullptr) file_path->clear();
  const qor_settings& cfg = settings();
  QLOG_GREEN("HTTP backup image authen\n");
  auto& q = http_info.backup_image_authen.request;
  // The request record is filled before the check, so a refused or missing photo still leaves its
  // path and user code in http_info.
  q.File.set(FilePathLocal);
  q.Seri.set(data_config.seri);
  q.UserCode.set(UserCode);
  q.Confidence.set("string");
  q.Username.set(cfg.backend_username);
  q.CurrentUserId.set(cfg.backend_caller_id);

  std::string photo;
  backup_photo_state st = backup_photo_check(FilePathLocal, &photo);
  if (st != backup_photo_state::usable) {
    QLOG_RED("HTTP backup image authen: %s photo %s\n",
             st == backup_photo_state::missing ? "no" : "refused",
             FilePathLocal ? FilePathLocal : "");
    return -1;
  }

  backend_call c;
  c.url = backend_url(API_UPLOAD_AUTH);
  c.speed_limit = true;
  // The photo goes as the resolved real path, not the one the caller passed.
  c.form = {{"File", photo, true},
            {"Seri", q.Seri.str(), false},
            {"UserCode", q.UserCode.str(), false},
            {"Confidence", "string", false},
            {"Username", cfg.backend_username, false},
            {"CurrentUserId", cfg.backend_caller_id, false}};
  std::vector<char> ans(kAnswerSize, '\0');
  backend_perform(c, ans.data(), kAnswerSize);
  QLOG_PLAIN("HTTP backup image authen response: %s\n", ans.data());

  cJSON* root = cJSON_Parse(ans.data());
  // An empty or non-JSON answer returns -1 and leaves the response record as it was.
  if (root == nullptr) return -1;
  auto& r = http_info.backup_image_authen.respone;
  int status = 0;
  const cJSON* it = cJSON_GetObjectItemCaseSensitive(root, "status");
  // An absent or non-numeric status returns 0 and keeps the record's previous status; a numeric
  // one, e.g. 1, is stored narrowed to char and returned.
  if (cJSON_IsNumber(it)) {
    status = it->valueint;
    r.status.store(static_cast<char>(status));
  }
  it = cJSON_GetObjectItemCaseSensitive(root, "message");
  if (cJSON_IsString(it) && it->valuestring != nullptr) r.message.set(it->valuestring);
  it = cJSON_GetObjectItemCaseSensitive(root, "filePath");
  if (cJSON_IsString(it) && it->valuestring != nullptr) {
    std::string p = it->valuestring;
    // Backslashes in the backend's path are turned into slashes in place before it is stored and
    // handed back.
    replaceBackslashWithSlash(p.data());
    r.filePath.set(p);
    if (file_path != nullptr) *file_path = p;
  }
  cJSON_Delete(root);
  return status;
}

int http_backup_image_authen(const char* FilePathLocal, const char* UserCode) {
  return backup_image_authen_upload(FilePathLocal, UserCode, nullptr);
}
