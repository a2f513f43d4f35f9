#include "session/session_finish.h"

#include <mutex>

#include "session/rider_session.h"
#include "session/session_lock.h"

int session_finish(int mode, session_finish_answer answer, void* ctx) {
  std::lock_guard<std::recursive_mutex> g(session_lock());
  int r = http_finish_rider_session(mode);
  if (answer != nullptr) answer(r, ctx);
  return r;
}
