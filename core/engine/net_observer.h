// The session's observer of the fetcher: hands the network's state and the fetcher's free slots to the engine
// thread as queue events, so that the session reacts to them between its other events.
//
// Threads: the fetcher calls it on its network thread; it only posts to the queue, which never waits for the
// engine thread. The queue must outlive the fetcher that holds this observer.
#pragma once

#include "core/engine/event_queue.h"
#include "core/net/fetcher_api.h"

namespace vx::core::engine {

class NetObserver final : public net::INetObserver {
 public:
  explicit NetObserver(EventQueue& queue) : queue_(queue) {}

  void on_network_state(const net::NetState& state) override { queue_.post(NetworkEvent{state}); }
  void on_slots_available() override { queue_.post(NetworkWake{}); }

 private:
  EventQueue& queue_;
};

}  // namespace vx::core::engine
