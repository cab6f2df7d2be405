#include "format/pointer.h"

#include <sodium.h>

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>

#include "format/strict_json.h"

namespace vx::format {
namespace {

using nlohmann::json;

constexpr std::size_t k_envelope_depth = 4;
constexpr std::size_t k_payload_depth = 8;
constexpr std::size_t k_signature_bytes = crypto_sign_BYTES;
constexpr std::string_view k_mirror_scheme = "https://";

static_assert(crypto_sign_PUBLICKEYBYTES == std::tuple_size_v<decltype(TrustedKey::public_key)>);
static_assert(k_signature_bytes == 64);

ReadContext envelope_context() { return ReadContext{"VX-UPD-001", "Pointer"}; }
ReadContext payload_context() { return ReadContext{"VX-UPD-004", "Pointer payload"}; }

// The 6-bit value of a character of the standard base64 alphabet, or -1 (also for '=', blanks and the URL-safe
// '-' and '_').
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes the one canonical base64 form of some bytes: standard alphabet, length a multiple of 4, "=" padding
// where the length calls for it and nowhere else, the unused bits of the last group zero, nothing else at all.
// The library's decoder on its own lets some of these through (trailing bytes with an end pointer, for
// example), so the form is checked here first and the decoder's outcome is checked against it afterwards.
// The output is at most three quarters of the text, which the envelope's own ceiling bounds.
std::optional<std::vector<std::uint8_t>> decode_canonical_base64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  if (text.empty()) {
    return std::vector<std::uint8_t>{};
  }
  std::size_t padding = 0;
  if (text.back() == '=') {
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  const std::string_view data = text.substr(0, text.size() - padding);
  if (!std::all_of(data.begin(), data.end(), [](char c) { return base64_value(c) >= 0; })) {
    return std::nullopt;
  }
  // Two "=" leave 4 bits of the last character unused, one "=" leaves 2.
  static constexpr int k_unused_bits_mask[] = {0x0, 0x3, 0xF};
  if ((base64_value(data.back()) & k_unused_bits_mask[padding]) != 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 - padding);
  std::size_t decoded = 0;
  const char* end = nullptr;
  const int status = sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), /*ignore=*/nullptr,
                                       &decoded, &end, sodium_base64_VARIANT_ORIGINAL);
  if (status != 0 || end != text.data() + text.size() || decoded != bytes.size()) {
    return std::nullopt;
  }
  return bytes;
}

// Steps 10 to 12 of the check: the payload's JSON, its members in their order, then its rules in their order.
// Raises ParseFailure; runs inside read_document.
Pointer read_payload(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > k_max_pointer_payload_bytes) {
    envelope_context().fail("payload is too large");
  }
  const ReadContext ctx = payload_context();
  const json document = parse_strict_json(bytes, ctx.code, ctx.document, k_payload_depth);
  if (!document.is_object()) {
    ctx.fail("the payload must be an object");
  }
  Pointer pointer;
  pointer.format = get_u32(ctx, require_member(ctx, document, "format", ""), "format");
  if (pointer.format != 1) {
    ctx.fail("format " + std::to_string(pointer.format) + " is not supported (expected 1)");
  }
  pointer.channel = get_string(ctx, require_member(ctx, document, "channel", ""), "channel");
  pointer.seq = get_u64(ctx, require_member(ctx, document, "seq", ""), "seq");
  pointer.version = get_u32(ctx, require_member(ctx, document, "version", ""), "version");
  const json& manifest = get_object(ctx, require_member(ctx, document, "manifest", ""), "manifest");
  pointer.manifest_key = get_string(ctx, require_member(ctx, manifest, "key", "manifest"), "manifest.key");
  pointer.manifest_size = get_u64(ctx, require_member(ctx, manifest, "size", "manifest"), "manifest.size");
  pointer.manifest_b3.bytes = get_hex32(ctx, require_member(ctx, manifest, "b3", "manifest"), "manifest.b3");
  pointer.published_at = get_i64(ctx, require_member(ctx, document, "published_at", ""), "published_at");
  pointer.expires_at = get_i64(ctx, require_member(ctx, document, "expires_at", ""), "expires_at");
  const json& net = get_object(ctx, require_member(ctx, document, "net", ""), "net");
  pointer.net.conns = get_u32(ctx, require_member(ctx, net, "conns", "net"), "net.conns");
  pointer.net.streams = get_u32(ctx, require_member(ctx, net, "streams", "net"), "net.streams");
  pointer.net.max_inflight = get_u32(ctx, require_member(ctx, net, "max_inflight", "net"), "net.max_inflight");
  pointer.net.mirror_enabled = get_bool(ctx, require_member(ctx, net, "mirror_enabled", "net"), "net.mirror_enabled");
  const json::array_t& mirrors =
      get_array(ctx, require_member(ctx, document, "mirrors", ""), "mirrors", k_max_pointer_mirrors);
  pointer.mirrors.reserve(mirrors.size());
  for (const json& mirror : mirrors) {
    pointer.mirrors.push_back(get_string(ctx, mirror, "mirrors[]"));
  }

  if (!is_valid_channel_name(pointer.channel)) {
    ctx.fail("channel is not a valid channel name");
  }
  if (pointer.manifest_size == 0 || pointer.manifest_size > k_max_manifest_object_bytes) {
    ctx.fail("manifest.size is out of range");
  }
  if (pointer.manifest_key != manifest_key(pointer.version, pointer.manifest_b3)) {
    ctx.fail("manifest.key does not match version and manifest.b3");
  }
  if (pointer.expires_at <= pointer.published_at) {
    ctx.fail("expires_at must be later than published_at");
  }
  if (pointer.net.conns > k_max_net_conns || pointer.net.streams > k_max_net_streams ||
      pointer.net.max_inflight > k_max_net_inflight) {
    ctx.fail("net settings are out of range");
  }
  if (!std::all_of(pointer.mirrors.begin(), pointer.mirrors.end(), is_valid_mirror_url)) {
    ctx.fail("mirror URLs must be printable https:// URLs");
  }
  return pointer;
}

// The check after the size, steps 2 to 17. Raises ParseFailure; runs inside read_document.
Pointer read_envelope(std::span<const std::uint8_t> envelope, std::span<const TrustedKey> trusted_keys,
                      const PointerFloor& floor) {
  const ReadContext ctx = envelope_context();
  const json document = parse_strict_json(envelope, ctx.code, ctx.document, k_envelope_depth);
  if (!document.is_object()) {
    ctx.fail("the pointer must be an object");
  }
  const std::uint32_t kid = get_u32(ctx, require_member(ctx, document, "kid", ""), "kid");
  const json& payload_text = require_member(ctx, document, "payload", "");
  (void)get_string(ctx, payload_text, "payload");
  const json& sig_text = require_member(ctx, document, "sig", "");
  (void)get_string(ctx, sig_text, "sig");

  // The key is looked up before any base64 is touched, so an unknown signer is named even when its encoding is
  // broken.
  const auto key = std::find_if(trusted_keys.rbegin(), trusted_keys.rend(),
                                [kid](const TrustedKey& trusted) { return trusted.kid == kid; });
  if (key == trusted_keys.rend()) {
    ctx.fail("it is signed with an unknown key (kid " + std::to_string(kid) + ")");
  }

  const std::optional<std::vector<std::uint8_t>> payload =
      decode_canonical_base64(payload_text.get_ref<const std::string&>());
  if (!payload) {
    ctx.fail("payload is not valid base64");
  }
  if (payload->size() > k_max_pointer_payload_bytes) {
    ctx.fail("payload is too large");
  }
  const std::optional<std::vector<std::uint8_t>> sig = decode_canonical_base64(sig_text.get_ref<const std::string&>());
  if (!sig || sig->size() != k_signature_bytes) {
    ctx.fail("sig is not a base64 Ed25519 signature");
  }
  if (!crypto_init().ok() ||
      crypto_sign_verify_detached(sig->data(), payload->data(), payload->size(), key->public_key.data()) != 0) {
    ctx.fail("the signature is not valid");
  }

  Pointer pointer = read_payload(*payload);

  if (!floor.channel.empty() && pointer.channel != floor.channel) {
    ctx.fail("it is for channel \"" + pointer.channel + "\", expected \"" + floor.channel + "\"");
  }
  if (pointer.seq < floor.min_seq) {
    ctx.fail("seq " + std::to_string(pointer.seq) + " is older than the last accepted seq " +
             std::to_string(floor.min_seq));
  }
  if (floor.now >= pointer.expires_at) {
    ReadContext{"VX-UPD-002", ctx.document}.fail("it expired at " + std::to_string(pointer.expires_at) + " (now " +
                                                 std::to_string(floor.now) + ")");
  }
  // published_at is deliberately not compared with the clock: a player's clock running behind must not refuse a
  // fresh pointer.
  return pointer;
}

}  // namespace

Result<void> crypto_init() {
  // A function-local static is initialised exactly once even when several threads arrive together.
  static const bool k_initialized = sodium_init() >= 0;
  if (!k_initialized) {
    return make_failure("VX-APP-099", "The cryptography library could not be initialized.");
  }
  return {};
}

bool is_valid_mirror_url(std::string_view url) {
  return url.size() >= k_min_mirror_url_bytes && url.size() <= k_max_mirror_url_bytes &&
         url.starts_with(k_mirror_scheme) &&
         std::all_of(url.begin(), url.end(), [](char c) { return c >= '!' && c <= '~'; });
}

bool is_valid_channel_name(std::string_view channel) {
  if (channel.empty() || channel.size() > k_max_channel_name_length || channel.front() == '-') {
    return false;
  }
  return std::all_of(channel.begin(), channel.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

Result<std::string> pointer_path(std::string_view channel) {
  if (!is_valid_channel_name(channel)) {
    return make_failure("VX-APP-099", "Invalid channel name (use 1-32 characters: a-z, 0-9 and '-').");
  }
  return "ch/" + std::string(channel) + ".json";
}

std::string manifest_key(std::uint32_t version, const ContentKey& manifest_b3) {
  return "m/" + std::to_string(version) + "-" + to_hex(manifest_b3).substr(0, 16) + ".json.zst";
}

Result<Pointer> verify_pointer(std::span<const std::uint8_t> envelope, std::span<const TrustedKey> trusted_keys,
                               const PointerFloor& floor) {
  if (envelope.size() > k_max_pointer_bytes) {
    return pointer_too_large();
  }
  return read_document([&] { return read_envelope(envelope, trusted_keys, floor); });
}

Result<Pointer> verify_pointer(std::string_view envelope, std::span<const TrustedKey> trusted_keys,
                               const PointerFloor& floor) {
  return verify_pointer(std::span(reinterpret_cast<const std::uint8_t*>(envelope.data()), envelope.size()),
                        trusted_keys, floor);
}

Failure pointer_too_large() {
  const ReadContext ctx = envelope_context();
  return make_failure(ctx.code, ctx.document + ": it is too large.");
}

Result<Pointer> read_pointer_payload(std::span<const std::uint8_t> payload) {
  return read_document([&] { return read_payload(payload); });
}

PointerState decode_pointer_state(std::span<const std::uint8_t> bytes) {
  PointerState state;
  if (bytes.size() > k_max_pointer_state_bytes) {
    return state;
  }
  try {
    const json document = json::parse(bytes.begin(), bytes.end(), /*cb=*/nullptr, /*allow_exceptions=*/false);
    if (!document.is_object()) {
      return state;
    }
    if (const auto it = document.find("min_seq"); it != document.end() && it->is_number_unsigned()) {
      state.min_seq = it->get<std::uint64_t>();
    }
    if (const auto it = document.find("pointer"); it != document.end() && it->is_string()) {
      state.pointer = it->get<std::string>();
    }
  } catch (const std::exception&) {
    // The file only holds the floor; one that cannot be read counts as absent, as a damaged one does.
    return PointerState{};
  }
  return state;
}

Result<std::string> encode_pointer_state(const PointerState& state) {
  try {
    nlohmann::ordered_json document;
    document["format"] = 1;
    document["min_seq"] = state.min_seq;
    document["pointer"] = state.pointer;
    return document.dump();
  } catch (const std::exception& error) {
    return make_failure("VX-APP-099", std::string("The pointer state could not be encoded: ") + error.what());
  }
}

}  // namespace vx::format
