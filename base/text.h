// Text checks and escapes shared by every library: UTF-8 validity, and control characters made visible.
#pragma once

#include <string>
#include <string_view>

namespace vx::core {

// True when `text` is well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool is_utf8(std::string_view text);

// `text` with every control character written as an escape, so that outside text (a folder name) can neither
// end a line early nor steer a terminal: "\t", "\n" and "\r"; "\xNN" (upper-case hex) for the other C0
// characters, DEL and bytes that are not UTF-8; "\uNNNN" for the C1 characters. Everything else is kept.
std::string escape_controls(std::string_view text);

}  // namespace vx::core
