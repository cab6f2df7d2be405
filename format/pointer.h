// The signed release pointer "ch/<channel>.json": its envelope and payload reader with every check in its order
// (verify_pointer), the object paths it names, and the pure encoding of the small state document in which the
// launcher remembers the highest sequence number it has accepted (the file itself is core/store's business).
//
// Everything here is a pure function and may be called from any thread: no files are read, no clock is read
// (the caller passes the time and the floor), nothing is logged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "format/content_key.h"
#include "format/trusted_key.h"

namespace vx::format {

// The largest envelope accepted (bytes as served).
inline constexpr std::size_t k_max_pointer_bytes = 65536;
// The largest decoded payload accepted.
inline constexpr std::size_t k_max_pointer_payload_bytes = 16384;
// The largest compressed manifest a pointer may name: the zstd worst-case compressed size of 32 MiB.
inline constexpr std::uint64_t k_max_manifest_object_bytes = 33554432 + 33554432 / 256;
// The largest pointer state document that is read at all; a larger one counts as absent.
inline constexpr std::uint64_t k_max_pointer_state_bytes = 1048576;
inline constexpr std::size_t k_max_channel_name_length = 32;
inline constexpr std::size_t k_max_pointer_mirrors = 8;

// Network settings the publisher asks for; the fetcher decides what they mean for its lanes.
struct NetConfig {
  std::uint32_t conns = 0;         // 0..16
  std::uint32_t streams = 0;       // 0..16
  std::uint32_t max_inflight = 0;  // 0..1024
  bool mirror_enabled = false;

  friend bool operator==(const NetConfig&, const NetConfig&) = default;
};

// The ceilings of NetConfig's members.
inline constexpr std::uint32_t k_max_net_conns = 16;
inline constexpr std::uint32_t k_max_net_streams = 16;
inline constexpr std::uint32_t k_max_net_inflight = 1024;

// A mirror URL is "https://" and printable ASCII (33 to 126), from 9 to 512 bytes in all.
inline constexpr std::size_t k_min_mirror_url_bytes = 9;
inline constexpr std::size_t k_max_mirror_url_bytes = 512;
[[nodiscard]] bool is_valid_mirror_url(std::string_view url);

// A verified payload. Every field has passed its rule when a Pointer comes out of this header.
struct Pointer {
  std::uint32_t format = 0;  // always 1
  std::string channel;       // a valid channel name
  std::uint64_t seq = 0;     // publishing sequence number of the channel
  std::uint32_t version = 0;
  std::string manifest_key;         // "m/<version>-<first 16 hex digits of manifest_b3>.json.zst"
  std::uint64_t manifest_size = 0;  // 1..k_max_manifest_object_bytes
  ContentKey manifest_b3;           // BLAKE3 of the compressed manifest object
  std::int64_t published_at = 0;    // Unix seconds
  std::int64_t expires_at = 0;      // Unix seconds, later than published_at
  NetConfig net;
  std::vector<std::string> mirrors;  // at most 8, each a printable "https://" text of 9..512 bytes

  friend bool operator==(const Pointer&, const Pointer&) = default;
};

// What a pointer must satisfy beyond its signature.
struct PointerFloor {
  std::uint64_t min_seq = 0;  // seq may equal it, never fall below it
  std::int64_t now = 0;       // Unix seconds; a pointer expires when now >= expires_at
  std::string channel;        // the payload's channel must equal it; empty accepts any channel
};

// Initialises the cryptography library (libsodium) on the first call, from whichever thread comes first; later
// calls return the first outcome. Failure: ("VX-APP-099", "The cryptography library could not be initialized.").
[[nodiscard]] Result<void> crypto_init();

// 1 to 32 characters from a-z, 0-9 and '-', the first not '-'. Such a name is safe inside a file name or a URL.
[[nodiscard]] bool is_valid_channel_name(std::string_view channel);

// "ch/<channel>.json", or ("VX-APP-099", "Invalid channel name (use 1-32 characters: a-z, 0-9 and '-').").
[[nodiscard]] Result<std::string> pointer_path(std::string_view channel);

// The manifest object path a pointer must name: "m/<version>-<first 16 hex digits of manifest_b3>.json.zst".
[[nodiscard]] std::string manifest_key(std::uint32_t version, const ContentKey& manifest_b3);

// Checks a served envelope: size, strict JSON, key id, canonical base64, Ed25519 signature over the decoded
// payload, the payload's members and rules, then the floor's channel, sequence number and expiry, in that order;
// the first failure ends the check. Failures: "VX-UPD-001" "Pointer: ..." for the envelope, the signature, the
// channel and the sequence number; "VX-UPD-004" "Pointer payload: ..." for the payload; "VX-UPD-002"
// "Pointer: it expired at <expires_at> (now <now>)."; "VX-APP-099" for exhausted memory. When several trusted
// keys share a kid, the last one counts. No base64 is decoded before the kid is found among the trusted keys.
[[nodiscard]] Result<Pointer> verify_pointer(std::span<const std::uint8_t> envelope,
                                             std::span<const TrustedKey> trusted_keys, const PointerFloor& floor);
[[nodiscard]] Result<Pointer> verify_pointer(std::string_view envelope, std::span<const TrustedKey> trusted_keys,
                                             const PointerFloor& floor);

// verify_pointer's refusal of an envelope larger than k_max_pointer_bytes: ("VX-UPD-001", "Pointer: it is too
// large."). For readers that stop at that ceiling before they hold the bytes.
[[nodiscard]] Failure pointer_too_large();

// Reads decoded payload bytes (the part of verify_pointer after the signature check, without the floor). Bytes
// beyond k_max_pointer_payload_bytes are refused as verify_pointer refuses them ("VX-UPD-001",
// "Pointer: payload is too large."); everything else fails with "VX-UPD-004" "Pointer payload: ...". Only
// verify_pointer tells whether the bytes are signed; this is for readers of already verified bytes and fuzzing.
[[nodiscard]] Result<Pointer> read_pointer_payload(std::span<const std::uint8_t> payload);

// The pointer state document: the floor of one channel and the envelope that raised it last.
struct PointerState {
  std::uint64_t min_seq = 0;  // the highest seq accepted on the channel
  std::string pointer;        // the envelope text accepted last

  friend bool operator==(const PointerState&, const PointerState&) = default;
};

// Reads a state document leniently, never failing: a document larger than k_max_pointer_state_bytes, not JSON or
// not an object reads as {0, ""}; min_seq is taken when it is a non-negative integer, else 0; pointer when it is
// a string, else "". "format" is not looked at.
[[nodiscard]] PointerState decode_pointer_state(std::span<const std::uint8_t> bytes);

// The compact JSON text {"format":1,"min_seq":<n>,"pointer":"<envelope text>"}, members in that order. Fails
// ("VX-APP-099", "The pointer state could not be encoded: ...") only when the envelope text is not UTF-8, which a
// verified envelope always is.
[[nodiscard]] Result<std::string> encode_pointer_state(const PointerState& state);

}  // namespace vx::format
