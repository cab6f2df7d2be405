/*
 * Linux side of the socket seam: one stateless LinuxSockets object, handed out by sockets(), reads
 * round-trip timing through TCP_INFO, sets the keepalive probe count and receive buffer size, and
 * closes descriptors. Sockets arrive as 64-bit integers, and a negative one is ignored or yields
 * no timing.
 */
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "platform/system.h"

namespace vx::platform {
namespace {

// The kernel's TCP_ESTABLISHED state (its state numbers are not in the user-space TCP header used here).
constexpr std::uint8_t k_tcp_established = 1;

// Rounds to the nearest millisecond, never below 1: 1499 µs gives 1, 1500 µs gives 2, 200 µs gives
// 1.
std::int64_t to_ms(std::uint32_t microseconds) {
  return std::max<std::int64_t>(1, (static_cast<std::int64_t>(microseconds) + 500) / 1000);
}

class LinuxSockets final : public core::ISockets {
 public:
  [[nodiscard]] std::optional<core::TcpTiming> tcp_timing(std::int64_t socket) const override {
    tcp_info info{};
    socklen_t size = sizeof(info);
    // The size check turns away a kernel whose tcp_info ends before tcpi_min_rtt; an unconnected
    // socket or one without an RTT sample gives nothing.
    if (socket < 0 || ::getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_min_rtt) + sizeof(info.tcpi_min_rtt) || info.tcpi_state != k_tcp_established ||
        info.tcpi_rtt == 0) {
      return std::nullopt;
    }
    // The kernel reports "no sample yet" as all ones for the minimum.
    const std::uint32_t min_rtt = info.tcpi_min_rtt == ~std::uint32_t{0} ? info.tcpi_rtt : info.tcpi_min_rtt;
    return core::TcpTiming{to_ms(info.tcpi_rtt), to_ms(min_rtt)};
  }

  void configure(std::int64_t socket, int keepalive_probes, std::int32_t receive_buffer_bytes) const override {
    if (socket < 0) return;
    const int fd = static_cast<int>(socket);
    // Zero or negative values leave the kernel's setting alone, and setsockopt failures are not
    // reported.
    if (keepalive_probes > 0) {
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepalive_probes, sizeof(keepalive_probes));
    }
    if (receive_buffer_bytes > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof(receive_buffer_bytes));
    }
  }

  void close(std::int64_t socket) const override {
    if (socket >= 0) ::close(static_cast<int>(socket));
  }
};

}  // namespace

// A function-local static, built once on the first call and shared afterwards.
const core::ISockets& sockets() {
  static const LinuxSockets instance;
  return instance;
}

}  // namespace vx::platform
