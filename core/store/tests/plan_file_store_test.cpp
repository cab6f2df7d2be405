/*
 * Tests the plan file store. write_plan_file encodes a plan, names the file after its plan_id
 * under the .vxupdate folder and replaces it through a ".tmp" file and a rename. read_plan_file
 * reads the bytes, checks that they hash to the name, then decodes them. Most tests use the local
 * file system in a temporary folder, wrapped in FaultyFileSystem to inject failures. The power-cut
 * test uses an in-memory file system instead. Helpers read and overwrite whole files so a test can
 * damage a stored plan.
 */
#include "core/store/plan_file_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/system.h"
#include "testing/memory_file_system.h"
#include "testing/temp_dir.h"

namespace vx::core::store {
namespace {

namespace fs = std::filesystem;
using vx::testing::FaultyFileSystem;
using vx::testing::FsCall;
using vx::testing::TempDir;

template <class T>
std::string outcome(const format::Result<T>& result) {
  // Collapses a result to "ok" or its failure text, so one EXPECT_EQ can check success and failure
  // alike.
  return result.ok() ? "ok" : result.failure().text();
}

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  // The 1 << 20 byte cap (1 MiB) bounds the read; a failed read marks the test failed and yields
  // an empty vector, so the caller's comparison still runs.
  IoResult<std::vector<std::uint8_t>> bytes = read_whole_file(platform::local_file_system(), path, 1 << 20);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? bytes.value() : std::vector<std::uint8_t>{};
}

void put_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  ASSERT_TRUE(write_file_atomically(platform::local_file_system(), path, bytes).ok());
}

format::Plan sample_plan() {
  format::Plan plan;
  plan.kind = format::PlanKind::repair;
  plan.manifest_b3 = format::blake3(std::vector<std::uint8_t>{1, 2, 3});
  plan.full = false;
  plan.selection = {2, 5, 9};
  plan.sources = {{0, 1, 2}, {1, 3, 4}, {0, 5, 6}};
  plan.cuts = {1};
  plan.core_parts = 1;
  plan.write_modes = {format::WriteMode::staged, format::WriteMode::skip, format::WriteMode::direct};
  return plan;
}

class PlanFileStoreTest : public ::testing::Test {
 protected:
  // The .vxupdate folder is created beforehand because plan files are placed inside it.
  PlanFileStoreTest() : install_(dir_ / "game") { fs::create_directories(install_ / ".vxupdate"); }

  TempDir dir_;
  fs::path install_;
  FaultyFileSystem fs_{platform::local_file_system()};
};

TEST_F(PlanFileStoreTest, WrittenPlanReadsBack) {
  const format::Plan plan = sample_plan();
  const format::Result<format::PlanId> id = write_plan_file(fs_, install_, plan);
  ASSERT_TRUE(id.ok()) << id.failure().text();
  const fs::path path = plan_file_path(install_, id.value());
  EXPECT_EQ(path, install_ / ".vxupdate" / ("plan-" + format::to_hex(id.value().bytes) + ".bin"));
  const std::vector<std::uint8_t> bytes = file_bytes(path);
  EXPECT_EQ(bytes, format::encode_plan(plan).value());
  // The stored bytes hash to the id the write returned, which is what read_plan_file checks
  // against the file name.
  EXPECT_EQ(format::plan_id(bytes), id.value());
  // A leftover ".tmp" file would mean the rename step did not replace it.
  EXPECT_FALSE(fs::exists(path.native() + ".tmp"));

  const format::Result<format::Plan> back = read_plan_file(fs_, install_, id.value());
  ASSERT_TRUE(back.ok()) << back.failure().text();
  EXPECT_EQ(back.value(), plan);

  // The same plan again: the same name and the same bytes.
  const format::Result<format::PlanId> again = write_plan_file(fs_, install_, plan);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), id.value());
  EXPECT_EQ(file_bytes(path), bytes);
}

TEST_F(PlanFileStoreTest, BytesMustHashToTheName) {
  const format::PlanId id = write_plan_file(fs_, install_, sample_plan()).value();
  const fs::path path = plan_file_path(install_, id);
  std::vector<std::uint8_t> bytes = file_bytes(path);
  // One appended byte changes the hash, so the read stops at the hash check, while decoding the
  // same bytes directly fails on trailing bytes; the hash check therefore comes before decoding.
  bytes.push_back(0);
  put_bytes(path, bytes);
  EXPECT_EQ(outcome(read_plan_file(fs_, install_, id)), "VX-UPD-004: Plan file: hash mismatch");
  EXPECT_EQ(outcome(format::decode_plan(bytes)), "VX-UPD-004: Plan file: trailing bytes");

  // Bytes that hash to their name but do not decode are refused by the decoder.
  const std::vector<std::uint8_t> damaged = {'V', 'X', 'P', 'L', 2, 0};
  // Storing these bytes under their own id passes the hash check, so the decoder's error is the
  // one returned.
  const format::PlanId damaged_id = format::plan_id(damaged);
  put_bytes(plan_file_path(install_, damaged_id), damaged);
  EXPECT_EQ(outcome(read_plan_file(fs_, install_, damaged_id)), "VX-UPD-004: Plan file: unknown version");
}

TEST_F(PlanFileStoreTest, ReadAndWriteFailuresAreReturned) {
  // The id is computed without writing anything, so the read finds no file.
  const format::PlanId id = format::plan_id(format::encode_plan(sample_plan()).value());
  EXPECT_EQ(outcome(read_plan_file(fs_, install_, id)),
            "VX-DISK-006: Cannot open \"" + plan_file_path(install_, id).native() +
                "\": The system cannot find the file specified. (0x00000002)");

  // Failing the rename with code 5 leaves the final ".bin" name uncreated, which the last line
  // checks.
  fs_.fail_path(FsCall::rename, ".bin", 5);
  EXPECT_EQ(outcome(write_plan_file(fs_, install_, sample_plan())), "VX-FILE-003: Cannot rename \"" +
                                                                        plan_file_path(install_, id).native() +
                                                                        ".tmp\": Access is denied. (0x00000005)");
  EXPECT_FALSE(fs::exists(plan_file_path(install_, id)));
}

TEST_F(PlanFileStoreTest, UnencodablePlanWritesNothing) {
  format::Plan plan = sample_plan();
  // Seven is outside the write mode values the encoder accepts, so encoding fails before any file
  // call writes data.
  plan.write_modes.push_back(static_cast<format::WriteMode>(7));
  EXPECT_EQ(outcome(write_plan_file(fs_, install_, plan)),
            "VX-APP-099: The plan cannot be written: a write mode is not 0, 1, 2 or 255.");
  EXPECT_TRUE(fs_.written().empty());
}

// A plan file cut short by a power cut is absent afterwards: its name is never found holding other bytes.
TEST(PlanFileStorePowerCut, PlanFileIsWholeOrAbsent) {
  const fs::path install = "/games/vx";
  const format::Plan plan = sample_plan();
  const format::PlanId id = format::plan_id(format::encode_plan(plan).value());
  bool completed = false;
  // Each pass cuts power at one later file-system call; the loop ends on the first pass whose
  // write finishes before its cut point.
  for (std::size_t cut = 1; !completed; ++cut) {
    vx::testing::MemoryFileSystem memory;
    memory.add_folder(install / ".vxupdate");
    vx::testing::FaultyFileSystem faulty(memory);
    faulty.cut_power_at(cut);
    const format::Result<format::PlanId> written = write_plan_file(faulty, install, plan);
    completed = !faulty.power_is_cut();
    EXPECT_EQ(written.ok(), completed);
    faulty.restore_power();

    // The read goes to memory directly, bypassing the wrapper, as a restarted process would see
    // the disk.
    const format::Result<format::Plan> read = read_plan_file(memory, install, id);
    if (read.ok()) {
      EXPECT_EQ(read.value(), plan);
    } else {
      EXPECT_FALSE(completed);
      // The only failure allowed after a cut is the file not being there, never bytes that fail
      // the hash or decode.
      EXPECT_EQ(read.failure().code, "VX-DISK-006") << "cut at call " << cut << ": " << read.failure().text();
    }
  }
}

}  // namespace
}  // namespace vx::core::store
