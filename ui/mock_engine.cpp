/*
 * Runs a scripted engine on one worker thread that sleeps on `cv_` until `start` or `repair`
 * leaves a command. Install runs checking, preparing, download, verify and finalizing; repair runs
 * only verify and finalizing; each ends in ready, or in idle when a stop cut it short. All state
 * is guarded by `mutex_`, and the worker releases it only around observer callbacks and clock
 * waits. The public operations just set flags under the lock and notify, and the worker reads
 * those flags at each tick. `downloaded_` survives between scripts, so a later start continues a
 * partial download, while `verified_bytes_` restarts at zero on every verify.
 */
#include "ui/mock_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

namespace vx::ui {
namespace {

using core::EngineState;

constexpr std::int64_t k_checking_ms = 800;
constexpr std::int64_t k_preparing_ms = 600;
constexpr std::int64_t k_finalizing_ms = 600;
constexpr std::int64_t k_tick_ms = 100;
// Must equal k_tick_ms ÷ 1000: bytes per tick are counted with this, but the tick is waited with
// k_tick_ms.
constexpr double k_tick_s = 0.1;
// Every call of run_download reseeds with this, so each download run draws the same sequence of
// jitter.
constexpr std::uint32_t k_seed = 42;
// The time left is still being formed during the first ticks of a download (and after each pause or error).
constexpr int k_forming_ticks = 20;
// "resuming" shows for this many ticks after a download continues an earlier one.
constexpr int k_resuming_ticks = 11;
// The simulated error comes once this share of the download (1/25 = 4 %) is counted.
constexpr std::uint64_t k_error_divisor = 25;
// A time left beyond this (only at absurdly low speeds) is reported as this, so that the conversion stays defined.
constexpr double k_max_eta_s = 9.0e18;

// A function-local static, so every engine built without an observer shares one observer that
// lives to the end of the program.
core::IEngineObserver& null_observer() {
  static core::NullObserver observer;
  return observer;
}

// u uniform in [0, 1) from two consecutive outputs p and q: 53 random bits, the high 32 from q.
double draw_unit(std::mt19937& rng) {
  const std::uint64_t p = rng();
  const std::uint64_t q = rng();
  return static_cast<double>((q << 21U) + (p >> 11U)) * 0x1p-53;
}

}  // namespace

MockEngine::MockEngine(const app::DemoSettings& settings, core::IEngineObserver* observer, core::store::IClock* clock)
    : observer_(observer != nullptr ? *observer : null_observer()),
      clock_(clock != nullptr ? *clock : core::store::steady_clock()),
      speed_bytes_per_s_(settings.speed_bytes_per_s),
      verify_bytes_per_s_(settings.verify_bytes_per_s),
      demo_error_(settings.demo_error),
      release_download_bytes_(settings.release_download_bytes),
      release_install_bytes_(settings.release_install_bytes),
      release_parts_(settings.release_parts),
      release_files_(settings.release_files),
      worker_([this] { run(); }) {}

// quit_ is set under the lock so that every wait predicate sees it, and notify_all wakes the
// worker wherever it waits. The join comes before any member is destroyed.
MockEngine::~MockEngine() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

// A start while a script runs is ignored, not queued. A repeated start before the worker wakes
// just sets the same command again.
void MockEngine::start(const std::filesystem::path& /*install_dir*/) {
  {
    std::lock_guard lock(mutex_);
    if (state_ == EngineState::idle || state_ == EngineState::ready) command_ = Command::start;
  }
  cv_.notify_all();
}

// The worker sees the flag at its next check; the tick wait in run_download also ends early on it,
// so the paused state shows without waiting out the tick.
void MockEngine::pause() {
  {
    std::lock_guard lock(mutex_);
    if (state_ == EngineState::downloading) paused_ = true;
  }
  cv_.notify_all();
}

// One call serves both a pause and the error state. run() clears retry_ when it takes a command,
// so a resume sent between scripts has no effect.
void MockEngine::resume() {
  {
    std::lock_guard lock(mutex_);
    paused_ = false;
    retry_ = true;
  }
  cv_.notify_all();
}

// A stop while idle leaves stop_ set only until run() clears it for the next command.
void MockEngine::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    paused_ = false;
  }
  cv_.notify_all();
}

void MockEngine::repair() {
  {
    std::lock_guard lock(mutex_);
    if (state_ == EngineState::idle || state_ == EngineState::ready) command_ = Command::repair;
  }
  cv_.notify_all();
}

void MockEngine::run() {
  Lock lock(mutex_);
  while (true) {
    cv_.wait(lock, [this] { return quit_ || command_ != Command::none; });
    if (quit_) return;
    const Command command = command_;
    command_ = Command::none;
    // Clearing these drops any resume or stop that arrived before this command, so it cannot end
    // the new script at once.
    retry_ = false;
    stop_ = false;
    // The script's first state is set before the lock is released, so that a start or repair arriving now is
    // already seen as one for a running script and ignored.
    const bool finished = command == Command::start ? run_install(lock) : run_verify(lock);
    // On quit the worker returns without the final state and status, so no callback follows the
    // destructor's request.
    if (quit_) return;
    if (finished) {
      // Once set, playable_ stays true, even when a later repair is stopped and the engine drops
      // to idle.
      playable_ = true;
      set_state(lock, EngineState::ready);
      report(lock, "ready", 0.0, core::k_eta_none);
    } else {
      set_state(lock, EngineState::idle);
      report(lock, "", 0.0, core::k_eta_none);
    }
  }
}

bool MockEngine::run_install(Lock& lock) {
  // The && chain ends the script at the first step that returns false, that is, at the first
  // interruption.
  return run_step(lock, EngineState::checking, "checking", k_checking_ms) &&
         run_step(lock, EngineState::preparing, "preparing", k_preparing_ms) && run_download(lock) && run_verify(lock);
}

bool MockEngine::run_step(Lock& lock, EngineState state, const char* phase, std::int64_t duration_ms) {
  set_state(lock, state);
  report(lock, phase, 0.0, core::k_eta_none);
  // The extra condition never holds, so only the full duration or an interruption ends the step;
  // true means the step ran to its end.
  return !wait_ms(lock, duration_ms, [] { return false; });
}

bool MockEngine::run_download(Lock& lock) {
  // An earlier finished download makes install go straight on to verifying.
  if (downloaded_ >= release_download_bytes_) return true;
  std::mt19937 rng(k_seed);
  double smoothed = 0.0;
  int ticks = 0;  // since the download began or continued after a pause or an error
  int resuming_ticks_left = downloaded_ > 0 ? k_resuming_ticks : 0;
  const auto continue_download = [&] {
    set_state(lock, EngineState::downloading);
    smoothed = 0.0;
    ticks = 0;
    resuming_ticks_left = k_resuming_ticks;
  };
  // Per-tick weight chosen so that the old speed keeps 0.7 of its weight after one second: (1 −
  // a)^10 = 0.7^(0.1 × 10) = 0.7, so a ≈ 0.035.
  const double smoothing = 1.0 - std::pow(0.7, k_tick_s);
  set_state(lock, EngineState::downloading);
  while (true) {
    if (downloaded_ >= release_download_bytes_) return true;
    if (interrupted()) return false;
    if (paused_) {
      set_state(lock, EngineState::paused);
      report(lock, "paused", 0.0, core::k_eta_none);
      cv_.wait(lock, [this] { return !paused_ || interrupted(); });
      if (interrupted()) return false;
      continue_download();
    }
    // Example: with 1,000,000 bytes to download, the error fires once downloaded_ reaches 40,000.
    // retry_ is cleared so that only a resume sent after the error continues the download.
    if (demo_error_ && !error_done_ && downloaded_ >= release_download_bytes_ / k_error_divisor) {
      error_done_ = true;
      retry_ = false;
      lock.unlock();
      // No message: the window shows the code's own text.
      observer_.on_error(core::EngineError{"VX-NET-001", "", true, ""});
      lock.lock();
      set_state(lock, EngineState::error);
      report(lock, "", 0.0, core::k_eta_none);
      cv_.wait(lock, [this] { return retry_ || interrupted(); });
      if (interrupted()) return false;
      paused_ = false;
      continue_download();
    }

    // Jitter of ±15 %: at 10,000,000 bytes/s each tick adds between 850,000 and 1,150,000 bytes.
    const double raw_bytes = (0.85 + 0.3 * draw_unit(rng)) * speed_bytes_per_s_ * k_tick_s;
    const auto bytes = static_cast<std::uint64_t>(raw_bytes);
    // The clamp makes the last tick end exactly at the total, which ends the loop at its next
    // check.
    downloaded_ = std::min(downloaded_ + bytes, release_download_bytes_);
    double speed = raw_bytes / k_tick_s;
    // The first tick after a start or continue has smoothed at 0, so it takes the raw speed
    // unsmoothed.
    if (smoothed != 0.0) speed = smoothed + smoothing * (speed - smoothed);

    ++ticks;
    std::int64_t eta_s = core::k_eta_forming;
    if (ticks > k_forming_ticks) {
      // Example: 500,000,000 bytes left at a smoothed 10,000,000 bytes/s gives 50 s.
      const double left_s = std::ceil(static_cast<double>(release_download_bytes_ - downloaded_) / speed);
      eta_s = static_cast<std::int64_t>(std::min(left_s, k_max_eta_s));
    }
    report(lock, resuming_ticks_left > 0 ? "resuming" : "download_part", speed, eta_s);

    // The result is not checked here because the loop tests interrupted() at its top; ending early
    // on paused_ lets that branch run at once.
    wait_ms(lock, k_tick_ms, [this] { return paused_; });
    if (resuming_ticks_left > 0) --resuming_ticks_left;
    smoothed = speed;
  }
}

bool MockEngine::run_verify(Lock& lock) {
  paused_ = false;
  // Each verify, from install or repair, starts counting from zero.
  verified_bytes_ = 0;
  set_state(lock, EngineState::verifying);
  const double total = static_cast<double>(release_install_bytes_);
  while (true) {
    // Example: 1 GB/s against an 18.1 GB install takes 181 ticks, the last clamped to the total.
    // The double is clamped to the total first, and the integer once more after the cast.
    const double checked = std::min(static_cast<double>(verified_bytes_) + verify_bytes_per_s_ * k_tick_s, total);
    verified_bytes_ = std::min(static_cast<std::uint64_t>(checked), release_install_bytes_);
    const double left_s =
        std::ceil(static_cast<double>(release_install_bytes_ - verified_bytes_) / verify_bytes_per_s_);
    report(lock, "verifying", verify_bytes_per_s_, static_cast<std::int64_t>(std::min(left_s, k_max_eta_s)));
    // Reporting comes before the wait, so the final "0 s left" status stays on show for one tick
    // before finalizing.
    if (wait_ms(lock, k_tick_ms, [] { return false; })) return false;
    if (verified_bytes_ >= release_install_bytes_) break;
  }
  return run_step(lock, EngineState::finalizing, "finalizing", k_finalizing_ms);
}

template <typename Also>
bool MockEngine::wait_ms(Lock& lock, std::int64_t ms, Also also) {
  const std::int64_t deadline = clock_.now_monotonic_ms() + ms;
  while (!interrupted() && !also() && clock_.now_monotonic_ms() < deadline) clock_.wait_until(cv_, lock, deadline);
  return interrupted();
}

void MockEngine::set_state(Lock& lock, EngineState state) {
  if (state == state_) return;
  state_ = state;
  // state_ is already updated, so an operation the observer calls from inside the callback sees
  // the new state.
  lock.unlock();
  observer_.on_state(state);
  lock.lock();
}

void MockEngine::report(Lock& lock, const char* phase, double speed, std::int64_t eta_s) {
  // The snapshot is taken while the lock is still held, so its fields agree with each other.
  const core::EngineStatus status = snapshot(phase, speed, eta_s);
  lock.unlock();
  observer_.on_status(status);
  lock.lock();
}

core::EngineStatus MockEngine::snapshot(const char* phase, double speed, std::int64_t eta_s) const {
  // Share of the download counted so far; a release with nothing to download counts as fully downloaded.
  const double f = release_download_bytes_ == 0
                       ? 1.0
                       : static_cast<double>(downloaded_) / static_cast<double>(release_download_bytes_);
  core::EngineStatus s;
  s.downloaded_bytes = downloaded_;
  s.download_bytes = release_download_bytes_;
  const bool disk_side =
      state_ == EngineState::verifying || state_ == EngineState::finalizing || state_ == EngineState::ready;
  // While downloading, disk progress is the install size scaled by the download share; from
  // verifying onward it is the real verified count.
  s.disk_done_bytes =
      disk_side ? verified_bytes_ : static_cast<std::uint64_t>(static_cast<double>(release_install_bytes_) * f);
  s.disk_total_bytes = release_install_bytes_;
  // Example: 10 parts at f = 0.35 gives part 4; at f = 1.0 the + 1 gives 11, which the clamp turns
  // back into 10.
  s.part = std::min(static_cast<std::uint32_t>(static_cast<double>(release_parts_) * f) + 1, release_parts_);
  s.parts = release_parts_;
  // Example: 5,000 files with half the disk bytes done gives 2,500.
  s.files_done = release_install_bytes_ == 0 ? 0
                                             : static_cast<std::uint32_t>(static_cast<double>(s.disk_done_bytes) /
                                                                          static_cast<double>(release_install_bytes_) *
                                                                          static_cast<double>(release_files_));
  s.files_total = release_files_;
  s.speed = speed;
  s.eta_s = eta_s;
  s.phase = phase;
  s.playable = playable_;
  return s;
}

}  // namespace vx::ui
