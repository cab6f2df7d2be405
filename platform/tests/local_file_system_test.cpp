// The file-system seam on real Linux files: dispositions, positional I/O, share modes, links, listings, the
// "already gone" rules, the read-only retry, and a real full disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/file_system.h"
#include "platform/linux/io_priority.h"
#include "platform/system.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace vx::core::store {
namespace {

using vx::testing::read_text_file;
using vx::testing::TempDir;
using vx::testing::write_text_file;

// Views a string's bytes as the unsigned span the file seam takes, without copying, so the text
// must outlive the span; the string literals passed here do.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Wraps a path in double quotes, the form the seam's messages use, so expected messages can be
// built from each test's own temporary paths.
std::string quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

// Sets only the disposition and write flag; every other field keeps its default, so tests that
// need exclusive, unbuffered or low-priority opens set those fields on the returned value.
OpenOptions options_for(Disposition disposition, bool write) {
  OpenOptions options;
  options.disposition = disposition;
  options.write = write;
  return options;
}

// "ok" or the IoError as "<code> <message>".
template <class T>
std::string outcome(const IoResult<T>& result) {
  // Folding code and message into one string lets a single EXPECT_EQ show both when it fails, e.g.
  // "2 Cannot open \"/x\"".
  if (result.ok()) return "ok";
  return std::to_string(result.failure().win32_code) + " " + result.failure().message;
}

// One positional read sized by size(), then the string is cut to the count actually read, so a
// short read leaves no trailing NULs. Both results are taken with value() unchecked, so this
// helper is only for files already opened successfully.
std::string read_all(IFile& file) {
  std::string text(static_cast<std::size_t>(file.size().value()), '\0');
  const auto read = file.read_at(0, {reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  text.resize(static_cast<std::size_t>(read.value()));
  return text;
}

using vx::testing::in_child;
// The value a child body returns when the machine lacks what it needs; both tests that run code in
// a child turn it into GTEST_SKIP.
constexpr int k_skip = vx::testing::k_child_skip;

// The real file-system seam, shared by every test here; the tests differ only in the temporary
// folders they pass it.
IFileSystem& fs = platform::local_file_system();

TEST(LocalFileSystem, Dispositions) {
  TempDir dir;
  const std::filesystem::path existing = dir / "existing";
  const std::filesystem::path missing = dir / "missing";
  // Each case opens for writing but writes nothing, so content_after shows only what the
  // disposition itself did: "" after creation or truncation, "old" when the content was kept.
  const struct {
    Disposition disposition;
    std::filesystem::path path;
    std::string expected;       // "ok" or the failure
    std::string content_after;  // of the file after the open (and nothing written)
    const char* comment;
  } cases[] = {
      {Disposition::create_new, missing, "ok", "", "creates"},
      {Disposition::create_new, existing, "183 Cannot open " + quoted(existing), "old", "refuses an existing file"},
      {Disposition::create_always, existing, "ok", "", "truncates"},
      {Disposition::create_always, missing, "ok", "", "creates"},
      {Disposition::open_existing, existing, "ok", "old", "keeps the content"},
      {Disposition::open_existing, missing, "2 Cannot open " + quoted(missing), "", "refuses a missing file"},
      {Disposition::open_always, existing, "ok", "old", "keeps the content"},
      {Disposition::open_always, missing, "ok", "", "creates"},
  };
  for (const auto& c : cases) {
    // Each case starts from the same state, "missing" absent and "existing" holding "old", so no
    // case depends on what an earlier one created or truncated.
    std::filesystem::remove(missing);
    write_text_file(existing, "old");
    const auto opened = fs.open(c.path, options_for(c.disposition, true));
    EXPECT_EQ(outcome(opened), c.expected) << c.comment;
    EXPECT_EQ(read_text_file(c.path), c.content_after) << c.comment;
  }
  // A missing parent folder fails with code 2 even under create_always, which creates only the
  // file itself and never its folders.
  EXPECT_EQ(outcome(fs.open(dir / "no/such/folder", options_for(Disposition::create_always, true))),
            "2 Cannot open " + quoted(dir / "no/such/folder"));
}

TEST(LocalFileSystem, PositionalReadsAndWrites) {
  TempDir dir;
  const std::filesystem::path path = dir / "data.bin";
  auto opened = fs.open(path, options_for(Disposition::create_new, true));
  ASSERT_TRUE(opened.ok());
  IFile& file = **opened;
  // The first write, at offset 4, extends the empty file to 8 bytes with a gap before it; the
  // second fills that gap, so the size is 8 and the content reads in order.
  ASSERT_TRUE(file.write_at(4, bytes_of("5678")).ok());
  ASSERT_TRUE(file.write_at(0, bytes_of("1234")).ok());
  EXPECT_EQ(file.size().value(), 8U);
  EXPECT_EQ(read_all(file), "12345678");

  std::uint8_t buffer[16] = {};
  // A read at offset 6 into a 16-byte buffer returns 8 - 6 = 2 bytes, and a read past the end
  // returns 0 rather than a failure.
  EXPECT_EQ(file.read_at(6, buffer).value(), 2U) << "stops at the end of the file";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 2), "78");
  EXPECT_EQ(file.read_at(100, buffer).value(), 0U) << "past the end";

  // Cuts "12345678" to its first three bytes; reserve below then allocates 1 << 20 bytes of space
  // without moving the size.
  ASSERT_TRUE(file.set_size(3).ok());
  EXPECT_EQ(read_all(file), "123");
  ASSERT_TRUE(file.reserve(1 << 20).ok());
  EXPECT_EQ(file.size().value(), 3U) << "reserving keeps the size";
  ASSERT_TRUE(file.flush().ok());
  // x & (x - 1) clears the lowest set bit, so it is zero only for a power of two: 4096 & 4095 = 0,
  // while 6144 & 6143 = 4096.
  EXPECT_GE(file.alignment(), 4096U);
  EXPECT_EQ(file.alignment() & (file.alignment() - 1), 0U) << "a power of two";

  // Writing through a read-only open is refused by the kernel.
  auto reader = fs.open(path, options_for(Disposition::open_existing, false));
  ASSERT_TRUE(reader.ok());
  // The kernel's refusal comes back as code 31 with a "Cannot write" message naming the path.
  EXPECT_EQ(outcome((*reader)->write_at(0, bytes_of("x"))), "31 Cannot write " + quoted(path));
}

TEST(LocalFileSystem, FileIdentity) {
  TempDir dir;
  write_text_file(dir / "a", "a");
  write_text_file(dir / "b", "b");
  // A second name for the same file; both names must report one identity, while the distinct file
  // "b" reports another.
  ASSERT_EQ(::link((dir / "a").c_str(), (dir / "hard").c_str()), 0);
  const FileId a = fs.file_id(dir / "a").value();
  EXPECT_EQ(fs.file_id(dir / "hard").value(), a) << "two names of one file";
  EXPECT_NE(fs.file_id(dir / "b").value(), a);
  auto opened = fs.open(dir / "a", options_for(Disposition::open_existing, false));
  ASSERT_TRUE(opened.ok());
  // An open handle reports the same identity as a lookup by path, and a missing path fails like an
  // open (code 2).
  EXPECT_EQ((*opened)->file_id().value(), a);
  EXPECT_TRUE(fs.file_id(dir.path()).ok()) << "folders have identities too";
  EXPECT_EQ(outcome(fs.file_id(dir / "gone")), "2 Cannot open " + quoted(dir / "gone"));
}

TEST(LocalFileSystem, ExclusiveOpensShareWithNobody) {
  TempDir dir;
  const std::filesystem::path path = dir / "lock";
  OpenOptions exclusive = options_for(Disposition::open_always, true);
  exclusive.exclusive = true;
  const OpenOptions shared = options_for(Disposition::open_always, false);
  const std::string refused = "32 Cannot open " + quoted(path);
  {
    auto holder = fs.open(path, exclusive);
    ASSERT_TRUE(holder.ok());
    ASSERT_TRUE((*holder)->write_at(0, bytes_of("held")).ok());
    // Code 32 is the sharing refusal; the conversion table maps it to VX-FILE-001 with the "being
    // used by another process" text.
    EXPECT_EQ(outcome(fs.open(path, exclusive)), refused) << "second exclusive opener";
    // The refused create_always leaves "held" intact, so the sharing check happens before any
    // truncation.
    EXPECT_EQ(outcome(fs.open(path, options_for(Disposition::create_always, true))), refused);
    EXPECT_EQ(read_text_file(path), "held") << "a refused create-always truncates nothing";
    const auto second = fs.open(path, shared);
    EXPECT_EQ(outcome(second), refused) << "a sharing opener while it is held";
    ASSERT_FALSE(second.ok());
    // to_failure adds the system text and the code in hex: 32 is 0x00000020.
    const format::Failure failure = to_failure(second.failure());
    EXPECT_EQ(failure.code, "VX-FILE-001");
    EXPECT_EQ(failure.detail, "Cannot open " + quoted(path) +
                                  ": The process cannot access the file because it is being used by another "
                                  "process. (0x00000020)");
  }
  {
    // The first block's holder has been closed at its brace; two sharing openers may now coexist,
    // yet either one still blocks an exclusive opener.
    auto reader = fs.open(path, shared);
    ASSERT_TRUE(reader.ok());
    EXPECT_TRUE(fs.open(path, shared).ok()) << "sharing openers share";
    EXPECT_EQ(outcome(fs.open(path, exclusive)), refused) << "exclusive while a sharing opener holds it";
  }
  // Both blocks' handles are closed by now, so the exclusive open succeeds again.
  EXPECT_TRUE(fs.open(path, exclusive).ok()) << "free again once every holder closed";
}

TEST(LocalFileSystem, WhatIsNotARegularFileIsNotOpened) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");
  write_text_file(dir / "target", "keep");
  std::filesystem::create_symlink(dir / "target", dir / "link");

  // The open returns at all, which shows it does not wait for a writer on the pipe; a pipe and a
  // folder are both refused with code 5.
  EXPECT_EQ(outcome(fs.open(dir / "fifo", options_for(Disposition::open_existing, false))),
            "5 Cannot open " + quoted(dir / "fifo"))
      << "a pipe neither blocks nor opens";
  EXPECT_EQ(outcome(fs.open(dir / "folder", options_for(Disposition::open_existing, false))),
            "5 Cannot open " + quoted(dir / "folder"));
  // create_always through the link would truncate its target if the link were followed; the target
  // still holding "keep" below proves it was not.
  EXPECT_FALSE(fs.open(dir / "link", options_for(Disposition::create_always, true)).ok()) << "never followed";
  EXPECT_FALSE(fs.open(dir / "link", options_for(Disposition::open_existing, false)).ok());
  EXPECT_EQ(read_text_file(dir / "target"), "keep");
  // The length argument keeps the embedded NUL in the string; the open fails with code 123 instead
  // of silently opening "/tmp/a", and the message keeps the NUL as it was given.
  EXPECT_EQ(outcome(fs.open(std::string("/tmp/a\0b", 8), options_for(Disposition::open_existing, false))),
            "123 Cannot open \"/tmp/a" + std::string(1, '\0') + "b\"")
      << "a NUL would cut the path short";
}

TEST(LocalFileSystem, OpenFlags) {
  TempDir dir;
  const std::filesystem::path path = dir / "direct.bin";
  OpenOptions options = options_for(Disposition::create_always, true);
  options.unbuffered = true;
  options.sequential = true;
  auto opened = fs.open(path, options);
  ASSERT_TRUE(opened.ok()) << outcome(opened);
  IFile& file = **opened;
  const std::uint32_t alignment = file.alignment();
  // Aligned memory, offset and length, as unbuffered callers must use; a file system without O_DIRECT serves
  // them buffered.
  std::vector<std::uint8_t> storage(alignment * 3);
  // Rounds the storage address up to the next multiple of the alignment, e.g. address 5000 with
  // alignment 4096 gives (5000 + 4095) / 4096 * 4096 = 8192. Three alignments of storage always
  // leave room for one aligned block after rounding.
  auto* aligned = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(storage.data()) + alignment - 1) /
                                                  alignment * alignment);
  const std::span<std::uint8_t> block(aligned, alignment);
  std::fill(block.begin(), block.end(), std::uint8_t{0xA5});
  // Writing at offset `alignment` leaves a gap before it and makes the file 2 * alignment bytes
  // long.
  ASSERT_TRUE(file.write_at(alignment, block).ok());
  std::fill(block.begin(), block.end(), std::uint8_t{0});
  EXPECT_EQ(file.read_at(alignment, block).value(), alignment);
  // Checking the first and last byte confirms the whole aligned block came back.
  EXPECT_EQ(block[0], 0xA5);
  EXPECT_EQ(block[alignment - 1], 0xA5);
  // Unaligned requests still succeed: they go through the page cache.
  EXPECT_TRUE(file.write_at(1, bytes_of("xyz")).ok());
  EXPECT_EQ(file.size().value(), 2U * alignment);

  // Low priority applies to the opening thread: open on a thread of its own and read its I/O class back.
  int io_class = -1;
  // Low priority belongs to the thread that opened, so the open and the read-back run on a fresh
  // thread that ends here, leaving the test thread's class untouched.
  std::thread([&] {
    OpenOptions low = options_for(Disposition::open_existing, false);
    low.low_priority = true;
    if (fs.open(path, low).ok()) {
      // ioprio_get with who 0 asks about the calling thread; a failed call becomes -1, which never
      // equals the idle class, and so does a failed open, which leaves io_class at -1.
      const long priority = ::syscall(SYS_ioprio_get, platform::k_ioprio_who_process, 0);
      io_class = priority < 0 ? -1 : platform::ioprio_class(priority);
    }
  }).join();
  EXPECT_EQ(io_class, platform::k_ioprio_class_idle);
}

TEST(ThreadPriority, BackgroundIoSwitchesTheCallingThreadAndBack) {
  const auto io_class = [] {
    const long priority = ::syscall(SYS_ioprio_get, platform::k_ioprio_who_process, 0);
    return priority < 0 ? -1 : platform::ioprio_class(priority);
  };
  int background = -1;
  int restored = -1;
  // Switching and restoring happen on a thread of their own, so the final check can show that the
  // test thread never moved.
  std::thread([&] {
    platform::set_thread_background_io(true);
    background = io_class();
    platform::set_thread_background_io(false);
    restored = io_class();
  }).join();
  EXPECT_EQ(background, platform::k_ioprio_class_idle);
  // Switching back yields the "none" class, the one a thread has when no priority was ever set,
  // not some explicit best-effort class.
  EXPECT_EQ(restored, platform::k_ioprio_class_none);
  // Only that thread moved: this one kept the default class.
  EXPECT_EQ(io_class(), platform::k_ioprio_class_none);
}

TEST(LocalFileSystem, StatReportsLinksWithoutFollowing) {
  TempDir dir;
  write_text_file(dir / "file", "12345");
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_directory_symlink(dir / "folder", dir / "folder_link");
  // 2024-01-02T03:04:05.6789Z, in 100-ns units since 1601.
  const timespec times[2] = {{1704164645, 678900000}, {1704164645, 678900000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "file").c_str(), times, 0), 0);
  // 678900000 ns / 100 = 6789000 hundred-nanosecond units; the added seconds shift the Unix count
  // to the 1601 epoch before scaling by 10^7.
  const FileTime expected_time = (1704164645ULL + 11644473600ULL) * 10000000ULL + 6789000ULL;

  const FileInfo file = fs.stat(dir / "file").value();
  EXPECT_TRUE(file.exists);
  EXPECT_FALSE(file.is_directory);
  EXPECT_EQ(file.size, 5U);
  EXPECT_EQ(file.last_write, expected_time);

  const FileInfo folder = fs.stat(dir / "folder").value();
  EXPECT_TRUE(folder.exists && folder.is_directory && !folder.is_reparse_point);

  // stat does not follow the link: it reports a reparse point that is no directory, although its
  // target is one.
  const FileInfo link = fs.stat(dir / "folder_link").value();
  EXPECT_TRUE(link.exists && link.is_reparse_point);
  EXPECT_FALSE(link.is_directory) << "the link itself, not its target";

  // A missing file, a missing parent and a path below a regular file all come back as a successful
  // result with exists false, not as failures.
  for (const std::filesystem::path& missing : {dir / "gone", dir / "gone/deeper", dir / "file/below_a_file"}) {
    const auto info = fs.stat(missing);
    ASSERT_TRUE(info.ok()) << missing;
    EXPECT_FALSE(info->exists) << missing;
  }
  // The 6-character string ends in a NUL; stat reports a plain absence for it, whereas open fails
  // such a name with code 123.
  EXPECT_FALSE(fs.stat(std::string("/tmp/\0", 6)).value().exists) << "a name no file can have";
}

TEST(LocalFileSystem, AnOpenFileReportsItsLastWrite) {
  TempDir dir;
  write_text_file(dir / "file", "12345");
  const timespec times[2] = {{1704164645, 678900000}, {1704164645, 678900000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "file").c_str(), times, 0), 0);
  auto reader = fs.open(dir / "file", options_for(Disposition::open_existing, false));
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ((*reader)->last_write().value(), fs.stat(dir / "file").value().last_write);
  EXPECT_EQ((*reader)->last_write().value(), (1704164645ULL + 11644473600ULL) * 10000000ULL + 6789000ULL);

  // The open file's own time, also after its path names another file.
  auto writer = fs.open(dir / "file", options_for(Disposition::open_existing, true));
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE((*writer)->write_at(5, bytes_of("6")).ok());
  EXPECT_EQ((*reader)->last_write().value(), fs.stat(dir / "file").value().last_write);
  EXPECT_NE((*reader)->last_write().value(), (1704164645ULL + 11644473600ULL) * 10000000ULL + 6789000ULL);
  write_text_file(dir / "other", "x");
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "other").c_str(), times, 0), 0);
  // Renaming "other", which carries the old fixed time, over "file" makes the path name a new
  // file; the reader still describes the one it opened, so the two times now differ.
  ASSERT_EQ(::rename((dir / "other").c_str(), (dir / "file").c_str()), 0);
  EXPECT_NE((*reader)->last_write().value(), fs.stat(dir / "file").value().last_write);
}

TEST(LocalFileSystem, ListAndRemove) {
  TempDir dir;
  write_text_file(dir / "folder/a.txt", "aaa");
  std::filesystem::create_directory(dir / "folder/sub");
  std::filesystem::create_symlink("/etc", dir / "folder/link");
  auto listed = fs.list(dir / "folder");
  ASSERT_TRUE(listed.ok());
  std::vector<DirEntry> entries = *listed;
  // The test sorts by name so its checks do not rely on the order the listing returns.
  std::sort(entries.begin(), entries.end(), [](const DirEntry& x, const DirEntry& y) { return x.name < y.name; });
  ASSERT_EQ(entries.size(), 3U) << "no . or ..";
  EXPECT_EQ(entries[0].name, "a.txt");
  EXPECT_EQ(entries[0].size, 3U);
  EXPECT_FALSE(entries[0].is_directory);
  // A listing entry carries the same last-write value that stat reports for that file.
  EXPECT_EQ(entries[0].last_write, fs.stat(dir / "folder/a.txt").value().last_write);
  EXPECT_EQ(entries[1].name, "link");
  // The link to /etc is listed as a reparse point and not as a folder: the listing does not follow
  // it.
  EXPECT_TRUE(entries[1].is_reparse_point);
  EXPECT_FALSE(entries[1].is_directory);
  EXPECT_EQ(entries[2].name, "sub");
  EXPECT_TRUE(entries[2].is_directory);

  // Missing folders, at any depth, list as an empty success; so does a path below a regular file.
  EXPECT_TRUE(fs.list(dir / "missing").value().empty());
  EXPECT_TRUE(fs.list(dir / "missing/deeper").value().empty());
  EXPECT_TRUE(fs.list(dir / "folder/a.txt/below").value().empty()) << "a file on the way: nothing there";
  // A path that is itself a file or a link is a failure with code 267, not an empty listing.
  EXPECT_EQ(outcome(fs.list(dir / "folder/a.txt")), "267 Cannot list the folder " + quoted(dir / "folder/a.txt"));
  EXPECT_EQ(outcome(fs.list(dir / "folder/link")), "267 Cannot list the folder " + quoted(dir / "folder/link"))
      << "a link is not listed through";

  // Removing what is already gone succeeds, even when its parent folder is missing too.
  EXPECT_TRUE(fs.remove_file(dir / "gone").ok()) << "already gone";
  EXPECT_TRUE(fs.remove_file(dir / "gone/deeper").ok()) << "folder already gone";
  EXPECT_TRUE(fs.remove_folder(dir / "gone").ok());
  EXPECT_TRUE(fs.remove_folder(dir / "gone/deeper").ok());
  // A folder with content is refused with code 145, and remove_folder on a file is 267 rather than
  // "already gone".
  EXPECT_EQ(outcome(fs.remove_folder(dir / "folder")), "145 Cannot delete the folder " + quoted(dir / "folder"))
      << "not empty";
  EXPECT_EQ(outcome(fs.remove_folder(dir / "folder/a.txt")),
            "267 Cannot delete the folder " + quoted(dir / "folder/a.txt"))
      << "a file is not a folder that is gone";
  // remove_file on a folder is refused with code 5.
  EXPECT_EQ(outcome(fs.remove_file(dir / "folder/sub")), "5 Cannot delete " + quoted(dir / "folder/sub"));
  EXPECT_TRUE(fs.remove_file(dir / "folder/link").ok()) << "removes the link, not its target";
  EXPECT_TRUE(std::filesystem::exists("/etc"));
  EXPECT_TRUE(fs.remove_file(dir / "folder/a.txt").ok());
  // The folder's contents go first; only then can remove_folder take the folder itself.
  EXPECT_TRUE(fs.remove_folder(dir / "folder/sub").ok());
  EXPECT_TRUE(fs.remove_folder(dir / "folder").ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "folder"));
}

TEST(LocalFileSystem, CreateFolder) {
  TempDir dir;
  EXPECT_TRUE(fs.create_folder(dir / "new").ok());
  // Creating a folder that already exists succeeds; a file or a link at the path fails with 183,
  // since the link is not followed to its folder.
  EXPECT_TRUE(fs.create_folder(dir / "new").ok()) << "an existing folder";
  write_text_file(dir / "file", "");
  EXPECT_EQ(outcome(fs.create_folder(dir / "file")), "183 Cannot create the folder " + quoted(dir / "file"));
  std::filesystem::create_directory_symlink(dir / "new", dir / "link");
  EXPECT_EQ(outcome(fs.create_folder(dir / "link")), "183 Cannot create the folder " + quoted(dir / "link"))
      << "a link to a folder is no folder";
  // create_folder makes one level only; a missing parent gives code 2, unlike the create_folders
  // helper below.
  EXPECT_EQ(outcome(fs.create_folder(dir / "a/b")), "2 Cannot create the folder " + quoted(dir / "a/b"));
}

TEST(LocalFileSystem, Rename) {
  TempDir dir;
  write_text_file(dir / "a", "A");
  write_text_file(dir / "b", "B");
  // With Replace::no an existing target is refused with 183, and the target's content stays "B".
  EXPECT_EQ(outcome(fs.rename(dir / "a", dir / "b", Replace::no, WriteThrough::no)),
            "183 Cannot rename " + quoted(dir / "a"));
  EXPECT_EQ(read_text_file(dir / "b"), "B");
  // With Replace::yes "a" takes b's place and the name "a" is gone.
  EXPECT_TRUE(fs.rename(dir / "a", dir / "b", Replace::yes, WriteThrough::yes).ok());
  EXPECT_EQ(read_text_file(dir / "b"), "A");
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  std::filesystem::create_directory(dir / "sub");
  EXPECT_TRUE(fs.rename(dir / "b", dir / "sub/c", Replace::no, WriteThrough::yes).ok()) << "into another folder";
  EXPECT_EQ(read_text_file(dir / "sub/c"), "A");
  // A missing source fails with code 2 whatever the replace rule.
  EXPECT_EQ(outcome(fs.rename(dir / "gone", dir / "x", Replace::yes, WriteThrough::no)),
            "2 Cannot rename " + quoted(dir / "gone"));
}

TEST(LocalFileSystem, ReadOnlyFileIsOverwrittenByCreateAlways) {
  // Root ignores file modes, so the refusal this test needs only happens to an ordinary user.
  const int result = in_child([] {
    // The whole body runs in a child, so the user switch never affects the test process; when root
    // cannot drop to an ordinary user, the child asks to skip.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return k_skip;
    // A folder of its own, made after the user switch, so the child owns it and may create and
    // remove files there.
    char pattern[] = "/tmp/vx-readonly-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return k_skip;
    const std::filesystem::path dir = pattern;
    const std::filesystem::path path = dir / "protected";
    int failures = 0;
    // The child reports only through its return value, so each check prints what failed and counts
    // it rather than using gtest assertions.
    const auto expect = [&](bool condition, const char* what) {
      if (!condition) {
        std::fprintf(stderr, "failed: %s\n", what);
        ++failures;
      }
    };
    {
      auto file = fs.open(path, options_for(Disposition::create_new, true));
      expect(file.ok() && (*file)->write_at(0, bytes_of("old")).ok(), "create");
    }
    ::chmod(path.c_str(), 0444);
    const auto denied = fs.open(path, options_for(Disposition::open_existing, true));
    // Code 5 maps to VX-FILE-003 in the conversion table.
    expect(!denied.ok() && denied.failure().win32_code == 5, "open-existing for writing is refused");
    expect(!denied.ok() && to_failure(denied.failure()).code == "VX-FILE-003", "as VX-FILE-003");
    {
      // create_always succeeds on the 0444 file and truncates it; the mode check below shows it
      // gained exactly owner write (0444 to 0644, bit 0200).
      auto file = fs.open(path, options_for(Disposition::create_always, true));
      expect(file.ok(), "create-always clears the protection");
      expect(file.ok() && (*file)->size().value() == 0, "and truncates");
    }
    struct stat st {};
    expect(::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0644, "only owner write was added");
    ::chmod(path.c_str(), 0444);
    expect(fs.rename(path, dir / "moved", Replace::yes, WriteThrough::yes).ok(),
           "renaming needs no write permission on the file");
    expect(fs.remove_file(dir / "moved").ok(), "nor does deleting");
    ::rmdir(pattern);
    return failures == 0 ? 0 : 1;
  });
  if (result == k_skip) GTEST_SKIP() << "cannot act as an ordinary user here";
  EXPECT_EQ(result, 0);
}

TEST(LocalFileSystem, FullDiskIsDiskFull) {
  TempDir dir;
  const std::filesystem::path mount_point = dir / "small";
  std::filesystem::create_directory(mount_point);
  const int result = in_child([&] {
    // A private mount namespace: the small tmpfs exists for this child only and vanishes with it.
    if (::unshare(CLONE_NEWNS) != 0) return k_skip;
    // Marks every existing mount private, so the tmpfs mounted next does not show up in the
    // parent's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return k_skip;
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0) return k_skip;
    const std::filesystem::path path = mount_point / "big.bin";
    auto file = fs.open(path, options_for(Disposition::create_new, true));
    if (!file.ok()) return 2;
    // 2 << 20 is 2 MiB, twice the 1 MiB tmpfs, so the write must run out of space. Returns 2, 3
    // and 4 tell the parent which step went wrong; 0 is success.
    const std::vector<std::uint8_t> bytes(2 << 20, 0x5A);
    const auto written = (*file)->write_at(0, bytes);
    if (written.ok()) return 3;
    const format::Failure failure = to_failure(written.failure());
    const std::string expected =
        "VX-DISK-002: Cannot write " + quoted(path) + ": There is not enough space on the disk. (0x00000070)";
    if (failure.text() != expected) {
      std::fprintf(stderr, "got %s\n", failure.text().c_str());
      return 4;
    }
    return 0;
  });
  if (result == k_skip) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  EXPECT_EQ(result, 0);
}

TEST(FileSystemHelpers, ReadWholeFileLimit) {
  TempDir dir;
  write_text_file(dir / "doc", "0123456789");
  // A limit equal to the size (10) passes and 9 fails, so the limit is inclusive; a limit of 0
  // still admits an empty file.
  EXPECT_EQ(read_whole_file(fs, dir / "doc", 10).value(),
            std::vector<std::uint8_t>(bytes_of("0123456789").begin(), bytes_of("0123456789").end()));
  // A document over its limit is that document's error, never a drive that went away.
  const auto too_large = read_whole_file(fs, dir / "doc", 9);
  ASSERT_FALSE(too_large.ok());
  EXPECT_TRUE(is_too_large(too_large.failure()));
  // A too-large document must not map to VX-DISK-005, the class used for devices that are no
  // longer available.
  EXPECT_NE(to_failure(too_large.failure()).code, "VX-DISK-005");
  // A missing file is an ordinary open failure with code 2, never reported as too large.
  EXPECT_FALSE(is_too_large(read_whole_file(fs, dir / "gone", 10).failure()));
  EXPECT_EQ(outcome(read_whole_file(fs, dir / "gone", 10)), "2 Cannot open " + quoted(dir / "gone"));
  EXPECT_FALSE(read_whole_file(fs, dir / "doc", 0).ok());
  write_text_file(dir / "empty", "");
  EXPECT_TRUE(read_whole_file(fs, dir / "empty", 0).value().empty());
}

TEST(FileSystemHelpers, CreateFolders) {
  TempDir dir;
  // Creates every missing level between stop_at and the target; running it again with all levels
  // present succeeds.
  EXPECT_TRUE(create_folders(fs, dir.path(), dir / "a/b/c").ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
  EXPECT_TRUE(create_folders(fs, dir.path(), dir / "a/b/c").ok()) << "all there already";

  write_text_file(dir / "a/file", "");
  // A file in the way stops the walk with 183, and the message names that file rather than the
  // deeper target.
  EXPECT_EQ(outcome(create_folders(fs, dir.path(), dir / "a/file/x/y")),
            "183 " + quoted(dir / "a/file") + " is not a folder");
  EXPECT_EQ(
      to_failure(create_folders(fs, dir.path(), dir / "a/file/x").failure()).detail,
      quoted(dir / "a/file") + " is not a folder: Cannot create a file when that file already exists. (0x000000B7)");

  // Nothing at or above `stop_at` is created, so a missing `stop_at` makes the first creation fail.
  EXPECT_EQ(outcome(create_folders(fs, dir / "top", dir / "top/x/y")),
            "2 Cannot create the folder " + quoted(dir / "top/x"));
  EXPECT_FALSE(std::filesystem::exists(dir / "top"));
  // A target outside stop_at has no level to create, so the call succeeds and makes nothing.
  EXPECT_TRUE(create_folders(fs, dir / "a", dir / "other/x").ok()) << "outside stop_at: nothing to create";
  EXPECT_FALSE(std::filesystem::exists(dir / "other"));
}

TEST(FileSystemHelpers, WriteFileAtomically) {
  TempDir dir;
  const std::filesystem::path path = dir / "doc.json";
  ASSERT_TRUE(write_file_atomically(fs, path, bytes_of("first")).ok());
  ASSERT_TRUE(write_file_atomically(fs, path, bytes_of("second")).ok());
  EXPECT_EQ(read_text_file(path), "second");
  // After success no ".tmp" sibling remains; the failure below names doc.json.tmp, so the content
  // is written there first.
  EXPECT_FALSE(std::filesystem::exists(dir / "doc.json.tmp"));
  EXPECT_EQ(outcome(write_file_atomically(fs, dir / "missing/doc.json", bytes_of("x"))),
            "2 Cannot open " + quoted(dir / "missing/doc.json.tmp"));
}

TEST(FileSystemHelpers, ConversionTable) {
  const struct {
    std::uint32_t code;
    const char* failure_code;
    const char* text;
  } cases[] = {
      {0, "VX-APP-099", nullptr},
      {2, "VX-DISK-006", "The system cannot find the file specified. (0x00000002)"},
      {3, "VX-DISK-006", "The system cannot find the path specified. (0x00000003)"},
      {5, "VX-FILE-003", "Access is denied. (0x00000005)"},
      {21, "VX-DISK-005", "The device is not ready. (0x00000015)"},
      {23, "VX-DISK-006", "Data error (cyclic redundancy check). (0x00000017)"},
      {32, "VX-FILE-001",
       "The process cannot access the file because it is being used by another process. "
       "(0x00000020)"},
      {33, "VX-FILE-001",
       "The process cannot access the file because another process has locked a portion of "
       "the file. (0x00000021)"},
      {39, "VX-DISK-002", "There is not enough space on the disk. (0x00000027)"},
      {55, "VX-DISK-005", "The specified network resource or device is no longer available. (0x00000037)"},
      {112, "VX-DISK-002", "There is not enough space on the disk. (0x00000070)"},
      {206, "VX-FILE-004", "The filename or extension is too long. (0x000000CE)"},
      {225, "VX-FILE-002",
       "Operation did not complete successfully because the file contains a virus. "
       "(0x000000E1)"},
      {226, "VX-FILE-002", "This file contains a virus and was removed by the antivirus software. (0x000000E2)"},
      {1006, "VX-DISK-005",
       "The volume for a file has been externally altered so that the opened file is no longer "
       "valid. (0x000003EE)"},
      {1117, "VX-DISK-006", "The request could not be performed because of an I/O device error. (0x0000045D)"},
      {1167, "VX-DISK-005", "The device is not connected. (0x0000048F)"},
      {183, "VX-DISK-006", "Cannot create a file when that file already exists. (0x000000B7)"},
      {31, "VX-DISK-006", "Windows error. (0x0000001F)"},
      {0xDEADBEEF, "VX-DISK-006", "Windows error. (0xDEADBEEF)"},
  };
  // Every case wraps its code in one message, so the detail is that message, ": ", the text and
  // the code in hex. Codes 183 and 31 and an unlisted code all land on VX-DISK-006.
  for (const auto& c : cases) {
    const format::Failure failure = to_failure(IoError{c.code, "Cannot open \"/x\""});
    EXPECT_EQ(failure.code, c.failure_code) << c.code;
    EXPECT_EQ(failure.detail, c.text == nullptr ? "Cannot open \"/x\"" : "Cannot open \"/x\": " + std::string(c.text))
        << c.code;
  }
  // A path that is not UTF-8 is shown as "?" as a whole.
  EXPECT_EQ(io_message(IoOperation::open, std::string("/a\xFF")), "Cannot open \"?\"") << "not UTF-8";
}

// A code without a text of its own reads the system's description of what went wrong.
TEST(FileSystemHelpers, ErrorsWithoutABuiltInTextCarryTheSystemsOwn) {
  TempDir dir;
  // A link pointing at itself, so resolving loop/x fails with the system's own text, shown under
  // code 31 as VX-DISK-006.
  std::filesystem::create_directory_symlink(dir / "loop", dir / "loop");
  const auto result = fs.open(dir / "loop/x", options_for(Disposition::open_existing, false));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(to_failure(result.failure()).text(),
            "VX-DISK-006: Cannot open " + quoted(dir / "loop/x") + ": Too many levels of symbolic links. (0x0000001F)");
  // For code 32 the built-in text wins over the system text given as the third argument.
  EXPECT_EQ(to_failure(IoError{32, "m", "Device or resource busy."}).detail,
            "m: The process cannot access the file because it is being used by another process. (0x00000020)")
      << "a built-in text stays first";
}

// The engine log is opened through open_append: only a regular file, never through a link, never blocking on a
// pipe that someone put in its place.
TEST(LocalFileSystem, OpenAppend) {
  TempDir dir;
  {
    // Two separate opens each add a line; the final content shows that reopening neither truncates
    // nor overwrites.
    auto log = fs.open_append(dir / "engine.log");
    ASSERT_TRUE(log.ok());
    ASSERT_TRUE((*log)->append(bytes_of("one\n")).ok());
  }
  {
    auto log = fs.open_append(dir / "engine.log");
    ASSERT_TRUE(log.ok());
    ASSERT_TRUE((*log)->append(bytes_of("two\n")).ok());
  }
  EXPECT_EQ(read_text_file(dir / "engine.log"), "one\ntwo\n");

  write_text_file(dir / "target", "secret");
  std::filesystem::create_symlink(dir / "target", dir / "link.log");
  ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder.log");
  // A link, a pipe without a reader and a folder are all refused, and the link's target stays
  // unchanged.
  for (const char* name : {"link.log", "fifo.log", "folder.log"}) {
    EXPECT_FALSE(fs.open_append(dir / name).ok()) << name;
  }
  EXPECT_EQ(read_text_file(dir / "target"), "secret");

  // A pipe with a reader opens, but is still not a file.
  const int reader = ::open((dir / "fifo.log").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // With a reader present, opening the pipe for writing can succeed, so this refusal, code 5, has
  // to come from the regular-file check.
  EXPECT_EQ(outcome(fs.open_append(dir / "fifo.log")), "5 Cannot open " + quoted(dir / "fifo.log"));
  ::close(reader);
}

}  // namespace
}  // namespace vx::core::store
