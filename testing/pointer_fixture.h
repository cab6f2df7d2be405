// Signed release pointers for tests: deterministic Ed25519 signing keys, a valid sample pointer, its payload JSON
// (a value that a test may change before signing) and signed envelopes.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "format/pointer.h"

namespace vx::testing {

// An Ed25519 key pair with its key id. The same kid and seed always give the same keys, and Ed25519 signatures
// are deterministic, so the envelopes a test builds are the same on every run.
struct SigningKey {
  std::uint32_t kid = 0;
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};

  [[nodiscard]] format::TrustedKey trusted() const { return {kid, public_key}; }
};

// The key pair derived from `seed` (any value; different seeds give unrelated keys).
SigningKey make_signing_key(std::uint32_t kid, std::uint8_t seed);

// A pointer that passes every rule: channel "live", the given seq, version 42, a manifest of 1234 bytes whose key
// matches its hash, published at 1700000000 and expiring a day later, net {4, 2, 64, true}, one mirror.
format::Pointer sample_pointer(std::uint64_t seq = 1, std::string channel = "live");

// The payload JSON of `pointer` with every member it has, written as the publisher writes it.
nlohmann::json make_pointer_payload(const format::Pointer& pointer);

// Standard base64 with "=" padding.
std::string base64(std::span<const std::uint8_t> bytes);
std::string base64(std::string_view bytes);

// {"kid":<kid>,"payload":"<payload_base64>","sig":"<sig_base64>"}: an envelope built from texts as they are, for
// tests that break the encoding.
std::string make_envelope(std::uint32_t kid, std::string_view payload_base64, std::string_view sig_base64);

// The base64 text of the Ed25519 signature of `payload` by `key`.
std::string sign_payload(const SigningKey& key, std::string_view payload);

// The envelope of `payload` (any bytes) signed by `key`.
std::string sign_envelope(const SigningKey& key, std::string_view payload);

// The envelope of the payload JSON of `pointer` signed by `key`.
std::string signed_pointer(const SigningKey& key, const format::Pointer& pointer);

}  // namespace vx::testing
