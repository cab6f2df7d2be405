// A small libcurl client for the test servers' own tests: one transfer at a time, or several on one multi handle.
#pragma once

#include <curl/curl.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vx::testing {

struct Transfer {
  std::string url{};
  std::string ca_file{};      // empty: no TLS verification set up (plain servers)
  bool http2 = true;          // ask for HTTP/2 over TLS (ALPN), else HTTP/1.1 only
  std::string range{};        // CURLOPT_RANGE ("100-"), empty for none
  long timeout_ms = 10000;    // whole transfer
  long low_speed_time_s = 0;  // > 0: fail when under 1 byte/s for this long (a stalled body)
  bool decode = false;        // ask for and decode gzip
  bool follow = false;

  // Filled in by the transfer.
  CURLcode code = CURLE_OK;
  long status = 0;
  long http_version = 0;  // CURL_HTTP_VERSION_1_1 or CURL_HTTP_VERSION_2_0
  double start_transfer_s = 0;
  double total_s = 0;
  std::string body{};
  std::map<std::string, std::string> headers{};  // lower-case names, of the last response

  std::unique_ptr<CURL, void (*)(CURL*)> easy{nullptr, curl_easy_cleanup};
};

// Sets up `t.easy` for the transfer; the caller adds it to a multi handle or runs it with perform().
void prepare(Transfer& t);
// Reads the results of a finished transfer into `t`.
void finish(Transfer& t, CURLcode code);
// Runs one transfer to its end.
Transfer& perform(Transfer& t);
// Runs the transfers to their end, each group of them on one multi handle (HTTP/2 multiplexing on, at most
// `max_host_connections` per host when > 0), all groups at the same time.
void perform_together(const std::vector<std::vector<Transfer*>>& groups, long max_host_connections = 0);

}  // namespace vx::testing
