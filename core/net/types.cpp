/*
 * Turns the numeric route, fetch outcome and network state codes into their display names. Each
 * function holds a constant table in the order of its code's values and passes it to one shared
 * lookup. That lookup bounds-checks the code, so a value past the end of the table yields "?"
 * instead of reading out of range.
 */
#include "core/net/types.h"

#include <array>

namespace vx::core::net {

namespace {

template <std::size_t N>
std::string_view name_of(const std::array<std::string_view, N>& names, std::uint8_t value) {
  return value < names.size() ? names[value] : std::string_view("?");
}

}  // namespace

std::string_view route_name(std::uint8_t route) {
  static constexpr std::array<std::string_view, 3> k_names = {"primary", "alternate", "mirror"};
  return name_of(k_names, route);
}

std::string_view outcome_name(std::uint8_t outcome) {
  static constexpr std::array<std::string_view, 7> k_names = {"cancelled", "corrupt", "not-found", "parked",
                                                              "deadline",  "refused", "invalid"};
  return name_of(k_names, outcome);
}

std::string_view net_state_name(std::uint8_t kind) {
  static constexpr std::array<std::string_view, 8> k_names = {"online",      "paused",  "reconnecting", "offline",
                                                              "server-busy", "blocked", "intercepted",  "proxy-auth"};
  return name_of(k_names, kind);
}

}  // namespace vx::core::net
