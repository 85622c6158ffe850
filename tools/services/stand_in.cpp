#include "tools/services/stand_in.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/ascii.h"
#include "platform/base64.h"
#include "platform/hex.h"

namespace stand_in {

// Text that is too long, too deeply nested or not JSON gives nullopt, and syntax errors do not
// throw. The size is tested before any parsing.
std::optional<ordered_json> parse_json(std::string_view text, size_t max_bytes, int max_depth) {
  if (text.size() > max_bytes) return std::nullopt;
  bool too_deep = false;
  // Returning false makes the parser drop a part and carry on, so without the flag a document that
  // is too deep could come back with pieces missing.
  auto cb = [&](int depth, ordered_json::parse_event_t, ordered_json&) {
    if (depth > max_depth) too_deep = true;
    return !too_deep;
  };
  auto j = ordered_json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (too_deep || j.is_discarded()) return std::nullopt;
  return j;
}

// The argument counts random bytes, not characters: the base64 text is about a third longer. If
// the random source fails it throws, so no predictable token is handed out.
std::string random_token(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(raw.size())) != 1)
    throw std::runtime_error("the system's random source failed");
  return base64::encode_url(raw);
}

// Returns the 32 raw digest bytes, not hex; callers that show the digest encode it themselves.
std::string sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

void json_answer(httplib::Response& res, int status, const ordered_json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void text_answer(httplib::Response& res, int status, std::string text) {
  res.status = status;
  res.set_content(std::move(text), "text/plain; charset=utf-8");
}

void drop_connection(const httplib::Request& req) {
  // The server's socket of this request is the one whose own port and peer port are the
  // request's; shutting it down makes the server's later write fail and close it.
  std::error_code ec;
  // Entries that are not connected IPv4 sockets, such as plain files and the listening socket,
  // fail one of the three tests and are skipped.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
        local.sin_family != AF_INET)
      continue;
    // Socket addresses hold ports in network byte order, hence ntohs. The socket is shut down but
    // not closed, because the library still owns the descriptor and its number could be reused
    // before the library closes it.
    if (ntohs(local.sin_port) == req.local_port && ntohs(peer.sin_port) == req.remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

// When a name comes with several values, the later one overwrites the earlier.
std::map<std::string, std::string> form_fields(const std::string& body) {
  httplib::Params params;
  httplib::detail::parse_query_text(body, params);
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : params) out[k] = v;
  return out;
}

// Keeps the header's order and any repeated names. "a=1; b=x=y" gives ("a", "1") and ("b", "x=y"),
// as the split is at the first equals sign; a piece without one is dropped.
std::vector<std::pair<std::string, std::string>> cookie_pairs(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string_view::npos) end = header.size();
    std::string_view pair = header.substr(pos, end - pos);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    if (auto eq = pair.find('='); eq != std::string_view::npos)
      out.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    pos = end + 1;
  }
  return out;
}

// The prefix must match exactly, letter case included. A missing header, another scheme and a
// prefix with nothing after it all give "".
std::string bearer_token(const httplib::Request& req) {
  const std::string auth = req.get_header_value("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (auth.size() <= kPrefix.size() || auth.compare(0, kPrefix.size(), kPrefix) != 0) return "";
  return auth.substr(kPrefix.size());
}

// Reads a script's keys in the order they were sent. The first bad value stops it with a message
// in error and nullopt; error is left alone on success.
std::optional<Scripted> scripted_from_json(const ordered_json& j, std::string& error) {
  if (!j.is_object()) {
    error = "an answer must be an object";
    return std::nullopt;
  }
  Scripted s;
  for (const auto& [key, v] : j.items()) {
    auto bad = [&](const char* what) {
      error = "\"" + key + "\" must be " + what;
      return std::nullopt;
    };
    if (key == "status") {
      if (!v.is_number_integer() || v.get<int>() < 100 || v.get<int>() > 599)
        return bad("a status from 100 to 599");
      s.status = v.get<int>();
    } else if (key == "body") {
      s.body = v.is_string() ? v.get<std::string>() : v.dump();
      // Applies only while no content type has been given. One that came earlier is kept, and one
      // that comes later overwrites this.
      if (!v.is_string() && s.content_type.empty()) s.content_type = "application/json";
    } else if (key == "content_type") {
      if (!v.is_string()) return bad("a text");
      s.content_type = v.get<std::string>();
    } else if (key == "headers") {
      if (!v.is_object()) return bad("an object of texts");
      for (const auto& [name, value] : v.items()) {
        if (!value.is_string()) return bad("an object of texts");
        s.headers[name] = value.get<std::string>();
      }
    } else if (key == "delay_ms") {
      if (!v.is_number_integer() || v.get<int>() < 0 || v.get<int>() > 60000)
        return bad("a number of milliseconds from 0 to 60000");
      s.delay_ms = v.get<int>();
    } else if (key == "close") {
      if (!v.is_boolean()) return bad("a boolean");
      s.close = v.get<bool>();
    } else if (key == "text") {
      if (!v.is_string()) return bad("a text");
      s.text = v.get<std::string>();
    } else if (key == "result") {
      if (!v.is_string()) return bad("a text");
      s.result = v.get<std::string>();
    } else if (key == "fields") {
      if (!v.is_object()) return bad("an object");
      s.fields = v;
    } else {
      // Unknown keys are refused, so a misspelt one fails when the script is posted instead of
      // being silently ignored.
      error = "unknown key \"" + key + "\"";
      return std::nullopt;
    }
  }
  // Done after the loop, when it is certain that no key supplied a content type.
  if (s.body && s.content_type.empty()) s.content_type = "text/plain; charset=utf-8";
  return s;
}

namespace {

// Exact, case-sensitive names of the query, form and JSON fields whose values the log replaces by
// labels.
bool is_secret_key(const std::string& key) {
  return key == "access_token" || key == "refresh_token" || key == "code" || key == "code_verifier";
}

// Hop-by-hop and library-added headers say nothing about what the client sent.
bool is_recorded_header(const std::string& name) {
  return name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
         name != "LOCAL_PORT";
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// With test control disabled, the script, requests and reset endpoints are not registered at all.
// The handlers capture this, so the object must outlive the server's serving.
TestControl::TestControl(httplib::Server& server, bool enabled, Labeller labeller)
    : server_(server), enabled_(enabled), labeller_(std::move(labeller)) {
  if (!enabled_) return;
  control_route("POST", "/script", [this](const httplib::Request& req, httplib::Response& res) {
    auto j = parse_json(req.body);
    if (!j || !j->is_object() || !j->contains("path") || !(*j)["path"].is_string())
      return text_answer(res, 400, "script: body must be {\"path\", \"answers\" | \"answer\"}");
    // An empty method queues the answers for any method on that path; see take().
    const std::string method = j->value("method", "");
    std::vector<Scripted> answers;
    std::string error;
    if (j->contains("answers")) {
      if (!(*j)["answers"].is_array()) return text_answer(res, 400, "script: answers: a list");
      // The whole list is read before anything is queued, so one bad answer leaves the queues
      // untouched.
      for (const auto& a : (*j)["answers"]) {
        auto s = scripted_from_json(a, error);
        if (!s) return text_answer(res, 400, "script: " + error);
        answers.push_back(*s);
      }
    } else if (j->contains("answer")) {
      auto s = scripted_from_json((*j)["answer"], error);
      if (!s) return text_answer(res, 400, "script: " + error);
      const auto times = j->value("times", 1);
      if (times < 1 || times > 1000) return text_answer(res, 400, "script: times: 1 to 1000");
      answers.assign(size_t(times), *s);
    } else {
      return text_answer(res, 400, "script: give \"answers\" or \"answer\"");
    }
    // Taken before the move below, after which the size of answers can no longer be relied on.
    const size_t n = answers.size();
    queue(method, (*j)["path"].get<std::string>(), std::move(answers));
    json_answer(res, 200, {{"queued", n}});
  });
  control_route("GET", "/requests", [this](const httplib::Request& req, httplib::Response& res) {
    json_answer(res, 200, requests(req.get_param_value("path"), req.get_param_value("method")));
  });
  control_route("POST", "/reset", [this](const httplib::Request&, httplib::Response& res) {
    reset();
    json_answer(res, 200, {{"reset", true}});
  });
}

// Puts the control prefix before the path, and does nothing when control is disabled or the method
// is not one of these three.
void TestControl::control_route(const std::string& method, const std::string& sub,
                                httplib::Server::Handler handler) {
  if (!enabled_) return;
  const std::string path = std::string(kControlPrefix) + sub;
  if (method == "GET")
    server_.Get(path, std::move(handler));
  else if (method == "POST")
    server_.Post(path, std::move(handler));
  else if (method == "DELETE")
    server_.Delete(path, std::move(handler));
}

// The sequence number keeps counting, so a request still running across a reset cannot write its
// outcome into a later request's entry.
void TestControl::reset() {
  {
    std::lock_guard lock(mu_);
    queues_.clear();
    log_.clear();
  }
  // Run after mu_ is released, so a callback may take its own lock or use this object without a
  // deadlock.
  for (auto& fn : resets_) fn();
}

// Appends, so answers from several calls are used in the order they were queued.
void TestControl::queue(const std::string& method, const std::string& path,
                        std::vector<Scripted> answers) {
  std::lock_guard lock(mu_);
  auto& q = queues_[{method, path}];
  for (auto& a : answers) q.push_back(std::move(a));
}

// Removes the script as it returns it, under the lock, so two simultaneous requests cannot get the
// same one.
std::optional<Scripted> TestControl::take(const std::string& method, const std::string& path,
                                          std::string& queue_method) {
  std::lock_guard lock(mu_);
  // Answers queued for this very method go first; those queued under the empty method are used
  // when there are none.
  for (const auto& key : {std::pair{method, path}, std::pair{std::string(), path}}) {
    auto it = queues_.find(key);
    if (it == queues_.end() || it->second.empty()) continue;
    Scripted s = std::move(it->second.front());
    it->second.pop_front();
    // Tells the caller which of the two queues the script came from, so that it can be put back
    // there.
    queue_method = key.first;
    return s;
  }
  return std::nullopt;
}

// An empty filter matches everything. Entries are copied under the lock, oldest first, and a
// request still in progress shows a null status.
ordered_json TestControl::requests(const std::string& path, const std::string& method) const {
  std::lock_guard lock(mu_);
  ordered_json out = ordered_json::array();
  for (const auto& e : log_) {
    if (!path.empty() && e["path"] != path) continue;
    if (!method.empty() && e["method"] != method) continue;
    out.push_back(e);
  }
  return out;
}

// An empty secret stays "", which keeps it distinct from one the labeller does not know or cannot
// be asked about, shown as "<unknown>".
std::string TestControl::label(const std::string& secret) const {
  if (secret.empty()) return "";
  std::string l = labeller_ ? labeller_(secret) : "";
  return l.empty() ? "<unknown>" : l;
}

// Builds a redacted copy at every nesting level. A secret key holding a text gets its label; one
// holding an object or array is searched like any other value. The recursion is bounded by
// parse_json's depth limit, since describe() passes in parsed bodies.
ordered_json TestControl::redact_json(const ordered_json& j) const {
  if (j.is_object()) {
    ordered_json out = ordered_json::object();
    for (const auto& [k, v] : j.items())
      out[k] = is_secret_key(k) && v.is_string() ? ordered_json(label(v.get<std::string>()))
                                                 : redact_json(v);
    return out;
  }
  if (j.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& v : j) out.push_back(redact_json(v));
    return out;
  }
  return j;
}

// Builds the log entry without touching the queues or the log, so route() can call it before
// taking mu_.
ordered_json TestControl::describe(const httplib::Request& req) const {
  ordered_json e;
  // A placeholder that fixes the field's place at the front; route() fills in the number once it
  // holds the lock.
  e["seq"] = 0;
  e["method"] = req.method;
  e["path"] = req.path;
  ordered_json query = ordered_json::object();
  // Read from the target itself, because the library also puts url-encoded form fields into
  // req.params.
  if (auto q = req.target.find('?'); q != std::string::npos) {
    httplib::Params params;
    httplib::detail::parse_query_text(req.target.substr(q + 1), params);
    for (const auto& [k, v] : params) query[k] = is_secret_key(k) ? label(v) : v;
  }
  e["query"] = query;
  ordered_json headers = ordered_json::object();
  for (const auto& [name, value] : req.headers) {
    if (!is_recorded_header(name)) continue;
    const std::string key = ascii::lower(name);
    if (key == "authorization") {
      // The log gets the token's label. Any other scheme is replaced by a fixed text, so its
      // credentials are not recorded.
      const std::string token = bearer_token(req);
      headers[key] = token.empty() ? std::string("<not a bearer token>") : "Bearer " + label(token);
    } else if (key == "cookie") {
      // Only the cookie names and the labels of their values.
      std::string out;
      for (const auto& [name, cookie] : cookie_pairs(value)) {
        if (!out.empty()) out += "; ";
        out += name + "=" + label(cookie);
      }
      headers[key] = out;
    } else {
      headers[key] = value;
    }
  }
  e["headers"] = headers;
  if (req.is_multipart_form_data()) {
    ordered_json form = ordered_json::object();
    ordered_json file_digests = ordered_json::object();
    for (const auto& [name, part] : req.files) {
      // File parts are recorded by name, type and size instead of content. "audio" is treated as a
      // file even when it comes without a file name.
      if (!part.filename.empty() || name == "audio") {
        form[name] = {{"filename", part.filename},
                      {"content_type", part.content_type},
                      {"bytes", part.content.size()}};
        // The digest lets a test check which bytes arrived although the log does not hold them.
        file_digests[name] = hex::encode(sha256(part.content));
      } else {
        form[name] = part.content;
      }
    }
    e["form"] = form;
    // The files' SHA-256 digests (hex), beside the form so that it reads as the page sent it.
    e["file_sha256"] = file_digests;
    if (req.has_file("audio")) e["audio_bytes"] = req.get_file_value("audio").content.size();
  } else if (!req.body.empty()) {
    // Compared in lower case and by prefix, so "Application/JSON; charset=utf-8" counts as JSON
    // too.
    const std::string type = ascii::lower(req.get_header_value("Content-Type"));
    if (type.starts_with("application/json")) {
      auto j = parse_json(req.body);
      e["json"] = j ? redact_json(*j) : ordered_json("<not JSON>");
    } else if (type.starts_with("application/x-www-form-urlencoded")) {
      ordered_json form = ordered_json::object();
      for (const auto& [k, v] : form_fields(req.body)) form[k] = is_secret_key(k) ? label(v) : v;
      e["form"] = form;
    } else {
      // For other types the size and digest are recorded, not the content.
      e["body_bytes"] = req.body.size();
      e["body_sha256"] = hex::encode(sha256(req.body));
    }
  }
  // Stays null until route() records the status or "closed".
  e["status"] = nullptr;
  return e;
}

// Wraps the handler in the steps common to all endpoints: log, take a script, delay, then close,
// replace or handle, and record the outcome. A method other than the four below registers nothing.
void TestControl::route(const std::string& method, const std::string& pattern, Handler handler) {
  auto wrapped = [this, handler](const httplib::Request& req, httplib::Response& res) {
    uint64_t seq = 0;
    {
      // Runs before the lock is taken, so hashing a large upload does not hold up other requests.
      // The number is given under the lock, which keeps the log in sequence order.
      auto entry = describe(req);
      std::lock_guard lock(mu_);
      seq = ++seq_;
      entry["seq"] = seq;
      log_.push_back(std::move(entry));
    }
    std::string queue_method;
    auto script = take(req.method, req.path, queue_method);
    // Sleeps without the lock, so other requests go on meanwhile. The delay also comes before a
    // scripted close.
    if (script && script->delay_ms > 0) sleep_ms(script->delay_ms);
    auto record = [&](const ordered_json& outcome) {
      std::lock_guard lock(mu_);
      // Searches from the newest entry, as other requests may have been logged since. After a
      // reset the entry is gone and nothing is written.
      for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
        if ((*it)["seq"] == seq) {
          (*it)["status"] = outcome;
          break;
        }
      }
    };
    if (script && script->close) {
      record("closed");  // before the peer can see the connection end
      drop_connection(req);
      res.status = 500;
      return;
    }
    // Here the endpoint's handler is not called, so its token check and its effects on state do
    // not happen. The status is 200 unless the script sets one.
    if (script && script->replaces_answer()) {
      res.status = script->status.value_or(200);
      if (script->body) res.set_content(*script->body, script->content_type);
      for (const auto& [name, value] : script->headers) res.set_header(name, value);
    } else {
      handler(req, res, script ? &*script : nullptr);
      // A scripted text belongs to the next call the endpoint answers: a refused call (a 401
      // before the client's repeat, say) leaves it queued.
      if (script && (res.status < 200 || res.status > 299)) {
        std::lock_guard lock(mu_);
        // Put at the front of the queue it came from, so it stays ahead of later scripts. The
        // script is put back whole, so its delay applies again on the next call.
        queues_[{queue_method, req.path}].push_front(*script);
      }
    }
    record(res.status);
  };
  if (method == "GET")
    server_.Get(pattern, wrapped);
  else if (method == "POST")
    server_.Post(pattern, wrapped);
  else if (method == "DELETE")
    server_.Delete(pattern, wrapped);
  else if (method == "PUT")
    server_.Put(pattern, wrapped);
}

// A missing file and one that is not valid JSON both give nullopt, so the caller cannot tell them
// apart.
std::optional<nlohmann::json> StateFile::load() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return std::nullopt;
  // Any permission for group or others is taken away: mode 0644 leaves 0044 after the mask, so the
  // file is set to 0600.
  if ((st.st_mode & 0077) != 0) (void)::chmod(path_.c_str(), 0600);
  std::ifstream in(path_);
  auto state = nlohmann::json::parse(in, nullptr, false);
  if (state.is_discarded()) return std::nullopt;
  return state;
}

// Writes a temporary file and renames it over the old one, so a failed write leaves the previous
// state in place. Returns "" on success and a message otherwise.
std::string StateFile::save(const std::function<nlohmann::json()>& snapshot) {
  std::lock_guard lock(mu_);
  // The snapshot is taken under the lock, so of two simultaneous saves the later one to write also
  // has the later snapshot.
  const std::string text = snapshot().dump();
  std::error_code ec;
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path(), ec);
  // Beside the target and so on the same file system, where a rename replaces the old file in one
  // step.
  const std::string tmp = path_.string() + ".tmp";
  (void)::unlink(tmp.c_str());  // one left by a run that died while writing
  // O_EXCL makes sure the file is a new one, and so that mode 0600 applies from the start; an
  // existing file would keep its old mode.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return "write " + tmp + ": " + std::strerror(errno);
  size_t done = 0;
  // write() may take only part of the text, so it is repeated from where it stopped. An
  // interrupted call is retried; any other failure ends the loop with done short of the size.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  // Saved now because close() and unlink() may overwrite errno before the message is built.
  const int saved_errno = errno;
  const bool closed = ::close(fd) == 0;
  if (done < text.size() || !closed) {
    (void)::unlink(tmp.c_str());
    return "write " + tmp + ": " + std::strerror(done < text.size() ? saved_errno : errno);
  }
  std::filesystem::rename(tmp, path_, ec);
  if (ec) {
    (void)::unlink(tmp.c_str());
    return "rename " + tmp + ": " + ec.message();
  }
  return "";
}

bool bind_loopback(httplib::Server& server, int& port) {
  // SO_REUSEADDR, not the library's SO_REUSEPORT: the connections a run closed linger in
  // TIME-WAIT on its ports, and only sockets that all carry SO_REUSEADDR let a restart bind
  // beside them (and the stand-ins' own check of their ports) at once, while a second listener
  // is still refused.
  server.set_socket_options([](socket_t sock) {
    const int yes = 1;
    (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Port 0 asks the system for a free port, which is written back through the reference for the
  // caller to use.
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
    return port > 0;
  }
  return server.bind_to_port("127.0.0.1", port);
}

// Call it after bind_loopback(). It returns once the server reports that it is running, so the
// caller can send requests straight away. The thread holds a reference, so the server must outlive
// it, and the caller must join the returned thread after stopping the server.
std::thread serve(httplib::Server& server) {
  std::thread t([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return t;
}

}  // namespace stand_in
