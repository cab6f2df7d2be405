// The sockets a transfer library opened, as the kernel sees them: their round-trip times, the two settings the
// fetcher makes on each new connection, and closing them. The fetcher hands these calls on from its transfer
// library's socket callbacks, so that no operating-system call is made outside the platform layer.
//
// Threads: any; an implementation keeps no state. A socket that is closed, not TCP, or not yet connected gives no
// timing; failing settings are ignored (they only tune the connection).
#pragma once

#include <cstdint>
#include <optional>

namespace vx::core {

struct TcpTiming {
  std::int64_t rtt_ms = 0;      // smoothed round-trip time, at least 1
  std::int64_t min_rtt_ms = 0;  // lowest round-trip time seen on the connection, at least 1
};

class ISockets {
 public:
  virtual ~ISockets() = default;
  [[nodiscard]] virtual std::optional<TcpTiming> tcp_timing(std::int64_t socket) const = 0;
  // Keep-alive probes before a silent peer counts as gone, and the receive buffer (0 = the system's default).
  virtual void configure(std::int64_t socket, int keepalive_probes, std::int32_t receive_buffer_bytes) const = 0;
  virtual void close(std::int64_t socket) const = 0;
};

}  // namespace vx::core
