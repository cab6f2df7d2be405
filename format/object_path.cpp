/*
 * Accepts an object path only if it is 1 to 512 bytes of letters, digits, '-', '.', '_' and '/',
 * with no leading, trailing or doubled slash, and no "." or ".." segment.
 */
#include "format/object_path.h"

#include <cstddef>

namespace vx::format {

namespace {

bool is_path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/';
}

}  // namespace

bool is_valid_object_path(std::string_view path) {
  if (path.empty() || path.size() > 512 || path.front() == '/' || path.back() == '/') return false;
  for (const char c : path) {
    if (!is_path_char(c)) return false;
  }
  std::size_t start = 0;
  // With no trailing slash, the last segment ends at size(), and start then becomes size() + 1,
  // which ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace vx::format
