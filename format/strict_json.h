// Strict JSON reading for the signed release documents, the typed field accessors their readers use, and
// read_document, the boundary at which a reader's ParseFailure becomes a Failure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "format/content_key.h"

namespace vx::format {

namespace detail {

// Raised by a document reader from deep inside its accessors; caught only by read_document. A plain record on
// purpose: no reader code may catch it by a std::exception handler on the way out.
struct ParseFailure {
  std::string code;
  std::string message;
};

}  // namespace detail

// What every accessor needs to word a failure: the document's error code and its display name ("Manifest").
struct ReadContext {
  std::string code;
  std::string document;

  // Raises ParseFailure{code, "<document>: <detail>."}.
  [[noreturn]] void fail(std::string_view detail) const;
};

namespace detail {

// The part that every handler of a strict parse shares: the nesting limit and the refusals the parse itself makes.
// A refusal is recorded and reported to the parser by returning false, which stops the parse at once; then
// parse_strict_events raises it. A handler is used for one parse, by one thread.
class StrictEventHandler : public nlohmann::json_sax<nlohmann::json> {
 public:
  StrictEventHandler(std::string_view code, std::string_view document, std::size_t max_depth);

  // Only the binary formats produce this event; JSON text never does.
  bool binary(binary_t& value) final;
  // Records "<document> is not valid JSON (<the library's description>)".
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& error) final;

  [[nodiscard]] const std::optional<ParseFailure>& refusal() const { return refusal_; }
  [[nodiscard]] const std::string& code() const { return code_; }
  [[nodiscard]] const std::string& document() const { return document_; }

 protected:
  // Records `message` with the document's code; returns false.
  bool refuse(std::string message);
  // Records "<document> has a duplicate key \"<first 64 bytes of the key>\""; returns false.
  bool refuse_duplicate_key(std::string_view key);
  // Counts a container about to be opened; refuses with "<document> is nested too deeply" (and counts nothing)
  // when max_depth containers are open already. The depth is checked before anything is built, so a deeply
  // nested input costs nothing beyond the limit.
  bool enter();
  // Counts a container closed.
  void leave() { --depth_; }

 private:
  std::string code_;
  std::string document_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::optional<ParseFailure> refusal_;
};

}  // namespace detail

// A document read piece by piece, as the parser asks for it.
class JsonSource {
 public:
  virtual ~JsonSource() = default;
  // The next bytes of the document, valid until the following call; empty at its end, and from then on.
  virtual std::string_view next() = 0;
};

// No limit on the length of a string or number.
inline constexpr std::size_t k_unlimited_token_bytes = SIZE_MAX;

// Runs the JSON library's strict event parse of `bytes` (the whole document) into `handler`, with the rules of
// parse_strict_json below, and raises ParseFailure with the handler's code:
//   "<document> has a string or number longer than <max_token_bytes> bytes" as soon as a string (counted
//     between its quotes, as written) or a number grows longer than max_token_bytes; the parser is stopped there,
//     so neither it nor the handler ever holds more of such a token;
//   else the refusal the handler recorded, or "<document> is not valid JSON" when the parse stopped without one;
//   else the NUL refusal of parse_strict_json.
void parse_strict_events(std::string_view bytes, detail::StrictEventHandler& handler,
                         std::size_t max_token_bytes = k_unlimited_token_bytes);
// The same with the document taken from `source`; nothing is asked for past the point where the parser stops.
void parse_strict_events(JsonSource& source, detail::StrictEventHandler& handler,
                         std::size_t max_token_bytes = k_unlimited_token_bytes);

// Parses `bytes` (the whole document) as exactly one JSON value followed by nothing but white space. A leading
// UTF-8 byte-order mark is skipped; comments are refused; strings must be well-formed UTF-8. At most
// `max_depth` objects and arrays may be open at once. Raises ParseFailure with `code` and one of:
//   "<document> is nested too deeply"
//   "<document> has a duplicate key \"<first 64 bytes of the key>\""
//   "<document> is not valid JSON (<the JSON library's description of the error>)"
//   "<document> is not valid JSON"
// A non-negative integer literal becomes an unsigned integer, one with a minus sign (also "-0") a signed
// integer, and a literal with a fraction or an exponent a floating-point number.
nlohmann::json parse_strict_json(std::string_view bytes, std::string_view code, std::string_view document,
                                 std::size_t max_depth);
nlohmann::json parse_strict_json(std::span<const std::uint8_t> bytes, std::string_view code, std::string_view document,
                                 std::size_t max_depth);

// Typed accessors. `name` is the field's full display name as the failure shows it ("manifest.key",
// "mirrors[]"); every failure goes through ctx.fail with the detail given below.

// The member `field` of `object`; "<prefix>.<field> is missing", or "<field> is missing" when prefix is empty.
// A value that is not an object has no members.
const nlohmann::json& require_member(const ReadContext& ctx, const nlohmann::json& object, std::string_view field,
                                     std::string_view prefix);

// require_member's refusal: "<prefix>.<field> is missing", or "<field> is missing" when prefix is empty.
[[noreturn]] void fail_missing(const ReadContext& ctx, std::string_view field, std::string_view prefix);

// "<name> must be an object".
const nlohmann::json& get_object(const ReadContext& ctx, const nlohmann::json& value, std::string_view name);

// "<name> must be a string".
std::string get_string(const ReadContext& ctx, const nlohmann::json& value, std::string_view name);

// An unsigned integer not above 4294967295: "<name> is out of range" for a larger one, "<name> must be a
// non-negative integer" for anything else (negative, "-0", fractional, other types).
std::uint32_t get_u32(const ReadContext& ctx, const nlohmann::json& value, std::string_view name);

// Any unsigned integer: "<name> must be a non-negative integer".
std::uint64_t get_u64(const ReadContext& ctx, const nlohmann::json& value, std::string_view name);

// A signed integer, or an unsigned one not above 9223372036854775807: "<name> is out of range" for a larger
// unsigned integer, "<name> must be an integer" for anything else.
std::int64_t get_i64(const ReadContext& ctx, const nlohmann::json& value, std::string_view name);

// "<name> must be true or false".
bool get_bool(const ReadContext& ctx, const nlohmann::json& value, std::string_view name);

// An array of at most max_items items: "<name> must be an array", "<name> has too many items (<count>)".
const nlohmann::json::array_t& get_array(const ReadContext& ctx, const nlohmann::json& value, std::string_view name,
                                         std::size_t max_items);

// get_array's checks for an array of which a reader holds only its first items, `value` (any other value is not
// an array), where the document gave it `count` items.
void check_array(const ReadContext& ctx, const nlohmann::json& value, std::size_t count, std::string_view name,
                 std::size_t max_items);

// The half-open range [first, end) of a two-item array.
struct U32Range {
  std::uint32_t first = 0;
  std::uint32_t end = 0;

  friend bool operator==(const U32Range&, const U32Range&) = default;
};

// [first, end] with both items read by get_u32 as "<name>[0]" and "<name>[1]" and end >= first (an empty range
// is accepted): "<name> must be an array", "<name> has too many items (<count>)" for three or more,
// "<name> must have 2 items" for fewer than two, "<name> ends before it begins".
U32Range get_range(const ReadContext& ctx, const nlohmann::json& value, std::string_view name);
// The same for an array of which only its first items are held (check_array); `count` is its number of items.
U32Range get_range(const ReadContext& ctx, const nlohmann::json& value, std::size_t count, std::string_view name);

// Exactly 64 digits from 0-9a-f, decoded: "<name> must be a string", "<name> must be 64 lowercase hex digits".
std::array<std::uint8_t, 32> get_hex32(const ReadContext& ctx, const nlohmann::json& value, std::string_view name);

// "b3:" and exactly 64 digits from 0-9a-f, decoded: "<name> must be a string",
// "<name> must be \"b3:\" followed by 64 lowercase hex digits".
ContentKey get_b3_key(const ReadContext& ctx, const nlohmann::json& value, std::string_view name);

namespace detail {

template <class T>
struct ResultOf {
  using type = Result<T>;
};
template <class T>
struct ResultOf<Result<T>> {
  using type = Result<T>;
};

}  // namespace detail

// Runs a document reader's body and converts what escapes it: a ParseFailure keeps its code and message,
// exhausted memory becomes ("VX-APP-099", "Out of memory while reading data."), any other exception
// ("VX-APP-099", "Unexpected error while reading data: <what()>" or, without a description, "...data."). The
// body may return a T or a Result<T>; either way the outcome is a Result<T>. Logs nothing.
template <class Body>
auto read_document(Body&& body) -> typename detail::ResultOf<std::invoke_result_t<Body&>>::type {
  using Out = typename detail::ResultOf<std::invoke_result_t<Body&>>::type;
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
      body();
      return Out();
    } else {
      return Out(body());
    }
  } catch (const detail::ParseFailure& failure) {
    return Out(make_failure(failure.code, failure.message));
  } catch (const std::bad_alloc&) {
    return Out(make_failure("VX-APP-099", "Out of memory while reading data."));
  } catch (const std::exception& error) {
    return Out(make_failure("VX-APP-099", std::string("Unexpected error while reading data: ") + error.what()));
  } catch (...) {
    return Out(make_failure("VX-APP-099", "Unexpected error while reading data."));
  }
}

}  // namespace vx::format
