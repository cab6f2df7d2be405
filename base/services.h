// The operating system as the engine, the store and the settings see it: one bundle of seams. The application
// fills it from the platform layer; tests fill it with fakes. Every seam must outlive whatever it is handed to.
#pragma once

#include "base/clock.h"
#include "base/environment.h"
#include "base/file_system.h"
#include "base/volumes.h"

namespace vx::core {

struct Services {
  store::IFileSystem& fs;
  store::IVolumes& volumes;
  store::IClock& clock;
  const IEnvironment& environment;
};

}  // namespace vx::core
