// Session storage thread: files every GNSS and verification record of the open
// session in the session database on the storage card, and keeps the
// current-session files on flash up to date every 10 s.
#pragma once

// Starts data_storage_process (detached). pthread_create's result.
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
