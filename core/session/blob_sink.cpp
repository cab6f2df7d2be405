/*
 * Collects one fetched blob's bytes in memory. It can also mirror each change into a checkpoint
 * queue so that a part file follows the body. on_begin sets where the transfer starts. on_data
 * writes at the offset it is given. on_complete or on_failed records the end, calls notify with
 * the fetch id, and only then marks the sink released. A mutex guards the state, and received_ and
 * the shared total are atomic counters that can be read outside it.
 */
#include "core/session/blob_sink.h"

#include <utility>

namespace vx::core::session {

BlobSink::BlobSink(std::uint64_t fetch_id, std::vector<std::uint8_t> resume, std::optional<Mirror> mirror,
                   std::shared_ptr<std::atomic<std::uint64_t>> total, std::function<void(std::uint64_t)> notify)
    : fetch_id_(fetch_id),
      total_(std::move(total)),
      notify_(std::move(notify)),
      mirror_(std::move(mirror)),
      body_(std::move(resume)),
      received_(body_.size()) {}

void BlobSink::queue_item(bool reset, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  // Mirroring is skipped when there is no mirror, no queue, or the stop flag shared with queued
  // items is set.
  if (!mirror_ || mirror_->queue == nullptr || stop_mirroring_->load()) return;
  store::CheckpointQueue::Item item;
  item.target = mirror_->target;
  item.stop_mirroring = stop_mirroring_;
  item.reset = reset;
  item.offset = offset;
  item.bytes.assign(bytes.begin(), bytes.end());
  // A refused item would leave a gap in the part file: mirroring stops, and a later resume starts from zero.
  if (!mirror_->queue->enqueue(std::move(item))) stop_mirroring_->store(true);
}

std::uint64_t BlobSink::on_begin(const net::BeginInfo& info) {
  const std::lock_guard lock(mutex_);
  // A restart or a start at offset 0 discards the held bytes and sends a reset item to the mirror.
  // A resume keeps them, trimmed to the offset. For example, 1,000 held bytes with offset 800 keep
  // 800 and return 800 as the point to continue from.
  if (info.restart || info.offset == 0) {
    body_.clear();
    resumed_ = false;
    queue_item(true, 0, {});
  } else {
    resumed_ = true;
  }
  if (info.offset < body_.size()) body_.resize(info.offset);
  received_.store(body_.size(), std::memory_order_relaxed);
  return body_.size();
}

bool BlobSink::on_data(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  const std::lock_guard lock(mutex_);
  // Data that overlaps what is held cuts the body back to its offset before appending, so resent
  // bytes replace the old ones.
  if (offset < body_.size()) body_.resize(offset);
  body_.insert(body_.end(), bytes.begin(), bytes.end());
  received_.store(body_.size(), std::memory_order_relaxed);
  if (total_) total_->fetch_add(bytes.size(), std::memory_order_relaxed);
  queue_item(false, offset, bytes);
  return false;
}

void BlobSink::on_complete(const net::Completion&) {
  {
    const std::lock_guard lock(mutex_);
    ended_ = true;
    success_ = true;
  }
  notify_and_let_go();
}

// notify runs before the lock is taken, so the callback can call the locked getters. released()
// becomes true only after notify returns.
void BlobSink::notify_and_let_go() {
  if (notify_) notify_(fetch_id_);
  const std::lock_guard lock(mutex_);
  let_go_ = true;
}

bool BlobSink::released() const {
  const std::lock_guard lock(mutex_);
  return let_go_;
}

void BlobSink::on_failed(const net::FetchFailure& failure) {
  {
    const std::lock_guard lock(mutex_);
    ended_ = true;
    success_ = false;
    failure_ = failure;
  }
  notify_and_let_go();
}

bool BlobSink::ended() const {
  const std::lock_guard lock(mutex_);
  return ended_;
}

bool BlobSink::succeeded() const {
  const std::lock_guard lock(mutex_);
  return ended_ && success_;
}

bool BlobSink::resumed() const {
  const std::lock_guard lock(mutex_);
  return resumed_;
}

std::optional<net::FetchFailure> BlobSink::failure() const {
  const std::lock_guard lock(mutex_);
  return failure_;
}

std::vector<std::uint8_t> BlobSink::take_body() {
  const std::lock_guard lock(mutex_);
  // The moved-from vector is cleared so that body_ is certainly empty afterwards.
  std::vector<std::uint8_t> body = std::move(body_);
  body_.clear();
  return body;
}

}  // namespace vx::core::session
