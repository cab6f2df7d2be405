// The two fixed text tables (phase keys and VX- error codes) and the number formats shown to the player.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/engine_api.h"

namespace vx::core {

// Parameters a front end fills its texts with. Placeholders: {k} {n} decimal; {s} decimal with '-' when
// negative; the text ones unchanged.
struct TextParams {
  std::uint32_t k = 0;
  std::uint32_t n = 0;
  std::int64_t s = 0;
  std::string done, total, speed, eta, dl, disk, inst, ray, v, d, file, x;
};

// Parameters the engine fills its own messages with.
struct ErrorParams {
  std::int64_t retry_s = 0;   // {s}: values below 1 are written as 1
  std::string ray;            // {ray}: "unknown" when empty
  std::uint32_t version = 0;  // {v}
  std::string drive;          // {d}: the mount point of the install folder's volume ("/mnt/games"), else
                              // "the install drive"
  std::string file;           // {file}: "A game file" when empty
  std::uint64_t bytes = 0;    // {x}: engine_size_text
  bool playable = false;      // selects the "/fresh" wording of VX-UPD-001 and VX-UPD-002
};

// One row of the phase table: a phase key and its status line (placeholders in braces).
struct PhaseEntry {
  std::string_view key;
  std::string_view text;
};

// One row of the error table. The "/fresh" rows ("VX-UPD-001/fresh", "VX-UPD-002/fresh") are wordings used
// while nothing playable is installed, not codes of their own.
struct ErrorEntry {
  std::string_view code;
  std::string_view message;
  bool retryable = true;
};

// The fixed tables in their canonical order: 32 phase rows and 37 error rows (the "/fresh" rows included).
std::span<const PhaseEntry> phase_entries();
std::span<const ErrorEntry> error_entries();

// `text` with every placeholder named in TextParams (front end) or ErrorParams (engine) replaced by its value.
// An unknown name and a '{' without a later '}' are kept as they are, braces included.
std::string fill_placeholders(std::string_view text, const TextParams& params);
std::string fill_placeholders(std::string_view text, const ErrorParams& params);

// The key's status line with placeholders filled, or nothing for an unknown key.
std::optional<std::string> phase_text(std::string_view key, const TextParams& params = {});

// The code's player message ("/fresh" wording for VX-UPD-001/002 when not playable); nothing for an unknown
// code (front ends then show the VX-APP-099 text).
std::optional<std::string> error_text(std::string_view code, bool playable, const TextParams& params = {});

// True for the codes of the error table; the "/fresh" wordings are not codes.
bool is_known_error_code(std::string_view code);

// The engine's message for a code; an unknown code gets the VX-APP-099 message.
std::string engine_message(std::string_view code, const ErrorParams& params);

// { code (unknown -> "VX-APP-099"), engine_message, the table's retryable flag (true when unknown), params.ray }.
EngineError make_engine_error(std::string_view code, const ErrorParams& params = {});

// "Error code: " followed by the code.
std::string error_code_line(std::string_view code);

// Decimal units; round half away from zero; an unfinished job never shows 100 %.
std::string size_text(std::uint64_t bytes);
std::string engine_size_text(std::uint64_t bytes);
std::string speed_text(double bytes_per_s);
std::string time_left_text(std::int64_t seconds);
std::string percent_text(std::uint64_t done, std::uint64_t total);
std::string of_text(std::uint64_t done, std::uint64_t total);
std::string summary_text(std::uint64_t done, std::uint64_t total, double speed, std::int64_t eta_s);
std::string space_text(std::uint64_t download_bytes, std::uint64_t installed_bytes);

}  // namespace vx::core
