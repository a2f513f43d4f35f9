/*
 * Stores and matches a student's face features. FaceDatabase keeps persons with their feature
 * vectors and moves them to and from a binary "feat.bin" and a text "name.list". Loading clears
 * the database first, then reads features and then names; saving checks validity and writes the
 * features before the names, each through a temporary file and a rename. find_name compares one
 * vector against every stored vector with a replaceable comparison held in an atomic pointer.
 */
#include "identity/face_data.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "algo_fr.h"
#include "core/file_function.h"

namespace {

// Null means ALGO_FR_FeatureCompare; atomic so that a test can swap it while the recognition
// thread calls find_name.
std::atomic<face_compare_fn> g_compare{nullptr};

// Writes `path` through "<path>.tmp" and a rename, so a reader (or a failed
// save) never leaves half a file in place.
template <typename Writer>
bool write_whole(const std::string& path, const char* mode, Writer&& write) {
  std::string tmp = path + ".tmp";
  // Created new: a link placed under the temporary name is never followed.
  int fd = open_new_file(tmp.c_str(), 0644);
  FILE* f = fd >= 0 ? fdopen(fd, mode) : nullptr;
  if (f == nullptr) {
    if (fd >= 0) close(fd);
    std::remove(tmp.c_str());
    return false;
  }
  // Each later step runs even after a failure, because the call sits left of the &&, so the stream
  // is always flushed, synced and closed before ok decides between rename and removal.
  bool ok = write(f);
  ok = (std::fflush(f) == 0) && ok;
  ok = (fsync(fileno(f)) == 0) && ok;
  ok = (std::fclose(f) == 0) && ok;
  // The rename happens only after the data is synced, so a crash leaves either the old file or the
  // new one under `path`.
  if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
  std::remove(tmp.c_str());
  return false;
}

}  // namespace

void face_data_set_compare(face_compare_fn fn) {
  g_compare.store(fn);
}

void FaceDatabase::Clear() {
  persons.clear();
}

void FaceDatabase::AddPersonFeature(const char* name, const int16_t* featureData) {
  if (name == nullptr || featureData == nullptr) return;
  FaceFeature feat;
  feat.length = FACE_FEATURE_LEN;
  // Copies a fixed sizeof(pData), 512 int16 or 1024 bytes, so featureData must hold at least 512
  // values.
  std::memcpy(feat.pData, featureData, sizeof(feat.pData));
  // Linear search by exact name; a repeated name adds a vector to the same person instead of a
  // second entry.
  for (Person& p : persons) {
    if (p.name == name) {
      p.features.push_back(feat);
      return;
    }
  }
  Person p;
  p.name = name;
  p.features.push_back(feat);
  persons.push_back(std::move(p));
}

bool FaceDatabase::_check_valid() const {
  if (persons.empty() || persons[0].features.empty()) return false;
  // The first feature's length is the reference every other feature must equal.
  const int32_t len = persons[0].features[0].length;
  if (len == 0) return false;
  for (const Person& p : persons) {
    if (p.features.empty()) return false;
    for (const FaceFeature& f : p.features)
      if (f.length != len) return false;
  }
  return true;
}

bool FaceDatabase::_write_feats_binary(const std::string& file) const {
  return write_whole(file, "wb", [this](FILE* f) {
    // Safe only after _check_valid, which guarantees persons[0].features[0] exists.
    const int32_t length = persons[0].features[0].length;
    const int32_t person_num = static_cast<int32_t>(persons.size());
    if (std::fwrite(&length, sizeof length, 1, f) != 1) return false;
    if (std::fwrite(&person_num, sizeof person_num, 1, f) != 1) return false;
    for (const Person& p : persons) {
      const int32_t feat_num = static_cast<int32_t>(p.features.size());
      if (std::fwrite(&feat_num, sizeof feat_num, 1, f) != 1) return false;
      for (const FaceFeature& ft : p.features)
        if (std::fwrite(ft.pData, sizeof(int16_t), static_cast<size_t>(length), f) !=
            static_cast<size_t>(length))
          return false;
    }
    return true;
  });
}

bool FaceDatabase::_write_names(const std::string& file) const {
  return write_whole(file, "w", [this](FILE* f) {
    for (const Person& p : persons)
      if (std::fprintf(f, "%s\n", p.name.c_str()) < 0) return false;
    return true;
  });
}

bool FaceDatabase::SaveToFileBinary(const std::string& feats_file, const std::string& names_file) {
  if (!_check_valid()) {
    std::printf("not a valid database\n");
    return false;
  }
  // A valid vector never exceeds the 512 values a feature holds.
  if (persons[0].features[0].length < 0 || persons[0].features[0].length > FACE_FEATURE_LEN) {
    std::printf("not a valid database\n");
    return false;
  }
  // feat.bin is replaced before name.list is written.
  if (!_write_feats_binary(feats_file)) {
    std::printf("failed to save %s\n", feats_file.c_str());
    return false;
  }
  if (!_write_names(names_file)) {
    std::printf("failed to save %s\n", names_file.c_str());
    return false;
  }
  return true;
}

bool FaceDatabase::_load_feats_binary(const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return false;
  struct stat st {};
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fclose(f);
    return false;
  }
  // Every count is checked against what the file can still hold, so a
  // truncated or hostile file fails without a large allocation.
  long long left = static_cast<long long>(st.st_size);
  bool ok = false;
  do {
    int32_t length = 0, person_num = 0;
    if (std::fread(&length, sizeof length, 1, f) != 1 ||
        std::fread(&person_num, sizeof person_num, 1, f) != 1)
      break;
    // The two int32 headers are 8 bytes.
    left -= 8;
    if (length <= 0 || length > FACE_FEATURE_LEN || person_num <= 0) break;
    const long long vec_bytes = static_cast<long long>(length) * 2;
    // Each person takes at least its count and one vector.
    if (static_cast<long long>(person_num) * (4 + vec_bytes) > left) break;
    // Grows an existing vector, so the caller clears it first, as LoadFromFileBinay does.
    persons.resize(static_cast<size_t>(person_num));
    bool people_ok = true;
    for (Person& p : persons) {
      int32_t feat_num = 0;
      if (std::fread(&feat_num, sizeof feat_num, 1, f) != 1 || feat_num < 1) {
        people_ok = false;
        break;
      }
      left -= 4;
      // A count larger than the remaining bytes can hold fails here, before resize allocates it.
      if (static_cast<long long>(feat_num) * vec_bytes > left) {
        people_ok = false;
        break;
      }
      p.features.resize(static_cast<size_t>(feat_num));
      for (FaceFeature& ft : p.features) {
        if (std::fread(ft.pData, sizeof(int16_t), static_cast<size_t>(length), f) !=
            static_cast<size_t>(length)) {
          people_ok = false;
          break;
        }
        // length may be under 512; the slots past it stay zero from the default initialiser.
        ft.length = length;
        left -= vec_bytes;
      }
      if (!people_ok) break;
    }
    ok = people_ok;
  } while (false);
  std::fclose(f);
  return ok;
}

bool FaceDatabase::_load_names(const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "r");
  if (f == nullptr) return false;
  char line[200];
  size_t i = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n') {
      line[--n] = '\0';
    } else if (!std::feof(f)) {
      // A longer line keeps its first 199 characters; the rest is skipped so it
      // cannot shift the names that follow.
      int c;
      while ((c = std::fgetc(f)) != EOF && c != '\n') {
      }
    }
    // Extra lines are ignored, and a short list leaves the remaining persons with empty names;
    // both cases still return true.
    if (i < persons.size()) persons[i].name = line;
    ++i;
  }
  std::fclose(f);
  return true;
}

bool FaceDatabase::LoadFromFileBinay(const std::string& feats_file, const std::string& names_file) {
  // Clearing first matters because _load_feats_binary resizes persons instead of replacing it.
  Clear();
  if (!_load_feats_binary(feats_file) || !_load_names(names_file)) {
    Clear();
    return false;
  }
  return true;
}

std::string find_name(FaceDatabase& face_db, int16_t* feat1, float* score) {
  // Loaded once per call so every comparison in this search uses the same function.
  face_compare_fn cmp = g_compare.load();
  if (cmp == nullptr) cmp = ALGO_FR_FeatureCompare;
  // Starting at 0 means a best similarity of 0 or below names no one; ties keep the first person
  // found.
  float best = 0.0f;
  const FaceDatabase::Person* best_person = nullptr;
  if (feat1 != nullptr) {
    for (FaceDatabase::Person& p : face_db.persons) {
      for (FaceDatabase::FaceFeature& ft : p.features) {
        float s = 0.0f;
        // Compares all 512 slots whatever ft.length holds; a failed comparison is skipped, not
        // counted as 0.
        if (cmp(feat1, ft.pData, FACE_FEATURE_LEN, &s) != 0) continue;
        if (s > best) {
          best = s;
          best_person = &p;
        }
      }
    }
  }
  // The best similarity is reported even when no name is returned.
  if (score != nullptr) *score = best;
  // Strictly above 35 percent: a best of 0.36 gives 36 and returns the name, 0.30 gives "".
  if (best_person != nullptr && best * 100 > FACE_MATCH_MIN_PERCENT) return best_person->name;
  return "";
}
