/*
 * SQLite storage for a session's files: GPS and verification record tables, the session index, the
 * key/value "start" and "finish" tables, and a side table of uploaded photo paths. Every call
 * opens its own connection to the given path through sqlite_conn and closes it on return, so calls
 * share no state. insert_row builds the schema lazily, only when its INSERT cannot be prepared,
 * and at that point adds the unique Time index that record tables rely on for upserts. The marking
 * and lookup calls open only an existing database and never create one.
 */
#include "session/session_db.h"

#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "core/mdvr_debug.h"
#include "core/sql_info_device.h"
#include "core/sqlite_conn.h"
#include "core/update_time.h"
#include "session/session_paths.h"

namespace {

// Appended right after the table name in CREATE TABLE. insert_row fills columns by position, so
// save_database_gps must pass its 11 values in exactly this order.
const char* kGpsColumns =
    "(TimeGMT TEXT,Time INTEGER,UserCode TEXT,Dis TEXT,Lat TEXT,Lng TEXT,Vel TEXT,"
    "GpsStatus INTEGER,GsmStatus INTEGER,TeacherCode TEXT,Sent INTEGER);";
// Same positional rule: save_database_auth passes 11 values in this order, with Time second and
// Sent last.
const char* kAuthColumns =
    "(TimeGMT TEXT,Time INTEGER,UserCode TEXT,Dis TEXT,Lat TEXT,Lng TEXT,Speed TEXT,"
    "Status TEXT,FilePathLocal TEXT,TeacherCode TEXT,Sent INTEGER);";
// Index rows carry no unique key, so each save_database_all_session_info call adds another row,
// even for the same SessionId.
const char* kIndexColumns =
    "(SessionId TEXT,FullPath TEXT,StartOnline INTEGER,FinishOnline INTEGER);";

// A value bound to the next parameter.
struct bind_val {
  // Picks the binding: true binds `i` with sqlite3_bind_int64, false binds `s` as text. A null C
  // string is stored as empty text, not SQL NULL.
  bool is_int;
  long long i;
  std::string s;
  bind_val(long long v) : is_int(true), i(v) {}
  bind_val(const char* v) : is_int(false), i(0), s(v != nullptr ? v : "") {}
  bind_val(std::string v) : is_int(false), i(0), s(std::move(v)) {}
};

// Output is cut to 63 characters. With "%.7f" a float such as 21.0285 becomes "21.0285000".
std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// One row per record time in a session: a record filed again (after a resume,
// or stored before its publish and again after it) lands on the same row.
// Files written before the rule may hold duplicates: they are merged first,
// keeping the first row and the highest Sent.
bool ensure_time_unique(sqlite3* db, const std::string& table) {
  // Creating this index fails when existing rows already share a Time. That failure sends control
  // to the merge below.
  std::string index =
      "CREATE UNIQUE INDEX IF NOT EXISTS " + table + "_Time ON " + table + "(Time);";
  // After a successful unique index, the result also depends on creating the partial unsent index.
  if (exec(db, index.c_str())) return session_db_unsent_index(db, table.c_str()) == 0;
  // Runs as one write transaction. Example: rowid 1 and rowid 2 both have Time 100, with Sent 0
  // and 1. The UPDATE gives both Sent 1, the DELETE keeps rowid 1, and then the unique index can
  // be built.
  std::string merge =
      "BEGIN IMMEDIATE;"
      "UPDATE " +
      table + " SET Sent=(SELECT MAX(Sent) FROM " + table + " t2 WHERE t2.Time=" + table +
      ".Time);"
      "DELETE FROM " +
      table + " WHERE rowid NOT IN (SELECT MIN(rowid) FROM " + table + " GROUP BY Time);" + index +
      "COMMIT;";
  if (exec(db, merge.c_str())) return true;
  // Undoes any partial merge so the file keeps its duplicates rather than half of them.
  exec(db, "ROLLBACK;");
  return false;
}

// One INSERT with bound values. With `unique_time`, a row of the same Time is
// kept and only its Sent raised. The schema (table, and with `unique_time` its
// indexes) is made only when the insert cannot be prepared without it: once
// per database, not once per row.
int insert_row(const char* path, const char* table, const char* columns,
               std::initializer_list<bind_val> values, bool unique_time = false) {
  // The table name is spliced into the SQL text, so only an identifier is accepted.
  if (!sql_is_identifier(table)) return -1;
  sqlite_conn c(path);
  if (!c) return -1;
  std::string sql = std::string("INSERT INTO ") + table + " VALUES(";
  for (size_t i = 0; i < values.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  // The upsert needs a unique index on Time. On a table without one, prepare fails and the schema
  // path below adds it, which is how an older file gains the rule.
  if (unique_time) sql += " ON CONFLICT(Time) DO UPDATE SET Sent=MAX(Sent,excluded.Sent)";
  sql += ";";
  sqlite3_stmt* st = nullptr;
  // A failed prepare is taken to mean a missing table or missing index, and the schema is built
  // before one retry.
  if (sqlite3_prepare_v2(c.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    std::string create = std::string("CREATE TABLE IF NOT EXISTS ") + table + columns;
    // Both steps are idempotent: CREATE TABLE IF NOT EXISTS, and ensure_time_unique on an already
    // indexed table.
    if (!exec(c.db, create.c_str()) || (unique_time && !ensure_time_unique(c.db, table))) {
      QLOG_RED("Creat table in %s err\n", path);
      return -1;
    }
    if (sqlite3_prepare_v2(c.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      QLOG_RED("Sql INSERT into %s err: %s\n", table, sqlite3_errmsg(c.db));
      return -1;
    }
  }
  // SQLite parameters are numbered from 1.
  int n = 1;
  for (const bind_val& v : values) {
    if (v.is_int)
      sqlite3_bind_int64(st, n++, v.i);
    else
      sqlite3_bind_text(st, n++, v.s.c_str(), -1, SQLITE_TRANSIENT);
  }
  // With the upsert, a repeated Time changes only Sent. Existing 0 and new 1 give 1, while
  // existing 1 and new 0 stay 1, so a row once marked sent never falls back.
  int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) {
    QLOG_RED("Sql INSERT into %s err: %s\n", table, sqlite3_errmsg(c.db));
    return -1;
  }
  return 0;
}

// Fills the TimeGMT column with the wall-clock time of writing, apart from the record's own Time.
std::string now_iso() {
  char b[32];
  get_system_time_iso8601(b, sizeof b);
  return b;
}

}  // namespace

int save_database_gps(const char* path, const char* table, time_t Time, float Dis, float Lat,
                      float Lng, float Vel, const char* UserCode, int GpsStatus, int GsmStatus,
                      const char* TeacherCode, int Sent) {
  // Distance, latitude and longitude are stored as text with 7 decimals, speed with 1 decimal.
  // Status and Sent are stored as integers.
  return insert_row(
      path, table, kGpsColumns,
      {now_iso(), static_cast<long long>(Time), UserCode, fmt("%.7f", Dis), fmt("%.7f", Lat),
       fmt("%.7f", Lng), fmt("%.1f", Vel), static_cast<long long>(GpsStatus),
       static_cast<long long>(GsmStatus), TeacherCode, static_cast<long long>(Sent)},
      true);
}

int save_database_auth(const char* path, const char* table, time_t Time, float Dis, float Lat,
                       float Lng, float Speed, const char* UserCode, const char* Status,
                       const char* FilePathLocal, const char* TeacherCode, int Sent) {
  return insert_row(path, table, kAuthColumns,
                    {now_iso(), static_cast<long long>(Time), UserCode, fmt("%.7f", Dis),
                     fmt("%.7f", Lat), fmt("%.7f", Lng), fmt("%.1f", Speed), Status, FilePathLocal,
                     TeacherCode, static_cast<long long>(Sent)},
                    true);
}

int save_database_all_session_info(const char* path, const char* table, const char* SessionId,
                                   const char* FullPath, int StartOnline, int FinishOnline) {
  return insert_row(path, table, kIndexColumns,
                    {SessionId, FullPath, static_cast<long long>(StartOnline),
                     static_cast<long long>(FinishOnline)});
}

int session_index_mark_finished(const char* sessionId) {
  if (sessionId == nullptr || sessionId[0] == '\0') return -1;
  std::string path = session_index_path();
  // Returns 0 only when the helper reports 1. Any other helper result, including one for a session
  // id with no index row, gives -1.
  return update_column_type_int_where_column_equals(path.c_str(), SESSION_INDEX_TABLE, "SessionId",
                                                    sessionId, "FinishOnline", 1) == 1
             ? 0
             : -1;
}

int session_write_kv_table(const std::string& folder, const char* table, const session_kv* rows,
                           unsigned count) {
  // The table name goes into the SQL text, as in insert_row.
  if (!sql_is_identifier(table)) return -1;
  std::string path = folder + "/" SESSION_DB_NAME;
  sqlite_conn c(path.c_str());
  if (!c) return -1;
  // All rows or none: a table cut short by a power loss would read as a
  // different session.
  std::string create = std::string("CREATE TABLE IF NOT EXISTS ") + table +
                       " (ID INTEGER PRIMARY KEY, para TEXT, value TEXT);";
  std::string update = std::string("UPDATE ") + table + " SET value=? WHERE para=?;";
  std::string insert = std::string("INSERT INTO ") + table + " (para, value) VALUES(?,?);";
  // IMMEDIATE takes the write lock before any row changes, so a busy database fails here and
  // nothing is written.
  if (!exec(c.db, "BEGIN IMMEDIATE;")) return -1;
  bool ok = exec(c.db, create.c_str());
  sqlite3_stmt* up = nullptr;
  sqlite3_stmt* in = nullptr;
  ok = ok && sqlite3_prepare_v2(c.db, update.c_str(), -1, &up, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(c.db, insert.c_str(), -1, &in, nullptr) == SQLITE_OK;
  // Each para is updated in place, or inserted when absent. Writing the same table twice therefore
  // keeps one row per para, holding the newest value.
  for (unsigned i = 0; ok && i < count; ++i) {
    sqlite3_reset(up);
    sqlite3_bind_text(up, 1, rows[i].value.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(up, 2, rows[i].para, -1, SQLITE_TRANSIENT);
    ok = sqlite3_step(up) == SQLITE_DONE;
    // sqlite3_changes counts rows changed by the last UPDATE. Zero means the para is new, so the
    // INSERT runs.
    if (ok && sqlite3_changes(c.db) == 0) {
      sqlite3_reset(in);
      sqlite3_bind_text(in, 1, rows[i].para, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(in, 2, rows[i].value.c_str(), -1, SQLITE_TRANSIENT);
      ok = sqlite3_step(in) == SQLITE_DONE;
    }
  }
  sqlite3_finalize(up);
  sqlite3_finalize(in);
  // A failed statement or COMMIT falls through to ROLLBACK, leaving the table as it was before the
  // call.
  if (ok && exec(c.db, "COMMIT;")) return 0;
  QLOG_RED("Sql write %s in %s err: %s\n", table, path.c_str(), sqlite3_errmsg(c.db));
  exec(c.db, "ROLLBACK;");
  return -1;
}

int session_db_unsent_index(sqlite3* db, const char* table) {
  if (db == nullptr || !sql_is_identifier(table)) return -1;
  const std::string t = table;
  // Partial index on Time over the rows matching SESSION_DB_UNSENT, keeping lookups of unsent
  // records short.
  const std::string sql = "CREATE INDEX IF NOT EXISTS " + t + "_Unsent ON " + t +
                          "(Time) WHERE " SESSION_DB_UNSENT ";";
  return exec(db, sql.c_str()) ? 0 : -1;
}

// A Time that matches no row still returns 0, so callers cannot tell whether a row was marked.
int session_db_mark_sent(const char* path, const char* table, time_t Time) {
  if (path == nullptr || !sql_is_identifier(table)) return -1;
  // An existing database only: marking never creates one.
  sqlite_conn c(path, sqlite_mode::existing, false);
  if (!c) return -1;
  sqlite3* db = c.db;
  std::string sql = std::string("UPDATE ") + table + " SET Sent=1 WHERE Time=?;";
  sqlite3_stmt* st = nullptr;
  int rc = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_int64(st, 1, static_cast<long long>(Time));
    if (sqlite3_step(st) == SQLITE_DONE) rc = 0;
  }
  sqlite3_finalize(st);
  return rc;
}

int session_db_has_time(const char* path, const char* table, time_t Time) {
  if (path == nullptr || !sql_is_identifier(table)) return -1;
  sqlite_conn c(path, sqlite_mode::existing, false);
  // Returns 0 for a missing database or table and -1 only when the step itself fails.
  if (!c) return 0;  // no database yet: nothing stored
  std::string sql = std::string("SELECT 1 FROM ") + table + " WHERE Time=? LIMIT 1;";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return 0;  // no table
  sqlite3_bind_int64(st, 1, static_cast<long long>(Time));
  int rc = sqlite3_step(st);
  sqlite3_finalize(st);
  return rc == SQLITE_ROW ? 1 : rc == SQLITE_DONE ? 0 : -1;
}

// The backend's path of each uploaded verification photo, beside table "auth"
// (whose documented columns stay as they are), one row per record Time.
int session_db_keep_upload(const char* path, time_t Time, const char* file_path) {
  // A null or empty path is refused, so the side table never holds a blank FilePath.
  if (path == nullptr || file_path == nullptr || file_path[0] == '\0') return -1;
  sqlite_conn c(path, sqlite_mode::existing, false);
  if (!c) return -1;
  if (!exec(c.db, "CREATE TABLE IF NOT EXISTS " SESSION_TABLE_AUTH_UPLOAD
                  "(Time INTEGER PRIMARY KEY,FilePath TEXT);"))
    return -1;
  sqlite3_stmt* st = nullptr;
  // Time is the primary key, so uploading again for the same record replaces the path and keeps
  // one row.
  const char* sql = "INSERT OR REPLACE INTO " SESSION_TABLE_AUTH_UPLOAD " VALUES(?,?);";
  int rc = -1;
  if (sqlite3_prepare_v2(c.db, sql, -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_int64(st, 1, static_cast<long long>(Time));
    sqlite3_bind_text(st, 2, file_path, -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_DONE) rc = 0;
  }
  sqlite3_finalize(st);
  return rc;
}

int session_db_upload_of(const char* path, time_t Time, std::string* file_path) {
  // Cleared first, so a caller that gets 0 always sees an empty path.
  if (file_path != nullptr) file_path->clear();
  if (path == nullptr) return 0;
  sqlite_conn c(path, sqlite_mode::existing, false);
  if (!c) return 0;
  sqlite3_stmt* st = nullptr;
  const char* sql = "SELECT FilePath FROM " SESSION_TABLE_AUTH_UPLOAD " WHERE Time=?;";
  if (sqlite3_prepare_v2(c.db, sql, -1, &st, nullptr) != SQLITE_OK) return 0;  // none kept yet
  sqlite3_bind_int64(st, 1, static_cast<long long>(Time));
  int found = 0;
  if (sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    // A NULL or empty stored path counts as not found.
    if (t != nullptr && t[0] != '\0') {
      if (file_path != nullptr) *file_path = reinterpret_cast<const char*>(t);
      found = 1;
    }
  }
  sqlite3_finalize(st);
  return found;
}
