/*
 * Table-driven checks of is_utf8 and escape_controls: each row pairs an input with its expected
 * answer and a note that is printed when that row fails.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace vx::core {
namespace {

TEST(Text, Utf8) {
  const struct {
    std::string text;
    bool valid;
    const char* comment;
  } cases[] = {
      {"", true, "empty"},
      {"plain ASCII", true, "ASCII"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "two, three and four bytes"},
      {"\xC3", false, "cut short"},
      {"\x80", false, "a stray continuation byte"},
      {"\xC0\xAF", false, "overlong"},
      {"\xED\xA0\x80", false, "a surrogate"},
      {"\xF4\x90\x80\x80", false, "above U+10FFFF"},
      {"\xFF", false, "never in UTF-8"},
  };
  // Every row runs even after an earlier one fails, and the streamed note names the failing row.
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.text), c.valid) << c.comment;
}

TEST(Text, EscapeControls) {
  const struct {
    std::string text;
    std::string shown;
    const char* comment;
  } cases[] = {
      {"/games/Vexaworks", "/games/Vexaworks", "nothing to escape"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd", "tab, line feed, carriage return"},
      {std::string("a\0b", 3), "a\\x00b", "NUL"},
      {"\x1B[2J", "\\x1B[2J", "a terminal escape"},
      {"\x1F \x7F", "\\x1F \\x7F", "the last C0 control, space and DEL"},
      {"\xC2\x85\xC2\x9B\xC2\xA0", "\\u0085\\u009B\xC2\xA0", "C1 controls; no-break space stays"},
      {"\x9B", "\\x9B", "a lone C1 byte is not UTF-8"},
      {"caf\xC3\xA9", "caf\xC3\xA9", "UTF-8 stays"},
      {"\xC3", "\\xC3", "a cut-short sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.text), c.shown) << c.comment;
}

}  // namespace
}  // namespace vx::core
