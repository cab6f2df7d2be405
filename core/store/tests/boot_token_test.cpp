/*
 * Table-driven tests for the boot-token helpers. They cover the text forms parse_boot_id accepts,
 * read_boot_token over a FakeEnvironment and over the real process environment, folder_identity
 * over a MemoryFileSystem, and the rule order stop_kind uses to classify how a journalled run
 * ended. Each row's comment is streamed into its failing expectation. outcome() flattens a Result
 * to "ok" or its failure text, so success and failure compare as plain strings.
 */
#include "core/store/boot_token.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/system.h"
#include "testing/fake_system.h"
#include "testing/memory_file_system.h"

namespace vx::core::store {
namespace {

using vx::testing::FakeEnvironment;
using vx::testing::MemoryFileSystem;

// Works for any Result type, so a table column can expect either "ok" or an exact failure text.
template <class T>
std::string outcome(const format::Result<T>& result) {
  return result.ok() ? "ok" : result.failure().text();
}

constexpr BootToken k_token = {0x8f, 0x1c, 0x2b, 0x3d, 0x4e, 0x5f, 0x60, 0x71,
                               0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9};
constexpr BootToken k_other_token = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr BootToken k_unknown{};

// Only the hyphenated 8-4-4-4-12 hex form parses, with at most one trailing line feed; upper- and
// lower-case digits give the same token.
TEST(BootId, ParsesTheUuidTextAndNothingElse) {
  const struct {
    std::string text;
    std::optional<BootToken> expected;
    const char* comment;
  } cases[] = {
      {"8f1c2b3d-4e5f-6071-8293-a4b5c6d7e8f9\n", k_token, "as the kernel writes it"},
      {"8f1c2b3d-4e5f-6071-8293-a4b5c6d7e8f9", k_token, "without the line feed"},
      {"8F1C2B3D-4E5F-6071-8293-A4B5C6D7E8F9\n", k_token, "upper-case digits"},
      {"00000000-0000-0000-0000-000000000000\n", k_unknown, "all zero parses (and is unknown)"},
      {"8f1c2b3d-4e5f-6071-8293-a4b5c6d7e8f9\n\n", std::nullopt, "two line feeds"},
      {" 8f1c2b3d-4e5f-6071-8293-a4b5c6d7e8f9", std::nullopt, "a leading space"},
      {"8f1c2b3d4e5f-6071-8293-a4b5c6d7e8f9-", std::nullopt, "a hyphen out of place"},
      {"8f1c2b3d-4e5f-6071-8293-a4b5c6d7e8f", std::nullopt, "a digit short"},
      {"8f1c2b3d-4e5f-6071-8293-a4b5c6d7e8f90", std::nullopt, "a digit too many"},
      {"8f1c2b3g-4e5f-6071-8293-a4b5c6d7e8f9", std::nullopt, "not a hex digit"},
      {"8f1c2b3d+4e5f-6071-8293-a4b5c6d7e8f9", std::nullopt, "another separator"},
      {"", std::nullopt, "empty"},
  };
  // The streamed comment identifies the failing row, since the loop reports no index.
  for (const auto& c : cases) EXPECT_EQ(parse_boot_id(c.text), c.expected) << c.comment;
}

// A readable but unusable boot ID fails with VX-APP-099. An unreadable one passes the
// environment's read failure through unchanged, as the second row's full text shows.
TEST(BootToken, ComesFromTheEnvironmentsBootId) {
  const struct {
    std::optional<std::string> boot_id;  // nothing: it cannot be read
    std::string expected;
    const char* comment;
  } cases[] = {
      {"8f1c2b3d-4e5f-6071-8293-a4b5c6d7e8f9\n", "ok", "a boot ID"},
      {std::nullopt,
       "VX-DISK-006: Cannot open \"/proc/sys/kernel/random/boot_id\": The system cannot find the file specified. "
       "(0x00000002)",
       "no boot ID (no /proc)"},
      {"00000000-0000-0000-0000-000000000000\n", "VX-APP-099: The system's boot ID is not usable.",
       "all zero would read as unknown"},
      {"not a uuid", "VX-APP-099: The system's boot ID is not usable.", "garbage"},
  };
  for (const auto& c : cases) {
    // A fresh environment per row, so no boot ID carries over from the row before.
    FakeEnvironment environment;
    environment.set_boot_id(c.boot_id);
    const auto token = read_boot_token(environment);
    EXPECT_EQ(outcome(token), c.expected) << c.comment;
    // Only successful reads are compared with k_token; failing rows are checked by their text
    // alone.
    if (token.ok()) {
      EXPECT_EQ(*token, k_token) << c.comment;
    }
  }
}

// Reads the real machine's boot ID, so it depends on the host providing one.
TEST(BootToken, TheMachinesOwnIsKnownAndStable) {
  const auto first = read_boot_token(platform::process_environment());
  ASSERT_TRUE(first.ok()) << outcome(first);
  EXPECT_FALSE(is_unknown(*first));
  const auto second = read_boot_token(platform::process_environment());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second) << "every process of one boot sees the same token";
}

// Identity must stay the same across repeated reads, and must change when the folder is removed
// and recreated at the same path. A missing path fails with VX-DISK-006, and only the code prefix,
// the first 12 characters, is compared.
TEST(FolderIdentity, NamesTheFolderNotItsPath) {
  MemoryFileSystem fs;
  fs.add_folder("/games/vx");
  const auto before = folder_identity(fs, "/games/vx");
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(outcome(folder_identity(fs, "/games/vx")), "ok");
  EXPECT_EQ(*folder_identity(fs, "/games/vx"), *before);
  ASSERT_TRUE(fs.remove_folder("/games/vx").ok());
  ASSERT_TRUE(fs.create_folder("/games/vx").ok());
  const auto after = folder_identity(fs, "/games/vx");
  ASSERT_TRUE(after.ok());
  EXPECT_NE(*after, *before) << "a folder made anew at the same path is another folder";
  EXPECT_EQ(outcome(folder_identity(fs, "/games/gone")).substr(0, 12), "VX-DISK-006:");
}

// The rows give the rule order. A returning drive, the reverify flag, or a header naming another
// folder ID or volume makes any stop unclean. Otherwise a paused record is clean, even across a
// restart or with no header. Otherwise an unpaused record ends with the process only when its
// header's token is known and equals the current one, and is unclean in every other case.
TEST(StopKind, FirstRuleThatApplies) {
  const FileId here{7, {1, 2, 3}};
  const FileId restored{7, {9, 9, 9}};
  const FileId other_volume{8, {1, 2, 3}};
  // Builds a record with seq 5. A header is attached only when a token is given, and it copies the
  // given folder's volume and ID, so a row can fake a restored or moved folder.
  const auto record = [&](std::uint32_t flags, std::optional<BootToken> token, const FileId& folder) {
    format::JournalRecord r;
    r.seq = 5;
    r.flags = flags;
    if (token) {
      format::JournalHeader header;
      header.boot_token = *token;
      header.volume_serial = folder.volume;
      header.file_id = folder.id;
      r.header = header;
    }
    return r;
  };
  constexpr std::uint32_t paused = format::k_journal_flag_paused;
  constexpr std::uint32_t reverify = format::k_journal_flag_reverify;
  const struct {
    format::JournalRecord journal;
    BootToken current;
    DriveBack drive_back;
    StopKind expected;
    const char* comment;
  } cases[] = {
      {record(0, k_token, here), k_token, DriveBack::no, StopKind::process_ended, "killed, no restart"},
      {record(0, k_token, here), k_other_token, DriveBack::no, StopKind::unclean, "the machine restarted"},
      {record(paused, k_token, here), k_other_token, DriveBack::no, StopKind::clean, "a pause survives a restart"},
      {record(paused, k_token, here), k_token, DriveBack::no, StopKind::clean, "a pause, same boot"},
      {record(paused, k_token, here), k_token, DriveBack::yes, StopKind::unclean, "the drive came back"},
      {record(0, k_token, here), k_token, DriveBack::yes, StopKind::unclean, "the drive came back, same boot"},
      {record(paused | reverify, k_token, here), k_token, DriveBack::no, StopKind::unclean, "bit 1 is set"},
      {record(paused, k_token, restored), k_token, DriveBack::no, StopKind::unclean, "restored from a backup"},
      {record(paused, k_token, other_volume), k_token, DriveBack::no, StopKind::unclean, "on another volume"},
      {record(0, k_token, restored), k_token, DriveBack::no, StopKind::unclean, "replaced, same boot"},
      {record(paused, std::nullopt, here), k_token, DriveBack::no, StopKind::clean, "a pause without HEADER"},
      {record(0, std::nullopt, here), k_token, DriveBack::no, StopKind::unclean, "no HEADER"},
      {record(0, k_unknown, here), k_unknown, DriveBack::no, StopKind::unclean, "both tokens unknown"},
      {record(0, k_unknown, here), k_token, DriveBack::no, StopKind::unclean, "the record's token is unknown"},
      {record(0, k_token, here), k_unknown, DriveBack::no, StopKind::unclean, "the current token is unknown"},
      {record(paused, k_token, here), k_unknown, DriveBack::no, StopKind::clean, "unknown token, clean pause"},
  };
  // Every row is judged against the same current folder, `here`.
  for (const auto& c : cases) EXPECT_EQ(stop_kind(c.journal, c.current, here, c.drive_back), c.expected) << c.comment;
}

}  // namespace
}  // namespace vx::core::store
