/*
 * Reads and writes the two-slot journal file. read_journal picks the newest intact slot,
 * create_journal replaces the whole file through a renamed temporary, and open_journal resumes an
 * existing one. A JournalWriter carries the last committed seq, a count of fence writes and a
 * sticky failure. Each commit goes through write_commit, which flushes the data files, then the
 * fence block, then the record.
 */
#include "core/store/journal.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error_codes.h"
#include "format/manifest.h"

namespace vx::core::store {
namespace {

// The fence block follows both slots.
constexpr std::uint64_t k_fence_offset = 2 * format::k_journal_slot_bytes;

// Consecutive seqs alternate slots: seq 7 goes at one slot length, seq 8 at offset 0.
std::uint64_t slot_offset(std::uint64_t seq) { return (seq % 2) * format::k_journal_slot_bytes; }

// Stops at the first failed flush, so the files after it stay unflushed and the caller writes no
// journal bytes.
format::Result<void> flush_all(std::span<IFile* const> files) {
  for (IFile* file : files) {
    if (IoResult<void> flushed = file->flush(); !flushed.ok()) return to_failure(flushed.failure());
  }
  return {};
}

// Converts an IoResult's failure for VX_TRY.
template <class T>
format::Result<T> converted(IoResult<T> result) {
  if (!result.ok()) return to_failure(result.failure());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

}  // namespace

std::filesystem::path journal_path(const std::filesystem::path& install_folder) {
  return install_folder / format::k_working_folder_name / "journal.bin";
}

std::filesystem::path new_journal_path(const std::filesystem::path& install_folder) {
  return install_folder / format::k_working_folder_name / "journal.bin.new";
}

format::Result<JournalRead> read_journal(IFileSystem& fs, const std::filesystem::path& install_folder) {
  OpenOptions options;
  options.disposition = Disposition::open_existing;
  IoResult<std::unique_ptr<IFile>> file = fs.open(journal_path(install_folder), options);
  if (!file.ok()) {
    const std::uint32_t code = file.failure().win32_code;
    // A missing file or working folder means no journal rather than a failure.
    if (code == k_error_file_not_found || code == k_error_path_not_found) return JournalRead{};
    return to_failure(file.failure());
  }
  // The buffer is zero-filled, so the missing tail of a short file reads as zeros and read_at's
  // byte count is not needed.
  std::vector<std::uint8_t> slots(2 * format::k_journal_slot_bytes, 0);
  VX_TRY(converted(file.value()->read_at(0, slots)));

  JournalRead read;
  read.exists = true;
  for (std::uint64_t i = 0; i < 2; ++i) {
    const std::span<const std::uint8_t> slot =
        std::span<const std::uint8_t>(slots).subspan(i * format::k_journal_slot_bytes, format::k_journal_slot_bytes);
    // max_seq counts any valid header, even one whose body fails to decode just below.
    if (const std::optional<std::uint64_t> seq = format::valid_header_seq(slot)) {
      read.max_seq = std::max(read.max_seq, *seq);
    }
    format::Result<format::JournalRecord> record = format::decode_slot(slot);
    // A candidate must decode, have a seq above 0 and sit in slot seq mod 2. With seq 6 in slot 0
    // and seq 7 in slot 1, 7 wins; a seq 5 read from slot 0 is ignored.
    if (!record.ok() || record.value().seq == 0 || record.value().seq % 2 != i) continue;
    if (!read.record || record.value().seq > read.record->seq) read.record = std::move(record).value();
  }
  return read;
}

format::Result<void> JournalWriter::commit(const format::JournalRecord& record, std::span<IFile* const> files) {
  // A remembered failure is reported before the closed check.
  if (failure_) return *failure_;
  if (!file_) return format::make_failure("VX-APP-099", "The journal is closed.");
  format::Result<void> written = write_commit(record, files);
  if (!written.ok()) {
    failure_ = written.failure();
    return written;
  }
  // seq_ advances only after the record's flush succeeded, so after any failure slot_offset(seq_)
  // still names the last durable record.
  ++seq_;
  return {};
}

format::Result<void> JournalWriter::write_commit(const format::JournalRecord& record, std::span<IFile* const> files) {
  VX_TRY(flush_all(files));

  std::vector<std::uint8_t> fence(format::k_journal_fence_bytes, 0);
  // A fresh writer at seq 1 writes 2; after one commit, fence_writes_ 1 and seq_ 2 give 4. Only
  // the first 8 bytes are set, low byte first.
  const std::uint64_t fence_value = fence_writes_ + seq_ + 1;
  for (std::size_t i = 0; i < 8; ++i) fence[i] = static_cast<std::uint8_t>(fence_value >> (8 * i));
  VX_TRY(converted(file_->write_at(k_fence_offset, fence)));
  VX_TRY(converted(file_->flush()));
  ++fence_writes_;

  // The caller's seq is ignored: the writer assigns seq_ + 1 on a copy.
  format::JournalRecord next = record;
  next.seq = seq_ + 1;
  VX_TRY_ASSIGN(const std::vector<std::uint8_t> bytes, format::encode_record(next));
  // Only the slot the newest record does not use is written; the flush makes the record durable before the
  // writer counts it.
  VX_TRY(converted(file_->write_at(slot_offset(next.seq), bytes)));
  VX_TRY(converted(file_->flush()));
  return {};
}

void JournalWriter::remember_failure(format::Failure failure) {
  if (!failure_) failure_ = std::move(failure);
}

void JournalWriter::close() { file_.reset(); }

format::Result<JournalWriter> create_journal(IFileSystem& fs, const std::filesystem::path& install_folder,
                                             const format::JournalRecord& record, std::uint64_t first_seq,
                                             std::span<IFile* const> files) {
  VX_TRY(flush_all(files));
  format::JournalRecord first = record;
  // read_journal skips seq 0, so a first_seq of 0 becomes 1 and lands in slot 1.
  first.seq = std::max<std::uint64_t>(first_seq, 1);
  VX_TRY_ASSIGN(const std::vector<std::uint8_t> bytes, format::encode_record(first));

  // The other slot and the fence block are zero, so nothing of the old journal carries over into
  // the new one.
  std::vector<std::uint8_t> image(format::k_journal_file_bytes, 0);
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(slot_offset(first.seq)));
  const std::filesystem::path fresh = new_journal_path(install_folder);
  {
    OpenOptions options;
    options.disposition = Disposition::create_always;
    options.write = true;
    VX_TRY_ASSIGN(const std::unique_ptr<IFile> file, converted(fs.open(fresh, options)));
    VX_TRY(converted(file->write_at(0, image)));
    // The image must be durable before the rename makes it the journal: the old journal stays intact until then.
    VX_TRY(converted(file->flush()));
  }
  const std::filesystem::path path = journal_path(install_folder);
  VX_TRY(converted(fs.rename(fresh, path, Replace::yes, WriteThrough::yes)));

  OpenOptions options;
  options.disposition = Disposition::open_existing;
  options.write = true;
  // The writer starts at the first record's seq with no fence writes counted.
  VX_TRY_ASSIGN(std::unique_ptr<IFile> file, converted(fs.open(path, options)));
  return JournalWriter(std::move(file), first.seq);
}

format::Result<JournalWriter> open_journal(IFileSystem& fs, const std::filesystem::path& install_folder,
                                           std::uint64_t seq) {
  OpenOptions options;
  options.disposition = Disposition::open_existing;
  options.write = true;
  VX_TRY_ASSIGN(std::unique_ptr<IFile> file, converted(fs.open(journal_path(install_folder), options)));
  VX_TRY_ASSIGN(const std::uint64_t size, converted(file->size()));
  // The file only grows; a file at full size or larger is left as it is.
  if (size < format::k_journal_file_bytes) VX_TRY(converted(file->set_size(format::k_journal_file_bytes)));
  return JournalWriter(std::move(file), seq);
}

format::Result<void> delete_journal(IFileSystem& fs, const std::filesystem::path& install_folder) {
  // Both removals run before either result is checked, and journal.bin's failure is the one
  // returned when both fail.
  const IoResult<void> journal = fs.remove_file(journal_path(install_folder));
  const IoResult<void> fresh = fs.remove_file(new_journal_path(install_folder));
  if (!journal.ok()) return to_failure(journal.failure());
  if (!fresh.ok()) return to_failure(fresh.failure());
  return {};
}

}  // namespace vx::core::store
