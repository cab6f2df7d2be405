/*
 * Starts nginx over a temporary root with test certificates and checks two things through the curl
 * client: what nginx serves and what it logs. The checks cover protocol negotiation, byte ranges
 * and a missing file. Each test skips itself when NginxServer names a missing prerequisite. Each
 * test reads the access log through wait_for_requests, passing the number of requests it made, and
 * checks the entries in request order.
 */
#include "testing/net/nginx_server.h"

#include <gtest/gtest.h>

#include "curl_client.h"
#include "testing/net/scripted_server.h"

namespace vx::testing {
namespace {

// nginx serves a file from its root over HTTP/2 with TLS, answers a Range request, and logs both with the
// protocol and the range.
TEST(NginxServerTest, ServesAFileOverHttp2WithRanges) {
  if (const std::string why = NginxServer::missing_prerequisites(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const TestCertificates certificates = make_test_certificates(dir / "tls");
  EXPECT_TRUE(std::filesystem::exists(certificates.ca_file));
  std::string content;
  // Builds the body "0,1,2,...,19999,", more than a hundred thousand bytes, so the whole-file
  // answer and the range from offset 100 both carry a real payload.
  for (int i = 0; i < 20000; ++i) content += std::to_string(i) + ",";
  write_text_file(dir / "root/c/ab/blob.bin", content);

  auto nginx = NginxServer::start(dir / "root", certificates.cert_file.string(), certificates.key_file.string());
  Transfer whole{.url = nginx->base_url() + "c/ab/blob.bin", .ca_file = certificates.ca_file.string()};
  perform(whole);
  EXPECT_EQ(whole.code, CURLE_OK) << curl_easy_strerror(whole.code);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.http_version, CURL_HTTP_VERSION_2_0);
  EXPECT_TRUE(whole.body == content);

  // The query string reaches the log as query "v=2", while the logged path stays "/c/ab/blob.bin".
  Transfer part{
      .url = nginx->base_url() + "c/ab/blob.bin?v=2", .ca_file = certificates.ca_file.string(), .range = "100-"};
  perform(part);
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == content.substr(100));
  // For a body of N bytes, the expected header is "bytes 100-(N-1)/N": the open range "100-" runs
  // to the last byte.
  EXPECT_EQ(part.headers["content-range"],
            "bytes 100-" + std::to_string(content.size() - 1) + "/" + std::to_string(content.size()));

  // http2 = false makes the client speak HTTP/1.1, which log[2] then records as its protocol.
  Transfer missing{.url = nginx->base_url() + "c/none.bin", .ca_file = certificates.ca_file.string(), .http2 = false};
  EXPECT_EQ(perform(missing).status, 404);

  const auto log = nginx->wait_for_requests(3);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].protocol, "HTTP/2.0");
  EXPECT_EQ(log[0].path, "/c/ab/blob.bin");
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[0].body_bytes_sent, content.size());
  EXPECT_EQ(log[1].range, "bytes=100-");
  EXPECT_EQ(log[1].query, "v=2");
  EXPECT_EQ(log[1].status, 206);
  EXPECT_EQ(log[2].protocol, "HTTP/1.1");
  EXPECT_EQ(log[2].status, 404);
}

// Without http2 on the listen line, a client that offers HTTP/2 through ALPN gets HTTP/1.1.
TEST(NginxServerTest, ServesHttp11AloneWhenHttp2IsLeftOut) {
  if (const std::string why = NginxServer::missing_prerequisites(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const TestCertificates certificates = make_test_certificates(dir / "tls");
  write_text_file(dir / "root/c/ab/blob.bin", "twelve bytes");

  // Leaving http2 off the listen line makes ALPN settle on HTTP/1.1, though the client below still
  // offers h2.
  auto nginx = NginxServer::start(dir / "root", certificates.cert_file.string(), certificates.key_file.string(),
                                  NginxServer::Options{.http2 = false});
  Transfer offered_http2{.url = nginx->base_url() + "c/ab/blob.bin", .ca_file = certificates.ca_file.string()};
  perform(offered_http2);
  EXPECT_EQ(offered_http2.code, CURLE_OK) << curl_easy_strerror(offered_http2.code);
  EXPECT_EQ(offered_http2.status, 200);
  EXPECT_EQ(offered_http2.http_version, CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(offered_http2.body, "twelve bytes");

  const auto log = nginx->wait_for_requests(1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].protocol, "HTTP/1.1");
  // A positive pid shows that nginx ran as a separate child process.
  EXPECT_GT(nginx->pid(), 0);
}

}  // namespace
}  // namespace vx::testing
