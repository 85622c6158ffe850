// The loopback sign-in: the URL it opens, the callback line, the answer pages, the request
// argument, and whole exchanges against a test browser that plays the identity platform's
// redirect on the listener.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "platform/opener.h"
#include "platform/url.h"
#include "src/commands/norik.h"
#include "tests/secrets/harness.h"

namespace {

using commands::LoopbackCallback;
using commands::NorikLoopbackAuthorizeRequest;
using shell::json;
using Kind = LoopbackCallback::Kind;

// Builds the request the URL tests share. Client id, challenge and state are fixed, so a test
// varies the base URL and the two optional values and can spell out the whole expected URL. The
// fields are filled by position, so reordering them in the request type would silently swap
// strings here.
NorikLoopbackAuthorizeRequest request_with(std::string base = "https://id.example.com",
                                           std::optional<std::string> scope = std::nullopt,
                                           std::optional<std::string> hint = std::nullopt) {
  return {std::move(base), "client-1", "challenge-1", "state-1", std::move(scope), std::move(hint)};
}

// ---- the authorisation URL

TEST(AuthorizeUrlTest, QueryOrderEncodingAndOptionalKeys) {
  const std::string redirect = "http://127.0.0.1:5000/oauth/callback";
  // The part of the query common to the rows, in the order it must be written, since whole strings
  // are compared. The redirect goes in as one encoded value: ":" becomes %3A and "/" becomes %2F,
  // so ":5000/oauth" turns into "%3A5000%2Foauth".
  const std::string head =
      "https://id.example.com/api/oauth/authorize?response_type=code&client_id=client-1"
      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Foauth%2Fcallback&code_challenge=challenge-1"
      "&code_challenge_method=S256&state=state-1&prompt=login";
  struct Row {
    const char* name;
    NorikLoopbackAuthorizeRequest request;
    std::string expected;
  };
  // The endpoint is appended to the base's own path, so a base ending in /api gives
  // /api/oauth/authorize, with or without extra slashes after it. Query values follow form
  // encoding: a space becomes "+", "ü" is the UTF-8 bytes C3 BC and becomes %C3%BC, "*", "-", "."
  // and "_" stay, and "~" becomes %7E.
  const Row rows[] = {
      {"bare base", request_with("https://id.example.com/api"), head},
      {"spaces and trailing slashes", request_with(" \t https://id.example.com/api/// \n"), head},
      {"scope after prompt, spaces as +",
       request_with("https://id.example.com/api", "openid profile email"),
       head + "&scope=openid+profile+email"},
      {"blank optional values left out", request_with("https://id.example.com/api", "  ", ""),
       head},
      {"provider hint trimmed, after scope",
       request_with("https://id.example.com/api", " openid ", " google "),
       head + "&scope=openid&provider_hint=google"},
      {"bytes outside the safe set", request_with("https://id.example.com/api", "a&b=c/ü*-._~"),
       head + "&scope=a%26b%3Dc%2F%C3%BC*-._%7E"},
  };
  for (const auto& row : rows) {
    auto url = commands::build_norik_authorize_url(row.request, redirect);
    ASSERT_TRUE(url) << row.name << ": " << url.error();
    EXPECT_EQ(*url, row.expected) << row.name;
  }
  // Client id, state and challenge are trimmed too before they enter the query. The no-break space
  // U+00A0 in front of the challenge must go as well, so trimming has to cover more than the ASCII
  // blanks.
  auto trimmed = request_with("https://id.example.com/api");
  trimmed.client_id = "  client-1 ";
  trimmed.state = " state-1\t";
  trimmed.code_challenge = "\u00a0challenge-1 ";
  EXPECT_EQ(commands::build_norik_authorize_url(trimmed, redirect).value(), head);
}

// The URL parser's own reason is passed on behind a fixed prefix. An empty base and a bare host
// name fail alike because neither has a scheme, and 99999 fails because ports end at 65535.
TEST(AuthorizeUrlTest, BaseUrlsThatDoNotParse) {
  const std::pair<const char*, const char*> rows[] = {
      {"", "invalid Norik base URL: relative URL without a base"},
      {"id.example.com", "invalid Norik base URL: relative URL without a base"},
      {"https://exa mple.com", "invalid Norik base URL: invalid domain character"},
      {"https://id.example.com:99999", "invalid Norik base URL: invalid port number"},
      {"https://user@", "invalid Norik base URL: empty host"},
  };
  for (const auto& [base, message] : rows) {
    auto url = commands::build_norik_authorize_url(request_with(base),
                                                   "http://127.0.0.1:1/oauth/callback");
    ASSERT_FALSE(url) << base;
    EXPECT_EQ(url.error(), message) << base;
  }
}

TEST(UrlTest, ParsesAndSerialisesAsTheUrlStandard) {
  // Pairs of input and normal form. In /a/./b/../c the "." vanishes and ".." takes b with it,
  // leaving /a/c; encoded dots count as dots, so /%2e%2E/x becomes /x. Port 80 is dropped because
  // it is the default for http, while 8443 stays for https.
  const std::pair<const char*, const char*> rows[] = {
      {"HTTP://Ex.COM:80/a/./b/../c", "http://ex.com/a/c"},
      {"https://ex.com:8443", "https://ex.com:8443/"},
      {"http://127.1/x", "http://127.0.0.1/x"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
      {"http://[0:0:0:0:0:0:0:1]:9/", "http://[::1]:9/"},
      {"http://[2001:db8::0:1]/", "http://[2001:db8::1]/"},
      {"http:\\\\ex.com\\a\\b", "http://ex.com/a/b"},
      {"http://ex.com/a b?c d#e f", "http://ex.com/a%20b?c%20d#e%20f"},
      {"http://u:p@ex.com/%2e%2E/x", "http://u:p@ex.com/x"},
      {"http://ex.com/\xc3\xbc?'", "http://ex.com/%C3%BC?%27"},
      {"myapp://host/p?q", "myapp://host/p?q"},
      {"myapp:/.//p", "myapp:/.//p"},  // found by fuzzing: "//p" must not read back as a host
  };
  for (const auto& [in, out] : rows) {
    auto u = url::parse(in);
    ASSERT_TRUE(u) << in << ": " << u.error();
    EXPECT_EQ(u->serialize(), out) << in;
  }
  for (const char* bad :
       {"http://", "http://1.2.3.256/", "http://[::1/", "http://ex.com:x/", "//ex.com",
        "myapp://:pw@:/x" /* found by fuzzing: credentials without a host */}) {
    EXPECT_FALSE(url::parse(bad)) << bad;
  }
}

// ---- the callback line

TEST(CallbackLineTest, Outcomes) {
  // One request line and its expected outcome. Paths are matched after dot segments are resolved
  // but without decoding escapes, so /oauth/./x/../callback is the callback and /oauth/%63allback
  // is not. The text is a std::string so that it can hold the zero byte of the a%00b row, which
  // needs its explicit length of 3.
  struct Row {
    std::string line;
    Kind kind;
    std::string text;  // the code on success, the message otherwise
  };
  // The rows fix the order of the checks. Method and path decide whether the line is a callback at
  // all; then an error parameter wins even beside a valid code and state; then the state is
  // compared; a missing code is reported last. Values are decoded first: a+b%2Bc gives "a b+c" and
  // s%74 matches "st", while st%20 keeps its space and does not match.
  const Row rows[] = {
      {"GET /oauth/callback?code=abc&state=st HTTP/1.1", Kind::Success, "abc"},
      {"GET /oauth/callback?code=a&state=st&code=b HTTP/1.1", Kind::Success, "b"},
      {"GET /oauth/callback?state=s%74&code=a+b%2Bc HTTP/1.1", Kind::Success, "a b+c"},
      {"GET /oauth/./x/../callback?code=abc&state=st", Kind::Success, "abc"},
      {"GET http://127.0.0.1:5000/oauth/callback?code=abc&state=st HTTP/1.1", Kind::Success, "abc"},
      {"GET\t/oauth/callback?code=abc&state=st#frag", Kind::Success, "abc"},
      {"GET /oauth/callback?code=a%00b&state=st&&x", Kind::Success, std::string("a\0b", 3)},
      {"GET /oauth/callback?error=access_denied&code=abc&state=st", Kind::Failure,
       "Norik OAuth error: access_denied"},
      {"GET /oauth/callback?error=bad+thing%21", Kind::Failure, "Norik OAuth error: bad thing!"},
      {"GET /oauth/callback?code=abc&state=other", Kind::Failure, "Norik OAuth state mismatch"},
      {"GET /oauth/callback?code=abc&state=st%20", Kind::Failure, "Norik OAuth state mismatch"},
      {"GET /oauth/callback?code=abc", Kind::Failure, "Norik OAuth state mismatch"},
      {"GET /oauth/callback?code=&state=st", Kind::Failure,
       "Norik OAuth callback did not include an authorization code"},
      {"GET /oauth/callback?state=st", Kind::Failure,
       "Norik OAuth callback did not include an authorization code"},
      {"POST /oauth/callback?code=abc&state=st HTTP/1.1", Kind::NotCallback, ""},
      {"get /oauth/callback?code=abc&state=st", Kind::NotCallback, ""},
      {"GET", Kind::NotCallback, ""},
      {"", Kind::NotCallback, ""},
      {"GET /favicon.ico HTTP/1.1", Kind::NotCallback, ""},
      {"GET /oauth/callback/?code=abc&state=st", Kind::NotCallback, ""},
      {"GET /oauth/%63allback?code=abc&state=st", Kind::NotCallback, ""},
      {"GET /oauth/callback%00?code=abc&state=st", Kind::NotCallback, ""},
      {"GET //evil.example/oauth/callback?code=abc&state=st", Kind::NotCallback, ""},
      {"GET http://[zz/oauth/callback HTTP/1.1", Kind::Malformed,
       "parse Norik loopback callback: invalid IPv6 address"},
      {"GET http://h:99999/oauth/callback", Kind::Malformed,
       "parse Norik loopback callback: invalid port number"},
  };
  for (const auto& row : rows) {
    auto out = commands::parse_loopback_callback(row.line, "st");
    EXPECT_EQ(out.kind, row.kind) << row.line;
    if (row.kind == Kind::Success) {
      EXPECT_EQ(out.code, row.text) << row.line;
      EXPECT_EQ(out.state, "st") << row.line;
    } else if (row.kind != Kind::NotCallback) {
      EXPECT_EQ(out.message, row.text) << row.line;
    }
  }
}

// ---- the answer pages

std::string body_of(const std::string& response) {
  // Skips the four bytes of the blank line that ends the head. The response must contain that
  // blank line: find would otherwise give npos, and adding 4 to it wraps round to 3.
  return response.substr(response.find("\r\n\r\n") + 4);
}

TEST(LoopbackResponseTest, HeadBodyAndByteLength) {
  struct Row {
    std::string response, status, title, message, mark, hint;
  };
  const Row rows[] = {
      {commands::loopback_success_response(), "200 OK", "Готово",
       "Вход выполнен. Можно закрыть эту вкладку и вернуться в Talvo.", "✓",
       "<p class=\"hint\">Если Talvo не открылась автоматически, нажмите "
       "<a href=\"talvo://auth/complete\">здесь</a>.</p>"},
      {commands::loopback_failure_response(), "400 Bad Request", "Authorization failed",
       "Return to Talvo and try signing in again.", "!",
       "<p class=\"hint\">Закройте эту вкладку и попробуйте войти еще раз из Talvo.</p>"},
      {commands::loopback_not_found_response(), "404 Not Found", "Not found",
       "This local endpoint only handles the Norik callback.", "!",
       "<p class=\"hint\">Закройте эту вкладку и попробуйте войти еще раз из Talvo.</p>"},
  };
  for (const auto& row : rows) {
    std::string body = body_of(row.response);
    // Everything before the body is compared as one string, so an added, missing or reordered
    // header fails the test.
    EXPECT_EQ(row.response.substr(0, row.response.size() - body.size()),
              "HTTP/1.1 " + row.status +
                  "\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: " +
                  std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n");
    EXPECT_TRUE(body.starts_with(
        "<!doctype html>\n<html lang=\"ru\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>" +
        row.title + "</title>\n<style>\n"));
    EXPECT_NE(body.find("</style>\n</head>\n<body>\n<main>\n<div class=\"mark\">" + row.mark +
                        "</div>\n<h1>" + row.title + "</h1>\n<p>" + row.message + "</p>\n" +
                        row.hint + "\n</main>\n</body>\n</html>\n"),
              std::string::npos)
        << row.status;
    EXPECT_NE(body.find("main { width: min(100% - 32px, 520px);"), std::string::npos);
  }
  // The length counts bytes: the Cyrillic page is longer in bytes than in characters.
  std::string ok = body_of(commands::loopback_success_response());
  size_t chars = 0;
  // Counts characters by skipping UTF-8 continuation bytes, whose top two bits are 10. "Г" is D0
  // 93: D0 & C0 is C0 and counts, 93 & C0 is 80 and does not, so two bytes add one.
  for (unsigned char c : ok) chars += (c & 0xC0) != 0x80;
  EXPECT_LT(chars, ok.size());
  EXPECT_NE(commands::loopback_success_response().find(
                "content-length: " + std::to_string(ok.size()) + "\r\n"),
            std::string::npos);
}

// ---- the request argument

TEST(RequestArgumentTest, ObjectOrSixElementArray) {
  // The unknown key "extra" must be ignored, and a null provider hint must decode to an absent
  // value, not to an empty string.
  json full = {{"baseUrl", "b"}, {"clientId", "c"},   {"codeChallenge", "x"},
               {"state", "s"},   {"scope", "openid"}, {"providerHint", nullptr},
               {"extra", 5}};
  auto r = commands::decode_norik_request(full);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->base_url, "b");
  EXPECT_EQ(r->scope, std::optional<std::string>("openid"));
  EXPECT_EQ(r->provider_hint, std::nullopt);

  // The list form has no keys, so position gives a value its meaning: state is fourth, scope
  // fifth, hint sixth. An absent scope still needs its null, or the hint would move into its
  // place.
  auto a = commands::decode_norik_request(json::array({"b", "c", "x", "s", nullptr, "google"}));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->state, "s");
  EXPECT_EQ(a->provider_hint, std::optional<std::string>("google"));

  const std::string p = "invalid args `request.";
  const std::string c = "` for command `norik_loopback_authorize`: ";
  const std::string list =
      "invalid args `request` for command `norik_loopback_authorize`: "
      "expected an object or a list of 6 values, got ";
  // A list element of the wrong type is reported under the object key for its position, so the
  // third one is named codeChallenge. The lists are built with json::array, because a braced list
  // whose elements are all pairs starting with a string becomes an object.
  const std::pair<json, std::string> bad[] = {
      {json{{"baseUrl", "b"}, {"clientId", "c"}, {"state", "s"}},
       p + "codeChallenge" + c + "missing required key"},
      {json{{"baseUrl", "b"}, {"clientId", 7}, {"codeChallenge", "x"}, {"state", "s"}},
       p + "clientId" + c + "expected a string, got a number"},
      {json{{"baseUrl", "b"}, {"clientId", "c"}, {"codeChallenge", "x"}, {"state", nullptr}},
       p + "state" + c + "expected a string, got null"},
      {json{{"baseUrl", "b"},
            {"clientId", "c"},
            {"codeChallenge", "x"},
            {"state", "s"},
            {"scope", true}},
       p + "scope" + c + "expected a string or null, got a boolean"},
      {json::array({"b", "c", "x", "s", nullptr}), list + "a list of 5 values"},
      {json::array({"b", "c", "x", "s", nullptr, nullptr, nullptr}), list + "a list of 7 values"},
      {json::array({"b", "c", json::array(), "s", nullptr, nullptr}),
       p + "codeChallenge" + c + "expected a string, got a list of 0 values"},
      {json("b"), list + "a string"},
  };
  for (const auto& [value, message] : bad) {
    auto out = commands::decode_norik_request(value);
    ASSERT_FALSE(out) << value.dump();
    EXPECT_EQ(out.error(), message);
  }
}

// ---- whole exchanges

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Blocks until the peer closes the connection or recv fails. A connection closed without an answer
// gives an empty string, which some tests expect.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, size_t(n));
  return out;
}

// Sends one request and reads the whole answer.
std::string send_request(uint16_t port, const std::string& text) {
  // The answer is complete once the server closes the connection, which is why this reads to the
  // end and not by content-length. A refused connection gives a text that matches no expected
  // status line, so it surfaces in the caller's comparison.
  int fd = connect_to(port);
  if (fd < 0) return "connect failed";
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string answer = read_to_end(fd);
  ::close(fd);
  return answer;
}

// A string without a line break is returned whole, since substr takes npos as "the rest". This
// lets a test record a marker such as "dropped" and keeps an empty answer empty.
std::string status_line(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

// The user's browser: follows the opened URL by running a script against the listener's port.
class TestBrowser final : public platform::Opener {
 public:
  using Script = std::function<void(uint16_t port)>;
  explicit TestBrowser(Script script) : script_(std::move(script)) {}
  // Destroying a std::thread that is still joinable ends the process, so the script is waited for
  // here when a test leaves early, for instance on a failed ASSERT.
  ~TestBrowser() override { join(); }

  platform::Result<int> open_and_wait(const std::string&) override {
    return platform::fail("not used");
  }
  // The script runs on its own thread because the sign-in has to return from this call before it
  // can serve the listener. Run in place, the script would wait for an answer that nobody is there
  // to send.
  platform::Status open_detached(const std::string& url) override {
    std::lock_guard lock(mutex_);
    urls_.push_back(url);
    const std::string key = "redirect_uri=http%3A%2F%2F127.0.0.1%3A";
    auto at = url.find(key);
    // stoi stops at the first character that is not a digit, so "5000%2Foauth" gives 5000. Without
    // the redirect key the port is 0.
    port_ = at == std::string::npos ? 0 : uint16_t(std::stoi(url.substr(at + key.size())));
    // Assigning over a thread that is still joinable ends the process, so one browser can be
    // opened a second time only after join.
    thread_ = std::thread(script_, port_);
    return {};
  }
  // Must come before a test reads what the script wrote to captured variables: the join orders
  // those writes before the reads. A second call, as from the destructor, does nothing.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> urls() {
    std::lock_guard lock(mutex_);
    return urls_;
  }
  uint16_t port() {
    std::lock_guard lock(mutex_);
    return port_;
  }

 private:
  Script script_;
  std::mutex mutex_;
  std::vector<std::string> urls_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Time that moves only when the sign-in sleeps, by a fixed step.
class SteppingClock final : public shell::Clock {
 public:
  explicit SteppingClock(std::chrono::milliseconds step) : step_(step) {}
  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // The requested duration and the stop token are both ignored: a wait costs about a millisecond
  // of real time and moves the clock by the step. Time therefore depends on the number of waits,
  // not on their length, and a step of zero lets no deadline pass.
  bool wait_for(std::chrono::nanoseconds, const std::stop_token&) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // lets the browser act
    std::lock_guard lock(mutex_);
    now_ += step_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::chrono::milliseconds step_;
  std::chrono::steady_clock::time_point now_{};
};

const std::string kCallback =
    "GET /oauth/callback?code=the-code&state=state-1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

class SignInTest : public ::testing::Test {
 protected:
  // The opener is shared by the whole process, so a test's browser, whose script refers to that
  // test's locals, must not stay installed for the next one.
  void TearDown() override { platform::set_opener(nullptr); }

  std::shared_ptr<TestBrowser> install(TestBrowser::Script script) {
    auto browser = std::make_shared<TestBrowser>(std::move(script));
    platform::set_opener(browser);
    return browser;
  }
  void record(std::string response) {
    std::lock_guard lock(mutex_);
    answers_.push_back(status_line(response));
  }
  std::vector<std::string> answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  // A connection that succeeds means something still listens on the port. Tests call this after
  // the sign-in has returned, to check that its listener is gone after success, failure, time-out
  // and cancellation alike.
  static bool port_closed(uint16_t port) {
    int fd = connect_to(port);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  }

  talvo_test::AppHarness h_;
  commands::NorikAuthCancel cancel_;
  std::mutex mutex_;
  std::vector<std::string> answers_;
};

const json kRequest = {{"baseUrl", "https://id.example.com/"},
                       {"clientId", "client-1"},
                       {"codeChallenge", "challenge-1"},
                       {"state", "state-1"},
                       {"scope", "openid profile"},
                       {"providerHint", nullptr}};

TEST_F(SignInTest, RoundTripThroughTheDispatcher) {
  std::string page;
  auto browser = install([&](uint16_t port) { page = send_request(port, kCallback); });
  auto main = h_.main_window();
  ASSERT_TRUE(main);
  // The window is hidden and minimized first so that the checks at the end can prove the sign-in
  // brings it back and focuses it.
  ASSERT_TRUE(main->hide());
  main->set_minimized(true);

  auto result = h_.call("norik_loopback_authorize", {{"request", kRequest}});
  browser->join();
  ASSERT_TRUE(result) << result.error();
  const uint16_t port = browser->port();
  const std::string redirect = "http://127.0.0.1:" + std::to_string(port) + "/oauth/callback";
  EXPECT_EQ(result->dump(),
            json({{"code", "the-code"}, {"state", "state-1"}, {"redirectUri", redirect}}).dump());
  EXPECT_EQ(page, commands::loopback_success_response());
  ASSERT_EQ(browser->urls().size(), 1u);
  // The listener's port is not known in advance, so the expected URL is rebuilt from the port
  // found in the opened one. Together with the result check above, this shows that the page gets
  // back the same redirect address that the identity platform was given.
  EXPECT_EQ(browser->urls()[0],
            commands::build_norik_authorize_url(*commands::decode_norik_request(kRequest), redirect)
                .value());
  EXPECT_TRUE(port_closed(port));

  h_.host().drain();
  auto rec = main->record();
  EXPECT_TRUE(rec.visible);
  EXPECT_FALSE(rec.minimized);
  EXPECT_TRUE(rec.focused);
}

// Other paths, other methods, empty lines and connections that close at once do not end the
// wait; an idle connection opened first neither ends nor holds back the real callback.
TEST_F(SignInTest, StrayConnectionsDoNotEndTheWait) {
  int idle = -1;
  auto browser = install([&](uint16_t port) {
    idle = connect_to(port);  // a speculative connection that never sends
    record(send_request(port, "GET /favicon.ico HTTP/1.1\r\n\r\n"));
    record(send_request(port, "POST /oauth/callback?code=x&state=state-1 HTTP/1.1\r\n\r\n"));
    record(send_request(port, "\r\n"));
    ::close(connect_to(port));
    record(send_request(port, kCallback));
  });
  // A clock that never moves: were the idle connection read first and waited on, nothing
  // would end this call.
  SteppingClock frozen(std::chrono::milliseconds(0));
  auto r = commands::run_norik_loopback_authorize(
      h_.app(), *commands::decode_norik_request(kRequest), cancel_, frozen);
  browser->join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->code, "the-code");
  // Four answers for six connections: the idle one and the one closed at once record nothing. An
  // empty request line is answered with 404, like an unknown path.
  EXPECT_EQ(answers(), (std::vector<std::string>{"HTTP/1.1 404 Not Found", "HTTP/1.1 404 Not Found",
                                                 "HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK"}));
  ASSERT_GE(idle, 0);
  EXPECT_EQ(read_to_end(idle), "");  // closed with the listener, nothing written
  ::close(idle);
  EXPECT_TRUE(port_closed(browser->port()));
}

TEST_F(SignInTest, IdleConnectionIsDroppedAfterTheReadTimeout) {
  auto browser = install([&](uint16_t port) {
    int idle = connect_to(port);
    record(read_to_end(idle).empty() ? "dropped"
                                     : "answered");  // returns once the server closes it
    ::close(idle);
    record(send_request(port, kCallback));
  });
  // One second per wait gets through the read timeout quickly, and must still leave enough of the
  // sign-in's own deadline for the real callback sent afterwards.
  SteppingClock clock(std::chrono::milliseconds(1000));
  auto r = commands::run_norik_loopback_authorize(
      h_.app(), *commands::decode_norik_request(kRequest), cancel_, clock);
  browser->join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(answers(), (std::vector<std::string>{"dropped", "HTTP/1.1 200 OK"}));
}

TEST_F(SignInTest, CallbackFailuresAnswer400AndEndTheSignIn) {
  struct Row {
    std::string request;
    std::string message;
    std::string answer;
  };
  // The first three rows are callbacks that fail and get the 400 page. The last has a target that
  // cannot be parsed: it ends the sign-in too, but the connection closes with nothing written, so
  // the recorded status line is empty.
  const Row rows[] = {
      {"GET /oauth/callback?error=access_denied&code=c&state=state-1 HTTP/1.1\r\n\r\n",
       "Norik OAuth error: access_denied", "HTTP/1.1 400 Bad Request"},
      {"GET /oauth/callback?code=c&state=forged HTTP/1.1\r\n\r\n", "Norik OAuth state mismatch",
       "HTTP/1.1 400 Bad Request"},
      {"GET /oauth/callback?code=&state=state-1 HTTP/1.1\r\n\r\n",
       "Norik OAuth callback did not include an authorization code", "HTTP/1.1 400 Bad Request"},
      {"GET http://[bad/oauth/callback HTTP/1.1\r\n\r\n",
       "parse Norik loopback callback: invalid IPv6 address", ""},
  };
  for (const auto& row : rows) {
    // No lock is needed here: the previous row's browser has been joined, so no other thread
    // touches the list.
    answers_.clear();
    auto browser = install([&](uint16_t port) { record(send_request(port, row.request)); });
    auto r = commands::run_norik_loopback_authorize(
        h_.app(), *commands::decode_norik_request(kRequest), cancel_);
    browser->join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.message);
    EXPECT_EQ(answers(), std::vector<std::string>{row.answer});
    EXPECT_TRUE(port_closed(browser->port()));
  }
}

TEST_F(SignInTest, RepeatedCodeTakesTheLaterValue) {
  auto browser = install([&](uint16_t port) {
    record(send_request(
        port, "GET /oauth/callback?code=first&state=state-1&code=second HTTP/1.1\r\n\r\n"));
  });
  auto r = commands::run_norik_loopback_authorize(
      h_.app(), *commands::decode_norik_request(kRequest), cancel_);
  browser->join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->code, "second");
}

TEST_F(SignInTest, DeadlineEndsTheWait) {
  auto browser = install([](uint16_t) {});
  // The browser does nothing, so time alone can end this call. The large step brings the deadline
  // up within very little real time.
  SteppingClock clock(std::chrono::milliseconds(100'000));
  auto r = commands::run_norik_loopback_authorize(
      h_.app(), *commands::decode_norik_request(kRequest), cancel_, clock);
  browser->join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Norik sign-in timed out waiting for browser callback");
  EXPECT_TRUE(port_closed(browser->port()));
}

TEST_F(SignInTest, CancelEndsTheWaitAndAnEarlierCancelHasNoEffect) {
  // A cancel before the call is cleared when the call starts.
  ASSERT_EQ(h_.call("norik_cancel_loopback", json::object()), json(nullptr));
  auto browser = install([&](uint16_t port) { send_request(port, kCallback); });
  auto ok = h_.call("norik_loopback_authorize", {{"request", kRequest}});
  browser->join();
  ASSERT_TRUE(ok) << ok.error();

  // A cancel while waiting ends it.
  browser = install([&](uint16_t) { (void)h_.call("norik_cancel_loopback", json::object()); });
  // The cancel comes from the browser's thread, which starts when the URL is opened. By then the
  // call has begun and has cleared any earlier cancel, so this one must count.
  auto r = h_.call("norik_loopback_authorize", {{"request", kRequest}});
  browser->join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
  EXPECT_TRUE(port_closed(browser->port()));
}

TEST_F(SignInTest, FailuresBeforeTheWait) {
  auto browser = install([](uint16_t) {});
  auto bad_base = kRequest;
  bad_base["baseUrl"] = "not a url";
  auto r = h_.call("norik_loopback_authorize", {{"request", bad_base}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid Norik base URL: relative URL without a base");
  EXPECT_TRUE(browser->urls().empty());

  // An opener whose launch fails. Its reason must come back behind the sign-in's own prefix,
  // without a wait for a callback that cannot arrive.
  struct Refusing final : platform::Opener {
    platform::Result<int> open_and_wait(const std::string&) override { return platform::fail("x"); }
    platform::Status open_detached(const std::string&) override {
      return platform::fail("No such file or directory (os error 2)");
    }
  };
  platform::set_opener(std::make_shared<Refusing>());
  r = h_.call("norik_loopback_authorize", {{"request", kRequest}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "open Norik sign-in in browser: No such file or directory (os error 2)");

  // The refusing opener is still installed, yet the error speaks of the argument: the request is
  // decoded before the browser is tried.
  r = h_.call("norik_loopback_authorize", {{"request", json::array({"b", "c"})}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `request` for command `norik_loopback_authorize`: expected an object or "
            "a list of 6 values, got a list of 2 values");
}

}  // namespace
