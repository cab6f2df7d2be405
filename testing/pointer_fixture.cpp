/*
 * Builds signed release pointers for tests from libsodium primitives. make_signing_key derives an
 * Ed25519 key pair from a one-byte seed. sample_pointer fills a Pointer whose manifest key is
 * computed from its version and hash, and make_pointer_payload writes a Pointer as JSON.
 * sign_envelope signs the raw payload bytes and wraps the base64 payload, the base64 signature and
 * the key id together; signed_pointer chains payload, dump and envelope. Every path that signs or
 * derives keys first calls require_crypto, so libsodium is initialised before use.
 */
#include "testing/pointer_fixture.h"

#include <sodium.h>

#include <stdexcept>
#include <utility>

#include "format/content_key.h"

namespace vx::testing {
namespace {

void require_crypto() {
  // Failure becomes an exception, because these helpers return plain values and have no other way
  // to report it.
  if (!format::crypto_init().ok()) {
    throw std::runtime_error("libsodium could not be initialised");
  }
}

}  // namespace

SigningKey make_signing_key(std::uint32_t kid, std::uint8_t seed) {
  require_crypto();
  std::array<std::uint8_t, crypto_sign_SEEDBYTES> seed_bytes{};
  // Seed byte i is seed * 31 + i, truncated to 8 bits; for seed 1 that is 31, 32, 33 and so on.
  // The whole 32-byte seed depends only on `seed`, so the keys repeat from run to run.
  for (std::size_t i = 0; i < seed_bytes.size(); ++i) {
    seed_bytes[i] = static_cast<std::uint8_t>(seed * 31u + i);
  }
  SigningKey key;
  key.kid = kid;
  crypto_sign_seed_keypair(key.public_key.data(), key.secret_key.data(), seed_bytes.data());
  return key;
}

format::Pointer sample_pointer(std::uint64_t seq, std::string channel) {
  const std::string manifest_bytes = "sample manifest";
  format::Pointer pointer;
  pointer.format = 1;
  pointer.channel = std::move(channel);
  pointer.seq = seq;
  pointer.version = 42;
  // The hash covers a fixed text, and manifest_key is computed from version and that hash, so key
  // and hash agree as a valid pointer requires.
  pointer.manifest_b3 =
      format::blake3(std::span(reinterpret_cast<const std::uint8_t*>(manifest_bytes.data()), manifest_bytes.size()));
  pointer.manifest_key = format::manifest_key(pointer.version, pointer.manifest_b3);
  pointer.manifest_size = 1234;
  pointer.published_at = 1700000000;
  pointer.expires_at = 1700086400;
  pointer.net = format::NetConfig{4, 2, 64, true};
  pointer.mirrors = {"https://mirror.example.com/client/"};
  return pointer;
}

nlohmann::json make_pointer_payload(const format::Pointer& pointer) {
  // Members follow the Pointer fields one to one. The manifest's key, size and hash are grouped
  // under "manifest", with the hash written as hex.
  return nlohmann::json{
      {"format", pointer.format},
      {"channel", pointer.channel},
      {"seq", pointer.seq},
      {"version", pointer.version},
      {"manifest",
       {{"key", pointer.manifest_key}, {"size", pointer.manifest_size}, {"b3", format::to_hex(pointer.manifest_b3)}}},
      {"published_at", pointer.published_at},
      {"expires_at", pointer.expires_at},
      {"net",
       {{"conns", pointer.net.conns},
        {"streams", pointer.net.streams},
        {"max_inflight", pointer.net.max_inflight},
        {"mirror_enabled", pointer.net.mirror_enabled}}},
      {"mirrors", pointer.mirrors},
  };
}

std::string base64(std::span<const std::uint8_t> bytes) {
  // sodium_base64_ENCODED_LEN includes the trailing NUL, so the string is sized for it and
  // shortened by one afterwards. Example: a 64-byte signature encodes to 88 characters plus the
  // terminator.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminator
  return text;
}

std::string base64(std::string_view bytes) {
  return base64(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string make_envelope(std::uint32_t kid, std::string_view payload_base64, std::string_view sig_base64) {
  return nlohmann::json{{"kid", kid}, {"payload", payload_base64}, {"sig", sig_base64}}.dump();
}

std::string sign_payload(const SigningKey& key, std::string_view payload) {
  require_crypto();
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  // Detached signing writes just the signature. The length pointer may be null because the
  // signature size is fixed.
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(),
                       key.secret_key.data());
  return base64(sig);
}

std::string sign_envelope(const SigningKey& key, std::string_view payload) {
  // The signature covers the raw payload, while the envelope carries the payload as base64.
  return make_envelope(key.kid, base64(payload), sign_payload(key, payload));
}

std::string signed_pointer(const SigningKey& key, const format::Pointer& pointer) {
  return sign_envelope(key, make_pointer_payload(pointer).dump());
}

}  // namespace vx::testing
