// Feeds arbitrary bytes to the pointer readers in four ways: as a served envelope checked with a fixed test key, as
// payload bytes read directly, as payload bytes that the test key signs (a fuzzer cannot forge signatures, so
// this is how arbitrary payloads reach the steps after the signature check), and as a pointer state document.
// Whatever the input, each must come back with a value or one of its own failures, never crash, hang or leak, and
// the three ways of reading a payload must agree.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/pointer.h"

namespace {

using vx::format::Pointer;
using vx::format::Result;

// The seed corpus is signed with this key: 32 bytes of 0x42 as the Ed25519 seed, kid 1.
struct TestKey {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
  std::vector<vx::format::TrustedKey> trusted;

  TestKey() {
    if (!vx::format::crypto_init().ok()) {
      std::abort();
    }
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed{};
    seed.fill(0x42);
    crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
    trusted = {{7, {}}, {1, public_key}};
  }
};

const TestKey& test_key() {
  static const TestKey key;
  return key;
}

// Inside the sample pointers' lifetime, above seq 2.
const vx::format::PointerFloor k_floor{2, 1700000100, "live"};

std::string base64(std::span<const std::uint8_t> bytes) {
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();
  return text;
}

std::string signed_envelope(std::span<const std::uint8_t> payload) {
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, payload.data(), payload.size(), test_key().secret_key.data());
  return nlohmann::json{{"kid", 1}, {"payload", base64(payload)}, {"sig", base64(sig)}}.dump();
}

bool is_one_of(const std::string& code, std::initializer_list<std::string_view> codes) {
  for (const std::string_view known : codes) {
    if (code == known) return true;
  }
  return false;
}

void expect_failure_codes(const Result<Pointer>& result, std::initializer_list<std::string_view> codes) {
  if (!result.ok() && (!is_one_of(result.failure().code, codes) || result.failure().detail.empty())) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const TestKey& key = test_key();

  expect_failure_codes(vx::format::verify_pointer(input, key.trusted, k_floor),
                       {"VX-UPD-001", "VX-UPD-002", "VX-UPD-004", "VX-APP-099"});

  const Result<Pointer> payload = vx::format::read_pointer_payload(input);
  expect_failure_codes(payload, {"VX-UPD-001", "VX-UPD-004", "VX-APP-099"});
  if (size <= vx::format::k_max_pointer_payload_bytes) {
    const std::string envelope = signed_envelope(input);
    const Result<Pointer> verified = vx::format::verify_pointer(envelope, key.trusted, k_floor);
    // Signed by a trusted key (and well below the envelope's ceiling): only the payload's own rules and the floor
    // may refuse it.
    if (verified.ok() && (!payload.ok() || !(verified.value() == payload.value()))) {
      std::abort();
    }
    if (!verified.ok()) {
      const bool payload_refused = !payload.ok() && verified.failure() == payload.failure();
      const bool floor_refused = payload.ok() && is_one_of(verified.failure().code, {"VX-UPD-001", "VX-UPD-002"});
      if (!payload_refused && !floor_refused) {
        std::abort();
      }
    }
  }

  const vx::format::PointerState state = vx::format::decode_pointer_state(input);
  const Result<std::string> encoded = vx::format::encode_pointer_state(state);
  if (encoded.ok()) {
    const std::string& text = encoded.value();
    const auto again =
        vx::format::decode_pointer_state(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (text.size() <= vx::format::k_max_pointer_state_bytes && !(again == state)) {
      std::abort();
    }
  }
  return 0;
}
