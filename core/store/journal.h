// The journal file of an install folder I: I/.vxupdate/journal.bin, two alternating slots of 262144 bytes and a
// 4096-byte fence block (format/journal.h holds the slot format). A record with seq s lives in slot s mod 2, so a
// commit only ever writes the slot the newest record does not use: a power cut or a torn write during a commit
// leaves the previous record readable, and the reader falls back to it.
//
// Threads: every function runs on the caller's thread and touches disk only through `fs`. A JournalWriter is used
// by one thread at a time (the store serialises its commits). The working folder must exist.
//
// Failures carry the converted codes of the file-system seam (to_failure), or "VX-APP-099" with "Journal slot:
// <reason>" for a record that cannot be encoded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "base/file_system.h"
#include "base/result.h"
#include "format/journal.h"

namespace vx::core::store {

// I/.vxupdate/journal.bin and the file a new journal is written to before it replaces it.
[[nodiscard]] std::filesystem::path journal_path(const std::filesystem::path& install_folder);
[[nodiscard]] std::filesystem::path new_journal_path(const std::filesystem::path& install_folder);

struct JournalRead {
  bool exists = false;
  // The newest slot that decodes, has a seq above 0 and sits in the slot its seq names.
  std::optional<format::JournalRecord> record;
  // The highest seq among slots whose header is valid, whether or not their body decoded. Never resume from it:
  // it may name a torn slot (see open_journal).
  std::uint64_t max_seq = 0;
};

// Reads both slots with one read. No journal file (or no working folder) is {exists = false}; a short file reads
// as zeros beyond its end. Damaged slots are not reported: they are simply not candidates. Open and read
// failures are returned converted. Writes nothing.
[[nodiscard]] format::Result<JournalRead> read_journal(IFileSystem& fs, const std::filesystem::path& install_folder);

// The open journal of a store: commits checkpoints into alternating slots.
//
// A commit that fails is remembered: every later commit through this writer returns the same failure at once,
// without touching the disk, because the state it would describe may not be durable. A new writer (the store
// reopening, after space was freed for example) starts without it. Destroying or closing the writer closes the
// file without writing anything.
class JournalWriter {
 public:
  // A closed writer: every commit fails.
  JournalWriter() = default;
  JournalWriter(JournalWriter&&) noexcept = default;
  JournalWriter& operator=(JournalWriter&&) noexcept = default;
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;
  ~JournalWriter() = default;

  // Writes `record` (its own seq is ignored) as seq() + 1 into slot (seq() + 1) mod 2. In order: flushes every
  // file in `files` (the data the record counts must be durable before the record is), writes the fence block
  // and flushes the journal, encodes, writes the record and flushes. On success seq() has advanced; on failure it
  // has not, the failure is remembered, and the slot of seq() still holds the last committed record. A remembered
  // failure is returned first; a closed writer fails with "VX-APP-099", "The journal is closed.".
  [[nodiscard]] format::Result<void> commit(const format::JournalRecord& record, std::span<IFile* const> files);

  // Makes every later commit fail with `failure` (the store's sticky data-file failures), unless a failure is
  // remembered already.
  void remember_failure(format::Failure failure);

  // Closes the file; later commits fail as closed (a remembered failure still comes first).
  void close();

  [[nodiscard]] bool is_open() const { return file_ != nullptr; }
  // The seq of the last committed record.
  [[nodiscard]] std::uint64_t seq() const { return seq_; }
  [[nodiscard]] std::uint64_t fence_writes() const { return fence_writes_; }
  [[nodiscard]] const std::optional<format::Failure>& failure() const { return failure_; }

 private:
  friend format::Result<JournalWriter> create_journal(IFileSystem&, const std::filesystem::path&,
                                                      const format::JournalRecord&, std::uint64_t,
                                                      std::span<IFile* const>);
  friend format::Result<JournalWriter> open_journal(IFileSystem&, const std::filesystem::path&, std::uint64_t);

  JournalWriter(std::unique_ptr<IFile> file, std::uint64_t seq) : file_(std::move(file)), seq_(seq) {}

  format::Result<void> write_commit(const format::JournalRecord& record, std::span<IFile* const> files);

  std::unique_ptr<IFile> file_;
  std::uint64_t seq_ = 0;
  std::uint64_t fence_writes_ = 0;
  std::optional<format::Failure> failure_;
};

// Writes a fresh journal holding `record` as seq max(first_seq, 1) and returns its writer. Flushes `files` first;
// writes the whole image (the record in its slot, zeros elsewhere) to "journal.bin.new", flushes and closes it,
// and renames it over "journal.bin" with write-through, so a power cut leaves either the old journal untouched or
// the new one complete. On failure the old journal is untouched and "journal.bin.new" may remain (the next
// creation replaces it, delete_journal removes it).
[[nodiscard]] format::Result<JournalWriter> create_journal(IFileSystem& fs, const std::filesystem::path& install_folder,
                                                           const format::JournalRecord& record, std::uint64_t first_seq,
                                                           std::span<IFile* const> files);

// Opens the existing journal for further commits after `seq`, growing a short file to its full size. `seq` must be
// the seq of the record resumed (JournalRead::record->seq), never JournalRead::max_seq: a torn newer slot may
// have a valid header, and continuing after its seq would aim the next commit at the slot of the only intact
// record. Nothing is written but the size.
[[nodiscard]] format::Result<JournalWriter> open_journal(IFileSystem& fs, const std::filesystem::path& install_folder,
                                                         std::uint64_t seq);

// Deletes "journal.bin", then "journal.bin.new" (missing files are not failures); both are tried, and the first
// failure is returned converted. Any writer of the journal must be closed first.
[[nodiscard]] format::Result<void> delete_journal(IFileSystem& fs, const std::filesystem::path& install_folder);

}  // namespace vx::core::store
