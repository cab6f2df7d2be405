// The real file system for the store's record and plan-file tests, recording what they list, write and delete,
// and failing chosen calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/store/file_system.h"

namespace vx::core::store::test_support {

class ProbeFileSystem final : public IFileSystem {
 public:
  // Calls of `operation` on a path that ends with `path_suffix` fail with `win32_code`; `after` successful such
  // calls pass first.
  struct Fault {
    IoOperation operation;
    std::string path_suffix;
    std::uint32_t win32_code;
    int after = 0;
  };

  void fail(Fault fault) { faults_.push_back(std::move(fault)); }

  IoResult<std::unique_ptr<IFile>> open(const std::filesystem::path& path, const OpenOptions& options) override {
    if (options.write) {
      written.push_back(path);
    }
    if (std::optional<IoError> error = fault(IoOperation::open, path)) {
      return *error;
    }
    return inner_.open(path, options);
  }
  IoResult<FileInfo> stat(const std::filesystem::path& path) override {
    if (std::optional<IoError> error = fault(IoOperation::stat, path)) {
      return *error;
    }
    return inner_.stat(path);
  }
  IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to, bool replace,
                        bool write_through) override {
    // Matched on the target, worded on the source, as the real call words it.
    if (std::optional<IoError> error = fault(IoOperation::rename, to, from)) {
      return *error;
    }
    return inner_.rename(from, to, replace, write_through);
  }
  IoResult<void> remove_file(const std::filesystem::path& path) override {
    removed.push_back(path);
    if (std::optional<IoError> error = fault(IoOperation::remove_file, path)) {
      return *error;
    }
    return inner_.remove_file(path);
  }
  IoResult<void> create_folder(const std::filesystem::path& path) override {
    if (std::optional<IoError> error = fault(IoOperation::create_folder, path)) {
      return *error;
    }
    return inner_.create_folder(path);
  }
  IoResult<void> remove_folder(const std::filesystem::path& path) override { return inner_.remove_folder(path); }
  IoResult<std::vector<DirEntry>> list(const std::filesystem::path& folder) override {
    listed.push_back(folder);
    if (std::optional<IoError> error = fault(IoOperation::list, folder)) {
      return *error;
    }
    return inner_.list(folder);
  }
  IoResult<FileId> file_id(const std::filesystem::path& path) override { return inner_.file_id(path); }

  std::vector<std::filesystem::path> written;  // opened for writing
  std::vector<std::filesystem::path> removed;  // remove_file calls, failed ones included
  std::vector<std::filesystem::path> listed;

 private:
  std::optional<IoError> fault(IoOperation operation, const std::filesystem::path& path) {
    return fault(operation, path, path);
  }
  std::optional<IoError> fault(IoOperation operation, const std::filesystem::path& path,
                               const std::filesystem::path& message_path) {
    for (Fault& f : faults_) {
      if (f.operation == operation && path.native().ends_with(f.path_suffix)) {
        if (f.after > 0) {
          --f.after;
          return std::nullopt;
        }
        return io_error(f.win32_code, operation, message_path);
      }
    }
    return std::nullopt;
  }

  IFileSystem& inner_ = local_file_system();
  std::vector<Fault> faults_;
};

}  // namespace vx::core::store::test_support
