// File helpers shared by the modules. Paths are real paths (resolve fixed board
// locations with qor_path() first).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

// Size in bytes of an open stream (seek to end, tell, back to start); 0 and a
// log line for a null stream.
long size_of_file(FILE* file);

// Size in bytes, or -1 when the file cannot be examined.
int64_t size_of_file_v2(const char* path);

// Bytes a download of `url` delivers (the whole file is fetched and dropped);
// (unsigned)-1 on a null URL or a failed transfer.
unsigned long get_file_size_from_url(const char* url);

// Full path of the newest regular file in the folder (not recursive; ties keep
// the first found). 0, or -1 when the folder cannot be read, holds no regular
// file or the path does not fit (errno = ENAMETOOLONG).
int get_latest_file(const char* folder_path, char* out_path, unsigned out_size);

// Creates `path` new for writing with `mode`: whatever stands there first (a
// file left by an interrupted write, or a link placed there) is removed, the
// entry itself and never what a link points to, and the file is then created
// exclusively without following a link. The descriptor, or -1 with errno set.
int open_new_file(const char* path, unsigned mode);

// Writes `json_body` to "<path>.tmp", syncs it and renames it over `path`, so a
// reader sees the old or the new file. 0, or -1 (the temporary file removed).
int safe_write_json(const char* path, const char* json_body);

// Writes `len` bytes to `path` the same way (temporary file, sync, rename). 0, or
// -1 with errno set (the temporary file removed, `path` as it was).
// Without `sync` the data is not flushed (files in RAM folders).
int safe_write_file(const char* path, const void* data, size_t len, bool sync = true);

// true when `path` names a regular file.
bool file_exists(const std::string& path);

// Appends the whole of `src` to `dst` (created 0666), syncs `dst` and its folder.
// 1 on success, 0 when a file cannot be opened or a write fails.
int append_file(const char* src, const char* dst);

// Copies `src` to `dst` keeping mode and modification time ("cp -p"), under
// "<dst>.tmp" renamed when whole. 0, or -1 with errno set and nothing left
// under either name.
int copy_file_preserve(const char* src, const char* dst);

// The same for a picture: an empty or missing `src` is refused (-1, errno
// ENODATA or the stat error), so no 0-byte picture is ever kept.
int copy_picture_file(const char* src, const char* dst);

// One picture writer's state, so that a failure repeated every pass is logged
// once: write_fault_note(st, what, errno) after a failed write, (st, what, 0)
// after a good one. Logged on every change of state only (a failure, another
// failure, the first success after a failure).
struct write_fault_state {
  std::atomic<int> err{0};
};
void write_fault_note(write_fault_state& st, const char* what, int err);

// Tests: every write of the file helpers fails with `err` once `after_bytes`
// more bytes have been written; err 0 ends it.
void file_write_fault_inject(int err, long long after_bytes);

// SHA-256 of the file as 64 lower-case hexadecimal digits in out_hash (65 bytes).
// 0, -1 when the file cannot be read, -2 when it is empty of a digest (never).
int get_sha256(const char* file, char* out_hash);

// Reads the whole file (up to out_size-1 characters). The count, or -1.
int read_text_file(const char* path, char* out, unsigned out_size);

// Sends the file as "HTTP/1.1 200 OK\r\n\r\n" + bytes, or the 404 text. The
// socket stays open.
void send_file(int client_socket, const char* file_path);

// Writes `text` as given to a file such as a sysfs attribute, as "echo x > f"
// does (created when missing, truncated). 0 or -1.
int write_text_to_file(const char* path, const char* text);

// Flushes every file system to the media ("sync").
void sync_all();
