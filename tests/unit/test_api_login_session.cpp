// Login and logout endpoints of the device API and their pictures, against the
// stand-in backend on a fresh root: every reply byte for byte.
#include "api_login_session_fixture.h"

// ---- typed codes -----------------------------------------------------------------

TEST_F(ApiLoginSession, LoginByCodeReplies) {
  // Rows run in order on the same device: each starts from what the one before left.
  struct row {
    const char* path;
    bool in_session;
    std::string body;
  } rows[] = {
      {"api/Login/Teacher/LogInByManualEntry?ID=GV001", false,
       teacher_body(1, "Tìm thấy giáo viên", false, "t-0001", "Nguyễn Văn An",
                    "1980-05-12T00:00:00", "GV001")},
      // An unknown code: the previous teacher's record is not shown again.
      {"api/Login/Teacher/LogInByManualEntry?ID=GV999", false,
       teacher_body(0, "Không tìm thấy người dùng", false)},
      {"api/Login/Teacher/LogInByManualEntry?ID=GV001", false,
       teacher_body(1, "Tìm thấy giáo viên", false, "t-0001", "Nguyễn Văn An",
                    "1980-05-12T00:00:00", "GV001")},
      // A student's code typed as a teacher's.
      {"api/Login/Teacher/LogInByManualEntry?ID=HV0042", false,
       teacher_body(0, "Thông tin thẻ không phải Giáo viên", true)},
      {"api/Login/Teacher/LogInByManualEntry?ID=../GV001", false,
       teacher_body(0, "Lỗi lấy thông tin Giáo viên", true)},
      {"api/Login/Teacher/LogInByManualEntry?ID=", false,
       teacher_body(0, "Lỗi lấy thông tin Giáo viên", true)},
      {"api/Login/Student/LogInByManualEntry?ID=HV001", false,
       student_body(1, "Tìm thấy học viên", true, kHV001Tail)},
      {"api/Login/Student/LogInByManualEntry?ID=GV0001", false,
       student_body(0, "Thông tin thẻ không phải Học viên", false, kEmptyStudentTail)},
      {"api/Login/Student/LogInByManualEntry?ID=HV001", false,
       student_body(1, "Tìm thấy học viên", true, kHV001Tail)},
      // (the student lookup of GV0001 above filled the teacher's record)
      {"api/Login/Teacher/LogInByManualEntry?ID=GV001", true,
       teacher_body(255, MSG_CODE_TEACHER_IN_SESSION, true, "t-0002", "Lê Văn Cường",
                    "1975-02-03T00:00:00", "GV0001")},
      {"api/Login/Student/LogInByManualEntry?ID=HV0042", true,
       student_body(255, MSG_CODE_STUDENT_IN_SESSION, true, kHV001Tail)},
  };
  for (const auto& r : rows) {
    http_info.fetch_rider_session.session_created = r.in_session ? 1 : 0;
    const std::string teacher = rfid_info.teacherCode.str(), student = rfid_info.studentCode.str();
    EXPECT_EQ(dated(get(r.path)), framed(r.body)) << r.path;
    if (r.in_session) {
      // Refused: nothing changes.
      EXPECT_EQ(rfid_info.teacherCode.str(), teacher);
      EXPECT_EQ(rfid_info.studentCode.str(), student);
    }
  }
  http_info.fetch_rider_session.session_created = 0;
  EXPECT_EQ(read_all(root("/customer/Desktop/qor/current_session/studentUserCode.txt")), "HV001");
}

TEST_F(ApiLoginSession, StudentCodeFileOnlyForAStudent) {
  get("api/Login/Student/LogInByManualEntry?ID=GV001");
  EXPECT_FALSE(exists(root("/customer/Desktop/qor/current_session/studentUserCode.txt")));
  get("api/Login/Student/LogInByManualEntry?ID=HV0042");
  EXPECT_EQ(read_all(root("/customer/Desktop/qor/current_session/studentUserCode.txt")), "HV0042");
}

TEST_F(ApiLoginSession, TeacherLoginNeverTakesTheRecogniser) {
  info_fr.fr_platform.status = 3;
  get("api/Login/Teacher/LogInByManualEntry?ID=GV001");
  EXPECT_EQ(info_fr.fr_recog.status, 0);
  EXPECT_FALSE(exists(root("/customer/Desktop/qor/GV001/feat.bin")));
  for (const auto& p : request_paths())
    EXPECT_EQ(p.find("api/Resource/v2024/get_link_image/"), std::string::npos) << p;
}

// ---- cards -----------------------------------------------------------------------

namespace {

// Runs a card login on its own thread with the clock stepped by the test:
// `swipe` is called once the endpoint waits (null: no card at all).
std::string card_login(const char* path, const std::function<void()>& swipe) {
  qor_clock_sim_manual(true);
  std::string reply;
  std::thread api([&] { reply = get(path); });
  if (swipe) {
    EXPECT_TRUE(qor_clock_sim_wait_idle(1));
    swipe();
    qor_clock_sim_advance(1000);
  } else {
    // Fifteen one-second sleeps, then the time-out.
    EXPECT_TRUE(qor_clock_sim_wait_idle(1));
    EXPECT_TRUE(qor_clock_sim_step(14000, 1000, 1));
    qor_clock_sim_advance(1000);
  }
  api.join();
  qor_clock_sim_manual(false);
  return reply;
}

}  // namespace

TEST_F(ApiLoginSession, LoginByCardWaitsForTheSwipe) {
  // The previous teacher is forgotten as soon as the card is asked for.
  get("api/Login/Teacher/LogInByManualEntry?ID=GV001");
  uint8_t flag_while_waiting = 0;
  std::string reply = card_login("api/Login/Teacher/LoginByRfid", [&] {
    flag_while_waiting = rfid_info.teacherLoginByRfid;
    EXPECT_EQ(http_info.get_user_info.respone.teacher_user.name.str(), "");
    rfid_info.teacherCode.set("GV0001");  // as the card reader hands it over
  });
  EXPECT_EQ(flag_while_waiting, 1);
  EXPECT_EQ(rfid_info.teacherLoginByRfid, 0);
  EXPECT_EQ(http_info.warning_status.type.swipe_teacher_card, 1);
  EXPECT_EQ(dated(reply), framed(teacher_body(1, "Tìm thấy giáo viên", false, "t-0002",
                                              "Lê Văn Cường", "1975-02-03T00:00:00", "GV0001")));

  reply = card_login("api/Login/Student/LoginByRfid", [] { rfid_info.studentCode.set("HV001"); });
  EXPECT_EQ(http_info.warning_status.type.swipe_student_card, 1);
  EXPECT_EQ(rfid_info.studentLoginByRfid, 0);
  EXPECT_EQ(dated(reply), framed(student_body(1, "Tìm thấy học viên", true, kHV001Tail)));
  EXPECT_EQ(read_all(root("/customer/Desktop/qor/current_session/studentUserCode.txt")), "HV001");
}

TEST_F(ApiLoginSession, CardLoginRefusals) {
  struct row {
    const char* path;
    const char* card;  // null: no card within 15 s
    std::string body;
  } rows[] = {
      {"api/Login/Teacher/LoginByRfid", nullptr,
       teacher_body(0, "Hết thời gian chờ đăng nhập", false)},
      {"api/Login/Teacher/LoginByRfid", "HV0042",
       teacher_body(0, "Thông tin thẻ không phải Giáo viên", true)},
      {"api/Login/Student/LoginByRfid", "GV001",
       student_body(0, "Thông tin thẻ không phải Học viên", false, kEmptyStudentTail)},
      // The time-out shows isStudent as the previous lookup left it.
      {"api/Login/Student/LoginByRfid", nullptr,
       student_body(0, "Hết thời gian chờ đăng nhập", false, kEmptyStudentTail)},
  };
  for (const auto& r : rows) {
    const bool teacher = std::strstr(r.path, "Teacher") != nullptr;
    std::function<void()> swipe;
    if (r.card != nullptr)
      swipe = [&] { (teacher ? rfid_info.teacherCode : rfid_info.studentCode).set(r.card); };
    EXPECT_EQ(dated(card_login(r.path, swipe)), framed(r.body)) << r.path;
    EXPECT_EQ(rfid_info.teacherLoginByRfid, 0);
    EXPECT_EQ(rfid_info.studentLoginByRfid, 0);
  }
  EXPECT_FALSE(exists(root("/customer/Desktop/qor/current_session/studentUserCode.txt")));
}

TEST_F(ApiLoginSession, StudentCardDuringASessionIsRefused) {
  get("api/Login/Student/LogInByManualEntry?ID=HV001");
  http_info.fetch_rider_session.session_created = 1;
  // Answered at once: no wait, no request to the reader, the code kept.
  EXPECT_EQ(dated(get("api/Login/Student/LoginByRfid")),
            framed(student_body(255, MSG_CARD_STUDENT_IN_SESSION, true, kHV001Tail)));
  EXPECT_EQ(rfid_info.studentCode.str(), "HV001");
  EXPECT_EQ(rfid_info.studentLoginByRfid, 0);
  EXPECT_EQ(http_info.warning_status.type.swipe_student_card, 0);
}

// ---- logouts and login checks ------------------------------------------------------

TEST_F(ApiLoginSession, LogoutsAndLoginChecks) {
  const std::string one = framed("{\n  \"status\": 1\n}\n");
  // Before any answer (backend unreachable): false and an empty message.
  sim_->mode(R"({"mode": "down"})");
  EXPECT_EQ(get("api/Login/Student/CheckLogin"),
            framed("{\n  \"canLogin\": false,\n  \"message\": \"\"\n}\n"));
  sim_->mode(R"({"mode": "ok"})");

  rfid_info.teacherCode.set("GV001");
  time_t before = get_local_unix_time();
  EXPECT_EQ(get("api/Login/Teacher/CheckLogin"),
            framed("{\n  \"canLogin\": true,\n  \"message\": \"Được phép đăng nhập\"\n}\n"));
  EXPECT_GE(http_info.check_login.respone.teacherLoginTime, before);

  sim_->control("_sim/model", R"({"students": {"HV0042": {"code": "HV0042", "canLogin": false}}})");
  rfid_info.studentCode.set("HV0042");
  http_info.check_login.respone.teacherLoginTime = 7;
  EXPECT_EQ(get("api/Login/Student/CheckLogin"),
            framed("{\n  \"canLogin\": false,\n  \"message\": \"Không được phép đăng nhập\"\n}\n"));
  EXPECT_EQ(http_info.check_login.respone.teacherLoginTime, 7);

  EXPECT_EQ(get("api/Logout/Teacher"), one);
  EXPECT_EQ(rfid_info.teacherCode.str(), "");
  EXPECT_EQ(rfid_info.studentCode.str(), "HV0042");
  sync_avatar_set_handover_ms(10);
  info_fr.fr_recog.status = 1;
  EXPECT_EQ(get("api/Logout/Student"), one);
  EXPECT_EQ(rfid_info.studentCode.str(), "");
  // Nobody left to verify: the recogniser goes, and with it the face analysis.
  EXPECT_EQ(info_fr.fr_recog.status, 0);
  sync_avatar_set_handover_ms(2000);
}

// ---- pictures --------------------------------------------------------------------

TEST_F(ApiLoginSession, PictureReplies) {
  const std::string missing = framed(status_message(0, "Không tồn tại ảnh này"));
  const std::string jpeg_head = "HTTP/1.1 200 OK\r\n\r\n";
  auto sent_resized = [&](const std::string& reply) {
    return reply.rfind(jpeg_head, 0) == 0 &&
           reply.substr(jpeg_head.size()) == read_all(root("/tmp/resize.jpg"));
  };
  // Nobody logged in, no snapshot, no session.
  for (const char* p : {"api/Login/Teacher/GetAvatar?width=64&height=48",
                        "api/Login/Student/GetAvatar?width=64&height=48",
                        "api/GetImage/StudentLoginImage?width=64&height=48",
                        "api/GetImage/StudentLogoutImage?width=64&height=48"})
    EXPECT_EQ(get(p), missing) << p;
  EXPECT_EQ(get("api/Login/Teacher/GetAvatar?width=1281&height=48"),
            framed(status_message(0, "Không hỗ trợ độ phân giải 1281x48")));

  get("api/Login/Teacher/LogInByManualEntry?ID=GV001");
  get("api/Login/Student/LogInByManualEntry?ID=HV001");
  ASSERT_TRUE(exists(root("/customer/Desktop/qor/GV001/avatar-GV001.jpg")));
  EXPECT_TRUE(sent_resized(get("api/Login/Teacher/GetAvatar?width=64&height=48")));
  EXPECT_TRUE(sent_resized(get("api/Login/Student/GetAvatar?height=48&width=64")));

  picture();
  EXPECT_TRUE(sent_resized(get("api/GetImage/StudentLoginImage?width=64&height=48")));
  EXPECT_TRUE(sent_resized(get("api/GetImage/StudentLogoutImage?width=64&height=48")));

  // With a session: the session's own login picture, not the snapshot.
  std::string sid = open_session();
  ASSERT_FALSE(sid.empty());
  EXPECT_FALSE(exists(root("/tmp/loginout.jpg")));
  ASSERT_TRUE(exists(session_folder() + "/login.jpg"));
  EXPECT_TRUE(sent_resized(get("api/GetImage/StudentLoginImage?width=64&height=48")));
  EXPECT_EQ(get("api/GetImage/StudentLogoutImage?width=64&height=48"), missing);
  http_info.fetch_rider_session.session_created = 0;
}
