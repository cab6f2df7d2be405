// The session's frame and its release check: opening the store and the network, the signed pointer, and the
// choice of the work (nothing, a resumed plan, a repair, an install or an update).
#include "core/session/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>

#include "core/session/verify_pass.h"
#include "core/store/boot_token.h"
#include "core/store/file_check.h"
#include "core/store/install_folder.h"
#include "core/store/installed_store.h"
#include "core/store/link_guard.h"
#include "core/store/pointer_state.h"
#include "core/store/volume_info.h"
#include "core/text/messages.h"
#include "format/content_key.h"
#include "format/install_paths.h"

namespace vx::core::session {

using engine::SessionEnd;
using engine::SessionResult;

namespace {

// Each pump while a document is being fetched waits at most this long, so stop requests, network
// notices and the status are looked at again about ten times a second.
constexpr std::int64_t k_pump_wait_ms = 100;
// Pointer deadline used by check_pointer when a version is already installed or the store already
// holds a manifest, outside a recheck.
constexpr std::uint64_t k_quick_pointer_deadline_ms = 3000;
// Pointer deadline for a folder with nothing to fall back on, and for every recheck.
constexpr std::uint64_t k_pointer_deadline_ms = 20000;
// Lower bound for a manifest fetch deadline, however small the manifest.
constexpr std::uint64_t k_manifest_min_deadline_ms = 60000;
// Slowest transfer rate a manifest deadline allows for: the deadline grows by one second for each
// 16384 bytes.
constexpr std::uint64_t k_assumed_floor_bytes_per_s = 16384;
// Retry wait error_result gives a retryable failure when the session ended so that the store is
// reopened, in place of the usual 15000 ms.
constexpr std::int64_t k_reopen_store_retry_ms = 1000;
// The volume is flushed ahead of the commits after every this many bytes written (the size at which the writers
// start their own write-back): a commit then finds little left to flush. Measured on an install of 1.5 GiB:
// 4.7 s without, 4.3 s with 8 MiB, 4.4 s with 16 MiB, 4.6 s with 32 MiB.
constexpr std::uint64_t k_flush_ahead_bytes = 8ULL * 1024 * 1024;

// Deadline for a manifest of size bytes, never below the minimum. Example: 2097152 bytes gives
// 2097152 * 1000 / 16384 = 128000 ms; 500000 bytes gives 30517 ms, so the minimum 60000 ms
// applies.
std::uint64_t manifest_deadline_ms(std::uint64_t size) {
  return std::max(k_manifest_min_deadline_ms, size * 1000 / k_assumed_floor_bytes_per_s);
}

std::string host_of(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.starts_with('[')) return std::string(rest.substr(0, rest.find(']') + 1));
  return std::string(rest.substr(0, rest.find(':')));
}

}  // namespace

// Exact text match on the host, so only these three spellings count; the constructor uses the
// answer to set test_timings_.
bool is_local_server(std::string_view base_url) {
  const std::string host = host_of(base_url);
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// The returned factory holds its own copy of deps, and each session it makes gets a further copy
// moved into it.
engine::SessionFactory make_session_factory(SessionDeps deps) {
  return [deps](engine::SessionContext& context, const std::filesystem::path& folder, engine::SessionMode mode,
                engine::DriveBack drive_back) -> std::unique_ptr<engine::ISession> {
    return std::make_unique<Session>(context, folder, mode, drive_back, deps);
  };
}

// test_timings_ is fixed once, from whether the configured base URL names this machine.
Session::Session(engine::SessionContext& context, std::filesystem::path folder, engine::SessionMode mode,
                 engine::DriveBack drive_back, SessionDeps deps)
    : context_(context),
      folder_(std::move(folder)),
      mode_(mode),
      drive_back_(drive_back),
      deps_(std::move(deps)),
      test_timings_(is_local_server(context.config().base_url)),
      net_observer_(context.queue()) {}

// Tears down without a commit; run() has already made its own teardown choice when it ran.
Session::~Session() { teardown(false); }

// Monotonic milliseconds, used for every duration and deadline in the session, so wall clock
// changes do not affect them.
std::int64_t Session::now() const { return context_.clock().now_monotonic_ms(); }

// Each step returns an empty Step to go on, or the result that ends the session. A fresh folder
// checks the pointer and its manifest before open_store can create anything on disk. An existing
// install opens the store first, because the quick pointer deadline depends on installed_ and on
// the store's manifest.
SessionResult Session::run() {
  started_ms_ = now();
  speed_.reset();
  context_.log().info(fmt::format("session start: {} ({})", folder_.string(),
                                  mode_ == engine::SessionMode::repair ? "repair" : "normal"));
  SessionResult result;
  try {
    // A folder without an install or progress gets nothing written into it before the release checks out: the
    // pointer and the manifest are fetched and verified first.
    Step ended = open();
    // fresh can be worked out only once open() has succeeded, because open() sets root_.
    const bool fresh = !ended && !store::has_install_or_progress(context_.services().fs, root_);
    if (!ended && fresh) ended = check_pointer();
    if (!ended && fresh) ended = fetch_first_manifest();
    if (!ended) ended = open_store();
    if (!ended && !fresh) ended = check_pointer();
    // An ended step becomes the result as it is; otherwise run_release chooses and does the work.
    result = ended ? std::move(*ended) : run_release();
  } catch (const std::bad_alloc&) {
    context_.log().error("out of memory");
    result = error_result(std::string(engine::k_low_memory_code), "out of memory");
    result.recovery = engine::Recovery::retry;
    result.retry_ms = engine::k_low_memory_retry_ms;
  } catch (const std::exception& e) {
    context_.log().error(std::string("internal error: ") + e.what());
    result = error_result(std::string(engine::k_unexpected_error_code), e.what());
    result.recovery = engine::Recovery::none;
  }
  // An error that happens while the host is shutting down is reported as a stop or shut-down, so
  // no error is shown.
  if (context_.shutting_down() && result.kind == SessionEnd::error) result = stop_result();
  // Every result other than done carries a status snapshot with no phase, no speed and no time
  // estimate.
  if (result.kind != SessionEnd::done) {
    core::EngineStatus status = build_status();
    status.phase.clear();
    status.speed = 0;
    status.eta_s = core::k_eta_none;
    result.status = status;
  }
  // Teardown commits for stopped and shut-down sessions and for errors, except the unexpected code
  // and the two disk codes; a done result is torn down here without a commit.
  const bool commit =
      result.kind != SessionEnd::done &&
      !(result.kind == SessionEnd::error && (result.code == engine::k_unexpected_error_code ||
                                             result.code == "VX-DISK-005" || result.code == "VX-DISK-006"));
  teardown(commit);
  // Playability is worked out after teardown, from whether a version is installed and whether work
  // is left.
  if (result.kind != SessionEnd::done) result.playable = installed_ && !work_to_do_;
  result.plan_resumed = plan_resumed_;
  context_.log().info(fmt::format("session end: kind {} {}", static_cast<int>(result.kind),
                                  result.kind == SessionEnd::error ? result.code : std::string()));
  return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Results

SessionResult Session::error_result(const format::Failure& failure) {
  // Forwards the failure's code and detail to the string overload below.
  return error_result(failure.code, failure.detail);
}

// Sequence recorded with a new plan: the pointer's own sequence only when the pointer names the
// target manifest, else the installed record's, else 0.
std::uint64_t Session::plan_pointer_seq() const {
  if (pointer_ && pointer_->manifest_b3 == target_b3_) return pointer_->seq;
  return installed_record_ ? installed_record_->pointer_seq : 0;
}

// Message, retryability and ray id come from make_engine_error, and the recovery is chosen from
// these afterwards.
SessionResult Session::error_result(const std::string& code, const std::string& detail) {
  SessionResult result;
  result.kind = SessionEnd::error;
  const bool playable = installed_ && !work_to_do_;
  ErrorParams params;
  params.playable = playable;
  params.drive = volume_.root.empty() ? std::string() : volume_.root.string();
  // Only the blocked code gets the network state's detail, as its ray id; network_notice does the
  // same for the blocked state.
  if (code == "VX-CDN-002") params.ray = net_state_.detail;
  const core::EngineError error = make_engine_error(code, params);
  result.code = error.code;
  result.message = error.message;
  result.retryable = error.retryable;
  result.ray_id = error.ray_id;
  // Every retryable failure recovers by itself: a lost drive once it answers again, the rest after a while
  // (the host doubles the wait while the failure repeats); an unexpected failure waits for the player.
  if (!result.retryable || result.code == engine::k_unexpected_error_code) {
    result.recovery = engine::Recovery::none;
  } else if (result.code == "VX-DISK-005") {
    result.recovery = engine::Recovery::wait_for_drive;
  } else {
    result.recovery = engine::Recovery::retry;
    // A session that ends only so that the store is reopened is followed by the next one at once.
    result.retry_ms = reopen_store_ ? k_reopen_store_retry_ms : 15000;
  }
  // Only failures that have a detail are logged; a failure with an empty detail produces no log
  // line.
  if (!detail.empty()) context_.log().warn(fmt::format("session error {}: {}", result.code, detail));
  return result;
}

// A shut-down is reported when the host asked for one or is already shutting down; any other stop
// request is a plain stop.
SessionResult Session::stop_result() {
  SessionResult result;
  result.kind = context_.stop_request() == engine::StopRequest::shut_down || context_.shutting_down()
                    ? SessionEnd::shut_down
                    : SessionEnd::stopped;
  return result;
}

// ---------------------------------------------------------------------------------------------------------------
// open

Session::Step Session::open() {
  const Services& services = context_.services();
  // A recheck runs without showing any state to the player, so the gate is only told in the normal
  // and repair modes.
  if (mode_ != engine::SessionMode::recheck) {
    context_.gate().report_state(core::EngineState::checking, "checking");
    reported_state_ = core::EngineState::checking;
    publish_status();
  }
  auto root = store::resolve_install_folder(folder_);
  // Each failure from here on ends the session at once; root_, volume_ and the fetcher stay unset
  // after that point.
  if (!root) return error_result(root.failure());
  root_ = *root;

  auto volume = store::volume_info(services.volumes, root_);
  if (!volume) return error_result(volume.failure());
  volume_ = *volume;
  if (auto drive = store::check_network_drive(volume_); !drive) return error_result(drive.failure());
  // A missing boot token is only logged: the session goes on, and the store settings carry
  // boot_token_ as it stands.
  if (auto token = store::read_boot_token(services.environment)) {
    boot_token_ = *token;
  } else {
    context_.log().warn("boot token unavailable: " + token.failure().text());
  }
  // The profile chosen here from the machine and the drive type later sets the fetcher's tier and
  // slots and the verify readers.
  profile_ = plan::resource_profile(services.environment.machine(), volume_.hdd);
  // The network is opened last, so that the fetcher exists before any pointer check.
  return open_network();
}

Session::Step Session::open_store() {
  const Services& services = context_.services();
  // A first install starts in a folder that may not exist yet: make it with its missing parents.
  std::vector<std::filesystem::path> missing;
  // Walks up from root_ until it finds a folder that exists, stopping at the filesystem root where
  // parent_path returns the same path. A failed stat counts as missing. Example: for /a/b/c where
  // only /a exists, missing holds /a/b/c and then /a/b.
  for (std::filesystem::path folder = root_; !folder.empty() && folder != folder.parent_path();
       folder = folder.parent_path()) {
    auto info = services.fs.stat(folder);
    if (info && info->exists) break;
    missing.push_back(folder);
  }
  // Creates the folders in reverse, parents first: /a/b and then /a/b/c.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto made = services.fs.create_folder(*it); !made) return error_result(store::to_failure(made.failure()));
  }

  // The folder's volume is known now that the folder exists.
  if (auto volume = store::volume_info(services.volumes, root_)) volume_ = *volume;
  // The store gets settings built from the refreshed volume.
  auto store = store::InstallStore::open(services, root_, store_settings());
  if (!store) return error_result(store.failure());
  store_ = std::move(*store);
  // A fresh checkpoint queue goes with each newly opened store.
  checkpoints_ = std::make_unique<store::CheckpointQueue>();

  const store::OpenReport& report = store_->open_report();
  context_.log().info(
      fmt::format("store open: journal {} plan {} stop {} rehashed {} files / {} bytes, adopted {}, background {}",
                  report.journal_found, report.plan_resumed, static_cast<int>(report.stop), report.files_hashed,
                  report.bytes_hashed, report.files_adopted, report.background));
  context_.log().info(fmt::format("volume: {} trusted {} hdd {} class-B workers {}; tier {} K {} decode workers {}",
                                  volume_.fs_name, volume_.trusted, volume_.hdd, volume_.class_b_workers, profile_.tier,
                                  profile_.window, profile_.decode_workers));

  // Three cases: an unreadable record is only logged, an absent record leaves the optional empty,
  // and only a record that is present makes installed_ true.
  auto record = store::read_installed_record(services.fs, root_);
  if (!record) {
    context_.log().warn("installed.json unreadable: " + record.failure().text());
  } else if (*record) {
    installed_record_ = std::move(**record);
  }
  installed_ = installed_record_.has_value();
  return std::nullopt;
}

// Also used when prepare() reopens the store, so both stores get the same token, volume, flush
// size and cancel flag.
store::StoreSettings Session::store_settings() const {
  store::StoreSettings settings;
  settings.boot_token = boot_token_;
  settings.volume = volume_;
  settings.flush_ahead_bytes = k_flush_ahead_bytes;
  settings.cancel = context_.shutdown_flag();
  settings.drive_back = drive_back_ == engine::DriveBack::yes ? store::DriveBack::yes : store::DriveBack::no;
  return settings;
}

Session::Step Session::open_network() {
  const EngineConfig& config = context_.config();
  // The pointer's path comes from the release channel; a channel that gives no path ends the
  // session.
  auto path = format::pointer_path(config.channel);
  if (!path) return error_result(path.failure());
  pointer_path_ = *path;
  net::FetcherConfig fetch;
  fetch.base_url = config.base_url;
  fetch.mirrors = config.mirrors;
  fetch.pointer_path = pointer_path_;
  fetch.app_version = config.client_version;
  fetch.limits.tier = static_cast<std::uint8_t>(profile_.tier);
  // At least 4 slots: a profile window of 2 still gets 4.
  fetch.limits.slots = std::max<std::uint32_t>(profile_.window, 4);
  fetch.proxy_mode = config.direct_connection ? net::k_proxy_direct : net::k_proxy_auto;
  fetch.work_dir = context_.data_dir();
  fetch.logger = context_.log().spdlog_logger();
  fetch.allow_http = config.allow_http;
  fetch.network_monitor = config.network_monitor;
  fetch.clock = &context_.clock();
  fetch.sockets = deps_.sockets;
  // The trust store: OpenSSL's defaults, or the certificate file and folder the environment names.
  if (auto file = context_.services().environment.variable("SSL_CERT_FILE")) fetch.tls.ca_file = *file;
  if (auto dir = context_.services().environment.variable("SSL_CERT_DIR")) fetch.tls.ca_path = *dir;
  // An injected fetcher factory takes precedence; otherwise the real fetcher is created and passed
  // back through the IFetcher interface.
  auto fetcher = deps_.make_fetcher ? deps_.make_fetcher(fetch, &net_observer_)
                                    : [&]() -> format::Result<std::unique_ptr<net::IFetcher>> {
    auto real = net::Fetcher::create(fetch, &net_observer_);
    if (!real) return real.failure();
    return std::unique_ptr<net::IFetcher>(std::move(*real));
  }();
  if (!fetcher) return error_result(fetcher.failure());
  fetcher_ = std::move(*fetcher);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------------
// The pointer

Session::Step Session::check_pointer() {
  // Quick means a 3 s deadline, used in a normal or repair session when there is something
  // installed or stored to fall back on; a recheck always gets the full 20 s.
  const bool quick = mode_ != engine::SessionMode::recheck && (installed_ || (store_ && store_->manifest() != nullptr));
  Step ended;
  auto envelope = fetch_document(net::k_kind_pointer, pointer_path_, 0,
                                 quick ? k_quick_pointer_deadline_ms : k_pointer_deadline_ms, ended);
  // Only a stop ends the session here.
  if (ended) return ended;
  // A pointer that cannot be fetched or is rejected does not end the session: the failure is kept
  // in last_failure_, which no_release and a recheck's recheck_later use later.
  if (!envelope) {
    last_failure_ = envelope.failure();
    context_.log().warn("pointer unavailable: " + envelope.failure().detail);
    return std::nullopt;
  }
  auto pointer = accept(*envelope);
  if (!pointer) {
    last_failure_ = pointer.failure();
    context_.log().warn("pointer rejected: " + pointer.failure().text());
    return std::nullopt;
  }
  apply_pointer(*pointer);
  return std::nullopt;
}

// The installed record's pointer sequence (0 without a record) and the wall clock in whole seconds
// go to accept_pointer; a warning that the pointer state could not be saved does not reject the
// pointer.
format::Result<format::Pointer> Session::accept(std::span<const std::uint8_t> envelope) {
  const EngineConfig& config = context_.config();
  std::string warning;
  auto pointer = store::accept_pointer(context_.services().fs, context_.data_dir(), config.channel, envelope,
                                       config.trusted_keys, installed_record_ ? installed_record_->pointer_seq : 0,
                                       context_.clock().now_wall_ms() / 1000, &warning);
  if (!warning.empty()) context_.log().warn("cannot save pointer state: " + warning);
  return pointer;
}

format::Result<Session::Document> Session::submit_document(std::uint8_t kind, const std::string& path,
                                                           std::uint64_t size, std::uint64_t deadline_ms) {
  Document document;
  // Document ids are taken from a counter that only grows, so the id in a BlobNotice tells which
  // fetch it belongs to.
  document.id = next_fetch_id_++;
  engine::SessionContext* context = &context_;
  // The sink's callback posts a BlobNotice with the document's id to the session context, where
  // on_event reads it.
  document.sink = std::make_unique<BlobSink>(document.id, std::vector<std::uint8_t>{}, std::nullopt, nullptr,
                                             [context](std::uint64_t id) { context->post(engine::BlobNotice{id}); });
  net::BlobRequest request;
  request.kind = kind;
  request.path = path;
  request.stored_size = size;
  request.deadline_ms = deadline_ms;
  request.order = -1;  // before every blob
  request.sink = document.sink.get();
  auto submitted = fetcher_->submit(request);
  if (!submitted) return submitted.failure();
  document.request_id = submitted->id;
  return document;
}

// Keeps the accepted pointer and gives its network settings and mirrors to the fetcher when one
// exists.
void Session::apply_pointer(const format::Pointer& pointer) {
  context_.log().info(
      fmt::format("pointer: seq {} version {} manifest {}", pointer.seq, pointer.version, pointer.manifest_key));
  pointer_ = pointer;
  if (fetcher_) fetcher_->set_remote(pointer.net, pointer.mirrors);
}

// Fetches a document synchronously by pumping host events until the sink is released. A stop sets
// ended and returns a failure, so callers must check ended first. A failed fetch gets an error
// code chosen from its outcome and the network state.
format::Result<std::vector<std::uint8_t>> Session::fetch_document(std::uint8_t kind, const std::string& path,
                                                                  std::uint64_t size, std::uint64_t deadline_ms,
                                                                  Step& ended) {
  VX_TRY_ASSIGN(Document document, submit_document(kind, path, size, deadline_ms));
  document_ = std::move(document);
  BlobSink& sink = *document_->sink;

  // The state shown before the fetch, put back once a network notice goes away.
  std::optional<core::EngineState> state_before = reported_state_;
  while (!sink.released()) {
    const engine::StopRequest stop = context_.pump(k_pump_wait_ms);
    if (stop != engine::StopRequest::none) {
      fetcher_->cancel(document_->request_id);
      // The cancelled sink may still be called from the network thread, so it is kept in orphans_
      // until on_event sees it released.
      orphans_.push_back(std::move(document_->sink));
      document_.reset();
      ended = stop_result();
      return format::make_failure("VX-INT-CANCEL", "stopped");
    }
    // Notices and status are published only outside a recheck, which stays silent.
    if (mode_ != engine::SessionMode::recheck) {
      if (const auto notice = network_notice()) {
        context_.gate().report_error(*notice);
        notice_shown_ = true;
      } else if (notice_shown_) {
        notice_shown_ = false;
        if (state_before) context_.gate().report_state(*state_before, context_.gate().phase_key());
      }
      publish_status();
    }
  }
  // A notice still shown when the fetch ends is cleared the same way, so the earlier state
  // returns.
  if (notice_shown_) {
    notice_shown_ = false;
    if (state_before) context_.gate().report_state(*state_before, context_.gate().phase_key());
  }
  std::unique_ptr<BlobSink> done = std::move(document_->sink);
  document_.reset();
  if (done->succeeded()) return done->take_body();

  // A sink that failed without giving a reason counts as a default FetchFailure, which falls to
  // the default code.
  const net::FetchFailure failure = done->failure().value_or(net::FetchFailure{});
  std::string code = "VX-UPD-002";
  // Blocked, intercepted and proxy-auth states always give their own codes. With any set, every
  // other state except online that has a code gives that code. Otherwise there is no code from the
  // state.
  const auto state_code = [this](bool any) -> std::optional<std::string> {
    switch (static_cast<net::NetStateKind>(net_state_.kind)) {
      case net::NetStateKind::blocked:
        return std::string("VX-CDN-002");
      case net::NetStateKind::intercepted:
        return std::string("VX-NET-009");
      case net::NetStateKind::proxy_auth:
        return std::string("VX-NET-007");
      default:
        break;
    }
    if (any && net_state_.kind != static_cast<std::uint8_t>(net::NetStateKind::online) && !net_state_.code.empty()) {
      return net_state_.code;
    }
    return std::nullopt;
  };
  switch (static_cast<net::FetchOutcome>(failure.outcome)) {
    // Pumps in 10 ms steps for up to one second, until a state that explains the refusal arrives;
    // if none comes, the default code stays.
    case net::FetchOutcome::refused: {
      // The refusal and the state that explains it come from the network thread separately: wait briefly for it.
      const std::int64_t until = now() + 1000;
      std::optional<std::string> from_state = state_code(false);
      while (!from_state && now() < until) {
        context_.pump(10);
        from_state = state_code(false);
      }
      if (from_state) code = *from_state;
      break;
    }
    // A deadline accepts any code from a state other than online, such as an offline code.
    case net::FetchOutcome::deadline:
      if (auto from_state = state_code(true)) code = *from_state;
      break;
    case net::FetchOutcome::corrupt:
      code = "VX-UPD-001";
      break;
    // An invalid request is reported with the unexpected code; no_release turns that code back
    // into the default one.
    case net::FetchOutcome::invalid:
      code = std::string(engine::k_unexpected_error_code);
      break;
    default:
      break;
  }
  return format::make_failure(
      code, fmt::format("cannot fetch {}: {} {}", path, net::outcome_name(failure.outcome), failure.detail));
}

// Maps the current network state to a notice for the player. A reconnecting state counts only when
// its code starts with "VX-NET-", and an offline state with an empty code gives no notice.
std::optional<core::EngineError> Session::network_notice() const {
  std::string code;
  ErrorParams params;
  switch (static_cast<net::NetStateKind>(net_state_.kind)) {
    case net::NetStateKind::reconnecting:
      if (net_state_.code.starts_with("VX-NET-")) code = net_state_.code;
      break;
    case net::NetStateKind::offline:
      code = net_state_.code;
      break;
    case net::NetStateKind::server_busy:
      code = "VX-CDN-001";
      params.retry_s = net_state_.retry_after_s;
      break;
    case net::NetStateKind::blocked:
      code = "VX-CDN-002";
      params.ray = net_state_.detail;
      break;
    case net::NetStateKind::intercepted:
      code = "VX-NET-009";
      break;
    case net::NetStateKind::proxy_auth:
      code = "VX-NET-007";
      break;
    default:
      break;
  }
  if (code.empty()) return std::nullopt;
  // The notice tells the player whether the installed version can still be played while the
  // network is down.
  params.playable = installed_ && !work_to_do_;
  return make_engine_error(code, params);
}

// Logs only when the kind or the code changes. offline_since_ keeps the time the current offline
// period began: repeated offline states do not move it, and any other state clears it.
void Session::on_network(const net::NetState& state) {
  if (state.kind != net_state_.kind || state.code != net_state_.code) {
    context_.log().info(fmt::format("network: {} {}", net::net_state_name(state.kind), state.code));
  }
  if (state.kind == static_cast<std::uint8_t>(net::NetStateKind::offline)) {
    if (!offline_since_) offline_since_ = now();
  } else {
    offline_since_.reset();
  }
  net_state_ = state;
}

// ---------------------------------------------------------------------------------------------------------------
// prepare

format::Result<Session::ManifestDoc> Session::obtain_manifest(const format::ContentKey& key, const std::string& path,
                                                              std::uint64_t size, Step& ended) {
  // Looks in three places in order: the manifest already fetched in this session, the on-disk
  // cache (used only if it opens against the key, else it falls through), and the network. An
  // empty path means the cache only: it fails without fetching and never sets ended.
  store::IFileSystem& fs = context_.services().fs;
  if (first_manifest_ && first_manifest_b3_ == key) return *first_manifest_;
  if (auto cached = store::read_cached_manifest(fs, root_, key)) {
    if (auto manifest = format::open_manifest(*cached, cached->size(), key)) {
      return ManifestDoc{std::make_shared<const format::Manifest>(std::move(*manifest)), std::move(*cached)};
    }
  }
  if (path.empty()) return format::make_failure("VX-UPD-002", "manifest not cached");
  VX_TRY_ASSIGN(std::vector<std::uint8_t> bytes,
                fetch_document(net::k_kind_manifest, path, size, manifest_deadline_ms(size), ended));
  VX_TRY_ASSIGN(format::Manifest manifest, format::open_manifest(bytes, size, key));
  return ManifestDoc{std::make_shared<const format::Manifest>(std::move(manifest)), std::move(bytes)};
}

Session::Step Session::fetch_first_manifest() {
  // Without a pointer a fresh folder has no release to install, so the session ends with a retry.
  if (!pointer_) return no_release();
  Step ended;
  auto doc = obtain_manifest(pointer_->manifest_b3, pointer_->manifest_key, pointer_->manifest_size, ended);
  if (ended) return ended;
  if (!doc) return error_result(doc.failure());
  first_manifest_ = std::move(*doc);
  first_manifest_b3_ = pointer_->manifest_b3;
  return std::nullopt;
}

SessionResult Session::no_release() {
  // The code comes from the last pointer or manifest failure, and otherwise is the default; the
  // unexpected code is replaced by the default.
  std::string code = last_failure_ ? last_failure_->code : "VX-UPD-002";
  if (code == engine::k_unexpected_error_code) code = "VX-UPD-002";
  SessionResult result = error_result(code, last_failure_ ? last_failure_->detail : "no release");
  result.recovery = engine::Recovery::retry;
  // The retry wait overrides error_result's choice: 15 s for the default code, 30 s for
  // VX-NET-009, 60 s for any other code, and recovery is always retry.
  result.retry_ms = code == "VX-UPD-002" ? 15000 : code == "VX-NET-009" ? 30000 : 60000;
  return result;
}

Session::Step Session::prepare() {
  store::IFileSystem& fs = context_.services().fs;
  const bool store_plan = store_->plan_active();
  const std::optional<format::ContentKey> installed_b3 =
      installed_record_ ? std::optional(installed_record_->manifest_b3) : std::nullopt;

  // A recheck is done at once when a version is installed, no plan is stored, and either no
  // pointer arrived or it names the installed manifest. It asks to be run again later only when
  // the pointer check failed.
  if (mode_ == engine::SessionMode::recheck) {
    if (installed_ && !store_plan && (!pointer_ || pointer_->manifest_b3 == *installed_b3)) {
      SessionResult result;
      result.kind = SessionEnd::done;
      result.playable = true;
      result.recheck_later = !pointer_ && last_failure_.has_value();
      return result;
    }
    if (pointer_) context_.log().info(fmt::format("re-check: version {} is available", pointer_->version));
  }
  context_.gate().report_state(core::EngineState::preparing, "preparing");
  reported_state_ = core::EngineState::preparing;
  publish_status();

  // A new release while a version is installed: its manifest must be usable, else the installed one stays.
  std::optional<ManifestDoc> pointer_doc;
  if (pointer_ && installed_ && pointer_->manifest_b3 != *installed_b3) {
    Step ended;
    auto doc = obtain_manifest(pointer_->manifest_b3, pointer_->manifest_key, pointer_->manifest_size, ended);
    if (ended) return ended;
    if (!doc) {
      last_failure_ = doc.failure();
      context_.log().warn("new release unusable, keeping the installed version: " + doc.failure().text());
      // Dropping the pointer makes the target fall back to a stored plan or to the installed
      // version below.
      pointer_.reset();
    } else {
      // A failure to cache the new manifest is only logged; the manifest in memory is still used.
      if (auto cached = store::store_cached_manifest(fs, root_, doc->bytes, pointer_->manifest_b3); !cached) {
        context_.log().warn("cannot cache the new manifest: " + cached.failure().text());
      }
      pointer_doc = std::move(*doc);
    }
  }

  // The target release.
  std::optional<format::ContentKey> target_b3;
  std::string target_path;
  std::uint64_t target_size = 0;
  // The target comes first from the pointer, then from a stored plan, then from the installed
  // record. A stored plan gives no path or size, so its manifest can come only from the cache.
  if (pointer_) {
    target_b3 = pointer_->manifest_b3;
    target_path = pointer_->manifest_key;
    target_size = pointer_->manifest_size;
  } else if (store_plan) {
    target_b3 = store_->plan().manifest_b3;
  } else if (installed_) {
    target_b3 = *installed_b3;
    target_path = installed_record_->manifest_key;
    target_size = installed_record_->manifest_size;
  } else {
    return no_release();
  }

  // A journal whose manifest is missing from the cache, while the pointer still names it.
  if (const auto& missing = store_->open_report().missing_manifest; missing && pointer_ && *missing == *target_b3) {
    Step ended;
    auto doc = pointer_doc ? format::Result<ManifestDoc>(*pointer_doc)
                           : obtain_manifest(*target_b3, target_path, target_size, ended);
    if (ended) return ended;
    if (doc) {
      if (auto cached = store::store_cached_manifest(fs, root_, doc->bytes, *target_b3); cached) {
        // The old store is released before the same folder is opened again.
        store_.reset();
        auto reopened = store::InstallStore::open(context_.services(), root_, store_settings());
        if (!reopened) return error_result(reopened.failure());
        store_ = std::move(*reopened);
        context_.log().info("cached the missing manifest and reopened the journal");
      }
    }
  }

  const bool plan_for_target = store_->plan_active() && store_->plan().manifest_b3 == *target_b3;
  // Normal mode, target already installed and no plan stored: only the quick comparison against
  // installed.json is needed.
  if (mode_ == engine::SessionMode::normal && installed_ && *target_b3 == *installed_b3 && !store_->plan_active()) {
    target_b3_ = *target_b3;
    return fast_check();
  }
  // Resumes a stored plan for the target, only in normal mode and only when the store loaded the
  // plan's manifest.
  if (plan_for_target && mode_ == engine::SessionMode::normal && store_->manifest() != nullptr) {
    plan_resumed_ = true;
    target_b3_ = *target_b3;
    target_ = std::make_shared<const format::Manifest>(*store_->manifest());
    is_update_ = installed_ && *installed_b3 != *target_b3;
    if (is_update_) {
      Step ended;
      // The installed manifest comes from the cache only; without it installed_manifest_ stays
      // empty and the update still resumes.
      if (auto doc = obtain_manifest(*installed_b3, {}, 0, ended)) installed_manifest_ = doc->manifest;
    }
    work_to_do_ = !store_->all_written();
    phase_ = is_update_                                                                     ? "download_update"
             : store_->plan().kind == format::PlanKind::repair && !is_update_ && installed_ ? "repairing"
                                                                                            : "download_part";
    context_.log().info(fmt::format("resuming the plan for version {}", target_->version));
    return std::nullopt;
  }

  // A new plan for the target.
  Step ended;
  // The pointer's manifest fetched above is reused when it is the target, so it is not obtained
  // twice.
  auto doc = pointer_doc && pointer_ && *target_b3 == pointer_->manifest_b3
                 ? format::Result<ManifestDoc>(*pointer_doc)
                 : obtain_manifest(*target_b3, target_path, target_size, ended);
  if (ended) return ended;
  if (!doc) {
    SessionResult result = error_result(doc.failure());
    return result;
  }
  target_ = doc->manifest;
  target_bytes_ = std::move(doc->bytes);
  target_b3_ = *target_b3;
  return new_plan();
}

// Compares the installed files against installed.json using the installed manifest. A manifest
// that cannot be obtained ends the session as ready, with the files trusted; no changes also ends
// as ready; any change leads to a new plan.
Session::Step Session::fast_check() {
  Step ended;
  auto doc = obtain_manifest(target_b3_, installed_record_->manifest_key, installed_record_->manifest_size, ended);
  if (ended) return ended;
  if (!doc) {
    context_.log().warn("installed manifest unavailable: " + doc.failure().text());
    SessionResult result = ready();
    return result;
  }
  target_ = doc->manifest;
  target_bytes_ = std::move(doc->bytes);
  auto changed = store::changed_files(context_.services().fs, root_, *installed_record_, *target_);
  if (!changed) return error_result(changed.failure());
  if (changed->empty()) {
    context_.log().info("fast check: every file matches installed.json");
    return ready();
  }
  context_.log().info(fmt::format("fast check: {} files changed since install", changed->size()));
  return new_plan();
}

// A plan is a repair when something is installed, the mode is repair, or the stored plan is a
// repair; otherwise it is an install. Hints are gathered, files without one are verified, files
// left by another release's plan are deleted, and only then is the plan begun in the store.
Session::Step Session::new_plan() {
  const std::int64_t began = now();
  store::IFileSystem& fs = context_.services().fs;
  const format::Manifest& manifest = *target_;
  const bool repair = mode_ == engine::SessionMode::repair;
  const bool store_update_kind = store_->plan_active() && store_->plan().kind == format::PlanKind::repair;
  const format::PlanKind kind =
      installed_ || repair || store_update_kind ? format::PlanKind::repair : format::PlanKind::install;
  is_update_ = installed_ && installed_record_->manifest_b3 != target_b3_;
  if (is_update_) {
    Step ended;
    auto doc = obtain_manifest(installed_record_->manifest_b3, installed_record_->manifest_key,
                               installed_record_->manifest_size, ended);
    if (ended) return ended;
    // Without the installed manifest, before is null for an update, so every hint stays unknown
    // and the files go to verification.
    if (doc) installed_manifest_ = doc->manifest;
  }

  // What is known of the files at their paths: the fast check vouches for files the installed record still
  // describes and whose content the new release keeps; a repair checks every file.
  std::vector<std::uint8_t> hints(manifest.files.size(), static_cast<std::uint8_t>(plan::FileHint::unknown));
  std::vector<std::uint32_t> to_verify;
  if (installed_ && !repair) {
    // For an update, files are compared with the installed release; otherwise the installed
    // release is the target itself.
    const format::Manifest* before = is_update_ ? installed_manifest_.get() : target_.get();
    auto changed = store::changed_files(fs, root_, *installed_record_, manifest);
    if (changed && before != nullptr) {
      std::unordered_map<std::string_view, const format::FileEntry*> old_files;
      for (const format::FileEntry& file : before->files) old_files.emplace(file.path, &file);
      std::size_t next_changed = 0;
      for (std::uint32_t file = 0; file < manifest.files.size(); ++file) {
        while (next_changed < changed->size() && (*changed)[next_changed] < file) ++next_changed;
        if (next_changed < changed->size() && (*changed)[next_changed] == file) continue;
        const auto it = old_files.find(manifest.files[file].path);
        if (it == old_files.end()) continue;
        // A file unchanged on disk whose content hash is the same in both releases matches; a
        // different hash means its content must be replaced.
        hints[file] = static_cast<std::uint8_t>(
            it->second->hash == manifest.files[file].hash ? plan::FileHint::matches : plan::FileHint::differs);
      }
    }
  }
  // Files at their paths with the right size that nothing vouches for are verified before planning, so that a
  // damaged large file keeps its good prefix; a repair verifies every such file.
  {
    const bool same_plan = store_->plan_active() && store_->plan().manifest_b3 == target_b3_;
    for (std::uint32_t file = 0; file < manifest.files.size(); ++file) {
      // Outside a repair, files with a hint and files the same plan has already finished are
      // skipped.
      if (!repair && hints[file] != static_cast<std::uint8_t>(plan::FileHint::unknown)) continue;
      if (!repair && same_plan && store_->is_done(file)) continue;
      auto path = format::join_install_path(root_, manifest.files[file].path);
      if (!path) continue;
      auto info = fs.stat(*path);
      // Only a regular file of exactly the manifest size is worth hashing; anything else stays
      // unknown for the planner.
      if (info && info->exists && !info->is_directory && info->size == manifest.files[file].size) {
        to_verify.push_back(file);
      }
    }
  }
  if (!to_verify.empty()) {
    if (Step ended = verify_files(to_verify, hints)) return ended;
    // Verification showed its own state, so the preparing state is shown again.
    context_.gate().report_state(core::EngineState::preparing, "preparing");
    reported_state_ = core::EngineState::preparing;
    publish_status();
  }

  store::PlanRequest request;
  request.kind = kind;
  request.manifest = target_;
  request.manifest_bytes = target_bytes_;
  request.manifest_b3 = target_b3_;
  request.pointer_seq = plan_pointer_seq();
  request.file_hints = std::move(hints);
  // A repair always asks for a new plan in place of any stored one.
  request.force_new = repair;
  // The unfinished plan of another release may have written files that the target does not have. Those that the
  // installed version does not have either go now, before the new plan is stored: a run that ends before its
  // finalisation would otherwise leave them behind for good. The rest go with the update's dropped files.
  if (store_->plan_active() && store_->plan().manifest_b3 != target_b3_ && store_->manifest() != nullptr) {
    replaced_manifests_.push_back(std::make_shared<const format::Manifest>(*store_->manifest()));
    // For an update whose installed manifest is missing, the files cannot be told apart from the
    // installed version's, so nothing is deleted here.
    if (!is_update_ || installed_manifest_) delete_replaced_files(*replaced_manifests_.back());
  }
  if (auto begun = store_->begin_plan(request); !begun) return error_result(begun.failure());

  // Work remains only while the store has parts that are not written yet.
  work_to_do_ = !store_->all_written();
  phase_ = is_update_ ? "download_update" : repair && installed_ ? "repairing" : "download_part";
  const plan::PlanIndex& index = store_->plan_index();
  context_.log().info(fmt::format("plan: {} for version {} ({} ms): {} positions, {} parts, {} bytes to fetch",
                                  repair ? "repair" : "install", manifest.version, now() - began, index.item_count(),
                                  index.part_count(), index.bytes_to_fetch));
  return std::nullopt;
}

// Hashes the given files on background readers while the host loop is pumped, then writes good or
// damaged into hints. A damaged file with a usable good prefix is renamed to its part path, so
// that only its rest is fetched.
Session::Step Session::verify_files(const std::vector<std::uint32_t>& files, std::vector<std::uint8_t>& hints) {
  const std::int64_t began = now();
  store::IFileSystem& fs = context_.services().fs;
  std::vector<VerifyTask> tasks;
  for (std::uint32_t file : files) {
    auto path = format::join_install_path(root_, target_->files[file].path);
    if (path) tasks.push_back(VerifyTask{file, *path});
  }
  const std::uint32_t readers = verify_readers(volume_.hdd, profile_.decode_workers);
  store::VerifiedFolders folders;
  VerifyPass pass(fs, folders, root_, *target_, tasks, readers);
  // After an unclean stop the verifying state shows its own phase key.
  const bool unclean = store_->open_report().stop == store::StopKind::unclean;
  context_.gate().report_state(core::EngineState::verifying, unclean ? "verifying_unclean" : "verifying");
  reported_state_ = core::EngineState::verifying;
  context_.log().info(
      fmt::format("verify: {} files, {} bytes, {} reader(s)", tasks.size(), pass.total_bytes(), readers));
  // The pump loop copies the pass's progress into done, and the status reads it through
  // verifying_.
  std::atomic<std::uint64_t> done{0};
  verifying_ = VerifyWatch{pass.total_bytes(), &done, began};
  pass.start();
  while (!pass.wait(0)) {
    // On a stop, the loop waits for the readers to finish before returning, because the pass uses
    // tasks and folders, which live on this stack frame.
    if (context_.pump(100) != engine::StopRequest::none || context_.shutting_down()) {
      pass.request_stop();
      while (!pass.wait(100)) {
      }
      verifying_.reset();
      return stop_result();
    }
    done = pass.bytes_processed();
    publish_status();
  }
  done = pass.bytes_processed();
  verifying_.reset();

  // Files the store already has part files for are never counted as damaged, so their part files
  // are not replaced by a renamed prefix.
  std::set<std::uint32_t> in_progress;
  for (const store::InstallStore::PartialFile& partial : store_->partial_files()) in_progress.insert(partial.file);
  std::uint32_t damaged = 0;
  const std::vector<VerifyResult>& results = pass.results();
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const VerifyResult& result = results[i];
    const std::uint32_t file = tasks[i].file;
    if (result.outcome == VerifyOutcome::good) {
      hints[file] = static_cast<std::uint8_t>(plan::FileHint::matches);
      continue;
    }
    // Outcomes other than good or damaged leave the hint as it was.
    if (result.outcome != VerifyOutcome::damaged || in_progress.contains(file)) continue;
    ++damaged;
    hints[file] = static_cast<std::uint8_t>(plan::FileHint::differs);
    const format::FileEntry& entry = target_->files[file];
    context_.log().info(fmt::format("verify: {} is damaged (good prefix {} of {}){}", entry.path, result.good_prefix,
                                    entry.size, result.message.empty() ? std::string() : ": " + result.message));
    // A damaged large file keeps its good prefix: as its part file, the store adopts the prefix and only the rest
    // is fetched.
    if (result.good_prefix > 0 && result.good_prefix < entry.size && entry.extents.size() > 1) {
      const std::filesystem::path part = store::class_a_part_path(tasks[i].path);
      // The rename goes ahead only when check_no_links accepts the part path; any failure only
      // costs the reuse and is logged.
      const bool allowed = store::check_no_links(fs, folders, root_, part).ok();
      if (!allowed || !fs.rename(tasks[i].path, part, store::Replace::yes, store::WriteThrough::yes).ok()) {
        context_.log().warn("verify: not reusing " + entry.path);
      }
    }
  }
  context_.log().info(fmt::format("verify done in {} ms: {} damaged", now() - began, damaged));
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------------
// Events

void Session::on_event(engine::EngineEvent& event) {
  // Blob notices go to the pointer recheck, to a running transfer, or otherwise serve as a cue to
  // drop cancelled sinks that have been released.
  if (auto* notice = std::get_if<engine::BlobNotice>(&event)) {
    if (recheck_ && recheck_->id == notice->request_id) {
      on_pointer_rechecked();
    } else if (fetches_.contains(notice->request_id)) {
      on_transfer_ended(notice->request_id);
    } else {
      // A cancelled sink has had its last call: it can go.
      std::erase_if(orphans_, [](const std::unique_ptr<BlobSink>& sink) { return sink->released(); });
    }
  } else if (auto* decoded = std::get_if<engine::DecodeResult>(&event)) {
    on_decoded(*decoded);
  } else if (auto* written = std::get_if<engine::WriteResult>(&event)) {
    on_class_b_written(*written);
  } else if (auto* game = std::get_if<engine::GameNotice>(&event)) {
    game_running_ = game->running;
  } else if (auto* network = std::get_if<engine::NetworkEvent>(&event)) {
    on_network(network->state);
  } else if (auto* system = std::get_if<engine::SystemNotice>(&event)) {
    // A system notice that carries an acknowledgement is answered at once.
    if (system->ack) system->ack->set_done();
  }
}

// After the machine resumes, fetches are let go again at once, and every parked retry is made due
// now by clearing its next try time.
void Session::on_resume(const engine::ResumeEffects&) {
  if (!fetcher_) return;
  fetcher_->resume();
  fetcher_->retry_now();
  for (auto& [blob, retry] : retries_) {
    if (retry.park_kind != 0) retry.next_try_ms = 0;
  }
}

}  // namespace vx::core::session
