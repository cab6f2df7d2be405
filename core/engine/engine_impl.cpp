#include "core/engine/engine_impl.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/engine/default_session.h"
#include "core/text/messages.h"

namespace vx::core::engine {
namespace {

std::filesystem::path data_folder(const EngineConfig& config, const EngineDeps& deps) {
  return config.data_dir.empty() ? deps.fallback_data_dir : config.data_dir;
}

store::IAppendFile* log_mirror(const Services& services, const EngineDeps& deps) {
  const std::optional<std::string> value = services.environment.variable(k_log_mirror_variable);
  return value && value->front() == '1' ? deps.log_mirror : nullptr;
}

}  // namespace

EngineImpl::EngineImpl(EngineConfig config, IEngineObserver* observer, const Services& services, EngineDeps deps)
    : config_(std::move(config)),
      services_(services),
      clock_(services.clock),
      session_factory_(deps.session_factory ? std::move(deps.session_factory) : default_session_factory()),
      gate_(observer != nullptr ? *observer : null_observer_, clock_),
      queue_(clock_),
      data_dir_(data_folder(config_, deps)),
      log_path_(engine_log_path(data_dir_)),
      log_(services.fs, log_path_, clock_, log_mirror(services, deps)),
      context_(config_, data_dir_, log_, gate_, queue_, services_) {
  log_.info(fmt::format("engine created: {} channel {}, {} trusted key(s)", config_.base_url, config_.channel,
                        config_.trusted_keys.size()));
  thread_ = std::thread([this] { run_loop(); });
}

EngineImpl::~EngineImpl() {
  // Long session steps watch this flag; the command reaches the session at its next pump.
  context_.set_shutting_down();
  queue_.post(Command{CommandKind::shut_down, {}});
  if (thread_.joinable()) thread_.join();
  log_.info("engine stopped");
}

void EngineImpl::start(const std::filesystem::path& install_dir) { post(Command{CommandKind::start, install_dir}); }
void EngineImpl::pause() { post(Command{CommandKind::pause, {}}); }
void EngineImpl::resume() { post(Command{CommandKind::resume, {}}); }
void EngineImpl::stop() { post(Command{CommandKind::stop, {}}); }
void EngineImpl::repair() { post(Command{CommandKind::repair, {}}); }

void EngineImpl::post(EngineEvent event) { queue_.post(std::move(event)); }

void EngineImpl::run_loop() {
  for (;;) {
    Next next = Next::wait;
    try {
      next = loop_once();
    } catch (const std::exception& e) {
      // Only the host's own steps get here (sessions are guarded); the loop carries on.
      log_.error(std::string("engine error: ") + e.what());
    }
    if (next == Next::leave) break;
  }
  // Nobody is left to act on what is still queued; release senders that wait for an acknowledgement.
  while (auto event = queue_.try_pop()) {
    if (auto* notice = std::get_if<SystemNotice>(&*event); notice != nullptr && notice->ack) notice->ack->set_done();
  }
}

bool EngineImpl::recovers_by_itself() const {
  if (!held_error_) return false;
  return held_error_->recovery == Recovery::wait_for_drive ||
         (held_error_->recovery == Recovery::retry && held_error_->retry_ms != 0);
}

EngineImpl::Next EngineImpl::loop_once() {
  std::int64_t deadline = clock_.now_monotonic_ms() + k_idle_wait_ms;
  if (recovers_by_itself()) deadline = std::min(deadline, probe_at_);
  if (!held_error_ && recheck_at_) deadline = std::min(deadline, *recheck_at_);

  Next next = Next::wait;
  if (auto event = context_.next_event(deadline)) next = handle_idle_event(*event);
  if (next == Next::leave) return next;
  gate_.deliver_due();
  if (next == Next::wait && session_due()) next = Next::run_session;
  if (next == Next::run_session && folder_) return run_session();
  return Next::wait;
}

EngineImpl::Next EngineImpl::handle_idle_event(EngineEvent& event) {
  if (auto* command = std::get_if<Command>(&event)) {
    switch (command->kind) {
      case CommandKind::start:
        folder_ = std::move(command->folder);
        drive_mount_point_.clear();
        learn_drive();
        mode_ = SessionMode::normal;
        recheck_at_.reset();
        return Next::run_session;
      case CommandKind::pause:
        return Next::wait;
      case CommandKind::resume:
        return held_error_ ? Next::run_session : Next::wait;
      case CommandKind::stop:
        if (held_error_) {
          gate_.report_status_now(held_error_->status);
          gate_.report_state(EngineState::idle, "");
          held_error_.reset();
        }
        return Next::wait;
      case CommandKind::repair:
        if (!folder_) {
          log_.info("command ignored: no install folder is known");
          return Next::wait;
        }
        mode_ = SessionMode::repair;
        recheck_at_.reset();
        return Next::run_session;
      case CommandKind::shut_down:
        return Next::leave;
    }
    return Next::wait;
  }
  if (auto* notice = std::get_if<SystemNotice>(&event)) {
    if (notice->event.kind == k_system_volume_arrived && held_error_ &&
        held_error_->recovery == Recovery::wait_for_drive) {
      probe_at_ = clock_.now_monotonic_ms();  // probe at once
    }
    if (notice->ack) notice->ack->set_done();
  }
  // Worker notices and results belong to a session that has ended: dropped.
  return Next::wait;
}

bool EngineImpl::session_due() {
  const std::int64_t now = clock_.now_monotonic_ms();
  if (held_error_) {
    if (now < probe_at_) return false;
    switch (held_error_->recovery) {
      case Recovery::retry:
        return held_error_->retry_ms != 0;
      case Recovery::wait_for_drive:
        probe_at_ = now + k_drive_probe_interval_ms;
        if (!folder_ || !drive_answers()) return false;
        drive_back_ = DriveBack::yes;
        return true;
      case Recovery::none:
        return false;
    }
    return false;
  }
  if (recheck_at_ && now >= *recheck_at_ && folder_) {
    recheck_at_.reset();
    mode_ = SessionMode::recheck;
    return true;
  }
  return false;
}

void EngineImpl::learn_drive() {
  // Only the install folder itself tells which drive holds it: an ancestor may belong to another volume (the
  // folder a drive is mounted on stays behind on the root file system when the drive is gone).
  if (!folder_ || folder_->empty()) return;
  const auto info = services_.fs.stat(*folder_);
  if (!info || !info->exists || !info->is_directory) return;
  if (auto facts = services_.volumes.facts(*folder_)) drive_mount_point_ = facts->mount_point;
}

bool EngineImpl::drive_answers() {
  // A drive that went away takes its mount with it: the mount point answers again once the drive is back.
  if (!drive_mount_point_.empty()) return services_.volumes.answers(drive_mount_point_);
  // Nothing is known of the drive: it is back once the install folder is there again.
  const auto info = services_.fs.stat(*folder_);
  if (!info || !info->exists) return false;
  learn_drive();
  return true;
}

EngineImpl::Next EngineImpl::run_session() {
  learn_drive();
  const SessionMode mode = mode_;
  const DriveBack drive_back = std::exchange(drive_back_, DriveBack::no);
  return act_on(run_guarded(mode, drive_back), mode);
}

SessionResult EngineImpl::failure_result(std::string_view code, std::string_view message, Recovery recovery,
                                         std::uint32_t retry_ms) const {
  SessionResult result;
  result.kind = SessionEnd::error;
  result.code = std::string(code);
  result.message = std::string(message);
  result.retryable = true;
  result.recovery = recovery;
  result.retry_ms = retry_ms;
  // The session's own final snapshot is lost with it; the newest one it reported stands in.
  result.status = gate_.latest_status();
  result.playable = result.status.playable;
  return result;
}

SessionResult EngineImpl::run_guarded(SessionMode mode, DriveBack drive_back) {
  try {
    std::unique_ptr<ISession> session = session_factory_(context_, *folder_, mode, drive_back);
    if (!session) throw std::logic_error("the session factory made no session");
    context_.begin_session(*session);
    struct EndSession {
      SessionContext& context;
      ~EndSession() { context.end_session(); }
    } end_session{context_};
    return session->run();
  } catch (const std::bad_alloc& e) {
    log_.error(std::string("engine error: ") + e.what());
    // The message of this code comes from the message table (front ends look it up by code).
    return failure_result(k_low_memory_code, "", Recovery::retry, k_low_memory_retry_ms);
  } catch (const std::exception& e) {
    log_.error(std::string("engine error: ") + e.what());
    return failure_result(k_unexpected_error_code, engine_message(k_unexpected_error_code, {}), Recovery::none, 0);
  } catch (...) {
    log_.error("engine error: unknown exception");
    return failure_result(k_unexpected_error_code, engine_message(k_unexpected_error_code, {}), Recovery::none, 0);
  }
}

EngineImpl::Next EngineImpl::act_on(SessionResult result, SessionMode mode) {
  // A shut-down command the session consumed must still end the loop, whatever the session returned; an
  // error while shutting down is part of shutting down.
  if (result.kind == SessionEnd::shut_down || context_.stop_request() == StopRequest::shut_down ||
      (result.kind == SessionEnd::error && context_.shutting_down())) {
    return Next::leave;
  }
  // The player asked to stop: an error on the way out is logged, not held (holding it would retry the work
  // the player just stopped).
  if (result.kind == SessionEnd::error && context_.stop_request() == StopRequest::stop) {
    log_.warn(fmt::format("session ended with {} after a stop; treated as stopped", result.code));
    result.kind = SessionEnd::stopped;
  }

  const std::int64_t now = clock_.now_monotonic_ms();
  switch (result.kind) {
    case SessionEnd::done:
      failures_in_a_row_ = 0;
      held_error_.reset();
      mode_ = SessionMode::normal;
      if (result.recheck_later) {
        const std::int64_t delay = mode == SessionMode::recheck ? recheck_delay_ms_ : k_recheck_first_delay_ms;
        recheck_at_ = now + delay;
        recheck_delay_ms_ = std::min(2 * delay, k_recheck_max_delay_ms);
      } else {
        recheck_at_.reset();
      }
      return Next::wait;
    case SessionEnd::stopped:
      failures_in_a_row_ = 0;
      held_error_.reset();
      mode_ = SessionMode::normal;
      gate_.report_status_now(result.status);
      gate_.report_state(EngineState::idle, "");
      return Next::wait;
    case SessionEnd::shut_down:
      return Next::leave;
    case SessionEnd::error:
      break;
  }

  if (mode == SessionMode::recheck || (mode == SessionMode::repair && result.plan_resumed)) {
    mode_ = SessionMode::normal;
  } else {
    mode_ = mode;
  }
  // A failure that repeats is retried less and less often: each wait doubles, up to five minutes (a session's
  // own wait is never shortened).
  std::int64_t retry_ms = result.retry_ms;
  if (result.recovery == Recovery::retry) {
    for (std::uint32_t i = 0; i < failures_in_a_row_ && retry_ms < k_retry_max_delay_ms; ++i) {
      retry_ms = std::min(2 * retry_ms, std::max<std::int64_t>(k_retry_max_delay_ms, result.retry_ms));
    }
    ++failures_in_a_row_;
  }
  probe_at_ = now + (result.recovery == Recovery::retry ? retry_ms : k_drive_probe_interval_ms);
  if (result.recovery == Recovery::wait_for_drive) drive_back_ = DriveBack::yes;
  held_error_ = std::move(result);
  gate_.report_status_now(held_error_->status);
  gate_.report_error(held_error_->error());
  return Next::wait;
}

}  // namespace vx::core::engine
