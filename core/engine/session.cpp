/*
 * Runs the engine thread's side of a session. begin_session and end_session bracket one ISession,
 * and pump() drains the EventQueue, turning commands into pause bits and a stop request while
 * forwarding other events to the session. While it waits, next_event wakes early for the gate's
 * held status snapshot, so throttled progress still reaches the observer during long waits.
 */
#include "core/engine/session.h"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace vx::core::engine {

SessionContext::SessionContext(const EngineConfig& config, std::filesystem::path data_dir, Log& log, ObserverGate& gate,
                               EventQueue& queue, const Services& services)
    : config_(config), data_dir_(std::move(data_dir)), log_(log), gate_(gate), queue_(queue), services_(services) {}

void SessionContext::begin_session(ISession& session) {
  session_ = &session;
  stop_request_ = StopRequest::none;
  pause_reasons_ = 0;
  continue_with_game_ = false;
  continue_on_battery_ = false;
}

void SessionContext::end_session() { session_ = nullptr; }

std::optional<EngineEvent> SessionContext::next_event(std::int64_t deadline_ms) {
  for (;;) {
    // Example: a deadline of now + 1000 with a snapshot due at now + 40 waits 40 ms, delivers the
    // snapshot, then loops to wait out the rest.
    std::int64_t until = deadline_ms;
    if (const auto due = gate_.held_due_ms()) until = std::min(until, *due);
    if (auto event = queue_.wait_until(until)) return event;
    gate_.deliver_due();
    if (services_.clock.now_monotonic_ms() >= deadline_ms) return std::nullopt;
  }
}

StopRequest SessionContext::pump(std::int64_t wait_ms) {
  std::optional<EngineEvent> event =
      next_event(services_.clock.now_monotonic_ms() + std::max<std::int64_t>(wait_ms, 0));
  for (int handled = 0; event;) {
    if (dispatch(*event)) break;
    if (++handled == k_pump_batch) break;
    // Later events are taken without waiting; an empty queue ends the batch.
    event = queue_.try_pop();
  }
  // Dispatching may take time, so a held snapshot may have come due meanwhile.
  gate_.deliver_due();
  return stop_request_;
}

bool SessionContext::dispatch(EngineEvent& event) {
  if (auto* command = std::get_if<Command>(&event)) {
    switch (command->kind) {
      case CommandKind::start:
      case CommandKind::repair:
        log_.info("command ignored: the engine is busy");
        return false;
      case CommandKind::pause:
        pause_reasons_ |= k_pause_player;
        return false;
      case CommandKind::resume:
        resume();
        return false;
      case CommandKind::stop:
        // max keeps an earlier shut_down (2) from being lowered to stop (1).
        stop_request_ = std::max(stop_request_, StopRequest::stop);
        return true;
      case CommandKind::shut_down:
        stop_request_ = StopRequest::shut_down;
        return true;
    }
    return false;
  }
  if (auto* notice = std::get_if<SystemNotice>(&event)) {
    // The sender may be blocked on the acknowledgement: give it even when the session throws.
    struct AckOnExit {
      std::shared_ptr<Ack> ack;
      ~AckOnExit() {
        if (ack) ack->set_done();
      }
    } ack_on_exit{notice->ack};
    if (session_ != nullptr) session_->on_event(event);
    return false;
  }
  if (session_ != nullptr) session_->on_event(event);
  return false;
}

void SessionContext::resume() {
  ResumeEffects effects;
  // Example: reasons 0x1F become 0x18; the system and disk-space bits stay, as the session owns
  // them.
  pause_reasons_ &= ~k_pause_player;
  if ((pause_reasons_ & k_pause_game) != 0) {
    pause_reasons_ &= ~k_pause_game;
    continue_with_game_ = true;
    effects.game_pause_overridden = true;
  }
  if ((pause_reasons_ & k_pause_battery) != 0) {
    pause_reasons_ &= ~k_pause_battery;
    continue_on_battery_ = true;
    effects.battery_pause_overridden = true;
  }
  if (session_ != nullptr) session_->on_resume(effects);
}

}  // namespace vx::core::engine
