// Firmware update of both boards against the sim peers: sim/ftp_server.py
// (pyftpdlib) and sim/display_unit_peer.py, each started on free loopback ports.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api_test_util.h"
#include "core/device_para.h"
#include "core/file_function.h"
#include "core/folder_function.h"
#include "core/settings.h"
#include "core/sql_info_device.h"
#include "core/variable_http.h"
#include "core/variable_mdvr.h"
#include "maintenance/firmware_transfer.h"
#include "maintenance/update_code.h"
#include "qor_clock_sim.h"
#include "sim_backend.h"
#include "test_root.h"
#include "test_paths.h"

namespace {

// Given only to the sim FTP server and the settings file; TearDown checks that it never appears in
// the event log.
constexpr const char* kPassword = "Fw-s3cret!pw";
// The program each test's device starts out running; SetUp writes it and its rows fresh every
// time.
constexpr const char* kOld = "/QOR_SSR104";

// Polls every 20 ms until the deadline, then checks once more, so a condition that turns true
// right at the deadline still counts.
bool wait_for(const std::function<bool()>& pred, int ms = 30000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// A python peer of sim/ started with its arguments; it writes its port(s) to
// a file once listening. Stopped by pid.
class sim_peer {
 public:
  // Runs python3 on the named script from the source tree's sim folder, adds --port-file, and
  // waits up to 30 s for the file the peer writes once it listens.
  sim_peer(const char* script, const std::string& dir, std::vector<std::string> args)
      : port_file_(dir + "/" + script + ".port") {
    // A port file left by an earlier run is removed first, so stale ports are never read.
    unlink(port_file_.c_str());
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(qor_test_source_dir()) + "/sim/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--port-file");
    argv.push_back(port_file_);
    std::vector<char*> cargv;
    // cargv points into argv's strings, which outlive the posix_spawn call.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // If the spawn fails, pid_ is set to -1, no wait happens, and ok() reports false.
    if (posix_spawn(&pid_, cargv[0], nullptr, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    if (pid_ > 0)
      wait_for([&] {
        std::ifstream f(port_file_);
        // The first port must read as a positive number. The comma expression makes the second
        // read optional: a peer with one port leaves ports_[1] at 0.
        return static_cast<bool>(f >> ports_[0]) && ports_[0] > 0 && (f >> ports_[1], true);
      });
  }
  // SIGTERM and then waitpid, so the peer is reaped before the next one starts.
  ~sim_peer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  bool ok() const { return pid_ > 0 && ports_[0] > 0; }
  int port(int i = 0) const { return ports_[i]; }

 private:
  std::string port_file_;
  pid_t pid_ = -1;
  int ports_[2] = {0, 0};
};

// Binds port 0 on loopback, reads the port the kernel picked and closes the socket, giving a port
// with no listener for the server-down test.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// EVP_Digest with SHA-256 gives 32 bytes, written as 64 lowercase hex characters, the form the
// tests write to .hash files and compare with logs.
std::string sha256_hex(const std::string& data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  char hex[65];
  // Each snprintf writes two hex digits and a NUL; the last NUL lands at hex[64] and ends the
  // string.
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
  return hex;
}

// A folder that cannot be opened gives false, so a check that a folder is empty also requires that
// it exists.
bool empty_folder(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return false;
  int n = 0;
  while (dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  closedir(d);
  return n == 0;
}

// The next search starts at p+1, so overlapping matches count too.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The body is host, port 21 as two big-endian bytes, type, user, password and path, each text with
// a one-byte length before it. The 13-byte head puts the host length at index 13 and the first
// host byte at index 14.
std::vector<uint8_t> admin_frame(const std::string& host, uint8_t type, const std::string& user,
                                 const std::string& password, const std::string& path) {
  std::vector<uint8_t> body;
  auto text = [&](const std::string& s) {
    body.push_back(static_cast<uint8_t>(s.size()));
    body.insert(body.end(), s.begin(), s.end());
  };
  text(host);
  body.push_back(0x00);
  body.push_back(0x15);  // port 21
  body.push_back(type);
  text(user);
  text(password);
  text(path);
  // Frame start: flag, id 0x9999, body properties, terminal number, serial.
  std::vector<uint8_t> f = {0x7e,
                            0x99,
                            0x99,
                            static_cast<uint8_t>((body.size() >> 8) & 0x03),
                            static_cast<uint8_t>(body.size() & 0xff),
                            0x00,
                            0x00,
                            0x73,
                            0x02,
                            0x19,
                            0x84,
                            0x00,
                            0x01};
  for (uint8_t b : body) f.push_back(b);
  f.push_back(0x00);  // check code
  f.push_back(0x7e);
  return f;
}

class FirmwareUpdate : public ::testing::Test {
 protected:
  // One set of peers serves the whole suite: the FTP server on a temp folder with login, the
  // display unit peer with its two ports, and the backend. Each records what it saw, and tests
  // compare those records.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qor-fwpeers-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl, and dir_ copies the result before tmpl goes out of
    // scope.
    dir_ = mkdtemp(tmpl);
    ftp_dir_ = dir_ + "/ftp";
    ftp_ = new sim_peer("ftp_server.py", dir_,
                        {"--dir", ftp_dir_, "--port", "0", "--populate", "--quiet", "--user", "sm6",
                         "--password", kPassword, "--record", dir_ + "/ftp.jsonl"});
    display_ = new sim_peer("display_unit_peer.py", dir_,
                            {"--transfer-port", "0", "--command-port", "0", "--record",
                             dir_ + "/display.jsonl", "--store", dir_ + "/display-store"});
    backend_ = new sim_backend(dir_);
  }
  // Deleting a peer sends SIGTERM and reaps it; the temp folder with the records and stores goes
  // last.
  static void TearDownTestSuite() {
    delete ftp_;
    delete display_;
    delete backend_;
    remove_path(dir_.c_str());
  }

  // Every test starts with all peers up, settings pointing at them, rows saying the device runs
  // kOld with no replaced program, data_config matching, and the old script on disk.
  void SetUp() override {
    ASSERT_TRUE(ftp_->ok()) << "sim/ftp_server.py did not start";
    ASSERT_TRUE(display_->ok()) << "sim/display_unit_peer.py did not start";
    ASSERT_TRUE(backend_->ok()) << "sim/backend.py did not start";
    use_settings(ftp_->port(), "");
    // The device runs /QOR_SSR104.
    std::string db = root_(DB_INFO_DEVICE);
    creat_sql_database(db.c_str(), "info_device");
    save_sql_database_row(db.c_str(), "info_device", "firm_cam", kOld);
    save_sql_database_row(db.c_str(), "info_device", "old_firm_cam", "");
    std::snprintf(data_config.firm_cam, sizeof data_config.firm_cam, "%s", kOld);
    data_config.old_firm_cam[0] = '\0';
    write_all_text(root_(std::string(QOR_APP_DIR) + kOld), "#!/bin/sh\necho old\n");
    clear_flags();
  }
  // The manual clock goes off first so a stalled update can finish before the wait. The password
  // check covers everything the test logged. The defaults ini keeps this suite's settings from
  // leaking into other suites.
  void TearDown() override {
    qor_clock_sim_manual(false);
    wait_for([] { return !firmware_update_running(); });
    firmware_transfer_set_window_ms(10000);
    EXPECT_EQ(read_all(root_("/var/log_main.txt")).find(kPassword), std::string::npos)
        << "the password reached the event log";
    std::memset(data_config.firm_cam, 0, sizeof data_config.firm_cam);
    std::memset(data_config.old_firm_cam, 0, sizeof data_config.old_firm_cam);
    clear_flags();
    std::string ini = root_("/defaults.ini");
    write_all_text(ini, "; defaults\n");
    settings_load(ini.c_str());
  }

  // FTP server, user, password and port, plus the display address and both peer ports. extra is
  // appended for sections such as [firmware].
  void use_settings(int ftp_port, const std::string& extra) {
    std::string ini = root_(SETTINGS_FILE);
    write_all_text(ini, "[backend]\nbase_url = " + backend_->url() +
                            "\n[ftp]\nserver = 127.0.0.1\nuser = sm6\npassword = " + kPassword +
                            "\nport = " + std::to_string(ftp_port) +
                            "\n[display]\naddress = 127.0.0.1\ntransfer_port = " +
                            std::to_string(display_->port(0)) +
                            "\ncommand_port = " + std::to_string(display_->port(1)) + "\n" + extra);
    ASSERT_EQ(settings_load(ini.c_str()), 0);
  }

  static void clear_flags() {
    auto& t = http_info.warning_status.type;
    t.update_firmware_request = 0;
    t.update_firmware_success = 0;
    t.update_firmware_error = 0;
  }

  std::string row(const char* name) {
    char out[128] = "";
    read_database_get_value_by_para(root_(DB_INFO_DEVICE).c_str(), "info_device", name, out,
                                    sizeof out);
    return out;
  }
  std::string log() { return read_all(root_("/var/log_main.txt")); }
  static std::string ftp_record() { return read_all(dir_ + "/ftp.jsonl"); }
  static std::string display_record() { return read_all(dir_ + "/display.jsonl"); }
  static std::string served(const std::string& name) { return read_all(ftp_dir_ + "/" + name); }

  // Nothing of the given name under the application folder, the old program
  // untouched, the rows as provisioned.
  void expect_old_program_kept(const std::string& name, const std::string& what) {
    EXPECT_FALSE(exists(root_(std::string(QOR_APP_DIR) + name))) << what;
    EXPECT_FALSE(exists(root_(std::string(QOR_APP_DIR) + "/.firmware.part"))) << what;
    EXPECT_EQ(read_all(root_(std::string(QOR_APP_DIR) + kOld)), "#!/bin/sh\necho old\n") << what;
    EXPECT_EQ(row("firm_cam"), kOld) << what;
    EXPECT_EQ(row("old_firm_cam"), "") << what;
  }

  test_root root_;
  static std::string dir_;
  static std::string ftp_dir_;
  static sim_peer* ftp_;
  static sim_peer* display_;
  static sim_backend* backend_;
};

std::string FirmwareUpdate::dir_;
std::string FirmwareUpdate::ftp_dir_;
sim_peer* FirmwareUpdate::ftp_ = nullptr;
sim_peer* FirmwareUpdate::display_ = nullptr;
sim_backend* FirmwareUpdate::backend_ = nullptr;

}  // namespace

TEST(FirmwareAdminParse, ReadsEveryField) {
  // Port 21 comes from the two bytes 0x00 0x15 that admin_frame writes.
  auto f = admin_frame("ftp.example.vn", 2, "admin", "p@ss w0rd", "/QOR_SSD45.zip");
  firmware_admin_request r;
  ASSERT_EQ(firmware_admin_parse(f.data(), f.size(), &r), 0);
  EXPECT_STREQ(r.host, "ftp.example.vn");
  EXPECT_EQ(r.port, 21);
  EXPECT_EQ(r.type, 2);
  EXPECT_STREQ(r.user, "admin");
  EXPECT_STREQ(r.password, "p@ss w0rd");
  EXPECT_STREQ(r.path, "/QOR_SSD45.zip");
  // The longest fields fit; the frame may end right after the body.
  auto big = admin_frame(std::string(31, 'h'), 0, std::string(31, 'u'), std::string(31, 'p'),
                         "/QOR_SSR" + std::string(119, '1'));
  ASSERT_EQ(firmware_admin_parse(big.data(), big.size() - 2, &r), 0);
  EXPECT_EQ(std::strlen(r.path), 127u);
}

TEST(FirmwareAdminParse, RefusesFramesThatDoNotHold) {
  auto good = admin_frame("127.0.0.1", 0, "sm6", "pw", "/QOR_SSR105");
  // Body length is the total minus the 13-byte head, the check code and the end flag.
  const size_t body_len = good.size() - 15;
  struct {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> spoil;
  } cases[] = {
      {"shorter than the frame start", [](auto& f) { f.resize(12); }},
      {"another message", [](auto& f) { f[2] = 0x98; }},
      {"subpackaged", [](auto& f) { f[3] |= 0x20; }},
      {"body longer than the frame", [](auto& f) { f.resize(20); }},
      {"body length cuts the path", [&](auto& f) { f[4] = static_cast<uint8_t>(body_len - 1); }},
      {"host length beyond the body", [](auto& f) { f[13] = 200; }},
      {"empty host", [](auto& f) { f[13] = 0; }},
      {"host of 32 bytes",
       [](auto& f) { f = admin_frame(std::string(32, 'h'), 0, "sm6", "pw", "/QOR_SSR105"); }},
      {"user of 32 bytes",
       [](auto& f) { f = admin_frame("h", 0, std::string(32, 'u'), "pw", "/QOR_SSR105"); }},
      {"password of 32 bytes",
       [](auto& f) { f = admin_frame("h", 0, "sm6", std::string(32, 'p'), "/QOR_SSR105"); }},
      {"path of 128 bytes",
       [](auto& f) { f = admin_frame("h", 0, "sm6", "pw", "/QOR_SSR" + std::string(120, '1')); }},
      {"empty path", [](auto& f) { f = admin_frame("h", 0, "sm6", "pw", ""); }},
      {"NUL inside the host", [](auto& f) { f[15] = 0; }},
      {"path length past the end", [](auto& f) { f[f.size() - 14] = 0xff; }},
  };
  // Each case spoils a copy of the good frame. At index 15, f[15] is the second host byte, and
  // f.size()-14 is the path's length byte, which sits 11 path bytes plus check and flag from the
  // end.
  for (const auto& c : cases) {
    auto f = good;
    c.spoil(f);
    firmware_admin_request r;
    // Filling r with 0x55 shows that a refused parse clears host and password instead of leaving
    // earlier bytes in them.
    std::memset(&r, 0x55, sizeof r);
    EXPECT_EQ(firmware_admin_parse(f.data(), f.size(), &r), -1) << c.name;
    EXPECT_EQ(r.host[0], 0) << c.name;
    EXPECT_EQ(r.password[0], 0) << c.name;
  }
  // A null frame with a non-zero length and a null output must also give -1.
  EXPECT_EQ(firmware_admin_parse(nullptr, 40, nullptr), -1);
}

// Every case is refused before the server is touched: the FTP record is unchanged, the expected
// text is new in the log, nothing lands in the application folder and the root's /tmp stays empty.
// Type 0 takes camera names and type 1 display .zip names.
TEST_F(FirmwareUpdate, HostileRequestsAreRefusedWithNothingFetchedOrWritten) {
  struct {
    const char* name;
    std::function<int()> run;
    const char* log;
  } cases[] = {
      {"climbing name", [] { return firmware_update_by_user("/QOR_SSR1/../../etc/x", 0); },
       "not acceptable"},
      {"dots in the name", [] { return firmware_update_by_user("/QOR_SSR1..2", 0); },
       "not acceptable"},
      {"command in the name", [] { return firmware_update_by_user("/QOR_SSR105;reboot", 0); },
       "not acceptable"},
      {"option in the name", [] { return firmware_update_by_user("/QOR_SSR105 -o /x", 0); },
       "not acceptable"},
      {"line end in the name", [] { return firmware_update_by_user("/QOR_SSR105\r\nDELE x", 0); },
       "not acceptable"},
      {"marker only", [] { return firmware_update_by_user("/QOR_SSR", 0); }, "not acceptable"},
      {"too long",
       [] { return firmware_update_by_user(("/QOR_SSR" + std::string(60, '1')).c_str(), 0); },
       "not acceptable"},
      {"empty name (no check before)", [] { return firmware_update_by_user("", 0); }, "NOT MATCH"},
      {"display name as camera", [] { return firmware_update_by_user("/QOR_SSD45.zip", 0); },
       "NOT MATCH"},
      {"camera name as display", [] { return firmware_update_by_user("/QOR_SSR105", 1); },
       "NOT MATCH"},
      {"display name without .zip", [] { return firmware_update_by_user("/QOR_SSD45", 1); },
       "not acceptable"},
      {"unknown type", [] { return firmware_update_by_user("/QOR_SSR105", 7); }, "NOT MATCH"},
      {"admin type 2 with a camera name",
       [] {
         auto f = admin_frame("127.0.0.1", 2, "sm6", kPassword, "/QOR_SSR105");
         return firmware_update_by_admin(f.data(), static_cast<uint32_t>(f.size()));
       },
       "Firmware type and Firmware name NOT MATCH"},
      {"admin type 1",
       [] {
         auto f = admin_frame("127.0.0.1", 1, "sm6", kPassword, "/QOR_SSD45.zip");
         return firmware_update_by_admin(f.data(), static_cast<uint32_t>(f.size()));
       },
       "NOT MATCH"},
      {"admin host with a command",
       [] {
         auto f = admin_frame("127.0.0.1;reboot", 0, "sm6", kPassword, "/QOR_SSR105");
         return firmware_update_by_admin(f.data(), static_cast<uint32_t>(f.size()));
       },
       "not acceptable"},
      {"admin host as an option",
       [] {
         auto f = admin_frame("-oProxyCommand=x", 0, "sm6", kPassword, "/QOR_SSR105");
         return firmware_update_by_admin(f.data(), static_cast<uint32_t>(f.size()));
       },
       "not acceptable"},
      {"admin host with a path",
       [] {
         auto f = admin_frame("127.0.0.1/x@y", 0, "sm6", kPassword, "/QOR_SSR105");
         return firmware_update_by_admin(f.data(), static_cast<uint32_t>(f.size()));
       },
       "not acceptable"},
      {"admin password with a command line",
       [] {
         auto f = admin_frame("127.0.0.1", 0, "sm6", "x\r\nDELE QOR_SSR105", "/QOR_SSR105");
         return firmware_update_by_admin(f.data(), static_cast<uint32_t>(f.size()));
       },
       "not acceptable"},
      {"admin user with a line end",
       [] {
         auto f = admin_frame("127.0.0.1", 0, "sm6\n", kPassword, "/QOR_SSR105");
         return firmware_update_by_admin(f.data(), static_cast<uint32_t>(f.size()));
       },
       "not acceptable"},
      {"admin path climbing",
       [] {
         auto f = admin_frame("127.0.0.1", 0, "sm6", kPassword, "/QOR_SSR/../../bin/sh");
         return firmware_update_by_admin(f.data(), static_cast<uint32_t>(f.size()));
       },
       "not acceptable"},
      {"admin frame cut short",
       [] {
         auto f = admin_frame("127.0.0.1", 0, "sm6", kPassword, "/QOR_SSR105");
         return firmware_update_by_admin(f.data(), 30);
       },
       "not acceptable"},
  };
  for (const auto& c : cases) {
    // Snapshots before each case mean only the new log text is searched, and server contact shows
    // up as a changed record.
    std::string before = ftp_record();
    size_t log_before = log().size();
    EXPECT_EQ(c.run(), -1) << c.name;
    EXPECT_EQ(ftp_record(), before) << c.name << ": the server was contacted";
    EXPECT_NE(log().substr(log_before).find(c.log), std::string::npos) << c.name;
    expect_old_program_kept("/QOR_SSR105", c.name);
    EXPECT_TRUE(empty_folder(root_("/tmp"))) << c.name;
  }
  // No refusal raised the update-request flag.
  EXPECT_EQ(http_info.warning_status.type.update_firmware_request, 0);
}

TEST_F(FirmwareUpdate, GoodCameraUpdateEndToEndThenOldProgramRemovedAtNextStart) {
  // The start returns 0 and raises the request flag at once; the download runs in the background
  // until firmware_update_running turns false.
  ASSERT_EQ(firmware_update_start_user("/QOR_SSR105", FIRMWARE_TYPE_CAMERA), 0);
  EXPECT_EQ(http_info.warning_status.type.update_firmware_request, 1);
  ASSERT_TRUE(wait_for([] { return !firmware_update_running(); }));
  EXPECT_EQ(http_info.warning_status.type.update_firmware_success, 1);
  EXPECT_EQ(http_info.warning_status.type.update_firmware_error, 0);

  const std::string program = root_(std::string(QOR_APP_DIR) + "/QOR_SSR105");
  // served reads the file from the FTP peer's folder, so the program installed must match it byte
  // for byte.
  const std::string digest = sha256_hex(served("QOR_SSR105"));
  EXPECT_EQ(read_all(program), served("QOR_SSR105"));
  struct stat st {};
  ASSERT_EQ(stat(program.c_str(), &st), 0);
  // Only the permission bits are compared, and the program must be 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(exists(root_(std::string(QOR_APP_DIR) + "/.firmware.part")));
  EXPECT_EQ(read_all(root_(std::string(QOR_APP_DIR) + "/sha256.hash")), digest);
  EXPECT_EQ(row("firm_cam"), "/QOR_SSR105");
  // old_firm_cam records the replaced program so the next start can remove it.
  EXPECT_EQ(row("old_firm_cam"), kOld);
  // The running program stays until the restart; data_config too.
  EXPECT_TRUE(exists(root_(std::string(QOR_APP_DIR) + kOld)));
  EXPECT_STREQ(data_config.firm_cam, kOld);
  std::string l = log();
  EXPECT_NE(l.find("Tải phiên bản RER mới thành công: hash_device/hash_server: " + digest + "/" +
                   digest + "\n"),
            std::string::npos);
  // The logged download command shows the user with the password masked as ***, and the speed
  // limits that the stalled-transfer test relies on.
  EXPECT_NE(l.find("Command update firmware RER: curl --speed-limit 5120 --speed-time 10 -u "
                   "sm6:*** ftp://127.0.0.1:" +
                   std::to_string(ftp_->port()) + "/QOR_SSR105 -o /customer/Desktop/QOR_SSR105\n"),
            std::string::npos);

  // The stored row, not only the name in memory, makes the same name a duplicate.
  std::string before = ftp_record();
  // data_config.firm_cam still holds kOld, so only the stored row can mark the same name as a
  // duplicate; the server is not contacted.
  EXPECT_EQ(firmware_update_by_user("/QOR_SSR105", 0), -1);
  EXPECT_NE(log().find("Firmware RER duplicated\n"), std::string::npos);
  EXPECT_EQ(ftp_record(), before);

  // Next start: the recorded program runs, the replaced one is removed.
  testing::internal::CaptureStdout();
  read_device_para();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_STREQ(data_config.firm_cam, "/QOR_SSR105");
  EXPECT_FALSE(exists(root_(std::string(QOR_APP_DIR) + kOld)));
  EXPECT_TRUE(exists(program));
  EXPECT_NE(out.find("Remove old firm /customer/Desktop/QOR_SSR104 success\n"), std::string::npos);
}

// Old-program rows that climb out of the folder or name the current program must remove nothing.
// Each pass rewrites the rows and the current program first.
TEST_F(FirmwareUpdate, OldProgramRowNeverRemovesAnotherFile) {
  std::string db = root_(DB_INFO_DEVICE);
  write_all_text(root_("/customer/Desktop/keep.db"), "x");
  for (const char* old :
       {"/../Desktop/keep.db", "/QOR_SSR105", "/QOR_SSR1/../../Desktop/keep.db"}) {
    update_info_device(db.c_str(), "firm_cam", "/QOR_SSR105");
    update_info_device(db.c_str(), "old_firm_cam", old);
    write_all_text(root_("/customer/Desktop/QOR_SSR105"), "new");
    testing::internal::CaptureStdout();
    read_device_para();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(exists(root_("/customer/Desktop/keep.db"))) << old;
    EXPECT_TRUE(exists(root_("/customer/Desktop/QOR_SSR105"))) << old;
  }
}

TEST_F(FirmwareUpdate, FaultyDownloadsLeaveTheOldProgram) {
  struct {
    const char* name;
    const char* log;
  } cases[] = {
      {"/QOR_SSR106",
       "Tải phiên bản RER mới thất bại: hash_device/hash_server: "},  // digest + "\n"
      {"/QOR_SSR107", "Tải phiên bản RER mới thất bại: hash_device/hash_server: "},  // wrong size
      {"/QOR_SSR108", "Tải phiên bản RER mới thất bại: hash_device/hash_server: "},  // no digest
      {"/QOR_SSR109", "không lấy được kích thước firmware trên server\n"},           // no file
  };
  // The fault of each name is noted beside it in the list. Each update must return -1, log its
  // text and leave the old program as it was.
  for (const auto& c : cases) {
    size_t from = log().size();
    EXPECT_EQ(firmware_update_by_user(c.name, 0), -1) << c.name;
    EXPECT_NE(log().substr(from).find(c.log), std::string::npos) << c.name;
    expect_old_program_kept(c.name, c.name);
  }
  // The digest with a newline is logged without breaking the line.
  EXPECT_EQ(count_of(log(), sha256_hex(served("QOR_SSR106")) + "?\n"), 1u);
}

TEST_F(FirmwareUpdate, ServerDownIsLoggedWithTheCommandMasked) {
  // A port with no listener, so the size query fails.
  int port = free_port();
  use_settings(port, "");
  EXPECT_EQ(firmware_update_by_user("/QOR_SSR105", 0), -1);
  // The size query uses curl --head with a 5 s limit, and its logged form masks the password the
  // same way.
  EXPECT_NE(log().find("Lệnh curl --max-time 5 --head ftp://127.0.0.1:" + std::to_string(port) +
                       "/QOR_SSR105 --user \"sm6:***\" không lấy được kích thước firmware trên "
                       "server\n"),
            std::string::npos);
  expect_old_program_kept("/QOR_SSR105", "server down");
}

TEST_F(FirmwareUpdate, StalledTransferTripsOnTheSteppedClockAndBlocksNoOtherUpdateForever) {
  // A second FTP peer on the same folder, throttled with --rate 1024 so the download crawls.
  sim_peer slow("ftp_server.py", dir_,
                {"--dir", ftp_dir_, "--port", "0", "--quiet", "--user", "sm6", "--password",
                 kPassword, "--rate", "1024"});
  ASSERT_TRUE(slow.ok());
  use_settings(slow.port(), "");
  // With the clock stopped, the stall window runs only when the test advances it.
  qor_clock_sim_manual(true);
  ASSERT_EQ(firmware_update_start_user("/QOR_SSR105", 0), 0);
  const std::string part = root_(std::string(QOR_APP_DIR) + "/.firmware.part");
  // The first bytes in .firmware.part show the download is under way before the concurrent
  // requests.
  ASSERT_TRUE(wait_for([&] { return size_of_file_v2(part.c_str()) > 0; }));

  // One update at a time: both paths are refused meanwhile.
  EXPECT_EQ(firmware_update_start_user("/QOR_SSR105", 0), -1);
  auto f = admin_frame("127.0.0.1", 0, "sm6", kPassword, "/QOR_SSR105");
  EXPECT_EQ(firmware_update_by_admin(f.data(), static_cast<uint32_t>(f.size())), -1);
  EXPECT_EQ(count_of(log(), "Firmware update already running, request refused\n"), 2u);
  EXPECT_TRUE(firmware_update_running());
  // The platform's message meanwhile: refused as busy, with no failure prompt
  // while the first update still downloads.
  EXPECT_EQ(firmware_update_start_admin(f.data(), static_cast<uint32_t>(f.size()), nullptr, nullptr),
            1);
  EXPECT_EQ(http_info.warning_status.type.update_firmware_error, 0);
  EXPECT_EQ(count_of(log(), "Firmware update already running, request refused\n"), 3u);
  auto bad = f;
  bad[13] = 200;  // host length past the frame
  EXPECT_EQ(
      firmware_update_start_admin(bad.data(), static_cast<uint32_t>(bad.size()), nullptr, nullptr),
      -1);

  // Under 5120 bytes a second for 10 s of the clock: aborted.
  qor_clock_sim_advance(10000);
  ASSERT_TRUE(wait_for([] { return !firmware_update_running(); }, 15000));
  EXPECT_EQ(http_info.warning_status.type.update_firmware_error, 1);
  EXPECT_EQ(http_info.warning_status.type.update_firmware_success, 0);
  expect_old_program_kept("/QOR_SSR105", "stalled");
  // The program never arrived: no digest is fetched, and none is said to be.
  EXPECT_EQ(count_of(log(), "Command download firmware RER hash"), 0u);
}

TEST_F(FirmwareUpdate, PublisherSignatureWhenAKeyIsConfigured) {
  // The publisher's key pair; the public half goes into the settings.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  const std::string pem = root_("/customer/Desktop/publisher.pem");
  FILE* pf = std::fopen(pem.c_str(), "w");
  ASSERT_NE(pf, nullptr);
  PEM_write_PUBKEY(pf, key);
  std::fclose(pf);
  // The first EVP_DigestSign call gives the largest size and the second writes the signature;
  // resize keeps only the bytes written.
  auto sign = [&](const std::string& data) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                   data.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    return sig;
  };
  // Three programs with good digests: signed, signed over other bytes, unsigned.
  for (const char* n : {"QOR_SSR201", "QOR_SSR202", "QOR_SSR203"}) {
    std::string data = std::string("#!/bin/sh\necho ") + n + "\n";
    write_all_text(ftp_dir_ + "/" + n, data);
    write_all_text(ftp_dir_ + "/" + n + ".hash", sha256_hex(data));
  }
  write_all_text(ftp_dir_ + "/QOR_SSR201.sig", sign(served("QOR_SSR201")));
  write_all_text(ftp_dir_ + "/QOR_SSR202.sig", sign("something else"));
  EVP_PKEY_free(key);
  use_settings(ftp_->port(), "[firmware]\npublic_key = /customer/Desktop/publisher.pem\n");

  // A signature over other bytes and a missing signature are both logged as not valid and leave
  // the old program; only QOR_SSR201 installs.
  EXPECT_EQ(firmware_update_by_user("/QOR_SSR202", 0), -1);
  expect_old_program_kept("/QOR_SSR202", "bad signature");
  EXPECT_EQ(firmware_update_by_user("/QOR_SSR203", 0), -1);
  expect_old_program_kept("/QOR_SSR203", "no signature");
  EXPECT_EQ(count_of(log(), "signature not valid\n"), 2u);
  EXPECT_EQ(firmware_update_by_user("/QOR_SSR201", 0), 0);
  EXPECT_EQ(row("firm_cam"), "/QOR_SSR201");
}

TEST_F(FirmwareUpdate, DisplayUnitPackagePushedThenUnpackCommand) {
  // Posts JSON to the display peer's command port to choose how it answers the next push and the
  // next command.
  auto set_mode = [&](const std::string& json) {
    char out[256];
    http_post_json("http://127.0.0.1:" + std::to_string(display_->port(1)) + "/_sim/mode", json, 5,
                   out, sizeof out, nullptr);
  };
  const std::string pkg = served("QOR_SSD45.zip");
  // The exact command text the device must post to the display unit after a pushed package.
  const std::string command =
      "{\"cmd\": \"mkdir -p /customer/frontend ; unzip -o /customer/frontend.zip -d "
      "/customer/frontend ; rm /customer/frontend.zip ; cp -rf /customer/frontend/lib/* "
      "/customer/lib ; cp -rf /customer/frontend/ui/* /customer/res/ui ; rm -rf "
      "/customer/frontend ; reboot\"}";
  struct {
    const char* name;
    const char* push;
    const char* cmd;
    int result;
    bool command_sent;
  } cases[] = {
      {"accepted", "ok", "ok", 0, true},
      {"unit reboots before answering the command", "ok", "drop", 0, true},
      {"push refused", "refuse", "ok", -1, false},
      {"connection dropped during the push", "drop", "ok", -1, false},
  };
  // Every case attempts the push, so the record always shows the transfer to
  // /customer/frontend.zip with name, size and SHA-256. The command follows only when the push
  // succeeds, and a dropped command answer still counts as success.
  for (const auto& c : cases) {
    set_mode(std::string("{\"push\": \"") + c.push + "\", \"command\": \"" + c.cmd + "\"}");
    std::string before = display_record();
    EXPECT_EQ(firmware_update_by_user("/QOR_SSD45.zip", FIRMWARE_TYPE_DISPLAY), c.result) << c.name;
    std::string rec = display_record().substr(before.size());
    EXPECT_NE(rec.find("\"service\": \"transfer\", \"path\": \"/customer/frontend.zip\""),
              std::string::npos)
        << c.name;
    EXPECT_NE(rec.find("{\"name\": \"file\", \"filename\": \"QOR_SSD45.zip\", \"size\": " +
                       std::to_string(pkg.size()) + ", \"sha256\": \"" + sha256_hex(pkg) + "\"}"),
              std::string::npos)
        << c.name;
    // The record holds the body as a JSON string, so the command is quoted with cJSON before
    // searching for it.
    cJSON* body_str = cJSON_CreateString(command.c_str());
    char* quoted = cJSON_PrintUnformatted(body_str);
    EXPECT_EQ(rec.find(std::string("\"body\": ") + quoted) != std::string::npos, c.command_sent)
        << c.name;
    cJSON_free(quoted);
    cJSON_Delete(body_str);
    // No local copy of the package is left in the root's /tmp, in any case.
    EXPECT_FALSE(exists(root_("/tmp/QOR_SSD45.zip"))) << c.name;
  }
  // The mode is reset to ok so later tests find an accepting peer; the store holds the package
  // from the accepted cases.
  set_mode("{\"push\": \"ok\", \"command\": \"ok\"}");
  EXPECT_EQ(read_all(dir_ + "/display-store/frontend.zip"), pkg);
  EXPECT_NE(log().find("Lệnh POST firmware sang DOD: exit code: 0 - response: "),
            std::string::npos);
  // The dropped command answer is logged with exit code 52 and an empty response on one line.
  EXPECT_NE(log().find("Chuỗi các lệnh xử lý trên DOD: exit code: 52 - response: \n"),
            std::string::npos);
  // The display unit's package never touches the camera unit's program rows.
  EXPECT_EQ(row("firm_cam"), kOld);
}

TEST_F(FirmwareUpdate, AdminMessageUpdatesTheCameraUnit) {
  // The request is parsed first and passed whole to the start overload that takes a completion
  // callback.
  auto f = admin_frame("127.0.0.1", 0, "sm6", kPassword, "/QOR_SSR105");
  firmware_admin_request req;
  ASSERT_EQ(firmware_admin_parse(f.data(), f.size(), &req), 0);
  // The callback runs on the update's thread, so both fields are atomic; result starts at 99 so a
  // missing write is visible.
  struct done_box {
    std::atomic<int> calls{0};
    std::atomic<int> result{99};
  } box;
  ASSERT_EQ(firmware_update_start_admin(
                req,
                [](int rc, void* arg) {
                  auto* b = static_cast<done_box*>(arg);
                  b->result = rc;
                  ++b->calls;
                },
                &box),
            0);
  // Exactly one call: the test waits for calls to reach 1, then checks the result.
  ASSERT_TRUE(wait_for([&] { return box.calls == 1; }));
  EXPECT_EQ(box.result, 0);
  EXPECT_EQ(http_info.warning_status.type.update_firmware_success, 1);
  EXPECT_EQ(row("firm_cam"), "/QOR_SSR105");
  EXPECT_EQ(read_all(root_("/customer/Desktop/QOR_SSR105")), served("QOR_SSR105"));
  // The admin path fetches the digest once, like the user path.
  EXPECT_EQ(count_of(log(), "Command download firmware RER hash"), 1u);
}

TEST_F(FirmwareUpdate, UpdateActionOfTheDeviceApiAnswersAtOnce) {
  // No check yet: the update is started with no name and fails after the reply.
  EXPECT_EQ(api_get("/api/Device/FirmwareUpdate?RER?Update"),
            api_framed(api_status_message_body(1, "Thực hiện cập nhật phần mềm RER")));
  ASSERT_TRUE(wait_for([] { return !firmware_update_running(); }));
  EXPECT_EQ(http_info.warning_status.type.update_firmware_error, 1);
  clear_flags();

  // After CheckNewVersion finds a new camera version, the same Update installs QOR_SSR105.
  EXPECT_EQ(api_get("/api/Device/FirmwareUpdate?RER?CheckNewVersion"),
            api_framed(api_status_message_body(1, "Có phiên bản RER mới")));
  EXPECT_EQ(api_get("/api/Device/FirmwareUpdate?RER?Update"),
            api_framed(api_status_message_body(1, "Thực hiện cập nhật phần mềm RER")));
  ASSERT_TRUE(wait_for([] { return !firmware_update_running(); }));
  EXPECT_EQ(http_info.warning_status.type.update_firmware_request, 1);
  EXPECT_EQ(http_info.warning_status.type.update_firmware_success, 1);
  EXPECT_EQ(row("firm_cam"), "/QOR_SSR105");
  clear_flags();

  // For the display unit, CheckNewVersion with VersionCode SSD44 finds a newer version and Update
  // then succeeds.
  EXPECT_EQ(api_get("/api/Device/FirmwareUpdate?DOD?CheckNewVersion&VersionCode=SSD44"),
            api_framed(api_status_message_body(1, "Có phiên bản DOD mới")));
  EXPECT_EQ(api_get("/api/Device/FirmwareUpdate?DOD?Update"),
            api_framed(api_status_message_body(1, "Thực hiện cập nhật phần mềm DOD")));
  ASSERT_TRUE(wait_for([] { return !firmware_update_running(); }));
  EXPECT_EQ(http_info.warning_status.type.update_firmware_success, 1);
  // "FirmwareUpdate" alone is no update request.
  EXPECT_EQ(api_get("/api/Device/FirmwareUpdate?DOD?"), api_framed(api_status_message_body(0, "")));
}

// A firmware server name longer than 31 characters is refused before any
// connection is tried (the name resolves to loopback only).
TEST_F(FirmwareUpdate, ServerNameOver31CharactersIsRefused) {
  const std::string ini = root_(SETTINGS_FILE);
  std::string text = read_all(ini);
  // 22 characters plus ".localhost" makes 32, one over the limit. Replacing 18 characters swaps
  // exactly the whole server line's value, since "server = " is 9 characters and the loopback
  // value another 9.
  const std::string host = std::string(22, 'a') + ".localhost";  // 32 characters
  text.replace(text.find("server = 127.0.0.1"), 18, "server = " + host);
  write_all_text(ini, text);
  ASSERT_EQ(settings_load(ini.c_str()), 0);
  const std::string before = ftp_record();
  const size_t log_before = log().size();
  // The refusal comes before any connection, so the FTP record is unchanged.
  EXPECT_EQ(firmware_update_by_user("/QOR_SSR105", 0), -1);
  EXPECT_EQ(ftp_record(), before);
  EXPECT_NE(log().substr(log_before).find("Firmware server or account not acceptable"),
            std::string::npos);
  expect_old_program_kept("/QOR_SSR105", "long server name");
}
