/*
 * Pins both text tables row by row against separately written copies. It then checks the lookup
 * and fallback rules, the "/fresh" wording swap, placeholder filling with each parameter set, and
 * every number formatter at its rounding and unit boundaries. Most tests are arrays of cases
 * holding input, expected text and a note, looped with EXPECT_EQ so one failure names its case.
 * Params builds an ErrorParams by chained setters and converts to it implicitly, so case arrays
 * and make_engine_error calls take it directly.
 */
#include "core/text/messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vx::core {
namespace {

// These extremes show that the formatters and space_text neither overflow nor wrap.
constexpr std::uint64_t k_u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t k_i64_max = std::numeric_limits<std::int64_t>::max();

// Plain C strings, so comparing them with the table's string_view fields checks the exact text.
struct PhaseRow {
  const char* key;
  const char* text;
};

// Written with the literal middle dot so that the table's escaped bytes are checked against real UTF-8.
const std::vector<PhaseRow> k_expected_phases = {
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
    {"summary_eta", "{done} of {total} · {speed} · {eta} left"},
    {"summary_noeta", "{done} of {total} · {speed}"},
    {"space_info", "Download size: {dl} · Disk space required: {disk} · Installed size: {inst}"},
};

// Also carries the retryable flag, which the table test compares row by row.
struct ErrorRow {
  const char* code;
  const char* message;
  bool retryable;
};

// Lists the "/fresh" rows in place, since error_entries exposes them in table order even though
// lookups refuse them.
const std::vector<ErrorRow> k_expected_errors = {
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
};

// The fallback wording expected for every unknown, empty or "/fresh" code passed to the engine
// calls.
constexpr const char* k_app_099 =
    "Something went wrong. Click Retry. If it keeps happening, contact support with this code.";

// Applies the same suffix rule as find_error, restated here so the tests do not depend on it.
bool is_fresh_row(std::string_view code) { return code.ends_with("/fresh"); }

// Named setters keep the case tables readable without listing every member of ErrorParams.
struct Params {
  // Starts from ErrorParams' defaults, so each case sets only what it tests.
  ErrorParams value;
  // Each setter returns the builder so calls chain, as in Params().drive("/").bytes(999'600'000).
  Params& retry_s(std::int64_t v) {
    value.retry_s = v;
    return *this;
  }
  Params& ray(std::string v) {
    value.ray = std::move(v);
    return *this;
  }
  Params& version(std::uint32_t v) {
    value.version = v;
    return *this;
  }
  Params& drive(std::string v) {
    value.drive = std::move(v);
    return *this;
  }
  Params& file(std::string v) {
    value.file = std::move(v);
    return *this;
  }
  Params& bytes(std::uint64_t v) {
    value.bytes = v;
    return *this;
  }
  Params& playable(bool v) {
    value.playable = v;
    return *this;
  }
  // Implicit so that a Params expression can initialize an ErrorParams field or argument directly.
  operator ErrorParams() const { return value; }  // NOLINT: implicit by design
};

TEST(MessagesTables, PhaseTableHoldsEveryKeyWithItsExactLine) {
  // Checks the expected list itself, so a row dropped from both lists still fails.
  ASSERT_EQ(k_expected_phases.size(), 32u);
  const auto table = phase_entries();
  ASSERT_EQ(table.size(), k_expected_phases.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(k_expected_phases[i].key);
    EXPECT_EQ(table[i].key, k_expected_phases[i].key);
    EXPECT_EQ(table[i].text, k_expected_phases[i].text);
    // Every listed key must also be reachable through the lookup, not only present in the span.
    EXPECT_TRUE(phase_text(k_expected_phases[i].key).has_value());
  }
}

TEST(MessagesTables, ErrorTableHoldsEveryCodeWithItsExactMessageAndFlag) {
  ASSERT_EQ(k_expected_errors.size(), 37u);
  const auto table = error_entries();
  ASSERT_EQ(table.size(), k_expected_errors.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const ErrorRow& row = k_expected_errors[i];
    SCOPED_TRACE(row.code);
    EXPECT_EQ(table[i].code, row.code);
    EXPECT_EQ(table[i].message, row.message);
    EXPECT_EQ(table[i].retryable, row.retryable);
    // A code is known exactly when its row is not a "/fresh" wording.
    EXPECT_EQ(is_known_error_code(row.code), !is_fresh_row(row.code));
  }
}

TEST(MessagesTables, EveryCodeLooksUpItsOwnRow) {
  for (const ErrorRow& row : k_expected_errors) {
    if (is_fresh_row(row.code)) {
      continue;
    }
    SCOPED_TRACE(row.code);
    // playable true keeps VX-UPD-001 and VX-UPD-002 on their base rows, so each code's own message
    // applies.
    const EngineError error = make_engine_error(row.code, Params().playable(true));
    EXPECT_EQ(error.code, row.code);
    EXPECT_EQ(error.retryable, row.retryable);
    // Messages with placeholders are skipped here, because the engine fills them with defaults
    // such as "unknown" or "A game file".
    if (std::string_view(row.message).find('{') == std::string_view::npos) {
      EXPECT_EQ(error_text(row.code, true), row.message);
      EXPECT_EQ(error.message, row.message);
    }
  }
}

// Covers an unlisted key, the empty key, a gap in a code series, a "/fresh" code and a lowercase
// code, which the exact comparison does not match.
TEST(MessagesTables, UnknownKeysAndCodesGiveNothing) {
  EXPECT_EQ(phase_text("downloading"), std::nullopt);
  EXPECT_EQ(phase_text(""), std::nullopt);
  EXPECT_EQ(error_text("VX-DISK-003", true), std::nullopt);  // the disk area has no 003
  // Refused even with playable false, the only case where that wording is shown.
  EXPECT_EQ(error_text("VX-UPD-002/fresh", false), std::nullopt);
  EXPECT_EQ(error_text("vx-net-001", true), std::nullopt);
  EXPECT_FALSE(is_known_error_code("VX-DISK-003"));
  EXPECT_FALSE(is_known_error_code("VX-UPD-001/fresh"));
}

// Holds the template, the expected output and a note printed on failure.
struct FillCase {
  const char* text;
  const char* expected;
  const char* comment;
};

TEST(MessagesFill, FrontEndFillsTextParamsNames) {
  TextParams params;
  params.k = 3;
  params.n = 12;
  params.s = -5;
  params.done = "1.20 GB";
  params.eta = "4 min";
  params.ray = "8a1b";
  params.file = "data.pak";
  params.x = "5 MB";
  // "{{k}}" runs as follows: the first '{' has the unknown name "{k" and is copied alone, the
  // second fills to 3, and the last '}' is copied, giving "{3}".
  const FillCase cases[] = {
      {"Part {k} of {n}", "Part 3 of 12", "integers in decimal"},
      {"{s} s", "-5 s", "negative {s} keeps its sign"},
      {"{done}/{eta}", "1.20 GB/4 min", "texts unchanged"},
      {"{ray} {file} {x}", "8a1b data.pak 5 MB", "names the engine also knows"},
      {"{total}|{v}|{d}", "||", "empty texts"},
      {"{speeds} {k}", "{speeds} 3", "unknown name kept, braces included"},
      {"{} {k}", "{} 3", "empty name kept"},
      {"{k", "{k", "'{' without '}' copied"},
      {"k} {n", "k} {n", "stray braces copied"},
      {"{{k}}", "{3}", "outer braces copied, inner name filled"},
      {"{a{k}", "{a3", "unknown name up to the first '}' is copied character by character"},
      {"· {n} ·", "· 12 ·", "multi-byte text around a placeholder"},
      {"", "", "empty template"},
  };
  for (const FillCase& c : cases) {
    EXPECT_EQ(fill_placeholders(c.text, params), c.expected) << c.comment;
  }
}

// The engine overload knows only its six names, so front-end names pass through unfilled.
TEST(MessagesFill, EngineFillsErrorParamsNamesOnly) {
  ErrorParams params;
  params.retry_s = 30;
  params.ray = "8a1b";
  params.version = 417;
  params.drive = "/mnt/e";
  params.file = "ironvale.exe";
  params.bytes = 2'500'000'000;
  // bytes of 2'500'000'000 go through engine_size_text, giving "2.50 GB".
  const FillCase cases[] = {
      {"{s}|{ray}|{v}|{d}|{file}|{x}", "30|8a1b|417|/mnt/e|ironvale.exe|2.50 GB", "every engine name"},
      {"{k} {n} {done} {eta}", "{k} {n} {done} {eta}", "front-end names left untouched"},
      {"{s", "{s", "unclosed"},
  };
  for (const FillCase& c : cases) {
    EXPECT_EQ(fill_placeholders(c.text, params), c.expected) << c.comment;
  }
}

TEST(MessagesFill, EngineDefaultsForEmptyOrOutOfRangeParams) {
  struct Case {
    const char* text;
    ErrorParams params;
    const char* expected;
    const char* comment;
  };
  // Each case starts from defaults and changes one field. The {x} case shows that zero bytes still
  // reads in MB.
  const Case cases[] = {
      {"{s}", Params().retry_s(0), "1", "retry 0 written as 1"},
      {"{s}", Params().retry_s(-40), "1", "negative retry written as 1"},
      {"{s}", Params().retry_s(1), "1", "retry 1"},
      {"{ray}", Params().ray(""), "unknown", "empty ray"},
      {"{d}", Params().drive("/"), "/", "the root volume"},
      {"{d}", Params().drive("/mnt/games"), "/mnt/games", "a mount point"},
      {"{d}", Params().drive(""), "the install drive", "no mount point known"},
      {"{file}", Params().file(""), "A game file", "empty file name"},
      {"{x}", Params().bytes(0), "0 MB", "zero bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fill_placeholders(c.text, c.params), c.expected) << c.comment;
  }
}

// Checks that the three entry points agree: the swap happens only for the two VX-UPD codes, and
// only with playable false.
TEST(MessagesErrors, FreshWordingOnlyWhenNothingIsPlayable) {
  struct Case {
    const char* code;
    bool playable;
    const char* expected;
  };
  // VX-UPD-004 and VX-NET-001 with playable false show that other codes keep their own wording.
  const Case cases[] = {
      {"VX-UPD-001", true, "Update information could not be verified. Your installed version is unchanged."},
      {"VX-UPD-001", false, "Download information could not be verified. Retrying automatically."},
      {"VX-UPD-002", true, "The update server is unreachable. You can still play the installed version."},
      {"VX-UPD-002", false,
       "The download server cannot be reached right now. The download will start automatically when it is "
       "available."},
      {"VX-UPD-004", false, "Update information is invalid. Please try again later."},
      {"VX-NET-001", false,
       "No internet connection. The download will continue automatically when you are back online."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + (c.playable ? " playable" : " not playable"));
    EXPECT_EQ(error_text(c.code, c.playable), c.expected);
    EXPECT_EQ(engine_message(c.code, Params().playable(c.playable)), c.expected);
    const EngineError error = make_engine_error(c.code, Params().playable(c.playable));
    // The record keeps the base code, never the "/fresh" one.
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, c.expected);
  }
}

// The front-end path applies no engine defaults: {s} of 0 prints "0" rather than "1", and an empty
// {file} leaves the message starting with a blank.
TEST(MessagesErrors, FrontEndTextsFillTextParams) {
  TextParams params;
  params.s = 0;
  params.ray = "7c2f";
  params.d = "D:";
  params.x = "3.10 GB";
  params.file = "";
  params.v = "12";
  EXPECT_EQ(error_text("VX-CDN-001", true, params), "The download server is busy. Retrying in 0 s.");
  EXPECT_EQ(error_text("VX-CDN-002", true, params),
            "The download was blocked by a security check (Ray ID 7c2f). Please try again later or contact support.");
  EXPECT_EQ(error_text("VX-DISK-001", true, params), "Not enough disk space. 3.10 GB more is needed on drive D:.");
  // The front end's {file} is already formatted: an empty one stays empty.
  EXPECT_EQ(error_text("VX-FILE-001", true, params),
            " is in use by another program. Close it and the download will continue.");
  EXPECT_EQ(error_text("VX-UPD-003", true, params), "A new version is available. Continuing with version 12.");
}

TEST(MessagesErrors, EngineMessagesFillErrorParams) {
  struct Case {
    const char* code;
    ErrorParams params;
    const char* expected;
  };
  // The VX-FILE-001 and VX-DISK-006 cases use all defaults, showing "A game file" and "the install
  // drive". VX-DISK-002 shows 999'600'000 bytes as "1000 MB", and the last three codes all fall
  // back.
  const Case cases[] = {
      {"VX-FILE-001", {}, "A game file is in use by another program. Close it and the download will continue."},
      {"VX-FILE-002", Params().file("VEXA.exe"),
       "Your antivirus blocked VEXA.exe. Restore it from quarantine or contact support."},
      {"VX-CDN-001", Params().retry_s(0), "The download server is busy. Retrying in 1 s."},
      {"VX-CDN-001", Params().retry_s(45), "The download server is busy. Retrying in 45 s."},
      {"VX-CDN-002",
       {},
       "The download was blocked by a security check (Ray ID unknown). Please try again later or contact support."},
      {"VX-UPD-003", Params().version(4000000000u), "A new version is available. Continuing with version 4000000000."},
      {"VX-DISK-001", Params().drive("/mnt/games").bytes(2'500'000'000),
       "Not enough disk space. 2.50 GB more is needed on drive /mnt/games."},
      {"VX-DISK-002", Params().drive("/").bytes(999'600'000),
       "The disk is full. Free up 1000 MB on drive /. The download resumes automatically."},
      {"VX-DISK-006",
       {},
       "Windows reported a read/write error on drive the install drive. Check the drive and try again."},
      {"VX-NOPE-001", {}, k_app_099},
      {"VX-UPD-001/fresh", {}, k_app_099},
      {"", {}, k_app_099},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine_message(c.code, c.params), c.expected) << c.code;
  }
}

// Checks the whole record, comparing code, message, flag and ray together.
TEST(MessagesErrors, MakeEngineErrorCarriesCodeFlagAndRay) {
  struct Case {
    const char* code;
    ErrorParams params;
    EngineError expected;
  };
  // VX-DISK-007 carries false from the table. An unknown code becomes VX-APP-099 with retryable
  // true and still keeps the given ray.
  const Case cases[] = {
      {"VX-DISK-007", {}, {"VX-DISK-007", "Network drives are not supported. Choose a local drive.", false, ""}},
      {"VX-CDN-002",
       Params().ray("9f0e"),
       {"VX-CDN-002",
        "The download was blocked by a security check (Ray ID 9f0e). Please try again later or contact support.", true,
        "9f0e"}},
      // An empty ray reads "unknown" in the message while the record's ray stays empty.
      {"VX-CDN-002",
       {},
       {"VX-CDN-002",
        "The download was blocked by a security check (Ray ID unknown). Please try again later or contact support.",
        true, ""}},
      {"VX-WHAT-123", Params().ray("r"), {"VX-APP-099", k_app_099, true, "r"}},
      {"VX-UPD-002/fresh", {}, {"VX-APP-099", k_app_099, true, ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(make_engine_error(c.code, c.params), c.expected) << c.code;
  }
}

// An empty code still gets the prefix and its blank.
TEST(MessagesErrors, ErrorCodeLine) {
  EXPECT_EQ(error_code_line("VX-NET-001"), "Error code: VX-NET-001");
  EXPECT_EQ(error_code_line(""), "Error code: ");
}

// Shared by the two size formatters so their boundaries can be compared side by side.
struct SizeCase {
  std::uint64_t bytes;
  const char* expected;
  const char* comment;
};

TEST(MessagesFormat, SizeText) {
  // 999'500'000 rounds to 1000 MB and so switches to GB. 9'995'000'000 would show as 10.00 and so
  // drops to one decimal.
  const SizeCase cases[] = {
      {0, "0 MB", ""},
      {499'999, "0 MB", "rounds down below half"},
      {500'000, "1 MB", "half goes up"},
      {999'499'999, "999 MB", "last MB figure"},
      {999'500'000, "1.00 GB", "1000 MB is shown as GB"},
      {1'000'000'000, "1.00 GB", ""},
      {1'005'000'000, "1.01 GB", "half of the last decimal goes up"},
      {1'234'499'999, "1.23 GB", ""},
      {9'994'999'999, "9.99 GB", "last two-decimal figure"},
      {9'995'000'000, "10.0 GB", "one decimal from here"},
      {10'050'000'000, "10.1 GB", "half goes up"},
      {123'456'789'012, "123.5 GB", ""},
      {k_u64_max, "18446744073.7 GB", "largest size"},
  };
  for (const SizeCase& c : cases) {
    EXPECT_EQ(size_text(c.bytes), c.expected) << c.bytes << " " << c.comment;
  }
}

TEST(MessagesFormat, EngineSizeText) {
  // Stays in MB up to 999'999'999 and keeps two decimals until exactly 10 GB, unlike size_text at
  // the same inputs.
  const SizeCase cases[] = {
      {0, "0 MB", ""},
      {499'999, "0 MB", ""},
      {500'000, "1 MB", "half goes up"},
      {999'499'999, "999 MB", ""},
      {999'600'000, "1000 MB", "stays in MB below 1 GB (size_text shows 1.00 GB)"},
      {999'999'999, "1000 MB", ""},
      {1'000'000'000, "1.00 GB", ""},
      {1'005'000'000, "1.01 GB", "half of the last decimal goes up"},
      {9'994'999'999, "9.99 GB", ""},
      {9'995'000'000, "10.00 GB", "two decimals up to 10 GB"},
      {10'000'000'000, "10.0 GB", "one decimal from 10 GB"},
      {123'456'789'012, "123.5 GB", ""},
  };
  for (const SizeCase& c : cases) {
    EXPECT_EQ(engine_size_text(c.bytes), c.expected) << c.bytes << " " << c.comment;
  }
}

TEST(MessagesFormat, SpeedText) {
  struct Case {
    double bytes_per_s;
    const char* expected;
    const char* comment;
  };
  // NaN and negative speeds are both read as no speed.
  const Case cases[] = {
      {-5.0, "0 KB/s", "negative counts as 0"},
      {std::nan(""), "0 KB/s", "no measurement"},
      {0.0, "0 KB/s", ""},
      {499.9, "0 KB/s", ""},
      {500.0, "1 KB/s", "half goes up"},
      {999'499.0, "999 KB/s", "last KB figure"},
      {999'500.0, "1.0 MB/s", "1000 KB/s is shown as MB/s"},
      {1'000'000.0, "1.0 MB/s", ""},
      {1'050'000.0, "1.1 MB/s", "half goes up"},
      {12'345'678.0, "12.3 MB/s", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(speed_text(c.bytes_per_s), c.expected) << c.bytes_per_s << " " << c.comment;
  }
}

TEST(MessagesFormat, TimeLeftText) {
  struct Case {
    std::int64_t seconds;
    const char* expected;
    const char* comment;
  };
  // Each boundary pair shows where rounding moves to the next unit: 3570 s rounds to 60 min and
  // prints "1 h", and 86100 s rounds to 24 h and prints "1 d". The largest value is clamped first
  // so the half-hour offset fits.
  const Case cases[] = {
      {-10, "0 s", "negative counts as 0"},
      {0, "0 s", ""},
      {59, "59 s", "last seconds value"},
      {60, "1 min", ""},
      {89, "1 min", "rounds to the nearest minute"},
      {90, "2 min", "half goes up"},
      {3569, "59 min", "last minutes value"},
      {3570, "1 h", "rounds up to the hour"},
      {3600, "1 h", ""},
      {3899, "1 h", "nearest ten minutes"},
      {3900, "1 h 10 min", ""},
      {7200, "2 h", ""},
      {86099, "23 h 50 min", "last hours value"},
      {86100, "1 d", "rounds up to a day"},
      {88199, "1 d", "nearest hour"},
      {88200, "1 d 1 h", ""},
      {90000, "1 d 1 h", ""},
      {171000, "2 d", ""},
      {k_i64_max, "106751991167300 d 15 h", "largest value does not overflow"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(time_left_text(c.seconds), c.expected) << c.seconds << " " << c.comment;
  }
}

TEST(MessagesFormat, PercentText) {
  struct Case {
    std::uint64_t done;
    std::uint64_t total;
    const char* expected;
    const char* comment;
  };
  // Totals up to exactly 1'000'000'000 show whole percent and hold back at 99. Larger totals show
  // one decimal and hold back at 99.9, even when done and total become the same double.
  const Case cases[] = {
      {0, 0, "0%", "nothing to do"},
      {5, 0, "0%", "nothing to do"},
      {0, 1000, "0%", ""},
      {5, 1000, "1%", "half goes up"},
      {1, 3, "33%", ""},
      {999, 1000, "99%", "100 held back while unfinished"},
      {9996, 10000, "99%", "100 held back while unfinished"},
      {10000, 10000, "100%", "finished"},
      {12000, 10000, "100%", "done capped at total"},
      {999'999'999, 1'000'000'000, "99%", "a total of exactly 1 GB still shows whole percent"},
      {0, 1'000'000'001, "0.0%", "one decimal above 1 GB"},
      {1'000'000'000, 2'000'000'000, "50.0%", ""},
      {1'999'000'000, 2'000'000'000, "99.9%", "99.95 rounds to 100.0, held back while unfinished"},
      {1'999'999'999, 2'000'000'000, "99.9%", "99.9 held back while unfinished"},
      {2'000'000'000, 2'000'000'000, "100.0%", "finished"},
      {k_u64_max - 1, k_u64_max, "99.9%", "huge unfinished"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_text(c.done, c.total), c.expected) << c.done << "/" << c.total << " " << c.comment;
  }
}

TEST(MessagesFormat, OfSummaryAndSpaceLines) {
  // 500'000'000 stays in MB, while 2'000'000'000 reaches 1e9 and shows two decimals.
  EXPECT_EQ(of_text(500'000'000, 2'000'000'000), "500 MB of 2.00 GB");

  struct SummaryCase {
    std::int64_t eta_s;
    const char* expected;
    const char* comment;
  };
  // A speed of 2'500'000 B/s prints "2.5 MB/s", and 90 s rounds to "2 min". k_eta_none and -7 are
  // treated alike.
  const SummaryCase summaries[] = {
      {90, "500 MB of 2.00 GB · 2.5 MB/s · 2 min left", "estimate known"},
      {0, "500 MB of 2.00 GB · 2.5 MB/s · 0 s left", "zero is an estimate"},
      {k_eta_forming, "500 MB of 2.00 GB · 2.5 MB/s · Calculating time left...", "estimate forming"},
      {k_eta_none, "500 MB of 2.00 GB · 2.5 MB/s", "no estimate applies"},
      {-7, "500 MB of 2.00 GB · 2.5 MB/s", "any other negative"},
  };
  for (const SummaryCase& c : summaries) {
    EXPECT_EQ(summary_text(500'000'000, 2'000'000'000, 2'500'000.0, c.eta_s), c.expected) << c.comment;
  }

  struct SpaceCase {
    std::uint64_t download;
    std::uint64_t installed;
    const char* expected;
    const char* comment;
  };
  // Required space is installed + 335'544'320 + max(installed / 50, 1'073'741'824). Zero installed
  // gives 1'409'286'144, shown as "1.41 GB", and 100 GB installed gives 102'335'544'320, shown as
  // "102.3 GB". A maximal installed size saturates rather than wrapping.
  const SpaceCase spaces[] = {
      {1'000'000'000, 10'000'000'000, "Download size: 1.00 GB · Disk space required: 11.4 GB · Installed size: 10.0 GB",
       "10 GB + 320 MiB + 1 GiB margin"},
      {0, 0, "Download size: 0 MB · Disk space required: 1.41 GB · Installed size: 0 MB", "margins only"},
      {60'000'000'000, 100'000'000'000,
       "Download size: 60.0 GB · Disk space required: 102.3 GB · Installed size: 100.0 GB",
       "margin is installed / 50 above 1 GiB"},
      {0, k_u64_max, "Download size: 0 MB · Disk space required: 18446744073.7 GB · Installed size: 18446744073.7 GB",
       "required saturates instead of wrapping"},
  };
  for (const SpaceCase& c : spaces) {
    EXPECT_EQ(space_text(c.download, c.installed), c.expected) << c.comment;
  }
}

}  // namespace
}  // namespace vx::core
