// A fresh root folder per test, laid out like the board's, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/folder_function.h"
#include "qor_root.h"

class test_root {
 public:
  test_root() {
    char tmpl[] = "/tmp/qor-test-XXXXXX";
    path_ = mkdtemp(tmpl);
    for (const char* d : {"/var", "/tmp", "/dev", "/customer/Desktop", "/customer/storage"})
      creat_folder((path_ + d).c_str());
    // Programs the code runs (the sim/bin stand-ins) see the same root.
    setenv("QOR_ROOT", path_.c_str(), 1);
    qor_set_root(path_.c_str());
  }
  ~test_root() {
    unsetenv("QOR_ROOT");
    qor_set_root("");
    remove_path(path_.c_str());
  }
  const std::string& path() const { return path_; }
  std::string operator()(const std::string& fixed) const { return path_ + fixed; }

 private:
  std::string path_;
};

// True when something exists at the path.
bool exists(const std::string& path);

// Rows a query returns from a database opened read-only, each row's columns
// joined with "|" (NULL as "NULL"); empty when the database or query fails.
std::vector<std::string> rows_of(const std::string& db_path, const std::string& sql);

// Whole file as text ("" when missing).
std::string read_all(const std::string& path);
void write_all_text(const std::string& path, const std::string& text);
