/*
 * Filters the engine's state, error and status reports before they reach the observer.
 * report_state and report_error share last_state_ and last_error_ so that repeats are dropped. The
 * status calls share last_status_ms_ and held_status_ so that deliveries stay at least 100 ms
 * apart, with deliver() as the single path to on_status.
 */
#include "core/engine/observer_gate.h"

#include <utility>

namespace vx::core::engine {

void ObserverGate::report_state(EngineState state, std::string_view phase_key) {
  // The phase key is kept even when the state itself is ignored or unchanged.
  phase_key_ = phase_key;
  if (state == EngineState::error) return;
  if (last_state_ == state) return;
  last_state_ = state;
  // Forgetting the error lets an identical error be reported again after the state has moved on.
  last_error_.reset();
  observer_.on_state(state);
}

void ObserverGate::report_status(const EngineStatus& status) {
  if (last_status_ms_ && clock_.now_monotonic_ms() - *last_status_ms_ < k_status_interval_ms) {
    held_status_ = status;
    return;
  }
  deliver(status);
}

void ObserverGate::report_status_now(const EngineStatus& status) {
  if (last_status_ms_) {
    // Example: last delivery at 0 and a call at 30 give left = 70, so the clock sleeps 70 ms and
    // delivery lands at 100.
    const std::int64_t left = *last_status_ms_ + k_status_interval_ms - clock_.now_monotonic_ms();
    if (left > 0) clock_.sleep_ms(left);
  }
  deliver(status);
}

void ObserverGate::flush_status() {
  if (!held_status_) return;
  const EngineStatus status = std::move(*held_status_);
  report_status_now(status);
}

void ObserverGate::report_error(const EngineError& error) {
  if (last_state_ == EngineState::error && last_error_ == error) return;
  last_error_ = error;
  observer_.on_error(error);
  last_state_ = EngineState::error;
  observer_.on_state(EngineState::error);
}

void ObserverGate::deliver_due() {
  if (!held_status_ || clock_.now_monotonic_ms() < *held_due_ms()) return;
  const EngineStatus status = std::move(*held_status_);
  deliver(status);
}

std::optional<std::int64_t> ObserverGate::held_due_ms() const {
  if (!held_status_) return std::nullopt;
  return last_status_ms_ ? *last_status_ms_ + k_status_interval_ms : clock_.now_monotonic_ms();
}

void ObserverGate::deliver(const EngineStatus& status) {
  last_status_ = status;  // first: `status` may be the held snapshot itself
  held_status_.reset();
  last_status_ms_ = clock_.now_monotonic_ms();
  observer_.on_status(last_status_);
}

}  // namespace vx::core::engine
