// Intake of the fetched manifest object and the strict reading of its decoded document, straight from the parser's
// events into the record.
//
// The refusals follow a fixed reading order (format, version, prev, chunker, layout, groups, blobs, files, stages;
// within an item its members in their listed order) whatever order the document gives them in. A refusal of the
// parse itself (syntax, a repeated key, nesting, an overlong token) comes before every other, wherever it is in the
// document; the other refusals are kept, the first of each member, and the earliest member's is raised once the
// document has been parsed. A list's item count is judged before its items, so a list goes on counting after a
// refused item. Only the members the reader knows are kept; every other value is passed over as it arrives.
#include <charconv>
#include <memory>
#include <new>
#include <optional>
#include <unordered_set>
#include <utility>

#include "format/keyed_hash.h"
#include "format/manifest.h"
#include "format/zstd_frame.h"

namespace vx::format {
namespace {

using nlohmann::json;

constexpr const char* k_code = "VX-UPD-004";
constexpr const char* k_document = "Manifest";
constexpr std::size_t k_max_groups = 3;
constexpr std::size_t k_blob_items = 3;
constexpr std::size_t k_extent_items = 3;
constexpr std::size_t k_range_items = 2;
// The longest string or number the parser may build (1 MiB): a path, a key or a name is far shorter.
constexpr std::size_t k_max_token_bytes = 1048576;
// The names of unknown members held at once to find repeated keys (16 MiB), each counted as its bytes and the
// upkeep of its slot in a hash set.
constexpr std::size_t k_max_unknown_key_bytes = 16777216;
constexpr std::size_t k_key_upkeep_bytes = 96;

// The members of each object the reader knows, in the order it reads them.
enum RootMember : std::uint8_t {
  r_format,
  r_version,
  r_prev,
  r_chunker,
  r_layout,
  r_groups,
  r_blobs,
  r_files,
  r_stages
};
constexpr std::string_view k_root_members[] = {"format", "version", "prev",  "chunker", "layout",
                                               "groups", "blobs",   "files", "stages"};
constexpr std::size_t k_root_member_count = std::size(k_root_members);
constexpr std::string_view k_chunker_members[] = {"alg", "min", "avg", "max"};
constexpr std::string_view k_layout_members[] = {"order",    "stage_alg", "stage_target", "snap",
                                                 "band_pct", "seq_count", "seq_b3"};
enum GroupMember : std::uint8_t { g_id, g_file_range };
constexpr std::string_view k_group_members[] = {"id", "file_range"};
enum FileMember : std::uint8_t { f_p, f_s, f_h, f_f, f_x };
constexpr std::string_view k_file_members[] = {"p", "s", "h", "f", "x"};
enum StageMember : std::uint8_t { s_n, s_name, s_seq_range, s_z, s_raw, s_file_range };
constexpr std::string_view k_stage_members[] = {"n", "name", "seq_range", "z", "raw", "file_range"};
constexpr std::size_t k_max_record_members = 7;

// The objects read member by member: the two header objects and the items of three lists.
enum class Record : std::uint8_t { chunker, layout, group, file, stage };
// The lists read item by item.
enum class List : std::uint8_t { groups, blobs, files, stages, extents };
// The short arrays read whole: their first items are held and the rest counted.
enum class Tuple : std::uint8_t { blob, extent, range };

std::span<const std::string_view> members_of(Record record) {
  switch (record) {
    case Record::chunker:
      return k_chunker_members;
    case Record::layout:
      return k_layout_members;
    case Record::group:
      return k_group_members;
    case Record::file:
      return k_file_members;
    case Record::stage:
      return k_stage_members;
  }
  return {};
}

// The index of `name` among `members`, or -1.
int member_index(std::span<const std::string_view> members, std::string_view name) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i] == name) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::size_t max_items(List list) {
  switch (list) {
    case List::groups:
      return k_max_groups;
    case List::blobs:
      return k_max_manifest_blobs;
    case List::files:
      return k_max_manifest_files;
    case List::stages:
      return k_max_manifest_stages;
    case List::extents:
      return k_max_manifest_extents;
  }
  return 0;
}

std::size_t held_items(Tuple tuple) { return tuple == Tuple::range ? k_range_items : k_blob_items; }

// Writes "<base>[<index>]" into `out`, reusing its capacity: the reader names every item it reads, and a million
// blobs must not cost a million allocations.
std::string_view indexed(std::string& out, std::string_view base, std::size_t index) {
  out.assign(base);
  out += '[';
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), index).ptr;
  out.append(digits, end);
  out += ']';
  return out;
}

// Writes "<base><suffix>" into `out`, reusing its capacity.
std::string_view joined(std::string& out, std::string_view base, std::string_view suffix) {
  out.assign(base);
  out += suffix;
  return out;
}

// Names of unknown members, hashed under the reader's secret so that no document can crowd one bucket.
struct NameHash {
  const HashSecret* secret;
  std::size_t operator()(const std::string& name) const { return static_cast<std::size_t>(keyed_hash(*secret, name)); }
};
using NameSet = std::unordered_set<std::string, NameHash>;

// An open object or array and what the reader does with its content.
struct Frame {
  enum class Kind : std::uint8_t {
    skip,    // passed over: an unknown member's value, the content of a value of the wrong type, a refused list's rest
    root,    // the document object
    record,  // `record`
    list,    // `list`
    tuple,   // `tuple`
  };
  Kind kind = Kind::skip;
  Record record = Record::chunker;
  List list = List::groups;
  Tuple tuple = Tuple::blob;
  int member = -1;                 // objects: the known member the last key named, -1 for an unknown one; a range: its
                                   // member in the record that holds it
  std::uint32_t seen = 0;          // root and records: the known members present, one bit each
  std::size_t count = 0;           // arrays: the items begun so far
  std::unique_ptr<NameSet> names;  // objects: names of unknown members, made at the first one
  std::size_t name_bytes = 0;      // their share of k_max_unknown_key_bytes
  std::optional<detail::ParseFailure> failure;  // lists: the first refused item
};

// What the current record has held of its members.
struct RecordValues {
  std::array<json, k_max_record_members> values;
  std::array<std::size_t, k_max_record_members> counts{};  // the items of a range
  std::optional<detail::ParseFailure> extents_failure;     // a file's "x"
};

// The handler of the parse. It builds the record as the events arrive and keeps the first refusal of each member;
// finish() then raises the earliest or hands the record over.
class ManifestHandler final : public detail::StrictEventHandler {
 public:
  ManifestHandler(const ReadContext& ctx, const HashSecret& secret)
      : StrictEventHandler(ctx.code, ctx.document, k_manifest_max_depth), ctx_(ctx), secret_(secret) {
    frames_.reserve(k_manifest_max_depth);
  }

  bool null() override {
    return scalar([] { return json(nullptr); });
  }
  bool boolean(bool value) override {
    return scalar([&] { return json(value); });
  }
  // The event type carries the sign: "-0" arrives here and is refused as a negative number.
  bool number_integer(number_integer_t value) override {
    return scalar([&] { return json(value); });
  }
  bool number_unsigned(number_unsigned_t value) override {
    return scalar([&] { return json(value); });
  }
  bool number_float(number_float_t value, const string_t& /*text*/) override {
    return scalar([&] { return json(value); });
  }
  // Copied rather than taken, so that the parser keeps the capacity of its buffer for the next string.
  bool string(string_t& value) override {
    return scalar([&] { return json(value); });
  }

  bool start_object(std::size_t /*size*/) override { return open(true); }
  bool start_array(std::size_t /*size*/) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    Frame& frame = frames_.back();
    int member = -1;
    if (frame.kind == Frame::Kind::root) {
      member = member_index(k_root_members, name);
    } else if (frame.kind == Frame::Kind::record) {
      member = member_index(members_of(frame.record), name);
    }
    frame.member = member;
    if (member >= 0) {
      const std::uint32_t bit = std::uint32_t{1} << member;
      if ((frame.seen & bit) != 0) {
        return refuse_duplicate_key(name);
      }
      frame.seen |= bit;
      return true;
    }
    if (!frame.names) {
      frame.names = std::make_unique<NameSet>(0, NameHash{&secret_});
    }
    const std::size_t cost = name.size() + k_key_upkeep_bytes;
    if (frame.names->contains(name)) {
      return refuse_duplicate_key(name);
    }
    if (name_bytes_ + cost > k_max_unknown_key_bytes) {
      return refuse(document() + ": unknown members have too many keys.");
    }
    frame.names->insert(std::move(name));
    frame.name_bytes += cost;
    name_bytes_ += cost;
    return true;
  }

  // The record, once the parse has succeeded; raises the earliest refusal in reading order.
  Manifest finish() {
    if (root_failure_) {
      throw *root_failure_;
    }
    const auto root = [&](RootMember member) -> const json& {
      if ((root_seen_ & (std::uint32_t{1} << member)) == 0) {
        fail_missing(ctx_, k_root_members[member], {});
      }
      return root_values_[member];
    };
    manifest_.format = get_u32(ctx_, root(r_format), "format");
    if (manifest_.format != 2) {
      ctx_.fail("format " + std::to_string(manifest_.format) + " is not supported (expected 2)");
    }
    manifest_.version = get_u32(ctx_, root(r_version), "version");
    if ((root_seen_ & (std::uint32_t{1} << r_prev)) != 0) {
      manifest_.prev = get_b3_key(ctx_, root_values_[r_prev], "prev");
    }
    for (const RootMember member : {r_chunker, r_layout, r_groups, r_blobs, r_files, r_stages}) {
      root(member);
      if (member_failures_[member]) {
        throw *member_failures_[member];
      }
    }
    return std::move(manifest_);
  }

 private:
  // Where the value that begins now goes.
  enum class Target : std::uint8_t {
    ignore,
    document,     // the root value
    root_scalar,  // format, version, prev
    scalar,       // a member of the current record
    range,        // a range member of the current record
    tuple_item,   // an item of the current tuple that is held
    record,       // a header object or a list's item that is an object
    list,         // a list
    tuple,        // a list's item that is a short array
  };

  // The target of the value that begins now, with target_member_, target_record_, target_list_ and
  // target_tuple_ set to match. An item of a list or a tuple is counted here.
  Target next_value() {
    if (frames_.empty()) {
      return Target::document;
    }
    Frame& frame = frames_.back();
    switch (frame.kind) {
      case Frame::Kind::skip:
        return Target::ignore;
      case Frame::Kind::root:
        return root_target(frame.member);
      case Frame::Kind::record:
        return record_target(frame.record, frame.member);
      case Frame::Kind::list: {
        ++frame.count;
        // The count decides the outcome of a list that has outgrown its ceiling, the first refusal that of one
        // that has a refused item; the items after either are only counted.
        if (frame.count > max_items(frame.list)) {
          doomed_ = true;
          return Target::ignore;
        }
        if (frame.failure) {
          return Target::ignore;
        }
        switch (frame.list) {
          case List::groups:
            target_record_ = Record::group;
            return Target::record;
          case List::files:
            target_record_ = Record::file;
            return Target::record;
          case List::stages:
            target_record_ = Record::stage;
            return Target::record;
          case List::blobs:
            target_tuple_ = Tuple::blob;
            return Target::tuple;
          case List::extents:
            target_tuple_ = Tuple::extent;
            return Target::tuple;
        }
        return Target::ignore;
      }
      case Frame::Kind::tuple: {
        target_member_ = static_cast<int>(frame.count++);
        return static_cast<std::size_t>(target_member_) < held_items(frame.tuple) ? Target::tuple_item : Target::ignore;
      }
    }
    return Target::ignore;
  }

  Target root_target(int member) {
    target_member_ = member;
    switch (member) {
      case r_format:
      case r_version:
      case r_prev:
        return Target::root_scalar;
      case r_chunker:
        target_record_ = Record::chunker;
        return Target::record;
      case r_layout:
        target_record_ = Record::layout;
        return Target::record;
      case r_groups:
        target_list_ = List::groups;
        return Target::list;
      case r_blobs:
        target_list_ = List::blobs;
        return Target::list;
      case r_files:
        target_list_ = List::files;
        return Target::list;
      case r_stages:
        target_list_ = List::stages;
        return Target::list;
      default:
        return Target::ignore;
    }
  }

  Target record_target(Record record, int member) {
    target_member_ = member;
    if (member < 0) {
      return Target::ignore;
    }
    if (record == Record::file && member == f_x) {
      target_list_ = List::extents;
      return Target::list;
    }
    if ((record == Record::group && member == g_file_range) ||
        (record == Record::stage && (member == s_seq_range || member == s_file_range))) {
      return Target::range;
    }
    return Target::scalar;
  }

  // A number, a string, true, false or null; `make` makes its value unless it is passed over.
  template <class Make>
  bool scalar(Make make) {
    const Target target = next_value();
    if (target == Target::ignore) {
      return true;
    }
    json value = make();
    switch (target) {
      case Target::ignore:
        break;
      case Target::document:
        root_failure_ = failure_of("the document must be an object");
        break;
      case Target::root_scalar:
        root_values_[target_member_] = std::move(value);
        break;
      case Target::scalar:
      case Target::range:
        record_.values[target_member_] = std::move(value);
        break;
      case Target::tuple_item:
        tuple_items_.push_back(std::move(value));
        break;
      case Target::record:
        refuse_record_type(target_record_);
        break;
      case Target::list:
        refuse_list_type(target_list_);
        break;
      case Target::tuple:
        refuse_tuple_type(target_tuple_);
        break;
    }
    return true;
  }

  bool open(bool is_object) {
    if (!enter()) {
      return false;
    }
    const Target target = next_value();
    Frame& frame = frames_.emplace_back();
    const auto placeholder = [&] { return is_object ? json::object() : json::array(); };
    switch (target) {
      case Target::ignore:
        break;
      case Target::document:
        if (is_object) {
          frame.kind = Frame::Kind::root;
        } else {
          root_failure_ = failure_of("the document must be an object");
        }
        break;
      // A container where a number or a string belongs is held only as its type, which the accessors refuse.
      case Target::root_scalar:
        root_values_[target_member_] = placeholder();
        break;
      case Target::scalar:
        record_.values[target_member_] = placeholder();
        break;
      case Target::tuple_item:
        tuple_items_.push_back(placeholder());
        break;
      case Target::range:
        if (is_object) {
          record_.values[target_member_] = placeholder();
        } else {
          frame.kind = Frame::Kind::tuple;
          frame.tuple = Tuple::range;
          frame.member = target_member_;
          tuple_items_ = json::array();
        }
        break;
      case Target::record:
        if (is_object) {
          frame.kind = Frame::Kind::record;
          frame.record = target_record_;
          begin_record(target_record_);
        } else {
          refuse_record_type(target_record_);
        }
        break;
      case Target::list:
        if (is_object) {
          refuse_list_type(target_list_);
        } else {
          frame.kind = Frame::Kind::list;
          frame.list = target_list_;
          if (target_list_ == List::extents) {
            extents_.clear();
          }
        }
        break;
      case Target::tuple:
        if (is_object) {
          refuse_tuple_type(target_tuple_);
        } else {
          frame.kind = Frame::Kind::tuple;
          frame.tuple = target_tuple_;
          tuple_items_ = json::array();
        }
        break;
    }
    return true;
  }

  bool close() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    leave();
    name_bytes_ -= frame.name_bytes;
    switch (frame.kind) {
      case Frame::Kind::skip:
        break;
      case Frame::Kind::root:
        root_seen_ = frame.seen;
        break;
      case Frame::Kind::record:
        end_record(frame);
        break;
      case Frame::Kind::list:
        end_list(frame);
        break;
      case Frame::Kind::tuple:
        end_tuple(frame);
        break;
    }
    return true;
  }

  // The refusal ctx_.fail(detail) raises.
  detail::ParseFailure failure_of(std::string_view detail) const {
    return *attempt([&] { ctx_.fail(detail); });
  }

  // Runs `read`, an accessor sequence that raises its refusal, and returns that refusal.
  template <class Read>
  static std::optional<detail::ParseFailure> attempt(Read&& read) {
    try {
      read();
    } catch (detail::ParseFailure& failure) {
      return std::move(failure);
    }
    return std::nullopt;
  }

  // A refusal of a member of the document: kept when it is the member's first.
  void refuse_member(RootMember member, detail::ParseFailure failure) {
    doomed_ = true;
    if (!member_failures_[member]) {
      member_failures_[member] = std::move(failure);
    }
  }

  // A refusal of the item being read of the innermost list: kept when it is the list's first.
  void refuse_item(detail::ParseFailure failure) {
    doomed_ = true;
    for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
      if (frame->kind == Frame::Kind::list) {
        if (!frame->failure) {
          frame->failure = std::move(failure);
        }
        return;
      }
    }
  }

  // The index of the item being read of the innermost list of the given kind.
  std::size_t item_index(List list) const {
    for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
      if (frame->kind == Frame::Kind::list && frame->list == list) {
        return frame->count - 1;
      }
    }
    return 0;
  }

  void refuse_record_type(Record record) {
    switch (record) {
      case Record::chunker:
        refuse_member(r_chunker, failure_of("chunker must be an object"));
        break;
      case Record::layout:
        refuse_member(r_layout, failure_of("layout must be an object"));
        break;
      case Record::group:
        refuse_item(failure_of("groups[] must be an object"));
        break;
      case Record::file:
        refuse_item(
            failure_of(joined(detail_, indexed(item_name_, "files", item_index(List::files)), " must be an object")));
        break;
      case Record::stage:
        refuse_item(
            failure_of(joined(detail_, indexed(item_name_, "stages", item_index(List::stages)), " must be an object")));
        break;
    }
  }

  static const char* list_name(List list) {
    switch (list) {
      case List::groups:
        return "groups";
      case List::blobs:
        return "blobs";
      case List::files:
        return "files";
      case List::stages:
        return "stages";
      case List::extents:
        return "x";
    }
    return "";
  }

  static RootMember list_member(List list) {
    switch (list) {
      case List::groups:
        return r_groups;
      case List::blobs:
        return r_blobs;
      case List::files:
        return r_files;
      case List::stages:
        return r_stages;
      case List::extents:
        break;
    }
    return r_files;
  }

  void refuse_list_type(List list) {
    if (list == List::extents) {
      doomed_ = true;
      record_.extents_failure = failure_of(joined(detail_, extents_name(), " must be an array"));
      return;
    }
    refuse_member(list_member(list), failure_of(std::string(list_name(list)) + " must be an array"));
  }

  void refuse_tuple_type(Tuple tuple) {
    if (tuple == Tuple::blob) {
      refuse_item(
          failure_of(joined(detail_, indexed(item_name_, "blobs", item_index(List::blobs)), " must be an array")));
    } else {
      refuse_item(failure_of(joined(detail_, extent_name(), " must be an array")));
    }
  }

  // "files[<i>].x" of the file being read.
  std::string_view extents_name() {
    return joined(field_name_, indexed(item_name_, "files", item_index(List::files)), ".x");
  }

  // "files[<i>].x[<j>]" of the extent being read.
  std::string_view extent_name() {
    extent_name_.assign(extents_name());
    extent_name_ += '[';
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), item_index(List::extents)).ptr;
    extent_name_.append(digits, end);
    extent_name_ += ']';
    return extent_name_;
  }

  void begin_record(Record record) {
    for (std::size_t i = 0; i < members_of(record).size(); ++i) {
      record_.values[i] = nullptr;
      record_.counts[i] = 0;
    }
    record_.extents_failure.reset();
  }

  // The member `member` of the record just closed, or its "missing" refusal.
  const json& require(const Frame& frame, int member, std::string_view prefix) const {
    if ((frame.seen & (std::uint32_t{1} << member)) == 0) {
      fail_missing(ctx_, members_of(frame.record)[member], prefix);
    }
    return record_.values[member];
  }

  void end_record(const Frame& frame) {
    switch (frame.record) {
      case Record::chunker:
        if (auto failure = attempt([&] { read_chunker(frame); })) {
          refuse_member(r_chunker, std::move(*failure));
        }
        break;
      case Record::layout:
        if (auto failure = attempt([&] { read_layout(frame); })) {
          refuse_member(r_layout, std::move(*failure));
        }
        break;
      case Record::group:
        if (auto failure = attempt([&] { read_group(frame); })) {
          refuse_item(std::move(*failure));
        }
        break;
      case Record::file:
        if (auto failure = attempt([&] { read_file(frame); })) {
          refuse_item(std::move(*failure));
        }
        break;
      case Record::stage:
        if (auto failure = attempt([&] { read_stage(frame); })) {
          refuse_item(std::move(*failure));
        }
        break;
    }
  }

  void read_chunker(const Frame& frame) {
    Manifest& m = manifest_;
    m.chunker_alg = get_string(ctx_, require(frame, 0, "chunker"), "chunker.alg");
    m.chunker_min = get_u64(ctx_, require(frame, 1, "chunker"), "chunker.min");
    m.chunker_avg = get_u64(ctx_, require(frame, 2, "chunker"), "chunker.avg");
    m.chunker_max = get_u64(ctx_, require(frame, 3, "chunker"), "chunker.max");
  }

  void read_layout(const Frame& frame) {
    Manifest& m = manifest_;
    m.order = get_string(ctx_, require(frame, 0, "layout"), "layout.order");
    m.stage_alg = get_string(ctx_, require(frame, 1, "layout"), "layout.stage_alg");
    m.stage_target = get_u64(ctx_, require(frame, 2, "layout"), "layout.stage_target");
    m.snap = get_u64(ctx_, require(frame, 3, "layout"), "layout.snap");
    m.band_pct = get_u32(ctx_, require(frame, 4, "layout"), "layout.band_pct");
    m.seq_count = get_u64(ctx_, require(frame, 5, "layout"), "layout.seq_count");
    m.seq_b3 = get_hex32(ctx_, require(frame, 6, "layout"), "layout.seq_b3");
  }

  void read_group(const Frame& frame) {
    GroupEntry group;
    group.id = get_string(ctx_, require(frame, g_id, "groups[]"), "groups[].id");
    group.file_range =
        get_range(ctx_, require(frame, g_file_range, "groups[]"), record_.counts[g_file_range], "groups[].file_range");
    if (!doomed_) {
      manifest_.groups.push_back(std::move(group));
    }
  }

  void read_file(const Frame& frame) {
    const std::size_t index = item_index(List::files);
    const std::string_view name = indexed(item_name_, "files", index);
    FileEntry file;
    file.path = get_string(ctx_, require(frame, f_p, name), joined(field_name_, name, ".p"));
    file.size = get_u64(ctx_, require(frame, f_s, name), joined(field_name_, name, ".s"));
    file.hash = get_b3_key(ctx_, require(frame, f_h, name), joined(field_name_, name, ".h"));
    if ((frame.seen & (std::uint32_t{1} << f_f)) != 0) {
      file.flags = get_u32(ctx_, record_.values[f_f], joined(field_name_, name, ".f"));
    }
    require(frame, f_x, name);
    if (record_.extents_failure) {
      throw *record_.extents_failure;
    }
    total_extents_ += record_.counts[f_x];
    if (!doomed_) {
      file.extents.assign(extents_.begin(), extents_.end());
      manifest_.files.push_back(std::move(file));
    }
  }

  void read_stage(const Frame& frame) {
    const std::string name(indexed(item_name_, "stages", item_index(List::stages)));
    StageEntry stage;
    stage.n = get_u32(ctx_, require(frame, s_n, name), name + ".n");
    stage.name = get_string(ctx_, require(frame, s_name, name), name + ".name");
    stage.seq_range =
        get_range(ctx_, require(frame, s_seq_range, name), record_.counts[s_seq_range], name + ".seq_range");
    stage.z = get_u64(ctx_, require(frame, s_z, name), name + ".z");
    stage.raw = get_u64(ctx_, require(frame, s_raw, name), name + ".raw");
    stage.file_range =
        get_range(ctx_, require(frame, s_file_range, name), record_.counts[s_file_range], name + ".file_range");
    if (!doomed_) {
      manifest_.stages.push_back(std::move(stage));
    }
  }

  void end_list(Frame& frame) {
    std::optional<detail::ParseFailure> failure;
    if (frame.count > max_items(frame.list)) {
      const std::string name =
          frame.list == List::extents ? std::string(extents_name()) : std::string(list_name(frame.list));
      failure = failure_of(name + " has too many items (" + std::to_string(frame.count) + ")");
    } else if (frame.list == List::extents && total_extents_ + frame.count > k_max_manifest_extents) {
      // The running total over the files read so far is held to its ceiling before this file's extents count.
      failure = failure_of("too many extents");
    } else {
      failure = std::move(frame.failure);
    }
    if (frame.list == List::extents) {
      record_.counts[f_x] = frame.count;
      if (failure) {
        doomed_ = true;
        record_.extents_failure = std::move(failure);
      }
      return;
    }
    if (failure) {
      refuse_member(list_member(frame.list), std::move(*failure));
    }
  }

  void end_tuple(const Frame& frame) {
    const auto& items = tuple_items_.get_ref<const json::array_t&>();
    switch (frame.tuple) {
      case Tuple::blob:
        if (auto failure = attempt([&] { read_blob(frame.count, items); })) {
          refuse_item(std::move(*failure));
        }
        break;
      case Tuple::extent:
        if (auto failure = attempt([&] { read_extent(frame.count, items); })) {
          refuse_item(std::move(*failure));
        }
        break;
      case Tuple::range:
        record_.values[frame.member] = std::move(tuple_items_);
        record_.counts[frame.member] = frame.count;
        break;
    }
  }

  void read_blob(std::size_t count, const json::array_t& items) {
    const std::string_view name = indexed(item_name_, "blobs", item_index(List::blobs));
    check_array(ctx_, tuple_items_, count, name, k_blob_items);
    if (count < k_blob_items) {
      ctx_.fail(joined(detail_, name, " must be [key, raw, stored]"));
    }
    BlobEntry blob;
    blob.key.bytes = get_hex32(ctx_, items[0], joined(field_name_, name, "[0]"));
    blob.raw = get_u32(ctx_, items[1], joined(field_name_, name, "[1]"));
    blob.stored = get_u32(ctx_, items[2], joined(field_name_, name, "[2]"));
    if (!doomed_) {
      manifest_.blobs.push_back(blob);
    }
  }

  void read_extent(std::size_t count, const json::array_t& items) {
    const std::string_view name = extent_name();
    check_array(ctx_, tuple_items_, count, name, k_extent_items);
    if (count < k_extent_items) {
      ctx_.fail(joined(detail_, name, " must be [blob, offset, length]"));
    }
    const Extent extent{get_u32(ctx_, items[0], name), get_u32(ctx_, items[1], name), get_u32(ctx_, items[2], name)};
    // Held while the running total stays within its ceiling; beyond it the file is refused at the end of its list.
    if (!doomed_ && total_extents_ + extents_.size() < k_max_manifest_extents) {
      extents_.push_back(extent);
    }
  }

  const ReadContext& ctx_;
  const HashSecret& secret_;
  Manifest manifest_;
  // Once anything is refused the record can no longer be whole: the lists stop growing.
  bool doomed_ = false;
  std::vector<Frame> frames_;
  std::size_t name_bytes_ = 0;
  // The target of the value being begun, besides its kind.
  int target_member_ = -1;
  Record target_record_ = Record::chunker;
  List target_list_ = List::groups;
  Tuple target_tuple_ = Tuple::blob;
  // What has been read of the document object, the current record and the current tuple.
  std::optional<detail::ParseFailure> root_failure_;
  std::uint32_t root_seen_ = 0;
  std::array<json, k_root_member_count> root_values_;
  std::array<std::optional<detail::ParseFailure>, k_root_member_count> member_failures_;
  RecordValues record_;
  json tuple_items_ = json::array();
  // The extents of the file being read, and of the files read before it.
  std::vector<Extent> extents_;
  std::size_t total_extents_ = 0;
  // Reused name buffers: an item ("files[3]"), a field of it ("files[3].x"), an extent and a detail.
  std::string item_name_;
  std::string field_name_;
  std::string extent_name_;
  std::string detail_;
};

// The decoded document of a manifest object, piece by piece as the parser asks for it.
class FrameSource final : public JsonSource {
 public:
  explicit FrameSource(ZstdFrameStream& stream) : stream_(stream) {}
  std::string_view next() override {
    const std::span<const std::uint8_t> piece = stream_.next();
    return {reinterpret_cast<const char*>(piece.data()), piece.size()};
  }

 private:
  ZstdFrameStream& stream_;
};

// The record of the document `input` gives (the bytes of a document or a JsonSource), before validation.
template <class Input>
Result<Manifest> read_record(Input& input) {
  const ReadContext ctx{k_code, k_document};
  VX_TRY_ASSIGN(const HashSecret secret, random_hash_secret());
  return read_document([&]() -> Manifest {
    ManifestHandler handler(ctx, secret);
    parse_strict_events(input, handler, k_max_token_bytes);
    return handler.finish();
  });
}

}  // namespace

Result<Manifest> read_manifest(std::span<const std::uint8_t> document_bytes) {
  if (document_bytes.size() > k_max_manifest_document_bytes) {
    return make_failure(k_code, "Manifest: it is larger than 32 MiB.");
  }
  std::string_view text(reinterpret_cast<const char*>(document_bytes.data()), document_bytes.size());
  VX_TRY_ASSIGN(Manifest manifest, read_record(text));
  VX_TRY(validate_manifest(manifest));
  return manifest;
}

Result<Manifest> read_manifest(std::string_view document_bytes) {
  return read_manifest(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(document_bytes.data()),
                                                     document_bytes.size()));
}

Result<Manifest> open_manifest(std::span<const std::uint8_t> object_bytes, std::uint64_t expected_size,
                               const ContentKey& expected_b3) {
  if (object_bytes.size() != expected_size) {
    return make_failure("VX-UPD-001", "The manifest is " + std::to_string(object_bytes.size()) +
                                          " bytes, the pointer says " + std::to_string(expected_size) + ".");
  }
  if (blake3(object_bytes) != expected_b3) {
    return make_failure("VX-UPD-001", "The manifest hash does not match the signed pointer.");
  }
  const std::optional<std::uint64_t> declared = frame_content_size(object_bytes);
  if (!declared) {
    return make_failure(k_code, "The manifest is not a zstd frame with a content size.");
  }
  if (*declared > k_max_manifest_document_bytes) {
    return make_failure(k_code, "The manifest is larger than 32 MiB.");
  }
  std::optional<ZstdFrameStream> stream;
  try {
    stream.emplace(object_bytes, *declared);
  } catch (const std::bad_alloc&) {
    return make_failure("VX-APP-099", "Out of memory while reading data.");
  }
  // The document is parsed as it is decoded, so it is never held whole.
  FrameSource source(*stream);
  Result<Manifest> record = read_record(source);
  // A damaged frame is reported as such even where the reading stopped before the damage: the frame is decoded
  // to its end first.
  while (!stream->next().empty()) {
  }
  if (stream->failure()) {
    return make_failure(k_code, "The manifest could not be decompressed: " + stream->failure()->detail);
  }
  if (!record.ok()) {
    return record;
  }
  VX_TRY(validate_manifest(record.value()));
  return record;
}

}  // namespace vx::format
