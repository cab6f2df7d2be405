// EngineImpl: the real IEngine. It owns the engine thread, on which every session runs one after another and
// through which every input reaches the engine, the event queue, the observer gate and the engine log.
// Between sessions it decides by itself when to run the next one: after an error it retries or waits for the
// install drive, after a check that could not reach the server it re-checks with growing pauses.
//
// Owner: a front end creates it on its own thread and destroys it to stop; destruction asks a running
// session to shut down (it saves its progress), waits for the engine thread, then logs "engine stopped" as
// the engine's last line. Threads: the IEngine operations and post() are safe from any thread and only queue
// an event; the observer is called on the engine thread only, never two calls at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "base/services.h"
#include "core/engine/event_queue.h"
#include "core/engine/log.h"
#include "core/engine/observer_gate.h"
#include "core/engine/session.h"
#include "core/engine_api.h"

namespace vx::core::engine {

// What the engine is built from besides its configuration and the operating system's seams.
struct EngineDeps {
  SessionFactory session_factory;  // empty: default_session_factory()
  // The launcher data folder, used when the configuration names no data folder; empty: no data folder (the
  // engine then runs without a log file).
  std::filesystem::path fallback_data_dir;
  // Where the log is copied when k_log_mirror_variable asks for it (standard error); null: nowhere. Must
  // outlive the engine.
  store::IAppendFile* log_mirror = nullptr;
};

inline constexpr std::int64_t k_idle_wait_ms = 250;
inline constexpr std::int64_t k_drive_probe_interval_ms = 5000;
inline constexpr std::int64_t k_recheck_first_delay_ms = 60'000;
inline constexpr std::int64_t k_recheck_max_delay_ms = 1'800'000;
// The longest wait before a failed session is retried by itself.
inline constexpr std::int64_t k_retry_max_delay_ms = 300'000;

class EngineImpl final : public IEngine {
 public:
  // Opens the log ("logs/engine.log" in the data folder), logs "engine created: ..." and starts the engine
  // thread. `observer` may be null (callbacks then go nowhere); it and the seams of `services` must outlive the
  // engine. Throws std::system_error when the thread cannot be started.
  EngineImpl(EngineConfig config, IEngineObserver* observer, const Services& services, EngineDeps deps = {});
  ~EngineImpl() override;

  EngineImpl(const EngineImpl&) = delete;
  EngineImpl& operator=(const EngineImpl&) = delete;

  void start(const std::filesystem::path& install_dir) override;
  void pause() override;
  void resume() override;
  void stop() override;
  void repair() override;

  // Queues any event for the engine thread (the system watcher and workers use this). Any thread.
  void post(EngineEvent event);

  // The log file, or an empty path when there is no data folder.
  [[nodiscard]] const std::filesystem::path& log_path() const { return log_path_; }

 private:
  enum class Next : std::uint8_t { wait, run_session, leave };

  void run_loop();
  Next loop_once();
  Next handle_idle_event(EngineEvent& event);
  bool session_due();
  Next run_session();
  SessionResult run_guarded(SessionMode mode, DriveBack drive_back);
  SessionResult failure_result(std::string_view code, std::string_view message, Recovery recovery,
                               std::uint32_t retry_ms) const;
  Next act_on(SessionResult result, SessionMode mode);
  [[nodiscard]] bool recovers_by_itself() const;
  void learn_drive();
  [[nodiscard]] bool drive_answers();

  // Construction order matters: the thread comes last and is joined before anything else goes.
  const EngineConfig config_;
  const Services services_;
  store::IClock& clock_;
  const SessionFactory session_factory_;
  NullObserver null_observer_;
  ObserverGate gate_;
  EventQueue queue_;
  const std::filesystem::path data_dir_;
  const std::filesystem::path log_path_;
  Log log_;
  SessionContext context_;

  // Engine thread only.
  std::optional<std::filesystem::path> folder_;
  // Where the install folder's drive is mounted, learned whenever the folder is there (at a start and before each
  // session); empty when not known.
  std::filesystem::path drive_mount_point_;
  SessionMode mode_ = SessionMode::normal;
  std::optional<SessionResult> held_error_;
  std::int64_t probe_at_ = 0;
  std::optional<std::int64_t> recheck_at_;
  std::int64_t recheck_delay_ms_ = k_recheck_first_delay_ms;
  DriveBack drive_back_ = DriveBack::no;
  std::uint32_t failures_in_a_row_ = 0;  // sessions that ended in an error since the last that did not

  std::thread thread_;
};

}  // namespace vx::core::engine
