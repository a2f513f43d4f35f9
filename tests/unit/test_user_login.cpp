// User lookup with the per-user cache, avatar and samples, and the recogniser
// hand-over, against the stand-in backend (sim/backend.py) serving real face
// photographs, with the simulated face engine.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "core/folder_function.h"
#include "core/sql_info_device.h"
#include "core/variable_mdvr.h"
#include "identity/face_algo_api.h"
#include "identity/face_process.h"
#include "session/backend_client.h"
#include "session/user_login.h"
#include "sim_backend.h"
#include "test_face_util.h"
#include "test_root.h"

namespace {

class UserLogin : public backend_suite<> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_->ok()) << "sim/backend.py did not start";
    sim_->reset();
    std::snprintf(data_config.seri, sizeof data_config.seri, "QOR2-SIM-000000000001");
    reset_session_exchange();
    face_recog_deinit();
    algo_fr_sim_reset();  // engine down until a test brings it up
    info_fr.fr_recog.status = 0;
    info_fr.fr_platform.status = 0;
    sync_avatar_set_handover_ms(10);
  }
  void TearDown() override {
    face_recog_deinit();
    info_fr.fr_recog.status = 0;
    info_fr.fr_platform.status = 0;
    sync_avatar_set_handover_ms(2000);
  }

  // The face engine of the simulated board, ready as after start-up.
  void engine_up() {
    ASSERT_EQ(face_engine_up(), 0);
    info_fr.fr_platform.status = 3;
  }

  std::string cache(const char* code) { return root("/customer/Desktop/qor/") + code; }
  std::string row(const char* code, const char* name) {
    char buf[600];
    std::string db = cache(code) + "/database.db";
    if (read_database_get_value_by_para(db.c_str(), "common", name, buf, sizeof buf) != 0)
      return "<none>";
    return buf;
  }
  // Paths of the recorded requests, in order.
  std::vector<std::string> request_paths() {
    std::vector<std::string> out;
    cJSON* all = sim_->requests();
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, all) out.push_back(str_of(e, "path"));
    cJSON_Delete(all);
    return out;
  }
  size_t count_log(const std::string& text) {
    std::string log = read_all(root("/var/log_main.txt"));
    size_t n = 0;
    for (size_t p = 0; (p = log.find(text, p)) != std::string::npos; p += text.size()) ++n;
    return n;
  }

  test_root root;
};

}  // namespace

TEST_F(UserLogin, TeacherThenStudentOnlineBuildsCachesAndOnlyTheStudentTakesTheRecogniser) {
  engine_up();
  rfid_info.teacherCode.set("GV001");
  ASSERT_EQ(http_get_user_info(0), 0);
  auto& r = http_info.get_user_info.respone;
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(r.isStudent);
  EXPECT_EQ(r.teacher_user.name.str(), "Nguyễn Văn An");
  // Avatar and cache rows; a teacher's face is never verified: no samples, no features.
  for (const char* f : {"/avatar-GV001.jpg", "/database.db"})
    EXPECT_TRUE(exists(cache("GV001") + f)) << f;
  EXPECT_FALSE(exists(cache("GV001") + "/feat.bin"));
  for (const auto& p : request_paths())
    EXPECT_EQ(p.find("api/Resource/v2024/get_link_image/"), std::string::npos) << p;
  EXPECT_EQ(row("GV001", "name"), "Nguyễn Văn An");
  EXPECT_EQ(row("GV001", "code"), "GV001");
  EXPECT_EQ(row("GV001", "avatarId"), "avatar-GV001");
  EXPECT_EQ(row("GV001", "isStudent"), "0");
  EXPECT_EQ(row("GV001", "courseCode"), "<none>");
  EXPECT_EQ(info_fr.fr_recog.status, 0);
  EXPECT_EQ(count_log("sync recog data for usercode: GV001"), 0u);
  EXPECT_EQ(count_log("face_recog_init"), 0u);

  rfid_info.studentCode.set("HV001");
  ASSERT_EQ(http_get_user_info(1), 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.isStudent);
  EXPECT_EQ(r.student_user.courseCode.str(), "B2-K25-01");
  EXPECT_EQ(row("HV001", "isStudent"), "1");
  EXPECT_EQ(row("HV001", "totalTime"), "1260.000000");
  EXPECT_EQ(row("HV001", "totalDis"), "152000.000000");
  EXPECT_EQ(row("HV001", "totalCourseTime"), "1800.500000");
  EXPECT_EQ(row("HV001", "totalCourseDis"), "810000.250000");
  EXPECT_EQ(row("HV001", "driverLicense"), "B2");
  // Features from the six samples (which registration then removes).
  EXPECT_TRUE(exists(cache("HV001") + "/feat.bin"));
  EXPECT_FALSE(exists(cache("HV001") + "/img0.jpg"));
  EXPECT_EQ(count_log("Add PersonID HV001 success"), 1u);
  std::vector<std::string> samples;
  for (const auto& p : request_paths())
    if (p.rfind("api/Resource/v2024/get_link_image/", 0) == 0) samples.push_back(p);
  EXPECT_EQ(samples.size(), 6u);
  EXPECT_EQ(count_log("face_recog_deinit success"), 0u);
  EXPECT_EQ(count_log("face_recog_init success"), 1u);
  EXPECT_EQ(info_fr.fr_recog.status, 1);

  // The same teacher again: the avatar is kept and the student stays in the recogniser.
  rfid_info.teacherCode.set("GV001");
  ASSERT_EQ(http_get_user_info(0), 0);
  EXPECT_EQ(count_log("Không cần tải lại avartar giáo viên: GV001"), 1u);
  EXPECT_EQ(count_log("face_recog_deinit"), 0u);
  EXPECT_EQ(count_log("face_recog_init success"), 1u);
  EXPECT_EQ(info_fr.fr_recog.status, 1);

  // The same student again: features kept, nothing downloaded, loaded again.
  size_t before = request_paths().size();
  rfid_info.studentCode.set("HV001");
  ASSERT_EQ(http_get_user_info(1), 0);
  EXPECT_EQ(count_log("synchronized recog data for usercode: HV001"), 1u);
  auto paths = request_paths();
  for (size_t i = before; i < paths.size(); ++i)
    EXPECT_EQ(paths[i].find("api/Resource/v2024/get_link_image/"), std::string::npos) << paths[i];
  EXPECT_EQ(count_log("face_recog_init success"), 2u);
}

TEST_F(UserLogin, NoLookupReplacesTheRecogniserWhileASessionIsOpen) {
  engine_up();
  rfid_info.studentCode.set("HV001");
  ASSERT_EQ(http_get_user_info(1), 0);
  ASSERT_EQ(info_fr.fr_recog.status, 1);
  ASSERT_EQ(count_log("face_recog_init success"), 1u);

  http_info.fetch_rider_session.session_created = 1;
  rfid_info.studentCode.set("HV0042");
  ASSERT_EQ(http_get_user_info(1), 0);
  EXPECT_EQ(http_info.get_user_info.respone.status, 1);
  // The other student's features are built, but the recogniser keeps the session's.
  EXPECT_TRUE(exists(cache("HV0042") + "/feat.bin"));
  EXPECT_EQ(count_log("face_recog_deinit"), 0u);
  EXPECT_EQ(count_log("face_recog_init success"), 1u);
  EXPECT_EQ(info_fr.fr_recog.status, 1);
  http_info.fetch_rider_session.session_created = 0;
}

namespace {
int g_ai_snaps = 0;
int count_ai_snap(int, int mode) {
  if (mode == 2) ++g_ai_snaps;
  return 1;
}
}  // namespace

TEST_F(UserLogin, RecogniserIsReleasedOnlyWhenNoStudentIsLeft) {
  engine_up();
  rfid_info.studentCode.set("HV001");
  ASSERT_EQ(http_get_user_info(1), 0);
  ASSERT_EQ(info_fr.fr_recog.status, 1);
  img_common_type[0].mi_mainstream_venc_query_status = 1;
  data_config.feature_info.camera_channel_use = 1;
  struct row {
    const char* student;
    uint8_t session;
    char status_after;
    bool analyses;
  } rows[] = {
      {"HV001", 0, 1, true},  // still logged in
      {"", 1, 1, true},       // logged out, but the session goes on
      {"", 0, 0, false},      // nobody left: released, analysis stops
      {"", 0, 0, false},      // again: nothing more to do
  };
  for (const auto& r : rows) {
    rfid_info.studentCode.set(r.student);
    http_info.fetch_rider_session.session_created = r.session;
    release_recogniser();
    EXPECT_EQ(info_fr.fr_recog.status, r.status_after) << r.student << " " << int(r.session);
    face_recog_thread_state st;
    g_ai_snaps = 0;
    face_recog_pass(st, count_ai_snap);
    EXPECT_EQ(g_ai_snaps, r.analyses ? 1 : 0) << r.student << " " << int(r.session);
  }
  EXPECT_EQ(count_log("face_recog_deinit success"), 1u);
  // A failed load is left for the reboot it leads to.
  info_fr.fr_recog.status = 2;
  release_recogniser();
  EXPECT_EQ(info_fr.fr_recog.status, 2);
  http_info.fetch_rider_session.session_created = 0;
  img_common_type[0].mi_mainstream_venc_query_status = 0;
}

TEST_F(UserLogin, AvatarChangeEmptiesTheFolderAndRebuildsTheFeatures) {
  engine_up();
  rfid_info.studentCode.set("HV001");
  ASSERT_EQ(http_get_user_info(1), 0);
  std::string feat = cache("HV001") + "/feat.bin";
  ASSERT_TRUE(exists(feat));
  write_all_text(cache("HV001") + "/stale.txt", "old");
  struct stat before;
  ASSERT_EQ(stat(feat.c_str(), &before), 0);

  sim_->control("_sim/model", R"({"students": {"HV001": {"id": "s-0001", "name": "Trần Thị Bình",
      "code": "HV001", "avatarId": "avatar-HV001-v2", "authenImages": ["a1", "a2", "a3", "a4", "a5", "a6"]}}})");
  ASSERT_EQ(http_get_user_info(1), 0);
  EXPECT_EQ(http_info.get_user_info.respone.status, 1);
  EXPECT_FALSE(exists(cache("HV001") + "/avatar-HV001.jpg"));
  EXPECT_FALSE(exists(cache("HV001") + "/stale.txt"));
  EXPECT_TRUE(exists(cache("HV001") + "/avatar-HV001-v2.jpg"));
  EXPECT_TRUE(exists(feat));
  EXPECT_EQ(row("HV001", "avatarId"), "avatar-HV001-v2");
  EXPECT_EQ(count_log("sync recog data for usercode: HV001"), 2u);
  std::vector<std::string> samples;
  for (const auto& p : request_paths())
    if (p.rfind("api/Resource/v2024/get_link_image/a", 0) == 0) samples.push_back(p);
  EXPECT_EQ(samples.size(), 6u);
}

TEST_F(UserLogin, SevenIdentifiersUseTheFirstSixAndTooFewAreRefused) {
  engine_up();
  sim_->control("_sim/model", R"({"students": {"HV001": {"id": "s-0001", "name": "Trần Thị Bình",
      "code": "HV001", "avatarId": "avatar-HV001", "authenImages":
      ["img-HV001-1", "img-HV001-2", "img-HV001-3", "img-HV001-4", "img-HV001-5", "img-HV001-6", "img-HV001-7"]}}})");
  rfid_info.studentCode.set("HV001");
  ASSERT_EQ(http_get_user_info(1), 0);
  EXPECT_EQ(http_info.get_user_info.respone.status, 1);
  std::vector<std::string> samples;
  for (const auto& p : request_paths())
    if (p.rfind("api/Resource/v2024/get_link_image/", 0) == 0) samples.push_back(p);
  ASSERT_EQ(samples.size(), 6u);
  EXPECT_EQ(samples.back(), "api/Resource/v2024/get_link_image/img-HV001-6");
  EXPECT_FALSE(exists(cache("HV001") + "/img6.jpg"));

  // Four identifiers (one of five empty): the person is filled in, the login stops.
  sim_->control("_sim/model",
                R"({"students": {"HV002": {"id": "s-2", "name": "Lê Văn C", "code": "HV002",
      "avatarId": "", "authenImages": ["x1", "", "x3", "x4", "x5"]}}})");
  rfid_info.studentCode.set("HV002");
  ASSERT_EQ(http_get_user_info(1), 0);
  EXPECT_EQ(http_info.get_user_info.respone.status, 0);
  EXPECT_EQ(http_info.get_user_info.respone.message.str(), MSG_TOO_FEW_SAMPLES);
  EXPECT_EQ(http_info.get_user_info.respone.student_user.name.str(), "Lê Văn C");
  EXPECT_EQ(row("HV002", "name"), "Lê Văn C");
}

TEST_F(UserLogin, SamplesWithoutFacesStopTheLogin) {
  engine_up();
  // No picture can be downloaded at all.
  sim_->mode(R"({"mode": "html", "path": "api/Resource/v2024/get_link_image"})");
  rfid_info.studentCode.set("HV001");
  ASSERT_EQ(http_get_user_info(1), 0);
  EXPECT_EQ(http_info.get_user_info.respone.status, 0);
  EXPECT_EQ(http_info.get_user_info.respone.message.str(), MSG_NO_FACE_IN_SAMPLES);
  EXPECT_FALSE(exists(cache("HV001") + "/feat.bin"));
}

// The six samples download and show the face, but its features cannot be
// kept (a folder stands where the feature file goes): the login fails.
TEST_F(UserLogin, SamplesWhoseFeaturesCannotBeSavedStopTheLogin) {
  engine_up();
  creat_folder((cache("HV001") + "/feat.bin").c_str());
  // An avatar at least as large as the backend's is kept, so the folder is not emptied.
  write_all_text(cache("HV001") + "/avatar-HV001.jpg", std::string(1 << 20, 'x'));
  rfid_info.studentCode.set("HV001");
  ASSERT_EQ(http_get_user_info(1), 0);
  EXPECT_EQ(count_log("Không cần tải lại avartar học viên: HV001"), 1u);
  std::vector<std::string> samples;
  for (const auto& p : request_paths())
    if (p.rfind("api/Resource/v2024/get_link_image/", 0) == 0) samples.push_back(p);
  EXPECT_EQ(samples.size(), 6u);
  EXPECT_EQ(count_log("Add face HV001 error: no usable face"), 1u);
  EXPECT_EQ(count_log("Add PersonID HV001 success"), 0u);
  EXPECT_EQ(http_info.get_user_info.respone.status, 0);
  EXPECT_EQ(http_info.get_user_info.respone.message.str(), MSG_NO_FACE_IN_SAMPLES);
  EXPECT_NE(info_fr.fr_recog.status, 1);
  EXPECT_EQ(count_log("face_recog_init success"), 0u);
}

TEST_F(UserLogin, OfflineLookupServesCachedStudentWithTotals) {
  engine_up();
  rfid_info.studentCode.set("HV001");
  ASSERT_EQ(http_get_user_info(1), 0);
  reset_session_exchange();
  rfid_info.studentCode.set("HV001");

  sim_->mode(R"({"mode": "down"})");
  ASSERT_EQ(http_get_user_info(1), 0);
  auto& r = http_info.get_user_info.respone;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.message.str(), MSG_STUDENT_LOGIN_OK);
  EXPECT_TRUE(r.isStudent);
  EXPECT_EQ(r.student_user.name.str(), "Trần Thị Bình");
  EXPECT_EQ(r.student_user.avatarId.str(), "avatar-HV001");
  EXPECT_FLOAT_EQ(r.student_user.totalTime, 1260);  // minutes, as cached
  EXPECT_FLOAT_EQ(r.student_user.totalDis, 152000);
  EXPECT_FLOAT_EQ(r.student_user.totalCourseTime, 1800.5f);
  EXPECT_FLOAT_EQ(r.student_user.totalCourseDis, 810000.25f);
  EXPECT_EQ(count_log("synchronized recog data for usercode: HV001"), 1u);
  EXPECT_EQ(info_fr.fr_recog.status, 1);

  // A teacher never seen on this device, offline: no answer at all.
  sim_->mode(R"({"mode": "html"})");
  rfid_info.teacherCode.set("GV001");
  EXPECT_EQ(http_get_user_info(0), -1);
  EXPECT_FALSE(exists(cache("GV001")));
}

TEST_F(UserLogin, AnswerWithoutIsStudentStoresOnlyTheVerdict) {
  sim_->mode(R"({"mode": "status0", "message": "Thẻ không hợp lệ"})");
  rfid_info.studentCode.set("HV001");
  http_info.get_user_info.respone.student_user.name.set("before");
  EXPECT_EQ(http_get_user_info(1), 0);
  EXPECT_EQ(http_info.get_user_info.respone.status, 0);
  EXPECT_EQ(http_info.get_user_info.respone.message.str(), "Thẻ không hợp lệ");
  // Cleared before the lookup: nothing of an earlier person is left.
  EXPECT_EQ(http_info.get_user_info.respone.student_user.name.str(), "");
  EXPECT_FALSE(exists(cache("HV001")));
}

// "{}" or a status that is not a number after a successful login: no login,
// and none of the previous person's values.
TEST_F(UserLogin, AnswerMissingItsMembersIsNoLogin) {
  for (const char* mode : {R"({"mode": "braces"})", R"({"mode": "status_string"})"}) {
    sim_->reset();
    rfid_info.studentCode.set("HV001");
    ASSERT_EQ(http_get_user_info(1), 0);
    ASSERT_EQ(http_info.get_user_info.respone.status, 1);
    ASSERT_EQ(http_info.get_user_info.respone.student_user.name.str(), "Trần Thị Bình");
    sim_->mode(mode);
    EXPECT_EQ(http_get_user_info(1), -1) << mode;
    auto& r = http_info.get_user_info.respone;
    EXPECT_EQ(r.status, 0) << mode;
    EXPECT_EQ(r.message.str(), MSG_STUDENT_LOOKUP_ERROR) << mode;
    EXPECT_EQ(r.student_user.name.str(), "") << mode;
    EXPECT_EQ(r.student_user.authenImages[0].str(), "") << mode;
  }
}

// Sample identifiers that are not text, or not usable as a name, are missing:
// the previous person's identifier in that place never goes through.
TEST_F(UserLogin, SampleIdentifiersWithBadValuesAreMissing) {
  rfid_info.studentCode.set("HV001");
  ASSERT_EQ(http_get_user_info(1), 0);
  ASSERT_FALSE(http_info.get_user_info.respone.student_user.authenImages[1].empty());
  const std::string previous = http_info.get_user_info.respone.student_user.authenImages[1].str();
  sim_->reset();
  sim_->control("_sim/model",
                R"({"students": {"HV002": {"id": "s-2", "name": "Lê Văn C", "code": "HV002",
      "avatarId": "../avatar", "authenImages": ["x1", 7, "x3", "../x4", null, "x6"]}}})");
  rfid_info.studentCode.set("HV002");
  ASSERT_EQ(http_get_user_info(1), 0);
  auto& u = http_info.get_user_info.respone.student_user;
  const char* want[] = {"x1", "", "x3", "", "", "x6"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(u.authenImages[i].str(), want[i]) << i;
  EXPECT_EQ(u.avatarId.str(), "");
  // Three usable identifiers are too few: the login stops there.
  EXPECT_EQ(http_info.get_user_info.respone.status, 0);
  EXPECT_EQ(http_info.get_user_info.respone.message.str(), MSG_TOO_FEW_SAMPLES);
  for (const auto& p : request_paths()) {
    EXPECT_EQ(p.find(previous), std::string::npos) << p;
    EXPECT_EQ(p.find(".."), std::string::npos) << p;
  }
  EXPECT_GE(count_log("Mã định danh không hợp lệ từ máy chủ: authenImages"), 2u);
}

namespace {

// Entry names of a folder, sorted (none when it cannot be read).
std::set<std::string> entries(const std::string& path) {
  std::set<std::string> out;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

}  // namespace

// The person's code, avatar and sample identifiers the backend answers with
// name folders, files and URLs here. A value that cannot (a path, a separator,
// empty, overlong, a number, a line break) is missing: it reaches no request
// and no path, and a code that is missing is no login.
TEST_F(UserLogin, BackendIdentifiersWithBadValuesNeverReachAPathOrARequest) {
  const std::string bad[] = {R"("../x")", R"("a/b")", R"("")", "\"" + std::string(200, 'a') + "\"",
                             "7",         R"("x\ny")"};
  const char* fields[] = {"code", "avatarId", "authenImages"};
  const std::string good_ids[] = {"av-HV050", "s1", "s2", "s3", "s4", "s5", "s6"};
  const std::string qor = root("/customer/Desktop/qor");
  for (const std::string& v : bad) {
    for (const std::string field : fields) {
      SCOPED_TRACE(field + " = " + v);
      sim_->reset();
      reset_session_exchange();
      remove_path(qor.c_str());
      const std::string code = field == "code" ? v : R"("HV050")";
      const std::string avatar = field == "avatarId" ? v : R"("av-HV050")";
      const std::string first = field == "authenImages" ? v : R"("s1")";
      sim_->control("_sim/model", R"({"students": {"HV050": {"id": "s-50", "name": "Phạm Văn D",
          "code": )" + code + R"(, "avatarId": )" +
                                      avatar + R"(,
          "authenImages": [)" + first +
                                      R"(, "s2", "s3", "s4", "s5", "s6"]}}})");
      rfid_info.studentCode.set("HV050");
      const int ret = http_get_user_info(1);
      auto& r = http_info.get_user_info.respone;
      auto& u = r.student_user;
      EXPECT_EQ(rfid_info.studentCode.str(), "HV050");
      if (field == "code") {
        // No code: no login, and nothing of the answer kept as the person.
        EXPECT_EQ(ret, -1);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.message.str(), MSG_STUDENT_LOOKUP_ERROR);
        EXPECT_EQ(u.code.str(), "");
        EXPECT_EQ(u.name.str(), "");
      } else {
        EXPECT_EQ(ret, 0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(u.code.str(), "HV050");
      }
      if (field == "avatarId") {
        EXPECT_EQ(u.avatarId.str(), "");
      }
      if (field == "authenImages") {
        EXPECT_EQ(u.authenImages[0].str(), "");
      }
      // Only the usable identifiers went out, each as itself.
      for (const auto& p : request_paths()) {
        if (p == API_GET_USER_INFO) continue;
        bool known = false;
        for (const std::string& id : good_ids)
          known = known || p == "api/Resource/v2024/get_link_image/" + id ||
                  p == "api/Resource/v2024/get_link_image_resize/" + id;
        EXPECT_TRUE(known) << p;
      }
      // Nothing was made outside the person's own folder.
      auto desktop = entries(root("/customer/Desktop"));
      desktop.erase("qor");
      EXPECT_TRUE(desktop.empty());
      const auto folders = entries(qor);
      EXPECT_TRUE(folders.empty() || folders == std::set<std::string>{"HV050"});
      for (const std::string& f : entries(qor + "/HV050"))
        EXPECT_TRUE(f == "database.db" || f == "av-HV050.jpg" || f.rfind("img", 0) == 0) << f;
    }
  }
}

TEST_F(UserLogin, CodesThatCannotNameAFolderAreRefusedBeforeAnyRequest) {
  struct {
    int mode;
    const char* code;
    const char* message;
  } cases[] = {
      {0, "", MSG_TEACHER_LOOKUP_ERROR},
      {0, "../GV001", MSG_TEACHER_LOOKUP_ERROR},
      {1, "HV 001", MSG_STUDENT_LOOKUP_ERROR},
      {1, "..", MSG_STUDENT_LOOKUP_ERROR},
  };
  creat_folder(root("/customer/Desktop/qor").c_str());
  write_all_text(root("/customer/Desktop/qor/keep.txt"), "x");
  for (const auto& c : cases) {
    (c.mode == 0 ? rfid_info.teacherCode : rfid_info.studentCode).set(c.code);
    EXPECT_EQ(http_get_user_info(c.mode), -1) << c.code;
    EXPECT_EQ(http_info.get_user_info.respone.status, 0);
    EXPECT_EQ(http_info.get_user_info.respone.message.str(), c.message);
  }
  EXPECT_TRUE(request_paths().empty());
  EXPECT_TRUE(exists(root("/customer/Desktop/qor/keep.txt")));
  EXPECT_EQ(sync_avatar("", nullptr, 0), -1);
}

TEST_F(UserLogin, RecogniserThatFailedToLoadIsNotRetried) {
  // Platform not ready: no registration; the loading fails once and stays failed.
  rfid_info.studentCode.set("HV001");
  ASSERT_EQ(http_get_user_info(1), 0);
  EXPECT_EQ(info_fr.fr_recog.status, 2);
  EXPECT_EQ(count_log("face_recog_init error"), 1u);
  EXPECT_EQ(sync_avatar("HV001", nullptr, 0), 0);
  EXPECT_EQ(count_log("face_recog_init error"), 1u);
  EXPECT_EQ(info_fr.fr_recog.status, 2);
}
