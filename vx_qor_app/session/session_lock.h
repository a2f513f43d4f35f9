// The one lock that serialises what opens, closes, resumes or clears the
// current session (the device API's start and finish, the automatic close, the
// resume after a restart and the clearing after a finish), so two of them never
// interleave on the session records, the current-session files and the index.
#pragma once

#include <mutex>

std::recursive_mutex& session_lock();
