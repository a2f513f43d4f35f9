// Shared values that one thread rewrites while others read them.
//
// A text field such as a card code or a GNSS latitude is written whole by its
// owner and read by several threads. sync_text<N> keeps the documented capacity
// (at most N-1 characters plus the terminator) and makes every set and get one
// step, so a reader sees the value before or after an update, never a mix.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

template <size_t N>
class sync_text {
  static_assert(N >= 2, "a text needs room for one character and the terminator");

 public:
  static constexpr size_t capacity = N;

  // Stores at most N-1 characters of `s` (null stores "").
  void set(const char* s) {
    std::lock_guard<std::mutex> g(m_);
    copy_in(s != nullptr ? s : "", s != nullptr ? std::strlen(s) : 0);
  }
  void set(const std::string& s) {
    std::lock_guard<std::mutex> g(m_);
    copy_in(s.data(), s.size());
  }
  // Formatted store, truncated to the capacity like snprintf into char[N].
  __attribute__((format(printf, 2, 3))) void setf(const char* fmt, ...) {
    char tmp[N];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(tmp, N, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(m_);
    std::memcpy(buf_, tmp, N);
  }
  void clear() { set(""); }

  // Copies the value into `out` (at most out_size-1 characters, terminated).
  void get(char* out, size_t out_size) const {
    if (out == nullptr || out_size == 0) return;
    std::lock_guard<std::mutex> g(m_);
    size_t n = std::strlen(buf_);
    if (n >= out_size) n = out_size - 1;
    std::memcpy(out, buf_, n);
    out[n] = '\0';
  }
  std::string str() const {
    std::lock_guard<std::mutex> g(m_);
    return std::string(buf_);
  }
  bool empty() const {
    std::lock_guard<std::mutex> g(m_);
    return buf_[0] == '\0';
  }
  bool equals(const char* s) const {
    std::lock_guard<std::mutex> g(m_);
    return s != nullptr && std::strcmp(buf_, s) == 0;
  }
  // atoi of the value, as the readers of numeric texts do.
  int as_int() const {
    std::lock_guard<std::mutex> g(m_);
    return std::atoi(buf_);
  }

 private:
  void copy_in(const char* s, size_t n) {
    if (n > N - 1) n = N - 1;
    std::memcpy(buf_, s, n);
    std::memset(buf_ + n, 0, N - n);
  }

  mutable std::mutex m_;
  char buf_[N] = {};
};

// A small record (for example the display clock) read and written whole.
template <typename T>
class sync_value {
 public:
  T get() const {
    std::lock_guard<std::mutex> g(m_);
    return v_;
  }
  void set(const T& v) {
    std::lock_guard<std::mutex> g(m_);
    v_ = v;
  }

 private:
  mutable std::mutex m_;
  T v_{};
};
