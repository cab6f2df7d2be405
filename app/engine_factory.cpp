#include "app/engine_factory.h"

#include "app/settings.h"
#include "core/engine/engine_impl.h"

namespace vx::app {

std::unique_ptr<core::IEngine> make_production_engine(const core::EngineConfig& config,
                                                      core::IEngineObserver& observer) {
  core::engine::EngineDeps deps;
  const std::filesystem::path root = app_data_root();
  if (!root.empty()) deps.fallback_data_dir = root / "Launcher";
  return std::make_unique<core::engine::EngineImpl>(config, &observer, std::move(deps));
}

}  // namespace vx::app
