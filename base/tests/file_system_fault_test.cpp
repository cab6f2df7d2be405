// The test file systems (memory, fault injection, power cuts) and the seam helpers that need them: the memory
// file system answers like the local one, loses exactly what was not durable, and the atomic write and the
// rename retry hold up under faults.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/error_codes.h"
#include "base/file_system.h"
#include "platform/system.h"
#include "testing/fake_clock.h"
#include "testing/memory_file_system.h"
#include "testing/temp_dir.h"

namespace vx::core::store {
namespace {

using vx::testing::FakeClock;
using vx::testing::FaultyFileSystem;
using vx::testing::FsCall;
using vx::testing::MemoryFileSystem;
using vx::testing::TempDir;

// The span views the text's own bytes without copying them, so the text must outlive the span. The
// literals and local strings passed here outlive each call that uses them.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// exclusive defaults to false, so most opens in these tests allow other openers at the same time.
OpenOptions options_for(Disposition disposition, bool write, bool exclusive = false) {
  OpenOptions options;
  options.disposition = disposition;
  options.write = write;
  options.exclusive = exclusive;
  return options;
}

// Reduces a result to one string, "ok" or the code followed by the message, for example "112
// Cannot write \"/new\"". This lets a single EXPECT_EQ compare two outcomes, or an outcome with
// its expected text.
template <class T>
std::string outcome(const IoResult<T>& result) {
  if (result.ok()) return "ok";
  return std::to_string(result.failure().win32_code) + " " + result.failure().message;
}

std::string read_text(IFileSystem& fs, const std::filesystem::path& path) {
  // A 1 MiB limit covers every file these tests write. A failure comes back in angle brackets, so
  // it can never equal file content.
  const auto bytes = read_whole_file(fs, path, 1 << 20);
  return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : "<" + outcome(bytes) + ">";
}

// ---------------------------------------------------------------------------------------------------------------
// The memory file system answers every call as the local one does (codes and messages), so that a test on it
// says something about the real program.

TEST(MemoryFileSystem, AnswersLikeTheLocalFileSystem) {
  using Step = std::function<std::string(IFileSystem&, const std::filesystem::path&)>;
  const auto open = [](const char* name, Disposition disposition, bool write) -> Step {
    return [=](IFileSystem& fs, const std::filesystem::path& base) {
      // The opened file, if there is one, is dropped at once and so closed; only the outcome is
      // compared.
      return outcome(fs.open(base / name, options_for(disposition, write)));
    };
  };
  const auto write_file = [](const char* name, const char* text) -> Step {
    return [=](IFileSystem& fs, const std::filesystem::path& base) {
      // The write goes through write_file_atomically, so its open, write, flush and rename are
      // compared together.
      return outcome(write_file_atomically(fs, base / name, bytes_of(text)));
    };
  };
  const auto stat = [](const char* name) -> Step {
    return [=](IFileSystem& fs, const std::filesystem::path& base) {
      const auto info = fs.stat(base / name);
      if (!info.ok()) return outcome(info);
      // Existence, folder kind and size become one string; for example, a file holding "hello"
      // gives "exists 5".
      return std::string(info->exists ? "exists" : "missing") + (info->is_directory ? " folder" : "") + " " +
             std::to_string(info->size);
    };
  };
  // The steps run in order and build on what earlier steps left behind: "a" is created, rewritten,
  // moved into "d" and removed again. Reordering the steps changes what each one meets.
  const std::vector<std::pair<Step, const char*>> steps = {
      {open("a", Disposition::open_existing, false), "missing file"},
      {open("x/a", Disposition::create_always, true), "missing folder"},
      {open("a", Disposition::create_new, true), "create"},
      {open("a", Disposition::create_new, true), "create an existing file"},
      {write_file("a", "hello"), "atomic write"},
      {stat("a"), "stat a file"},
      {stat("a/b"), "stat below a file"},
      {stat("nothing"), "stat a missing entry"},
      {open("a/b", Disposition::create_always, true), "a file on the way"},
      {[](IFileSystem& fs, const std::filesystem::path& base) { return outcome(fs.create_folder(base / "d")); },
       "create a folder"},
      {[](IFileSystem& fs, const std::filesystem::path& base) { return outcome(fs.create_folder(base / "a")); },
       "create a folder where a file is"},
      {[](IFileSystem& fs, const std::filesystem::path& base) { return outcome(fs.create_folder(base / "m/n")); },
       "create a folder in a missing one"},
      {open("d", Disposition::open_existing, false), "open a folder"},
      {open("d", Disposition::create_always, true), "create-always on a folder"},
      {[](IFileSystem& fs, const std::filesystem::path& base) {
         // Moves "a" into the folder "d"; later steps expect it at "d/a".
         return outcome(fs.rename(base / "a", base / "d/a", Replace::no, WriteThrough::yes));
       },
       "move into a folder"},
      {[](IFileSystem& fs, const std::filesystem::path& base) {
         // Renames a file onto an existing folder, even though replacing is allowed.
         return outcome(fs.rename(base / "d/a", base / "d", Replace::yes, WriteThrough::no));
       },
       "a file over a folder"},
      {write_file("b", "B"), "another file"},
      {[](IFileSystem& fs, const std::filesystem::path& base) {
         // The target "d/a" exists after the move, and Replace::no forbids replacing it.
         return outcome(fs.rename(base / "b", base / "d/a", Replace::no, WriteThrough::no));
       },
       "no replace"},
      {[](IFileSystem& fs, const std::filesystem::path& base) {
         return outcome(fs.rename(base / "gone", base / "c", Replace::yes, WriteThrough::no));
       },
       "rename a missing file"},
      {[](IFileSystem& fs, const std::filesystem::path& base) { return outcome(fs.remove_folder(base / "d")); },
       "remove a full folder"},
      {[](IFileSystem& fs, const std::filesystem::path& base) { return outcome(fs.remove_folder(base / "b")); },
       "remove a file as a folder"},
      {[](IFileSystem& fs, const std::filesystem::path& base) { return outcome(fs.remove_file(base / "d")); },
       "remove a folder as a file"},
      {[](IFileSystem& fs, const std::filesystem::path& base) { return outcome(fs.list(base / "b")); }, "list a file"},
      {[](IFileSystem& fs, const std::filesystem::path& base) {
         const auto listed = fs.list(base / "d");
         // A successful listing is reduced to its entry count and its first name.
         return listed.ok() ? std::to_string(listed->size()) + " " + listed->front().name : outcome(listed);
       },
       "list a folder"},
      {[](IFileSystem& fs, const std::filesystem::path& base) { return outcome(fs.list(base / "none/deeper")); },
       "list a missing folder"},
      {[](IFileSystem& fs, const std::filesystem::path& base) { return outcome(fs.remove_file(base / "none/x")); },
       "remove a missing file"},
      {[](IFileSystem& fs, const std::filesystem::path& base) { return outcome(fs.file_id(base / "none")); },
       "identity of a missing file"},
      {[](IFileSystem& fs, const std::filesystem::path& base) {
         std::string seen;
         {
           // An exclusive read-only holder stays open while a create_always open of the same file
           // is tried. The read after the block shows whether that second open changed "b".
           auto holder = fs.open(base / "b", options_for(Disposition::open_existing, false, true));
           seen = outcome(holder) + " / " + outcome(fs.open(base / "b", options_for(Disposition::create_always, true)));
         }
         return seen + " / " + read_text(fs, base / "b");
       },
       "share modes"},
      {[](IFileSystem& fs, const std::filesystem::path& base) {
         auto reader = fs.open(base / "b", options_for(Disposition::open_existing, false));
         // Writes through a file opened without write access.
         return reader.ok() ? outcome((*reader)->write_at(0, bytes_of("x"))) : outcome(reader);
       },
       "write through a read-only open"},
      {[](IFileSystem& fs, const std::filesystem::path& base) { return outcome(fs.remove_file(base / "d/a")); },
       "remove"},
      {[](IFileSystem& fs, const std::filesystem::path& base) { return outcome(fs.remove_folder(base / "d")); },
       "remove an empty folder"},
  };
  TempDir dir;
  MemoryFileSystem memory;
  // The memory file system gets the same base folder as the temporary directory, so both systems
  // see identical paths, and paths inside messages match too.
  memory.add_folder(dir.path());
  for (const auto& [step, comment] : steps) {
    // Each step runs on the local file system first and then on the memory one; the local outcome
    // is the expected value.
    const std::string local = step(platform::local_file_system(), dir.path());
    EXPECT_EQ(step(memory, dir.path()), local) << comment;
  }
}

TEST(MemoryFileSystem, RecordsOpensWritesAndFlushes) {
  MemoryFileSystem fs;
  ASSERT_TRUE(write_file_atomically(fs, "/doc", bytes_of("abc")).ok());
  // One atomic write makes exactly one open, of the temporary file, with create_always and write
  // access.
  const auto opens = fs.opens();
  ASSERT_EQ(opens.size(), 1U);
  EXPECT_EQ(opens[0].path, "/doc.tmp");
  EXPECT_EQ(opens[0].options.disposition, Disposition::create_always);
  EXPECT_TRUE(opens[0].options.write);
  const auto writes = fs.writes();
  ASSERT_EQ(writes.size(), 1U);
  EXPECT_EQ(writes[0].path, "/doc.tmp");
  EXPECT_EQ(writes[0].offset, 0U);
  EXPECT_EQ(writes[0].size, 3U);
  EXPECT_EQ(fs.flushes(), std::vector<std::filesystem::path>{"/doc.tmp"});
  // After the rename only "/doc" remains; no temporary file is left in the tree.
  EXPECT_EQ(fs.tree(), std::vector<std::string>{"/doc"});
  // clear_records empties all three records at once.
  fs.clear_records();
  EXPECT_TRUE(fs.opens().empty() && fs.writes().empty() && fs.flushes().empty());
}

TEST(MemoryFileSystem, AnOpenFileReportsItsLastWrite) {
  MemoryFileSystem memory;
  memory.add_file("/a", "abc");
  memory.set_last_write("/a", 1234);
  // The fault wrapper has no rules yet, so every call passes straight through to the memory
  // system.
  FaultyFileSystem fs(memory);
  auto reader = fs.open("/a", options_for(Disposition::open_existing, false));
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ((*reader)->last_write().value(), 1234U);
  auto writer = fs.open("/a", options_for(Disposition::open_existing, true));
  ASSERT_TRUE(writer.ok());
  // A write through a second handle changes the stored time, and the first handle then reports the
  // same value as stat.
  ASSERT_TRUE((*writer)->write_at(3, bytes_of("d")).ok());
  EXPECT_EQ((*reader)->last_write().value(), fs.stat("/a").value().last_write);
  EXPECT_NE((*reader)->last_write().value(), 1234U);

  // The first last_write call after this rule fails with code 5, worded like a stat.
  fs.fail_call(FsCall::file_last_write, 1, 5);
  EXPECT_EQ(outcome((*reader)->last_write()), "5 Cannot read the attributes of \"/a\"");
  // A power cut in the memory system below kills the handle that is still open: it answers 21 (not
  // ready).
  memory.cut_power();
  EXPECT_EQ(outcome((*reader)->last_write()), "21 Cannot read the attributes of \"/a\"");
}

TEST(MemoryFileSystem, CapacityMakesTheDiskFull) {
  MemoryFileSystem fs;
  fs.add_file("/old", "12345");
  // A capacity of 8 bytes, with "/old" already holding five, leaves three for "/new".
  fs.set_capacity(8);
  auto file = fs.open("/new", options_for(Disposition::create_new, true));
  ASSERT_TRUE(file.ok());
  EXPECT_TRUE((*file)->write_at(0, bytes_of("123")).ok());
  // This byte would bring the total to nine bytes, one over the capacity.
  const auto full = (*file)->write_at(3, bytes_of("4"));
  EXPECT_EQ(outcome(full), "112 Cannot write \"/new\"");
  EXPECT_EQ(to_failure(full.failure()).code, "VX-DISK-002");
  // Reserving 4 would likewise exceed 8 bytes in all, while reserving 3 asks for no more than the
  // file already holds.
  EXPECT_EQ(outcome((*file)->reserve(4)), "112 Cannot reserve space for \"/new\"");
  EXPECT_TRUE((*file)->reserve(3).ok());
  // The failed write left the file at its first three bytes.
  EXPECT_EQ(fs.file_text("/new"), "123");
}

// Only a file system that cannot reserve at all is let pass; a full disk, or any other refusal, stops the
// writer before it starts.
TEST(ReserveSpace, OnlyAFileSystemWithoutAllocationIsBenign) {
  struct Case {
    bool supported;
    std::uint64_t capacity;
    std::uint32_t injected;  // a code the reserve call fails with (0: none)
    std::string outcome;
    const char* comment;
  };
  // Every case reserves 64 bytes on a fresh file, so a capacity of 4 can never hold the
  // reservation.
  const Case cases[] = {
      {true, 1 << 20, 0, "ok", "room enough"},
      {false, 1 << 20, 0, "ok", "the file system cannot reserve: benign"},
      {false, 4, 0, "ok", "cannot reserve, and would not fit either: the write will tell"},
      {true, 4, 0, "112 Cannot reserve space for \"/f\"", "a full disk is not benign"},
      {true, 1 << 20, k_error_not_supported, "ok", "the seam's code for no allocation, from anywhere"},
      {true, 1 << 20, k_error_access_denied, "5 Cannot reserve space for \"/f\"", "other refusals stay"},
      {true, 1 << 20, k_error_gen_failure, "31 Cannot reserve space for \"/f\"", "an unknown error stays"},
  };
  // Each case gets a fresh memory system, so capacity, support and rules do not carry over from
  // one case to the next.
  for (const Case& c : cases) {
    MemoryFileSystem memory;
    memory.set_reserve_supported(c.supported);
    memory.set_capacity(c.capacity);
    FaultyFileSystem fs(memory);
    // The injected failure on the first reserve call replaces whatever the memory system would
    // have answered.
    if (c.injected != 0) fs.fail_call(FsCall::file_reserve, 1, c.injected);
    auto file = fs.open("/f", options_for(Disposition::create_new, true));
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(outcome(reserve_space(**file, 64)), c.outcome) << c.comment;
  }
  EXPECT_TRUE(is_benign_reservation_failure(IoError{k_error_not_supported, "Cannot reserve space for \"/f\""}));
  EXPECT_FALSE(is_benign_reservation_failure(IoError{k_error_disk_full, "Cannot reserve space for \"/f\""}));
  // Code 39 is a full disk as well, and is not benign.
  EXPECT_FALSE(is_benign_reservation_failure(IoError{k_error_handle_disk_full, "Cannot reserve space"}));
}

// ---------------------------------------------------------------------------------------------------------------
// Power cuts: only what a flush or a folder sync made durable survives.

struct CutCase {
  std::function<void(IFileSystem&)> act;
  std::vector<std::string> tree_after_cut;  // folders with a trailing '/'
  std::string text_after_cut;               // of "/d/f" ("-" when absent)
  const char* comment;
};

TEST(MemoryFileSystem, PowerCutKeepsOnlyWhatWasDurable) {
  // A failing ASSERT inside this void lambda returns from the lambda only, ending just that case's
  // action.
  const auto write = [](IFileSystem& fs, const char* path, const char* text, bool flush, Disposition disposition) {
    auto file = fs.open(path, options_for(disposition, true));
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE((*file)->write_at(0, bytes_of(text)).ok());
    if (flush) {
      ASSERT_TRUE((*file)->flush().ok());
    }
  };
  // Every case starts from a fresh system where "/d/f" holds "old" and survives a cut if left
  // untouched. After the action the power is cut, and the tree and the text of "/d/f" are
  // compared.
  const CutCase cases[] = {
      {[&](IFileSystem& fs) { write(fs, "/d/new", "x", false, Disposition::create_new); },
       {"/d/", "/d/f"},
       "old",
       "a new file never flushed is gone"},
      {[&](IFileSystem& fs) { write(fs, "/d/new", "x", true, Disposition::create_new); },
       {"/d/", "/d/f", "/d/new"},
       "old",
       "its first flush made it and its folder entry durable"},
      {[&](IFileSystem& fs) { write(fs, "/d/f", "NEW", false, Disposition::open_existing); },
       {"/d/", "/d/f"},
       "old",
       "unflushed bytes of an existing file are lost"},
      {[&](IFileSystem& fs) { write(fs, "/d/f", "NEW", true, Disposition::open_existing); },
       {"/d/", "/d/f"},
       "NEW",
       "flushed bytes stay"},
      {[&](IFileSystem& fs) { write(fs, "/d/f", "", false, Disposition::create_always); },
       {"/d/", "/d/f"},
       "old",
       "an unflushed truncation is undone"},
      {[](IFileSystem& fs) { ASSERT_TRUE(fs.create_folder("/e").ok()); },
       {"/d/", "/d/f"},
       "old",
       "a folder alone is not durable"},
      {[&](IFileSystem& fs) {
         ASSERT_TRUE(fs.create_folder("/e").ok());
         // The flush of "/e/g" makes durable both its own entry and the earlier, unsynced creation
         // of "/e".
         write(fs, "/e/g", "g", true, Disposition::create_new);
       },
       {"/d/", "/d/f", "/e/", "/e/g"},
       "old",
       "a later sync commits earlier entry changes too"},
      {[](IFileSystem& fs) { ASSERT_TRUE(fs.remove_file("/d/f").ok()); },
       {"/d/", "/d/f"},
       "old",
       "a removal alone is not durable"},
      {[](IFileSystem& fs) { ASSERT_TRUE(fs.rename("/d/f", "/d/g", Replace::no, WriteThrough::no).ok()); },
       {"/d/", "/d/f"},
       "old",
       "a plain rename is not durable"},
      {[](IFileSystem& fs) {
         // "/d/x" does not exist, so its removal succeeds without changing anything before the
         // write-through rename.
         ASSERT_TRUE(fs.remove_file("/d/x").ok());
         ASSERT_TRUE(fs.rename("/d/f", "/d/g", Replace::no, WriteThrough::yes).ok());
       },
       {"/d/", "/d/g"},
       "-",
       "a write-through rename is"},
      {[&](IFileSystem& fs) {
         write(fs, "/d/t", "unflushed", false, Disposition::create_new);
         // The entry change is durable, but the bytes were never flushed, so "/d/f" survives as an
         // empty file.
         ASSERT_TRUE(fs.rename("/d/t", "/d/f", Replace::yes, WriteThrough::yes).ok());
       },
       {"/d/", "/d/f"},
       "",
       "renaming unflushed bytes into place leaves an empty file"},
      {[&](IFileSystem& fs) {
         ASSERT_TRUE(fs.create_folder("/d/s").ok());
         write(fs, "/d/s/a", "a", true, Disposition::create_new);
         // The folder was built with a flushed child, and the write-through move carries that
         // child along.
         ASSERT_TRUE(fs.rename("/d/s", "/m", Replace::no, WriteThrough::yes).ok());
       },
       {"/d/", "/d/f", "/m/", "/m/a"},
       "old",
       "a folder moves with what it holds"},
      {[&](IFileSystem& fs) {
         ASSERT_TRUE(fs.create_folder("/e").ok());
         write(fs, "/e/g", "g", false, Disposition::create_new);
         write(fs, "/d/f", "NEW", false, Disposition::open_existing);
         // Nothing above was flushed; this one volume sync makes the new folder, the new file and
         // the overwrite of "/d/f" durable together.
         ASSERT_TRUE(fs.sync_volume("/d").ok());
       },
       {"/d/", "/d/f", "/e/", "/e/g"},
       "NEW",
       "a volume sync makes every byte and entry so far durable"},
  };
  for (const CutCase& c : cases) {
    MemoryFileSystem fs;
    fs.add_file("/d/f", "old");
    c.act(fs);
    fs.cut_power();
    EXPECT_EQ(fs.tree(), c.tree_after_cut) << c.comment;
    // file_text gives no value for a missing file, which is shown as "-".
    EXPECT_EQ(fs.file_text("/d/f").value_or("-"), c.text_after_cut) << c.comment;
  }
}

TEST(MemoryFileSystem, FilesOpenedBeforeACutAreDead) {
  MemoryFileSystem fs;
  fs.add_file("/f", "abc");
  // An exclusive writer opened before the cut.
  auto before = fs.open("/f", options_for(Disposition::open_existing, true, true));
  ASSERT_TRUE(before.ok());
  fs.cut_power();
  // Every call through a handle opened before the cut answers 21.
  EXPECT_EQ(outcome((*before)->write_at(0, bytes_of("x"))), "21 Cannot write \"/f\"");
  EXPECT_EQ(outcome((*before)->size()), "21 Cannot read the size of \"/f\"");
  // The cut released the dead handle's exclusive hold, so a new exclusive open succeeds.
  auto after = fs.open("/f", options_for(Disposition::open_existing, true, true));
  ASSERT_TRUE(after.ok()) << "the exclusive holder died with the power";
  before->reset();
  // The new exclusive holder still blocks a shared reader with 32 (sharing violation).
  EXPECT_EQ(outcome(fs.open("/f", options_for(Disposition::open_existing, false))), "32 Cannot open \"/f\"")
      << "closing the dead file does not release the new holder";
}

// ---------------------------------------------------------------------------------------------------------------
// Fault injection.

TEST(FaultyFileSystem, FailsTheChosenCalls) {
  MemoryFileSystem memory;
  memory.add_file("/a", "abc");
  FaultyFileSystem fs(memory);
  // Only the second stat fails, with code 5.
  fs.fail_call(FsCall::stat, 2, 5);
  // The first two reads fail with code 23, and the third goes through.
  fs.fail_calls(FsCall::file_read, 1, 2, 23);
  EXPECT_TRUE(fs.stat("/a").ok());
  EXPECT_EQ(outcome(fs.stat("/a")), "5 Cannot read the attributes of \"/a\"");
  EXPECT_TRUE(fs.stat("/a").ok());
  auto file = fs.open("/a", options_for(Disposition::open_existing, false));
  ASSERT_TRUE(file.ok());
  std::uint8_t buffer[3];
  EXPECT_EQ(outcome((*file)->read_at(0, buffer)), "23 Cannot read \"/a\"");
  EXPECT_EQ(outcome((*file)->read_at(0, buffer)), "23 Cannot read \"/a\"");
  EXPECT_EQ((*file)->read_at(0, buffer).value(), 3U);
  EXPECT_EQ(fs.calls(FsCall::stat), 3U);
  EXPECT_EQ(fs.calls(FsCall::file_read), 3U);
  // Three stats, one open and three reads make seven calls in all.
  EXPECT_EQ(fs.calls(), 7U);

  // Over the real file system as well; counting starts when a rule is set.
  TempDir dir;
  FaultyFileSystem local(platform::local_file_system());
  // This call comes before any rule is set, so it is not counted.
  ASSERT_TRUE(local.create_folder(dir / "x").ok());
  // Counting starts with this rule, so the next create_folder is call one and fails with 112.
  local.fail_call(FsCall::create_folder, 1, 112);
  EXPECT_EQ(outcome(local.create_folder(dir / "y")), "112 Cannot create the folder \"" + (dir / "y").native() + "\"");
  EXPECT_FALSE(std::filesystem::exists(dir / "y")) << "a failed call does not reach the file system";
  // The rule was used up by the failed call, so create_folders' stats and its creation of "y" and
  // then "y/z" all go through.
  EXPECT_EQ(outcome(create_folders(local, dir.path(), dir / "y/z")), "ok");
}

TEST(FaultyFileSystem, PowerCutStopsEverything) {
  MemoryFileSystem memory;
  memory.add_file("/a", "old");
  FaultyFileSystem fs(memory);
  auto file = fs.open("/a", options_for(Disposition::open_existing, true));
  ASSERT_TRUE(file.ok());
  // "new" is written but not flushed, so it is not durable.
  ASSERT_TRUE((*file)->write_at(0, bytes_of("new")).ok());
  // The cut lands on the second call from here: the stat below is the first and the flush is the
  // second.
  fs.cut_power_at(2);
  EXPECT_TRUE(fs.stat("/a").ok());
  EXPECT_FALSE(fs.power_is_cut());
  EXPECT_EQ(outcome((*file)->flush()), "21 Cannot flush \"/a\"") << "the cut comes before this flush";
  EXPECT_TRUE(fs.power_is_cut());
  // Once the power is cut, every call answers 21 until it is restored.
  EXPECT_EQ(outcome(fs.stat("/a")), "21 Cannot read the attributes of \"/a\"");
  EXPECT_EQ(memory.file_text("/a"), "old") << "the memory below lost the unflushed bytes";
  fs.restore_power();
  // After the power returns, the file shows the durable "old" content.
  EXPECT_EQ(read_text(fs, "/a"), "old");
}

TEST(FileSystemHelpers, AtomicWriteSurvivesAPowerCutAtEveryCall) {
  const std::string old_text = "old content";
  const std::string new_text = "the new content, longer than the old";
  // Each round cuts the power at call 1, 2, 3 and so on of a fresh atomic write. The loop ends
  // with the first round whose cut falls after the write's last call.
  for (std::size_t cut = 1;; ++cut) {
    MemoryFileSystem memory;
    memory.add_file("/i/doc.json", old_text);
    // A stale temporary file from an earlier attempt is in place; create_always must replace it
    // rather than let its text leak into the result.
    memory.add_file("/i/doc.json.tmp", "left over by an earlier attempt");
    FaultyFileSystem fs(memory);
    fs.cut_power_at(cut);
    const IoResult<void> written = write_file_atomically(fs, "/i/doc.json", bytes_of(new_text));
    if (!fs.power_is_cut()) {
      ASSERT_TRUE(written.ok()) << outcome(written);
      // A cut in the memory system right after a successful return must keep the new text.
      memory.cut_power();
      EXPECT_EQ(memory.file_text("/i/doc.json"), new_text) << "durable once it returned";
      EXPECT_GT(cut, 3U) << "open, write, flush and rename were each cut";
      break;
    }
    EXPECT_FALSE(written.ok()) << "cut at call " << cut;
    const std::optional<std::string> after = memory.file_text("/i/doc.json");
    // An interrupted write must leave the old or the new content, never a mix and never a missing
    // file.
    EXPECT_TRUE(after == old_text || after == new_text) << "cut at call " << cut << ": " << after.value_or("<gone>");
    // Back on: the next attempt finishes the job.
    fs.restore_power();
    // After the power returns, a second attempt succeeds despite any ".tmp" file the cut left
    // behind.
    ASSERT_TRUE(write_file_atomically(fs, "/i/doc.json", bytes_of(new_text)).ok());
    EXPECT_EQ(memory.file_text("/i/doc.json"), new_text);
  }
}

TEST(FileSystemHelpers, PowerCutCatchesAWriteThatSkipsTheFlush) {
  // The same steps without the flush: the model must expose the empty file it can leave behind.
  MemoryFileSystem memory;
  memory.add_file("/i/doc.json", "old");
  {
    // Opened directly on the memory system, with no flush before the rename.
    auto file = memory.open("/i/doc.json.tmp", options_for(Disposition::create_always, true));
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE((*file)->write_at(0, bytes_of("new")).ok());
  }
  ASSERT_TRUE(memory.rename("/i/doc.json.tmp", "/i/doc.json", Replace::yes, WriteThrough::yes).ok());
  memory.cut_power();
  // The write-through rename made the entry durable, but not the unflushed bytes, so the file is
  // empty.
  EXPECT_EQ(memory.file_text("/i/doc.json"), "");
}

// ---------------------------------------------------------------------------------------------------------------
// Rename retries.

const std::string k_busy_text =
    "VX-FILE-001: Cannot rename \"/a\": The process cannot access the file because it is being used by another "
    "process. (0x00000020)";

TEST(RenameWithRetry, GrowingJitteredWaitsUntilTheBudgetIsSpent) {
  MemoryFileSystem memory;
  memory.add_file("/a", "x");
  FaultyFileSystem fs(memory);
  // Every rename fails with 32 (sharing violation), so only the budget ends the retries.
  fs.fail_calls(FsCall::rename, 1, std::numeric_limits<std::size_t>::max(), 32);
  FakeClock clock;
  // Sleeps return at once and are recorded, so the test spends no real time waiting.
  clock.pass_sleeps_at_once();
  const IoResult<void> result =
      rename_with_retry(fs, clock, "/a", "/b", Replace::yes, WriteThrough::yes, RenameRetry{10, 80, 300, 7});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(to_failure(result.failure()).text(), k_busy_text);

  // Mirrors rename_with_retry's delay: each sleep lies between half the delay and the delay, and
  // the delay doubles up to 80.
  std::int64_t delay = 10;
  std::int64_t slept = 0;
  const std::vector<std::int64_t> sleeps = clock.sleeps();
  for (std::size_t i = 0; i < sleeps.size(); ++i) {
    EXPECT_LT(slept, 300) << "no sleep once the budget is spent";
    EXPECT_GE(sleeps[i], delay / 2) << i;
    EXPECT_LE(sleeps[i], delay) << i;
    slept += sleeps[i];
    delay = std::min<std::int64_t>(delay * 2, 80);
  }
  // Sleeping stopped only once the total reached the 300 ms budget.
  EXPECT_GE(slept, 300);
  EXPECT_EQ(fs.calls(FsCall::rename), sleeps.size() + 1) << "one try after every sleep";
}

TEST(RenameWithRetry, StopsExactlyWhenTheBudgetIsSpent) {
  // Waits of one millisecond each: three of them spend a budget of 3 ms, and no fourth follows.
  MemoryFileSystem memory;
  memory.add_file("/a", "x");
  FaultyFileSystem fs(memory);
  fs.fail_calls(FsCall::rename, 1, std::numeric_limits<std::size_t>::max(), 32);
  FakeClock clock;
  clock.pass_sleeps_at_once();
  // Initial and max of 1 keep every draw in [0, 1], and each draw is raised to 1 ms.
  EXPECT_FALSE(rename_with_retry(fs, clock, "/a", "/b", Replace::yes, WriteThrough::no, RenameRetry{1, 1, 3, 7}).ok());
  EXPECT_EQ(clock.sleeps(), (std::vector<std::int64_t>{1, 1, 1}));
  EXPECT_EQ(fs.calls(FsCall::rename), 4U);
  // A failed rename leaves the source in place.
  EXPECT_TRUE(memory.exists("/a"));
}

TEST(RenameWithRetry, StopsAtOnceForOtherFailuresAndWhenTheClockSaysSo) {
  const struct {
    std::uint32_t code;
    std::size_t failures;
    std::size_t give_up_after;
    std::size_t expected_tries;
    bool expected_ok;
    const char* comment;
  } cases[] = {
      {2, 100, 100, 1, false, "a missing file is not retried"},
      {112, 100, 100, 1, false, "nor is a full disk"},
      {5, 2, 100, 3, true, "access denied is retried, and the third try succeeds"},
      {33, 2, 100, 3, true, "a lock violation is retried"},
      {32, 100, 2, 2, false, "the clock tells the caller to give up at the second sleep"},
  };
  for (const auto& c : cases) {
    MemoryFileSystem memory;
    memory.add_file("/a", "x");
    FaultyFileSystem fs(memory);
    fs.fail_calls(FsCall::rename, 1, c.failures, c.code);
    FakeClock clock;
    // With give_up_after 2, the first sleep passes and the second returns false, so
    // rename_with_retry returns after its second try; 100 is never reached.
    clock.pass_sleeps_at_once(c.give_up_after);
    const IoResult<void> result =
        rename_with_retry(fs, clock, "/a", "/b", Replace::yes, WriteThrough::yes, RenameRetry{10, 80, 10'000, 7});
    EXPECT_EQ(result.ok(), c.expected_ok) << c.comment;
    EXPECT_EQ(fs.calls(FsCall::rename), c.expected_tries) << c.comment;
    EXPECT_EQ(memory.exists("/b"), c.expected_ok) << c.comment;
  }
}

TEST(RenameWithRetry, ZeroWaitsStillSpendTheBudget) {
  MemoryFileSystem memory;
  memory.add_file("/a", "x");
  FaultyFileSystem fs(memory);
  fs.fail_calls(FsCall::rename, 1, std::numeric_limits<std::size_t>::max(), 32);
  FakeClock clock;
  clock.pass_sleeps_at_once();
  // An initial and max of 0 are raised to 1 ms, so a 50 ms budget takes exactly fifty sleeps of 1
  // ms each.
  EXPECT_FALSE(rename_with_retry(fs, clock, "/a", "/b", Replace::yes, WriteThrough::no, RenameRetry{0, 0, 50, 7}).ok());
  EXPECT_EQ(clock.sleeps().size(), 50U);
  for (const std::int64_t sleep : clock.sleeps()) EXPECT_EQ(sleep, 1);
}

TEST(RenameWithRetry, OnTheFakeClock) {
  MemoryFileSystem memory;
  memory.add_file("/a", "x");
  FaultyFileSystem fs(memory);
  fs.fail_calls(FsCall::rename, 1, std::numeric_limits<std::size_t>::max(), 32);
  // Without pass_sleeps_at_once, a sleep blocks until the clock is advanced.
  FakeClock clock;
  const std::int64_t start = clock.now_monotonic_ms();
  std::atomic<bool> done = false;
  // Lets time pass whenever the renamer sleeps.
  std::thread time_passes([&] {
    while (!done) {
      // Time is advanced only while a sleeper waits, so the clock moves only as fast as the
      // renamer sleeps.
      if (clock.waiters() > 0) {
        clock.advance_ms(1);
      } else {
        std::this_thread::yield();
      }
    }
  });
  const IoResult<void> result =
      rename_with_retry(fs, clock, "/a", "/b", Replace::no, WriteThrough::no, RenameRetry{4, 32, 200, 7});
  // Set only after the rename returns, so the thread that advances time stops after the last
  // sleep.
  done = true;
  time_passes.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(to_failure(result.failure()).text(), k_busy_text);
  EXPECT_GE(clock.now_monotonic_ms() - start, 200);
  // The longest possible waits total 4+8+16+32×5 = 188 ms after eight sleeps, still under 200. A
  // ninth sleep is needed, and the try after it makes ten renames.
  EXPECT_GE(fs.calls(FsCall::rename), 10U) << "even the longest waits (4, 8, 16, then 32) need nine to pass 200 ms";
}

}  // namespace
}  // namespace vx::core::store
