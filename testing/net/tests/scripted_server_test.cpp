/*
 * Exercises ScriptedServer by driving it with the curl client helpers (Transfer, perform, prepare,
 * perform_together). Each test compares what the client receives with what the server records in
 * requests() and connections(). The fixture starts one server per test and puts a 300000-byte
 * generated object at /c/ab/blob.bin. Case loops call reset() before scripting a Behaviour, which
 * clears the log, the scripts and the attempt count left by the previous case. A Behaviour is
 * keyed by path and attempt: attempt n applies to the nth request to that path, and attempt 0 to
 * every request without its own script.
 */
#include "testing/net/scripted_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "curl_client.h"

namespace vx::testing {
namespace {

// Fills `size` bytes from `seed` with a linear congruential step modulo 2^32, keeping the top byte
// of each state because the low bits of such a step repeat quickly. The same seed always gives the
// same bytes, so a test can rebuild expected bodies.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// Copies bytes [first, first + count) into a string to compare with a curl body; npos means "to
// the end". Example: text(object_, 1000, 10) holds bytes 1000 to 1009. A count of 0 gives "",
// which is how the cases with no body compare.
std::string text(const std::vector<std::uint8_t>& bytes, std::size_t first = 0, std::size_t count = std::string::npos) {
  const std::size_t end = count == std::string::npos ? bytes.size() : first + count;
  return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(first),
                     bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// The do/while(false) makes the macro a single statement. GTEST_SKIP returns from the enclosing
// function, so in SetUp it also stops the server from starting.
#define VX_SKIP_WITHOUT_SERVER()                                                         \
  do {                                                                                   \
    if (const std::string why = ScriptedServer::missing_prerequisites(); !why.empty()) { \
      GTEST_SKIP() << why;                                                               \
    }                                                                                    \
  } while (false)

class ScriptedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_SKIP_WITHOUT_SERVER();
    server_ = ScriptedServer::start();
    // Every TEST_F finds the object at this path; the cases then script behaviours on it.
    server_->put("/c/ab/blob.bin", object_);
  }

  // Builds a Transfer for `path` relative to base_url that trusts the server's CA file. http2
  // chooses whether the client offers HTTP/2 or asks for HTTP/1.1 only.
  Transfer transfer(const std::string& path, bool http2 = true) const {
    Transfer t;
    t.url = server_->base_url() + path;
    t.ca_file = server_->ca_file();
    t.http2 = http2;
    return t;
  }

  // This is 300000 bytes from seed 7. The range cases' totals ("/300000") and offsets such as
  // 299999 depend on this size.
  const std::vector<std::uint8_t> object_ = pattern(300000, 7);
  std::unique_ptr<ScriptedServer> server_;
};

// An object put on the server comes back whole over each protocol the server can speak, and the log names the
// protocol the server saw.
TEST(ScriptedServerProtocols, PutObjectComesBackOverEachProtocol) {
  // This is a plain TEST without the fixture, so it checks prerequisites itself.
  VX_SKIP_WITHOUT_SERVER();
  struct Case {
    const char* comment;
    ScriptedServer::Options options;
    bool client_http2;
    long expected_version;
    const char* expected_protocol;
  };
  // Options takes {tls, http2}. The third case turns TLS on and h2 off, so ALPN gives HTTP/1.1
  // although the client offers h2. Plain HTTP has no ALPN and no CA file.
  const Case cases[] = {
      {"TLS, both offer h2", {true, true}, true, CURL_HTTP_VERSION_2_0, "HTTP/2"},
      {"TLS, client asks for HTTP/1.1 only", {true, true}, false, CURL_HTTP_VERSION_1_1, "HTTP/1.1"},
      {"TLS, server offers http/1.1 only", {true, false}, true, CURL_HTTP_VERSION_1_1, "HTTP/1.1"},
      {"plain HTTP", {false, false}, true, CURL_HTTP_VERSION_1_1, "HTTP/1.1"},
  };
  // The object is 1 << 20 = 1048576 bytes, so Content-Length and bytes_sent are checked on a large
  // body for each protocol.
  const std::vector<std::uint8_t> object = pattern(1 << 20, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    // A fresh server per case keeps each log to just this case's two requests.
    auto server = ScriptedServer::start(c.options);
    // rfind(prefix, 0) == 0 checks that base_url starts with the scheme that matches tls, followed
    // by the loopback address.
    EXPECT_EQ(server->base_url().rfind(c.options.tls ? "https://127.0.0.1:" : "http://127.0.0.1:", 0), 0u);
    EXPECT_EQ(server->ca_file().empty(), !c.options.tls);
    server->put("m/manifest.zst", object);
    // This object has an explicit content type; the blob above gets the default, checked below as
    // application/octet-stream.
    server->put("ch/live.json", bytes_of("{}"), "application/json");
    Transfer blob{.url = server->base_url() + "m/manifest.zst", .ca_file = server->ca_file(), .http2 = c.client_http2};
    Transfer pointer{.url = server->base_url() + "ch/live.json", .ca_file = server->ca_file(), .http2 = c.client_http2};
    perform(blob);
    perform(pointer);
    EXPECT_EQ(blob.code, CURLE_OK) << curl_easy_strerror(blob.code);
    EXPECT_EQ(blob.status, 200);
    EXPECT_EQ(blob.http_version, c.expected_version);
    EXPECT_TRUE(blob.body == text(object));
    EXPECT_EQ(blob.headers["content-type"], "application/octet-stream");
    EXPECT_EQ(blob.headers["content-length"], std::to_string(object.size()));
    EXPECT_EQ(pointer.body, "{}");
    EXPECT_EQ(pointer.headers["content-type"], "application/json");
    // Requests are logged in the order performed: the blob first, the pointer second.
    const auto log = server->requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].protocol, c.expected_protocol);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].path, "/m/manifest.zst");
    EXPECT_EQ(log[0].status, 200);
    EXPECT_EQ(log[0].bytes_sent, object.size());
    EXPECT_EQ(log[1].path, "/ch/live.json");
  }
}

// An intercepting server's certificate does not verify against the CA it reports; the connection is counted, and
// no request reaches the log.
TEST(ScriptedServerProtocols, InterceptingServerFailsVerification) {
  VX_SKIP_WITHOUT_SERVER();
  // intercepting = true makes the handshake fail certificate verification before any HTTP request
  // is made. connections() still counts the accepted TCP connection.
  auto server = ScriptedServer::start({.tls = true, .http2 = true, .intercepting = true});
  server->put("ch/live.json", bytes_of("{}"));
  Transfer t{.url = server->base_url() + "ch/live.json", .ca_file = server->ca_file()};
  EXPECT_EQ(perform(t).code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(t.code);
  EXPECT_TRUE(server->requests().empty());
  EXPECT_EQ(server->connections().accepted, 1);
}

// Range requests, over HTTP/1.1 and HTTP/2.
TEST_F(ScriptedServerTest, RangeRequestsAreAnswered) {
  const std::size_t total = object_.size();
  struct Case {
    const char* comment;
    std::string range;
    bool ignore_range;
    long status;
    std::size_t first;
    std::size_t count;
    std::string content_range;
  };
  const Case cases[] = {
      {"resume from an offset", "1000-", false, 206, 1000, total - 1000, "bytes 1000-299999/300000"},
      {"closed range", "10-19", false, 206, 10, 10, "bytes 10-19/300000"},
      {"last byte", "299999-", false, 206, 299999, 1, "bytes 299999-299999/300000"},
      {"suffix", "-5", false, 206, total - 5, 5, "bytes 299995-299999/300000"},
      {"end past the object", "299990-400000", false, 206, 299990, 10, "bytes 299990-299999/300000"},
      {"start at the end: unsatisfiable", "300000-", false, 416, 0, 0, "bytes */300000"},
      {"ignore_range: the whole object with 200", "1000-", true, 200, 0, total, ""},
  };
  // Every case runs first over HTTP/1.1, then over HTTP/2. reset() before each run empties the log
  // so log[0] is this run's request, and drops the ignore_range script of an earlier case.
  for (const bool http2 : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.comment) + (http2 ? " (HTTP/2)" : " (HTTP/1.1)"));
      server_->reset();
      if (c.ignore_range) server_->script("/c/ab/blob.bin", 0, Behaviour{.ignore_range = true});
      Transfer t = transfer("c/ab/blob.bin", http2);
      t.range = c.range;
      perform(t);
      EXPECT_EQ(t.status, c.status);
      // A 416 answer's body is not a slice of the object, so only its status and Content-Range are
      // compared.
      if (c.status != 416) {
        EXPECT_EQ(t.code, CURLE_OK) << curl_easy_strerror(t.code);
        EXPECT_TRUE(t.body == text(object_, c.first, c.count)) << t.body.size();
      }
      // An absent header compares as "", which is what the ignore_range case expects.
      EXPECT_EQ(t.headers.count("content-range") ? t.headers["content-range"] : "", c.content_range);
      const auto log = server_->requests();
      ASSERT_EQ(log.size(), 1u);
      // The server logs the Range header as sent, with its "bytes=" prefix, both in the parsed
      // range field and in the raw headers map.
      EXPECT_EQ(log[0].range, "bytes=" + c.range);
      EXPECT_EQ(log[0].headers.at("range"), "bytes=" + c.range);
      EXPECT_EQ(log[0].status, c.status);
    }
  }
}

// How each broken answer looks to a client, over HTTP/1.1 and HTTP/2. Each case sends at most `body_bytes` bytes
// of the body (a prefix of the object); libcurl's own timeouts end the transfers that would otherwise wait.
TEST_F(ScriptedServerTest, BrokenAnswersLookBrokenToTheClient) {
  struct Case {
    const char* comment;
    Behaviour behaviour;
    long timeout_ms;
    // These are sets of acceptable results per protocol, so a case can allow more than one
    // outcome, as the last case does on HTTP/2.
    std::set<CURLcode> codes_http1;
    std::set<CURLcode> codes_http2;
    std::size_t body_bytes;
    long status;  // 0: no status line arrived
  };
  // Each broken case sends at most 70000 body bytes. Stall then keeps the connection silent until
  // the client's 2000 ms timeout. Close resets the connection or stream. Truncate ends cleanly
  // short of Content-Length, which HTTP/1.1 reports as a partial file. The header delay of 5000 ms
  // outlasts the 300 ms client timeout.
  const Case cases[] = {
      {"stall: bytes, then silence until the client gives up",
       {.stall_after_bytes = 70000},
       2000,
       {CURLE_OPERATION_TIMEDOUT},
       {CURLE_OPERATION_TIMEDOUT},
       70000,
       200},
      {"close: bytes, then a reset (HTTP/2: of the stream)",
       {.close_after_bytes = 70000},
       10000,
       {CURLE_RECV_ERROR},
       {CURLE_HTTP2_STREAM},
       70000,
       200},
      {"truncate: a clean end short of Content-Length",
       {.truncate_after_bytes = 70000},
       10000,
       {CURLE_PARTIAL_FILE},
       {CURLE_HTTP2_STREAM},
       70000,
       200},
      {"delay longer than the client waits",
       {.delay_headers_ms = 5000},
       300,
       {CURLE_OPERATION_TIMEDOUT},
       {CURLE_OPERATION_TIMEDOUT},
       0,
       0},
      {"never answer", {.never_answer = true}, 300, {CURLE_OPERATION_TIMEDOUT}, {CURLE_OPERATION_TIMEDOUT}, 0, 0},
      {"close without an answer (HTTP/2: the connection is reset under the stream)",
       {.close_without_answer = true},
       10000,
       {CURLE_GOT_NOTHING},
       {CURLE_RECV_ERROR, CURLE_SEND_ERROR},
       0,
       0},
  };
  for (const bool http2 : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.comment) + (http2 ? " (HTTP/2)" : " (HTTP/1.1)"));
      server_->reset();
      server_->script("/c/ab/blob.bin", 0, c.behaviour);
      Transfer t = transfer("c/ab/blob.bin", http2);
      // The short timeouts end the cases that would otherwise wait forever. The 10000 ms ones
      // leave room for cases the server ends by itself.
      t.timeout_ms = c.timeout_ms;
      perform(t);
      // Prints each case's elapsed seconds to stderr; nothing is asserted on it.
      fprintf(stderr, "TIME %s %d %.3f\n", c.comment, http2, t.total_s);
      const auto& codes = http2 ? c.codes_http2 : c.codes_http1;
      EXPECT_TRUE(codes.count(t.code)) << curl_easy_strerror(t.code);
      EXPECT_EQ(t.status, c.status);
      // body_bytes is the prefix of the object the client must hold; 0 means an empty body for the
      // cases in which no status line arrives.
      EXPECT_TRUE(t.body == text(object_, 0, c.body_bytes)) << t.body.size();
      const auto log = server_->requests();
      ASSERT_EQ(log.size(), 1u);
      // The server's count of body bytes sent must match what reached the client. A status of 0 is
      // logged when no status line went out.
      EXPECT_EQ(log[0].bytes_sent, c.body_bytes);
      EXPECT_EQ(log[0].status, c.status);
    }
  }
}

// Answers that arrive whole but say something other than the object, over HTTP/1.1 and HTTP/2.
TEST_F(ScriptedServerTest, ScriptedAnswersCarryTheirStatusHeadersAndBody) {
  // Complementing every byte keeps the length and changes every byte, since b never equals ~b.
  // This is the expected body of the wrong_body case.
  std::vector<std::uint8_t> inverted = object_;
  for (auto& b : inverted) b = static_cast<std::uint8_t>(~b);
  struct Case {
    const char* comment;
    Behaviour behaviour;
    bool decode;
    long status;
    std::map<std::string, std::string> headers;  // "" : the header must be absent
    std::string body;                            // "*": not compared
  };
  // A status without a body override gets a text/plain body naming the status. retry_after alone
  // implies 503. In .headers, a value of nullopt removes the header and any other value adds or
  // replaces it. Names reach the client in lower case, so "ETag" is checked as "etag".
  const Case cases[] = {
      {"status", {.status = 500}, false, 500, {{"content-type", "text/plain"}}, "500 Internal Server Error\n"},
      {"body override", {.body = bytes_of("other")}, false, 200, {{"content-length", "5"}}, "other"},
      {"wrong body: same length, other bytes", {.wrong_body = true}, false, 200, {}, text(inverted)},
      {"gzip, decoded by the client", {.gzip = true}, true, 200, {{"content-encoding", "gzip"}}, text(object_)},
      {"portal page", {.portal = true}, false, 200, {{"content-type", "text/html; charset=utf-8"}}, "*"},
      {"redirect", {.redirect = "/elsewhere"}, false, 302, {{"location", "/elsewhere"}}, "*"},
      {"retry-after with 503", {.retry_after = "7"}, false, 503, {{"retry-after", "7"}}, "503 Service Unavailable\n"},
      {"retry-after with 429",
       {.status = 429, .retry_after = "2"},
       false,
       429,
       {{"retry-after", "2"}},
       "429 Too Many Requests\n"},
      {"challenge",
       {.challenge = true},
       false,
       403,
       {{"cf-mitigated", "challenge"}, {"cf-ray", "8c0ffee15ba5e000-AMS"}},
       "*"},
      {"cf-cache-status", {.cf_cache_status = "HIT"}, false, 200, {{"cf-cache-status", "HIT"}}, text(object_)},
      {"headers added, replaced and removed",
       {.headers = {{"ETag", "\"x1\""}, {"content-type", "application/zstd"}, {"cache-control", std::nullopt}}},
       false,
       200,
       {{"etag", "\"x1\""}, {"content-type", "application/zstd"}},
       text(object_)},
      {"no content-type",
       {.headers = {{"content-type", std::nullopt}}},
       false,
       200,
       {{"content-type", ""}},
       text(object_)},
      {"no content-length: the body ends with the connection (HTTP/1.1) or the stream",
       {.headers = {{"content-length", std::nullopt}}},
       false,
       200,
       {{"content-length", ""}},
       text(object_)},
  };
  for (const bool http2 : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.comment) + (http2 ? " (HTTP/2)" : " (HTTP/1.1)"));
      server_->reset();
      server_->script("/c/ab/blob.bin", 0, c.behaviour);
      Transfer t = transfer("c/ab/blob.bin", http2);
      // decode makes the client undo Content-Encoding, so the gzip case's body equals the raw
      // object.
      t.decode = c.decode;
      perform(t);
      EXPECT_EQ(t.code, CURLE_OK) << curl_easy_strerror(t.code);
      EXPECT_EQ(t.status, c.status);
      for (const auto& [name, value] : c.headers) {
        // An empty expected value means the header must be absent.
        if (value.empty()) {
          EXPECT_EQ(t.headers.count(name), 0u) << name;
        } else {
          EXPECT_EQ(t.headers[name], value) << name;
        }
      }
      // "*" skips bodies whose bytes the case does not fix, such as the portal page and the
      // redirect.
      if (c.body != "*") {
        EXPECT_TRUE(t.body == c.body) << t.body.size();
      }
    }
  }
}

// A delayed or throttled answer still arrives whole, and not before the delay or the rate allows.
TEST_F(ScriptedServerTest, DelayAndThrottleSlowTheAnswerDown) {
  Transfer delayed = transfer("c/ab/blob.bin");
  // Attempts count requests to this path since SetUp: the delayed request is attempt 1 and the
  // throttled one attempt 2.
  server_->script("/c/ab/blob.bin", 1, Behaviour{.delay_headers_ms = 300});
  perform(delayed);
  EXPECT_EQ(delayed.code, CURLE_OK);
  // start_transfer_s, the time to the first byte, must be at least the 300 ms header delay.
  EXPECT_GE(delayed.start_transfer_s, 0.3);

  Transfer throttled = transfer("c/ab/blob.bin", false);
  throttled.range = "0-49999";
  // At 200000 bytes per second, the 50000-byte range needs at least 0.25 s, which clears the 0.2 s
  // bound.
  server_->script("/c/ab/blob.bin", 2, Behaviour{.throttle_bps = 200000});
  perform(throttled);
  EXPECT_EQ(throttled.code, CURLE_OK);
  EXPECT_TRUE(throttled.body == text(object_, 0, 50000));
  EXPECT_GE(throttled.total_s, 0.2);
}

// A script for one attempt changes that request only; attempt 0 applies to every other one.
TEST_F(ScriptedServerTest, ScriptsApplyToTheirAttempt) {
  // Attempts are counted per path, and the query is not part of the path: "other?x=1" matches
  // "/other". Over four passes each path sees attempts 1 to 4.
  server_->script("/c/ab/blob.bin", 2, Behaviour{.status = 503});
  server_->script("/other", 0, Behaviour{.status = 429});
  server_->script("/other", 3, Behaviour{.body = bytes_of("third")});
  std::vector<long> blob_statuses;
  std::vector<std::string> other_bodies;
  for (int i = 0; i < 4; ++i) {
    Transfer blob = transfer("c/ab/blob.bin");
    Transfer other = transfer("other?x=1");
    blob_statuses.push_back(perform(blob).status);
    // A non-200 answer is recorded as its status, so one vector shows both kinds of result.
    other_bodies.push_back(perform(other).status == 200 ? other.body : std::to_string(other.status));
  }
  EXPECT_EQ(blob_statuses, (std::vector<long>{200, 503, 200, 200}));
  // /other answers 429 by its attempt 0 script on every attempt except 3. Attempt 3 has its own
  // script, a body override that keeps status 200.
  EXPECT_EQ(other_bodies, (std::vector<std::string>{"429", "429", "third", "429"}));
  const auto log = server_->requests();
  ASSERT_EQ(log.size(), 8u);
  // Requests alternate blob, other, so log[3] is the second pass's /other, which is attempt 2. Its
  // query is logged apart from its path.
  EXPECT_EQ(log[3].path, "/other");
  EXPECT_EQ(log[3].query, "x=1");
  EXPECT_EQ(log[3].attempt, 2);

  server_->reset();
  EXPECT_TRUE(server_->requests().empty());
  Transfer again = transfer("other");
  EXPECT_EQ(perform(again).status, 404);  // scripts gone, nothing put at /other
  // reset() restarts the attempt count, so the next request is attempt 1 again.
  EXPECT_EQ(server_->requests().at(0).attempt, 1);
}

// Connection ids: HTTP/1.1 keep-alive reuses a connection, two transfers on one multi handle share one HTTP/2
// connection, and two multi handles open a connection each.
TEST_F(ScriptedServerTest, LogShowsWhichConnectionCarriedEachRequest) {
  {
    // One easy handle performed twice over HTTP/1.1 reuses its kept-alive connection, so the
    // server accepts just one connection.
    Transfer a = transfer("c/ab/blob.bin", false);
    prepare(a);
    ASSERT_EQ(curl_easy_perform(a.easy.get()), CURLE_OK);
    ASSERT_EQ(curl_easy_perform(a.easy.get()), CURLE_OK);  // the same handle keeps its connection
  }
  auto log = server_->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].connection, log[1].connection);
  EXPECT_EQ(log[0].protocol, "HTTP/1.1");
  EXPECT_EQ(server_->connections().accepted, 1);

  server_->reset();
  Transfer a = transfer("c/ab/blob.bin");
  Transfer b = transfer("c/ab/blob.bin");
  // Both transfers share one multi handle and travel as two HTTP/2 streams over a single
  // connection.
  perform_together({{&a, &b}});
  EXPECT_EQ(a.code, CURLE_OK);
  EXPECT_EQ(b.code, CURLE_OK);
  log = server_->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].protocol, "HTTP/2");
  EXPECT_EQ(log[0].connection, log[1].connection);
  EXPECT_EQ(server_->connections().accepted, 1);

  server_->reset();
  Transfer c = transfer("c/ab/blob.bin");
  Transfer d = transfer("c/ab/blob.bin");
  // Each transfer is in its own group, so each has its own multi handle and the server accepts two
  // connections.
  perform_together({{&c}, {&d}}, 1);
  log = server_->requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].connection, log[1].connection);
  EXPECT_EQ(server_->connections().accepted, 2);
}

// A stalled answer keeps its connection open; drop_connections() closes it, and the client sees the end.
TEST_F(ScriptedServerTest, DropConnectionsEndsAStalledAnswer) {
  // After 10 body bytes the server stalls and leaves the connection open.
  server_->script("/c/ab/blob.bin", 0, Behaviour{.stall_after_bytes = 10});
  Transfer t = transfer("c/ab/blob.bin", false);
  prepare(t);
  // The test drives the transfer by hand with a multi handle so it can act between steps, which a
  // single perform() call would not allow.
  std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)> multi(curl_multi_init(), curl_multi_cleanup);
  curl_multi_add_handle(multi.get(), t.easy.get());
  int running = 1;
  // Run the transfer until the server has sent its 10 bytes, then drop the connection under it.
  while (running > 0 && t.body.size() < 10) {
    // Each round does what work is ready, then waits up to 100 ms for activity. The loop stops
    // once the 10 bytes have arrived.
    curl_multi_perform(multi.get(), &running);
    curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
  }
  // The stall holds exactly one connection open at this point.
  EXPECT_EQ(server_->connections().open, 1);
  server_->drop_connections();
  // After the drop, libcurl sees the connection end and finishes the transfer.
  while (running > 0) {
    curl_multi_perform(multi.get(), &running);
    curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
  }
  int queued = 0;
  // The finished transfer's message carries its result, which must be an error because the body
  // ended short.
  CURLMsg* msg = curl_multi_info_read(multi.get(), &queued);
  ASSERT_NE(msg, nullptr);
  EXPECT_NE(msg->data.result, CURLE_OK);
  curl_multi_remove_handle(multi.get(), t.easy.get());
  // Only the 10 bytes sent before the stall reached the client.
  EXPECT_EQ(t.body.size(), 10u);
  EXPECT_EQ(server_->connections().open, 0);
}

// The server goes with its object: nothing listens on its port afterwards.
TEST_F(ScriptedServerTest, StopsWithItsOwner) {
  // The port is read before the server is destroyed; afterwards a connect to it on loopback must
  // fail.
  const int port = server_->port();
  server_.reset();
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
}

// A bad command fails the call instead of passing unnoticed.
TEST_F(ScriptedServerTest, RefusedCommandThrows) {
  // A negative attempt is refused by the server, and script() reports the refusal as
  // std::runtime_error.
  EXPECT_THROW(server_->script("/x", -1, Behaviour{.body = std::vector<std::uint8_t>{}}), std::runtime_error);
}

}  // namespace
}  // namespace vx::testing
