// What a session is to the engine host: ISession (run once on the engine thread), SessionResult (how it ended),
// SessionContext (what the host lends it while it runs) and SessionFactory (how the host makes one).
//
// Threads: a session is created, run and destroyed on the engine thread; so are all SessionContext calls
// except post() and shutting_down(), which any thread may call.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/services.h"
#include "core/engine/event_queue.h"
#include "core/engine/log.h"
#include "core/engine/observer_gate.h"
#include "core/engine_api.h"

namespace vx::core::engine {

// The kind of session the host runs: a normal run installs, resumes or checks; a repair checks every file
// and fetches damaged ones again; a re-check is a normal run the host started by itself after a failed check.
enum class SessionMode : std::uint8_t { normal = 0, repair = 1, recheck = 2 };

// Whether the install drive came back since the last session ended waiting for it.
enum class DriveBack : std::uint8_t { no = 0, yes = 1 };

// What pump() reports: the player stopped the session, or the engine is shutting down.
enum class StopRequest : std::uint8_t { none = 0, stop = 1, shut_down = 2 };

// Pause reason bits, session-wide. The host's pump sets and clears the player's bit; the session and its
// scheduler own the others.
inline constexpr std::uint32_t k_pause_player = 0x1;
inline constexpr std::uint32_t k_pause_game = 0x2;
inline constexpr std::uint32_t k_pause_battery = 0x4;
inline constexpr std::uint32_t k_pause_system = 0x8;  // system suspend or session end
inline constexpr std::uint32_t k_pause_disk_space = 0x10;

// Events handled per pump() call at most, so that a flood of worker notices cannot starve the session.
inline constexpr int k_pump_batch = 512;

enum class SessionEnd : std::uint8_t { done = 0, stopped = 1, shut_down = 2, error = 3 };

// How the host recovers from a session error without the player: not at all, by running the same kind of
// session again after retry_ms (0 = only when the player resumes), or once the install drive answers again.
enum class Recovery : std::uint8_t { none = 0, retry = 1, wait_for_drive = 2 };

struct SessionResult {
  SessionEnd kind = SessionEnd::done;
  // The error, for SessionEnd::error; as in EngineError.
  std::string code;
  std::string message;
  bool retryable = true;
  std::string ray_id;
  Recovery recovery = Recovery::none;
  std::uint32_t retry_ms = 0;
  bool playable = false;
  bool plan_resumed = false;   // the session resumed a stored plan
  bool recheck_later = false;  // done, but worth repeating later (the server was unreachable, say)
  EngineStatus status;         // the final snapshot

  [[nodiscard]] EngineError error() const { return EngineError{code, message, retryable, ray_id}; }
};

// The code of unexpected failures; the host uses it for exceptions that escape a session. Its player message,
// like every other, comes from the message table.
inline constexpr std::string_view k_unexpected_error_code = "VX-APP-099";
// Exhausted memory.
inline constexpr std::string_view k_low_memory_code = "VX-SYS-003";
inline constexpr std::uint32_t k_low_memory_retry_ms = 5000;

// What the pump did with the pause reasons on the player's resume.
struct ResumeEffects {
  bool game_pause_overridden = false;     // the game pause was cleared: continue while the game runs
  bool battery_pause_overridden = false;  // the battery pause was cleared: continue on battery
};

class ISession {
 public:
  virtual ~ISession() = default;

  // Runs the session to its end. Exceptions that escape become errors: std::bad_alloc "VX-SYS-003" (retried
  // after 5000 ms), anything else "VX-APP-099" without recovery.
  virtual SessionResult run() = 0;

  // Called by SessionContext::pump() during run() for every system event, blob-sink notice, decode or write
  // result, network event and network wake-up. A system event is acknowledged after this returns.
  virtual void on_event(EngineEvent& /*event*/) {}

  // Called by pump() on the player's resume, after it cleared the player's pause reason (and the game and
  // battery reasons, as `effects` tells). The session resumes its network layer, re-runs its scheduler when
  // the game pause was overridden, lets the network layer retry now and makes parked downloads due at once.
  virtual void on_resume(const ResumeEffects& /*effects*/) {}
};

class SessionContext;

using SessionFactory = std::function<std::unique_ptr<ISession>(
    SessionContext& context, const std::filesystem::path& folder, SessionMode mode, DriveBack drive_back)>;

// Everything a session borrows from the engine host. Owned by EngineImpl, which outlives every session.
class SessionContext {
 public:
  SessionContext(const EngineConfig& config, std::filesystem::path data_dir, Log& log, ObserverGate& gate,
                 EventQueue& queue, const Services& services);

  SessionContext(const SessionContext&) = delete;
  SessionContext& operator=(const SessionContext&) = delete;

  [[nodiscard]] const EngineConfig& config() const { return config_; }
  // The engine data folder (log, network memory, pointer state); empty when none is known.
  [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }
  Log& log() { return log_; }
  // report_state, report_status, report_status_now, flush_status, report_error.
  ObserverGate& gate() { return gate_; }
  store::IClock& clock() { return services_.clock; }
  // The file system, volumes and environment the session reaches the operating system through.
  [[nodiscard]] const Services& services() const { return services_; }

  // Queues an event for the engine thread (worker threads use this). Any thread.
  void post(EngineEvent event) { queue_.post(std::move(event)); }
  // The queue itself, for observers that post on their own (the network's). Any thread.
  EventQueue& queue() { return queue_; }

  // Waits up to `wait_ms` for the first event, then takes the waiting ones without further wait: at most
  // k_pump_batch per call, and none after a stop or shut-down command. Commands act on the pause reasons and
  // the stop request; other events go to the session (ISession::on_event). A held status snapshot is
  // delivered when due, also while waiting. Returns the stop request, which stays set for the rest of the
  // session (later pumps still dispatch, so that a stopping session can collect its workers' results).
  StopRequest pump(std::int64_t wait_ms);

  [[nodiscard]] StopRequest stop_request() const { return stop_request_; }

  [[nodiscard]] std::uint32_t pause_reasons() const { return pause_reasons_; }
  void set_pause_reasons(std::uint32_t bits) { pause_reasons_ |= bits; }
  void clear_pause_reasons(std::uint32_t bits) { pause_reasons_ &= ~bits; }
  // The player resumed over the game pause / the battery pause during this session.
  [[nodiscard]] bool player_continues_with_game() const { return continue_with_game_; }
  [[nodiscard]] bool player_continues_on_battery() const { return continue_on_battery_; }

  // Set when the engine is being destroyed: long steps (verification) stop early. Any thread.
  [[nodiscard]] bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }
  // The same flag, for long checks that look at it while they run.
  [[nodiscard]] const std::atomic<bool>* shutdown_flag() const { return &shutting_down_; }

 private:
  friend class EngineImpl;

  // Host side. begin/end bracket one session: the stop request, pause reasons and player choices start clear.
  void begin_session(ISession& session);
  void end_session();
  void set_shutting_down() { shutting_down_.store(true, std::memory_order_release); }
  // The oldest event, waiting until `deadline_ms` at most; delivers a held status snapshot on time meanwhile.
  std::optional<EngineEvent> next_event(std::int64_t deadline_ms);
  // Returns true when the event was a stop or shut-down command.
  bool dispatch(EngineEvent& event);
  void resume();

  const EngineConfig& config_;
  const std::filesystem::path data_dir_;
  Log& log_;
  ObserverGate& gate_;
  EventQueue& queue_;
  const Services& services_;
  std::atomic<bool> shutting_down_{false};

  ISession* session_ = nullptr;
  StopRequest stop_request_ = StopRequest::none;
  std::uint32_t pause_reasons_ = 0;
  bool continue_with_game_ = false;
  bool continue_on_battery_ = false;
};

}  // namespace vx::core::engine
