/*
 * Builds the factory the engine falls back on when it is given none. The returned lambda ignores
 * the folder, mode and drive-back arguments, and keeps only the context. Each session it makes
 * reports the checking state, logs an error, and returns a failure filled from the message table.
 */
#include "core/engine/default_session.h"

#include <string>

#include "core/text/messages.h"

namespace vx::core::engine {
namespace {

class UnavailableSession final : public ISession {
 public:
  explicit UnavailableSession(SessionContext& context) : context_(context) {}

  SessionResult run() override {
    context_.gate().report_state(EngineState::checking, "checking");
    context_.log().error("session: the release check is not available in this build");
    SessionResult result;
    result.kind = SessionEnd::error;
    result.code = std::string(k_unexpected_error_code);
    result.message = engine_message(k_unexpected_error_code, {});
    // Retryable but with Recovery::none, so session_due never reruns it by itself; only a resume
    // or start runs a session again.
    result.retryable = true;
    result.recovery = Recovery::none;
    result.status.phase = "checking";
    return result;
  }

 private:
  SessionContext& context_;
};

}  // namespace

SessionFactory default_session_factory() {
  return [](SessionContext& context, const std::filesystem::path&, SessionMode, DriveBack) {
    return std::make_unique<UnavailableSession>(context);
  };
}

}  // namespace vx::core::engine
