/*
 * Registers a student's face from the sample pictures in their folder. Image files are collected
 * recursively in sorted order; each is converted to NV12 for detection, and the first detected
 * face is aligned and turned into a feature. The features extend the database already in the
 * folder's feat.bin and name.list, which is saved back. The folder is then cleaned: used
 * "img*.jpg" samples on success, every file except the database pair on failure.
 */
#include "identity/face_register.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/mdvr_debug.h"
#include "identity/face_algo_api.h"
#include "identity/face_data.h"

namespace {

std::string join(const std::string& dir, const std::string& name) {
  // Adds a separator only when missing: "a/" + "b" and "a" + "b" both give "a/b", while an empty
  // dir gives "/b".
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_image_name(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  static const char* const kExt[] = {".jpg", ".jpeg", ".JPG", ".JPEG", ".bmp",
                                     ".BMP", ".png",  ".PNG", ".yuv"};
  // The extension runs from the last dot and must match case exactly, so "x.tar.jpg" qualifies and
  // "x.Jpg" does not.
  std::string ext = name.substr(dot);
  return std::any_of(std::begin(kExt), std::end(kExt), [&](const char* e) { return ext == e; });
}

// Sorted entry names of a folder (without "." and ".."); false when it cannot be opened.
bool list_folder(const std::string& path, std::vector<std::string>& names) {
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return false;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  closedir(d);
  // Sorting fixes the order readdir leaves unspecified, so features are added in name order.
  std::sort(names.begin(), names.end());
  return true;
}

// Removes the regular files of the folder (not its sub-folders) that `pick`
// selects. false when one of them could not be removed.
template <typename Pick>
bool remove_files(const std::string& path, Pick&& pick) {
  std::vector<std::string> names;
  if (!list_folder(path, names)) return false;
  bool ok = true;
  for (const std::string& n : names) {
    std::string full = join(path, n);
    struct stat st {};
    // lstat does not follow links, so a link to a folder counts as a file and only the link is
    // removed.
    if (lstat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || !pick(n)) continue;
    if (unlink(full.c_str()) != 0) ok = false;
  }
  return ok;
}

}  // namespace

bool face_user_code_valid(const char* code) {
  if (code == nullptr) return false;
  size_t n = std::strlen(code);
  // Limited to 1 to 63 letters, digits, '_' and '-', so a code can hold no '/' or '.' and cannot
  // name a path outside its folder.
  if (n < 1 || n > 63) return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = code[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      return false;
  }
  return true;
}

void getFiles(std::string path, std::vector<std::string>& files) {
  std::vector<std::string> names;
  if (!list_folder(path, names)) {
    std::printf("cannot open: %s\n", path.c_str());
    return;
  }
  for (const std::string& n : names) {
    std::string full = join(path, n);
    // is_dir uses stat, which follows links into the folders they point to; results are appended,
    // not cleared.
    if (is_dir(full))
      getFiles(full, files);
    else if (is_image_name(n))
      files.push_back(full);
  }
}

int RegisterImage(char* path, char* usercode) {
  if (path == nullptr || !face_user_code_valid(usercode)) {
    QLOG_RED("Add face error: invalid user code\n");
    return -1;
  }
  int64_t h = 0;
  int ret = ALGO_FR_CreateHandle(&h);
  if (ret != 0) {
    std::printf("the ALGO_FR_CreateHandle fail, ret=%d\n", ret);
    return -1;
  }
  const std::string folder = path;
  // Plain concatenation, so `path` must end with a slash.
  const std::string feats = folder + "feat.bin";
  const std::string names = folder + "name.list";
  // Extends what the student's files already hold (missing files: empty).
  FaceDatabase db;
  // The result is ignored: a missing or unreadable pair leaves the database empty and registration
  // starts fresh.
  db.LoadFromFileBinay(feats, names);

  fr_mma_buf buf;
  // Sized for one 480 x 288 NV12 picture, since fr_fill_detect_input resizes every image to that
  // before conversion.
  int mret = fr_mma_alloc(&buf, FR_SRC_BUF_SIZE);
  if (mret != 0) {
    std::printf(mret == -1 ? "alloc src buff failed\n" : "mmap src buff failed\n");
    ALGO_FR_ReleaseHandle(h);
    return -1;
  }

  std::vector<std::string> files;
  getFiles(folder, files);
  int total = 0;
  int added = 0;
  std::vector<uint8_t> aligned(ALGO_FR_ALIGN_SIZE);
  int16_t feature[ALGO_FR_FEATURE_LEN];
  for (const std::string& file : files) {
    cv::Mat img = cv::imread(file, cv::IMREAD_COLOR);
    if (img.empty()) continue;
    const int W = img.cols, H = img.rows;
    cv::Mat bgra;
    cv::cvtColor(img, bgra, cv::COLOR_BGR2BGRA);
    AlgoFrInputInfo_t info{};
    fr_fill_detect_input(img, &buf, &info);
    DetectBox_t* boxes = nullptr;
    int count = 0;
    if (ALGO_FR_Detect(h, &info, W, H, ParamDet_t{0}, &boxes, &count) != 0 || count <= 0 ||
        boxes == nullptr)
      continue;
    // Counts every detected face, including ones later filtered or failing alignment.
    total += count;
    // Only the first box of each image is used; a filtered first box skips the image.
    if (boxes[0].befiltered == 1) continue;
    if (ALGO_FR_Align(bgra.data, W, H, boxes[0], aligned.data()) != 0 ||
        ALGO_FR_FeatureExtract(h, aligned.data(), feature) != 0)
      continue;
    db.AddPersonFeature(usercode, feature);
    ++added;
  }

  // Success needs a saved feature; otherwise the previous database (if any)
  // stays and the samples go, so the next login fetches them again.
  int result = 0;
  // Success returns total, the faces detected; two images with two and one faces give 3 even
  // though at most two features were added.
  if (added > 0 && db.SaveToFileBinary(feats, names)) {
    QLOG_GREEN("Add PersonID %s success\n", usercode);
    // Matches names of at least 7 characters starting "img" and ending ".jpg", so "img.jpg" and
    // "img12.jpg" go.
    if (!remove_files(folder, [](const std::string& n) {
          return n.size() >= 7 && n.compare(0, 3, "img") == 0 &&
                 n.compare(n.size() - 4, 4, ".jpg") == 0;
        }))
      std::fprintf(stderr, "Failed to remove the file or directory\n");
    result = total;
  } else {
    if (total == 0)
      QLOG_RED("Add face %s error: face not found\n", usercode);
    else
      QLOG_RED("Add face %s error: no usable face\n", usercode);
    // Everything except the database pair is removed, sample pictures included.
    if (!remove_files(folder,
                      [](const std::string& n) { return n != "feat.bin" && n != "name.list"; }))
      std::fprintf(stderr, "Failed to remove the file or directory\n");
  }
  fr_mma_free(&buf);
  ALGO_FR_ReleaseHandle(h);
  return result;
}
