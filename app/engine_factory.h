// The engine a real run drives.
#pragma once

#include <memory>

#include "base/services.h"
#include "core/engine_api.h"

namespace vx::app {

// An EngineImpl on `services` (which must outlive it), with the launcher data folder of the user as its fallback
// data folder and standard error as the log's copy.
std::unique_ptr<core::IEngine> make_production_engine(const core::Services& services, const core::EngineConfig& config,
                                                      core::IEngineObserver& observer);

}  // namespace vx::app
