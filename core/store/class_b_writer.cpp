/*
 * Writes one small file whole, either straight at its own path or into a part file that is flushed
 * and then renamed over the path. Both modes run the link check and make the parent folders before
 * opening. The staged mode then checks links on the final path and renames with retries. When the
 * keep flag is set, an "already exists" refusal from the rename becomes the kept outcome.
 */
#include "core/store/class_b_writer.h"

#include "base/error_codes.h"
#include "core/store/part_writer.h"

namespace vx::core::store {
namespace {

// Turns a file-system result into the format-level result so VX_TRY can pass a failure up; success
// gives an empty result.
format::Result<void> io(const IoResult<void>& result) {
  if (!result.ok()) return to_failure(result.failure());
  return {};
}

}  // namespace

format::Result<ClassBOutcome> write_class_b_file(IFileSystem& fs, VerifiedFolders& folders, IClock& clock,
                                                 const ClassBTarget& target, std::span<const std::uint8_t> content) {
  const bool staged = target.mode == ClassBMode::staged;
  const std::filesystem::path written_path = staged ? class_a_part_path(target.file_path) : target.file_path;
  VX_TRY(prepare_parent(fs, folders, target.install_folder, written_path));
  {
    // The file object lives only inside this block, so it is gone before the link check and rename
    // below.
    OpenOptions options;
    options.disposition = Disposition::create_always;
    options.write = true;
    auto opened = fs.open(written_path, options);
    if (!opened.ok()) return to_failure(opened.failure());
    IFile& file = *opened.value();
    if (!content.empty()) VX_TRY(io(file.write_at(0, content)));
    if (staged) {
      VX_TRY(io(file.flush()));
    } else if (!content.empty()) {
      // The next commit makes the file durable; its bytes start for the disk now, so that the commit finds
      // little left to write.
      file.start_writeback(0, content.size());
    }
  }
  if (!staged) return ClassBOutcome::written;

  // With keep, the rename must not replace an existing file, so a file already at the path makes
  // it fail instead.
  const Replace replace = target.keep ? Replace::no : Replace::yes;
  VX_TRY(check_no_links(fs, folders, target.install_folder, target.file_path));
  auto renamed =
      rename_with_retry(fs, clock, written_path, target.file_path, replace, WriteThrough::no, target.rename_retry);
  if (renamed.ok()) return ClassBOutcome::written;
  // This refusal means a file already stands at the path: the part file is removed and the
  // existing file counts as kept.
  if (target.keep && renamed.failure().win32_code == k_error_already_exists) {
    VX_TRY(io(fs.remove_file(written_path)));
    return ClassBOutcome::kept;
  }
  return to_failure(renamed.failure());
}

}  // namespace vx::core::store
