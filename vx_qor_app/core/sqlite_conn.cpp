/*
 * Opens the connection with flags chosen by mode. On a null path or failed open it optionally
 * logs, closes and nulls db. The destructor closes whatever db holds.
 */
#include "core/sqlite_conn.h"

#include "core/mdvr_debug.h"

sqlite_conn::sqlite_conn(const char* path, sqlite_mode mode, bool log_failure) {
  int flags = mode == sqlite_mode::read_only  ? SQLITE_OPEN_READONLY
              : mode == sqlite_mode::existing ? SQLITE_OPEN_READWRITE
                                              : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (path == nullptr || sqlite3_open_v2(path, &db, flags, nullptr) != SQLITE_OK) {
    if (log_failure) QLOG_RED("SQl open err: %s\n", path != nullptr ? path : "(null)");
    // sqlite3_open_v2 can hand back a handle even when it fails, so it is closed here.
    sqlite3_close(db);
    db = nullptr;
    return;
  }
  sqlite3_busy_timeout(db, 2000);
}

sqlite_conn::~sqlite_conn() {
  sqlite3_close(db);
}
