// A student's face feature database and the matching of one face against it.
//
// "feat.bin" (binary, host byte order, no header magic):
//   int32 length, int32 person_num, then per person: int32 feat_num followed by
//   feat_num vectors of `length` int16 values.
// "name.list" (text): one "%s\n" line per person, in the same order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#define FACE_FEATURE_LEN 512
// Similarity (x 100) a match must exceed before find_name names anyone.
#define FACE_MATCH_MIN_PERCENT 35

class FaceDatabase {
 public:
  struct FaceFeature {
    int32_t length = 0;  // elements in use (512 for features added here)
    int16_t pData[FACE_FEATURE_LEN] = {};
  };
  struct Person {
    std::vector<FaceFeature> features;
    std::string name;  // the person's user code
  };

  std::vector<Person> persons;

  void Clear();
  // Appends the 512 values to the first person called `name` (exact match), or
  // to a new person with that name.
  void AddPersonFeature(const char* name, const int16_t* featureData);
  // Writes both files whole (temporary file, then rename). False, with both
  // files unchanged, when the database is not valid or a file cannot be written.
  bool SaveToFileBinary(const std::string& feats_file, const std::string& names_file);
  // Replaces the contents from both files; on any failure the database is empty
  // and false is returned.
  bool LoadFromFileBinay(const std::string& feats_file, const std::string& names_file);

  // At least one person, each with at least one feature, all of the first
  // feature's non-zero length.
  bool _check_valid() const;
  bool _write_feats_binary(const std::string& file) const;
  bool _write_names(const std::string& file) const;
  bool _load_feats_binary(const std::string& file);
  bool _load_names(const std::string& file);
};

// Best-matching person for `feat1` (512 values): the name when the best
// similarity is above 0.35, else "". The best similarity goes to *score.
std::string find_name(FaceDatabase& face_db, int16_t* feat1, float* score);

// The comparison find_name uses (ALGO_FR_FeatureCompare unless replaced; null
// puts it back). For tests that need exact similarities.
using face_compare_fn = int (*)(int16_t* feature1, int16_t* feature2, int length,
                                float* similarity);
void face_data_set_compare(face_compare_fn fn);
