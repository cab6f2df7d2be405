// Lanes (one libcurl multi handle and one connection each), transfers (one HTTP GET each) and the libcurl
// callbacks that carry their bytes into the request's sink.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/net/fetcher_impl.h"
#include "format/zstd_frame.h"

namespace vx::core::net {
namespace {

// Compared byte by byte against the start of a body in check_frame_prefix; only as many bytes as
// the body has yet supplied are compared.
constexpr std::array<std::uint8_t, 4> k_zstd_magic{0x28, 0xB5, 0x2F, 0xFD};
// Passed as CURLOPT_BUFFERSIZE to every transfer, so each write callback hands over at most this
// many bytes.
constexpr long k_receive_buffer_bytes = 131072;
constexpr long k_keepalive_idle_s = 30;
constexpr long k_keepalive_interval_s = 10;
// Bounds the lane count in open_lane: this many per origin plus this many more, so two origins
// allow 48 lanes.
constexpr std::uint32_t k_max_lanes = 16;
// Mirror jobs always want this many lanes, whatever the controller asks for primary lanes.
constexpr std::uint32_t k_mirror_lanes = 2;
// Stream limit for a multiplexed mirror lane; primary lanes take theirs from the controller
// instead.
constexpr std::uint32_t k_mirror_lane_streams = 2;
// Handed to the socket configurer for each new connection, together with the lane's receive buffer
// size.
constexpr int k_keepalive_probes = 3;

// Forwards each header line to on_header as a view of size * count bytes; libcurl aborts the
// transfer when the returned count differs, so a 0 from on_header ends it.
std::size_t header_callback(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  return transfer->fetcher->on_header(*transfer, std::string_view(buffer, size * count));
}

// Forwards body bytes to on_body; as with headers, returning anything but size * count makes
// libcurl fail the transfer.
std::size_t write_callback(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  return transfer->fetcher->on_body(*transfer, reinterpret_cast<const std::uint8_t*>(buffer), size * count);
}

// Bytes of a body held back for the frame check: the whole frame header of a blob whose decoded size is known,
// else the magic number; never more than the body may hold.
std::size_t frame_prefix_wanted(const Job& job) {
  // Example: a size limit of 2 caps the wanted prefix at 2 bytes; a limit of 0 still wants 1 byte.
  const bool full_header = job.kind == k_kind_blob && job.decoded_size != 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(full_header ? k_frame_prefix_bytes : k_zstd_magic_bytes,
                                                          std::max<std::uint64_t>(1, job.size_limit())));
}

}  // namespace

// Keeps the lane's watched list of (socket, poll mask) pairs in step with libcurl: a removal drops
// the entry, a known socket gets its new mask, an unknown one is appended. Returning 0 tells
// libcurl all is well.
int Fetcher::Impl::multi_socket_callback(CURL*, curl_socket_t socket, int what, void* user, void*) {
  auto& watched = static_cast<Lane*>(user)->watched;
  const auto found =
      std::find_if(watched.begin(), watched.end(), [&](const auto& entry) { return entry.first == socket; });
  if (what == CURL_POLL_REMOVE) {
    if (found != watched.end()) watched.erase(found);
  } else if (found != watched.end()) {
    found->second = what;
  } else {
    watched.emplace_back(socket, what);
  }
  return 0;
}

// A negative timeout from libcurl clears the lane's timer (-1); otherwise the deadline is stored
// as an absolute time on the fetcher's clock, in the same milliseconds as now().
int Fetcher::Impl::multi_timer_callback(CURLM*, long timeout_ms, void* user) {
  auto* lane = static_cast<Lane*>(user);
  lane->timer_at = timeout_ms < 0 ? -1 : lane->fetcher->now() + timeout_ms;
  return 0;
}

// Only sockets that are outgoing connections are recorded on the lane and configured; the lane's
// recv_buffer is whatever open_lane computed, 0 when no speed cap was set.
int Fetcher::Impl::socket_option_callback(void* user, curl_socket_t socket, curlsocktype purpose) {
  auto* lane = static_cast<Lane*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    lane->sockets.push_back(socket);
    lane->fetcher->config_.sockets->configure(socket, k_keepalive_probes, lane->recv_buffer);
  }
  return CURL_SOCKOPT_OK;
}

// Because a close-socket function is installed, libcurl leaves the closing to this callback: the
// socket is forgotten by the lane and closed through the configured socket hooks.
int Fetcher::Impl::close_socket_callback(void* user, curl_socket_t socket) {
  auto* lane = static_cast<Lane*>(user);
  std::erase(lane->sockets, socket);
  lane->fetcher->config_.sockets->close(socket);
  return 0;
}

std::uint32_t Fetcher::Impl::lanes_wanted_for(const Job& job) const {
  return job.route == k_route_mirror ? k_mirror_lanes : controller_.lanes_wanted();
}

// A closing lane takes no new transfers. Until its connection's HTTP version is known, or when it
// is not multiplexed, a lane runs one transfer at a time; a multiplexed mirror lane takes a fixed
// number of streams, a primary one at least 1.
std::uint32_t Fetcher::Impl::lane_capacity(const Lane& lane) const {
  if (lane.closing) return 0;
  if (lane.version_known && lane.multiplexed) {
    return lane.origin_index != 0 ? k_mirror_lane_streams : std::max<std::uint32_t>(1, controller_.streams_per_lane());
  }
  return 1;
}

// Picks from this origin's open lanes. With want_own_lane an idle lane other than avoid_lane wins,
// else a new lane is opened while there are fewer than wanted + 1. Otherwise the least loaded lane
// with room (not avoid_lane) wins; failing that a lane is opened below wanted, or one more when a
// lane is being avoided. Example: wanted 3, three full lanes, avoid set, so a fourth is opened.
Lane* Fetcher::Impl::choose_lane(const Job& job, std::uint32_t avoid_lane, bool want_own_lane, std::int64_t now) {
  const std::uint32_t origin = job.origin_index();
  const std::uint32_t wanted = lanes_wanted_for(job);
  std::vector<Lane*> candidates;
  for (auto& lane : lanes_) {
    if (lane->origin_index == origin && !lane->closing) candidates.push_back(lane.get());
  }
  const auto count = static_cast<std::uint32_t>(candidates.size());
  if (want_own_lane) {
    for (Lane* lane : candidates) {
      if (lane->transfers.empty() && lane->id != avoid_lane) return lane;
    }
    if (count < wanted + 1) return open_lane(origin, now);
  }
  Lane* best = nullptr;
  for (Lane* lane : candidates) {
    if (lane->id == avoid_lane || lane->transfers.size() >= lane_capacity(*lane)) continue;
    if (best == nullptr || lane->transfers.size() < best->transfers.size()) best = lane;
  }
  if (best != nullptr) return best;
  if (count < wanted || (avoid_lane != k_no_lane && count < wanted + 1)) return open_lane(origin, now);
  // Every lane skipped above was full or avoided, so this last pass can only return the avoided
  // lane, accepted as a fallback when it has room.
  for (Lane* lane : candidates) {
    if (lane->transfers.size() < lane_capacity(*lane)) return lane;
  }
  return nullptr;
}

Lane* Fetcher::Impl::open_lane(std::uint32_t origin_index, std::int64_t now) {
  // open_lane returns nullptr, both here and when libcurl gives no multi handle; callers of
  // choose_lane must allow for a null lane.
  if (lanes_.size() >= static_cast<std::size_t>(k_max_lanes) * origins_.size() + k_max_lanes) return nullptr;
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return nullptr;
  auto lane = std::make_unique<Lane>();
  lane->id = next_lane_id_++;
  lane->multi = multi;
  lane->origin_index = origin_index;
  lane->opened_at = now;
  lane->last_data_at = now;
  lane->http11_only = http11_mode_;
  // One connection per lane: the host and total connection limits of 1 make the lane the unit of
  // connection counting.
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 1L);
  curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS,
                    static_cast<long>(std::max<std::uint32_t>(1, controller_.streams_per_lane())));
  // HTTP/1.1-only lanes turn multiplexing off, so lane_capacity's one-transfer rule matches what
  // libcurl will do.
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, lane->http11_only ? 0L : static_cast<long>(CURLPIPE_MULTIPLEX));
  lane->fetcher = this;
  // The callbacks receive the lane through the SOCKETDATA/TIMERDATA pointers; the unique_ptr keeps
  // that address stable after it moves into lanes_.
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, multi_socket_callback);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, lane.get());
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, multi_timer_callback);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, lane.get());
  if (speed_cap_ != 0) {
    // Twice the bandwidth-delay product: RTT (mean, else minimum, at least 50 ms) times the speed
    // cap, clamped to 64 KiB..2e9. Example: 40 ms counts as 50 ms; with a cap of 10,000,000 that
    // gives 0.05 * 1e7 * 2 = 1,000,000 bytes.
    const double rtt = static_cast<double>(rtt_mean_ms_ != 0 ? rtt_mean_ms_ : rtt_min_ms_);
    lane->recv_buffer = static_cast<std::int32_t>(
        std::max(65536.0, std::min(2.0e9, std::max(rtt, 50.0) / 1000.0 * static_cast<double>(speed_cap_) * 2.0)));
  }
  log_debug("lane " + std::to_string(lane->id) + " opened (" + (lane->http11_only ? "HTTP/1.1" : "HTTP/2") +
            (origin_index != 0 ? ", mirror" : "") + ")");
  ++counters_.connections_opened;
  lanes_.push_back(std::move(lane));
  dirty_ = true;
  return lanes_.back().get();
}

void Fetcher::Impl::close_lane(Lane& lane, StopReason reason, std::int64_t now) {
  // Iterates over a copy because end_transfer erases each transfer from lane.transfers. Stopping
  // first sets a stop reason, so end_transfer treats the abort as intended rather than as a
  // libcurl error.
  for (Transfer* transfer : std::vector<Transfer*>(lane.transfers)) {
    stop_transfer(*transfer, reason);
    end_transfer(*transfer, CURLE_ABORTED_BY_CALLBACK, now);
  }
  // The multi handle is cleaned up only after end_transfer has removed every easy handle from it.
  curl_multi_cleanup(lane.multi);
  lane.multi = nullptr;
  const auto found = std::find_if(lanes_.begin(), lanes_.end(), [&](const auto& l) { return l.get() == &lane; });
  // Erasing the unique_ptr destroys the lane; the reference passed in is dangling from here on.
  if (found != lanes_.end()) lanes_.erase(found);
  dirty_ = true;
}

// First marks the least loaded primary lanes as closing until no more than the controller's count
// stay open; then closes lanes that are empty and either closing or mirror lanes with no data for
// 60000 ms. Closing lanes that still carry transfers wait until they drain.
void Fetcher::Impl::housekeep_lanes(std::int64_t now) {
  std::uint32_t open_primary = 0;
  for (auto& lane : lanes_) {
    if (lane->origin_index == 0 && !lane->closing) ++open_primary;
  }
  const std::uint32_t wanted = controller_.lanes_wanted();
  while (open_primary > wanted) {
    Lane* fewest = nullptr;
    for (auto& lane : lanes_) {
      if (lane->origin_index != 0 || lane->closing) continue;
      if (fewest == nullptr || lane->transfers.size() < fewest->transfers.size()) fewest = lane.get();
    }
    if (fewest == nullptr) break;
    fewest->closing = true;
    --open_primary;
  }
  std::vector<Lane*> to_close;
  for (auto& lane : lanes_) {
    if (lane->transfers.empty() && (lane->closing || (lane->origin_index != 0 && now - lane->last_data_at >= 60000))) {
      to_close.push_back(lane.get());
    }
  }
  for (Lane* lane : to_close) close_lane(*lane, StopReason::lane_closed, now);
}

// Returns false without touching the job when libcurl will not create or accept the easy handle.
// On success the transfer is owned by transfers_, listed on the lane, and recorded as the job's
// primary or hedge.
bool Fetcher::Impl::start_transfer(Job& job, Lane& lane, bool is_hedge, std::int64_t now) {
  auto transfer = std::make_unique<Transfer>();
  Transfer& t = *transfer;
  t.fetcher = this;
  t.job = &job;
  t.lane = &lane;
  t.lane_id = lane.id;
  t.is_hedge = is_hedge;
  t.route = job.route;
  t.origin_index = lane.origin_index;
  // Resumes from the bytes the job already holds with an open-ended range, e.g. held 5000 gives
  // "5000-", unless the job forbids resuming or holds fewer than k_min_resume_bytes.
  if (job.stored_size != 0 && !job.no_resume && !job.never_resume && job.held >= k_min_resume_bytes) {
    t.start_offset = job.held;
    t.range = std::to_string(job.held) + "-";
  }
  t.url = object_url(origins_, job.path, job.route, job.mirror_index);
  t.response_start = t.start_offset;
  t.delivered_to = t.start_offset;
  t.easy = curl_easy_init();
  if (t.easy == nullptr) return false;

  CURL* easy = t.easy;
  // The origin index is clamped to the last origin so an out-of-range index still selects an
  // existing origin.
  const Origin& origin = origins_[std::min<std::size_t>(t.origin_index, origins_.size() - 1)];
  curl_easy_setopt(easy, CURLOPT_URL, t.url.c_str());
  // CURLOPT_PRIVATE and the callback data point at the Transfer, whose address stays fixed because
  // it is heap-held by the unique_ptr.
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols_.c_str());
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent_.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list_);
  // Content decoding is off so the body arrives exactly as stored, which the zstd frame check
  // relies on.
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // HTTP/2 is only offered over TLS and on lanes not forced to HTTP/1.1.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   lane.http11_only || !origin.secure ? static_cast<long>(CURL_HTTP_VERSION_1_1)
                                                      : static_cast<long>(CURL_HTTP_VERSION_2TLS));
  if (!t.range.empty()) curl_easy_setopt(easy, CURLOPT_RANGE, t.range.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config_.timers.connect_timeout_ms));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, k_keepalive_idle_s);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, k_keepalive_interval_s);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, k_receive_buffer_bytes);
  if (!config_.tls.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, config_.tls.ca_file.c_str());
  if (!config_.tls.ca_path.empty()) curl_easy_setopt(easy, CURLOPT_CAPATH, config_.tls.ca_path.c_str());
  // Direct means direct: without these libcurl would take a proxy from the environment.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  if (speed_cap_ != 0) {
    // The cap is split evenly over the controller's target transfer count, never below 1024
    // bytes/s; e.g. 1,000,000 / 8 = 125,000 per transfer.
    const std::uint64_t per_transfer =
        std::max<std::uint64_t>(1024, speed_cap_ / std::max<std::uint32_t>(1, controller_.target()));
    curl_easy_setopt(easy, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(per_transfer));
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, header_callback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_callback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  if (config_.sockets != nullptr) {
    // The lane, not the transfer: a connection outlives the transfer that opened it.
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, socket_option_callback);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &lane);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, close_socket_callback);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &lane);
  }

  if (curl_multi_add_handle(lane.multi, easy) != CURLM_OK) {
    curl_easy_cleanup(easy);
    return false;
  }
  t.started_at = now;
  t.last_data_at = now;
  lane.transfers.push_back(&t);
  ++counters_.requests_started;
  if (is_hedge) {
    ++counters_.hedges_started;
    job.hedge = &t;
  } else {
    job.primary = &t;
    // no_resume applies to one primary attempt only; starting it clears the flag so later attempts
    // may resume again.
    job.no_resume = false;
  }
  job.state = k_job_running;
  job.avoid_lane = k_no_lane;
  transfers_.push_back(std::move(transfer));
  dirty_ = true;
  return true;
}

// Only marks the transfer; the handle is torn down later by end_stopping_transfers or close_lane.
// The first reason given wins.
void Fetcher::Impl::stop_transfer(Transfer& transfer, StopReason reason) {
  if (transfer.ended) return;
  if (transfer.stop_reason == StopReason::none) transfer.stop_reason = reason;
  transfer.stopping = true;
}

void Fetcher::Impl::stop_all(StopReason reason) {
  for (auto& lane : lanes_) {
    for (Transfer* transfer : lane->transfers) stop_transfer(*transfer, reason);
  }
}

// Collects first and ends afterwards, since end_transfer edits the lane lists being walked.
void Fetcher::Impl::end_stopping_transfers(std::int64_t now) {
  std::vector<Transfer*> stopping;
  for (auto& lane : lanes_) {
    for (Transfer* transfer : lane->transfers) {
      if (transfer->stopping && !transfer->ended) stopping.push_back(transfer);
    }
  }
  for (Transfer* transfer : stopping) end_transfer(*transfer, CURLE_ABORTED_BY_CALLBACK, now);
}

// Detaches the handle from its lane, promotes a hedge to primary when the primary ends, and sends
// a running job with no transfer left back to waiting for an immediate retry. The outcome is then
// routed by stop reason, libcurl result or clean end, and the Transfer is destroyed.
void Fetcher::Impl::end_transfer(Transfer& transfer, CURLcode result, std::int64_t now) {
  if (transfer.ended) return;
  transfer.ended = true;
  Lane* lane = transfer.lane;
  if (lane != nullptr) {
    curl_multi_remove_handle(lane->multi, transfer.easy);
    lane->transfers.erase(std::remove(lane->transfers.begin(), lane->transfers.end(), &transfer),
                          lane->transfers.end());
  }
  Job& job = *transfer.job;
  if (job.primary == &transfer) {
    job.primary = job.hedge;
    job.hedge = nullptr;
  } else if (job.hedge == &transfer) {
    job.hedge = nullptr;
  }
  if (job.primary != nullptr) job.primary->is_hedge = false;
  if (job.state == k_job_running && job.primary == nullptr) {
    job.state = k_job_waiting;
    job.next_attempt = now;
  }
  if (job.state != k_job_done) {
    // A transfer that ended with its reason set was stopped on purpose, whatever libcurl reported for it.
    if (transfer.stop_reason != StopReason::none) {
      handle_stop_reason(job, transfer, now);
    } else if (result != CURLE_OK) {
      handle_curl_error(job, transfer, result, now);
    } else {
      handle_clean_end(job, transfer, now);
    }
  }
  curl_easy_cleanup(transfer.easy);
  transfer.easy = nullptr;
  // The id is copied before the erase because the erase destroys the transfer. The job itself is
  // only erased once done with neither a primary nor a hedge left.
  const std::uint64_t id = job.id;
  const bool job_finished = job.state == k_job_done && job.primary == nullptr && job.hedge == nullptr;
  transfers_.erase(std::remove_if(transfers_.begin(), transfers_.end(),
                                  [&](const std::unique_ptr<Transfer>& t) { return t.get() == &transfer; }),
                   transfers_.end());
  if (job_finished) jobs_.erase(id);
  dirty_ = true;
}

// Header lines are fed to parse_header_line until it returns true, which is taken as the end of
// the header block; the response is then judged once, and a stop during that judgment aborts the
// transfer by returning 0.
std::size_t Fetcher::Impl::on_header(Transfer& transfer, std::string_view line) {
  if (transfer.stopping || transfer.ended) return 0;
  if (transfer.headers_done) return line.size();  // trailers change nothing
  const std::int64_t t = now();
  transfer.last_data_at = t;
  transfer.lane->last_data_at = t;
  if (!parse_header_line(transfer.headers, line)) return line.size();
  transfer.headers_done = true;
  transfer.headers_at = t;
  accept_response(transfer, t);
  return transfer.stopping ? 0 : line.size();
}

// Runs once per response when its headers are complete: records timing and connection facts,
// classifies the response, resolves full-body replies to range requests, and tells the sink where
// delivery begins. Any stop here makes on_header return 0.
void Fetcher::Impl::accept_response(Transfer& transfer, std::int64_t now) {
  Job& job = *transfer.job;
  Lane& lane = *transfer.lane;
  // The cache status is lowercased once so the comparisons below and the sink see one spelling.
  std::string cache_status = transfer.headers.cf_cache_status;
  std::transform(cache_status.begin(), cache_status.end(), cache_status.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  transfer.headers.cf_cache_status = cache_status;

  curl_off_t start_us = 0;
  curl_off_t pretransfer_us = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_STARTTRANSFER_TIME_T, &start_us);
  curl_easy_getinfo(transfer.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
  // Time to first byte excludes connection setup: e.g. 45,300 µs start minus 12,100 µs pretransfer
  // gives 33 ms. Zero or negative values are not recorded.
  const std::int64_t ttfb_ms = (start_us - pretransfer_us) / 1000;
  if (ttfb_ms > 0) record_ttfb(now, ttfb_ms, cache_status == "hit");

  // The local port tells a lane's connections apart (this libcurl has no connection ids): a new one may speak
  // another HTTP version than the one before.
  long local_port = -1;
  if (curl_easy_getinfo(transfer.easy, CURLINFO_LOCAL_PORT, &local_port) == CURLE_OK && local_port > 0) {
    transfer.connection_id = local_port;
    if (local_port != lane.connection_id) {
      lane.version_known = false;
      lane.connection_id = local_port;
    }
  }
  if (!lane.version_known) {
    long version = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_HTTP_VERSION, &version);
    lane.multiplexed = version == CURL_HTTP_VERSION_2_0 || version == CURL_HTTP_VERSION_3;
    lane.version_known = true;
    // A server (or a device in between) that answers HTTP/1.1 where HTTP/2 was offered gets one request per
    // connection on more connections.
    if (version == CURL_HTTP_VERSION_1_1 && !http11_mode_ && !lane.http11_only &&
        origins_[std::min<std::size_t>(transfer.origin_index, origins_.size() - 1)].secure) {
      switch_to_http11();
    }
  }
  // Any response over a secure origin clears the TLS trouble flag.
  if (origins_[std::min<std::size_t>(transfer.origin_index, origins_.size() - 1)].secure) tls_trouble_ = false;

  transfer.classification = classify(transfer.headers, job.kind, transfer.start_offset, job.stored_size);
  if (transfer.classification.klass != ResponseClass::body) {
    stop_transfer(transfer, StopReason::rejected_response);
    return;
  }
  const std::uint64_t body_start = transfer.classification.body_start;
  // A range request answered from byte 0 means the server ignored the range. A hedge gives way; a
  // primary far enough in, on a cache miss, not yet retried, is stopped so the range can be
  // retried.
  if (transfer.start_offset > 0 && body_start == 0) {
    if (cache_status == "hit") ++counters_.full_body_hits;
    if (cache_status == "miss") ++counters_.full_body_misses;
    if (transfer.is_hedge) {
      stop_transfer(transfer, StopReason::lost_race);
      return;
    }
    if (transfer.start_offset >= k_range_retry_from_bytes && cache_status == "miss" && !job.range_retried) {
      stop_transfer(transfer, StopReason::range_ignored);
      return;
    }
  }
  transfer.usable = true;
  transfer.response_start = body_start;
  transfer.delivered_to = body_start;
  // Only bodies starting at byte 0 are checked for a zstd frame, and pointer jobs never.
  transfer.frame_check_needed = body_start == 0 && job.kind != k_kind_pointer;
  busy_count_ = 0;
  bool restart = false;
  if (!transfer.is_hedge) {
    // A primary that restarts from 0 discards what the job held, tells the sink to restart, and
    // stops the hedge, whose offsets no longer match.
    if (body_start == 0 && job.held > 0) {
      job.held = 0;
      if (job.hedge != nullptr) stop_transfer(*job.hedge, StopReason::lost_race);
      restart = true;
    }
    // A primary that begins past what the job holds would leave a hole, so it is stopped as a gap.
    if (job.held < transfer.response_start) {
      stop_transfer(transfer, StopReason::gap);
      return;
    }
  }
  const std::uint64_t held =
      job.sink->on_begin(BeginInfo{job.held, restart, transfer.headers.status, cache_status, transfer.route});
  // The sink may hold less than asked (it lost bytes): continue from what it really has.
  if (held < job.held) job.held = held;
  if (job.held < transfer.delivered_to) stop_transfer(transfer, StopReason::gap);
}

// Returns false on a mismatch, true while the prefix is still short (frame_checked stays false),
// and true with frame_checked set once the full prefix passes. Example: 3 of 4 wanted bytes held
// compares those 3 and waits.
bool Fetcher::Impl::check_frame_prefix(Transfer& transfer) {
  const Job& job = *transfer.job;
  const bool full_header = job.kind == k_kind_blob && job.decoded_size != 0;
  const std::size_t want = frame_prefix_wanted(job);
  const std::size_t have = transfer.first_bytes_held;
  const std::size_t magic = std::min(k_zstd_magic_bytes, want);
  // As far as the bytes go, they must be the magic number: a wrong first byte ends the transfer at once.
  if (std::memcmp(transfer.first_bytes.data(), k_zstd_magic.data(), std::min(have, magic)) != 0) return false;
  if (have < want) return true;
  if (full_header && !format::frame_header_matches(std::span<const std::uint8_t>(transfer.first_bytes.data(), have),
                                                   job.decoded_size)) {
    return false;
  }
  transfer.frame_checked = true;
  return true;
}

// Counts held-back prefix bytes toward the size limit. It reports the whole chunk as taken even
// while bytes are held back, and returns 0 to make libcurl abort whenever the transfer stops.
std::size_t Fetcher::Impl::on_body(Transfer& transfer, const std::uint8_t* bytes, std::size_t size) {
  Job& job = *transfer.job;
  if (!transfer.usable || transfer.stopping || transfer.ended || job.state == k_job_done) return 0;
  const std::size_t taken = size;
  const std::int64_t t = now();
  const std::uint64_t reached = transfer.delivered_to + transfer.first_bytes_held;
  if (reached + size > job.size_limit()) {
    stop_transfer(transfer, StopReason::body_too_long);
    return 0;
  }
  transfer.bytes_received += size;
  transfer.last_data_at = t;
  transfer.lane->last_data_at = t;
  transfer.lane->bytes_received += size;
  bytes_total_ += size;
  counters_.bytes_received += size;
  last_data_at_ = t;
  // Data arriving proves the connection works, so the reconnect count and backoff are reset.
  if (reconnects_ > 0) {
    reconnects_ = 0;
    reconnect_backoff_.drawn = 0;
    dirty_ = true;
  }

  if (transfer.frame_check_needed && !transfer.frame_checked) {
    // The first bytes are held back until they prove to start the expected zstd frame.
    const std::size_t take = std::min(size, frame_prefix_wanted(job) - transfer.first_bytes_held);
    std::memcpy(transfer.first_bytes.data() + transfer.first_bytes_held, bytes, take);
    transfer.first_bytes_held += take;
    if (!check_frame_prefix(transfer)) {
      stop_transfer(transfer, StopReason::not_a_frame);
      return 0;
    }
    if (!transfer.frame_checked) return taken;
    const std::size_t prefix = transfer.first_bytes_held;
    transfer.first_bytes_held = 0;
    // Once the prefix passes it is delivered first, then the rest of this chunk past the bytes
    // copied into the prefix.
    if (!deliver(transfer, transfer.first_bytes.data(), prefix)) return 0;
    bytes += take;
    size -= take;
  }
  if (size != 0 && !deliver(transfer, bytes, size)) return 0;
  return taken;
}

// Hands the sink only bytes beyond job.held. Example: delivered_to 1000, 500 bytes, held 1200
// gives 300 bytes at offset 1200. It returns false once the transfer is stopping, by gap, pause or
// otherwise.
bool Fetcher::Impl::deliver(Transfer& transfer, const std::uint8_t* bytes, std::size_t size) {
  Job& job = *transfer.job;
  const std::uint64_t start = transfer.delivered_to;
  const std::uint64_t end = start + size;
  if (job.held < start) {
    stop_transfer(transfer, StopReason::gap);
    return false;
  }
  // Bytes a sibling already delivered are skipped, not copied again.
  if (job.held < end) {
    const std::uint64_t skip = job.held - start;
    const bool pause = job.sink->on_data(
        job.held, std::span<const std::uint8_t>(bytes + skip, static_cast<std::size_t>(end - job.held)));
    job.held = end;
    if (pause) {
      // The sink keeps what it took; the request goes on from there with a new transfer.
      transfer.sink_paused = true;
      stop_transfer(transfer, StopReason::paused);
    }
  }
  transfer.delivered_to = end;
  // A sibling that has fallen k_lead_to_drop_bytes behind this transfer is stopped, leaving the
  // leader alone.
  Transfer* sibling = &transfer == job.primary ? job.hedge : job.primary;
  if (sibling != nullptr && !sibling->stopping &&
      transfer.delivered_to >= sibling->delivered_to + k_lead_to_drop_bytes) {
    stop_transfer(*sibling, StopReason::lost_race);
  }
  return !transfer.stopping;
}

// Happens at most once. Marks every primary lane closing so new lanes open with http11_only set
// from http11_mode_; mirror lanes are left as they are.
void Fetcher::Impl::switch_to_http11() {
  if (http11_mode_) return;
  http11_mode_ = true;
  http11_switched_ = true;
  controller_.enter_http11();
  for (auto& lane : lanes_) {
    if (lane->origin_index == 0) lane->closing = true;
  }
  log_info("switched to HTTP/1.1 compatibility mode");
  dirty_ = true;
}

// Re-applies the per-transfer limit to running transfers after the cap or target changes; a cap of
// 0 sets 0, which libcurl treats as unlimited.
void Fetcher::Impl::apply_speed_cap() {
  const std::uint64_t per_transfer =
      speed_cap_ == 0 ? 0
                      : std::max<std::uint64_t>(1024, speed_cap_ / std::max<std::uint32_t>(1, controller_.target()));
  for (auto& lane : lanes_) {
    for (Transfer* transfer : lane->transfers) {
      curl_easy_setopt(transfer->easy, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(per_transfer));
    }
  }
}

}  // namespace vx::core::net
