// Face sample registration: from sample photos to the student's database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/folder_function.h"
#include "identity/face_data.h"
#include "identity/face_register.h"
#include "test_face_util.h"
#include "test_root.h"

namespace {

// The fixture only brings the engine up and creates the student folder. The code mixes an
// underscore and a dash, both of which a code may hold.
class FaceRegister : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(face_engine_up(), 0);
    creat_folder(folder.c_str());
  }
  // Reads the database pair, feat.bin and name.list, that RegisterImage writes into the folder.
  FaceDatabase load() {
    FaceDatabase db;
    db.LoadFromFileBinay(folder + "feat.bin", folder + "name.list");
    return db;
  }
  test_root root;
  std::string code = "HV_0-1";
  std::string folder = root("/customer/Desktop/qor/HV_0-1/");
  cv::Mat student = face_photo("astronaut.jpg");
};

}  // namespace

TEST_F(FaceRegister, SixSamplesGiveOnePersonWithSixFeatures) {
  // Six scenes, each with a larger scale and a centre further right.
  for (int i = 0; i < 6; ++i)
    save_jpeg(face_scene(student, 0.8 + 0.05 * i, 0.4 + 0.04 * i),
              folder + "img" + std::to_string(i) + ".jpg");
  // Returns the number of faces found. Here there is one per picture, so 6.
  EXPECT_EQ(RegisterImage(folder.data(), code.data()), 6);
  FaceDatabase db = load();
  ASSERT_EQ(db.persons.size(), 1u);
  EXPECT_EQ(db.persons[0].name, code);
  EXPECT_EQ(db.persons[0].features.size(), 6u);
  EXPECT_EQ(read_all(folder + "name.list"), code + "\n");
  // Registration deletes the samples and releases its handles.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(exists(folder + "img" + std::to_string(i) + ".jpg"));
  EXPECT_EQ(algo_fr_sim_handle_count(), 0);

  // A second registration after new downloads appends to the same person.
  save_jpeg(student, folder + "img0.jpg");
  save_jpeg(face_scene(student), folder + "img1.jpg");
  // A second run adds to the existing person: 6 + 2 = 8 features, still one name.
  EXPECT_EQ(RegisterImage(folder.data(), code.data()), 2);
  db = load();
  ASSERT_EQ(db.persons.size(), 1u);
  EXPECT_EQ(db.persons[0].features.size(), 8u);
}

TEST_F(FaceRegister, NoFaceEmptiesTheFolderAndLeavesNoDatabase) {
  save_jpeg(faceless_scene(), folder + "img0.jpg");
  save_jpeg(faceless_scene(640, 480), folder + "img1.jpg");
  write_all_text(folder + "notes.txt", "x");
  testing::internal::CaptureStdout();
  // No face in any image returns 0 and prints this error.
  EXPECT_EQ(RegisterImage(folder.data(), code.data()), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Add face HV_0-1 error: face not found"),
            std::string::npos);
  EXPECT_FALSE(exists(folder + "img0.jpg"));
  // Even the non-image notes.txt is removed, along with the samples.
  EXPECT_FALSE(exists(folder + "notes.txt"));
  // No empty database is left behind: the next login downloads and registers again.
  EXPECT_FALSE(exists(folder + "feat.bin"));
  EXPECT_FALSE(exists(folder + "name.list"));
}

// A later failed registration leaves feat.bin byte-for-byte and name.list as they were, but still
// deletes the new sample.
TEST_F(FaceRegister, FailedRegistrationKeepsThePreviousDatabase) {
  save_jpeg(face_scene(student), folder + "img0.jpg");
  ASSERT_EQ(RegisterImage(folder.data(), code.data()), 1);
  const std::string before = read_all(folder + "feat.bin");
  save_jpeg(faceless_scene(), folder + "img0.jpg");
  EXPECT_EQ(RegisterImage(folder.data(), code.data()), 0);
  EXPECT_EQ(read_all(folder + "feat.bin"), before);
  EXPECT_EQ(read_all(folder + "name.list"), code + "\n");
  EXPECT_FALSE(exists(folder + "img0.jpg"));
}

// Faces are found, yet no feature ends up saved: no registration, whatever the
// count of faces.
TEST_F(FaceRegister, FacesFoundButNoFeatureSavedIsNoRegistration) {
  // The feature file cannot be written (a folder stands in its place).
  save_jpeg(face_scene(student), folder + "img0.jpg");
  save_jpeg(face_scene(student, 0.8), folder + "img1.jpg");
  // A folder at the path of feat.bin makes saving fail.
  creat_folder((folder + "feat.bin").c_str());
  testing::internal::CaptureStdout();
  // Two faces were found, but with no feature saved the result is 0, no success line is printed
  // and no name.list is written.
  EXPECT_EQ(RegisterImage(folder.data(), code.data()), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("failed to save " + folder + "feat.bin"), std::string::npos) << out;
  EXPECT_NE(out.find("Add face HV_0-1 error: no usable face"), std::string::npos) << out;
  EXPECT_EQ(out.find("success"), std::string::npos) << out;
  EXPECT_FALSE(exists(folder + "img0.jpg"));
  EXPECT_FALSE(exists(folder + "name.list"));
  EXPECT_EQ(algo_fr_sim_handle_count(), 0);
}

TEST_F(FaceRegister, TwoFacesCountTwiceButAddOneFeature) {
  save_jpeg(face_pair_scene(student, face_photo("man_smile.jpg")), folder + "img0.jpg");
  // The return counts faces (2), while the database gains a single feature.
  EXPECT_EQ(RegisterImage(folder.data(), code.data()), 2);
  FaceDatabase db = load();
  ASSERT_EQ(db.persons.size(), 1u);
  EXPECT_EQ(db.persons[0].features.size(), 1u);
}

// getFiles descends into subfolders and takes image extensions in any case (.JPG, .png), skipping
// names with no dot and .txt files.
TEST_F(FaceRegister, SubFoldersCountUndecodableAndDotlessFilesDoNot) {
  creat_folder((folder + "more/deeper").c_str());
  save_jpeg(face_scene(student), folder + "more/a.JPG");
  cv::imwrite(folder + "more/deeper/b.png", face_scene(student, 0.9));
  std::vector<uchar> jpeg;
  cv::imencode(".jpg", face_scene(student), jpeg);
  const std::string bytes(jpeg.begin(), jpeg.end());
  write_all_text(folder + "nodot", bytes);               // no extension: ignored
  write_all_text(folder + "c.txt", bytes);               // not an image name
  write_all_text(folder + "img0.jpg", "not a picture");  // skipped
  std::vector<std::string> files;
  getFiles(folder, files);
  std::vector<std::string> want = {folder + "img0.jpg", folder + "more/a.JPG",
                                   folder + "more/deeper/b.png"};
  EXPECT_EQ(files, want);
  // The undecodable img0.jpg is listed but contributes no face, so two faces are registered.
  EXPECT_EQ(RegisterImage(folder.data(), code.data()), 2);
  EXPECT_EQ(load().persons.at(0).features.size(), 2u);
  // img0.jpg is removed while more/a.JPG and nodot stay.
  EXPECT_FALSE(exists(folder + "img0.jpg"));  // downloaded samples go
  EXPECT_TRUE(exists(folder + "more/a.JPG"));
  EXPECT_TRUE(exists(folder + "nodot"));

  files.clear();
  testing::internal::CaptureStdout();
  // A missing folder prints "cannot open:" with its path and leaves the list empty.
  getFiles(root("/no/such/folder"), files);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "cannot open: " + root("/no/such/folder") + "\n");
  EXPECT_TRUE(files.empty());
}

TEST_F(FaceRegister, RefusesCodesThatAreNotPlainAndAnEngineThatIsDown) {
  struct {
    const char* code;
    bool ok;
  } codes[] = {{"AB12", true},
               {"a_b-C9", true},
               {"", false},
               {"../etc", false},
               {"a/b", false},
               {"a b", false},
               {"a;rm", false},
               {"a*", false},
               {"ä", false},
               {"x123456789x123456789x123456789x123456789x123456789x123456789xyz", true},
               {"x123456789x123456789x123456789x123456789x123456789x123456789xyzw", false}};
  for (const auto& c : codes) EXPECT_EQ(face_user_code_valid(c.code), c.ok) << c.code;
  EXPECT_FALSE(face_user_code_valid(nullptr));

  save_jpeg(face_scene(student), folder + "img0.jpg");
  std::string bad = "../x";
  // An invalid code returns -1 before touching the samples.
  EXPECT_EQ(RegisterImage(folder.data(), bad.data()), -1);
  EXPECT_TRUE(exists(folder + "img0.jpg"));

  algo_fr_sim_reset();  // library not initialised: no handle
  testing::internal::CaptureStdout();
  // Without an initialised library no handle is created: -1, an error line, and the sample is
  // kept.
  EXPECT_EQ(RegisterImage(folder.data(), code.data()), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("the ALGO_FR_CreateHandle fail"),
            std::string::npos);
  EXPECT_TRUE(exists(folder + "img0.jpg"));
}
