// Session storage thread: files every GNSS and verification record of the open
// session in the session database on the storage card, and keeps the
// current-session files on flash up to date every 10 s.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

#include "core/variable_http.h"

// Starts data_storage_process (detached). 0, or the error of the thread start.
int create_data_storage_thread();

// The thread body: one pass a second until bExit, or until the flag_t that
// `stop` points to is set (a test running the thread; null in the roster).
void* data_storage_process(void* stop);

// Results of storing one requested record.
#define STORAGE_STORED 0    // row inserted, request cleared
#define STORAGE_PENDING 1   // card not usable or inserts kept failing: request left set
#define STORAGE_DROPPED -1  // the record names no valid session folder: request cleared

// Attempts of one pass (100 ms apart) before a failing insert is left for the next pass.
#define STORAGE_INSERT_ATTEMPTS 50

// The GNSS record requested through rabbitmq_info.gps_save.call_api: copies the
// live record into gps_save and inserts it into table "gps" of its session.
int data_storage_store_gps(int max_attempts = STORAGE_INSERT_ATTEMPTS);

// The verification record requested through auth_save.call_api: files
// "/tmp/auth.jpg" as image/<hhmmss>.jpg and inserts the row into table "auth".
int data_storage_store_auth(int max_attempts = STORAGE_INSERT_ATTEMPTS);

// One pass of the thread (without the sleep). `session_file_counter` is the
// thread's counter of the current-session files (10 while no session is open).
void data_storage_pass(int* session_file_counter);

// ---- records filed by their publisher -----------------------------------------
// A record is filed (with its Sent, normally 0) before it is published and
// marked sent after the broker confirmed it, so the session database is the
// whole evidence even when the process dies in between. A record that cannot
// be filed (card not usable, insert failing) is kept in memory with its picture
// (at most STORAGE_PENDING_MAX, oldest dropped first) and filed by the storage
// thread at its first pass with a usable card; the re-send then finds it by its
// Sent like any other row.

#define STORAGE_PENDING_MAX 2048

// Files the GNSS record in table "gps" of its session's folder (named from the
// session's loginDate, the record's UserCode and SessionId; `folder` receives
// it, empty when there is none). STORAGE_STORED, STORAGE_PENDING (kept) or
// STORAGE_DROPPED (no valid session folder).
int data_storage_file_gps(const var_rabbit_mq_gps_s& rec, std::string* folder);

// The verification record with the cycle's picture ("/tmp/auth.jpg" copied to
// image/<hhmmss>.jpg by the display clock) into table "auth". Same results. A
// picture that is empty or cannot be written whole is left out: the row then
// names no picture (FilePathLocal "").
int data_storage_file_auth(const var_rabbit_mq_auth_s& rec, std::string* folder);

// True when the session's `table` ("gps"/"auth") already holds a record of
// `Time` (filed, or kept waiting for the card), in the folder named as the
// filing names it.
bool data_storage_has_record(const char* table, const std::string& user,
                             const std::string& session, time_t Time);

// Keeps the backend's path of the verification photo of `Time` with the row
// (session_db_keep_upload), so a re-send does not upload it again. 0 or -1.
int data_storage_keep_upload(const std::string& folder, time_t Time, const std::string& path);

// Sent = 1 for the record of `Time` in `table` ("gps"/"auth") of that folder,
// in the database or, while it waits, in the kept record. 0 or -1.
int data_storage_mark_sent(const char* table, const std::string& folder, time_t Time);

// Files the kept records while the card is usable. The number filed.
int data_storage_file_pending();
size_t data_storage_pending_count();
void data_storage_pending_clear();  // tests
