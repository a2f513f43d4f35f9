// Parameter tables and small generic SQLite helpers.
//
// Every parameter table has the shape (ID INTEGER PRIMARY KEY, para TEXT, value
// TEXT), one row per name. Each function opens the database, runs one statement
// and closes it, so any thread may call them; SQLite's file locks serialise the
// writers. Values are always bound; table and column names must be plain
// identifiers (letters, digits, "_"), anything else is refused.
#pragma once

#include <sqlite3.h>

// 1 when `name` is usable as a table or column name.
int sql_is_identifier(const char* name);

int creat_sql_database(const char* path, const char* table);
int has_row(const char* path, const char* table, const char* name);
int save_sql_database_row(const char* path, const char* table, const char* name, const char* value);
int add_database_row_if_not_exist(const char* path, const char* table, const char* name,
                                  const char* value);
int update_database_row(const char* path, const char* table, const char* name, const char* value);
int update_info_device(const char* path, const char* name, const char* value);

// 1 when `seri` passes the device's serial rule, which every way of setting the
// serial applies: 12 to 31 characters of letters, digits, "_" and "-", the last
// 12 of them decimal digits (the platform link packs those as its terminal
// number). 0 otherwise, also for null.
int device_seri_valid(const char* seri);
int update_info_server_cam(const char* path, const char* name, const char* value);
int read_database_get_value_by_para(const char* path, const char* table, const char* name,
                                    char* out, unsigned size);

// Reads row `name` of `table` on an open database and hands the value to
// read_info_device_call_back.
void read_info_device(sqlite3* db, const char* table, const char* name);
int read_database_info_device(const char* path);
int read_database_info_server_cam(const char* path);

// Stores one provisioned value ("ip_cam", "port_cam", "time_ping", "id_tb",
// "seri", "firm_cam", "old_firm_cam") into data_config. A null value counts as "".
void read_info_device_call_back(const char* name, const char* value);

// Generic column helpers on any table.
int read_database_where_column_negative(const char* path, const char* table,
                                        const char* source_column, const char* dest_column,
                                        char* out, unsigned size);
int read_column_where_column_equals(const char* path, const char* table, const char* source_column,
                                    const char* source_value, const char* dest_column, char* out,
                                    unsigned size);
int update_column_type_int_where_column_equals(const char* path, const char* table,
                                               const char* source_column,
                                               const char* source_value, const char* dest_column,
                                               int new_value);
int get_latest_data_row(const char* path, const char* table, float* lat, float* lng);

// Row count of `table` plus 1 (1: empty or missing table).
int mdvr_save_data_show_table(sqlite3* db, const char* table);
