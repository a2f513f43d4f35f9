// One SQLite connection, closed when it goes out of scope.
//
// Every database of the device (device table, session index, session
// databases) is read and written by several threads at once (the storage
// thread, the re-send, the report), so each connection waits up to 2 s for a
// lock instead of failing at once.
#pragma once

#include <sqlite3.h>

enum class sqlite_mode {
  create,     // read-write, made when missing
  existing,   // read-write, never created
  read_only,  // never created
};

struct sqlite_conn {
  sqlite3* db = nullptr;

  // `log_failure`: a failed open is logged as "SQl open err: <path>".
  explicit sqlite_conn(const char* path, sqlite_mode mode = sqlite_mode::create,
                       bool log_failure = true);
  ~sqlite_conn();
  sqlite_conn(const sqlite_conn&) = delete;
  sqlite_conn& operator=(const sqlite_conn&) = delete;
  explicit operator bool() const { return db != nullptr; }
};
