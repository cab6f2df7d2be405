/*
 * Drives the Python test server as a child process. start() launches /usr/bin/python3 with the
 * script and the flags chosen by Options, then reads one JSON line that carries the port and the
 * CA path. From then on every control call goes through command(), which writes one JSON line to
 * the child and reads one JSON reply while holding the mutex, so each reply pairs with its own
 * command. Bodies travel as base64 text, and a Behaviour becomes a JSON object that holds only its
 * set fields. make_test_certificates() runs the same script once in its certificate-making mode.
 */
#include "testing/net/scripted_server.h"

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "testing/process.h"

namespace vx::testing {
namespace {

constexpr const char* k_python = "/usr/bin/python3";
// The 20 s here matches the text of the "did not listen" error below; every later command gets 30
// s for its reply.
constexpr std::chrono::milliseconds k_start_timeout{20000};
constexpr std::chrono::milliseconds k_reply_timeout{30000};

// Standard base64 with '=' padding; an empty input gives an empty string. For example, 4 bytes
// make one full group of 4 characters, plus one leftover byte as 2 characters and "==", so 8
// characters in all, which is the (4 + 2) / 3 * 4 = 8 reserved.
std::string base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes fill the low 24 bits, and each 6-bit slice, highest first, picks one alphabet
    // character.
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += k_alphabet[(v >> 18) & 63];
    out += k_alphabet[(v >> 12) & 63];
    out += k_alphabet[(v >> 6) & 63];
    out += k_alphabet[v & 63];
  }
  // With one byte left, its 8 bits fill the first character and the top 2 bits of the second, so
  // two '=' pad the group to four characters.
  if (i + 1 == bytes.size()) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += k_alphabet[(v >> 18) & 63];
    out += k_alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += k_alphabet[(v >> 18) & 63];
    out += k_alphabet[(v >> 12) & 63];
    out += k_alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// "c/ab" and "/c/ab" reach the server as the same string, so put() and script() agree on a path
// whatever spelling the test used.
std::string with_leading_slash(const std::string& path) { return path.starts_with('/') ? path : "/" + path; }

// A field that is unset, or a flag that is false, adds no key, so the server sees only the
// deviations from the plain answer.
nlohmann::json behaviour_json(const Behaviour& b) {
  nlohmann::json j = nlohmann::json::object();
  if (b.status) j["status"] = *b.status;
  if (!b.headers.empty()) {
    nlohmann::json headers = nlohmann::json::object();
    // A nullopt value goes out as JSON null, which is how the request to remove that header
    // reaches the server.
    for (const auto& [name, value] : b.headers) headers[name] = value ? nlohmann::json(*value) : nlohmann::json();
    j["headers"] = headers;
  }
  // Raw body bytes are base64-encoded so they survive being sent on one JSON text line.
  if (b.body) j["body"] = base64(*b.body);
  if (b.portal) j["portal"] = true;
  if (b.ignore_range) j["ignore_range"] = true;
  if (b.delay_headers_ms) j["delay_headers_ms"] = *b.delay_headers_ms;
  if (b.never_answer) j["never_answer"] = true;
  if (b.close_without_answer) j["close_without_answer"] = true;
  if (b.stall_after_bytes) j["stall_after_bytes"] = *b.stall_after_bytes;
  if (b.close_after_bytes) j["close_after_bytes"] = *b.close_after_bytes;
  if (b.truncate_after_bytes) j["truncate_after_bytes"] = *b.truncate_after_bytes;
  if (b.throttle_bps) j["throttle_bps"] = *b.throttle_bps;
  if (b.wrong_body) j["wrong_body"] = true;
  if (b.redirect) j["redirect"] = *b.redirect;
  if (b.retry_after) j["retry_after"] = *b.retry_after;
  if (b.challenge) j["challenge"] = true;
  if (b.gzip) j["gzip"] = true;
  if (b.cf_cache_status) j["cf_cache_status"] = *b.cf_cache_status;
  return j;
}

}  // namespace

std::filesystem::path scripted_server_script() { return VX_SCRIPTED_SERVER_SCRIPT; }

std::string ScriptedServer::missing_prerequisites() {
  // Asked once per test process: starting python to find out takes a moment.
  static const std::string missing = [] {
    // This checks for the interpreter before spawning it, so a missing python3 gets its own
    // message rather than a failed run.
    if (access(k_python, X_OK) != 0) return std::string(k_python) + " is missing (install python3)";
    // Importing both modules is the whole test; r.err holds Python's import error and goes into
    // the skip text.
    const ProcessResult r = run_process({k_python, "-c", "import h2, trustme"});
    if (r.exit_code != 0) {
      return "the scripted test server needs python3-h2 and python3-trustme (scripts/install-deps.sh): " + r.err;
    }
    return std::string();
  }();
  return missing;
}

std::unique_ptr<ScriptedServer> ScriptedServer::start(const Options& options) {
  // Plain new, because the constructor is private to the class.
  std::unique_ptr<ScriptedServer> server(new ScriptedServer());
  std::vector<std::string> argv = {k_python, scripted_server_script().string()};
  if (options.tls) {
    // The server writes its TLS files under this object's own dir_.
    argv.insert(argv.end(), {"--tls", "--dir", (server->dir_.path() / "tls").string()});
    if (!options.http2) argv.emplace_back("--no-h2");
    if (options.intercepting) argv.emplace_back("--intercept");
  } else {
    argv.emplace_back("--plain");
  }
  // Stored so that base_url() picks "https" or "http".
  server->tls_ = options.tls;
  server->child_ = ChildProcess::spawn(argv, ChildProcess::Options{});
  std::optional<std::string> ready;
  try {
    // The child's first line is its ready announcement; nullopt is treated as a timeout below, and
    // a std::runtime_error from read_line is reported as an early exit.
    ready = server->child_->read_line(k_start_timeout);
  } catch (const std::runtime_error&) {
    throw std::runtime_error("the scripted test server exited before it listened (its standard error tells why)");
  }
  if (!ready) throw std::runtime_error("the scripted test server did not listen within 20 s");
  try {
    // Both "port" and "ca" must be present; a missing key or a line that is not JSON throws a json
    // exception, which is rethrown with the line itself.
    const nlohmann::json j = nlohmann::json::parse(*ready);
    server->port_ = j.at("port").get<int>();
    server->ca_file_ = j.at("ca").get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error("the scripted test server's first line is not its address: " + *ready);
  }
  return server;
}

ScriptedServer::~ScriptedServer() = default;

std::string ScriptedServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/";
}

std::string ScriptedServer::ca_file() const { return ca_file_; }

// The lock spans both the write and the read, so concurrent callers cannot take each other's
// replies. The command is cut to 200 characters in errors because put() lines carry whole base64
// bodies.
std::string ScriptedServer::command(const std::string& line) const {
  const std::lock_guard lock(mutex_);
  child_->write_line(line);
  std::optional<std::string> reply = child_->read_line(k_reply_timeout);
  if (!reply) throw std::runtime_error("the scripted test server did not answer: " + line.substr(0, 200));
  // Parsing with exceptions off turns a malformed reply into a discarded value. Such a reply, a
  // non-object, or for example {"ok": false} all throw with the reply shown.
  const nlohmann::json j = nlohmann::json::parse(*reply, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.value("ok", false) != true) {
    throw std::runtime_error("the scripted test server refused " + line.substr(0, 200) + ": " + reply->substr(0, 500));
  }
  return *reply;
}

void ScriptedServer::put(const std::string& path, std::vector<std::uint8_t> body, const std::string& content_type) {
  command(nlohmann::json{
      {"cmd", "put"}, {"path", with_leading_slash(path)}, {"body", base64(body)}, {"content_type", content_type}}
              .dump());
}

// Attempt 0 is the fallback script for any request whose attempt has none of its own.
void ScriptedServer::script(const std::string& path, int attempt, const Behaviour& behaviour) {
  command(nlohmann::json{{"cmd", "script"},
                         {"path", with_leading_slash(path)},
                         {"attempt", attempt},
                         {"behaviour", behaviour_json(behaviour)}}
              .dump());
}

// Every field is read with at(), so a record missing any key makes the whole call throw.
std::vector<RequestRecord> ScriptedServer::requests() const {
  const nlohmann::json j = nlohmann::json::parse(command(R"({"cmd": "requests"})"));
  std::vector<RequestRecord> out;
  for (const nlohmann::json& r : j.at("requests")) {
    RequestRecord record;
    record.time = r.at("time").get<double>();
    record.connection = r.at("connection").get<int>();
    record.protocol = r.at("protocol").get<std::string>();
    record.method = r.at("method").get<std::string>();
    record.path = r.at("path").get<std::string>();
    record.query = r.at("query").get<std::string>();
    record.range = r.at("range").get<std::string>();
    record.headers = r.at("headers").get<std::map<std::string, std::string>>();
    record.attempt = r.at("attempt").get<int>();
    record.status = r.at("status").get<int>();
    record.bytes_sent = r.at("bytes_sent").get<std::uint64_t>();
    out.push_back(std::move(record));
  }
  return out;
}

// The log is read at least once even with a zero timeout. It is then polled every 10 ms, each poll
// a full requests command, and the last read is returned even when it holds fewer than `count`
// records.
std::vector<RequestRecord> ScriptedServer::wait_for_requests(std::size_t count,
                                                             std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<RequestRecord> seen = requests();
  while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen = requests();
  }
  return seen;
}

ConnectionCounts ScriptedServer::connections() const {
  const nlohmann::json j = nlohmann::json::parse(command(R"({"cmd": "connections"})"));
  return ConnectionCounts{j.at("accepted").get<int>(), j.at("open").get<int>()};
}

void ScriptedServer::drop_connections() { command(R"({"cmd": "drop"})"); }

void ScriptedServer::reset() { command(R"({"cmd": "reset"})"); }

TestCertificates make_test_certificates(const std::filesystem::path& dir) {
  // The file paths below are the fixed names written by the script's --make-cert mode; only the
  // exit code is checked.
  const ProcessResult r = run_process({k_python, scripted_server_script().string(), "--make-cert", dir.string()});
  if (r.exit_code != 0) throw std::runtime_error("making the test certificates failed: " + r.err);
  return TestCertificates{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

}  // namespace vx::testing
