/*
 * Creates folders and removes them recursively through system calls instead of shell commands.
 * clear_at walks one open folder through descriptors, recursing into subfolders and unlinking
 * everything else; clear_folder and remove_path build on it.
 */
#include "core/folder_function.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

int creat_folder(const char* path) {
  if (path == nullptr || path[0] == '\0') return -1;
  std::string p(path);
  // Creates each prefix that ends at a slash, then the whole path: "/a/b" makes "/a" and then
  // "/a/b". Starting at 1 skips the root.
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      std::string part = p.substr(0, i);
      if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return -1;
    }
  }
  struct stat st;
  // EEXIST also covers a file of that name, so the final check requires a folder.
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

// Removes the entries of the open folder `dfd`; does not follow symbolic links.
static int clear_at(int dfd) {
  // fdopendir takes over dfd, and closedir later closes it. If fdopendir fails, dfd is closed here
  // instead.
  DIR* d = fdopendir(dfd);
  if (d == nullptr) {
    close(dfd);
    return -1;
  }
  int rc = 0;
  while (struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // A subfolder is emptied through a descriptor opened without following links and then
      // removed. A failure sets rc, but the walk continues.
      if (sub < 0 || clear_at(sub) != 0) rc = -1;
      if (unlinkat(dirfd(d), e->d_name, AT_REMOVEDIR) != 0) rc = -1;
    } else if (unlinkat(dirfd(d), e->d_name, 0) != 0) {
      rc = -1;
    }
  }
  closedir(d);
  return rc;
}

int clear_folder(const char* path) {
  if (path == nullptr || path[0] == '\0' || std::strcmp(path, "/") == 0) return -1;
  int dfd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  return clear_at(dfd);
}

int remove_path(const char* path) {
  if (path == nullptr || path[0] == '\0' || std::strcmp(path, "/") == 0) return -1;
  struct stat st;
  // lstat is used, so a link is removed itself and never what it points to. A missing path counts
  // as done.
  if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
  if (!S_ISDIR(st.st_mode)) return unlink(path) == 0 ? 0 : -1;
  int rc = clear_folder(path);
  if (rmdir(path) != 0) rc = -1;
  return rc;
}
