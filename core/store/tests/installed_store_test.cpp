/*
 * Tests the installed-state store under an install folder's ".vxupdate" working folder. It covers
 * reading and atomically writing the install record, a manifest cache keyed by content hash that
 * is stored, read, opened and pruned, and the fast check that compares folder listings with the
 * record and a manifest view. Fixture tests run on the real local file system through a
 * FaultyFileSystem, which fails chosen calls whose path contains a given fragment and records the
 * calls made. The power-cut tests use an in-memory file system instead and cut power at each call
 * in turn until a write finishes. Results are compared as "ok" or as the failure's full text, so
 * both error code and message are checked exactly.
 */
#include "core/store/installed_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/store/plan_file_store.h"
#include "platform/system.h"
#include "testing/manifest_fixture.h"
#include "testing/memory_file_system.h"
#include "testing/temp_dir.h"

namespace vx::core::store {
namespace {

namespace fs = std::filesystem;
using vx::testing::FaultyFileSystem;
using vx::testing::FsCall;
using vx::testing::read_text_file;
using vx::testing::TempDir;
using vx::testing::write_text_file;

// The span views the string's own bytes without copying, so it is valid only while the string
// lives; a temporary built from a literal lasts until the end of the full expression that passes
// the span on.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Keys are the BLAKE3 hash of the bytes, so key_of(text) is exactly the key the store expects for
// those same bytes.
format::ContentKey key_of(const std::string& text) { return format::blake3(bytes_of(text)); }

template <class T>
std::string outcome(const format::Result<T>& result) {
  // Reduces a result to one comparable string: "ok", or the failure's text with code and detail,
  // e.g. "VX-UPD-004: installed.json: unknown format".
  return result.ok() ? "ok" : result.failure().text();
}

// Quotes the native path the way the failure messages print it.
std::string quoted(const fs::path& path) { return "\"" + path.native() + "\""; }

// Sets every field to a value other than its default, so a write and read that dropped or altered
// any field would fail the equality checks.
format::InstalledRecord sample_record() {
  format::InstalledRecord record;
  record.version = 7;
  record.manifest_b3 = key_of("manifest");
  record.manifest_size = 8;
  record.manifest_key = "m/7-0011223344556677.json.zst";
  record.pointer_seq = 42;
  record.channel = "live";
  record.installed_at = format::format_utc(1709251199000);
  record.files = {{"bin/game.exe", 1000, 133000000000000000ULL}};
  return record;
}

class InstalledStoreTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary folder in which the install folder exists but its ".vxupdate"
  // working folder does not until a test or a write creates it.
  InstalledStoreTest() : install_(dir_ / "game") { fs::create_directory(install_); }

  TempDir dir_;
  fs::path install_;
  // Calls made through this wrapper reach the real disk unless a rule added with fail_path or
  // fail_call matches them, and each call is recorded for the count and path checks.
  FaultyFileSystem fs_{platform::local_file_system()};
};

TEST_F(InstalledStoreTest, NoRecordIsNotAFailure) {
  // No working folder; a working folder without a record; an install folder that does not exist; a file where
  // the working folder should be (a path that is not found).
  const format::Result<std::optional<format::InstalledRecord>> absent = read_installed_record(fs_, install_);
  ASSERT_TRUE(absent.ok()) << absent.failure().text();
  EXPECT_FALSE(absent.value().has_value());

  fs::create_directory(install_ / ".vxupdate");
  EXPECT_EQ(outcome(read_installed_record(fs_, install_)), "ok");
  EXPECT_FALSE(read_installed_record(fs_, install_).value().has_value());

  EXPECT_FALSE(read_installed_record(fs_, dir_ / "missing").value().has_value());

  // A file named ".vxupdate" sits where the working folder belongs, so the record path below it is
  // not found; this still reads as no record rather than a failure.
  write_text_file(dir_ / "flat" / ".vxupdate", "not a folder");
  const format::Result<std::optional<format::InstalledRecord>> under_file = read_installed_record(fs_, dir_ / "flat");
  ASSERT_TRUE(under_file.ok()) << under_file.failure().text();
  EXPECT_FALSE(under_file.value().has_value());
}

TEST_F(InstalledStoreTest, ReadFailuresOtherThanAbsenceAreReturned) {
  const fs::path path = installed_record_path(install_);
  // Every open of a path containing "installed.json" fails with system error 5, which must come
  // back as VX-FILE-003 instead of being taken for absence.
  fs_.fail_path(FsCall::open, "installed.json", 5);
  EXPECT_EQ(outcome(read_installed_record(fs_, install_)),
            "VX-FILE-003: Cannot open " + quoted(path) + ": Access is denied. (0x00000005)");
}

// A document over its reader's limit is that document's fault, never a drive that went away. The files are
// sparse: their size is what counts, and nothing of them is read.
TEST_F(InstalledStoreTest, DocumentsOverTheirLimitsAreTheirOwnErrors) {
  fs::create_directories(install_ / ".vxupdate/manifests");
  write_text_file(installed_record_path(install_), "");
  // resize_file makes the file one byte over the limit without writing any content, so the reader
  // has to refuse on size before it reads.
  fs::resize_file(installed_record_path(install_), k_max_installed_record_bytes + 1);
  EXPECT_EQ(outcome(read_installed_record(fs_, install_)), "VX-UPD-004: installed.json: it is too large");

  // A default PlanId is enough to name a plan file path for the size check.
  const format::PlanId id{};
  write_text_file(plan_file_path(install_, id), "");
  fs::resize_file(plan_file_path(install_, id), k_max_plan_file_bytes + 1);
  EXPECT_EQ(outcome(read_plan_file(fs_, install_, id)), "VX-UPD-004: Plan file: it is too large");

  const format::ContentKey key = key_of("m");
  write_text_file(cached_manifest_path(install_, key), "");
  fs::resize_file(cached_manifest_path(install_, key), k_max_cached_manifest_bytes + 1);
  // For a cached manifest the oversize case reports a hash mismatch under VX-UPD-001 rather than a
  // size error.
  EXPECT_EQ(outcome(read_cached_manifest(fs_, install_, key)),
            "VX-UPD-001: A cached manifest does not match its hash.");
}

// Every manifest a pointer may name can be cached and read back: the largest object is above 32 MiB.
TEST_F(InstalledStoreTest, TheLargestManifestObjectIsCachedAndReadBack) {
  // The object is exactly at the largest size a manifest object may have; the next line confirms
  // that limit exceeds 32 MiB.
  const std::string object(static_cast<std::size_t>(format::k_max_manifest_object_bytes), 'm');
  ASSERT_GT(object.size(), std::size_t{32} << 20U);
  ASSERT_EQ(outcome(store_cached_manifest(fs_, install_, bytes_of(object), key_of(object))), "ok");
  const auto read = read_cached_manifest(fs_, install_, key_of(object));
  ASSERT_TRUE(read.ok()) << read.failure().text();
  EXPECT_EQ(read->size(), object.size());
}

TEST_F(InstalledStoreTest, InvalidRecordGivesTheReadersFailure) {
  // A JSON object with an unrecognized format number fails with "unknown format"; an empty file is
  // not a JSON object at all.
  write_text_file(installed_record_path(install_), R"({"format":2})");
  EXPECT_EQ(outcome(read_installed_record(fs_, install_)), "VX-UPD-004: installed.json: unknown format");
  write_text_file(installed_record_path(install_), "");
  EXPECT_EQ(outcome(read_installed_record(fs_, install_)), "VX-UPD-004: installed.json: not a JSON object");
}

TEST_F(InstalledStoreTest, WrittenRecordReadsBack) {
  const format::InstalledRecord record = sample_record();
  ASSERT_EQ(outcome(write_installed_record(fs_, install_, record)), "ok");
  EXPECT_EQ(installed_record_path(install_), install_ / ".vxupdate" / "installed.json");
  // The file on disk is byte for byte what serialize_installed_record produces, and the ".tmp"
  // file the write goes through is gone after success.
  EXPECT_EQ(read_text_file(installed_record_path(install_)), format::serialize_installed_record(record));
  EXPECT_FALSE(fs::exists(install_ / ".vxupdate" / "installed.json.tmp"));

  const format::Result<std::optional<format::InstalledRecord>> back = read_installed_record(fs_, install_);
  ASSERT_TRUE(back.ok()) << back.failure().text();
  ASSERT_TRUE(back.value().has_value());
  EXPECT_EQ(*back.value(), record);

  // A second release replaces the record.
  format::InstalledRecord next = record;
  // Changing the version and emptying the file list shows the second write replaces the record
  // rather than merging into it.
  next.version = 8;
  next.files.clear();
  ASSERT_EQ(outcome(write_installed_record(fs_, install_, next)), "ok");
  EXPECT_EQ(*read_installed_record(fs_, install_).value(), next);
}

TEST_F(InstalledStoreTest, FailedWriteKeepsTheOldRecord) {
  const format::InstalledRecord old_record = sample_record();
  ASSERT_EQ(outcome(write_installed_record(fs_, install_, old_record)), "ok");
  format::InstalledRecord next = old_record;
  next.version = 8;

  const fs::path tmp = install_ / ".vxupdate" / "installed.json.tmp";
  // Error 32 on the rename leaves the new bytes in the ".tmp" file: the error names that path, the
  // old record still reads back, and the ".tmp" file stays behind.
  fs_.fail_path(FsCall::rename, "installed.json", 32);
  EXPECT_EQ(outcome(write_installed_record(fs_, install_, next)),
            "VX-FILE-001: Cannot rename " + quoted(tmp) +
                ": The process cannot access the file because it is being used by another process. (0x00000020)");
  EXPECT_EQ(*read_installed_record(fs_, install_).value(), old_record);
  EXPECT_TRUE(fs::exists(tmp));
}

TEST_F(InstalledStoreTest, WriteNeedsTheInstallFolder) {
  const fs::path missing = dir_ / "missing";
  // The write does not create a missing install folder: it fails creating ".vxupdate" below it
  // with error 2 and leaves the missing folder absent.
  EXPECT_EQ(outcome(write_installed_record(fs_, missing, sample_record())),
            "VX-DISK-006: Cannot create the folder " + quoted(missing / ".vxupdate") +
                ": The system cannot find the file specified. (0x00000002)");
  EXPECT_FALSE(fs::exists(missing));

  // Disk-full (error 112) on creating the working folder maps to VX-DISK-002.
  fs_.fail_path(FsCall::create_folder, ".vxupdate", 112);
  EXPECT_EQ(outcome(write_installed_record(fs_, install_, sample_record())),
            "VX-DISK-002: Cannot create the folder " + quoted(install_ / ".vxupdate") +
                ": There is not enough space on the disk. (0x00000070)");
}

// The power goes off at every call of a write in turn: afterwards the record reads as the old one or the new one.
TEST(InstalledStorePowerCut, RecordIsOldOrNewAfterACutAnywhere) {
  // This path exists only inside the in-memory file system.
  const fs::path install = "/games/vx";
  const format::InstalledRecord old_record = sample_record();
  format::InstalledRecord new_record = old_record;
  new_record.version = 8;
  new_record.files.push_back({"data/new.pak", 5, 6});

  // Each pass runs the whole sweep once with no earlier record and once over an old record.
  for (const bool had_record : {false, true}) {
    bool completed = false;
    std::size_t cuts_before_the_new_record = 0;
    // cut counts calls from 1; the loop ends at the first cut number the write never reaches, when
    // the write completes with power still on.
    for (std::size_t cut = 1; !completed; ++cut) {
      vx::testing::MemoryFileSystem memory;
      memory.add_folder(install);
      if (had_record) {
        ASSERT_TRUE(write_installed_record(memory, install, old_record).ok());
      }
      vx::testing::FaultyFileSystem faulty(memory);
      faulty.cut_power_at(cut);
      const format::Result<void> written = write_installed_record(faulty, install, new_record);
      // completed is true only when the write made fewer calls than cut, so power was never cut.
      completed = !faulty.power_is_cut();
      EXPECT_EQ(written.ok(), completed) << "cut at call " << cut;
      // Power is restored before reading, so the read sees what the cut left durable.
      faulty.restore_power();

      // The read goes to the memory file system directly, so no fault rule affects it.
      const format::Result<std::optional<format::InstalledRecord>> read = read_installed_record(memory, install);
      ASSERT_TRUE(read.ok()) << "cut at call " << cut << ": " << read.failure().text();
      if (completed) {
        EXPECT_EQ(read.value(), new_record);
      } else if (read.value() != new_record) {
        // Any other result must be the old record, or no record when none was written before.
        EXPECT_EQ(read.value(), had_record ? std::optional(old_record) : std::nullopt) << "cut at call " << cut;
        ++cuts_before_the_new_record;
      }
    }
    // More than three cuts must land before the new record becomes visible, so the sweep really
    // does interrupt the write at several steps.
    EXPECT_GT(cuts_before_the_new_record, 3u) << "the write takes several calls that a cut can interrupt";
  }
}

// --- manifest cache ---

TEST_F(InstalledStoreTest, CachedManifestRoundTrip) {
  const std::string bytes = "compressed manifest bytes";
  const format::ContentKey key = key_of(bytes);
  ASSERT_EQ(outcome(store_cached_manifest(fs_, install_, bytes_of(bytes), key)), "ok");
  const fs::path path = cached_manifest_path(install_, key);
  // The cache file is named by the key's hex form plus ".json.zst" inside the manifests folder.
  EXPECT_EQ(path, install_ / ".vxupdate" / "manifests" / (format::to_hex(key) + ".json.zst"));
  EXPECT_EQ(read_text_file(path), bytes);

  const format::Result<std::vector<std::uint8_t>> back = read_cached_manifest(fs_, install_, key);
  ASSERT_TRUE(back.ok()) << back.failure().text();
  EXPECT_EQ(std::string(back.value().begin(), back.value().end()), bytes);
}

TEST_F(InstalledStoreTest, StoringRefusesBytesThatDoNotMatchTheKey) {
  // A mismatch is refused before the disk is touched: no working folder is created and no write is
  // recorded.
  EXPECT_EQ(outcome(store_cached_manifest(fs_, install_, bytes_of("abc"), key_of("abd"))),
            "VX-UPD-001: The manifest bytes do not match their hash.");
  EXPECT_FALSE(fs::exists(install_ / ".vxupdate"));
  EXPECT_TRUE(fs_.written().empty());
}

TEST_F(InstalledStoreTest, StoringKeepsAGoodCopyAndReplacesADamagedOne) {
  const std::string bytes = "manifest";
  const format::ContentKey key = key_of(bytes);
  const fs::path path = cached_manifest_path(install_, key);

  ASSERT_EQ(outcome(store_cached_manifest(fs_, install_, bytes_of(bytes), key)), "ok");
  // Clearing the records makes written() reflect only the second store.
  fs_.clear_records();
  ASSERT_EQ(outcome(store_cached_manifest(fs_, install_, bytes_of(bytes), key)), "ok");
  EXPECT_TRUE(fs_.written().empty()) << "a copy that hashes right is not rewritten";

  // One letter's case is changed, so the size stays the same and only the hash reveals the damage;
  // the read fails, and storing again replaces the bad copy.
  write_text_file(path, "manifesT");
  EXPECT_EQ(outcome(read_cached_manifest(fs_, install_, key)),
            "VX-UPD-001: A cached manifest does not match its hash.");
  ASSERT_EQ(outcome(store_cached_manifest(fs_, install_, bytes_of(bytes), key)), "ok");
  EXPECT_EQ(read_text_file(path), bytes);
  EXPECT_EQ(outcome(read_cached_manifest(fs_, install_, key)), "ok");
}

TEST_F(InstalledStoreTest, ReadingAMissingCachedManifest) {
  const format::ContentKey key = key_of("x");
  // Unlike a missing install record, a missing cached manifest is a failure: the open of its path
  // fails with VX-DISK-006.
  EXPECT_EQ(outcome(read_cached_manifest(fs_, install_, key)),
            "VX-DISK-006: Cannot open " + quoted(cached_manifest_path(install_, key)) +
                ": The system cannot find the file specified. (0x00000002)");
}

TEST_F(InstalledStoreTest, StoringFailuresAreReturned) {
  const std::string bytes = "manifest";
  const format::ContentKey key = key_of(bytes);
  // Opening the temporary ".json.zst.tmp" file fails with disk-full, and the final file never
  // appears.
  fs_.fail_path(FsCall::open, ".json.zst.tmp", 112);
  EXPECT_EQ(outcome(store_cached_manifest(fs_, install_, bytes_of(bytes), key)),
            "VX-DISK-002: Cannot open " + quoted(fs::path(cached_manifest_path(install_, key).native() + ".tmp")) +
                ": There is not enough space on the disk. (0x00000070)");
  EXPECT_FALSE(fs::exists(cached_manifest_path(install_, key)));
}

TEST_F(InstalledStoreTest, OpensACachedManifest) {
  vx::testing::ManifestBuilder builder;
  builder.add_made_up_file("bin/game.exe", 3000);
  const format::Manifest manifest = builder.build();
  // A real manifest is compressed and keyed by its hash, so opening it must give back a Manifest
  // equal to the one built.
  const std::vector<std::uint8_t> object = vx::testing::compress_document(vx::testing::manifest_document(manifest));
  const format::ContentKey key = format::blake3(object);
  ASSERT_EQ(outcome(store_cached_manifest(fs_, install_, object, key)), "ok");

  const format::Result<format::Manifest> opened = open_cached_manifest(fs_, install_, key);
  ASSERT_TRUE(opened.ok()) << opened.failure().text();
  EXPECT_EQ(opened.value(), manifest);

  const format::ContentKey other = key_of("other");
  // A key with no cached file fails with the open error for that key's path.
  EXPECT_EQ(outcome(open_cached_manifest(fs_, install_, other)),
            "VX-DISK-006: Cannot open " + quoted(cached_manifest_path(install_, other)) +
                ": The system cannot find the file specified. (0x00000002)");
}

TEST_F(InstalledStoreTest, PruningKeepsExactlyTheNamedManifests) {
  const format::ContentKey kept[] = {key_of("a"), key_of("b")};
  const fs::path folder = manifest_cache_folder(install_);
  for (const char* text : {"a", "b", "c"}) {
    ASSERT_EQ(outcome(store_cached_manifest(fs_, install_, bytes_of(text), key_of(text))), "ok");
  }
  // This name spells a kept manifest in upper case and is not kept; the expected listing shows
  // pruning removes it.
  const std::string upper_a = [&] {
    std::string name = cached_manifest_name(kept[0]);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
  }();
  // A kept name with ".tmp" appended, the upper-case name and an unrelated file are all removed,
  // while the subfolder and its file stay untouched.
  write_text_file(folder / (cached_manifest_name(kept[0]) + ".tmp"), "left over");
  write_text_file(folder / upper_a, "upper-case name");
  write_text_file(folder / "notes.txt", "x");
  write_text_file(folder / "sub" / "inner.json.zst", "x");

  ASSERT_EQ(outcome(prune_manifest_cache(fs_, install_, kept)), "ok");
  std::vector<std::string> left;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    left.push_back(entry.path().filename().native());
  }
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {cached_manifest_name(kept[0]), cached_manifest_name(kept[1]), "sub"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_TRUE(fs::exists(folder / "sub" / "inner.json.zst"));

  // An empty keep list removes every file, leaving only the subfolder.
  ASSERT_EQ(outcome(prune_manifest_cache(fs_, install_, {})), "ok");
  left.clear();
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    left.push_back(entry.path().filename().native());
  }
  EXPECT_EQ(left, std::vector<std::string>{"sub"});
}

TEST_F(InstalledStoreTest, PruningAMissingCacheFolder) {
  // A missing manifests folder, or a missing install folder, is nothing to prune and succeeds.
  EXPECT_EQ(outcome(prune_manifest_cache(fs_, install_, {})), "ok");
  EXPECT_EQ(outcome(prune_manifest_cache(fs_, dir_ / "missing", {})), "ok");
}

TEST_F(InstalledStoreTest, PruningStopsAtTheFirstFailure) {
  for (const char* text : {"a", "b", "c"}) {
    ASSERT_EQ(outcome(store_cached_manifest(fs_, install_, bytes_of(text), key_of(text))), "ok");
  }
  // Every removal of a ".json.zst" file fails with error 5. Only one removal may be attempted, and
  // since which file comes first depends on listing order, the expected message uses the recorded
  // path.
  fs_.fail_path(FsCall::remove_file, ".json.zst", 5);
  const format::Result<void> pruned = prune_manifest_cache(fs_, install_, {});
  ASSERT_EQ(fs_.paths(FsCall::remove_file).size(), 1u) << "no entry is visited after a failed deletion";
  EXPECT_EQ(outcome(pruned), "VX-FILE-003: Cannot delete " + quoted(fs_.paths(FsCall::remove_file)[0]) +
                                 ": Access is denied. (0x00000005)");

  // A fresh wrapper has none of the earlier rules; a listing failure with error 1117 on the
  // manifests folder maps to VX-DISK-006.
  FaultyFileSystem unlistable{platform::local_file_system()};
  unlistable.fail_path(FsCall::list, "manifests", 1117);
  EXPECT_EQ(outcome(prune_manifest_cache(unlistable, install_, {})),
            "VX-DISK-006: Cannot list the folder " + quoted(manifest_cache_folder(install_)) +
                ": The request could not be performed because of an I/O device error. (0x0000045D)");
}

// A cached manifest cut short by a power cut is absent afterwards, never a file of other bytes.
TEST(InstalledStorePowerCut, CachedManifestIsWholeOrAbsent) {
  const fs::path install = "/games/vx";
  const std::string bytes(5000, 'm');
  const format::ContentKey key = key_of(bytes);
  bool completed = false;
  // As in the record test, cut rises until the store finishes without reaching it.
  for (std::size_t cut = 1; !completed; ++cut) {
    vx::testing::MemoryFileSystem memory;
    memory.add_folder(install);
    vx::testing::FaultyFileSystem faulty(memory);
    faulty.cut_power_at(cut);
    const format::Result<void> stored = store_cached_manifest(faulty, install, bytes_of(bytes), key);
    completed = !faulty.power_is_cut();
    EXPECT_EQ(stored.ok(), completed) << "cut at call " << cut;
    faulty.restore_power();

    const format::Result<std::vector<std::uint8_t>> read = read_cached_manifest(memory, install, key);
    // Any successful read returns the whole manifest; otherwise the store had not completed and
    // the file is simply not found, never present with other bytes.
    if (read.ok()) {
      EXPECT_EQ(std::string(read.value().begin(), read.value().end()), bytes);
    } else {
      EXPECT_FALSE(completed);
      // Only the detail is compared here, not the error code.
      EXPECT_EQ(read.failure().detail, "Cannot open " + quoted(cached_manifest_path(install, key)) +
                                           ": The system cannot find the file specified. (0x00000002)")
          << "cut at call " << cut;
    }
  }
}

// --- fast check ---

class FastCheckTest : public InstalledStoreTest {
 protected:
  // Files on disk, a manifest view of them and the record an install would have written from the listings.
  void install(const std::vector<std::pair<std::string, std::uint32_t>>& files) {
    // Each file's content is "content of <path>", so its view entry carries that length; flag 1
    // marks the keep files of the tests below.
    for (const auto& [path, flags] : files) {
      write_text_file(install_ / path, "content of " + path);
      paths_.push_back(path);
      // The view entry refers to the string in paths_; push_back on a deque keeps earlier elements
      // in place, so earlier entries stay valid.
      view_.push_back({paths_.back(), ("content of " + path).size(), flags});
    }
    // The record is built only after all files are written, from their listings.
    for (const std::string& path : paths_) {
      record_.files.push_back(recorded(path));
    }
  }

  // Size and last-write time come from a listing of the parent folder through the local file
  // system, the same values a listing gives the check, so an untouched file matches exactly.
  format::InstalledFile recorded(const std::string& path) {
    const fs::path full = install_ / path;
    IoResult<std::vector<DirEntry>> entries = platform::local_file_system().list(full.parent_path());
    EXPECT_TRUE(entries.ok());
    for (const DirEntry& entry : entries.value()) {
      if (entry.name == full.filename().native()) {
        return {path, entry.size, entry.last_write};
      }
    }
    ADD_FAILURE() << path << " is not listed";
    return {};
  }

  std::vector<std::uint32_t> check() {
    // Clearing the records first makes the list-call counts cover a single check; on failure it
    // returns {999}, which no test expects.
    fs_.clear_records();
    format::Result<std::vector<std::uint32_t>> changed = changed_files(fs_, install_, record_, view_);
    EXPECT_TRUE(changed.ok()) << changed.failure().text();
    return changed.ok() ? changed.value() : std::vector<std::uint32_t>{999};
  }

  void touch(const std::string& path) {
    const fs::path full = install_ / path;
    // Moves the write time 10 seconds later and keeps the size, so only the time differs from the
    // record.
    fs::last_write_time(full, fs::last_write_time(full) + std::chrono::seconds(10));
  }

  std::deque<std::string> paths_;  // stable addresses for the views
  std::vector<FastCheckFile> view_;
  format::InstalledRecord record_;
};

TEST_F(FastCheckTest, IntactInstallReportsNothing) {
  // Four distinct folders, so the check should list exactly four times.
  install({{"bin/game.exe", 0}, {"bin/lib.so", 0}, {"data/a.pak", 0}, {"top.txt", 0}, {"cfg/user.ini", 1}});
  EXPECT_EQ(check(), std::vector<std::uint32_t>{});
  // Each folder is listed once: bin, data, the install folder and cfg.
  EXPECT_EQ(fs_.paths(FsCall::list).size(), 4u);
}

TEST_F(FastCheckTest, ChangesThatAreReported) {
  install({{"bin/game.exe", 0},   // 0: touched: same size, new time
           {"bin/lib.so", 0},     // 1: other size
           {"data/a.pak", 0},     // 2: deleted
           {"data/b.pak", 0},     // 3: unchanged
           {"data/c.pak", 0},     // 4: missing from the record
           {"data/d.pak", 0},     // 5: the manifest's size differs from the disk and the record
           {"data/E.pak", 0},     // 6: renamed on disk to another letter case
           {"data/f", 0},         // 7: a folder in its place
           {"cfg/user.ini", 1},   // 8: keep file edited: other size, new time
           {"cfg/keys.ini", 1},   // 9: keep file deleted
           {"cfg/new.ini", 1}});  // 10: keep file unchanged
  touch("bin/game.exe");
  write_text_file(install_ / "bin/lib.so", "longer content than before");
  fs::remove(install_ / "data/a.pak");
  // Index 4 of the record is data/c.pak, because the record follows install order.
  record_.files.erase(record_.files.begin() + 4);
  view_[5].size += 1;
  fs::rename(install_ / "data/E.pak", install_ / "data/e.pak");
  fs::remove(install_ / "data/f");
  fs::create_directory(install_ / "data/f");
  write_text_file(install_ / "cfg/user.ini", "the player's own settings");
  touch("cfg/user.ini");
  fs::remove(install_ / "cfg/keys.ini");

  // Not reported: 3 (unchanged), 8 (a keep file the player edited) and 10 (unchanged keep file);
  // the deleted keep file 9 is reported.
  EXPECT_EQ(check(), (std::vector<std::uint32_t>{0, 1, 2, 4, 5, 6, 7, 9}));
}

TEST_F(FastCheckTest, RecordWithoutFilesReportsEveryFileButPresentKeepFiles) {
  install({{"a.txt", 0}, {"keep.ini", 1}, {"gone.ini", 1}, {"b/c.txt", 0}});
  fs::remove(install_ / "gone.ini");
  // With no recorded files, every file not marked keep is reported, and a keep file only when
  // missing: {0, 2, 3} includes gone.ini but not keep.ini.
  record_.files.clear();
  EXPECT_EQ(check(), (std::vector<std::uint32_t>{0, 2, 3}));
}

TEST_F(FastCheckTest, MissingFoldersListAsEmpty) {
  install({{"a/x.txt", 0}, {"a/y.txt", 1}, {"b/z.txt", 0}});
  // A folder that no longer exists lists as empty, so both its files are reported, the keep file
  // among them.
  fs::remove_all(install_ / "a");
  EXPECT_EQ(check(), (std::vector<std::uint32_t>{0, 1}));
}

TEST_F(FastCheckTest, FailuresEndTheCheck) {
  install({{"a/x.txt", 0}, {"b/y.txt", 0}});
  // Listing "/b" fails with error 1167, which maps to VX-DISK-005 and ends the check.
  fs_.fail_path(FsCall::list, "/b", 1167);
  EXPECT_EQ(
      outcome(changed_files(fs_, install_, record_, view_)),
      "VX-DISK-005: Cannot list the folder " + quoted(install_ / "b") + ": The device is not connected. (0x0000048F)");

  FaultyFileSystem plain{platform::local_file_system()};
  // A view path with a ".." component is rejected by path validation with VX-UPD-004, through a
  // wrapper with no rules.
  view_.push_back({"../escape", 1, 0});
  EXPECT_EQ(outcome(changed_files(plain, install_, record_, view_)),
            "VX-UPD-004: Invalid path \"../escape\": the path has a '.' or '..' component.");
}

TEST_F(FastCheckTest, TakesTheManifestItself) {
  vx::testing::ManifestBuilder builder;
  builder.add_made_up_file("a.bin", 10);
  // This overload takes the Manifest itself; the edited keep file, absent from the record, is
  // still not reported.
  builder.add_made_up_file("keep.ini", 5, format::k_file_flag_keep);
  const format::Manifest manifest = builder.build();
  write_text_file(install_ / "a.bin", "0123456789");
  write_text_file(install_ / "keep.ini", "edited by the player");
  record_.files = {recorded("a.bin")};
  const format::Result<std::vector<std::uint32_t>> changed = changed_files(fs_, install_, record_, manifest);
  ASSERT_TRUE(changed.ok()) << changed.failure().text();
  EXPECT_EQ(changed.value(), std::vector<std::uint32_t>{});
  record_.files.clear();
  std::vector<std::uint32_t> expected;
  // With no recorded files, the expected result lists every index whose flags are not exactly the
  // keep flag.
  for (std::uint32_t i = 0; i < manifest.files.size(); ++i) {
    if (manifest.files[i].flags != format::k_file_flag_keep) expected.push_back(i);
  }
  EXPECT_EQ(changed_files(fs_, install_, record_, manifest).value(), expected);
}

}  // namespace
}  // namespace vx::core::store
