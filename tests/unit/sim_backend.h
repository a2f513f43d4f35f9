// Runs sim/backend.py on a free loopback port for the duration of a test suite
// and points the backend base URL of the settings at it.
#pragma once

#include <cjson/cJSON.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/folder_function.h"
#include "core/settings.h"
#include "session/backend_http.h"
#include "test_paths.h"

extern char** environ;

class sim_backend {
 public:
  // Starts the server; `dir` holds its port file, record file and settings file.
  explicit sim_backend(const std::string& dir) : dir_(dir) {
    std::string script = std::string(qor_test_source_dir()) + "/sim/backend.py";
    std::string port_file = dir + "/backend.port";
    record_ = dir + "/backend-requests.jsonl";
    const char* argv[] = {
        "/usr/bin/python3", script.c_str(), "--port",        "0",    "--port-file",
        port_file.c_str(),  "--record",     record_.c_str(), nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
      return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream f(port_file);
      if (f >> port_ && port_ > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    url_ = "http://127.0.0.1:" + std::to_string(port_) + "/";
    std::string ini = dir + "/settings.ini";
    std::ofstream(ini) << "[backend]\nbase_url = " << url_ << "\n";
    settings_load(ini.c_str());
  }

  ~sim_backend() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
    // Back to the built-in settings for whatever runs next.
    std::string ini = dir_ + "/empty.ini";
    std::ofstream(ini) << "; defaults\n";
    settings_load(ini.c_str());
  }

  bool ok() const { return pid_ > 0 && port_ > 0; }
  int port() const { return port_; }
  const std::string& url() const { return url_; }

  // POST of a JSON text to a control path ("_sim/mode", "_sim/model", "_sim/reset").
  std::string control(const char* path, const std::string& body = "{}") const {
    backend_call c;
    c.url = url_ + path;
    c.headers = {"Content-Type: application/json"};
    c.body = body;
    c.max_time_s = 5;
    std::string out(1 << 20, '\0');
    backend_perform(c, out.data(), static_cast<unsigned>(out.size()));
    return out.c_str();
  }

  void mode(const std::string& json) const { control("_sim/mode", json); }
  void reset() const { control("_sim/reset"); }

  // The recorded requests (a JSON array; free with cJSON_Delete).
  cJSON* requests() const {
    backend_call c;
    c.post = false;
    c.url = url_ + "_sim/requests";
    c.max_time_s = 5;
    std::string out(8 << 20, '\0');
    backend_perform(c, out.data(), static_cast<unsigned>(out.size()));
    return cJSON_Parse(out.c_str());
  }

 private:
  std::string dir_;
  std::string record_;
  std::string url_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A test suite sharing one stand-in backend (`sim_`), started once for the
// suite in a folder of its own (`dir_`) and stopped after it. `Base` is the
// suite's own base fixture.
template <typename Base = ::testing::Test>
class backend_suite : public Base {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qor-backend-XXXXXX";
    dir_ = mkdtemp(tmpl);
    sim_ = new sim_backend(dir_);
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
    remove_path(dir_.c_str());
  }

  inline static std::string dir_;
  inline static sim_backend* sim_ = nullptr;
};

// A string member of a JSON object, "" when it is missing or not a string.
inline std::string str_of(const cJSON* o, const char* key) {
  const cJSON* it = cJSON_GetObjectItemCaseSensitive(o, key);
  return cJSON_IsString(it) ? it->valuestring : "";
}
