#include "format/strict_json.h"

#include <limits>
#include <optional>
#include <vector>

namespace vx::format {
namespace {

using nlohmann::json;

// The longest part of a repeated key that a duplicate-key message quotes.
constexpr std::size_t k_key_quote_bytes = 64;

// Builds the document from the parser's events, refusing duplicate keys and nesting beyond the limit. A refusal
// is recorded and reported to the parser by returning false, which stops the parse at once.
class StrictJsonHandler {
 public:
  StrictJsonHandler(std::string_view code, std::string_view document, std::size_t max_depth)
      : code_(code), document_(document), max_depth_(max_depth) {}

  bool null() { return add(json(nullptr)); }
  bool boolean(bool value) { return add(json(value)); }
  // The event type carries the sign: "-0" arrives here and stays a signed integer.
  bool number_integer(json::number_integer_t value) { return add(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return add(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t& /*text*/) { return add(json(value)); }
  bool string(json::string_t& value) { return add(json(std::move(value))); }
  // Only the binary formats produce this event; JSON text never does.
  bool binary(json::binary_t& /*value*/) { return false; }

  bool start_object(std::size_t /*size*/) { return open(json::value_t::object); }
  bool start_array(std::size_t /*size*/) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& name) {
    auto& members = open_.back()->get_ref<json::object_t&>();
    // try_emplace leaves `name` untouched when the key is already present.
    auto [it, inserted] = members.try_emplace(std::move(name));
    if (!inserted) {
      return refuse(document_ + " has a duplicate key \"" + name.substr(0, k_key_quote_bytes) + "\"");
    }
    member_ = &it->second;
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& error) {
    return refuse(document_ + " is not valid JSON (" + describe(error) + ")");
  }

  // The parsed value; raises the recorded refusal, or the plain one when the parse stopped without a reason.
  json take_result(bool parsed) {
    if (failure_) {
      throw *std::move(failure_);
    }
    if (!parsed) {
      throw detail::ParseFailure{code_, document_ + " is not valid JSON"};
    }
    return std::move(root_);
  }

 private:
  // The library's message without its "[json.exception.parse_error.101] " identifier.
  static std::string describe(const nlohmann::detail::exception& error) {
    std::string_view text = error.what();
    if (text.starts_with('[')) {
      const std::size_t end = text.find("] ");
      if (end != std::string_view::npos) {
        text.remove_prefix(end + 2);
      }
    }
    return std::string(text);
  }

  bool refuse(std::string message) {
    failure_ = detail::ParseFailure{code_, std::move(message)};
    return false;
  }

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

  // The depth is checked before anything is built, so a deeply nested input costs nothing beyond the limit.
  bool open(json::value_t type) {
    if (open_.size() >= max_depth_) {
      return refuse(document_ + " is nested too deeply");
    }
    open_.push_back(&place(json(type)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  std::string code_;
  std::string document_;
  std::size_t max_depth_;
  json root_;
  // The open containers, outermost first. Each lives in its parent, which is not changed while it is open.
  std::vector<json*> open_;
  json* member_ = nullptr;
  std::optional<detail::ParseFailure> failure_;
};

std::string with_name(std::string_view name, std::string_view detail) {
  std::string text(name);
  text += detail;
  return text;
}

}  // namespace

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
  const bool parsed = json::sax_parse(bytes.data(), bytes.data() + bytes.size(), &handler,
                                      json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
  json value = handler.take_result(parsed);
  // The library's lexer takes a NUL byte for the end of the input, so a complete value followed by a NUL and
  // anything at all would pass. A NUL is valid nowhere in JSON text: in a parse that succeeded, the first one is
  // where the lexer stopped.
  const std::size_t nul = bytes.find('\0');
  if (nul != std::string_view::npos) {
    throw detail::ParseFailure{std::string(code), std::string(document) + " is not valid JSON (NUL byte at offset " +
                                                      std::to_string(nul) + "; expected end of input)"};
  }
  return value;
}

nlohmann::json parse_strict_json(std::span<const std::uint8_t> bytes, std::string_view code,
                                 std::string_view document, std::size_t max_depth) {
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
  if (!value.is_array()) {
    ctx.fail(with_name(name, " must be an array"));
  }
  const auto& items = value.get_ref<const nlohmann::json::array_t&>();
  if (items.size() > max_items) {
    ctx.fail(with_name(name, " has too many items (" + std::to_string(items.size()) + ")"));
  }
  return items;
}

U32Range get_range(const ReadContext& ctx, const nlohmann::json& value, std::string_view name) {
  const auto& items = get_array(ctx, value, name, 2);
  if (items.size() < 2) {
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
