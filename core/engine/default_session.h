// The session the engine runs when it is given no session factory — for now a stand-in.
//
// Temporary: the release check and the update run are not part of this build yet. Until they are, the
// default session honestly fails: it reports state checking (phase "checking"), logs "session: the release
// check is not available in this build" at level error, and ends with "VX-APP-099" (retryable, no
// automatic recovery). Replace default_session_factory() once the real sessions exist.
#pragma once

#include "core/engine/session.h"

namespace vx::core::engine {

SessionFactory default_session_factory();

}  // namespace vx::core::engine
