#pragma once
// Byte buffers of finished blobs, kept for the next ones.
//
// A blob's body and its decoded bytes are up to 8 MiB each. Allocated fresh for every blob, their pages are
// faulted in anew each time, which on some machines (virtual ones above all) costs more than decoding the blob.
// The pool keeps the buffers of finished blobs, up to a byte limit, and hands them out again.
//
// Thread-safe: the session thread, the fetcher's thread (through the sinks) and the decode workers take and give
// buffers. Shared through std::shared_ptr so that a buffer still held when the session lets go of the pool is
// simply freed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vx::core::session {

class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  // Called with each new buffer before anything touches it (for example to ask for huge pages); may be null.
  using NewBufferHint = void (*)(void* data, std::size_t size) noexcept;

  // Keeps at most `keep_bytes` of capacity while buffers are not in use.
  [[nodiscard]] static std::shared_ptr<BufferPool> create(std::uint64_t keep_bytes, NewBufferHint hint = nullptr);

  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ~BufferPool() = default;

  // An empty buffer with room for at least `capacity` bytes: the smallest kept one that is large enough, else a
  // new one (std::bad_alloc escapes when it cannot be reserved).
  [[nodiscard]] std::vector<std::uint8_t> take(std::size_t capacity);
  // A buffer of exactly `size` bytes, with room for at least `capacity`, for a writer that overwrites every byte:
  // the bytes are whatever an earlier user left, so only those beyond a kept buffer's last size are filled
  // (zero-filling a whole decoded blob again for each blob costs a tenth of the decoding).
  [[nodiscard]] std::vector<std::uint8_t> take_for_overwrite(std::size_t size, std::size_t capacity);
  // Takes `buffer` back, with its bytes, unless keeping it would pass the byte limit.
  void give(std::vector<std::uint8_t> buffer);
  // `bytes` as a read-only shared buffer that comes back to the pool when its last holder lets go.
  [[nodiscard]] std::shared_ptr<const std::vector<std::uint8_t>> share(std::vector<std::uint8_t> bytes);

  [[nodiscard]] std::uint64_t kept_bytes() const;
  [[nodiscard]] std::size_t kept_buffers() const;

 private:
  BufferPool(std::uint64_t keep_bytes, NewBufferHint hint) : keep_bytes_(keep_bytes), hint_(hint) {}

  // The smallest kept buffer with room for `capacity` bytes, as it was given back, else a new empty one.
  [[nodiscard]] std::vector<std::uint8_t> take_kept(std::size_t capacity);

  const std::uint64_t keep_bytes_;
  const NewBufferHint hint_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> kept_;  // guarded by mutex_
  std::uint64_t kept_bytes_ = 0;                 // guarded by mutex_: the sum of the kept capacities
};

}  // namespace vx::core::session
