// A simulated engine for the window's demo: it plays a fixed script (checking, preparing, an 18.1 GB download at a
// jittered speed, verifying, finalizing, ready) without files or network, with pause, resume, stop, repair and
// one optional simulated network error, and reports through the same callbacks as the real engine.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/command_line.h"
#include "base/clock.h"
#include "core/engine_api.h"

namespace vx::ui {

class MockEngine final : public core::IEngine {
 public:
  // Starts the worker thread, which waits for `start` or `repair`. `observer` may be null (callbacks then go
  // nowhere); it is called on the worker thread only, never with the engine's lock held, so it may call the
  // engine's operations (none of them waits). `clock` times the script's waits; null means the steady clock.
  // `observer` and `clock` must outlive the engine. Throws std::system_error when the thread cannot be started.
  MockEngine(const app::DemoSettings& settings, core::IEngineObserver* observer, core::store::IClock* clock = nullptr);
  // Ends any wait at once and joins the worker; no callback follows.
  ~MockEngine() override;

  MockEngine(const MockEngine&) = delete;
  MockEngine& operator=(const MockEngine&) = delete;

  // Any thread. Each takes the lock, sets a flag and wakes the worker.
  void start(const std::filesystem::path& install_dir) override;  // the folder is ignored; only when idle or ready
  void pause() override;                                          // only while downloading
  void resume() override;
  void stop() override;
  void repair() override;  // only when idle or ready

 private:
  enum class Command : std::uint8_t { none, start, repair };
  using Lock = std::unique_lock<std::mutex>;

  void run();
  // Each returns false when a stop or the destructor interrupted it.
  bool run_install(Lock& lock);
  bool run_download(Lock& lock);
  bool run_verify(Lock& lock);
  bool run_step(Lock& lock, core::EngineState state, const char* phase, std::int64_t duration_ms);

  [[nodiscard]] bool interrupted() const { return quit_ || stop_; }
  // Waits `ms` of the clock's time; ends early when `interrupted()` or `also()` holds. Returns that verdict.
  template <typename Also>
  bool wait_ms(Lock& lock, std::int64_t ms, Also also);

  // Reports a state change (none when unchanged) and a status snapshot; both release the lock around the call.
  void set_state(Lock& lock, core::EngineState state);
  void report(Lock& lock, const char* phase, double speed, std::int64_t eta_s);
  [[nodiscard]] core::EngineStatus snapshot(const char* phase, double speed, std::int64_t eta_s) const;

  core::IEngineObserver& observer_;
  core::store::IClock& clock_;
  const double speed_bytes_per_s_;
  const double verify_bytes_per_s_;
  const bool demo_error_;
  const std::uint64_t release_download_bytes_;
  const std::uint64_t release_install_bytes_;
  const std::uint32_t release_parts_;
  const std::uint32_t release_files_;

  std::mutex mutex_;
  std::condition_variable cv_;
  Command command_ = Command::none;
  bool paused_ = false;
  bool retry_ = false;
  bool stop_ = false;
  bool quit_ = false;
  bool error_done_ = false;  // the simulated error happened; it happens at most once per engine
  bool playable_ = false;
  core::EngineState state_ = core::EngineState::idle;
  std::uint64_t downloaded_ = 0;
  std::uint64_t verified_bytes_ = 0;
  std::thread worker_;  // last: started once everything above is set
};

}  // namespace vx::ui
