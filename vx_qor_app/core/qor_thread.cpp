/*
 * Starts a detached, named POSIX thread and reports pthread_create's result.
 */
#include "core/qor_thread.h"

#include <pthread.h>

#include <cstring>

int qor_thread_start(const char* name, void* (*body)(void*), void* arg) {
  pthread_t tid;
  int rc = pthread_create(&tid, nullptr, body, arg);
  if (rc != 0) return rc;
  if (name != nullptr) {
    // Linux thread names are at most 16 bytes with the terminator, so the name is cut to 15
    // characters.
    char shown[16];
    std::strncpy(shown, name, sizeof shown - 1);
    shown[sizeof shown - 1] = '\0';
    pthread_setname_np(tid, shown);
  }
  pthread_detach(tid);
  return 0;
}
