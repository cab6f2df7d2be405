// A scripted HTTP server on 127.0.0.1 for network tests: HTTP/1.1 and HTTP/2 (TLS with ALPN) or plain HTTP/1.1,
// steered per path and per attempt, recording every request it sees.
//
// The server is testing/net/scripted_server.py run by Debian's /usr/bin/python3 (python3-h2, python3-trustme) as
// a child process; commands and replies travel over its standard input and output, so none of the control traffic
// shows on the wire. Each TLS server makes its own test CA at start (ca_file()) and a certificate for 127.0.0.1
// and localhost.
//
// Thread: any; the calls are serialised inside. Every call except the destructor throws std::runtime_error when
// the server does not answer as expected (it died, or refused a command), so a test fails loudly.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/net/child_process.h"
#include "testing/temp_dir.h"

namespace vx::testing {

// How the server answers one request. Unset fields keep the plain answer: the object put at the path (200, or 206
// for a satisfiable "Range: bytes=" request, 416 for an unsatisfiable one), or 404 when nothing was put there.
// Byte counts are body bytes. Several fields combine (a delay, then a throttled body that stalls, say).
struct Behaviour {
  std::optional<int> status{};  // replaces the status; >= 300 without a body of its own sends a short text body
  // Headers added or replaced (names are case-insensitive); nullopt removes the header, content-length and
  // content-type included (HTTP/1.1 then ends the body by closing the connection).
  std::map<std::string, std::optional<std::string>> headers{};
  std::optional<std::vector<std::uint8_t>> body{};  // served instead of the object (Range applies to it)
  bool portal = false;                              // a captive portal's HTML sign-in page, 200, text/html
  bool ignore_range = false;                        // 200 with the whole body whatever Range asks for
  std::optional<int> delay_headers_ms{};            // waits this long before the status line / HEADERS
  bool never_answer = false;                        // reads the request and never replies; the connection stays open
  bool close_without_answer = false;  // reads the request, then closes the connection (HTTP/1.1: FIN; HTTP/2: reset)
  std::optional<std::uint64_t> stall_after_bytes{};  // sends N body bytes then goes silent, connection left open
  std::optional<std::uint64_t> close_after_bytes{};  // sends N body bytes then resets (TCP RST; HTTP/2 RST_STREAM)
  // Sends N body bytes then ends cleanly short of Content-Length (HTTP/1.1: FIN; HTTP/2: END_STREAM).
  std::optional<std::uint64_t> truncate_after_bytes{};
  std::optional<std::uint64_t> throttle_bps{};   // body at about this many bytes a second
  bool wrong_body = false;                       // every body byte inverted: same length, other content
  std::optional<std::string> redirect{};         // 302 (or `status`) with this Location
  std::optional<std::string> retry_after{};      // Retry-After header; the status is 503 unless `status` says 429
  bool challenge = false;                        // 403 with "cf-mitigated: challenge", a cf-ray header and HTML
  bool gzip = false;                             // Content-Encoding: gzip, the body gzipped (Range is not applied)
  std::optional<std::string> cf_cache_status{};  // cf-cache-status header
};

// One request as the server saw it.
struct RequestRecord {
  double time = 0;         // CLOCK_MONOTONIC seconds (std::chrono::steady_clock's clock) when the request arrived
  int connection = 0;      // distinct per TCP connection, counting from 1
  std::string protocol{};  // "HTTP/1.1" or "HTTP/2"
  std::string method{};
  std::string path{};                            // without the query
  std::string query{};                           // after '?', empty when none
  std::string range{};                           // the Range header, empty when none
  std::map<std::string, std::string> headers{};  // lower-case names; HTTP/2 pseudo-headers (":authority") included
  int attempt = 0;                               // 1-based count of requests for this path since start or reset()
  int status = 0;                                // status answered, 0 when none was sent (yet)
  std::uint64_t bytes_sent = 0;                  // body bytes written so far
};

struct ConnectionCounts {
  int accepted = 0;  // TCP connections accepted since start or reset(), whether or not TLS completed
  int open = 0;      // of all connections, those still open
};

class ScriptedServer {
 public:
  struct Options {
    bool tls = true;
    bool http2 = true;  // with TLS: ALPN offers "h2" and "http/1.1"; false offers "http/1.1" only
    // With TLS: the server's certificate is signed by another CA than ca_file(), as a TLS-intercepting
    // middlebox's would be, so a client that trusts ca_file() refuses it.
    bool intercepting = false;
  };

  // What this machine lacks to run the server (python3, its h2 or trustme module), empty when nothing. Tests
  // skip with this text.
  static std::string missing_prerequisites();

  // Starts the server and waits (20 s at most) for it to listen. Throws std::runtime_error on failure.
  static std::unique_ptr<ScriptedServer> start(const Options& options);
  static std::unique_ptr<ScriptedServer> start() { return start(Options{}); }

  // Closes the server's standard input, waits for it to exit, and kills it after a grace period.
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  [[nodiscard]] std::string base_url() const;  // "https://127.0.0.1:<port>/", or "http://..." when plain
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string ca_file() const;  // the test CA's PEM file; empty when plain

  // Serves `body` at `path` ("/c/ab/....bin" or "c/ab/....bin": a missing leading '/' is added).
  void put(const std::string& path, std::vector<std::uint8_t> body,
           const std::string& content_type = "application/octet-stream");
  // Answers the `attempt`-th request for `path` (1-based, counted since start or reset()) as `behaviour` says;
  // attempt 0 applies to every request that has no script of its own. A later script for the same attempt
  // replaces the earlier one.
  void script(const std::string& path, int attempt, const Behaviour& behaviour);
  // Every request seen since start or reset(), in arrival order. A request is logged as it arrives; its status
  // and bytes_sent grow as the answer goes out.
  [[nodiscard]] std::vector<RequestRecord> requests() const;
  // The log once it holds at least `count` requests, or as it is after `timeout` (for a client on another thread).
  [[nodiscard]] std::vector<RequestRecord> wait_for_requests(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  [[nodiscard]] ConnectionCounts connections() const;
  // Closes every open connection with a reset, as a server restart would.
  void drop_connections();
  // Forgets the request log, the scripts, the attempt counts and the accepted-connection count; objects stay and
  // connection ids keep counting up.
  void reset();

 private:
  ScriptedServer() = default;
  std::string command(const std::string& line) const;  // one reply line; throws unless {"ok": true}

  TempDir dir_;
  std::unique_ptr<ChildProcess> child_;
  bool tls_ = true;
  int port_ = 0;
  std::string ca_file_;
  mutable std::mutex mutex_;
};

// A test CA and a server certificate for 127.0.0.1 and localhost, as PEM files.
struct TestCertificates {
  std::filesystem::path ca_file{};    // ca.pem
  std::filesystem::path cert_file{};  // server.pem: the server certificate and its chain
  std::filesystem::path key_file{};   // server.key
};

// Writes ca.pem, server.pem and server.key into `dir` (created when missing). Throws std::runtime_error on failure.
TestCertificates make_test_certificates(const std::filesystem::path& dir);

// The path of scripted_server.py in the source tree.
std::filesystem::path scripted_server_script();

}  // namespace vx::testing
