/*
 * Builds the production engine with a session factory wired to the platform's sockets, buffer hint
 * and background I/O priority, and with the log copied to standard error.
 */
#include "app/engine_factory.h"

#include "app/settings.h"
#include "core/engine/engine_impl.h"
#include "core/session/session.h"
#include "platform/console.h"
#include "platform/system.h"

namespace vx::app {

std::unique_ptr<core::IEngine> make_production_engine(const core::Services& services, const core::EngineConfig& config,
                                                      core::IEngineObserver& observer) {
  core::engine::EngineDeps deps;
  core::session::SessionDeps session;
  session.sockets = &platform::sockets();
  session.new_buffer_hint = &platform::advise_large_buffer;
  session.thread_priority = &platform::set_thread_background_io;
  deps.session_factory = core::session::make_session_factory(session);
  const std::filesystem::path root = app_data_root(services.environment);
  // With no app data root, no fallback data folder is set.
  if (!root.empty()) deps.fallback_data_dir = root / "Launcher";
  deps.log_mirror = &platform::standard_error();
  return std::make_unique<core::engine::EngineImpl>(config, &observer, services, std::move(deps));
}

}  // namespace vx::app
