// The session the engine runs when it is given no session factory. The launcher always hands in the real
// sessions (core/session/, which builds on this library); an engine made without them honestly fails: the default
// session reports state checking (phase "checking"), logs "session: the release check is not available in this
// build" at level error, and ends with "VX-APP-099" (retryable, no automatic recovery).
#pragma once

#include "core/engine/session.h"

namespace vx::core::engine {

SessionFactory default_session_factory();

}  // namespace vx::core::engine
