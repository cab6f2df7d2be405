#include "format/strict_json.h"

#include <iterator>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace vx::format {
namespace {

using nlohmann::json;

// The longest part of a repeated key that a duplicate-key message quotes.
constexpr std::size_t k_key_quote_bytes = 64;

// The library's message without its "[json.exception.parse_error.101] " identifier.
std::string describe(const nlohmann::detail::exception& error) {
  std::string_view text = error.what();
  if (text.starts_with('[')) {
    const std::size_t end = text.find("] ");
    if (end != std::string_view::npos) {
      text.remove_prefix(end + 2);
    }
  }
  return std::string(text);
}

// Builds the document from the parser's events.
class StrictJsonHandler final : public detail::StrictEventHandler {
 public:
  using StrictEventHandler::StrictEventHandler;

  bool null() override { return add(json(nullptr)); }
  bool boolean(bool value) override { return add(json(value)); }
  // The event type carries the sign: "-0" arrives here and stays a signed integer.
  bool number_integer(number_integer_t value) override { return add(json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return add(json(value)); }
  bool number_float(number_float_t value, const string_t& /*text*/) override { return add(json(value)); }
  bool string(string_t& value) override { return add(json(std::move(value))); }

  bool start_object(std::size_t /*size*/) override { return open(json::value_t::object); }
  bool start_array(std::size_t /*size*/) override { return open(json::value_t::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    auto& members = open_.back()->get_ref<json::object_t&>();
    // try_emplace leaves `name` untouched when the key is already present.
    auto [it, inserted] = members.try_emplace(std::move(name));
    if (!inserted) {
      return refuse_duplicate_key(name);
    }
    member_ = &it->second;
    return true;
  }

  json take_result() { return std::move(root_); }

 private:
  bool add(json&& value) {
    place(std::move(value));
    return true;
  }

  // Puts `value` where the document's structure says: the root, the next array item or the pending member.
  json& place(json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return root_;
    }
    json& container = *open_.back();
    if (container.is_array()) {
      auto& items = container.get_ref<json::array_t&>();
      items.push_back(std::move(value));
      return items.back();
    }
    *member_ = std::move(value);
    return *member_;
  }

  bool open(json::value_t type) {
    if (!enter()) {
      return false;
    }
    open_.push_back(&place(json(type)));
    return true;
  }

  bool close() {
    open_.pop_back();
    leave();
    return true;
  }

  json root_;
  // The open containers, outermost first. Each lives in its parent, which is not changed while it is open.
  std::vector<json*> open_;
  json* member_ = nullptr;
};

// Follows the bytes the parser reads and stops it, by ending its input early, once a string or a number grows past
// the limit. Strings are told from the rest by their quotes and escapes; outside them, a run of the characters
// that make up numbers is a number. Where the text is not JSON the lexer refuses it before either matters.
struct TokenGuard {
  std::size_t max_bytes;
  std::size_t run = 0;
  bool in_string = false;
  bool escaped = false;
  bool tripped = false;

  void take(char c) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        run = 0;
        return;
      }
      tripped = tripped || ++run > max_bytes;
    } else if (c == '"') {
      in_string = true;
      run = 0;
    } else if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
      tripped = tripped || ++run > max_bytes;
    } else {
      run = 0;
    }
  }
};

// The bytes of a source as the parser reads them, through a TokenGuard; notes where the first NUL byte was read.
class Cursor {
 public:
  Cursor(JsonSource& source, std::size_t max_token_bytes) : source_(source), guard_{max_token_bytes} {}

  // True where the source ends or the guard has tripped.
  bool at_end() {
    if (at_ == end_ && !exhausted_) {
      const std::string_view piece = source_.next();
      exhausted_ = piece.empty();
      at_ = piece.data();
      end_ = piece.data() + piece.size();
    }
    return at_ == end_ || guard_.tripped;
  }
  [[nodiscard]] const char& current() const { return *at_; }
  void advance() {
    const char c = *at_++;
    guard_.take(c);
    if (c == '\0' && !first_nul_) {
      first_nul_ = offset_;
    }
    ++offset_;
  }

  [[nodiscard]] bool tripped() const { return guard_.tripped; }
  [[nodiscard]] std::optional<std::size_t> first_nul() const { return first_nul_; }

 private:
  JsonSource& source_;
  TokenGuard guard_;
  const char* at_ = nullptr;
  const char* end_ = nullptr;
  bool exhausted_ = false;
  std::size_t offset_ = 0;
  std::optional<std::size_t> first_nul_;
};

// The parser's input iterator over a Cursor; the end is an iterator without one.
class CursorInput {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  explicit CursorInput(Cursor* cursor) : cursor_(cursor) {}

  reference operator*() const { return cursor_->current(); }
  CursorInput& operator++() {
    cursor_->advance();
    return *this;
  }
  CursorInput operator++(int) {
    CursorInput before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CursorInput& other) const {
    if (cursor_ == other.cursor_) {
      return true;
    }
    return (cursor_ != nullptr ? cursor_ : other.cursor_)->at_end();
  }

 private:
  Cursor* cursor_;
};

// All of a document as one piece.
class WholeSource final : public JsonSource {
 public:
  explicit WholeSource(std::string_view bytes) : bytes_(bytes) {}
  std::string_view next() override { return std::exchange(bytes_, {}); }

 private:
  std::string_view bytes_;
};

// Raises what a finished parse leaves: the handler's refusal, the plain one, or a NUL byte where it stopped.
void conclude(const detail::StrictEventHandler& handler, bool parsed, std::optional<std::size_t> first_nul) {
  if (handler.refusal()) {
    throw *handler.refusal();
  }
  if (!parsed) {
    throw detail::ParseFailure{handler.code(), handler.document() + " is not valid JSON"};
  }
  // The library's lexer takes a NUL byte for the end of the input, so a complete value followed by a NUL and
  // anything at all would pass. A NUL is valid nowhere in JSON text: in a parse that succeeded, the first one is
  // where the lexer stopped.
  if (first_nul) {
    throw detail::ParseFailure{handler.code(), handler.document() + " is not valid JSON (NUL byte at offset " +
                                                   std::to_string(*first_nul) + "; expected end of input)"};
  }
}

std::string with_name(std::string_view name, std::string_view detail) {
  std::string text(name);
  text += detail;
  return text;
}

}  // namespace

namespace detail {

StrictEventHandler::StrictEventHandler(std::string_view code, std::string_view document, std::size_t max_depth)
    : code_(code), document_(document), max_depth_(max_depth) {}

bool StrictEventHandler::binary(binary_t& /*value*/) { return false; }

bool StrictEventHandler::parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                                     const nlohmann::detail::exception& error) {
  return refuse(document_ + " is not valid JSON (" + describe(error) + ")");
}

bool StrictEventHandler::refuse(std::string message) {
  refusal_ = ParseFailure{code_, std::move(message)};
  return false;
}

bool StrictEventHandler::refuse_duplicate_key(std::string_view key) {
  return refuse(document_ + " has a duplicate key \"" + std::string(key.substr(0, k_key_quote_bytes)) + "\"");
}

bool StrictEventHandler::enter() {
  if (depth_ >= max_depth_) {
    return refuse(document_ + " is nested too deeply");
  }
  ++depth_;
  return true;
}

}  // namespace detail

void parse_strict_events(std::string_view bytes, detail::StrictEventHandler& handler, std::size_t max_token_bytes) {
  if (max_token_bytes < bytes.size()) {
    WholeSource source(bytes);
    parse_strict_events(source, handler, max_token_bytes);
    return;
  }
  // No token can outgrow the limit: the parser reads the bytes directly.
  const bool parsed = json::sax_parse(bytes.data(), bytes.data() + bytes.size(), &handler, json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  const std::size_t nul = bytes.find('\0');
  conclude(handler, parsed, nul == std::string_view::npos ? std::nullopt : std::optional<std::size_t>(nul));
}

void parse_strict_events(JsonSource& source, detail::StrictEventHandler& handler, std::size_t max_token_bytes) {
  Cursor cursor(source, max_token_bytes);
  const bool parsed = json::sax_parse(CursorInput(&cursor), CursorInput(nullptr), &handler, json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  // The guard ended the input early; whatever the parser and the handler made of that end is not the document's.
  if (cursor.tripped()) {
    throw detail::ParseFailure{handler.code(), handler.document() + " has a string or number longer than " +
                                                   std::to_string(max_token_bytes) + " bytes"};
  }
  conclude(handler, parsed, cursor.first_nul());
}

void ReadContext::fail(std::string_view detail) const {
  std::string message = document;
  message += ": ";
  message += detail;
  message += '.';
  throw detail::ParseFailure{code, std::move(message)};
}

nlohmann::json parse_strict_json(std::string_view bytes, std::string_view code, std::string_view document,
                                 std::size_t max_depth) {
  StrictJsonHandler handler(code, document, max_depth);
  parse_strict_events(bytes, handler);
  return handler.take_result();
}

nlohmann::json parse_strict_json(std::span<const std::uint8_t> bytes, std::string_view code, std::string_view document,
                                 std::size_t max_depth) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return parse_strict_json(text, code, document, max_depth);
}

const nlohmann::json& require_member(const ReadContext& ctx, const nlohmann::json& object, std::string_view field,
                                     std::string_view prefix) {
  if (object.is_object()) {
    const auto it = object.find(field);
    if (it != object.end()) {
      return *it;
    }
  }
  fail_missing(ctx, field, prefix);
}

void fail_missing(const ReadContext& ctx, std::string_view field, std::string_view prefix) {
  std::string name;
  if (!prefix.empty()) {
    name += prefix;
    name += '.';
  }
  name += field;
  ctx.fail(with_name(name, " is missing"));
}

const nlohmann::json& get_object(const ReadContext& ctx, const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) {
    ctx.fail(with_name(name, " must be an object"));
  }
  return value;
}

std::string get_string(const ReadContext& ctx, const nlohmann::json& value, std::string_view name) {
  if (!value.is_string()) {
    ctx.fail(with_name(name, " must be a string"));
  }
  return value.get_ref<const std::string&>();
}

std::uint32_t get_u32(const ReadContext& ctx, const nlohmann::json& value, std::string_view name) {
  const std::uint64_t number = get_u64(ctx, value, name);
  if (number > std::numeric_limits<std::uint32_t>::max()) {
    ctx.fail(with_name(name, " is out of range"));
  }
  return static_cast<std::uint32_t>(number);
}

std::uint64_t get_u64(const ReadContext& ctx, const nlohmann::json& value, std::string_view name) {
  if (!value.is_number_unsigned()) {
    ctx.fail(with_name(name, " must be a non-negative integer"));
  }
  return value.get<std::uint64_t>();
}

std::int64_t get_i64(const ReadContext& ctx, const nlohmann::json& value, std::string_view name) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      ctx.fail(with_name(name, " is out of range"));
    }
    return static_cast<std::int64_t>(number);
  }
  if (!value.is_number_integer()) {
    ctx.fail(with_name(name, " must be an integer"));
  }
  return value.get<std::int64_t>();
}

bool get_bool(const ReadContext& ctx, const nlohmann::json& value, std::string_view name) {
  if (!value.is_boolean()) {
    ctx.fail(with_name(name, " must be true or false"));
  }
  return value.get<bool>();
}

const nlohmann::json::array_t& get_array(const ReadContext& ctx, const nlohmann::json& value, std::string_view name,
                                         std::size_t max_items) {
  check_array(ctx, value, value.is_array() ? value.size() : 0, name, max_items);
  return value.get_ref<const nlohmann::json::array_t&>();
}

void check_array(const ReadContext& ctx, const nlohmann::json& value, std::size_t count, std::string_view name,
                 std::size_t max_items) {
  if (!value.is_array()) {
    ctx.fail(with_name(name, " must be an array"));
  }
  if (count > max_items) {
    ctx.fail(with_name(name, " has too many items (" + std::to_string(count) + ")"));
  }
}

U32Range get_range(const ReadContext& ctx, const nlohmann::json& value, std::string_view name) {
  return get_range(ctx, value, value.is_array() ? value.size() : 0, name);
}

U32Range get_range(const ReadContext& ctx, const nlohmann::json& value, std::size_t count, std::string_view name) {
  check_array(ctx, value, count, name, 2);
  const auto& items = value.get_ref<const nlohmann::json::array_t&>();
  if (count < 2) {
    ctx.fail(with_name(name, " must have 2 items"));
  }
  const U32Range range{get_u32(ctx, items[0], with_name(name, "[0]")), get_u32(ctx, items[1], with_name(name, "[1]"))};
  if (range.end < range.first) {
    ctx.fail(with_name(name, " ends before it begins"));
  }
  return range;
}

std::array<std::uint8_t, 32> get_hex32(const ReadContext& ctx, const nlohmann::json& value, std::string_view name) {
  if (!value.is_string()) {
    ctx.fail(with_name(name, " must be a string"));
  }
  const std::optional<ContentKey> bytes = parse_key_hex(value.get_ref<const std::string&>());
  if (!bytes) {
    ctx.fail(with_name(name, " must be 64 lowercase hex digits"));
  }
  return bytes->bytes;
}

ContentKey get_b3_key(const ReadContext& ctx, const nlohmann::json& value, std::string_view name) {
  if (!value.is_string()) {
    ctx.fail(with_name(name, " must be a string"));
  }
  const std::optional<ContentKey> key = parse_b3_key(value.get_ref<const std::string&>());
  if (!key) {
    ctx.fail(with_name(name, " must be \"b3:\" followed by 64 lowercase hex digits"));
  }
  return *key;
}

}  // namespace vx::format
