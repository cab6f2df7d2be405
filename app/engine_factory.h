// The engine a real run drives.
#pragma once

#include <memory>

#include "core/engine_api.h"

namespace vx::app {

std::unique_ptr<core::IEngine> make_production_engine(const core::EngineConfig& config,
                                                      core::IEngineObserver& observer);

}  // namespace vx::app
