/*
 * Runs libcurl transfers that are described by Transfer. prepare() builds an easy handle whose
 * callbacks write straight into that Transfer, so the Transfer must keep its address until
 * finish() has read the results. perform() runs one transfer synchronously, and perform_together()
 * drives one multi handle per group in a single loop, calling finish() as each transfer completes.
 */
#include "curl_client.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace vx::testing {
namespace {

// Returning the full byte count tells libcurl that every byte was taken; any other value would
// abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * count);
  return size * count;
}

// Called once per header line, status lines included. A new "HTTP/" line, after a redirect or an
// interim response, clears the map so that only the last response's headers remain.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    return size * count;
  }
  // Lines without a colon, such as the blank line that ends the headers, are skipped.
  // "Content-Type: text/html\r\n" becomes "content-type" = "text/html", and a repeated name keeps
  // its last value.
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos) return size * count;
  std::string name = line.substr(0, colon);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string value = line.substr(colon + 1);
  const std::size_t first = value.find_first_not_of(" \t");
  const std::size_t last = value.find_last_not_of(" \t\r\n");
  t->headers[name] = first == std::string::npos ? "" : value.substr(first, last - first + 1);
  return size * count;
}

}  // namespace

void prepare(Transfer& t) {
  t.easy.reset(curl_easy_init());
  if (!t.easy) throw std::runtime_error("curl_easy_init");
  CURL* e = t.easy.get();
  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, t.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, t.timeout_ms);
  // The transfer waits to multiplex over an existing or pending connection rather than open a new
  // one, so transfers in one group share an HTTP/2 connection when they can.
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  if (!t.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, t.ca_file.c_str());
  if (!t.range.empty()) curl_easy_setopt(e, CURLOPT_RANGE, t.range.c_str());
  if (t.low_speed_time_s > 0) {
    // A limit of 1 byte/s over low_speed_time_s seconds aborts a body that has stalled, well
    // before the overall timeout.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, t.low_speed_time_s);
  }
  // The gzip setting both sends Accept-Encoding and makes libcurl decode the body before on_body
  // sees it.
  if (t.decode) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (t.follow) curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
}

void finish(Transfer& t, CURLcode code) {
  t.code = code;
  curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &t.status);
  curl_easy_getinfo(t.easy.get(), CURLINFO_HTTP_VERSION, &t.http_version);
  curl_easy_getinfo(t.easy.get(), CURLINFO_STARTTRANSFER_TIME, &t.start_transfer_s);
  curl_easy_getinfo(t.easy.get(), CURLINFO_TOTAL_TIME, &t.total_s);
}

Transfer& perform(Transfer& t) {
  prepare(t);
  finish(t, curl_easy_perform(t.easy.get()));
  return t;
}

void perform_together(const std::vector<std::vector<Transfer*>>& groups, long max_host_connections) {
  // Each group gets its own multi handle and so its own connections; groups never share a
  // connection with each other.
  std::vector<std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)>> multis;
  for (const auto& group : groups) {
    multis.emplace_back(curl_multi_init(), curl_multi_cleanup);
    CURLM* m = multis.back().get();
    curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    if (max_host_connections > 0) curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, max_host_connections);
    for (Transfer* t : group) {
      prepare(*t);
      curl_multi_add_handle(m, t->easy.get());
    }
  }
  // Set to 1 so the loop runs at least once before any count is known.
  int running_total = 1;
  while (running_total > 0) {
    running_total = 0;
    for (std::size_t i = 0; i < multis.size(); ++i) {
      CURLM* m = multis[i].get();
      int running = 0;
      curl_multi_perform(m, &running);
      running_total += running;
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        // Only completed transfers are handled, matched back to their Transfer by easy handle.
        if (msg->msg != CURLMSG_DONE) continue;
        for (Transfer* t : groups[i]) {
          if (t->easy.get() == msg->easy_handle) finish(*t, msg->data.result);
        }
      }
    }
    // The loop waits up to 10 ms on the first multi only, so the other groups are still served at
    // least every 10 ms.
    if (running_total > 0) curl_multi_poll(multis.front().get(), nullptr, 0, 10, nullptr);
  }
  // The handles are detached before the multis are cleaned up on return; the easy handles stay in
  // their Transfers.
  for (std::size_t i = 0; i < multis.size(); ++i) {
    for (Transfer* t : groups[i]) curl_multi_remove_handle(multis[i].get(), t->easy.get());
  }
}

}  // namespace vx::testing
