/*
 * Test doubles for engine sessions. The factory hands each new session the next queued script, or
 * the fallback once the queue is empty, and logs the launch. Each session runs its script on run()
 * and forwards events and resume effects back to the shared ScriptedSessions. One mutex guards the
 * queue, the fallback and all logs, so a test thread can read them while the engine thread
 * launches and runs sessions.
 */
#include "testing/scripted_session.h"

#include <memory>
#include <utility>

namespace vx::testing {

using core::EngineState;
using core::engine::DriveBack;
using core::engine::EngineEvent;
using core::engine::ISession;
using core::engine::Recovery;
using core::engine::ResumeEffects;
using core::engine::SessionContext;
using core::engine::SessionEnd;
using core::engine::SessionMode;
using core::engine::SessionResult;
using core::engine::StopRequest;

// Holds references to the context and the owner, so both must outlive it; it owns only its script.
class ScriptedSession final : public ISession {
 public:
  ScriptedSession(SessionContext& context, SessionScript script, ScriptedSessions& owner)
      : context_(context), script_(std::move(script)), owner_(owner) {}

  SessionResult run() override { return script_(context_); }
  void on_event(EngineEvent& event) override { owner_.record_event(event); }
  void on_resume(const ResumeEffects& effects) override { owner_.record_resume(effects); }

 private:
  SessionContext& context_;
  SessionScript script_;
  ScriptedSessions& owner_;
};

ScriptedSessions::ScriptedSessions(SessionScript fallback) : fallback_(std::move(fallback)) {}

void ScriptedSessions::add(SessionScript script) {
  std::lock_guard guard(mutex_);
  scripts_.push_back(std::move(script));
}

void ScriptedSessions::set_fallback(SessionScript script) {
  std::lock_guard guard(mutex_);
  fallback_ = std::move(script);
}

core::engine::SessionFactory ScriptedSessions::factory() {
  // The lambda captures this, so the factory may be used only while this ScriptedSessions lives.
  return [this](SessionContext& context, const std::filesystem::path& folder, SessionMode mode,
                DriveBack drive_back) -> std::unique_ptr<ISession> {
    SessionScript script;
    {
      std::lock_guard guard(mutex_);
      // The launch is logged and the script chosen under one lock, so launch order matches script
      // order. The session itself is built after the lock is released.
      launches_.push_back(SessionLaunch{folder, mode, drive_back, context.clock().now_monotonic_ms()});
      if (scripts_.empty()) {
        // The fallback is copied, not moved, so it can serve any number of later sessions.
        script = fallback_;
      } else {
        script = std::move(scripts_.front());
        scripts_.pop_front();
      }
    }
    return std::make_unique<ScriptedSession>(context, std::move(script), *this);
  };
}

std::vector<SessionLaunch> ScriptedSessions::launches() const {
  std::lock_guard guard(mutex_);
  return launches_;
}

std::size_t ScriptedSessions::launch_count() const {
  std::lock_guard guard(mutex_);
  return launches_.size();
}

std::vector<EngineEvent> ScriptedSessions::events() const {
  std::lock_guard guard(mutex_);
  return events_;
}

std::size_t ScriptedSessions::event_count() const {
  std::lock_guard guard(mutex_);
  return events_.size();
}

std::vector<ResumeEffects> ScriptedSessions::resumes() const {
  std::lock_guard guard(mutex_);
  return resumes_;
}

void ScriptedSessions::record_event(const EngineEvent& event) {
  std::lock_guard guard(mutex_);
  events_.push_back(event);
}

void ScriptedSessions::record_resume(const ResumeEffects& effects) {
  std::lock_guard guard(mutex_);
  resumes_.push_back(effects);
}

SessionResult error_result(std::string code, Recovery recovery, std::uint32_t retry_ms) {
  SessionResult result;
  result.kind = SessionEnd::error;
  // The message is built before code is moved out; code "disk_full" gives the message "message of
  // disk_full".
  result.message = "message of " + code;
  result.code = std::move(code);
  result.recovery = recovery;
  result.retry_ms = retry_ms;
  result.status.phase = "checking";
  return result;
}

SessionScript ScriptedSessions::ends(SessionEnd kind) {
  return [kind](SessionContext&) {
    SessionResult result;
    result.kind = kind;
    return result;
  };
}

SessionScript ScriptedSessions::fails(std::string code, Recovery recovery, std::uint32_t retry_ms) {
  return [code = std::move(code), recovery, retry_ms](SessionContext& context) {
    context.gate().report_state(EngineState::checking, "checking");
    // The lambda is not mutable, so code is copied into error_result on each call and the script
    // can run more than once, for example as a fallback.
    return error_result(code, recovery, retry_ms);
  };
}

SessionScript ScriptedSessions::runs_until_stopped() {
  return [](SessionContext& context) {
    context.gate().report_state(EngineState::downloading, "download_part");
    StopRequest request = StopRequest::none;
    while (request == StopRequest::none) request = context.pump(1000);
    SessionResult result;
    // stop maps to stopped; every other request maps to shut_down.
    result.kind = request == StopRequest::stop ? SessionEnd::stopped : SessionEnd::shut_down;
    result.status.phase = "download_part";
    return result;
  };
}

}  // namespace vx::testing
