/*
 * Hands out byte vectors and reuses the capacity of vectors given back. take and
 * take_for_overwrite both go through take_kept, which picks the smallest kept buffer that is large
 * enough or else reserves a new one. give keeps a returned buffer only while the kept capacities
 * stay within keep_bytes_. share wraps a vector so that its deleter gives it back to the pool if
 * the pool still exists. One mutex guards kept_ and kept_bytes_, and a new allocation is made
 * after that lock is released.
 */
#include "core/session/buffer_pool.h"

#include <algorithm>
#include <utility>

namespace vx::core::session {

std::shared_ptr<BufferPool> BufferPool::create(std::uint64_t keep_bytes, NewBufferHint hint) {
  // The constructor is private, so make_shared cannot reach it; the pool has to live in a
  // shared_ptr for weak_from_this in share() to work.
  return std::shared_ptr<BufferPool>(new BufferPool(keep_bytes, hint));
}

std::vector<std::uint8_t> BufferPool::take(std::size_t capacity) {
  std::vector<std::uint8_t> buffer = take_kept(capacity);
  // clear() keeps the capacity, so the caller gets an empty vector that still has all the reused
  // room.
  buffer.clear();
  return buffer;
}

std::vector<std::uint8_t> BufferPool::take_for_overwrite(std::size_t size, std::size_t capacity) {
  std::vector<std::uint8_t> buffer = take_kept(std::max(size, capacity));
  buffer.resize(size);
  return buffer;
}

std::vector<std::uint8_t> BufferPool::take_kept(std::size_t capacity) {
  {
    const std::lock_guard lock(mutex_);
    // best starts at kept_.size(), which marks "none found". Example: kept capacities 4, 16 and 8
    // with a request for 6 pick the 8.
    std::size_t best = kept_.size();
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      const std::size_t room = kept_[i].capacity();
      if (room >= capacity && (best == kept_.size() || room < kept_[best].capacity())) best = i;
    }
    if (best < kept_.size()) {
      std::vector<std::uint8_t> buffer = std::move(kept_[best]);
      // kept_ has no order, so the last buffer is moved into the gap and the removal costs O(1).
      kept_[best] = std::move(kept_.back());
      kept_.pop_back();
      kept_bytes_ -= buffer.capacity();
      return buffer;
    }
  }
  std::vector<std::uint8_t> buffer;
  buffer.reserve(capacity);
  if (hint_ != nullptr && capacity > 0) hint_(buffer.data(), buffer.capacity());
  return buffer;
}

void BufferPool::give(std::vector<std::uint8_t> buffer) {
  const std::lock_guard lock(mutex_);
  // Zero-capacity buffers are never kept. A buffer that would push the sum past keep_bytes_ is
  // freed when `buffer` goes out of scope.
  if (buffer.capacity() == 0 || kept_bytes_ + buffer.capacity() > keep_bytes_) return;
  kept_bytes_ += buffer.capacity();
  kept_.push_back(std::move(buffer));
}

std::shared_ptr<const std::vector<std::uint8_t>> BufferPool::share(std::vector<std::uint8_t> bytes) {
  const std::weak_ptr<BufferPool> pool = weak_from_this();
  return {new std::vector<std::uint8_t>(std::move(bytes)), [pool](const std::vector<std::uint8_t>* shared) {
            std::unique_ptr<std::vector<std::uint8_t>> owned(const_cast<std::vector<std::uint8_t>*>(shared));
            // Once the pool is gone, the vector is simply freed by `owned`.
            if (const std::shared_ptr<BufferPool> alive = pool.lock()) alive->give(std::move(*owned));
          }};
}

std::uint64_t BufferPool::kept_bytes() const {
  const std::lock_guard lock(mutex_);
  return kept_bytes_;
}

std::size_t BufferPool::kept_buffers() const {
  const std::lock_guard lock(mutex_);
  return kept_.size();
}

}  // namespace vx::core::session
