/*
 * Implements the signing key on libsodium. A seed comes from randombytes or from a key file and is
 * expanded into an Ed25519 key pair with crypto_sign_seed_keypair. Its secret parts live only in
 * the object's arrays, which the destructor and both moves wipe. save and load go through the
 * platform's secret-file helpers: the file holds the prefix and the seed in hex on one line, and
 * load accepts only that shape. Every key-file failure becomes one message naming the path. The
 * base64 helpers wrap libsodium's original, padded variant.
 */
#include "tools/publish/keys.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

#include "format/content_key.h"
#include "platform/secret_file.h"

namespace vx::publish {
namespace {

// A key file's text is this prefix, then the 64 hex digits of the 32-byte seed, then a newline;
// load refuses any other start.
constexpr std::string_view k_key_prefix = "vx-ed25519-seed:";

// sodium_init returns 0 the first time, 1 once already initialized and a negative value on
// failure, so calling it before each use costs nothing.
void ensure_sodium() {
  if (sodium_init() < 0) throw std::runtime_error("The cryptography library could not be initialized.");
}

// Gives one sentence with a single final period: a system text "Access denied." becomes `Key file
// "k": Access denied.`, not one ending in two periods.
format::Failure key_failure(const std::filesystem::path& path, std::string why) {
  if (why.ends_with('.')) why.pop_back();  // the system's texts are sentences already
  return format::make_failure("VX-APP-099", "Key file \"" + path.string() + "\": " + why + ".");
}

}  // namespace

// The public key is left in place; only the seed and the secret key are wiped.
SigningKey::~SigningKey() {
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(secret_key_.data(), secret_key_.size());
}

// Copies the arrays, then wipes the source's secrets, so only one live object holds the key; the
// source keeps its public key.
SigningKey::SigningKey(SigningKey&& other) noexcept
    : seed_(other.seed_), secret_key_(other.secret_key_), public_key_(other.public_key_) {
  sodium_memzero(other.seed_.data(), other.seed_.size());
  sodium_memzero(other.secret_key_.data(), other.secret_key_.size());
}

// Without the self-check, the wipe would erase the key that was just copied onto itself.
SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  if (this != &other) {
    seed_ = other.seed_;
    secret_key_ = other.secret_key_;
    public_key_ = other.public_key_;
    sodium_memzero(other.seed_.data(), other.seed_.size());
    sodium_memzero(other.secret_key_.data(), other.secret_key_.size());
  }
  return *this;
}

SigningKey SigningKey::generate() {
  ensure_sodium();
  std::array<std::uint8_t, 32> seed{};
  randombytes_buf(seed.data(), seed.size());
  // from_seed keeps its own copy of the seed, so this local one can be wiped at once.
  SigningKey key = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

// Only the seed is taken in; the 64-byte secret key and the public key are derived from it, so the
// same seed gives the same key pair.
SigningKey SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  SigningKey key;
  std::memcpy(key.seed_.data(), seed.data(), seed.size());
  crypto_sign_seed_keypair(key.public_key_.data(), key.secret_key_.data(), key.seed_.data());
  return key;
}

std::array<std::uint8_t, 64> SigningKey::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> signature{};
  // The length pointer is null because a detached signature always fills all 64 bytes.
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_key_.data());
  return signature;
}

format::Result<void> SigningKey::save(const std::filesystem::path& path) const {
  std::string text = std::string(k_key_prefix) + format::to_hex(seed_) + "\n";
  const platform::SecretFileResult saved =
      platform::create_secret_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // The hex text is wiped whatever the status, before any return.
  sodium_memzero(text.data(), text.size());
  switch (saved.status) {
    case platform::SecretFileResult::Status::ok:
      return {};
    case platform::SecretFileResult::Status::exists:
      return key_failure(path, "exists already; it is never overwritten");
    default:
      return key_failure(path, saved.system_text.empty() ? "could not be written" : saved.system_text);
  }
}

// The 128-byte cap is far above a valid file (16-character prefix, 64 hex digits and a line end,
// 81 bytes), so a larger file is reported as not written by keygen.
format::Result<SigningKey> SigningKey::load(const std::filesystem::path& path) {
  platform::SecretFileResult read = platform::read_secret_file(path, 128);
  switch (read.status) {
    case platform::SecretFileResult::Status::ok:
      break;
    case platform::SecretFileResult::Status::not_a_file:
      return key_failure(path, "is not a regular file");
    case platform::SecretFileResult::Status::open_to_others:
      return key_failure(path, "may be read by other users; restrict it with chmod 600");
    case platform::SecretFileResult::Status::too_large:
      return key_failure(path, "is not a key file written by keygen");
    default:
      return key_failure(path, read.system_text);
  }
  std::string_view text(reinterpret_cast<const char*>(read.bytes.data()), read.bytes.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::optional<format::ContentKey> seed;
  // Without the prefix, `seed` stays empty and the file is refused below, just as with bad hex.
  if (text.starts_with(k_key_prefix)) seed = format::parse_key_hex(text.substr(k_key_prefix.size()));
  // The raw bytes are wiped before the validity check, so they are cleared on the failure path
  // too.
  sodium_memzero(read.bytes.data(), read.bytes.size());
  if (!seed) return key_failure(path, "is not a key file written by keygen");
  SigningKey key = from_seed(seed->bytes);
  sodium_memzero(seed->bytes.data(), seed->bytes.size());
  return key;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // The encoded length counts a terminating NUL: 3 bytes give 4 characters plus NUL, and the
  // resize trims the string to the 4.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

}  // namespace vx::publish

namespace vx::publish {

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  ensure_sodium();
  // Every 4 characters decode to at most 3 bytes; for "AAAA" the buffer holds 6 bytes and `length`
  // ends at 3. No characters are ignored, so whitespace or a truncated tail makes the call fail
  // and yields nothing.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

}  // namespace vx::publish
