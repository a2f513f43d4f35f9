/*
 * Keeps name/value parameter rows in SQLite tables and offers generic one-statement helpers on any
 * table. Each path-taking function opens its own sqlite_conn, runs a single statement and closes
 * it on return. read_info_device and mdvr_save_data_show_table instead work on an already open
 * handle. Table and column names go through sql_is_identifier before they are pasted into SQL,
 * while values are always bound. read_database_info_device and read_database_info_server_cam fetch
 * fixed row names and pass each value to read_info_device_call_back, which fills data_config.
 * Failure codes differ per function (-1, 1 or 0), so each caller must test the one its function
 * returns.
 */
#include "core/sql_info_device.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/convert_data_type.h"
#include "core/log_escape.h"
#include "core/mdvr_debug.h"
#include "core/sqlite_conn.h"
#include "core/variable_mdvr.h"

int sql_is_identifier(const char* name) {
  // A name must start with a letter or "_" and be at most 64 characters; for example "_t1" passes
  // and "9abc" fails.
  if (name == nullptr || name[0] == '\0' || std::strlen(name) > 64) return 0;
  if (!(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return 0;
  for (const char* p = name; *p != '\0'; ++p)
    if (!(std::isalnum(static_cast<unsigned char>(*p)) || *p == '_')) return 0;
  return 1;
}

namespace {

// snprintf truncates to size-1 characters and terminates; a NULL column value arrives as a null
// pointer and is copied as "".
void copy_out(char* out, unsigned size, const unsigned char* v) {
  if (out == nullptr || size == 0) return;
  const char* s = v != nullptr ? reinterpret_cast<const char*>(v) : "";
  std::snprintf(out, size, "%s", s);
}

// Runs a statement with text values bound in order. SQLITE_DONE or the error.
int exec_bound(sqlite3* db, const std::string& sql, std::initializer_list<const char*> values) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  if (rc != SQLITE_OK) return rc;
  // Placeholders are 1-based and filled in list order. A null value is bound as "", so the column
  // never holds SQL NULL. SQLITE_TRANSIENT makes SQLite copy each string before the call returns.
  int i = 1;
  for (const char* v : values)
    sqlite3_bind_text(st, i++, v != nullptr ? v : "", -1, SQLITE_TRANSIENT);
  rc = sqlite3_step(st);
  sqlite3_finalize(st);
  return rc;
}

// fail_code lets update_database_row report -1 and the info-table wrappers report 1. A name with
// no matching row still ends in SQLITE_DONE, so it returns 0 and changes nothing.
int update_row(const char* path, const char* table, const char* name, const char* value,
               int fail_code) {
  if (!sql_is_identifier(table)) return fail_code;
  sqlite_conn h(path);
  if (!h) return fail_code;
  // The binding order follows the placeholders: value for SET first, then name for WHERE.
  int rc = exec_bound(h.db, std::string("UPDATE ") + table + " SET value = ? WHERE para = ?;",
                      {value, name});
  if (rc != SQLITE_DONE) {
    // The value may come from a request or the platform: escaped.
    QLOG_RED("Sql UPDATE value %s in row %s in %s err: %s\n", qor_log_escape(value).c_str(),
             name ? name : "", table, sqlite3_errmsg(h.db));
    return fail_code;
  }
  return 0;
}

}  // namespace

// IF NOT EXISTS makes repeated calls return 0. The connection's default create mode makes the
// database file when it is missing.
int creat_sql_database(const char* path, const char* table) {
  if (!sql_is_identifier(table)) return -1;
  sqlite_conn h(path);
  if (!h) return -1;
  std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + table +
                    " (ID INTEGER PRIMARY KEY, para TEXT, value TEXT);";
  if (sqlite3_exec(h.db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    QLOG_RED("Creat table in %s err\n", path);
    return -1;
  }
  return 0;
}

// Returns 1 when a row with that name exists and 0 when none does or the step fails. It returns -1
// for a bad table name, a failed open or a failed prepare. A null name looks for para "".
int has_row(const char* path, const char* table, const char* name) {
  if (!sql_is_identifier(table)) return -1;
  sqlite_conn h(path);
  if (!h) return -1;
  sqlite3_stmt* st = nullptr;
  std::string sql = std::string("SELECT 1 FROM ") + table + " WHERE para = ? LIMIT 1;";
  if (sqlite3_prepare_v2(h.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return -1;
  sqlite3_bind_text(st, 1, name != nullptr ? name : "", -1, SQLITE_TRANSIENT);
  int found = sqlite3_step(st) == SQLITE_ROW ? 1 : 0;
  sqlite3_finalize(st);
  return found;
}

// Binding NULL for ID lets SQLite assign the next rowid. para has no uniqueness constraint, so
// saving a name twice adds a second row.
int save_sql_database_row(const char* path, const char* table, const char* name,
                          const char* value) {
  if (!sql_is_identifier(table)) return 1;
  sqlite_conn h(path);
  if (!h) return 1;
  int rc =
      exec_bound(h.db, std::string("INSERT INTO ") + table + " VALUES(NULL, ?, ?);", {name, value});
  if (rc != SQLITE_DONE) {
    // The value may come from a request or the platform: escaped.
    QLOG_RED("Sql INSERT value %s in row %s in %s err: %s\n", qor_log_escape(value).c_str(),
             name ? name : "", table, sqlite3_errmsg(h.db));
    return 1;
  }
  return 0;
}

// Inserts only when has_row reports 0, so a lookup error (-1) inserts nothing. It always returns
// 0, and an insert failure is only logged. The check and the insert each open their own
// connection.
int add_database_row_if_not_exist(const char* path, const char* table, const char* name,
                                  const char* value) {
  if (has_row(path, table, name) == 0) save_sql_database_row(path, table, name, value);
  return 0;
}

int update_database_row(const char* path, const char* table, const char* name, const char* value) {
  return update_row(path, table, name, value, -1);
}

int update_info_device(const char* path, const char* name, const char* value) {
  return update_row(path, table_info_device, name, value, 1);
}

// strnlen stops at 32, so any longer string reads as length 32 and fails the n > 31 test. For
// "ABC-123456789012" (n = 16), indexes 0-3 pass the letter/digit/"_"/"-" rule and indexes 4-15 (i
// >= n-12) must be digits, so the result is 1.
int device_seri_valid(const char* seri) {
  if (seri == nullptr) return 0;
  size_t n = strnlen(seri, 32);
  if (n < 12 || n > 31) return 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(seri[i]);
    if (i >= n - 12) {
      if (!std::isdigit(c)) return 0;
    } else if (!std::isalnum(c) && c != '_' && c != '-') {
      return 0;
    }
  }
  return 1;
}

int update_info_server_cam(const char* path, const char* name, const char* value) {
  return update_row(path, table_info_server_cam, name, value, 1);
}

// After the argument check, out is set to "" so every later failure leaves an empty string.
// Returns 0 only when a row is found, and only the first row the step yields is copied.
int read_database_get_value_by_para(const char* path, const char* table, const char* name,
                                    char* out, unsigned size) {
  if (path == nullptr || table == nullptr || name == nullptr || out == nullptr || size == 0)
    return -1;
  out[0] = '\0';
  if (!sql_is_identifier(table)) return -1;
  sqlite_conn h(path);
  if (!h) return -1;
  sqlite3_stmt* st = nullptr;
  std::string sql = std::string("SELECT value FROM ") + table + " WHERE para = ?;";
  if (sqlite3_prepare_v2(h.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "Lỗi prepare SQL: %s\n", sqlite3_errmsg(h.db));
    return -1;
  }
  sqlite3_bind_text(st, 1, name, -1, SQLITE_TRANSIENT);
  int rc = -1;
  if (sqlite3_step(st) == SQLITE_ROW) {
    copy_out(out, size, sqlite3_column_text(st, 0));
    rc = 0;
  }
  sqlite3_finalize(st);
  return rc;
}

void read_info_device_call_back(const char* name, const char* value) {
  if (name == nullptr) return;
  const char* v = value != nullptr ? value : "";
  if (std::strcmp(name, "ip_cam") == 0) {
    std::snprintf(data_config.ip_server_gps, sizeof data_config.ip_server_gps, "%s", v);
  } else if (std::strcmp(name, "port_cam") == 0) {
    // atoi gives 0 for a non-numeric text before the narrowing cast.
    data_config.port_server_gps = static_cast<uint16>(std::atoi(v));
  } else if (std::strcmp(name, "time_ping") == 0) {
    uint16 t = static_cast<uint16>(std::atoi(v));
    // Any value from 0 to 4, including a non-numeric text that atoi reads as 0, is stored as 5.
    data_config.time_ping = t <= 4 ? 5 : t;
  } else if (std::strcmp(name, "id_tb") == 0) {
    // The last 12 characters are the terminal number. A shorter value is
    // left-padded with zeros; anything but digits counts as 0.
    char digits[13];
    size_t len = std::strlen(v);
    for (size_t i = 0; i < 12; ++i) {
      size_t pad = len < 12 ? 12 - len : 0;
      // The ternary reads v only when i >= pad, so a short value never indexes before its start.
      // For v = "12345", pad is 7 and digits become "000000012345". For "ABC123456789012", the
      // last 12 characters "123456789012" are taken.
      char c = i < pad ? '0' : v[len - 12 + i];
      digits[i] = (c >= '0' && c <= '9') ? c : '0';
    }
    digits[12] = '\0';
    ascii12_to_hex6(data_config.sim_device, digits);
  } else if (std::strcmp(name, "seri") == 0) {
    std::snprintf(data_config.seri, sizeof data_config.seri, "%s", v);
  } else if (std::strcmp(name, "firm_cam") == 0) {
    std::snprintf(data_config.firm_cam, sizeof data_config.firm_cam, "%s", v);
  } else if (std::strcmp(name, "old_firm_cam") == 0) {
    std::snprintf(data_config.old_firm_cam, sizeof data_config.old_firm_cam, "%s", v);
  }
}

// Every row with that name is passed to the callback in step order, so with duplicate rows the
// last one stepped decides the field. A missing row leaves data_config untouched, and any failure
// returns silently.
void read_info_device(sqlite3* db, const char* table, const char* name) {
  if (db == nullptr || !sql_is_identifier(table)) return;
  sqlite3_stmt* st = nullptr;
  std::string sql = std::string("SELECT value FROM ") + table + " WHERE para = ?;";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return;
  sqlite3_bind_text(st, 1, name, -1, SQLITE_TRANSIENT);
  while (sqlite3_step(st) == SQLITE_ROW)
    read_info_device_call_back(name, reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
}

// Returns 1 only when the open fails. A missing table makes each prepare fail silently, and the
// function still returns 0.
int read_database_info_device(const char* path) {
  sqlite_conn h(path);
  if (!h) return 1;
  for (const char* n : {"id_tb", "seri", "firm_cam", "old_firm_cam"})
    read_info_device(h.db, table_info_device, n);
  return 0;
}

int read_database_info_server_cam(const char* path) {
  sqlite_conn h(path);
  if (!h) return 1;
  for (const char* n : {"ip_cam", "port_cam", "time_ping"})
    read_info_device(h.db, table_info_server_cam, n);
  return 0;
}

// Matches the first row whose source_column is zero or below, so zero counts too. Returns 1 when a
// row is found, even if out is null, and 0 otherwise.
int read_database_where_column_negative(const char* path, const char* table,
                                        const char* source_column, const char* dest_column,
                                        char* out, unsigned size) {
  if (!sql_is_identifier(table) || !sql_is_identifier(source_column) ||
      !sql_is_identifier(dest_column))
    return 0;
  sqlite_conn h(path);
  if (!h) return 0;
  sqlite3_stmt* st = nullptr;
  std::string sql = std::string("SELECT ") + dest_column + " FROM " + table + " WHERE " +
                    source_column + " <= 0 LIMIT 1;";
  if (sqlite3_prepare_v2(h.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return 0;
  int rc = 0;
  if (sqlite3_step(st) == SQLITE_ROW) {
    copy_out(out, size, sqlite3_column_text(st, 0));
    rc = 1;
  }
  sqlite3_finalize(st);
  return rc;
}

// Returns 1 and copies dest_column of the first row whose source_column equals the bound text, or
// 0 when none matches or a step before fails.
int read_column_where_column_equals(const char* path, const char* table, const char* source_column,
                                    const char* source_value, const char* dest_column, char* out,
                                    unsigned size) {
  if (!sql_is_identifier(table) || !sql_is_identifier(source_column) ||
      !sql_is_identifier(dest_column))
    return 0;
  sqlite_conn h(path);
  if (!h) return 0;
  sqlite3_stmt* st = nullptr;
  std::string sql = std::string("SELECT ") + dest_column + " FROM " + table + " WHERE " +
                    source_column + " = ? LIMIT 1;";
  if (sqlite3_prepare_v2(h.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return 0;
  sqlite3_bind_text(st, 1, source_value != nullptr ? source_value : "", -1, SQLITE_TRANSIENT);
  int rc = 0;
  if (sqlite3_step(st) == SQLITE_ROW) {
    copy_out(out, size, sqlite3_column_text(st, 0));
    rc = 1;
  }
  sqlite3_finalize(st);
  return rc;
}

// Sets the integer on every matching row, because there is no LIMIT. Returns 1 when the statement
// completes, even if no row matched.
int update_column_type_int_where_column_equals(const char* path, const char* table,
                                               const char* source_column, const char* source_value,
                                               const char* dest_column, int new_value) {
  if (!sql_is_identifier(table) || !sql_is_identifier(source_column) ||
      !sql_is_identifier(dest_column))
    return 0;
  sqlite_conn h(path);
  if (!h) return 0;
  sqlite3_stmt* st = nullptr;
  std::string sql = std::string("UPDATE ") + table + " SET " + dest_column + " = ? WHERE " +
                    source_column + " = ?;";
  if (sqlite3_prepare_v2(h.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return 0;
  sqlite3_bind_int(st, 1, new_value);
  sqlite3_bind_text(st, 2, source_value != nullptr ? source_value : "", -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(st) == SQLITE_DONE ? 1 : 0;
  sqlite3_finalize(st);
  return rc;
}

// The table must have Lat, Lng and Time columns. On an empty table MAX(Time) is NULL, and "Time =
// NULL" matches nothing, so the result is -1 with the message. When several rows share the latest
// Time, only the first stepped is read.
int get_latest_data_row(const char* path, const char* table, float* lat, float* lng) {
  if (!sql_is_identifier(table) || lat == nullptr || lng == nullptr) return -1;
  sqlite_conn h(path);
  if (!h) return -1;
  sqlite3_stmt* st = nullptr;
  std::string sql = std::string("SELECT Lat, Lng FROM ") + table +
                    " WHERE Time = (SELECT MAX(Time) FROM " + table + ");";
  if (sqlite3_prepare_v2(h.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "Lỗi prepare SQL: %s\n", sqlite3_errmsg(h.db));
    return -1;
  }
  int rc = -1;
  if (sqlite3_step(st) == SQLITE_ROW) {
    *lat = static_cast<float>(sqlite3_column_double(st, 0));
    *lng = static_cast<float>(sqlite3_column_double(st, 1));
    rc = 0;
  } else {
    std::fprintf(stderr, "Không có dữ liệu.\n");
  }
  sqlite3_finalize(st);
  return rc;
}

// sqlite3_get_table's row count excludes the header row, so 3 data rows return 4. A failed query,
// such as a missing table, returns 1, the same as an empty table.
int mdvr_save_data_show_table(sqlite3* db, const char* table) {
  if (db == nullptr || !sql_is_identifier(table)) return 1;
  char** result = nullptr;
  int rows = 0, cols = 0;
  std::string sql = std::string("SELECT * FROM ") + table + ";";
  if (sqlite3_get_table(db, sql.c_str(), &result, &rows, &cols, nullptr) != SQLITE_OK) {
    sqlite3_free_table(result);
    return 1;
  }
  sqlite3_free_table(result);
  return rows + 1;
}
