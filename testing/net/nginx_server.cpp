/*
 * Runs nginx as a child process that serves a folder over TLS on a loopback port, configured by a
 * file written into the folder prefix_ gives. start() picks a free port, writes the configuration
 * and spawns nginx in the foreground as a single process, then polls until the port accepts
 * connections; it tries a new port when nginx exits reporting the address in use, up to five
 * times. Every request is logged to access.log as one JSON object per line, which requests()
 * parses and wait_for_requests() polls. Errors go to error.log, and the child's own output goes to
 * output.log, both read back for failure messages.
 */
#include "testing/net/nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "testing/net/scripted_server.h"

namespace vx::testing {
namespace {

constexpr const char* k_nginx = "/usr/sbin/nginx";
constexpr int k_port_tries = 5;
constexpr std::chrono::milliseconds k_start_timeout{20000};

int open_socket() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  return fd;
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port that was free a moment ago: nginx binds it itself, so another process may take it in between.
int free_port() {
  const int fd = open_socket();
  // Port 0 makes the kernel choose a free port, which getsockname then reports.
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  // The socket is closed so nginx can bind the same port.
  close(fd);
  return ntohs(address.sin_port);
}

bool accepts_connections(int port) {
  const int fd = open_socket();
  sockaddr_in address = loopback(port);
  // On loopback a port with no listener refuses the connection at once, so this returns quickly
  // either way.
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// nginx's configuration strings are quoted; the paths here come from the tests' temporary folders.
std::string quoted(const std::filesystem::path& path) {
  std::string out = "\"";
  for (const char c : path.string()) {
    // A backslash goes before each quote or backslash: the path a"b becomes "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string configuration(const std::filesystem::path& prefix, const std::filesystem::path& root,
                          const std::string& cert_pem, const std::string& key_pem, int port, bool http2) {
  const std::filesystem::path temp = prefix / "temp";
  std::ostringstream c;
  // Temporary folders are private (0700): nginx running as root must stay root to read them.
  if (geteuid() == 0) c << "user root;\n";
  // With no master process nginx serves from the spawned process itself, so the child's pid and
  // its stop signal reach the server.
  c << "master_process off;\n"
    << "pid " << quoted(prefix / "nginx.pid") << ";\n"
    << "error_log " << quoted(prefix / "error.log") << " info;\n"
    << "events { worker_connections 256; }\n"
    << "http {\n"
    << "  log_format vx escape=json '{\"connection\":$connection,\"protocol\":\"$server_protocol\","
       "\"method\":\"$request_method\",\"path\":\"$uri\",\"query\":\"$args\",\"range\":\"$http_range\","
       "\"status\":$status,\"body_bytes_sent\":$body_bytes_sent}';\n"
    << "  access_log " << quoted(prefix / "access.log") << " vx;\n"
    << "  client_body_temp_path " << quoted(temp / "client") << ";\n"
    << "  proxy_temp_path " << quoted(temp / "proxy") << ";\n"
    << "  fastcgi_temp_path " << quoted(temp / "fastcgi") << ";\n"
    << "  uwsgi_temp_path " << quoted(temp / "uwsgi") << ";\n"
    << "  scgi_temp_path " << quoted(temp / "scgi") << ";\n"
    << "  types { application/json json; application/octet-stream bin; text/html html; }\n"
    << "  default_type application/octet-stream;\n"
    << "  server {\n"
    << "    listen 127.0.0.1:" << port << (http2 ? " ssl http2;\n" : " ssl;\n") << "    ssl_certificate "
    << quoted(cert_pem) << ";\n"
    << "    ssl_certificate_key " << quoted(key_pem) << ";\n"
    << "    root " << quoted(root) << ";\n"
    << "    location / { }\n"
    << "  }\n"
    << "}\n";
  return c.str();
}

}  // namespace

std::string NginxServer::missing_prerequisites() {
  // When nginx is present, the remaining checks are those of ScriptedServer.
  if (access(k_nginx, X_OK) != 0) return std::string(k_nginx) + " is missing (install nginx-light)";
  return ScriptedServer::missing_prerequisites();
}

std::unique_ptr<NginxServer> NginxServer::start(const std::filesystem::path& root, const std::string& cert_pem,
                                                const std::string& key_pem) {
  return start(root, cert_pem, key_pem, Options{});
}

std::unique_ptr<NginxServer> NginxServer::start(const std::filesystem::path& root, const std::string& cert_pem,
                                                const std::string& key_pem, const Options& served) {
  std::unique_ptr<NginxServer> server(new NginxServer());
  const std::filesystem::path prefix = server->prefix_.path();
  std::filesystem::create_directories(prefix / "temp");
  const std::filesystem::path conf = prefix / "nginx.conf";
  for (int attempt = 1; attempt <= k_port_tries; ++attempt) {
    // Each attempt takes a new port and rewrites the configuration, since the last port may have
    // been taken between probing and nginx's bind.
    const int port = free_port();
    write_text_file(conf,
                    configuration(prefix, std::filesystem::absolute(root), cert_pem, key_pem, port, served.http2));
    ChildProcess::Options options;
    options.control = false;
    options.output_file = prefix / "output.log";
    options.stop_signal = SIGTERM;
    // "-e" sends even early startup errors to error.log, and "daemon off;" keeps nginx in the
    // foreground as the spawned process; assigning child_ stops any child from an earlier attempt.
    server->child_ = ChildProcess::spawn({k_nginx, "-e", (prefix / "error.log").string(), "-p", prefix.string(), "-c",
                                          conf.string(), "-g", "daemon off;"},
                                         options);
    const auto deadline = std::chrono::steady_clock::now() + k_start_timeout;
    while (server->child_->running() && !accepts_connections(port) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (server->child_->running()) {
      // A live nginx that still does not accept connections after the timeout is not retried.
      if (!accepts_connections(port)) break;
      server->port_ = port;
      return server;
    }
    // Only a failed bind is retried; any other exit gives up at once.
    if (server->error_log().find("Address already in use") == std::string::npos) break;
  }
  // The logs are read before child_.reset() stops the child.
  const std::string log = server->error_log() + read_file(prefix / "output.log");
  server->child_.reset();
  throw std::runtime_error("nginx did not start: " + log);
}

NginxServer::~NginxServer() = default;

std::string NginxServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

std::string NginxServer::error_log() const { return read_file(prefix_.path() / "error.log"); }

std::vector<NginxRequest> NginxServer::requests() const {
  std::vector<NginxRequest> out;
  std::istringstream lines(read_file(prefix_.path() / "access.log"));
  std::string line;
  while (std::getline(lines, line)) {
    // Parsing without exceptions yields a discarded value for a malformed line rather than
    // throwing.
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    // A line being written while this reads is skipped; the next call sees it whole.
    if (j.is_discarded() || !j.is_object()) continue;
    NginxRequest r;
    // A missing field takes the given default, such as 0 or an empty string.
    r.connection = j.value("connection", 0);
    r.protocol = j.value("protocol", "");
    r.method = j.value("method", "");
    r.path = j.value("path", "");
    r.query = j.value("query", "");
    r.range = j.value("range", "");
    r.status = j.value("status", 0);
    r.body_bytes_sent = j.value("body_bytes_sent", std::uint64_t{0});
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<NginxRequest> NginxServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The log is read at least once, even with a zero timeout; at the deadline fewer than `count`
  // requests may be returned.
  std::vector<NginxRequest> seen = requests();
  while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = requests();
  }
  return seen;
}

}  // namespace vx::testing
