/*
 * Parses the vx-publish command line and runs one command: keygen, publish, verify or inspect.
 * run_command splits the words after the command once into ordered options and positional
 * arguments, then hands them to that command's function. Each function checks every option name
 * and value before any work starts, and a bad one ends in the usage text with exit code 1. Work
 * that fails later is reported as a Failure with exit code 2. Results go to `out`, while usage,
 * progress, problems and failures go to `err`.
 */
#include "tools/publish/commands.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "format/manifest.h"
#include "format/pointer.h"
#include "format/trusted_key.h"
#include "platform/system.h"
#include "tools/publish/describe.h"
#include "tools/publish/keys.h"
#include "tools/publish/release_check.h"
#include "tools/publish/release_writer.h"

namespace vx::publish {
namespace {

constexpr std::string_view k_usage =
    "Usage:\n"
    "  vx-publish keygen [--kid N] SECRET_KEY_FILE\n"
    "      creates a signing key (file mode 0600) and prints its public key as <kid>:<64 hex>\n"
    "  vx-publish publish --key SECRET_KEY_FILE [--kid N] --version N [--channel NAME] [--seq N]\n"
    "                     [--expires-in-days N] [--keep PATH]... [--version-file PATH]... [--mirror URL]...\n"
    "                     [--conns N] [--streams N] [--max-inflight N] [--stage-target BYTES] [--level N]\n"
    "                     [--threads N] [--allow-empty]\n"
    "                     GAME_DIR RELEASE_DIR\n"
    "      publishes GAME_DIR as a new version in RELEASE_DIR and points the channel at it; a GAME_DIR without\n"
    "      files (launchers would delete every installed file) only with --allow-empty\n"
    "  vx-publish verify --trusted-key KID:HEX [--channel NAME] RELEASE_DIR\n"
    "      checks the channel's pointer, its manifest, every blob and every file the way the launcher will\n"
    "  vx-publish inspect FILE\n"
    "      prints a pointer, a manifest, an installed record or a plan file in readable form\n";

// `options` keeps the order of the command line, so a repeated single-value option is applied once
// per occurrence and the last one wins, while --keep, --version-file, --mirror and --trusted-key
// collect every value; a non-empty `error` means the split stopped early.
struct Args {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;  // in order, repeatable
  std::string error;
};

// The options that take no value.
constexpr std::string_view k_flags[] = {"--allow-empty"};

// Splits "--name value" pairs and flags (with an empty value) from positional arguments.
Args split_args(const std::vector<std::string>& args, std::size_t first) {
  Args out;
  for (std::size_t i = first; i < args.size(); ++i) {
    // Flags are matched before the "--" test, so --allow-empty never takes the next word; any
    // other "--" word takes the next word as its value whatever it is, so "--channel --seq" sets
    // the channel to "--seq".
    if (std::find(std::begin(k_flags), std::end(k_flags), args[i]) != std::end(k_flags)) {
      out.options.emplace_back(args[i], "");
    } else if (args[i].starts_with("--")) {
      if (i + 1 >= args.size()) {
        out.error = args[i] + " needs a value";
        return out;
      }
      out.options.emplace_back(args[i], args[i + 1]);
      ++i;
    } else {
      out.positional.push_back(args[i]);
    }
  }
  return out;
}

// Accepts only a whole decimal number: from_chars takes no leading space or "+", the end check
// refuses trailing text, and a value out of T's range fails through the error code, so "12" passes
// while "12x", "" and "300" for a uint8_t fail.
template <class T>
std::optional<T> read_number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

int usage(std::FILE* err, const std::string& message) {
  std::fprintf(err, "vx-publish: %s\n%s", message.c_str(), std::string(k_usage).c_str());
  return k_exit_usage;
}

int failed(std::FILE* err, const format::Failure& failure) {
  std::fprintf(err, "vx-publish: %s\n", failure.text().c_str());
  return k_exit_failed;
}

// The key is saved before anything reaches `out`, so a public key is printed only once its secret
// half is on disk; the 999,999,999 cap keeps the kid within nine digits.
int keygen(const Args& args, std::FILE* out, std::FILE* err) {
  std::uint32_t kid = 1;
  for (const auto& [name, value] : args.options) {
    if (name != "--kid") return usage(err, "unknown option " + name);
    const std::optional<std::uint32_t> n = read_number<std::uint32_t>(value);
    if (!n || *n > 999'999'999) return usage(err, "--kid needs a number of at most 9 digits");
    kid = *n;
  }
  if (args.positional.size() != 1) return usage(err, "keygen needs one SECRET_KEY_FILE");
  const SigningKey key = SigningKey::generate();
  if (auto saved = key.save(args.positional[0]); !saved) return failed(err, saved.failure());
  std::fprintf(out, "%s\n", format::trusted_key_text(format::TrustedKey{kid, key.public_key()}).c_str());
  return k_exit_ok;
}

// Every option and the presence of --key, --version and both folders are checked before the key
// file is loaded, so a usage error never reads the key.
int publish(const Args& args, std::FILE* out, std::FILE* err, std::int64_t now) {
  PublishOptions options;
  options.now_unix_s = now;
  // hardware_concurrency may report 0; the max keeps at least one thread unless --threads sets it.
  options.threads = std::max(1U, std::thread::hardware_concurrency());
  std::optional<std::string> key_file;
  bool have_version = false;
  for (const auto& option : args.options) {
    const std::string& name = option.first;
    const std::string& value = option.second;
    // Parses `value` as the type of `field` and stores it only when it is at most `limit`
    // converted to that type; for example, --threads 300 fails the limit of 256 and leaves the
    // field untouched.
    const auto number = [&](auto& field, auto limit) {
      using T = std::remove_reference_t<decltype(field)>;
      const std::optional<T> n = read_number<T>(value);
      if (!n || *n > static_cast<T>(limit)) return false;
      field = *n;
      return true;
    };
    bool ok = true;
    if (name == "--key") {
      key_file = value;
    } else if (name == "--kid") {
      ok = number(options.kid, 999'999'999U);
    } else if (name == "--version") {
      ok = number(options.version, UINT32_MAX);
      have_version = ok;
    } else if (name == "--channel") {
      options.channel = value;
    } else if (name == "--seq") {
      // The value is parsed through a local uint64_t, so it is read and limited as a 64-bit number
      // whatever type options.seq has.
      std::uint64_t seq = 0;
      ok = number(seq, UINT64_MAX);
      options.seq = seq;
    } else if (name == "--expires-in-days") {
      // The value must be from 1 to 36,500 days; zero is refused.
      ok = number(options.expires_in_days, 36'500U) && options.expires_in_days > 0;
    } else if (name == "--allow-empty") {
      options.allow_empty = true;
    } else if (name == "--keep") {
      options.keep_files.insert(value);
    } else if (name == "--version-file") {
      options.version_files.insert(value);
    } else if (name == "--mirror") {
      options.mirrors.push_back(value);
    } else if (name == "--conns") {
      ok = number(options.conns, format::k_max_net_conns);
    } else if (name == "--streams") {
      ok = number(options.streams, format::k_max_net_streams);
    } else if (name == "--max-inflight") {
      ok = number(options.max_inflight, format::k_max_net_inflight);
    } else if (name == "--stage-target") {
      // The target must lie between format's minimum and maximum stage sizes, and snap is lowered
      // to it when larger, each time --stage-target appears.
      ok = number(options.stage_target, format::k_max_stage_target_bytes) &&
           options.stage_target >= format::k_min_stage_target_bytes;
      options.snap = std::min(options.snap, options.stage_target);
    } else if (name == "--threads") {
      ok = number(options.threads, 256U) && options.threads >= 1;
    } else if (name == "--level") {
      ok = number(options.compression_level, 22) && options.compression_level >= 1;
    } else {
      return usage(err, "unknown option " + name);
    }
    if (!ok) return usage(err, "bad value for " + name + ": " + value);
  }
  if (!key_file) return usage(err, "publish needs --key");
  if (!have_version) return usage(err, "publish needs --version");
  if (args.positional.size() != 2) return usage(err, "publish needs GAME_DIR and RELEASE_DIR");
  // A file cannot carry both flags; scan_game_dir assigns them one after the other, so the version
  // flag would replace keep.
  for (const std::string& path : options.keep_files) {
    if (options.version_files.count(path) != 0)
      return usage(err, "\"" + path + "\" cannot be both keep and version file");
  }
  options.game_dir = args.positional[0];
  options.release_dir = args.positional[1];
  options.key_file = *key_file;

  auto key = SigningKey::load(*key_file);
  if (!key) return failed(err, key.failure());
  // Each progress line is flushed at once so it shows even when `err` is buffered.
  auto report = publish_release(platform::local_file_system(), options, *key, [err](const std::string& line) {
    std::fprintf(err, "%s\n", line.c_str());
    std::fflush(err);
  });
  if (!report) return failed(err, report.failure());
  std::fprintf(out, "%s seq %llu version %u: %zu files, %zu blobs (%zu new), %zu parts, %llu bytes stored\n",
               report->pointer_path.c_str(), static_cast<unsigned long long>(report->seq), options.version,
               report->files, report->blobs, report->blobs_written, report->stages,
               static_cast<unsigned long long>(report->stored_bytes));
  return k_exit_ok;
}

// Trusted keys accumulate and the channel defaults to "live". Problems are printed first. Damaged
// blobs decide the exit code before mismatched files, so when both occur only the blob count is
// reported. Only a release with neither prints "valid" to `out`.
int verify(const Args& args, std::FILE* out, std::FILE* err, std::int64_t now) {
  std::vector<format::TrustedKey> keys;
  std::string channel = "live";
  for (const auto& [name, value] : args.options) {
    if (name == "--trusted-key") {
      const std::optional<format::TrustedKey> key = format::parse_trusted_key(value);
      if (!key) return usage(err, "--trusted-key must be <kid>:<64 hex digits>");
      keys.push_back(*key);
    } else if (name == "--channel") {
      channel = value;
    } else {
      return usage(err, "unknown option " + name);
    }
  }
  if (keys.empty()) return usage(err, "verify needs --trusted-key");
  if (args.positional.size() != 1) return usage(err, "verify needs RELEASE_DIR");
  auto check = check_release(platform::local_file_system(), args.positional[0], channel, keys, now);
  if (!check) return failed(err, check.failure());
  for (const std::string& problem : check->problems) std::fprintf(err, "%s\n", problem.c_str());
  if (check->bad_blobs > 0) {
    std::fprintf(err, "vx-publish: %zu of %zu blobs are damaged or missing\n", check->bad_blobs, check->blobs);
    return k_exit_failed;
  }
  if (check->bad_files > 0) {
    std::fprintf(err, "vx-publish: %zu of %zu files do not match their hashes\n", check->bad_files, check->files);
    return k_exit_failed;
  }
  std::fprintf(out, "%s: version %u, seq %llu, %zu files, %zu blobs: valid\n", check->pointer_path.c_str(),
               check->version, static_cast<unsigned long long>(check->seq), check->files, check->blobs);
  return k_exit_ok;
}

}  // namespace

int run_command(const std::vector<std::string>& args, std::FILE* out, std::FILE* err, std::int64_t now_unix_s) {
  // No arguments is a usage error on `err` with exit code 1, while --help or -h as the first word
  // prints the same text to `out` and succeeds.
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    std::fprintf(args.empty() ? err : out, "%s", std::string(k_usage).c_str());
    return args.empty() ? k_exit_usage : k_exit_ok;
  }
  // A split error is reported before the command word is looked at, so an unknown command followed
  // by a dangling option reports the option.
  const Args parsed = split_args(args, 1);
  if (!parsed.error.empty()) return usage(err, parsed.error);
  const std::string& command = args[0];
  if (command == "keygen") return keygen(parsed, out, err);
  if (command == "publish") return publish(parsed, out, err, now_unix_s);
  if (command == "verify") return verify(parsed, out, err, now_unix_s);
  if (command == "inspect") {
    // inspect takes no options at all, not even the flag --allow-empty.
    if (!parsed.options.empty() || parsed.positional.size() != 1) return usage(err, "inspect needs one FILE");
    return describe_file(parsed.positional[0], out, err);
  }
  return usage(err, "unknown command " + command);
}

}  // namespace vx::publish
