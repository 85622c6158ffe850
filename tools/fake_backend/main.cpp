// Test double of the local backend. It reads its environment like the real one:
//   TALVO_HTTP_ADDR          "host:port" to listen on (loopback only)
//   TALVO_AUTH_BEARER_TOKEN  every request must carry "Authorization: Bearer <token>"
// prints "talvo-backend listening <host>:<port>" once listening, answers the local requests of
// the web interface over HTTP/1.1 (one request per connection) and exits on SIGTERM.
//
// Switches for the tests (environment, since the core starts it without arguments):
//   FAKE_BACKEND_PRELUDE=text        lines printed before the announcement ("\n" separated)
//   FAKE_BACKEND_ANNOUNCE_DELAY_MS=n announce n ms after listening
//   FAKE_BACKEND_ANNOUNCE_PORT=n     announce this port instead of the real one (e.g. 0)
//   FAKE_BACKEND_NO_ANNOUNCE=1       never announce
//   FAKE_BACKEND_IGNORE_SIGTERM=1    ignore SIGTERM (only SIGKILL ends it)
//   FAKE_BACKEND_EPILOGUE=text       lines printed after the announcement
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

using nlohmann::ordered_json;

volatile std::sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void print_lines(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Sleeps in small steps so that SIGTERM still ends the process promptly.
void pause_ms(long ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!g_stop && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

struct Request {
  std::string method, path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
};

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<Request> read_request(int fd) {
  std::string data;
  char buf[8192];
  size_t header_end = std::string::npos;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || data.size() > (1u << 20)) return std::nullopt;
    data.append(buf, size_t(n));
  }
  Request r;
  std::string_view head(data.data(), header_end);
  auto line_end = head.find("\r\n");
  std::string_view first = head.substr(0, line_end);
  auto sp1 = first.find(' '), sp2 = first.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) return std::nullopt;
  r.method = first.substr(0, sp1);
  r.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view h = head.substr(pos, end - pos);
    if (auto colon = h.find(':'); colon != std::string_view::npos) {
      std::string_view value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers[lower(std::string(h.substr(0, colon)))] = std::string(value);
    }
    pos = end + 2;
  }
  size_t length = 0;
  if (auto it = r.headers.find("content-length"); it != r.headers.end())
    length = std::stoul(it->second);
  r.body = data.substr(header_end + 4);
  while (r.body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    r.body.append(buf, size_t(n));
  }
  r.body.resize(length);
  return r;
}

void send_response(int fd, const Response& res) {
  static const std::map<int, const char*> reasons = {{200, "OK"},
                                                     {400, "Bad Request"},
                                                     {401, "Unauthorized"},
                                                     {404, "Not Found"},
                                                     {409, "Conflict"}};
  auto reason = reasons.count(res.status) ? reasons.at(res.status) : "Error";
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason + "\r\n";
  out += "Content-Type: " + res.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += res.body;
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    rest.remove_prefix(size_t(n));
  }
}

// The parts of a multipart/form-data body, by name.
std::map<std::string, std::string> parse_multipart(const Request& r) {
  std::map<std::string, std::string> parts;
  auto ct = r.headers.count("content-type") ? r.headers.at("content-type") : "";
  auto b = ct.find("boundary=");
  if (b == std::string::npos) return parts;
  std::string boundary = ct.substr(b + 9);
  if (!boundary.empty() && boundary.front() == '"')
    boundary = boundary.substr(1, boundary.find('"', 1) - 1);
  const std::string delim = "--" + boundary;
  size_t pos = r.body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    if (r.body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF after the delimiter
    auto head_end = r.body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    std::string head = r.body.substr(pos, head_end - pos);
    auto next = r.body.find("\r\n" + delim, head_end + 4);
    if (next == std::string::npos) break;
    auto n = head.find("name=\"");
    if (n != std::string::npos) {
      auto end = head.find('"', n + 6);
      parts[head.substr(n + 6, end - n - 6)] = r.body.substr(head_end + 4, next - head_end - 4);
    }
    pos = next + 2;
  }
  return parts;
}

// The model the double pretends to manage: none → downloading → testing → installed, one step
// per status request once an install has been asked for.
struct Model {
  std::string phase = "none";
  std::string name;
  int pct = 0;
  bool paused = false;

  ordered_json status() const {
    ordered_json j;
    j["phase"] = phase;
    if (phase != "none") j["model"] = name;
    if (phase == "downloading") {
      j["pct"] = pct;
      j["paused"] = paused;
    }
    if (phase == "installed") j["size"] = 142'000'000;
    return j;
  }
  void advance() {
    if (phase == "downloading" && !paused) {
      pct += 50;
      if (pct >= 100) phase = "testing";
    } else if (phase == "testing") {
      phase = "installed";
    }
  }
};

Response json_response(const ordered_json& j) {
  return Response{200, "application/json", j.dump()};
}
Response text_response(int status, std::string text) {
  return Response{status, "text/plain", std::move(text)};
}

Response handle(const Request& r, Model& model) {
  if (r.method == "POST" && r.path == "/api/dictate") {
    auto parts = parse_multipart(r);
    if (!parts.count("audio")) return text_response(400, "missing audio");
    if (parts["stt"] != "local") return text_response(400, "stt must be local");
    const size_t samples = parts["audio"].size() / 2;
    ordered_json j;
    j["raw"] = "fake transcript of " + std::to_string(samples) + " samples";
    j["text"] = j["raw"];
    j["language"] = parts.count("language") ? parts["language"] : "";
    j["stt_ms"] = samples / 16;  // a pretend 1 ms per 16 samples
    j["polished"] = false;
    j["total_ms"] = samples / 16;
    return json_response(j);
  }
  if (r.method == "GET" && r.path == "/api/model/status") {
    auto j = model.status();
    model.advance();
    return json_response(j);
  }
  if (r.method == "POST" && r.path == "/api/model/install") {
    auto body = ordered_json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("model") ||
        !body["model"].is_string())
      return text_response(400, "body must be {\"model\": string}");
    std::string name = body["model"];
    model = Model{"downloading", name.empty() ? "base" : name, 0, false};
    return json_response(model.status());
  }
  if (r.method == "POST" && r.path == "/api/model/pause") {
    if (model.phase != "downloading") return text_response(409, "no download in progress");
    model.paused = !model.paused;
    return json_response(model.status());
  }
  if (r.method == "POST" && r.path == "/api/model/cancel") {
    if (model.phase == "downloading" || model.phase == "testing") model = Model{};
    return json_response(model.status());
  }
  if (r.method == "DELETE" && r.path == "/api/model") {
    model = Model{};
    return json_response(model.status());
  }
  if (r.method == "GET" && r.path == "/api/debug/env") {
    // What the core put into the environment (the token only as a length).
    ordered_json j;
    for (const char* name : {"TALVO_HTTP_ADDR", "TALVO_WHISPER_BIN", "TALVO_WHISPER_MODEL",
                             "TALVO_MODELS_DIR", "GOGC", "GOMEMLIMIT"}) {
      auto v = env(name);
      j[name] = v ? ordered_json(*v) : ordered_json(nullptr);
    }
    j["token_length"] = env("TALVO_AUTH_BEARER_TOKEN").value_or("").size();
    return json_response(j);
  }
  return text_response(404, "not found: " + r.method + " " + r.path);
}

}  // namespace

int main() {
  const std::string addr = env("TALVO_HTTP_ADDR").value_or("");
  const std::string token = env("TALVO_AUTH_BEARER_TOKEN").value_or("");
  auto colon = addr.rfind(':');
  if (colon == std::string::npos || token.empty()) {
    std::fprintf(stderr,
                 "fake_backend: TALVO_HTTP_ADDR and TALVO_AUTH_BEARER_TOKEN are required\n");
    return 2;
  }
  const std::string host = addr.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") {
    std::fprintf(stderr, "fake_backend: only the loopback address is served\n");
    return 2;
  }

  if (env("FAKE_BACKEND_IGNORE_SIGTERM") == "1") {
    std::signal(SIGTERM, SIG_IGN);
  } else {
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
  }

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(uint16_t(std::stoi(addr.substr(colon + 1))));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listener, 16) != 0) {
    std::perror("fake_backend: listen");
    return 1;
  }
  socklen_t len = sizeof sa;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  const int port = ntohs(sa.sin_port);

  if (auto prelude = env("FAKE_BACKEND_PRELUDE")) print_lines(*prelude);
  if (env("FAKE_BACKEND_NO_ANNOUNCE") != "1") {
    if (auto delay = env("FAKE_BACKEND_ANNOUNCE_DELAY_MS")) pause_ms(std::stol(*delay));
    const std::string shown = env("FAKE_BACKEND_ANNOUNCE_PORT").value_or(std::to_string(port));
    print_lines("talvo-backend listening 127.0.0.1:" + shown);
  }
  if (auto epilogue = env("FAKE_BACKEND_EPILOGUE")) print_lines(*epilogue);

  Model model;
  const std::string expected = "Bearer " + token;
  while (!g_stop) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (auto r = read_request(fd)) {
      auto auth = r->headers.find("authorization");
      if (auth == r->headers.end() || auth->second != expected) {
        send_response(fd, text_response(401, "unauthorized"));
      } else {
        send_response(fd, handle(*r, model));
      }
    }
    ::close(fd);
  }
  ::close(listener);
  return 0;
}
