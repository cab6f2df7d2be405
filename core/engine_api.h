// The engine interface shared by every front end: commands in (IEngine), events out (IEngineObserver).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "format/trusted_key.h"

namespace vx::core {

// Coarse engine state. The numbers are part of the interface: front ends switch on them.
enum class EngineState : std::uint32_t {
  idle = 0,
  checking = 1,
  preparing = 2,
  downloading = 3,
  verifying = 4,
  finalizing = 5,
  ready = 6,
  paused = 7,
  error = 8,
};

// eta_s values that are not a number of seconds.
inline constexpr std::int64_t k_eta_forming = -1;
inline constexpr std::int64_t k_eta_none = -2;

// Progress snapshot delivered through on_status.
struct EngineStatus {
  std::uint64_t downloaded_bytes = 0;  // never above download_bytes
  std::uint64_t download_bytes = 0;
  std::uint64_t disk_done_bytes = 0;   // while verifying: bytes checked; otherwise bytes of files in place
  std::uint64_t disk_total_bytes = 0;  // while verifying: bytes to check; otherwise the installed size
  std::uint32_t part = 0;              // 1-based part being downloaded
  std::uint32_t parts = 0;
  std::uint32_t files_done = 0;
  std::uint32_t files_total = 0;
  double speed = 0.0;  // bytes per second
  std::int64_t eta_s = k_eta_none;
  std::string phase;  // phase key
  bool playable = false;

  friend bool operator==(const EngineStatus&, const EngineStatus&) = default;
};

// Error record delivered through on_error; always followed by on_state(error).
struct EngineError {
  std::string code;     // "VX-NET-001" ...; an unknown code is replaced by "VX-APP-099"
  std::string message;  // English player message with parameters filled in
  bool retryable = true;
  std::string ray_id;  // the server's request reference for VX-CDN-002, else empty

  friend bool operator==(const EngineError&, const EngineError&) = default;
};

// A pointer signing key: key id and Ed25519 public key.
using TrustedKey = format::TrustedKey;

inline constexpr const char* k_default_base_url = "https://download.vexaworks.com/client/";
inline constexpr const char* k_client_version = "0.1.0";

// Everything an engine is created with.
struct EngineConfig {
  std::string base_url = k_default_base_url;  // ends in '/'
  std::vector<std::string> mirrors;           // each ends in '/'
  std::string channel = "live";
  std::vector<TrustedKey> trusted_keys;
  std::filesystem::path data_dir;  // empty: the launcher data folder
  std::string client_version = k_client_version;
  std::uint64_t game_speed_cap = 0;  // bytes per second while the game runs; 0 = automatic
  bool pause_while_game_runs = true;
  std::vector<std::string> game_exe_names = {"ironvale.exe", "VEXA.exe"};
  bool watch_battery = true;
  bool keep_awake = true;
  bool watch_system = true;
  bool direct_connection = false;
  bool allow_http = false;
  bool network_monitor = true;
};

// The engine log's place in an engine data folder: "logs/engine.log"; empty when the folder is not known.
inline std::filesystem::path engine_log_path(const std::filesystem::path& data_dir) {
  return data_dir.empty() ? std::filesystem::path{} : data_dir / "logs" / "engine.log";
}

// Callbacks come from the engine thread only, never two at once. An observer copies what it needs and hands it
// to its own thread; it must not call back into the engine and wait.
class IEngineObserver {  // NOLINT(cppcoreguidelines-virtual-class-destructor): never deleted through this type
 public:
  virtual void on_state(EngineState state) = 0;
  virtual void on_status(const EngineStatus& status) = 0;
  virtual void on_error(const EngineError& error) = 0;

 protected:
  ~IEngineObserver() = default;
};

class NullObserver final : public IEngineObserver {
 public:
  void on_state(EngineState) override {}
  void on_status(const EngineStatus&) override {}
  void on_error(const EngineError&) override {}
};

// Every operation only queues a command for the engine thread and returns at once; callable from any thread.
// Destroying the engine stops the running session (which saves its progress) and waits for the engine thread.
class IEngine {
 public:
  virtual ~IEngine() = default;
  virtual void start(const std::filesystem::path& install_dir) = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  virtual void stop() = 0;
  virtual void repair() = 0;
};

}  // namespace vx::core
