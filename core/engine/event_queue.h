// The engine's event queue: everything that reaches the engine thread travels through it — front-end commands,
// system events, and the notices and results of the network, decode and write workers.
//
// Owner: EngineImpl (one queue per engine). Threads: post() from any thread; popping on the engine thread only.
// The mutex is held only for one push or one pop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "core/net/fetcher_api.h"

namespace vx::core::engine {

// A front-end command. The IEngine operations give start … repair; the engine's destructor gives shut_down.
enum class CommandKind : std::uint8_t { start = 0, pause = 1, resume = 2, stop = 3, repair = 4, shut_down = 5 };

struct Command {
  CommandKind kind = CommandKind::start;
  std::filesystem::path folder;  // install folder, for start
};

// Lets the sender of a system event block until the engine has acted on it. Shared between the sender and
// the engine; set_done() may be called from any thread, once or more.
class Ack {
 public:
  void set_done();
  [[nodiscard]] bool done() const;
  // Waits until done or until `deadline_ms` of `clock`; returns whether it is done.
  bool wait_until(store::IClock& clock, std::int64_t deadline_ms);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

// A change of the system around the engine (sleep, session end, power, volumes), as the system watcher sees
// it. The watcher defines the kinds; the engine host itself acts only on a volume arrival.
struct SystemEvent {
  std::uint8_t kind = 0;
  std::uint32_t value = 0;  // drive unit mask for volume kinds, else 0
};
inline constexpr std::uint8_t k_system_volume_removed = 6;
inline constexpr std::uint8_t k_system_volume_arrived = 7;

struct SystemNotice {
  SystemEvent event;
  std::shared_ptr<Ack> ack;  // may be null when the sender does not wait
};

// The payloads below belong to the subsystems that produce and consume them (blob intake, decode and write
// workers, the fetcher's observer); the host only carries them to the running session.
struct BlobNotice {
  std::uint64_t request_id = 0;
};
// A decode worker finished a blob: its decoded bytes, or why it has none.
struct DecodeResult {
  std::uint64_t request_id = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::string error;  // empty on success
  bool out_of_memory = false;
};
// A class-B worker finished writing one file of a position.
struct WriteResult {
  std::uint64_t request_id = 0;  // the position
  std::uint32_t file = 0;
  std::string code;  // empty on success
  std::string detail;
};
// The network's state changed (kind, code, detail, retry-after, seconds since data, flags).
struct NetworkEvent {
  net::NetState state;
};
// The fetcher can take more requests than before.
struct NetworkWake {};
// The game started or ended (the system watcher looks for its processes).
struct GameNotice {
  bool running = false;
};

// One queue entry; the alternative index is the event's number (0 command … 6 network wake-up, 7 game).
using EngineEvent =
    std::variant<Command, SystemNotice, BlobNotice, DecodeResult, WriteResult, NetworkEvent, NetworkWake, GameNotice>;

class EventQueue {
 public:
  explicit EventQueue(store::IClock& clock) : clock_(clock) {}

  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Appends at the back and wakes the engine thread. Any thread.
  void post(EngineEvent event);

  // The oldest event, waiting (in clock time) until `deadline_ms` at most; nothing when the deadline passed
  // with the queue empty. Engine thread only.
  std::optional<EngineEvent> wait_until(std::int64_t deadline_ms);

  // The oldest event without waiting. Engine thread only.
  std::optional<EngineEvent> try_pop();

 private:
  store::IClock& clock_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<EngineEvent> events_;
};

}  // namespace vx::core::engine
