/*
 * Holds two fixed tables, one mapping phase keys to status lines and one mapping error codes to
 * player messages with a retryable flag, and builds display text from them by filling brace
 * placeholders. Lookups are linear searches over constexpr arrays. Front-end calls return nothing
 * for an unknown key or code, while engine calls fall back to the VX-APP-099 row. Error lookups
 * refuse any code ending in "/fresh"; those rows are reached only by swapping the wording of
 * VX-UPD-001 and VX-UPD-002 when nothing is playable. The number formatters round bytes, speeds,
 * seconds and percentages into decimal units, and summary_text and space_text feed their results
 * into phase lines.
 */
#include "core/text/messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace vx::core {
namespace {

// The declared size must equal the number of rows listed, and this order is what phase_entries
// exposes. find_phase returns the first row with a matching key, so a repeated key would hide the
// later row.
constexpr std::array<PhaseEntry, 32> k_phases{{
    {"checking", "Checking for updates..."},
    {"updating_launcher", "Updating the launcher..."},
    {"preparing", "Preparing download..."},
    {"download_part", "Downloading Part {k} of {n}"},
    {"download_update", "Downloading update"},
    {"repairing", "Repairing game files..."},
    {"repairing_part", "Repairing {n} files from earlier parts..."},
    {"part_done", "Part {k} of {n} complete"},
    {"resuming", "Resuming download (Part {k} of {n})..."},
    {"reconnecting", "Reconnecting..."},
    {"last_data", "Last data received {s} s ago"},
    {"waiting_network", "Waiting for network..."},
    {"waiting_server", "Waiting for the download server... Retrying in {s} s"},
    {"slow_link", "Slow connection. The download will keep going."},
    {"retrying_parked", "Retrying {n} items that failed earlier..."},
    {"waiting_disk", "Waiting for disk space..."},
    {"waiting_files", "Waiting for files to be released..."},
    {"waiting_game", "Close the game to finish installing the update"},
    {"paused", "Paused"},
    {"paused_game", "Paused while the game is running"},
    {"paused_metered", "Paused on a metered connection"},
    {"paused_battery", "Paused to save battery"},
    {"verifying", "Verifying files..."},
    {"verifying_unclean", "Checking files after an unexpected shutdown..."},
    {"verifying_background", "Checking recently downloaded files..."},
    {"finalizing", "Finalizing files..."},
    {"applying", "Applying update..."},
    {"ready", "Ready to play"},
    {"eta_calc", "Calculating time left..."},
    {"summary_eta", "{done} of {total} \xC2\xB7 {speed} \xC2\xB7 {eta} left"},
    {"summary_noeta", "{done} of {total} \xC2\xB7 {speed}"},
    {"space_info", "Download size: {dl} \xC2\xB7 Disk space required: {disk} \xC2\xB7 Installed size: {inst}"},
}};

// Blank, U+00B7 MIDDLE DOT, blank: the separator of the summary lines.
constexpr std::string_view k_separator = " \xC2\xB7 ";

// Each row is code, message and retryable flag. The VX-APP-099 row must stay in this table,
// because engine_message and make_engine_error dereference its lookup without a null check.
// wording_for scans the whole table, so a "/fresh" row may sit anywhere in it.
constexpr std::array<ErrorEntry, 37> k_errors{{
    {"VX-NET-001", "No internet connection. The download will continue automatically when you are back online.", true},
    {"VX-NET-002", "Cannot reach the download server. The download will continue automatically when it is reachable.",
     true},
    {"VX-NET-003", "Your proxy is not responding. Trying a direct connection.", true},
    {"VX-NET-004",
     "Secure connection failed. Check that your date and time are correct, or turn off HTTPS scanning in your "
     "antivirus.",
     true},
    {"VX-NET-005", "Switched to compatibility mode for your network.", true},
    {"VX-NET-006", "Your connection is very slow. The download will keep going.", true},
    {"VX-NET-007", "Your proxy requires sign-in. Check your proxy settings.", true},
    {"VX-NET-008", "Your connection keeps dropping. The download will continue automatically.", true},
    {"VX-NET-009",
     "A network device (captive portal or proxy) is blocking the download. Sign in to your network or check your "
     "proxy settings.",
     true},
    {"VX-NET-010", "Your antivirus is scanning downloads. This may slow the download.", true},
    {"VX-CDN-001", "The download server is busy. Retrying in {s} s.", true},
    {"VX-CDN-002",
     "The download was blocked by a security check (Ray ID {ray}). Please try again later or contact support.", true},
    {"VX-CDN-003", "A required file is not available on the server yet. The download will retry automatically.", true},
    {"VX-DATA-001", "Some data arrived damaged and is being downloaded again.", true},
    {"VX-DATA-002", "Part of the game could not be downloaded correctly. Click Retry or contact support.", true},
    {"VX-UPD-001", "Update information could not be verified. Your installed version is unchanged.", true},
    {"VX-UPD-001/fresh", "Download information could not be verified. Retrying automatically.", true},
    {"VX-UPD-002", "The update server is unreachable. You can still play the installed version.", true},
    {"VX-UPD-002/fresh",
     "The download server cannot be reached right now. The download will start automatically when it is available.",
     true},
    {"VX-UPD-003", "A new version is available. Continuing with version {v}.", true},
    {"VX-UPD-004", "Update information is invalid. Please try again later.", true},
    {"VX-DISK-001", "Not enough disk space. {x} more is needed on drive {d}.", true},
    {"VX-DISK-002", "The disk is full. Free up {x} on drive {d}. The download resumes automatically.", true},
    {"VX-DISK-004",
     "Drive {d} uses FAT32, which cannot store files of 4 GiB (4.29 GB) or larger. Choose a drive formatted as NTFS "
     "or exFAT.",
     false},
    {"VX-DISK-005", "The install drive is not available. Reconnect it to continue.", true},
    {"VX-DISK-006", "Windows reported a read/write error on drive {d}. Check the drive and try again.", true},
    {"VX-DISK-007", "Network drives are not supported. Choose a local drive.", false},
    {"VX-FILE-001", "{file} is in use by another program. Close it and the download will continue.", true},
    {"VX-FILE-002", "Your antivirus blocked {file}. Restore it from quarantine or contact support.", true},
    {"VX-FILE-003", "Access to the install folder was denied. Choose a folder you can write to.", true},
    {"VX-FILE-004", "The install folder path is too long. Choose a folder with a shorter path.", false},
    {"VX-SYS-003", "Low memory. The download continues in low-memory mode.", true},
    {"VX-SYS-004", "Your PC shut down unexpectedly. Checking recently downloaded files...", true},
    {"VX-SYS-010", "Vexaworks requires 64-bit Windows 7 SP1 or later.", false},
    {"VX-APP-001", "Vexaworks is already running.", true},
    {"VX-APP-002", "The launcher update could not start. The previous version was restored.", true},
    {"VX-APP-099", "Something went wrong. Click Retry. If it keeps happening, contact support with this code.", true},
}};

// find_error treats any code ending in this suffix as unknown. So "VX-UPD-002/fresh" passed in
// directly gets nothing from the front-end calls, or the fallback from the engine calls.
constexpr std::string_view k_fresh_suffix = "/fresh";
// Must name a row that exists and does not end in the suffix, since its lookup result is
// dereferenced unchecked.
constexpr std::string_view k_fallback_code = "VX-APP-099";

// The comparison is exact and case-sensitive. Returns the first match or nullptr, which phase_text
// turns into nothing.
const PhaseEntry* find_phase(std::string_view key) {
  const auto it = std::find_if(k_phases.begin(), k_phases.end(), [&](const PhaseEntry& e) { return e.key == key; });
  return it == k_phases.end() ? nullptr : &*it;
}

// Looks up a real code only: the "/fresh" rows are reachable through their base code.
const ErrorEntry* find_error(std::string_view code) {
  // Checked before the search because the "/fresh" rows are in the table and would otherwise match
  // themselves.
  if (code.ends_with(k_fresh_suffix)) {
    return nullptr;
  }
  const auto it = std::find_if(k_errors.begin(), k_errors.end(), [&](const ErrorEntry& e) { return e.code == code; });
  return it == k_errors.end() ? nullptr : &*it;
}

// The row whose wording is shown for `entry`: its "/fresh" row when nothing is playable and one exists.
const ErrorEntry& wording_for(const ErrorEntry& entry, bool playable) {
  // Only these two codes are swapped, and only when playable is false. VX-UPD-004 with playable
  // false, for example, keeps its own row.
  if (!playable && (entry.code == "VX-UPD-001" || entry.code == "VX-UPD-002")) {
    // Builds "VX-UPD-001/fresh" or "VX-UPD-002/fresh" and scans for it; without such a row the
    // base entry is returned unchanged.
    const std::string fresh = std::string(entry.code) + std::string(k_fresh_suffix);
    for (const ErrorEntry& e : k_errors) {
      if (e.code == fresh) {
        return e;
      }
    }
  }
  return entry;
}

// Replaces every "{name}" that `lookup` knows; unknown names and an unclosed '{' stay as they are.
template <class Lookup>
std::string fill(std::string_view text, const Lookup& lookup) {
  std::string out;
  // The template length is only a first guess: filled values can make the result longer or
  // shorter.
  out.reserve(text.size());
  std::size_t i = 0;
  // Works in a single left-to-right pass. Replaced values are appended and never scanned again, so
  // a value containing braces is not filled a second time.
  while (i < text.size()) {
    if (text[i] == '{') {
      // The name runs to the first '}' after the '{', even if another '{' comes first. In "{a{k}"
      // the name "a{k" is unknown, so only the first '{' is copied and the scan resumes at 'a',
      // later filling "{k}".
      const std::size_t close = text.find('}', i + 1);
      if (close != std::string_view::npos) {
        // For "{}" the name is empty; no lookup knows it, so the braces are kept.
        if (std::optional<std::string> value = lookup(text.substr(i + 1, close - i - 1))) {
          out += *value;
          i = close + 1;
          continue;
        }
      }
    }
    // Copies one byte at a time, so multi-byte UTF-8 text passes through untouched. An unreplaced
    // '{' is copied alone, so a placeholder inside it can still be filled: "{{k}}" becomes "{3}"
    // when k is 3.
    out += text[i];
    ++i;
  }
  return out;
}

// Knows fifteen names. k and n are printed in decimal, and s in signed decimal so -5 stays "-5".
// The twelve text fields are returned as given, empty ones included. Any other name yields
// nullopt, and fill keeps the placeholder.
std::optional<std::string> text_param(std::string_view name, const TextParams& p) {
  if (name == "k") return fmt::format("{}", p.k);
  if (name == "n") return fmt::format("{}", p.n);
  if (name == "s") return fmt::format("{}", p.s);
  // Pointers into p, used only during this call.
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"done", &p.done}, {"total", &p.total}, {"speed", &p.speed}, {"eta", &p.eta},
      {"dl", &p.dl},     {"disk", &p.disk},   {"inst", &p.inst},   {"ray", &p.ray},
      {"v", &p.v},       {"d", &p.d},         {"file", &p.file},   {"x", &p.x},
  };
  for (const auto& [key, value] : texts) {
    if (name == key) return *value;
  }
  return std::nullopt;
}

// Drives are named by where they are mounted; the texts' own wording stands in when that is not known.
std::string drive_text(const std::string& mount_point) {
  // An empty mount point gives "the install drive", so VX-DISK-006 reads "on drive the install
  // drive". "/" is non-empty and shown as is.
  return mount_point.empty() ? std::string("the install drive") : mount_point;
}

// Only six names are known here, so front-end names such as {k} or {done} stay in the text
// unfilled.
std::optional<std::string> engine_param(std::string_view name, const ErrorParams& p) {
  // Values below 1 are raised to 1, so 0 and -40 both print "1".
  if (name == "s") return fmt::format("{}", std::max<std::int64_t>(p.retry_s, 1));
  if (name == "ray") return p.ray.empty() ? std::string("unknown") : p.ray;
  if (name == "v") return fmt::format("{}", p.version);
  if (name == "d") return drive_text(p.drive);
  if (name == "file") return p.file.empty() ? std::string("A game file") : p.file;
  // Uses the engine's size format, which stays in MB below 1 GB: 999'600'000 bytes becomes "1000
  // MB" rather than size_text's "1.00 GB".
  if (name == "x") return engine_size_text(p.bytes);
  return std::nullopt;
}

// A line of the table's own front-end keys, which always exist.
std::string phase_line(std::string_view key, const TextParams& params) {
  // Dereferences the lookup unchecked, so callers must pass a key from the phase table.
  // summary_text and space_text are its only callers here.
  return fill_placeholders(find_phase(key)->text, params);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares against the remaining headroom instead of adding first, since unsigned addition would
  // wrap: a = max, b = 1 returns max.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// Front-end overload: integers and texts come from TextParams, with no defaults for empty values.
std::string fill_placeholders(std::string_view text, const TextParams& params) {
  return fill(text, [&](std::string_view name) { return text_param(name, params); });
}

// Engine overload: fills the six ErrorParams names with their defaults and clamps.
std::string fill_placeholders(std::string_view text, const ErrorParams& params) {
  return fill(text, [&](std::string_view name) { return engine_param(name, params); });
}

// A span over the static array, valid for the program's lifetime.
std::span<const PhaseEntry> phase_entries() { return k_phases; }

std::span<const ErrorEntry> error_entries() { return k_errors; }

// Unknown keys, the empty one included, give nothing.
std::optional<std::string> phase_text(std::string_view key, const TextParams& params) {
  const PhaseEntry* entry = find_phase(key);
  if (entry == nullptr) {
    return std::nullopt;
  }
  return fill_placeholders(entry->text, params);
}

// Uses TextParams, so nothing is clamped or defaulted: {s} of 0 prints "0", and an empty {file}
// stays empty. Unknown and "/fresh" codes give nothing.
std::optional<std::string> error_text(std::string_view code, bool playable, const TextParams& params) {
  const ErrorEntry* entry = find_error(code);
  if (entry == nullptr) {
    return std::nullopt;
  }
  return fill_placeholders(wording_for(*entry, playable).message, params);
}

// False for "/fresh" rows because find_error refuses them.
bool is_known_error_code(std::string_view code) { return find_error(code) != nullptr; }

// An unknown, empty or "/fresh" code takes the VX-APP-099 row, whose wording wording_for never
// swaps.
std::string engine_message(std::string_view code, const ErrorParams& params) {
  const ErrorEntry* entry = find_error(code);
  if (entry == nullptr) {
    entry = find_error(k_fallback_code);
  }
  return fill_placeholders(wording_for(*entry, params.playable).message, params);
}

// The record's code is the table row's code, so an unknown input comes back as VX-APP-099, and the
// message is built again from that code. The ray is copied raw: an empty ray stays empty in the
// record while the message shows "unknown".
EngineError make_engine_error(std::string_view code, const ErrorParams& params) {
  const ErrorEntry* entry = find_error(code);
  if (entry == nullptr) {
    entry = find_error(k_fallback_code);
  }
  return EngineError{std::string(entry->code), engine_message(entry->code, params), entry->retryable, params.ray};
}

// An empty code still gives the prefix with its trailing blank.
std::string error_code_line(std::string_view code) { return "Error code: " + std::string(code); }

// The GB figures are rounded on their last shown decimal before formatting, so that a value halfway between
// two shown figures goes up (fmt alone would round the binary value, which sits just below many such halves).
std::string size_text(std::uint64_t bytes) {
  // MB are shown only while the value is below 1e9 and its rounded MB figure is below 1000.
  // 999'500'000 rounds to 1000 MB and so falls through to "1.00 GB".
  const double b = static_cast<double>(bytes);
  const double mb = std::round(b / 1e6);
  if (b < 1e9 && mb < 1000.0) {
    return fmt::format("{:.0f} MB", mb);
  }
  // Two decimals are kept only while the value would round below 10.00. 9'995'000'000 would print
  // "10.00", so it moves to one decimal as "10.0 GB". The largest uint64 goes through double and
  // prints "18446744073.7 GB".
  if (b / 1e9 < 9.995) {
    return fmt::format("{:.2f} GB", std::round(b / 1e7) / 100.0);
  }
  return fmt::format("{:.1f} GB", std::round(b / 1e8) / 10.0);
}

std::string engine_size_text(std::uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  // Unlike size_text, the switch to one decimal is at exactly 10 GB, so 9'995'000'000 prints
  // "10.00 GB".
  if (b / 1e9 >= 10.0) {
    return fmt::format("{:.1f} GB", std::round(b / 1e8) / 10.0);
  }
  // Rounds in whole MB with integer arithmetic: adding half a million before dividing rounds half
  // up, and 999'999'999 gives "1000 MB" instead of switching to GB. The sum cannot overflow
  // because bytes is below 1e9 here.
  if (bytes < 1'000'000'000) {
    return fmt::format("{} MB", (bytes + 500'000) / 1'000'000);
  }
  return fmt::format("{:.2f} GB", std::round(b / 1e7) / 100.0);
}

std::string speed_text(double bytes_per_s) {
  // NaN fails every comparison; the negation keeps it out with the negative values.
  const double x = !(bytes_per_s > 0.0) ? 0.0 : bytes_per_s;
  // Values whose rounded KB figure reaches 1000 go to MB/s: 999'500 gives "1.0 MB/s", not "1000
  // KB/s".
  const double kb = std::round(x / 1e3);
  if (x < 1e6 && kb < 1000.0) {
    return fmt::format("{:.0f} KB/s", kb);
  }
  // One decimal: 12'345'678 rounds 123.45678 to 123 tenths, giving "12.3 MB/s".
  return fmt::format("{:.1f} MB/s", std::round(x / 1e5) / 10.0);
}

std::string time_left_text(std::int64_t seconds) {
  // The upper clamp keeps the rounding additions below from overflowing; such values are centuries anyway.
  constexpr std::int64_t k_max_seconds = std::numeric_limits<std::int64_t>::max() - 1800;
  // Negative estimates are shown as "0 s".
  std::int64_t t = std::clamp<std::int64_t>(seconds, 0, k_max_seconds);
  if (t < 60) {
    return fmt::format("{} s", t);
  }
  if (t < 3600) {
    // Rounds to the nearest minute, half up: 89 s gives 1 min, 90 s gives 2.
    const std::int64_t m = (t + 30) / 60;
    if (m < 60) {
      return fmt::format("{} min", m);
    }
    // From 3570 s the minute figure rounds to 60, so t is raised to a full hour and the hour
    // branch prints "1 h".
    t = 3600;
  }
  if (t <= 86399) {
    // Rounds to the nearest ten minutes, counted in minutes. 3899 s gives (4199 / 600) * 10 = 60,
    // printed "1 h"; 3900 s gives 70, printed "1 h 10 min".
    const std::int64_t e = (t + 300) / 600 * 10;
    const std::int64_t h = e / 60;
    if (h <= 23) {
      const std::int64_t rest = e - 60 * h;
      return rest != 0 ? fmt::format("{} h {} min", h, rest) : fmt::format("{} h", h);
    }
    // From 86100 s the ten-minute figure reaches 24 h, so t becomes one day and prints "1 d".
    t = 86400;
  }
  // Hours and days share the same half-hour offset, so the hour remainder never goes negative.
  // 88199 s gives 24 h and 1 d, printed "1 d"; 88200 s gives 25 h, printed "1 d 1 h". This offset
  // is what k_max_seconds leaves room for.
  const std::int64_t hours = (t + 1800) / 3600;
  const std::int64_t days = (t + 1800) / 86400;
  if (hours == 24 * days) {
    return fmt::format("{} d", days);
  }
  return fmt::format("{} d {} h", days, hours - 24 * days);
}

std::string percent_text(std::uint64_t done, std::uint64_t total) {
  // An empty job reads "0%" whatever done says.
  if (total == 0) {
    return "0%";
  }
  // Done beyond total counts as finished: 12000 of 10000 prints "100%".
  done = std::min(done, total);
  const double share = static_cast<double>(done) * 100.0 / static_cast<double>(total);
  // Totals above 1 GB get one decimal; a total of exactly 1'000'000'000 still uses whole percent.
  if (total > 1'000'000'000) {
    double p = std::round(share * 10.0) / 10.0;
    // The test compares the integers, not the share. For done = max - 1 and total = max, both
    // become the same double and the share is 100, yet the integer test still holds it at 99.9.
    // Likewise 1'999'000'000 of 2'000'000'000 is 99.95, which rounds to 100.0 and is held back.
    if (done < total && p >= 100.0) {
      p = 99.9;
    }
    return fmt::format("{:.1f}%", p);
  }
  double p = std::round(share);
  // 999 of 1000 rounds to 100 and is held at 99.
  if (done < total && p >= 100.0) {
    p = 99.0;
  }
  return fmt::format("{:.0f}%", p);
}

// Both sides use size_text, so 500'000'000 of 2'000'000'000 reads "500 MB of 2.00 GB".
std::string of_text(std::uint64_t done, std::uint64_t total) { return size_text(done) + " of " + size_text(total); }

std::string summary_text(std::uint64_t done, std::uint64_t total, double speed, std::int64_t eta_s) {
  TextParams params;
  params.done = size_text(done);
  params.total = size_text(total);
  params.speed = speed_text(speed);
  // Zero is a real estimate and prints "0 s left".
  if (eta_s >= 0) {
    params.eta = time_left_text(eta_s);
    return phase_line("summary_eta", params);
  }
  // Negative estimates use the line without an {eta} slot, and params.eta is left empty.
  std::string line = phase_line("summary_noeta", params);
  // Only k_eta_forming adds the calculating text; any other negative value leaves the bare line.
  if (eta_s == k_eta_forming) {
    line += k_separator;
    line += phase_line("eta_calc", params);
  }
  return line;
}

std::string space_text(std::uint64_t download_bytes, std::uint64_t installed_bytes) {
  constexpr std::uint64_t k_working_space = 335'544'320;  // 320 MiB
  constexpr std::uint64_t k_min_margin = 1'073'741'824;   // 1 GiB
  // The margin is 2% of the installed size, never less than 1 GiB. 10'000'000'000 installed gives
  // 200'000'000, so 1 GiB is used; 100'000'000'000 gives 2'000'000'000.
  const std::uint64_t margin = std::max(installed_bytes / 50, k_min_margin);
  // Required space counts installed size, working space and margin, but not the download. 10 GB
  // installed needs 10'000'000'000 + 335'544'320 + 1'073'741'824 = 11'409'286'144 bytes, shown as
  // "11.4 GB". Saturation keeps a maximal installed size from wrapping to a small figure.
  const std::uint64_t required = saturating_add(saturating_add(installed_bytes, k_working_space), margin);
  TextParams params;
  params.dl = size_text(download_bytes);
  params.disk = size_text(required);
  params.inst = size_text(installed_bytes);
  return phase_line("space_info", params);
}

}  // namespace vx::core
