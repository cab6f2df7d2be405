// Debian's nginx (/usr/sbin/nginx) serving a folder on 127.0.0.1 over TLS with HTTP/2 (and HTTP/1.1 through ALPN),
// for tests that want a real server's wire behaviour. Runs in the foreground as one process with its
// configuration, pid file, logs and temporary folders in a private prefix folder, removed when the object goes.
//
// Thread: any for the const calls; construction and destruction on one, which must outlive the server (nginx is
// killed when the thread that started it ends, so that a killed test leaves no server behind). start() throws
// std::runtime_error on failure, with nginx's error log in the message.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/net/child_process.h"
#include "testing/temp_dir.h"

namespace vx::testing {

// One line of nginx's access log.
struct NginxRequest {
  int connection = 0;    // nginx's connection serial number
  std::string protocol;  // "HTTP/1.1" or "HTTP/2.0"
  std::string method;
  std::string path;   // the request URI's path
  std::string query;  // after '?', empty when none
  std::string range;  // the Range header, empty when none
  int status = 0;
  std::uint64_t body_bytes_sent = 0;
};

class NginxServer {
 public:
  // What this machine lacks to run nginx (and make its certificate), empty when nothing. Tests skip with this text.
  static std::string missing_prerequisites();

  // Serves the files below `root` at base_url() with the certificate chain and key in the PEM files `cert_pem` and
  // `key_pem` (make_test_certificates() makes them). Picks a free port, retrying when another process takes it
  // first, and returns once nginx accepts connections (20 s at most).
  static std::unique_ptr<NginxServer> start(const std::filesystem::path& root, const std::string& cert_pem,
                                            const std::string& key_pem);

  struct Options {
    bool http2 = true;  // false: the listen line leaves out http2, so ALPN offers HTTP/1.1 alone
  };
  // start() with the choices in `served`.
  static std::unique_ptr<NginxServer> start(const std::filesystem::path& root, const std::string& cert_pem,
                                            const std::string& key_pem, const Options& served);

  // Stops nginx (SIGTERM, then SIGKILL after a grace period) and removes the prefix folder.
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  [[nodiscard]] std::string base_url() const;  // "https://127.0.0.1:<port>/"
  [[nodiscard]] int port() const { return port_; }
  // The nginx process (it serves every connection itself: no worker processes).
  [[nodiscard]] pid_t pid() const { return child_->pid(); }

  // The access log so far. nginx writes a line when a request has finished, which can be a moment after the
  // client has read the last byte: wait_for_requests() waits for a count.
  [[nodiscard]] std::vector<NginxRequest> requests() const;
  // The access log once it holds at least `count` lines, or as it is after `timeout`.
  [[nodiscard]] std::vector<NginxRequest> wait_for_requests(
      std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  [[nodiscard]] std::string error_log() const;

 private:
  NginxServer() = default;

  TempDir prefix_;
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

}  // namespace vx::testing
