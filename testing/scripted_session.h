// Scripted sessions for engine host tests: each session runs a script (a function of the session context)
// that a test writes, and records what the host handed it.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/session.h"

namespace vx::testing {

class ScriptedSession;

using SessionScript = std::function<core::engine::SessionResult(core::engine::SessionContext& context)>;

// One session the factory made: what it was started with, and when (clock time).
struct SessionLaunch {
  std::filesystem::path folder;
  core::engine::SessionMode mode = core::engine::SessionMode::normal;
  core::engine::DriveBack drive_back = core::engine::DriveBack::no;
  std::int64_t at_ms = 0;
};

// Makes sessions that run the queued scripts in order, then `fallback` once the queue is empty. Safe to read
// from the test thread while the engine thread runs sessions. Must outlive the engine it serves.
class ScriptedSessions {
 public:
  explicit ScriptedSessions(SessionScript fallback = ends(core::engine::SessionEnd::done));

  void add(SessionScript script);
  void set_fallback(SessionScript script);

  core::engine::SessionFactory factory();

  [[nodiscard]] std::vector<SessionLaunch> launches() const;
  [[nodiscard]] std::size_t launch_count() const;
  // Every event pump() handed to a session, in order.
  [[nodiscard]] std::vector<core::engine::EngineEvent> events() const;
  [[nodiscard]] std::size_t event_count() const;
  [[nodiscard]] std::vector<core::engine::ResumeEffects> resumes() const;

  // Scripts.
  // Ends at once with `kind`.
  static SessionScript ends(core::engine::SessionEnd kind);
  // Reports checking, then ends with an error of `code` and the given recovery.
  static SessionScript fails(std::string code, core::engine::Recovery recovery = core::engine::Recovery::none,
                             std::uint32_t retry_ms = 0);
  // Reports downloading (phase "download_part"), then pumps until a stop request arrives and ends with
  // stopped or shut down accordingly.
  static SessionScript runs_until_stopped();

 private:
  friend class ScriptedSession;
  void record_event(const core::engine::EngineEvent& event);
  void record_resume(const core::engine::ResumeEffects& effects);

  mutable std::mutex mutex_;
  std::deque<SessionScript> scripts_;
  SessionScript fallback_;
  std::vector<SessionLaunch> launches_;
  std::vector<core::engine::EngineEvent> events_;
  std::vector<core::engine::ResumeEffects> resumes_;
};

// The error result a script returns for `code`.
core::engine::SessionResult error_result(std::string code, core::engine::Recovery recovery, std::uint32_t retry_ms = 0);

}  // namespace vx::testing
