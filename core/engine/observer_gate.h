// The observer gate: the one way from the engine to its observer, enforcing the delivery rules front ends
// rely on.
//
// - on_state is never repeated for an unchanged state; state error (8) is reported only right after on_error.
// - on_status at most once per 100 ms: a snapshot produced sooner is held (a newer one replaces it) and
//   delivered once 100 ms have passed since the last delivery; the engine thread calls deliver_due() in time.
// - While the state is error, an error equal to the last one delivered produces no callback; any other state
//   change forgets the last error.
//
// Owner: EngineImpl. Thread: the engine thread only (every method, hence every callback); not locked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "core/engine_api.h"

namespace vx::core::engine {

inline constexpr std::int64_t k_status_interval_ms = 100;

class ObserverGate {
 public:
  ObserverGate(IEngineObserver& observer, store::IClock& clock) : observer_(observer), clock_(clock) {}

  ObserverGate(const ObserverGate&) = delete;
  ObserverGate& operator=(const ObserverGate&) = delete;

  // Records `phase_key` as the session's phase; reports `state` when it differs from the last one sent.
  // EngineState::error is not accepted here (report_error announces it) and is ignored.
  void report_state(EngineState state, std::string_view phase_key);

  // Delivers now when 100 ms have passed since the last delivery, else holds the snapshot.
  void report_status(const EngineStatus& status);

  // Delivers now, first sleeping (in clock time) out the rest of the 100 ms; drops any held snapshot.
  void report_status_now(const EngineStatus& status);

  // Delivers a held snapshot, if any, as report_status_now() would.
  void flush_status();

  // on_error then on_state(error), unless the state is error already and `error` equals the last one sent.
  void report_error(const EngineError& error);

  // Delivers a held snapshot when 100 ms have passed since the last delivery.
  void deliver_due();

  // When a snapshot is held: the clock time at which it is due; otherwise nothing.
  [[nodiscard]] std::optional<std::int64_t> held_due_ms() const;

  // The newest snapshot the gate was given (held or delivered); a default snapshot before the first one.
  [[nodiscard]] const EngineStatus& latest_status() const { return held_status_ ? *held_status_ : last_status_; }

  [[nodiscard]] const std::string& phase_key() const { return phase_key_; }
  [[nodiscard]] std::optional<EngineState> last_state() const { return last_state_; }

 private:
  void deliver(const EngineStatus& status);

  IEngineObserver& observer_;
  store::IClock& clock_;
  std::optional<EngineState> last_state_;
  std::optional<EngineError> last_error_;
  std::optional<std::int64_t> last_status_ms_;
  std::optional<EngineStatus> held_status_;
  EngineStatus last_status_;
  std::string phase_key_;
};

}  // namespace vx::core::engine
