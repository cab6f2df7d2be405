// The receiving end of one transfer: a BlobSink keeps the body as it arrives and mirrors it into the blob's part
// file through the checkpoint queue, so that a later run can continue an interrupted blob where it stopped. When
// the transfer ends it tells the session through `notify` with its fetch id; the session then takes the outcome.
//
// Threads: the fetcher calls the ITransferSink operations on the network thread; the session reads the outcome
// after the notice (the notice travels through the engine queue, whose lock orders it after the last callback).
// received() may be read from any thread at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/net/fetcher_api.h"
#include "core/store/checkpoint_queue.h"

namespace vx::core::session {

// Where a sink mirrors its body: the blob's part file and the queue that writes it.
struct Mirror {
  std::shared_ptr<store::ICheckpointTarget> target;
  store::CheckpointQueue* queue = nullptr;
};

class BlobSink final : public net::ITransferSink {
 public:
  // `resume` is what the part file already holds (the request's resume offset is its length). `total` counts the
  // body bytes of every sink of the session. `notify` is called once, from the network thread, when the transfer
  // has ended.
  BlobSink(std::uint64_t fetch_id, std::vector<std::uint8_t> resume, std::optional<Mirror> mirror,
           std::shared_ptr<std::atomic<std::uint64_t>> total, std::function<void(std::uint64_t)> notify);

  std::uint64_t on_begin(const net::BeginInfo& info) override;
  bool on_data(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  void on_complete(const net::Completion& completion) override;
  void on_failed(const net::FetchFailure& failure) override;

  [[nodiscard]] std::uint64_t fetch_id() const { return fetch_id_; }
  [[nodiscard]] std::uint64_t received() const { return received_.load(std::memory_order_relaxed); }

  // The fetcher has made its last call: the sink may be destroyed (ended() alone is not enough, the notice may
  // still be on its way out).
  [[nodiscard]] bool released() const;

  // After the notice.
  [[nodiscard]] bool ended() const;
  [[nodiscard]] bool succeeded() const;
  // The last start was a continuation of bytes held before (a range), not a fresh body.
  [[nodiscard]] bool resumed() const;
  [[nodiscard]] std::optional<net::FetchFailure> failure() const;
  [[nodiscard]] std::vector<std::uint8_t> take_body();
  // The part file, to wait for its queued writes; null when the body is not mirrored.
  [[nodiscard]] const store::ICheckpointTarget* mirror_target() const {
    return mirror_ ? mirror_->target.get() : nullptr;
  }

 private:
  void queue_item(bool reset, std::uint64_t offset, std::span<const std::uint8_t> bytes);
  void notify_and_let_go();

  const std::uint64_t fetch_id_;
  const std::shared_ptr<std::atomic<std::uint64_t>> total_;
  const std::function<void(std::uint64_t)> notify_;
  std::optional<Mirror> mirror_;
  const std::shared_ptr<std::atomic<bool>> stop_mirroring_ = std::make_shared<std::atomic<bool>>(false);

  mutable std::mutex mutex_;
  std::vector<std::uint8_t> body_;
  bool resumed_ = false;
  bool ended_ = false;
  bool let_go_ = false;
  bool success_ = false;
  std::optional<net::FetchFailure> failure_;
  std::atomic<std::uint64_t> received_{0};
};

}  // namespace vx::core::session
