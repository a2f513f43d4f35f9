// The one way the application runs another program.
//
// Programs are started from an argument vector with posix_spawnp (found on PATH),
// never through a shell, with a time limit and a bounded capture of their
// standard output. A program still running at its time limit is killed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

using qor_argv = std::vector<std::string>;

// Default time limit of a command, in milliseconds.
#define QOR_CMD_TIMEOUT_MS 30000

// Runs `argv` and waits for it (at most timeout_ms). When `out` is given, up to
// out_size-1 bytes of its standard output are kept there, terminated; the rest
// is read and dropped so the program never blocks on a full pipe.
// Returns 0 and the wait status in *wait_status, or -1 when it could not start.
int qor_spawn(const qor_argv& argv, int timeout_ms, char* out, size_t out_size,
              int* wait_status);

// Starts `argv` without waiting; it is reaped in the background. 0 or -1.
int qor_spawn_detached(const qor_argv& argv);

// The argument vector as one line, for log messages.
std::string qor_argv_text(const qor_argv& argv);

// Runs the program and discards its output. The wait status of the program
// (as pclose reports it), or -1 for an empty vector or when it cannot start.
int run_cmd(const qor_argv& argv, int timeout_ms = QOR_CMD_TIMEOUT_MS);

// Clears `result` (bytesToRead bytes), runs the program and keeps at most
// bytesToRead-1 bytes of its output, terminated. The program's exit code
// (0-255), -1 when it ended by a signal (or was killed at its time limit), 1
// when it could not be started (logged "Command %s fail\n").
int result_of_terminal_cmd(char* result, const qor_argv& argv, unsigned bytesToRead,
                           int timeout_ms = QOR_CMD_TIMEOUT_MS);

// 1 when "pidof name" prints a line, else 0.
int check_process(const char* name);

// Sends SIGTERM to every process "pidof name" lists, printing
// "Killed <name> (pid <n>)" for each.
void kill_process(const char* name);

// Starts `argv` detached from the application: a new session (no controlling
// terminal, not in our process group), standard input, output and error on
// "/dev/null", no other descriptor inherited. Nothing waits for it; it is reaped
// in the background. The pid, or -1 when it could not start.
int qor_spawn_session(const qor_argv& argv);

// Runs `argv` with the text `input` on its standard input (closed after the
// text), keeping its standard output and standard error together in `out` (up
// to out_size-1 bytes, terminated), as "echo -e '...' | prog 2>&1" did.
// Returns 0 and the wait status in *wait_status, or -1 when it could not start.
int qor_spawn_input(const qor_argv& argv, const std::string& input, int timeout_ms, char* out,
                    size_t out_size, int* wait_status);

// For tests: wait for programs as on a kernel without pidfd_open (true) or
// normally again (false).
void qor_spawn_test_without_pidfd(bool on);
