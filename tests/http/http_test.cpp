// The HTTP plug-in: URL scopes on the parsed URL, and requests to a local server on 127.0.0.1
// (headers, body, cookies, redirects, cancelled bodies).
#include "shell/plugins/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "config/deployment.h"
#include "platform/base64.h"
#include "shell/headless.h"
#include "shell/url_pattern.h"

using shell::json;

namespace {

constexpr const char* kProduct = "https://api.talvo.test/*";

shell::UrlScope main_scope() {
  auto s =
      shell::UrlScope::from_allowed({"http://localhost:*/*", "http://127.0.0.1:*/*", kProduct});
  EXPECT_TRUE(s) << s.error();
  return *s;
}

TEST(UrlScope, AllowsOnlyLoopbackHttpAndTheProductHost) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"http://localhost:5174/", true},
      {"http://localhost/", true},
      {"http://localhost:1/deep/path?q=1#f", true},
      {"http://127.0.0.1:8787/v1/transcribe", true},
      {"http://127.0.0.1/", true},
      {"HTTP://LOCALHOST:9/", true},      // scheme and host compare without case
      {"http://%6c%6fcalhost:9/", true},  // decodes to localhost, which is what is reached
      {"http://2130706433:9/", true},     // the loopback address written as a number
      {"http://127.1:9/", true},          // the loopback address in short form
      {"https://api.talvo.test/", true},
      {"https://api.talvo.test/v1/dictate?x=1", true},
      {"https://API.TALVO.TEST/v1", true},
      {"https://api.talvo.test:443/v1", true},  // the default port written out
      {"HTTPS://api.talvo.test/v1", true},
      // refused
      {"http://api.talvo.test/v1", false},        // the product host over plain HTTP
      {"https://api.talvo.test:8443/v1", false},  // another port
      {"https://localhost:9/", false},            // HTTPS is not in the loopback entries
      {"https://127.0.0.1:9/", false},
      {"http://example.com/", false},
      {"https://example.com/", false},
      {"http://localhost.evil.com:9/", false},
      {"http://127.0.0.1.evil:9/", false},
      {"https://api.talvo.test.evil.com/", false},
      {"https://evil-api.talvo.test/", false},
      {"http://localhost:80@evil.com/", false},   // userinfo: the host is evil.com
      {"http://localhost:9\\@evil.com/", false},  // backslash: the host is still evil.com
      {"https://api.talvo.test@evil.com/", false},
      {"http://evil.com#@localhost:9/", false},
      {"http://evil.com?@localhost:9/", false},
      {"http://user:pw@localhost:9/", false},  // no credentials in URLs at all
      {"http://[::1]:9/", false},
      {"http://0.0.0.0:9/", false},
      {"http://127.0.0.2:9/", false},
      {"http://localhost.:9/", false},
      {"http://ⓛocalhost/", false},
      {"file:///etc/passwd", false},
      {"ftp://localhost/", false},
      {"localhost:9/x", false},
      {"//localhost:9/", false},
      {"http://localhost:99999/", false},
      {"http://loc%00alhost/", false},
      {" http://localhost:9/", false},
      {"", false},
  };
  auto scope = main_scope();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = shell::parse_url(c.url);
    EXPECT_EQ(url && scope.allows(*url), c.allowed) << (url ? url->host : url.error());
  }
}

TEST(UrlScope, PatternsParseAndDenyWins) {
  EXPECT_FALSE(shell::UrlPattern::parse("localhost:*/*"));
  EXPECT_FALSE(shell::UrlPattern::parse("http://user@localhost/*"));
  EXPECT_FALSE(shell::UrlPattern::parse("http://localhost:x/*"));
  auto scope = main_scope();
  scope.deny.push_back(*shell::UrlPattern::parse("http://localhost:*/admin/*"));
  EXPECT_FALSE(scope.allows(*shell::parse_url("http://localhost:9/admin/x")));
  EXPECT_TRUE(scope.allows(*shell::parse_url("http://localhost:9/adminx")));
}

TEST(UrlScope, ProductEntryFollowsTheDeploymentSettings) {
  auto urls = config::http_allowed_urls();
  ASSERT_EQ(urls.size(), 3u);
  EXPECT_EQ(urls[0], "http://localhost:*/*");
  EXPECT_EQ(urls[1], "http://127.0.0.1:*/*");
  auto base = shell::parse_url(config::deployment().product_api_base);
  ASSERT_TRUE(base);
  auto scope = shell::UrlScope::from_allowed(urls);
  ASSERT_TRUE(scope);
  EXPECT_TRUE(scope->allows(*shell::parse_url(base->text + "/v1/anything")));
  EXPECT_EQ(config::http_scopes().size(), 5u);
}

// ---- a local server ---------------------------------------------------------------------------

struct Seen {
  std::string method, path, body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// Answers on 127.0.0.1 at a free port; every connection gets its own thread and ends within a
// few seconds even if the client stalls. Stops when destroyed.
class TestServer {
 public:
  TestServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 16);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~TestServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : workers_) t.join();
    close(fd_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int connections() const { return connections_; }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::future<bool> slow_closed() { return slow_closed_.get_future(); }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      timeval tv{5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      workers_.emplace_back([this, c] {
        serve(c);
        close(c);
      });
    }
  }
  void serve(int c) {
    std::string in;
    char buf[4096];
    while (true) {  // requests on one connection, one after another
      size_t head_end;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        auto n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      Seen s;
      std::string head = in.substr(0, head_end);
      auto line_end = head.find("\r\n");
      auto first = head.substr(0, line_end);
      s.method = first.substr(0, first.find(' '));
      s.path = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
      for (size_t pos = line_end; pos != std::string::npos && pos < head.size();) {
        auto next = head.find("\r\n", pos + 2);
        auto line =
            head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          for (auto& ch : name)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          s.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        pos = next;
      }
      size_t length =
          s.headers.contains("content-length") ? std::stoul(s.headers["content-length"]) : 0;
      while (in.size() < head_end + 4 + length) {
        auto n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      s.body = in.substr(head_end + 4, length);
      in.erase(0, head_end + 4 + length);
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(s);
      }
      if (!answer(c, s)) return;
    }
  }
  static void send_all(int c, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
      auto n = send(c, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  static std::string response(const std::string& status, const std::string& headers,
                              const std::string& body) {
    return "HTTP/1.1 " + status + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // Returns false when the connection is done.
  bool answer(int c, const Seen& s) {
    if (s.path == "/echo") {
      json j{{"method", s.method}, {"body", s.body}, {"headers", s.headers}};
      send_all(c, response("201 Made Here",
                           "Set-Cookie: session=abc123; Path=/\r\nX-Reply: one\r\nX-Reply: "
                           "two\r\nX-Latin: caf\xe9\r\n",
                           j.dump()));
    } else if (s.path == "/cookie") {
      send_all(c,
               response("200 OK", "", s.headers.contains("cookie") ? s.headers.at("cookie") : ""));
    } else if (s.path == "/redirect-in") {
      send_all(c, response("303 See Other", "Location: /echo\r\n", "moved"));
    } else if (s.path == "/redirect-out") {
      send_all(c, response("302 Found", "Location: http://localhost.evil.test/steal\r\n", "moved"));
    } else if (s.path == "/huge") {
      // Says 1 GiB and sends until the client lets go.
      send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n");
      const std::string chunk(1 << 16, 'x');
      for (size_t sent = 0; sent < (size_t(1) << 30); sent += chunk.size()) {
        if (send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
      }
      return false;
    } else if (s.path == "/slow") {
      // A long body that stops after its first bytes; the client has to give up on it.
      send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nfirst-part");
      char b;
      auto n = recv(c, &b, 1, 0);
      slow_closed_.set_value(n == 0);
      return false;
    } else {
      send_all(c, response("404 Not Found", "", "no such page"));
    }
    return true;
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::promise<bool> slow_closed_;
};

// ---- the plug-in through the shell ------------------------------------------------------------

// Grants every http command to "main" with scope 1 (the main window's) and to "narrow" with
// scope 2, which allows only the product host.
struct TestAccess final : shell::AccessControl {
  std::vector<Grant> grants(std::string_view, std::string_view window) const override {
    if (window == "main") return {Grant{1}};
    if (window == "narrow") return {Grant{2}};
    if (window == "unscoped") return {Grant{}};
    return {};
  }
};

json pairs(std::initializer_list<std::pair<std::string, std::string>> list) {
  json out = json::array();
  for (const auto& [name, value] : list) out.push_back(json::array({name, value}));
  return out;
}

class HttpPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::Context ctx;
    ctx.identifier = "app.talvo.test";
    ctx.acl = std::make_shared<TestAccess>();
    shell::plugins::HttpScopes scopes{{1, main_scope()},
                                      {2, *shell::UrlScope::from_allowed({kProduct})}};
    auto app = shell::Builder()
                   .window_host(std::make_unique<shell::HeadlessWindowHost>())
                   .plugin(shell::plugins::http(std::move(scopes)))
                   .build(ctx);
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
  }
  // Hands the command over and returns its answer to come, as a page's message does.
  std::future<shell::Result<json>> post(const std::string& cmd, json args,
                                        const std::string& window = "main",
                                        std::optional<std::string> bytes = std::nullopt) {
    auto done = std::make_shared<std::promise<shell::Result<json>>>();
    auto f = done->get_future();
    app_->handle_invoke(
        {window, "plugin:http|" + cmd, std::move(args),
         shell::Responder([done](shell::Result<json> r) { done->set_value(std::move(r)); }),
         std::move(bytes)});
    return f;
  }
  shell::Result<json> call(const std::string& cmd, json args, const std::string& window = "main") {
    return post(cmd, std::move(args), window).get();
  }
  shell::Result<json> fetch(const std::string& method, const std::string& url,
                            json headers = json::array(), json data = nullptr,
                            const std::string& window = "main") {
    return call("fetch",
                {{"clientConfig",
                  {{"method", method}, {"url", url}, {"headers", headers}, {"data", data}}}},
                window);
  }
  static std::string decode(const json& b64) {
    return base64::decode_string(b64.get<std::string>()).value_or("(not Base64)");
  }
  std::unique_ptr<shell::App> app_;
};

TEST_F(HttpPluginTest, SendsHeadersAndBodyAndReadsTheAnswer) {
  TestServer server;
  // "hello body" in Base64.
  auto rid = fetch("POST", server.url("/echo"),
                   pairs({{"Authorization", "Bearer t0k"}, {"Content-Type", "text/plain"}}),
                   "aGVsbG8gYm9keQ==");
  ASSERT_TRUE(rid) << rid.error();
  auto head = call("fetch_send", {{"rid", *rid}});
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ((*head)["status"], 201);
  EXPECT_EQ((*head)["statusText"], "Made Here");
  EXPECT_EQ((*head)["url"], server.url("/echo"));
  json replies = json::array();
  for (const auto& h : (*head)["headers"])
    if (h[0] == "X-Reply") replies.push_back(h[1]);
  EXPECT_EQ(replies, json({"one", "two"}));
  EXPECT_TRUE(std::find((*head)["headers"].begin(), (*head)["headers"].end(),
                        json::array({"X-Latin", "café"})) != (*head)["headers"].end());
  auto body = call("fetch_read_body", {{"rid", (*head)["rid"]}});
  ASSERT_TRUE(body) << body.error();
  auto echo = json::parse(decode(*body));
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"], "hello body");
  EXPECT_EQ(echo["headers"]["authorization"], "Bearer t0k");
  EXPECT_EQ(echo["headers"]["content-type"], "text/plain");
  EXPECT_FALSE(echo["headers"].contains("expect"));
  // The body was read once; the request is gone.
  EXPECT_EQ(call("fetch_read_body", {{"rid", *rid}}).error(),
            "request " + std::to_string(rid->get<uint64_t>()) + " not found");
}

TEST_F(HttpPluginTest, TheBodyCanBeAskedForTogetherWithTheSend) {
  TestServer server;
  // The body keeps the request's rid: its read, asked for before the head has come, waits for
  // the transfer; a send that fails fails it with the same error.
  auto rid = fetch("POST", server.url("/echo"), json::array(), "aGVsbG8gYm9keQ==");
  ASSERT_TRUE(rid) << rid.error();
  auto head = post("fetch_send", {{"rid", *rid}});
  auto body = post("fetch_read_body", {{"rid", *rid}});
  ASSERT_TRUE(head.get());
  auto read = body.get();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(json::parse(decode(*read))["body"], "hello body");
}

TEST_F(HttpPluginTest, TakesALargeBodyAsTheCallsBytes) {
  TestServer server;
  // Every byte value, CR LF and NUL among them, exactly as given.
  std::string bytes;
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i * 7 % 256);
  auto config = [&](json data) {
    return json{{"clientConfig",
                 {{"method", "POST"},
                  {"url", server.url("/cookie")},
                  {"headers", pairs({{"Content-Type", "application/octet-stream"}})},
                  {"data", data}}}};
  };
  auto rid = post("fetch", config(nullptr), "main", bytes).get();
  ASSERT_TRUE(rid) << rid.error();
  ASSERT_TRUE(call("fetch_send", {{"rid", *rid}}));
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].body, bytes);
  EXPECT_EQ(server.seen()[0].headers["content-length"], "70000");
  EXPECT_EQ(post("fetch", config("aGk="), "main", bytes).get().error(),
            "the body is given both as data and as bytes");
}

TEST_F(HttpPluginTest, BodilessPostsCarryAZeroLength) {
  TestServer server;
  for (const std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
    auto rid = fetch(method, server.url("/echo"));
    ASSERT_TRUE(rid) << rid.error();
    auto head = call("fetch_send", {{"rid", *rid}});
    ASSERT_TRUE(head) << head.error();
    auto echo = json::parse(decode(*call("fetch_read_body", {{"rid", (*head)["rid"]}})));
    EXPECT_EQ(echo["method"], method);
    EXPECT_EQ(echo["body"], "");
    if (method == "DELETE")
      EXPECT_FALSE(echo["headers"].contains("content-length"));
    else
      EXPECT_EQ(echo["headers"]["content-length"], "0") << method;
  }
}

TEST_F(HttpPluginTest, KeepsCookiesForTheProcessAndFollowsRedirectsInScope) {
  TestServer server;
  auto first = fetch("GET", server.url("/echo"));
  ASSERT_TRUE(call("fetch_send", {{"rid", *first}}));
  ASSERT_TRUE(call("fetch_read_body", {{"rid", *first}}));
  auto second = fetch("GET", server.url("/cookie"));
  ASSERT_TRUE(call("fetch_send", {{"rid", *second}}));
  EXPECT_EQ(decode(*call("fetch_read_body", {{"rid", *second}})), "session=abc123");

  // 303 after a POST continues as a GET without the body, to a URL in scope.
  auto moved = fetch("POST", server.url("/redirect-in"), json::array(), "eA==");
  auto head = call("fetch_send", {{"rid", *moved}});
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ((*head)["status"], 201);
  EXPECT_EQ((*head)["url"], server.url("/echo"));
  auto echo = json::parse(decode(*call("fetch_read_body", {{"rid", *moved}})));
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(echo["body"], "");

  // A redirect that leaves the scope is refused before it is followed.
  auto out = fetch("GET", server.url("/redirect-out"));
  auto refused = call("fetch_send", {{"rid", *out}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "url not allowed on the configured scope: http://localhost.evil.test/steal");
}

TEST_F(HttpPluginTest, RefusesOutOfScopeUrlsBeforeAnyConnection) {
  TestServer server;
  struct Case {
    const char* window;
    std::string url;
  };
  const Case cases[] = {
      {"narrow", server.url("/echo")},    // loopback is outside this scope
      {"unscoped", server.url("/echo")},  // a grant without a scope allows nothing
      {"main", "http://127.0.0.1:" + std::to_string(server.url("").size()) + "@127.0.0.2/"},
      {"main", "http://api.talvo.test/v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = fetch("GET", c.url, json::array(), nullptr, c.window);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "url not allowed on the configured scope: " + c.url);
  }
  EXPECT_FALSE(
      fetch("GET", server.url("/echo"), json::array(), nullptr, "overlay"));  // no grant at all
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpPluginTest, RejectsMalformedRequests) {
  TestServer server;
  struct Case {
    const char* name;
    json config;
    const char* message;
  };
  const auto url = server.url("/echo");
  const Case cases[] = {
      {"header injection",
       {{"url", url}, {"headers", pairs({{"X-A", "v\r\nX-Injected: 1"}})}},
       "invalid value of header X-A"},
      {"bad header name",
       {{"url", url}, {"headers", pairs({{"X A", "v"}})}},
       "invalid header name X A"},
      {"headers not pairs",
       {{"url", url}, {"headers", json::array({json::array({"X-A"})})}},
       "invalid args `clientConfig.headers` for command `plugin:http|fetch`: expected a list of "
       "[name, value] pairs of strings or null, got a list of 1 value"},
      {"bad method", {{"url", url}, {"method", "GE T"}}, "invalid method GE T"},
      {"bad base64",
       {{"url", url}, {"method", "POST"}, {"data", "abc"}},
       "data is not valid Base64"},
      {"no url",
       {{"method", "GET"}},
       "invalid args `clientConfig.url` for command `plugin:http|fetch`: missing required key"},
      {"bad url", {{"url", "http://a b/"}}, "invalid URL http://a b/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("fetch", {{"clientConfig", c.config}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
  }
  EXPECT_EQ(call("fetch_send", {{"rid", 999}}).error(), "request 999 not found");
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpPluginTest, CancelledBodyStopsTheTransfer) {
  TestServer server;
  auto closed = server.slow_closed();
  auto rid = fetch("GET", server.url("/slow"));
  auto head = call("fetch_send", {{"rid", *rid}});
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ((*head)["status"], 200);
  EXPECT_EQ(call("fetch_cancel_body", {{"rid", *rid}}), json(nullptr));
  EXPECT_TRUE(closed.get());  // the connection was dropped, not drained
  EXPECT_FALSE(call("fetch_read_body", {{"rid", *rid}}));

  // A request cancelled before it is sent never reaches the server.
  auto other = fetch("GET", server.url("/echo"));
  EXPECT_EQ(call("fetch_cancel", {{"rid", *other}}), json(nullptr));
  EXPECT_EQ(call("fetch_send", {{"rid", *other}}).error(), "Request cancelled");
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpPluginTest, AnAnswerPastTheCapEndsWithAClearError) {
  TestServer server;
  auto rid = fetch("GET", server.url("/huge"));
  auto head = call("fetch_send", {{"rid", *rid}});
  ASSERT_TRUE(head) << head.error();
  auto body = call("fetch_read_body", {{"rid", *rid}});
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(),
            "the answer of " + server.url("/huge") + " is larger than 16777216 bytes");
}

TEST_F(HttpPluginTest, ReportsAnUnreachableServer) {
  int port;
  {
    TestServer gone;
    port = std::stoi(gone.url("").substr(std::string("http://127.0.0.1:").size()));
  }
  auto rid = fetch("GET", "http://127.0.0.1:" + std::to_string(port) + "/");
  // The body asked for together with the send fails with the send's error.
  auto send = post("fetch_send", {{"rid", *rid}});
  auto body = post("fetch_read_body", {{"rid", *rid}});
  auto r = send.get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(
                "error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/)"),
            std::string::npos)
      << r.error();
  auto read = body.get();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), r.error());
  // The read took the request away.
  EXPECT_EQ(call("fetch_read_body", {{"rid", *rid}}).error(),
            "request " + std::to_string(rid->get<uint64_t>()) + " not found");
}

}  // namespace
