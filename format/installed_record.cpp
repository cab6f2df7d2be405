#include "format/installed_record.h"

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "format/install_paths.h"
#include "format/strict_json.h"

namespace vx::format {
namespace {

using nlohmann::json;

constexpr const char* k_code = "VX-UPD-004";
constexpr std::string_view k_not_object = "not a JSON object";
constexpr std::string_view k_unknown_format = "unknown format";
constexpr std::string_view k_bad_hash = "bad manifest hash";
constexpr std::string_view k_bad_path = "bad file path";
constexpr std::string_view k_mistyped = "missing or mistyped field";

[[noreturn]] void fail(std::string_view reason) {
  throw detail::ParseFailure{k_code, "installed.json: " + std::string(reason)};
}

// The members the reader looks at; every other member is skipped.
enum class Slot : std::uint8_t {
  none,
  format,
  version,
  pointer_seq,
  channel,
  installed_at,
  manifest,
  files,
  b3,
  key,
  size,
  p,
  s,
  t,
};

// What the parser is inside of, outside skipped values.
enum class Frame : std::uint8_t { top, manifest, files, entry };

Slot top_slot(std::string_view name) {
  static constexpr std::pair<std::string_view, Slot> k_names[] = {
      {"format", Slot::format},   {"version", Slot::version},           {"pointer_seq", Slot::pointer_seq},
      {"channel", Slot::channel}, {"installed_at", Slot::installed_at}, {"manifest", Slot::manifest},
      {"files", Slot::files},
  };
  for (const auto& [text, slot] : k_names) {
    if (name == text) {
      return slot;
    }
  }
  return Slot::none;
}

Slot manifest_slot(std::string_view name) {
  return name == "b3" ? Slot::b3 : name == "key" ? Slot::key : name == "size" ? Slot::size : Slot::none;
}

Slot entry_slot(std::string_view name) {
  return name == "p" ? Slot::p : name == "s" ? Slot::s : name == "t" ? Slot::t : Slot::none;
}

// A member as read. A container where a scalar is expected is kept as an empty container of its kind, which every
// check below refuses as mistyped.
using Member = std::optional<json>;

// A number as the strict accessors read it, or nothing when they refuse it (negative, fractional, with an
// exponent, too large, not a number, missing).
template <class T>
std::optional<T> strict_number(const Member& member,
                               T (*read)(const ReadContext&, const nlohmann::json&, std::string_view)) {
  if (!member) {
    return std::nullopt;
  }
  static const ReadContext context{k_code, "installed.json"};
  try {
    return read(context, *member, "");
  } catch (const detail::ParseFailure&) {
    return std::nullopt;
  }
}

template <class T>
T require_number(const Member& member, T (*read)(const ReadContext&, const nlohmann::json&, std::string_view)) {
  const std::optional<T> value = strict_number(member, read);
  if (!value) {
    fail(k_mistyped);
  }
  return *value;
}

std::string require_string(Member& member) {
  if (!member || !member->is_string()) {
    fail(k_mistyped);
  }
  return std::move(member->get_ref<std::string&>());
}

// A files entry: the file, or the reason it fails with. Runs while the parse goes on, so it reports rather than
// raises.
struct EntryOutcome {
  std::optional<std::string_view> reason;
  InstalledFile file;
};

EntryOutcome check_entry(Member& p, const Member& s, const Member& t) {
  EntryOutcome outcome;
  if (!p || !p->is_string()) {
    outcome.reason = k_mistyped;
    return outcome;
  }
  outcome.file.path = std::move(p->get_ref<std::string&>());
  if (!check_relative_path(outcome.file.path).ok()) {
    outcome.reason = k_bad_path;
    return outcome;
  }
  const std::optional<std::uint64_t> size = strict_number(s, get_u64);
  const std::optional<std::uint64_t> last_write = strict_number(t, get_u64);
  if (!size || !last_write) {
    outcome.reason = k_mistyped;
    return outcome;
  }
  outcome.file.size = *size;
  outcome.file.last_write = *last_write;
  return outcome;
}

// Collects the record's members from the parser's events without building the document: ignored members,
// however large or deep, are skipped with a counter, and each "files" entry is judged as soon as it closes, so
// that only valid entries are kept. The checks that depend on member order run afterwards (RecordHandler::take).
class RecordHandler {
 public:
  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool value) { return scalar(json(value)); }
  bool number_integer(json::number_integer_t value) { return scalar(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return scalar(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t& /*text*/) { return scalar(json(value)); }
  bool string(json::string_t& value) { return scalar(json(std::move(value))); }
  bool binary(json::binary_t& /*value*/) { return false; }

  bool start_object(std::size_t /*size*/) { return open(json::object()); }
  bool start_array(std::size_t /*size*/) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& name) {
    if (skipped_ == 0) {
      slot_ = frames_.back() == Frame::top        ? top_slot(name)
              : frames_.back() == Frame::manifest ? manifest_slot(name)
                                                  : entry_slot(name);
    }
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*error*/) {
    return false;
  }

  // The record, or the first failure in member order. `parsed`: the parser accepted the whole input.
  InstalledRecord take(bool parsed) {
    if (!parsed || !is_object_) {
      fail(k_not_object);
    }
    if (!format_ || !format_->is_number()) {
      fail(k_mistyped);
    }
    if (!format_->is_number_unsigned() || format_->get<std::uint64_t>() != k_installed_record_format) {
      fail(k_unknown_format);
    }
    InstalledRecord record;
    record.version = require_number(version_, get_u32);
    record.pointer_seq = require_number(pointer_seq_, get_u64);
    record.channel = require_string(channel_);
    record.installed_at = require_string(installed_at_);
    if (!manifest_ || !manifest_->is_object()) {
      fail(k_mistyped);
    }
    const std::optional<ContentKey> key = parse_key_hex(require_string(b3_));
    if (!key) {
      fail(k_bad_hash);
    }
    record.manifest_b3 = *key;
    record.manifest_key = require_string(manifest_key_);
    record.manifest_size = require_number(manifest_size_, get_u64);
    if (files_) {
      if (!files_->is_array()) {
        fail(k_mistyped);
      }
      if (files_reason_) {
        fail(*files_reason_);
      }
      record.files = std::move(file_list_);
    }
    return record;
  }

 private:
  // Stores a value in the slot its key chose. A new value for "manifest" or "files" replaces everything read
  // for an earlier one, as a repeated key does in an ordinary JSON document.
  void assign(json value) {
    Member* target = nullptr;
    switch (slot_) {
      case Slot::format:
        target = &format_;
        break;
      case Slot::version:
        target = &version_;
        break;
      case Slot::pointer_seq:
        target = &pointer_seq_;
        break;
      case Slot::channel:
        target = &channel_;
        break;
      case Slot::installed_at:
        target = &installed_at_;
        break;
      case Slot::manifest:
        target = &manifest_;
        b3_.reset();
        manifest_key_.reset();
        manifest_size_.reset();
        break;
      case Slot::files:
        target = &files_;
        file_list_.clear();
        files_reason_.reset();
        break;
      case Slot::b3:
        target = &b3_;
        break;
      case Slot::key:
        target = &manifest_key_;
        break;
      case Slot::size:
        target = &manifest_size_;
        break;
      case Slot::p:
        target = &entry_p_;
        break;
      case Slot::s:
        target = &entry_s_;
        break;
      case Slot::t:
        target = &entry_t_;
        break;
      case Slot::none:
        return;
    }
    *target = std::move(value);
  }

  // A files entry that is not an object, or the first bad entry, decides the list's reason; later entries are
  // only parsed.
  void refuse_entry(std::string_view reason) {
    if (!files_reason_) {
      files_reason_ = reason;
      file_list_.clear();
      file_list_.shrink_to_fit();
    }
  }

  bool scalar(json value) {
    if (skipped_ > 0) {
      return true;
    }
    if (frames_.empty()) {
      root_seen_ = true;
    } else if (frames_.back() == Frame::files) {
      refuse_entry(k_mistyped);
    } else {
      assign(std::move(value));
    }
    return true;
  }

  bool open(json kind) {
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    const bool is_object = kind.is_object();
    if (frames_.empty()) {
      if (root_seen_ || !is_object) {
        root_seen_ = true;
        ++skipped_;
        return true;
      }
      root_seen_ = true;
      is_object_ = true;
      frames_.push_back(Frame::top);
      return true;
    }
    switch (frames_.back()) {
      case Frame::top:
        assign(kind);
        if (slot_ == Slot::manifest && is_object) {
          frames_.push_back(Frame::manifest);
          return true;
        }
        if (slot_ == Slot::files && !is_object) {
          frames_.push_back(Frame::files);
          return true;
        }
        break;
      case Frame::files:
        if (is_object && !files_reason_) {
          entry_p_.reset();
          entry_s_.reset();
          entry_t_.reset();
          frames_.push_back(Frame::entry);
          return true;
        }
        refuse_entry(k_mistyped);
        break;
      case Frame::manifest:
      case Frame::entry:
        assign(kind);
        break;
    }
    ++skipped_;
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    const Frame closed = frames_.back();
    frames_.pop_back();
    if (closed == Frame::entry) {
      EntryOutcome outcome = check_entry(entry_p_, entry_s_, entry_t_);
      if (outcome.reason) {
        refuse_entry(*outcome.reason);
      } else {
        file_list_.push_back(std::move(outcome.file));
      }
    }
    // Back in the enclosing object, the next member announces its own key.
    slot_ = Slot::none;
    return true;
  }

  // At most top, manifest or files, entry: the frames below a skipped value are counted, not stacked.
  std::vector<Frame> frames_;
  std::size_t skipped_ = 0;
  Slot slot_ = Slot::none;
  bool root_seen_ = false;
  bool is_object_ = false;

  Member format_, version_, pointer_seq_, channel_, installed_at_, manifest_, files_;
  Member b3_, manifest_key_, manifest_size_;
  Member entry_p_, entry_s_, entry_t_;
  std::vector<InstalledFile> file_list_;
  std::optional<std::string_view> files_reason_;
};

void append_string(std::string& out, const std::string& text) {
  out += json(text).dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

void append_number(std::string& out, std::uint64_t value) { out += std::to_string(value); }

// Days since 1970-01-01 to the proleptic Gregorian (year, month, day).
struct CivilDate {
  std::uint64_t year;
  unsigned month;
  unsigned day;
};

CivilDate civil_from_days(std::uint64_t days) {
  // Shift the epoch to 0000-03-01 so that leap days fall at the end of each 400-year era.
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t day_of_era = z - era * 146097;
  const std::uint64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::uint64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::uint64_t month_index = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * month_index + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(month_index < 10 ? month_index + 3 : month_index - 9);
  const std::uint64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

Result<InstalledRecord> parse_installed_record(std::span<const std::uint8_t> bytes) {
  return parse_installed_record(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<InstalledRecord> parse_installed_record(std::string_view bytes) {
  return read_document([&] {
    // The parser takes a NUL byte for the end of the input; no NUL is valid anywhere in JSON text.
    if (bytes.find('\0') != std::string_view::npos) {
      fail(k_not_object);
    }
    RecordHandler handler;
    const bool parsed = json::sax_parse(bytes.data(), bytes.data() + bytes.size(), &handler, json::input_format_t::json,
                                        /*strict=*/true, /*ignore_comments=*/false);
    return handler.take(parsed);
  });
}

std::string serialize_installed_record(const InstalledRecord& record) {
  std::string out = "{\"channel\":";
  append_string(out, record.channel);
  out += ",\"files\":[";
  bool first = true;
  for (const InstalledFile& file : record.files) {
    out += first ? "{\"p\":" : ",{\"p\":";
    first = false;
    append_string(out, file.path);
    out += ",\"s\":";
    append_number(out, file.size);
    out += ",\"t\":";
    append_number(out, file.last_write);
    out += '}';
  }
  out += "],\"format\":";
  append_number(out, record.format);
  out += ",\"installed_at\":";
  append_string(out, record.installed_at);
  out += ",\"manifest\":{\"b3\":\"";
  out += to_hex(record.manifest_b3);
  out += "\",\"key\":";
  append_string(out, record.manifest_key);
  out += ",\"size\":";
  append_number(out, record.manifest_size);
  out += "},\"pointer_seq\":";
  append_number(out, record.pointer_seq);
  out += ",\"version\":";
  append_number(out, record.version);
  out += '}';
  return out;
}

std::string format_utc(std::uint64_t ms) {
  constexpr std::uint64_t k_ms_per_day = 86400000;
  const CivilDate date = civil_from_days(ms / k_ms_per_day);
  const std::uint64_t second_of_day = (ms % k_ms_per_day) / 1000;
  std::array<char, 48> text{};
  const int length = std::snprintf(
      text.data(), text.size(), "%04llu-%02u-%02uT%02u:%02u:%02uZ", static_cast<unsigned long long>(date.year),
      date.month, date.day, static_cast<unsigned>(second_of_day / 3600), static_cast<unsigned>(second_of_day / 60 % 60),
      static_cast<unsigned>(second_of_day % 60));
  return std::string(text.data(), static_cast<std::size_t>(length));
}

}  // namespace vx::format
