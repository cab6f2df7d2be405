/*
 * Checks the path rules with table-driven tests: each test lists inputs, the expected outcome as
 * text and a row comment, runs the function on every row and prints the row comment when the row
 * fails. Failures are compared as whole "code: message" strings, so each test fixes the wording,
 * the display form inside the message and which reason wins when several rules fail, not just
 * whether the input passes. Root and join results are compared through native(), so the expected
 * strings are the exact POSIX bytes of the resolved path.
 */
#include "format/install_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx::format {
namespace {

// "ok" or the failure's text.
template <class T>
std::string outcome(const Result<T>& result) {
  // Turns a passing and a failing result into one string, so a single EXPECT_EQ covers both. A
  // mismatch then prints the actual message instead of a bare boolean. The "code: message" form
  // expected elsewhere comes from failure().text().
  return result.ok() ? "ok" : result.failure().text();
}

// Adds no escaping or cutting: `shown` must already be what display_path produces, such as "\\x09"
// for a tab or the first 300 bytes followed by "...".
std::string invalid(std::string_view shown, std::string_view reason) {
  return "VX-UPD-004: Invalid path \"" + std::string(shown) + "\": " + std::string(reason) + ".";
}

// Builds the long inputs for the length and display-limit rows; a count of zero gives empty text.
std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// One row for check_relative_path; `comment` only identifies the row in failure output.
struct PathCase {
  std::string path;
  std::string expected;  // "ok" or the failure text
  const char* comment;
};

// Where one path breaks several rules, the row comments record which reason must be reported.
TEST(RelativePath, EveryReason) {
  const std::string two_byte = "\xC3\xA9";           // é: one UTF-16 unit
  const std::string four_byte = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
  // Worked lengths: 241 two-byte characters are 482 bytes and 241 units, and the display stops at
  // 300 bytes, which is 150 characters. 120 four-byte characters are 240 units; adding "a" makes
  // 241, and 300 bytes hold 75 of them. The 241 control bytes become 241 escapes of four bytes
  // each and are not cut, because the 300-byte limit counts input bytes, not escaped output.
  const PathCase cases[] = {
      {"a/b.txt", "ok", "plain path"},
      {"Data/Maps/level 1.pak", "ok", "blanks inside a component"},
      {".hidden/x", "ok", "a leading dot is fine"},
      {"", invalid("", "the path is empty"), "empty"},
      {"a\xFF", invalid("a\xFF", "the path is not valid UTF-8"), "byte never valid in UTF-8"},
      {"\xC0\xAF", invalid("\xC0\xAF", "the path is not valid UTF-8"), "overlong two-byte '/'"},
      {"\xE0\x80\xAF", invalid("\xE0\x80\xAF", "the path is not valid UTF-8"), "overlong three-byte form"},
      {"\xF0\x80\x80\xAF", invalid("\xF0\x80\x80\xAF", "the path is not valid UTF-8"), "overlong four-byte form"},
      {"\xED\xA0\x80", invalid("\xED\xA0\x80", "the path is not valid UTF-8"), "surrogate U+D800"},
      {"\xF4\x90\x80\x80", invalid("\xF4\x90\x80\x80", "the path is not valid UTF-8"), "above U+10FFFF"},
      {"a\xC3", invalid("a\xC3", "the path is not valid UTF-8"), "sequence cut off by the end"},
      {"\xC3(", invalid("\xC3(", "the path is not valid UTF-8"), "continuation byte missing"},
      {repeat(two_byte, 240), "ok", "240 two-byte characters"},
      {repeat(two_byte, 241), invalid(repeat(two_byte, 150) + "...", "the path is longer than 240 characters"),
       "241 two-byte characters; the display form stops at 300 bytes"},
      {repeat(four_byte, 120), "ok", "120 four-byte characters are 240 units"},
      {repeat(four_byte, 120) + "a", invalid(repeat(four_byte, 75) + "...", "the path is longer than 240 characters"),
       "241 units"},
      {repeat("\x01", 241), invalid(repeat("\\x01", 241), "the path is longer than 240 characters"),
       "length is checked before the bytes; control bytes shown escaped, 241 bytes are not cut"},
      {"a\tb", invalid("a\\x09b", "the path contains a control character"), "tab"},
      {"a\x7F", invalid("a\\x7f", "the path contains a control character"), "DEL, lowercase hex"},
      {"a\x1F", invalid("a\\x1f", "the path contains a control character"), "the last control byte below space"},
      {"a b", "ok", "space, the first byte above the control range"},
      {std::string("a\0b", 3), invalid("a\\x00b", "the path contains a control character"), "NUL"},
      {"a\"b", invalid("a\"b", "the path contains a character Windows does not allow in names"), "double quote"},
      {"a*", invalid("a*", "the path contains a character Windows does not allow in names"), "star"},
      {"<a", invalid("<a", "the path contains a character Windows does not allow in names"), "less than"},
      {"a>", invalid("a>", "the path contains a character Windows does not allow in names"), "greater than"},
      {"a?", invalid("a?", "the path contains a character Windows does not allow in names"), "question mark"},
      {"a|b", invalid("a|b", "the path contains a character Windows does not allow in names"), "bar"},
      {"C:/a", invalid("C:/a", "the path contains ':' (drive letter or alternate data stream)"), "drive letter"},
      {"a:b", invalid("a:b", "the path contains ':' (drive letter or alternate data stream)"), "stream"},
      {"a\\b", invalid("a\\b", "the path contains '\\' (only '/' is allowed)"), "backslash"},
      {"a\\..", invalid("a\\..", "the path contains '\\' (only '/' is allowed)"),
       "the backslash is found before any component rule"},
      {":\x01", invalid(":\\x01", "the path contains ':' (drive letter or alternate data stream)"),
       "the first forbidden byte decides"},
      {"/a", invalid("/a", "the path is absolute"), "leading slash"},
      {"//a", invalid("//a", "the path is absolute"), "absolute comes before the empty component"},
      {"a//b", invalid("a//b", "the path has an empty component"), "doubled slash"},
      {"a/", invalid("a/", "the path has an empty component"), "trailing slash"},
      {"./a", invalid("./a", "the path has a '.' or '..' component"), "dot"},
      {"a/..", invalid("a/..", "the path has a '.' or '..' component"), "dot dot"},
      {"../a", invalid("../a", "the path has a '.' or '..' component"), "leading dot dot"},
      {"a/b.", invalid("a/b.", "a path component ends with a dot or a space"), "trailing dot"},
      {"a/b ", invalid("a/b ", "a path component ends with a dot or a space"), "trailing space"},
      {"a./b", invalid("a./b", "a path component ends with a dot or a space"), "in a folder too"},
      {"Nul ", invalid("Nul ", "a path component ends with a dot or a space"), "the trailing space is found first"},
      {"x/COM1.txt", invalid("x/COM1.txt", "a path component is a reserved device name"), "COM1.txt"},
      {"aux/x", invalid("aux/x", "a path component is a reserved device name"), "aux as a folder"},
      {"a//COM1", invalid("a//COM1", "the path has an empty component"), "components from left to right"},
      {"COM1x", "ok", "COM1x"},
      {"auxiliary", "ok", "auxiliary"},
      {"a/.b", "ok", "a component may start with a dot"},
  };
  // EXPECT rather than ASSERT, so every failing row is reported in one run.
  for (const PathCase& c : cases) {
    EXPECT_EQ(outcome(check_relative_path(c.path)), c.expected) << c.comment;
  }
}

// Calls is_reserved_name on single components directly. So "Nul " counts as reserved here, while
// check_relative_path reports its trailing space first.
TEST(RelativePath, ReservedNames) {
  const struct {
    const char* component;
    bool reserved;
    const char* comment;
  } cases[] = {
      {"CON", true, "device"},
      {"con.txt", true, "extension ignored"},
      {"Nul ", true, "trailing space"},
      {"nul  .txt", true, "spaces before the dot dropped"},
      {"PRN", true, "printer"},
      {"aux", true, "lower case"},
      {"CONIN$", true, "console in"},
      {"conout$.log", true, "console out"},
      {"com0", true, "digit zero"},
      {"COM1.txt", true, "COM1.txt"},
      {"LPT9", true, "LPT9"},
      {"LPT\xC2\xB9.log", true, "LPT with superscript one"},
      {"com\xC2\xB2", true, "superscript two"},
      {"COM\xC2\xB3", true, "superscript three"},
      {"COM\xC2\xB4", false, "U+00B4 is no superscript digit"},
      {"COM\xE2\x81\xB4", false, "superscript four is not a device"},
      {"console", false, "longer word"},
      {"com10", false, "two digits"},
      {"lpt", false, "no digit"},
      {"COM1x", false, "COM1x"},
      {"auxiliary", false, "auxiliary"},
      {" aux", false, "leading space counts"},
      {"COMx", false, "letter instead of digit"},
      {"", false, "empty"},
      {".con", false, "empty part before the dot"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_reserved_name(c.component), c.reserved) << c.comment;
  }
}

// Only bytes below 32 and byte 127 are escaped; 0x80 passes through raw. In the last check the
// 300-byte budget counts input bytes: the newline is byte 300 and becomes the four bytes "\x0a",
// and the "!" beyond it is replaced by "...".
TEST(RelativePath, DisplayForm) {
  EXPECT_EQ(display_path("a\x1f\x7f\x80z"), "a\\x1f\\x7f\x80z");
  EXPECT_EQ(display_path(std::string(300, 'a')), std::string(300, 'a'));
  EXPECT_EQ(display_path(std::string(301, 'a')), std::string(300, 'a') + "...");
  EXPECT_EQ(display_path(std::string(299, 'a') + "\n!"), std::string(299, 'a') + "\\x0a...");
}

// Empty text is valid and has length 0, not nothing, so an empty optional means only invalid text.
TEST(Utf8, LengthsAndConversions) {
  EXPECT_EQ(utf16_length_of_utf8(""), 0U);
  EXPECT_EQ(utf16_length_of_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 5U) << "1 + 1 + 1 + 2";
  // U+FFFF is one unit and U+10FFFF needs a surrogate pair, giving 1 + 2 = 3.
  EXPECT_EQ(utf16_length_of_utf8("\xEF\xBF\xBF\xF4\x8F\xBF\xBF"), 3U) << "U+FFFF and U+10FFFF";
  EXPECT_FALSE(utf16_length_of_utf8("\xF5\x80\x80\x80")) << "lead byte above F4";
  EXPECT_FALSE(utf16_length_of_utf8("\x80")) << "lone continuation byte";

  const std::string text = "x\xC3\xA9\xF0\x9F\x98\x80";
  const Result<std::u16string> wide = utf8_to_utf16(text);
  ASSERT_TRUE(wide.ok());
  // The four-byte character becomes a surrogate pair, so four UTF-8 characters (seven bytes) give
  // four UTF-16 units.
  EXPECT_EQ(*wide, (std::u16string{u'x', 0x00E9, 0xD83D, 0xDE00}));
  EXPECT_EQ(outcome(utf16_to_utf8(*wide)), "ok");
  // The round trip must give back the original bytes exactly.
  EXPECT_EQ(utf16_to_utf8(*wide).value(), text);
  EXPECT_EQ(outcome(utf8_to_utf16("\xED\xBF\xBF")), "VX-UPD-004: Text is not valid UTF-8.");
  // A high surrogate with nothing after it is refused, just like a low surrogate followed by a
  // high one.
  EXPECT_EQ(outcome(utf16_to_utf8(std::u16string{u'a', 0xD800})), "VX-UPD-004: Text is not valid UTF-16.");
  EXPECT_EQ(outcome(utf16_to_utf8(std::u16string{0xDC00, 0xD800})), "VX-UPD-004: Text is not valid UTF-16.")
      << "pair in the wrong order";
  // Empty converts to empty in both directions and is not a failure.
  EXPECT_EQ(utf8_to_utf16("").value(), u"");
  EXPECT_EQ(utf16_to_utf8(u"").value(), "");
}

// `expected` is nullopt when no pair of paths may collide.
struct CollisionCase {
  std::vector<std::string_view> paths;
  std::optional<std::pair<std::size_t, std::size_t>> expected;
  const char* comment;
};

// Reported pairs follow the header's rule: the later index is the smallest one that collides. The
// earlier index is the path that owns the colliding name. In {"q","a/b","a/c","A/C"} that is the
// exact match at 2, even though folder "a" was first seen at 1. A folder is recorded under the
// first path that introduced it, which is why "A" against {"a/b","a/c"} gives 0.
TEST(Collisions, CaseInsensitiveRule) {
  using Pair = std::pair<std::size_t, std::size_t>;
  const CollisionCase cases[] = {
      {{"Data/x", "data/X"}, Pair{0, 1}, "same path in other letter case"},
      {{"data", "Data/x"}, Pair{0, 1}, "a file named like a later path's folder"},
      {{"a/b", "A"}, Pair{0, 1}, "a later file named like an earlier folder"},
      {{"a/b/c", "x", "A/B"}, Pair{0, 2}, "deeper folder"},
      {{"a/b", "a/c", "a/b/d"}, Pair{0, 2}, "file a/b then folder a/b"},
      {{"q", "a/b", "a/c", "A/C"}, Pair{2, 3}, "earlier index of the equal path, not of the folder"},
      {{"a/b", "a/c", "A"}, Pair{0, 2}, "the folder is recorded by its first path"},
      {{"a", "b", "c"}, std::nullopt, "distinct"},
      {{"a/b", "a/c", "ab/c", "a.b"}, std::nullopt, "shared folders are fine; 'ab' is not 'a'"},
      {{"x", "x", "y", "Y"}, Pair{0, 1}, "the first collision ends the check"},
      {{"\xC3\xA9t\xC3\xA9/a", "\xC3\x89T\xC3\x89/A"}, Pair{0, 1}, "é and É"},
      {{"\xD0\xB4/a", "\xD0\x94/b", "\xD0\x94"}, Pair{0, 2}, "Cyrillic д / Д as a folder"},
      {{"\xCE\xA3", "\xCF\x83", "\xCF\x82"}, Pair{0, 1}, "Greek sigma folds"},
      {{"stra\xC3\x9F"
        "e",
        "STRASSE"},
       std::nullopt,
       "ß has no one-to-one upper case: no SS folding"},
      {{"\xEF\xBD\x81", "\xEF\xBC\xA1"}, Pair{0, 1}, "fullwidth a and A"},
      {{"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"}, Pair{0, 1}, "Deseret, outside the BMP"},
      {{"\xE9", "\xC3\x89"}, Pair{0, 1}, "invalid UTF-8 is widened byte by byte (0xE9 is é) and folded"},
      {{"\xC3\xBF", "\xC5\xB8"}, Pair{0, 1}, "ÿ upper-cases to U+0178 outside Latin-1"},
      {{}, std::nullopt, "nothing"},
  };
  for (const CollisionCase& c : cases) {
    EXPECT_EQ(find_collision(c.paths), c.expected) << c.comment;
  }
}

// Each of the 2000 paths lies in its own folder f0 to f1999, so the first 2000 do not collide. The
// extra "DATA/F1999" is a file whose folded name equals the folder of path 1999, giving (1999,
// 2000).
TEST(Collisions, ManyPaths) {
  std::vector<std::string> storage;
  for (int i = 0; i < 2000; ++i) storage.push_back("data/f" + std::to_string(i) + "/file.bin");
  storage.push_back("DATA/F1999");
  const std::vector<std::string_view> paths(storage.begin(), storage.end());
  // first(2000) leaves out the colliding path, so the two calls differ only by that one path.
  EXPECT_EQ(find_collision(std::span(paths).first(2000)), std::nullopt);
  EXPECT_EQ(find_collision(paths), (std::pair<std::size_t, std::size_t>{1999, 2000}));
}

struct RootCase {
  std::string root;
  std::string expected;  // the resolved root, or the failure text
  const char* comment;
};

TEST(Root, LinuxForms) {
  // "/" plus 31999 ASCII bytes is 32000 units, exactly the limit, so the row passes. Adding
  // "/x/.." still passes because length is measured after normalising. One more 'r' makes 32001
  // and fails.
  const std::string long_root = "/" + std::string(31999, 'r');
  // Non-UTF-8 bytes only change how the root is shown in a message ("?"); "/g\xFF/" still resolves
  // and keeps its bytes.
  const RootCase cases[] = {
      {"/games/Play/", "/games/Play", "trailing slash removed"},
      {"/games//play/./x/..", "/games/play", "dot segments and doubled slashes removed; case kept"},
      {"/", "/", "the root stays"},
      {"//", "/", "only slashes"},
      {"/..", "/", "nothing above the root"},
      {"/a/../../b", "/b", "climbing stops at the root"},
      {long_root, long_root, "32000 units"},
      {long_root + "/x/..", long_root, "measured after normalising"},
      {long_root + "r", "VX-FILE-004: The root folder path is too long.", "32001 units"},
      {"", "VX-APP-099: Invalid root folder \"\": the path is empty.", "empty"},
      {std::string("/a\0b", 4),
       "VX-APP-099: Invalid root folder \"/a" + std::string(1, '\0') + "b\": the path contains a NUL character.",
       "NUL"},
      {"games", "VX-APP-099: Invalid root folder \"games\": the path is not absolute.", "bare folder name"},
      {"./games", "VX-APP-099: Invalid root folder \"./games\": the path is not absolute.", "relative"},
      {"C:\\Games", "VX-APP-099: Invalid root folder \"C:\\Games\": the path is not absolute.", "Windows form"},
      {"g\xFF", "VX-APP-099: Invalid root folder \"?\": the path is not absolute.", "not UTF-8: shown as ?"},
      {"/g\xFF/", "/g\xFF", "bytes that are not UTF-8 are a valid Linux root"},
  };
  for (const RootCase& c : cases) {
    const Result<std::filesystem::path> result = resolve_root(c.root);
    // native() holds the path's bytes, so the comparison is byte for byte, matching Linux case
    // rules.
    EXPECT_EQ(result.ok() ? result->native() : result.failure().text(), c.expected) << c.comment;
  }
}

TEST(Root, Join) {
  // 1 + 31991 = 31992 units, plus the 8 of "/a/b.txt", gives 32000. With one more 'r' the root
  // alone (31993) is within its limit, so the failure comes from the join limit, not from
  // resolve_root.
  const std::string long_root = "/" + std::string(31991, 'r');  // with "/a/b.txt": 32000 units
  const RootCase cases[] = {
      {"/games/vx/", "/games/vx/a/b.txt", "one separator"},
      {"/games/./vx", "/games/vx/a/b.txt", "root resolved"},
      {"/", "/a/b.txt", "the root folder itself"},
      {long_root, long_root + "/a/b.txt", "32000 units"},
      {long_root + "r", "VX-FILE-004: The install folder path is too long.", "32001 units"},
      {"games", "VX-APP-099: Invalid root folder \"games\": the path is not absolute.", "root failure"},
  };
  for (const RootCase& c : cases) {
    const Result<std::filesystem::path> result = join_install_path(c.root, "a/b.txt");
    EXPECT_EQ(result.ok() ? result->native() : result.failure().text(), c.expected) << c.comment;
  }
  // Both arguments are invalid here, and only the relative-path reason appears, so the relative
  // path is checked before the root.
  EXPECT_EQ(outcome(join_install_path("games", "a/../b")), invalid("a/../b", "the path has a '.' or '..' component"))
      << "the relative path is checked first";
}

// Comparison is byte for byte on normal forms: the prefix must end at a '/' boundary. When the
// folder is "/", its own trailing '/' supplies that boundary.
TEST(Root, Below) {
  const struct {
    const char* folder;
    const char* path;
    bool below;
    const char* comment;
  } cases[] = {
      {"/games/vx", "/games/vx/a", true, "child"},
      {"/games/vx", "/games/vx/a/b", true, "grandchild"},
      {"/games/vx", "/games/vx", false, "the folder itself"},
      {"/games/vx", "/games/vx2", false, "sibling whose name starts like the folder's"},
      {"/games/vx", "/games/vx2/a", false, "inside that sibling"},
      {"/games/vx", "/games/VX/a", false, "letter case counts on Linux"},
      {"/", "/a", true, "below the root"},
      {"/", "/", false, "the root itself"},
      {"/games/vx", "/games", false, "above"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_below(c.folder, c.path), c.below) << c.comment;
  }
}

}  // namespace
}  // namespace vx::format
