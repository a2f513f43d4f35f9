/*
 * Holds the root prefix for board paths, read from QOR_ROOT on first use and replaceable by
 * qor_set_root.
 */
#include "qor_root.h"

#include <cstdlib>

namespace {

std::string normalise(const char* r) {
  std::string s = (r != nullptr) ? r : "";
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;  // "/" and "" both mean the board's own root
}

std::string& root_storage() {
  static std::string root = normalise(std::getenv("QOR_ROOT"));
  return root;
}

}  // namespace

const std::string& qor_root() { return root_storage(); }

std::string qor_path(std::string_view fixed) {
  std::string out = root_storage();
  // Root "/r" with "var" or "/var" both give "/r/var"; an empty root leaves "/var" unchanged.
  if (!fixed.empty() && fixed.front() != '/') out.push_back('/');
  out.append(fixed);
  return out;
}

void qor_set_root(const char* root) {
  root_storage() = normalise(root != nullptr ? root : std::getenv("QOR_ROOT"));
}
