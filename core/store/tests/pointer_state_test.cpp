/*
 * Tests accept_pointer. It checks a signed pointer envelope against trusted keys, the channel,
 * expiry and a floor seq, and records the accepted seq and envelope text in a per-channel JSON
 * state file under a data folder. The floor is the larger of the state file's min_seq and the
 * installed_seq passed in, and a state file that cannot be read counts as absent. The state is
 * replaced through a temporary file and a write-through rename. When folder creation or the write
 * fails, the old state stays, the pointer is still accepted and the failure becomes a warning.
 * Tests use a temp folder through FaultyFileSystem; power-cut tests use an in-memory file system.
 */
#include "core/store/pointer_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system.h"
#include "testing/memory_file_system.h"
#include "testing/pointer_fixture.h"
#include "testing/temp_dir.h"

namespace vx::core::store {
namespace {

using format::Pointer;
using format::Result;
using vx::testing::read_text_file;
using vx::testing::sample_pointer;
using vx::testing::signed_pointer;
using vx::testing::TempDir;
using vx::testing::write_text_file;

constexpr std::int64_t k_now = 1700000100;  // inside the sample pointers' lifetime

using vx::testing::FaultyFileSystem;
using vx::testing::FsCall;

// Each state write ends in one rename, so tests use this count as the number of state writes.
int renames(const FaultyFileSystem& fs) { return static_cast<int>(fs.paths(FsCall::rename).size()); }

// Counts only renames recorded with write-through, the durable replacement the state file needs.
int durable_renames(const FaultyFileSystem& fs) {
  const auto records = fs.records();
  return static_cast<int>(std::count_if(records.begin(), records.end(), [](const FaultyFileSystem::Record& r) {
    return r.call == FsCall::rename && r.write_through;
  }));
}

// Views the characters as bytes without copying, so the text must outlive the returned span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class AcceptPointer : public ::testing::Test {
 protected:
  const vx::testing::SigningKey key_ = vx::testing::make_signing_key(1, 11);
  // Only this key is trusted, so envelopes signed with any other key fail the signature check.
  const std::vector<format::TrustedKey> trusted_ = {key_.trusted()};
  TempDir temp_;
  const std::filesystem::path data_dir_ = temp_ / "data";
  const std::filesystem::path state_file_ = data_dir_ / "pointer-live.json";
  FaultyFileSystem fs_{platform::local_file_system()};

  std::string envelope(std::uint64_t seq, std::string channel = "live") {
    return signed_pointer(key_, sample_pointer(seq, std::move(channel)));
  }

  // Defaults give installed_seq 0, no warning output, the "live" channel and the fixture's data
  // folder; data_dir lets a test pass an empty or relative folder instead.
  Result<Pointer> accept(std::string_view envelope_text, std::uint64_t installed_seq = 0,
                         std::string* warning = nullptr, std::string_view channel = "live",
                         const std::optional<std::filesystem::path>& data_dir = std::nullopt) {
    return accept_pointer(fs_, data_dir.value_or(data_dir_), channel, bytes_of(envelope_text), trusted_, installed_seq,
                          k_now, warning);
  }

  // Builds the expected state file content with the same encoder, so tests compare file text
  // exactly.
  static std::string state_text(std::uint64_t min_seq, std::string_view pointer) {
    return format::encode_pointer_state(format::PointerState{min_seq, std::string(pointer)}).value();
  }
};

std::string outcome(const Result<Pointer>& result) { return result.ok() ? "ok" : result.failure().text(); }

TEST_F(AcceptPointer, FirstAcceptanceCreatesTheFolderAndRecordsTheFloor) {
  const std::string e5 = envelope(5);
  const Result<Pointer> result = accept(e5);
  ASSERT_TRUE(result.ok()) << result.failure().text();
  EXPECT_EQ(result.value(), sample_pointer(5));
  // A first acceptance stores seq 5 as the floor together with the whole envelope text.
  EXPECT_EQ(read_text_file(state_file_), state_text(5, e5));
  EXPECT_EQ(durable_renames(fs_), 1) << "replaced atomically with write-through";
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "pointer-live.json.tmp"));
}

TEST_F(AcceptPointer, SamePointerTwiceWritesOnce) {
  const std::string e5 = envelope(5);
  ASSERT_TRUE(accept(e5).ok());
  // A second acceptance of identical bytes makes no rename because the state already holds them.
  ASSERT_TRUE(accept(e5).ok());
  EXPECT_EQ(renames(fs_), 1);

  // The same seq in other bytes is recorded: the state keeps the envelope accepted last.
  const std::string e5_spaced = e5 + "\n";
  // The trailing newline changes the envelope bytes but not the seq, and that is enough to trigger
  // a write.
  ASSERT_TRUE(accept(e5_spaced).ok());
  EXPECT_EQ(renames(fs_), 2);
  EXPECT_EQ(read_text_file(state_file_), state_text(5, e5_spaced));
}

TEST_F(AcceptPointer, FloorRisesAndOlderPointersAreRefused) {
  const std::string e5 = envelope(5);
  const std::string e9 = envelope(9);
  ASSERT_TRUE(accept(e5).ok());
  ASSERT_TRUE(accept(e9).ok());
  EXPECT_EQ(read_text_file(state_file_), state_text(9, e9));

  EXPECT_EQ(outcome(accept(e5)), "VX-UPD-001: Pointer: seq 5 is older than the last accepted seq 9.");
  EXPECT_EQ(read_text_file(state_file_), state_text(9, e9)) << "a refusal leaves the state file alone";
  // The refused acceptance adds no rename to the two from the accepted ones.
  EXPECT_EQ(renames(fs_), 2);
}

TEST_F(AcceptPointer, FloorIsTheLargerOfStateAndInstalledRecord) {
  // The stored pointer text is not a real envelope, yet its min_seq of 6 still acts as the floor.
  write_text_file(state_file_, state_text(6, "earlier"));
  const std::string e7 = envelope(7);
  const struct {
    std::uint64_t seq;
    std::uint64_t installed_seq;
    std::string expected;
    const char* comment;
  } cases[] = {
      {5, 0, "VX-UPD-001: Pointer: seq 5 is older than the last accepted seq 6.", "state file above"},
      {6, 0, "ok", "equal to the state file"},
      {6, 7, "VX-UPD-001: Pointer: seq 6 is older than the last accepted seq 7.", "installed record above"},
      {7, 7, "ok", "equal to the installed record"},
  };
  // For example, seq 6 with installed_seq 7 gives a floor of max(6, 7) = 7, so 6 is refused; an
  // equal seq passes.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(accept(envelope(c.seq), c.installed_seq)), c.expected) << c.comment;
  }
  EXPECT_EQ(read_text_file(state_file_), state_text(7, e7));

  // Without the state file, the installed record alone still refuses a replayed older pointer.
  std::filesystem::remove(state_file_);
  // With no state file the floor is installed_seq alone, here 7.
  EXPECT_EQ(outcome(accept(envelope(5), 7)), "VX-UPD-001: Pointer: seq 5 is older than the last accepted seq 7.");
}

// A state file that cannot be read is no floor and no error; the next acceptance replaces it.
TEST_F(AcceptPointer, DamagedStateFileCountsAsAbsent) {
  std::string oversized = R"({"format":1,"min_seq":99,"pointer":""})";
  // Padding to 1048577 bytes puts the file one byte over 1 MiB, so it is rejected by size although
  // its JSON is valid.
  oversized.resize(1048577, ' ');
  const struct {
    std::string content;
    const char* comment;
  } cases[] = {
      {"not json", "garbage"},
      {R"({"format":1,"min_seq":99,"pointer":)", "cut short"},
      {R"({"format":1,"min_seq":-99,"pointer":""})", "negative min_seq"},
      {R"({"format":1,"min_seq":"99","pointer":""})", "min_seq as text"},
      {oversized, "larger than 1 MiB"},
      {"", "empty"},
  };
  for (const auto& c : cases) {
    write_text_file(state_file_, c.content);
    const std::string e3 = envelope(3);
    // Some cases carry min_seq 99, yet seq 3 is accepted because the damaged file sets no floor.
    EXPECT_EQ(outcome(accept(e3)), "ok") << c.comment;
    EXPECT_EQ(read_text_file(state_file_), state_text(3, e3)) << c.comment;
  }

  // A folder where the file should be: nothing to read, nothing that can be replaced, still accepted.
  std::filesystem::remove(state_file_);
  // With a folder at the state path, there is no file to read and nothing the rename can replace,
  // so the pointer is accepted with a warning.
  std::filesystem::create_directories(state_file_);
  std::string warning;
  EXPECT_EQ(outcome(accept(envelope(3), 0, &warning)), "ok");
  EXPECT_FALSE(warning.empty());
}

TEST_F(AcceptPointer, FormatMemberIsNotChecked) {
  // The floor of 4 still applies although format is 7 and pointer is a number rather than text.
  write_text_file(state_file_, R"({"format":7,"min_seq":4,"pointer":5})");
  EXPECT_EQ(outcome(accept(envelope(3))), "VX-UPD-001: Pointer: seq 3 is older than the last accepted seq 4.");
}

TEST_F(AcceptPointer, RefusedPointersLeaveTheStateFileAlone) {
  const std::string e5 = envelope(5);
  ASSERT_TRUE(accept(e5).ok());
  const struct {
    std::string envelope;
    std::string expected;
    const char* comment;
  } cases[] = {
      {envelope(6, "beta"), R"(VX-UPD-001: Pointer: it is for channel "beta", expected "live".)", "other channel"},
      {signed_pointer(vx::testing::make_signing_key(1, 22), sample_pointer(6)),
       "VX-UPD-001: Pointer: the signature is not valid.", "foreign key"},
      {"{", "", "not JSON"},
  };
  for (const auto& c : cases) {
    const Result<Pointer> result = accept(c.envelope);
    ASSERT_FALSE(result.ok()) << c.comment;
    // An empty expected text means only the failure itself is checked, as for the unparseable
    // envelope.
    if (!c.expected.empty()) {
      EXPECT_EQ(result.failure().text(), c.expected) << c.comment;
    }
  }
  format::Pointer expired = sample_pointer(6);
  // An expiry time equal to now already counts as expired.
  expired.expires_at = k_now;
  EXPECT_EQ(outcome(accept(signed_pointer(key_, expired))),
            "VX-UPD-002: Pointer: it expired at 1700000100 (now 1700000100).");
  EXPECT_EQ(read_text_file(state_file_), state_text(5, e5));
  // The refusals add no rename to the one made for seq 5.
  EXPECT_EQ(renames(fs_), 1);
}

// The state is only ever replaced whole: when the new one cannot be written, the old one stays as it was and the
// pointer is still accepted, with a warning for the caller.
TEST_F(AcceptPointer, FailedWriteIsAWarningAndKeepsTheOldState) {
  const std::string e5 = envelope(5);
  ASSERT_TRUE(accept(e5).ok());
  const struct {
    FsCall call;
    const char* suffix;
    const char* comment;
  } cases[] = {
      {FsCall::open, ".json.tmp", "the temporary file cannot be created"},
      {FsCall::rename, ".json", "power lost before the rename"},
  };
  for (const auto& c : cases) {
    fs_.clear_rules();
    // Code 5 is injected either into creating the temporary file or into the rename onto the
    // ".json" name.
    fs_.fail_path(c.call, c.suffix, 5);
    std::string warning;
    const Result<Pointer> result = accept(envelope(6), 0, &warning);
    ASSERT_TRUE(result.ok()) << c.comment;
    EXPECT_EQ(result.value().seq, 6U) << c.comment;
    EXPECT_TRUE(warning.starts_with("VX-FILE-003: Cannot ")) << c.comment << ": " << warning;
    EXPECT_TRUE(warning.ends_with(": Access is denied. (0x00000005)")) << c.comment << ": " << warning;
    EXPECT_EQ(read_text_file(state_file_), state_text(5, e5)) << c.comment;
    // Without a warning output the same failure is silent, and acceptance still succeeds.
    EXPECT_TRUE(accept(envelope(6)).ok()) << "no warning output asked for: " << c.comment;
  }
  fs_.clear_rules();
  const std::string e6 = envelope(6);
  ASSERT_TRUE(accept(e6).ok());
  // The state missed seq 6 during the failures; the first write that succeeds records it.
  EXPECT_EQ(read_text_file(state_file_), state_text(6, e6)) << "a later acceptance catches up";
}

TEST_F(AcceptPointer, MissingDataFolderCannotBeCreated) {
  // Folder creation is made to fail, so no state can be written, yet the pointer is accepted with
  // a warning that names the folder.
  fs_.fail_calls(FsCall::create_folder, 1, 1000, 5);
  std::string warning;
  EXPECT_EQ(outcome(accept(envelope(5), 0, &warning)), "ok");
  EXPECT_NE(warning.find("Cannot create the folder"), std::string::npos) << warning;
  EXPECT_FALSE(std::filesystem::exists(data_dir_));
}

TEST_F(AcceptPointer, NoStateFileWithoutAnAbsoluteDataFolder) {
  // Neither an empty nor a relative folder gives a state path, so nothing is read or written, but
  // installed_seq still sets the floor.
  for (const std::filesystem::path& data_dir : {std::filesystem::path(), std::filesystem::path("relative/data")}) {
    EXPECT_EQ(outcome(accept(envelope(5), 0, nullptr, "live", data_dir)), "ok") << data_dir;
    EXPECT_EQ(outcome(accept(envelope(4), 5, nullptr, "live", data_dir)),
              "VX-UPD-001: Pointer: seq 4 is older than the last accepted seq 5.")
        << "the installed record still counts: " << data_dir;
  }
  EXPECT_EQ(renames(fs_), 0);
  // A relative data folder must not be created relative to the working directory.
  EXPECT_FALSE(std::filesystem::exists("relative"));
}

TEST_F(AcceptPointer, ChannelNamesTheFileAndNeverLeavesTheFolder) {
  EXPECT_EQ(outcome(accept(envelope(5, "beta-1"), 0, nullptr, "beta-1")), "ok");
  EXPECT_TRUE(std::filesystem::exists(data_dir_ / "pointer-beta-1.json"));

  // An empty channel accepts any; its floor is kept in "pointer-.json".
  EXPECT_EQ(outcome(accept(envelope(5, "beta"), 0, nullptr, "")), "ok");
  EXPECT_TRUE(std::filesystem::exists(data_dir_ / "pointer-.json"));

  // Separators, "..", an upper-case letter and a leading '-' are all refused before any file is
  // touched.
  for (const std::string_view channel : {"../escape", "a/b", "/abs", "Live", "-x"}) {
    EXPECT_EQ(outcome(accept(envelope(5), 0, nullptr, channel)),
              "VX-APP-099: Invalid channel name (use 1-32 characters: a-z, 0-9 and '-').")
        << channel;
  }
  EXPECT_FALSE(std::filesystem::exists(temp_ / "escape.json"));
  // Only the two valid channels wrote state.
  EXPECT_EQ(renames(fs_), 2);
}

// A power cut at any call of an acceptance leaves the old state or the new one, whole, never a mix or an empty
// file; the pointer is accepted either way (a failed write is only a warning), and the floor that survives still
// holds.
TEST(AcceptPointerPowerCut, EveryCutLeavesTheOldOrTheNewState) {
  const vx::testing::SigningKey key = vx::testing::make_signing_key(1, 11);
  const std::vector<format::TrustedKey> trusted = {key.trusted()};
  const std::filesystem::path data_dir = "/home/player/.local/share/Vexaworks/Launcher";
  const std::filesystem::path state_file = data_dir / "pointer-live.json";
  const std::string e4 = signed_pointer(key, sample_pointer(4));
  const std::string e5 = signed_pointer(key, sample_pointer(5));
  const std::string e6 = signed_pointer(key, sample_pointer(6));
  const auto state_text = [](std::uint64_t min_seq, std::string_view pointer) {
    return format::encode_pointer_state(format::PointerState{min_seq, std::string(pointer)}).value();
  };

  // Runs once with no earlier state and once with a seq 5 state, so a cut has to preserve both the
  // old file and its absence.
  for (const bool had_state : {false, true}) {
    bool completed = false;
    std::size_t cuts_before_the_new_state = 0;
    for (std::size_t cut = 1; !completed; ++cut) {
      vx::testing::MemoryFileSystem memory;
      if (had_state) {
        memory.add_file(state_file, state_text(5, e5));
      }
      vx::testing::FaultyFileSystem faulty(memory);
      faulty.cut_power_at(cut);
      std::string warning;
      const Result<Pointer> accepted =
          accept_pointer(faulty, data_dir, "live", bytes_of(e6), trusted, 0, k_now, &warning);
      completed = !faulty.power_is_cut();
      faulty.restore_power();
      ASSERT_TRUE(accepted.ok()) << "cut at call " << cut << ": " << accepted.failure().text();
      // A warning appears exactly on the passes where power was cut before the acceptance
      // finished.
      EXPECT_EQ(warning.empty(), completed) << "cut at call " << cut << ": " << warning;

      const std::optional<std::string> after = memory.file_text(state_file);
      if (after == state_text(6, e6)) {
        continue;
      }
      ++cuts_before_the_new_state;
      EXPECT_FALSE(completed);
      if (had_state) {
        EXPECT_EQ(after, state_text(5, e5)) << "cut at call " << cut;
        // The check runs against memory directly, after power is back, to show the surviving seq 5
        // floor still refuses seq 4.
        EXPECT_EQ(outcome(accept_pointer(memory, data_dir, "live", bytes_of(e4), trusted, 0, k_now)),
                  "VX-UPD-001: Pointer: seq 4 is older than the last accepted seq 5.")
            << "the old floor still holds after a cut at call " << cut;
      } else {
        EXPECT_EQ(after, std::nullopt) << "cut at call " << cut;
      }
    }
    // More than three cut points before the new state shows that the loop exercised real
    // interruptions of the write.
    EXPECT_GT(cuts_before_the_new_state, 3u) << "the write takes several calls that a cut can interrupt";
  }
}

TEST(PointerStatePath, OnlyAbsoluteFoldersAndSafeChannels) {
  EXPECT_EQ(pointer_state_path("/var/lib/vx", "live"), std::filesystem::path("/var/lib/vx/pointer-live.json"));
  // The empty channel is allowed and maps to "pointer-.json", while an empty or relative folder
  // and a channel with ".." give no path.
  EXPECT_EQ(pointer_state_path("/var/lib/vx", ""), std::filesystem::path("/var/lib/vx/pointer-.json"));
  EXPECT_EQ(pointer_state_path("", "live"), std::nullopt);
  EXPECT_EQ(pointer_state_path("var/lib/vx", "live"), std::nullopt);
  EXPECT_EQ(pointer_state_path("/var/lib/vx", "../x"), std::nullopt);
}

}  // namespace
}  // namespace vx::core::store
