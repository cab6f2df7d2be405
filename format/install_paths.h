// Install paths: the rule every relative path from a release must obey, the case-insensitive collision rule over
// a release's paths, the resolution of a configured root folder and the joining of a root and a relative path.
//
// Relative paths are UTF-8 with '/' separators only. The rule is the one a Windows file system imposes, so that a
// release that installs on one system installs on every other; it is applied unchanged on Linux.
//
// Linux forms: a root is an absolute POSIX path ("/home/p/Games/Vexaworks"), kept as bytes; "." and ".." segments,
// doubled and trailing '/' are removed lexically (symbolic links are not resolved here: the link guard of the
// store refuses them below the install folder). Paths are compared byte for byte, because Linux file systems tell
// letter case apart: folding letter case there would call a different folder "inside".
//
// Every function here is pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace vx::format {

// Longest relative path, in UTF-16 units (a character outside the Basic Multilingual Plane counts as two).
inline constexpr std::size_t k_max_relative_path_units = 240;
// Longest resolved root and longest joined path, in UTF-16 units.
inline constexpr std::size_t k_max_long_path_units = 32000;
// Bytes of a path shown in a message before "..." is appended.
inline constexpr std::size_t k_display_path_bytes = 300;

// Passes when `path` obeys the relative-path rule; otherwise "VX-UPD-004",
// "Invalid path \"<display form>\": <reason>." with the reason of the first rule that fails.
Result<void> check_relative_path(std::string_view path);

// A Windows device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9, LPT0-9 and COM/LPT with ¹ ² ³), judged on
// the part before the first '.' without its trailing spaces; ASCII letters compared without regard to case.
bool is_reserved_name(std::string_view component);

// The first pair of paths that one case-insensitive file system cannot hold side by side: two paths equal
// without regard to case, or a file named like a folder of another path. Returns (earlier index, later index)
// for the smallest later index that collides with an earlier path, or nothing.
//
// Letter case is folded to UTF-16 upper case with the simple (one to one) Unicode upper-case mapping of
// Unicode 14, which never changes the UTF-16 length; text that is not valid UTF-8 is widened byte by byte
// before the mapping. Cost: linear in the total length times the folder depth (paths that passed
// check_relative_path are at most 240 units long).
std::optional<std::pair<std::size_t, std::size_t>> find_collision(std::span<const std::string_view> paths);

// The folded form find_collision compares: UTF-16 upper case as described there.
std::u16string fold_case(std::string_view path);

// The first 300 bytes of `path`, each byte below 32 or equal to 127 written as "\x" and two lowercase hex digits,
// with "..." appended when the path is longer.
std::string display_path(std::string_view path);

// The number of UTF-16 units of strictly valid UTF-8 text, or nothing when the text is not strictly valid
// (overlong forms, surrogates, code points above U+10FFFF and cut-off sequences are refused).
std::optional<std::size_t> utf16_length_of_utf8(std::string_view text);

// Conversions for the places that need UTF-16 text. Empty text converts to empty text.
// Failure: "VX-UPD-004", "Text is not valid UTF-8."
Result<std::u16string> utf8_to_utf16(std::string_view text);
// Failures: "VX-UPD-004", "Text is too long." (2^31 units or more) and "VX-UPD-004", "Text is not valid UTF-16."
Result<std::string> utf16_to_utf8(std::u16string_view text);

// The absolute, lexically normal form of a root folder: no "." or ".." segments, no doubled '/' and no
// trailing '/' (except the root "/" itself). Failures: "VX-APP-099", "Invalid root folder \"<root, or ? when it
// is not valid UTF-8>\": <reason>." with the reasons "the path is empty", "the path contains a NUL character"
// and "the path is not absolute"; and "VX-FILE-004", "The root folder path is too long." (more than 32000 units).
Result<std::filesystem::path> resolve_root(const std::filesystem::path& root);

// The resolved root, '/' and the relative path, after both have been checked. Failures: those of
// check_relative_path and resolve_root; "VX-FILE-004", "The install folder path is too long."; and, as a
// second barrier after the rule, "VX-UPD-004", "The path escapes the install folder."
Result<std::filesystem::path> join_install_path(const std::filesystem::path& root, std::string_view relative_path);

// True when `path` lies strictly below `folder`: it is longer, begins with `folder` byte for byte, and a '/'
// follows that beginning (or `folder` itself ends with '/'). "/games/vx2" is not below "/games/vx".
// Both are taken as written: callers pass normal forms (resolve_root, join_install_path).
bool is_below(std::string_view folder, std::string_view path);

}  // namespace vx::format
