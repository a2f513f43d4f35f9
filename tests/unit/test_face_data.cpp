// Face feature database: files, invariant, matching rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "identity/face_data.h"
#include "test_root.h"

namespace {

// Gives each seed a distinct, deterministic vector whose values stay within int16 for small seeds.
std::vector<int16_t> vec(int16_t seed) {
  std::vector<int16_t> v(FACE_FEATURE_LEN);
  for (int i = 0; i < FACE_FEATURE_LEN; ++i) v[i] = static_cast<int16_t>(seed * 7 + i * 13 - 3000);
  return v;
}

// Little-endian int32 and int16 writers for hand-made feature files.
void put32(std::string& s, int32_t v) {
  // Appends the host's own bytes, which match the stated layout on little-endian hosts.
  s.append(reinterpret_cast<const char*>(&v), 4);
}
void put_vec(std::string& s, int n, int16_t fill) {
  for (int i = 0; i < n; ++i) s.append(reinterpret_cast<const char*>(&fill), 2);
}

// A comparison whose similarity is the stored vector's first element / 100,
// so each case can state its similarities exactly.
int similarity_from_stored(int16_t*, int16_t* stored, int, float* s) {
  *s = stored[0] / 100.0f;
  return 0;
}
// Pairs with similarity_from_stored: the first element carries the wanted score times 100 and the
// rest are zero, so 36 compares as 0.36.
std::vector<int16_t> scored(float percent_x100) {
  std::vector<int16_t> v(FACE_FEATURE_LEN, 0);
  v[0] = static_cast<int16_t>(percent_x100);
  return v;
}

// TearDown puts back the default comparison so an installed scoring function cannot affect later
// tests.
class FaceData : public ::testing::Test {
 protected:
  void TearDown() override { face_data_set_compare(nullptr); }
  test_root root;
  std::string feats = root("/feat.bin");
  std::string names = root("/name.list");
};

}  // namespace

// Features are grouped by exact, case-sensitive name and appended in call order. Each feature is
// 512 int16 values, so 1024 bytes are compared.
TEST_F(FaceData, AddGroupsFeaturesByExactName) {
  FaceDatabase db;
  auto a = vec(1), b = vec(2), c = vec(3);
  db.AddPersonFeature("HV001", a.data());
  db.AddPersonFeature("HV001", b.data());
  db.AddPersonFeature("hv001", c.data());
  ASSERT_EQ(db.persons.size(), 2u);
  EXPECT_EQ(db.persons[0].name, "HV001");
  ASSERT_EQ(db.persons[0].features.size(), 2u);
  EXPECT_EQ(db.persons[0].features[1].length, 512);
  EXPECT_EQ(0, std::memcmp(db.persons[0].features[1].pData, b.data(), 1024));
  EXPECT_EQ(db.persons[1].name, "hv001");
}

TEST_F(FaceData, SaveWritesDocumentedLayoutAndLoadsBack) {
  FaceDatabase db;
  auto a = vec(1), b = vec(2), c = vec(3);
  db.AddPersonFeature("A1", a.data());
  db.AddPersonFeature("B2", b.data());
  db.AddPersonFeature("A1", c.data());
  ASSERT_TRUE(db.SaveToFileBinary(feats, names));

  std::string expect;
  // The layout is the vector length, the person count, then for each person a feature count and
  // its vectors. Persons keep their first-added order, so A1's second feature c follows a before
  // B2.
  put32(expect, 512);
  put32(expect, 2);
  put32(expect, 2);
  expect.append(reinterpret_cast<const char*>(a.data()), 1024);
  expect.append(reinterpret_cast<const char*>(c.data()), 1024);
  put32(expect, 1);
  expect.append(reinterpret_cast<const char*>(b.data()), 1024);
  EXPECT_EQ(read_all(feats), expect);
  // The names file has one name per line in the same person order.
  EXPECT_EQ(read_all(names), "A1\nB2\n");

  FaceDatabase back;
  ASSERT_TRUE(back.LoadFromFileBinay(feats, names));
  ASSERT_EQ(back.persons.size(), 2u);
  EXPECT_EQ(back.persons[0].name, "A1");
  EXPECT_EQ(back.persons[1].name, "B2");
  ASSERT_EQ(back.persons[0].features.size(), 2u);
  EXPECT_EQ(0, std::memcmp(back.persons[0].features[0].pData, a.data(), 1024));
  EXPECT_EQ(0, std::memcmp(back.persons[0].features[1].pData, c.data(), 1024));
  EXPECT_EQ(0, std::memcmp(back.persons[1].features[0].pData, b.data(), 1024));
  EXPECT_TRUE(back._check_valid());
}

TEST_F(FaceData, InvalidDatabaseIsNotSavedAndFilesStay) {
  write_all_text(feats, "old feats");
  write_all_text(names, "old names\n");
  FaceDatabase empty;
  testing::internal::CaptureStdout();
  // An empty database fails validation, prints a message and leaves both existing files untouched.
  EXPECT_FALSE(empty.SaveToFileBinary(feats, names));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("not a valid database"), std::string::npos);
  EXPECT_EQ(read_all(feats), "old feats");

  // A person without features, or features of different lengths.
  FaceDatabase db;
  auto a = vec(1);
  db.AddPersonFeature("A", a.data());
  // A person with no features makes the database invalid.
  db.persons.push_back({});
  EXPECT_FALSE(db._check_valid());
  db.persons.pop_back();
  db.AddPersonFeature("A", a.data());
  // One feature with a different length also makes the database invalid.
  db.persons[0].features[1].length = 100;
  EXPECT_FALSE(db._check_valid());
  EXPECT_EQ(read_all(names), "old names\n");
}

TEST_F(FaceData, SaveFailureNamesTheFile) {
  FaceDatabase db;
  auto a = vec(1);
  db.AddPersonFeature("A", a.data());
  std::string bad = root("/no/such/dir/feat.bin");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(db.SaveToFileBinary(bad, names));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed to save " + bad + "\n");
}

// Three one-feature persons are matched against several names files. Missing lines give empty
// names, extra lines are ignored, and a last line without a newline is still read.
TEST_F(FaceData, NameFileLinesFewerOrMoreThanPersons) {
  std::string f;
  put32(f, 512);
  put32(f, 3);
  for (int p = 0; p < 3; ++p) {
    put32(f, 1);
    put_vec(f, 512, static_cast<int16_t>(p));
  }
  write_all_text(feats, f);
  struct {
    std::string names;
    std::vector<std::string> want;
  } cases[] = {
      {"one\n", {"one", "", ""}},
      {"a\nb\nc\nd\ne\n", {"a", "b", "c"}},
      {"a\nb\nlast-without-newline", {"a", "b", "last-without-newline"}},
      {"", {"", "", ""}},
  };
  for (const auto& c : cases) {
    write_all_text(names, c.names);
    FaceDatabase db;
    ASSERT_TRUE(db.LoadFromFileBinay(feats, names)) << c.names;
    ASSERT_EQ(db.persons.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(db.persons[i].name, c.want[i]) << c.names;
  }
}

TEST_F(FaceData, BrokenOrHostileFeatureFilesLoadEmpty) {
  auto make = [](int32_t length, int32_t persons, std::vector<int32_t> counts,
                 int vectors_written) {
    std::string s;
    put32(s, length);
    put32(s, persons);
    for (int32_t c : counts) put32(s, c);
    // Writes vectors_written vectors of 5. When the length is out of range, one int16 is written
    // per vector so the file stays small.
    put_vec(s, vectors_written * (length > 0 && length <= 512 ? length : 1), 5);
    return s;
  };
  struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"person count 0", make(512, 0, {}, 0)},
      {"negative person count", make(512, -1, {}, 0)},
      {"length 0", make(0, 1, {1}, 1)},
      {"length above the vector", make(513, 1, {1}, 1)},
      {"negative length", make(-512, 1, {1}, 1)},
      {"feature count 0", make(512, 1, {0}, 0)},
      {"truncated vector", make(512, 1, {2}, 1)},
      {"person count past the file", make(512, 1000000, {1}, 1)},
      {"feature count past the file", make(512, 1, {2000000000}, 1)},
      {"header only", std::string("\x00\x02\x00", 3)},
      {"empty", ""},
  };
  write_all_text(names, "x\n");
  // Every case starts from a database that already holds an entry, so each failed load must also
  // leave it empty.
  for (const auto& c : cases) {
    write_all_text(feats, c.bytes);
    FaceDatabase db;
    auto a = vec(1);
    db.AddPersonFeature("before", a.data());
    EXPECT_FALSE(db.LoadFromFileBinay(feats, names)) << c.what;
    EXPECT_TRUE(db.persons.empty()) << c.what;
  }
  // Missing files fail the same way.
  FaceDatabase db;
  EXPECT_FALSE(db.LoadFromFileBinay(root("/missing.bin"), names));
  // The feature file is valid here, but a missing names file still fails the load.
  write_all_text(feats, make(4, 1, {1}, 1));
  EXPECT_FALSE(db.LoadFromFileBinay(feats, root("/missing.list")));
  EXPECT_TRUE(db.persons.empty());
}

TEST_F(FaceData, ShorterVectorsLoadAsStored) {
  // Another engine's shorter vectors are kept with their own length.
  std::string f;
  put32(f, 128);
  put32(f, 1);
  put32(f, 1);
  put_vec(f, 128, 9);
  write_all_text(feats, f);
  write_all_text(names, "S\n");
  FaceDatabase db;
  ASSERT_TRUE(db.LoadFromFileBinay(feats, names));
  EXPECT_EQ(db.persons[0].features[0].length, 128);
  EXPECT_EQ(db.persons[0].features[0].pData[127], 9);
  // The slot just past the 128 stored values reads as 0.
  EXPECT_EQ(db.persons[0].features[0].pData[128], 0);
}

TEST_F(FaceData, FindNameThresholdAndTies) {
  // A name is chosen only when a similarity is strictly above 0.35, and each person scores by
  // their best feature. A later person must beat the best so far, which starts at 0, so a tie
  // keeps the earlier person.
  face_data_set_compare(similarity_from_stored);
  struct {
    const char* what;
    std::vector<std::pair<const char*, std::vector<int>>> people;  // name, scores x 100
    std::string want_name;
    float want_score;
  } cases[] = {
      {"exactly 0.35 names nobody", {{"A", {35}}}, "", 0.35f},
      {"0.36 names the person", {{"A", {36}}}, "A", 0.36f},
      {"best feature of a person counts", {{"A", {10, 80, 20}}}, "A", 0.80f},
      {"tie keeps the first person", {{"A", {20, 60}}, {"B", {60}}}, "A", 0.60f},
      {"higher later person wins", {{"A", {60}}, {"B", {61}}}, "B", 0.61f},
      {"zero never selects", {{"A", {0}}, {"B", {0}}}, "", 0.0f},
      {"negative never selects", {{"A", {-50}}}, "", 0.0f},
  };
  for (const auto& c : cases) {
    FaceDatabase db;
    for (const auto& [name, scores] : c.people)
      for (int s : scores) {
        auto v = scored(static_cast<float>(s));
        db.AddPersonFeature(name, v.data());
      }
    auto probe = vec(4);
    float score = -1;
    // The score reports the best value seen even when no name passes, as in the 0.35 case, while
    // negative scores never replace the starting 0.
    EXPECT_EQ(find_name(db, probe.data(), &score), c.want_name) << c.what;
    EXPECT_FLOAT_EQ(score, c.want_score) << c.what;
  }
  FaceDatabase empty;
  auto probe = vec(4);
  float score = -1;
  // An empty database names nobody and reports 0.
  EXPECT_EQ(find_name(empty, probe.data(), &score), "");
  EXPECT_EQ(score, 0.0f);
}
