/*
 * Checks the object path rule two ways: a table of paths at and just past each limit of the rule,
 * each with the outcome it must get, and the paths that blob_object_path, manifest_key and
 * pointer_path produce, which must all pass it.
 */
#include "format/object_path.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "format/content_key.h"
#include "format/pointer.h"

namespace vx::format {
namespace {

// One table row: the path, whether the rule must accept it, and a label printed with the path when
// the check fails.
struct PathCase {
  std::string path;
  bool valid;
  std::string_view why;
};

TEST(ObjectPath, Rule) {
  const PathCase cases[] = {
      {"ch/live.json", true, "the channel pointer"},
      {"a", true, "one character"},
      {"A-Z_a.z/0-9", true, "every allowed character class"},
      {"a/.hidden/..x/x..", true, "dots inside a segment name are fine"},
      {std::string(512, 'a'), true, "512 characters"},
      {std::string(511, 'a') + "b", true, "512 characters, last not a slash"},
      {"", false, "empty"},
      {std::string(513, 'a'), false, "513 characters"},
      {"/a", false, "leading slash"},
      {"a/", false, "trailing slash"},
      {"/", false, "a slash alone"},
      {"a//b", false, "empty segment"},
      {"a/./b", false, "dot segment"},
      {"a/../b", false, "dot-dot segment"},
      {".", false, "a dot alone"},
      {"..", false, "dot-dot alone"},
      {"./a", false, "leading dot segment"},
      {"a/..", false, "trailing dot-dot segment"},
      {"a/.", false, "trailing dot segment"},
      {"a b", false, "space"},
      {"a?b", false, "query"},
      {"a#b", false, "fragment"},
      {"a%2fb", false, "percent escape"},
      {"a\\b", false, "backslash"},
      {"a:b", false, "colon"},
      {std::string("a\0b", 3), false, "NUL byte"},
      {"\xc3\xa9", false, "non-ASCII"},
  };
  for (const PathCase& c : cases) {
    EXPECT_EQ(is_valid_object_path(c.path), c.valid) << c.why << ": " << c.path;
  }
}

TEST(ObjectPath, ThePathsOfReleaseObjectsPassTheRule) {
  // Four fill bytes with the last byte set to 1 give keys of varied bytes; each key's blob path,
  // and its manifest key for versions 0, 1, 12 and the largest u32, must pass the rule.
  for (int fill : {0x00, 0x3f, 0x7a, 0xff}) {
    ContentKey key;
    key.bytes.fill(static_cast<std::uint8_t>(fill));
    key.bytes[31] = 0x01;
    EXPECT_TRUE(is_valid_object_path(blob_object_path(key))) << blob_object_path(key);
    for (std::uint32_t version : {0U, 1U, 12U, 4294967295U}) {
      EXPECT_TRUE(is_valid_object_path(manifest_key(version, key))) << manifest_key(version, key);
    }
  }
  for (const std::string& channel :
       {std::string("live"), std::string("a"), std::string("0-beta"), std::string(32, 'z')}) {
    const Result<std::string> path = pointer_path(channel);
    // A refused channel name stops the test, since its path value would not be there to check.
    ASSERT_TRUE(path.ok()) << channel;
    EXPECT_TRUE(is_valid_object_path(path.value())) << path.value();
  }
}

}  // namespace
}  // namespace vx::format
