// The one way a worker thread of the roster is started.
#pragma once

// Starts a detached POSIX thread with default attributes running body(arg),
// named `name` (at most 15 characters show in ps/top). Returns the
// pthread_create result.
int qor_thread_start(const char* name, void* (*body)(void*), void* arg = nullptr);
