// Contract of the local stand-ins: the identity platform and the product API server as the
// application relies on them, served in-process on free loopback ports.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <latch>
#include <thread>

#include "platform/base64.h"
#include "tests/support/temp_dir.h"
#include "tools/fake_backend/backend.h"
#include "tools/services/identity.h"
#include "tools/services/product_api.h"

namespace {

using stand_in::ordered_json;
using namespace std::chrono_literals;

// RFC 7636, appendix B.
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// The base64url form of the SHA-256 of kVerifier: 32 hash bytes give 43 characters without
// padding. The two constants are a pair, so changing one without the other makes the token
// exchanges here fail.
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
constexpr const char* kClient = "talvo-desktop-test";
// Nothing in these tests listens on this port. The httplib client does not follow redirects by
// default, so the tests read the Location header instead of arriving at this address.
constexpr const char* kRedirect = "http://127.0.0.1:51234/oauth/callback";

// Does not throw on a bad answer: a request that failed gives a null value, and a body that is not
// JSON gives a discarded one, which ScriptedFaults checks with is_discarded().
ordered_json json_of(const httplib::Result& r) {
  return r ? ordered_json::parse(r->body, nullptr, false) : ordered_json();
}

// Cuts the URL after the first '?' and lets httplib's own query parser split and decode the rest.
// A missing key and a key with an empty value both come back as "", so tests that need a value
// also check that it is not empty.
std::string query_value(const std::string& url, const std::string& key) {
  auto q = url.find('?');
  if (q == std::string::npos) return "";
  httplib::Params params;
  httplib::detail::parse_query_text(url.substr(q + 1), params);
  auto it = params.find(key);
  return it == params.end() ? "" : it->second;
}

class StandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a socket whose other end has closed raises SIGPIPE, and its default action would
    // end the whole test process. Some tests have connections closed on purpose.
    std::signal(SIGPIPE, SIG_IGN);
    int pp = 0, ip = 0;
    ASSERT_TRUE(stand_in::bind_loopback(product_server_, pp));
    ASSERT_TRUE(stand_in::bind_loopback(identity_server_, ip));
    identity_origin_ = "http://127.0.0.1:" + std::to_string(ip);
    product_ = std::make_unique<stand_in::ProductApiStandIn>(product_server_, tokens_, true);
    identity_ = std::make_unique<stand_in::IdentityStandIn>(
        identity_server_, tokens_,
        stand_in::IdentityOptions{"/api", kClient, "Talvo", identity_origin_, true});
    threads_.push_back(stand_in::serve(product_server_));
    threads_.push_back(stand_in::serve(identity_server_));
    api_ = std::make_unique<httplib::Client>("127.0.0.1", pp);
    id_ = std::make_unique<httplib::Client>("127.0.0.1", ip);
  }
  // stop() makes the serving loops return, and only then can join() finish. A std::thread
  // destroyed while still joinable would terminate the process. If SetUp gave up at a bind,
  // threads_ is empty and the loop does nothing.
  void TearDown() override {
    product_server_.stop();
    identity_server_.stop();
    for (auto& t : threads_) t.join();
  }

  // A complete, valid request that tests copy and spoil in one place. The state holds the four
  // punctuation marks a URL may carry unescaped (- _ . ~), so it must come back unchanged.
  httplib::Params authorize_params() const {
    return {{"response_type", "code"},
            {"client_id", kClient},
            {"redirect_uri", kRedirect},
            {"code_challenge", kChallenge},
            {"code_challenge_method", "S256"},
            {"state", "Zq8-_x4.Ab~9"},
            {"prompt", "login"},
            {"scope", "openid profile email"}};
  }
  httplib::Result authorize(const httplib::Params& params) {
    return id_->Get("/api/oauth/authorize", params, {});
  }
  // The browser's part: the sign-in page, then the user's choice; answers the redirect.
  std::string sign_in(const std::string& choice = "google") {
    auto page = authorize(authorize_params());
    EXPECT_EQ(page->status, 200) << page->body;
    // The page carries the pending request in a hidden field, and posting that value back ties the
    // user's choice to this authorize call. The checks are EXPECT because ASSERT cannot be used in
    // a function that returns a value.
    auto at = page->body.find("name=\"request\" value=\"");
    EXPECT_NE(at, std::string::npos);
    // 22 is the length of the searched text, name="request" value=", so the position moves to the
    // first character of the value. The next quote ends it.
    at += 22;
    const std::string request = page->body.substr(at, page->body.find('"', at) - at);
    auto decided = id_->Post("/api/oauth/authorize/decision",
                             httplib::Params{{"request", request}, {"choice", choice}});
    EXPECT_EQ(decided->status, 302);
    return decided->get_header_value("Location");
  }
  httplib::Result exchange(const std::string& code, httplib::Params overrides = {}) {
    httplib::Params form{{"grant_type", "authorization_code"},
                         {"client_id", kClient},
                         {"redirect_uri", kRedirect},
                         {"code", code},
                         {"code_verifier", kVerifier}};
    for (const auto& [k, v] : overrides) {
      // httplib::Params is a multimap: without the erase, emplace would add a second value beside
      // the default one and the form would carry both.
      form.erase(k);
      if (v != "<none>") form.emplace(k, v);
    }
    // Posting Params makes httplib send the form URL-encoded, which is the body type the endpoint
    // takes. TokenExchangeRefusals shows that JSON is refused.
    return id_->Post("/api/oauth/token", form);
  }
  // A full sign-in: the token answer.
  ordered_json signed_in() {
    auto r = exchange(query_value(sign_in(), "code"));
    EXPECT_EQ(r->status, 200) << r->body;
    return json_of(r);
  }
  // An empty token still yields a header, "Bearer " with nothing after it. A test that wants no
  // Authorization header at all must leave the headers out itself.
  static httplib::Headers bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
  }
  httplib::Result dictate(const std::string& token, httplib::MultipartFormDataItems items) {
    return api_->Post("/api/dictate", bearer(token), items);
  }
  // The audio is raw 16-bit samples at 16000 a second, so 32000 bytes are 1.00 s and 3200 bytes
  // are 0.10 s. An empty file name sends polish as a plain field instead of a file.
  static httplib::MultipartFormDataItems form(std::string audio, bool polish = false) {
    return {{"audio", std::move(audio), "audio.pcm", "application/octet-stream"},
            {"polish", polish ? "true" : "false", "", ""}};
  }
  httplib::Result control(httplib::Client& c, const std::string& verb, const ordered_json& body) {
    return c.Post("/_stand-in/" + verb, body.dump(), "application/json");
  }

  // Seconds added to the real time in the registry's clock. It is atomic because the test thread
  // writes it while server threads read it. Setting it lets tokens and codes expire without
  // waiting.
  std::atomic<int64_t> offset_s_{0};
  stand_in::TokenRegistry tokens_{
      [this] { return std::chrono::system_clock::now() + std::chrono::seconds(offset_s_.load()); }};
  httplib::Server product_server_, identity_server_;
  std::string identity_origin_;
  std::unique_ptr<stand_in::ProductApiStandIn> product_;
  std::unique_ptr<stand_in::IdentityStandIn> identity_;
  std::vector<std::thread> threads_;
  std::unique_ptr<httplib::Client> api_, id_;
};

// Checks the hash and the encoding against the published pair on their own, so that a fault there
// shows up here and not just as a puzzling invalid_grant in the sign-in tests.
TEST(Pkce, Rfc7636AppendixBPair) {
  EXPECT_EQ(base64::encode_url(stand_in::sha256(kVerifier)), kChallenge);
}

// Each case spoils one parameter of a valid request and expects a 400 page that names the cause. A
// redirect would be wrong here, since the redirect address may be the very part that was refused.
TEST_F(StandIns, AuthorizeRefusesBadRequestsWithAPageAndNoRedirect) {
  struct Case {
    const char* name;
    const char* key;
    const char* value;  // "<none>": left out
    const char* reason;
  } cases[] = {
      {"unknown client", "client_id", "someone-else", "unknown client_id"},
      {"https redirect", "redirect_uri", "https://127.0.0.1:51234/oauth/callback", "redirect_uri"},
      {"localhost redirect", "redirect_uri", "http://localhost:51234/oauth/callback",
       "redirect_uri"},
      {"other path", "redirect_uri", "http://127.0.0.1:51234/callback", "redirect_uri"},
      {"other host", "redirect_uri", "http://127.0.0.2:51234/oauth/callback", "redirect_uri"},
      {"port 0", "redirect_uri", "http://127.0.0.1:0/oauth/callback", "redirect_uri"},
      {"port too big", "redirect_uri", "http://127.0.0.1:70000/oauth/callback", "redirect_uri"},
      {"redirect with query", "redirect_uri", "http://127.0.0.1:5/oauth/callback?x=1",
       "redirect_uri"},
      {"plain method", "code_challenge_method", "plain", "S256"},
      {"no method", "code_challenge_method", "<none>", "S256"},
      {"short challenge", "code_challenge", "abc", "code_challenge"},
      {"no state", "state", "<none>", "state"},
      {"empty state", "state", "", "state"},
      {"token response", "response_type", "token", "response_type"},
  };
  for (const auto& c : cases) {
    auto params = authorize_params();
    params.erase(c.key);
    if (std::string(c.value) != "<none>") params.emplace(c.key, c.value);
    auto r = authorize(params);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 400) << c.name;
    EXPECT_FALSE(r->has_header("Location")) << c.name;
    EXPECT_NE(r->body.find(c.reason), std::string::npos) << c.name << ": " << r->body;
  }
  // The untouched request passes, which shows that the refusals above come from the one changed
  // parameter. The page must offer both providers and the refusal.
  auto ok = authorize(authorize_params());
  EXPECT_EQ(ok->status, 200);
  for (const char* choice : {"value=\"google\"", "value=\"telegram\"", "value=\"deny\""})
    EXPECT_NE(ok->body.find(choice), std::string::npos) << choice;
}

TEST_F(StandIns, SignInRedirectsWithCodeAndStateThenTheCodeBuysTokensOnce) {
  const std::string location = sign_in("telegram");
  // rfind with start position 0 can match only at the beginning, so this is a "starts with" test:
  // the answer goes to the registered callback and continues with a query.
  EXPECT_EQ(location.rfind(std::string(kRedirect) + "?", 0), 0u) << location;
  // (httplib's client decodes a Location header: the encoding of odd states is checked end to
  // end in tests/e2e/stand_ins.test.mjs)
  EXPECT_EQ(query_value(location, "state"), "Zq8-_x4.Ab~9") << location;
  const std::string code = query_value(location, "code");
  ASSERT_FALSE(code.empty());

  auto first = exchange(code);
  ASSERT_EQ(first->status, 200) << first->body;
  auto tokens = json_of(first);
  EXPECT_EQ(tokens["token_type"], "Bearer");
  EXPECT_EQ(tokens["expires_in"], 3600);
  for (const char* key : {"access_token", "refresh_token"})
    EXPECT_GE(tokens[key].get<std::string>().size(), 40u) << key;
  const std::string access = tokens["access_token"];
  // The product server accepts a token that the identity server issued, through the registry they
  // share. This also sets up the check below, where the same token must have stopped working.
  EXPECT_EQ(api_->Get("/api/usage/words", bearer(access))->status, 200);

  // The code again: refused, and what it bought is revoked.
  auto again = exchange(code);
  EXPECT_EQ(again->status, 400);
  EXPECT_EQ(json_of(again)["error"], "invalid_grant");
  EXPECT_EQ(api_->Get("/api/usage/words", bearer(access))->status, 401);
  auto refreshed = id_->Post("/api/v1/auth/refresh",
                             ordered_json{{"refresh_token", tokens["refresh_token"]}}.dump(),
                             "application/json");
  // The refresh token bought with the code is dead as well. If it still worked, it could bring
  // back the session that the repeated code has just ended.
  EXPECT_EQ(refreshed->status, 401);
}

// Every row breaks one field of an otherwise good exchange. The wrong verifier is 43 characters
// long, an allowed length, so it has to fail on its hash, while "abc" is too short to be a
// verifier at all.
TEST_F(StandIns, TokenExchangeRefusals) {
  struct Case {
    const char* name;
    httplib::Params overrides;
    int status;
    const char* error;
  } cases[] = {
      {"wrong verifier", {{"code_verifier", std::string(43, 'a')}}, 400, "invalid_grant"},
      {"short verifier", {{"code_verifier", "abc"}}, 400, "invalid_grant"},
      {"no verifier", {{"code_verifier", "<none>"}}, 400, "invalid_grant"},
      {"other redirect",
       {{"redirect_uri", "http://127.0.0.1:5/oauth/callback"}},
       400,
       "invalid_grant"},
      {"other client", {{"client_id", "someone-else"}}, 401, "invalid_client"},
      {"other grant", {{"grant_type", "refresh_token"}}, 400, "unsupported_grant_type"},
      {"unknown code", {{"code", "not-a-code"}}, 400, "invalid_grant"},
  };
  for (const auto& c : cases) {
    // Signs in anew for every case, so that no row depends on what an earlier refusal did to its
    // code.
    auto r = exchange(query_value(sign_in(), "code"), c.overrides);
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    EXPECT_EQ(json_of(r)["error"], c.error) << c.name;
    EXPECT_TRUE(json_of(r)["error_description"].is_string()) << c.name;
  }
  // A JSON body is not the form the endpoint takes.
  auto json =
      id_->Post("/api/oauth/token", R"({"grant_type":"authorization_code"})", "application/json");
  EXPECT_EQ(json->status, 400);
  // A code lives 60 s.
  const std::string code = query_value(sign_in(), "code");
  // One second past the 60 s life. The code was issued before the clock moved, so it is now 61 s
  // old. Since other refusals answer 400 too, the text is searched for "expired" to pin down the
  // cause.
  offset_s_ = 61;
  auto late = exchange(code);
  EXPECT_EQ(late->status, 400);
  EXPECT_NE(json_of(late)["error_description"].get<std::string>().find("expired"),
            std::string::npos);
}

// A refusal goes back to the application as a redirect, unlike a malformed request, and still
// carries the state so that the application can match it to its own attempt. It must hold no code.
TEST_F(StandIns, DenyRedirectsWithErrorAndState) {
  const std::string location = sign_in("deny");
  EXPECT_EQ(query_value(location, "error"), "access_denied");
  EXPECT_EQ(query_value(location, "state"), "Zq8-_x4.Ab~9");
  EXPECT_EQ(query_value(location, "code"), "");
}

TEST_F(StandIns, RefreshRotatesAndAReusedRefreshTokenRevokesTheSession) {
  auto tokens = signed_in();
  auto refresh = [&](const std::string& body, httplib::Headers headers = {}) {
    return id_->Post("/api/v1/auth/refresh", headers, body, "application/json");
  };
  // The answer holds a new access token and a new refresh token. From here on the first refresh
  // token is spent, which the reuse check further down depends on.
  auto next = refresh(ordered_json{{"refresh_token", tokens["refresh_token"]}}.dump());
  ASSERT_EQ(next->status, 200) << next->body;
  auto rotated = json_of(next);
  EXPECT_NE(rotated["refresh_token"], tokens["refresh_token"]);
  EXPECT_NE(rotated["access_token"], tokens["access_token"]);
  // This endpoint gives the expiry as a UTC time in text, ending in "Z", while the token endpoint
  // gives a number of seconds in expires_in.
  EXPECT_TRUE(rotated["expires_at"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(api_->Get("/api/usage/words", bearer(rotated["access_token"]))->status, 200);

  // {} with the refresh cookie the answer set.
  const std::string cookie = next->get_header_value("Set-Cookie");
  ASSERT_EQ(cookie.rfind("norik_refresh=", 0), 0u) << cookie;
  // Set-Cookie is the cookie followed by its attributes, and a client sends back just the
  // name=value part, so the text is cut at the first semicolon.
  auto by_cookie = refresh("{}", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  ASSERT_EQ(by_cookie->status, 200) << by_cookie->body;
  const std::string newest = json_of(by_cookie)["access_token"];

  // The first refresh token again: refused, and the whole session with it.
  auto reused = refresh(ordered_json{{"refresh_token", tokens["refresh_token"]}}.dump());
  EXPECT_EQ(reused->status, 401);
  EXPECT_TRUE(json_of(reused)["error"].is_string());
  // The reused token is two rotations old, yet the newest access token falls with it: revocation
  // covers the whole chain that grew from one sign-in, not just the token that was shown again.
  EXPECT_EQ(api_->Get("/api/usage/words", bearer(newest))->status, 401);

  EXPECT_EQ(refresh("{}")->status, 401);  // nothing to refresh with
  EXPECT_EQ(refresh("[")->status, 400);   // not JSON
}

// Logging out with the refresh token also ends the access token of that sign-in. Logout with
// nothing to revoke still answers 204, so a client may repeat it freely.
TEST_F(StandIns, LogoutRevokesAndAccessTokensExpire) {
  auto tokens = signed_in();
  auto logout = id_->Post("/api/v1/auth/logout",
                          ordered_json{{"refresh_token", tokens["refresh_token"]}}.dump(),
                          "application/json");
  EXPECT_EQ(logout->status, 204);
  EXPECT_EQ(api_->Get("/api/usage/words", bearer(tokens["access_token"]))->status, 401);
  EXPECT_EQ(id_->Post("/api/v1/auth/logout", "{}", "application/json")->status, 204);

  // A second sign-in is needed, because the first token is already revoked and its 401 would prove
  // nothing about expiry. The clock then moves to 3601 s, one past the 3600 s announced in
  // expires_in.
  auto later = signed_in();
  offset_s_ = 3601;
  EXPECT_EQ(api_->Get("/api/usage/words", bearer(later["access_token"]))->status, 401);
}

TEST_F(StandIns, LoginOptions) {
  auto r = id_->Get("/api/v1/applications/" + std::string(kClient) + "/login-options",
                    {{"Accept", "application/json"}});
  ASSERT_EQ(r->status, 200);
  auto j = json_of(r);
  EXPECT_EQ(j["client_id"], kClient);
  EXPECT_EQ(j["providers"],
            ordered_json::parse(R"([{"provider":"google"},{"provider":"telegram"}])"));
  EXPECT_EQ(id_->Get("/api/v1/applications/other/login-options")->status, 404);
  ASSERT_EQ(control(*id_, "settings", {{"providers", {"telegram"}}})->status, 200);
  EXPECT_EQ(json_of(id_->Get("/api/v1/applications/" + std::string(kClient) +
                             "/login-options"))["providers"]
                .size(),
            1u);
}

TEST_F(StandIns, TelemetryBatches) {
  const std::string access = signed_in()["access_token"];
  const ordered_json good = ordered_json::parse(R"({"application_id":"talvo-desktop-test",
    "install_id":"install_1","events":[{"client_event_id":"e1","name":"dictation.completed",
    "properties":{"stt_ms":5},"occurred_at":"2026-01-01T00:00:00.000Z"}]})");
  // An empty token still sends an Authorization header with nothing after "Bearer ", so the two
  // 401 checks below cover an empty and an unknown token.
  auto post = [&](const std::string& token, const std::string& body) {
    return id_->Post("/api/v1/events/batch", bearer(token), body, "application/json");
  };
  EXPECT_EQ(post("", good.dump())->status, 401);
  EXPECT_EQ(post("forged", good.dump())->status, 401);
  // Each row names one place in the good batch by JSON pointer and the value to put there, so a
  // 400 can be traced to that single change.
  struct Case {
    const char* name;
    const char* pointer;
    ordered_json value;
  } bad[] = {
      {"other application", "/application_id", "someone-else"},
      {"empty install id", "/install_id", ""},
      {"events not a list", "/events", ordered_json::object()},
      {"event without name", "/events/0/name", nullptr},
      {"properties not an object", "/events/0/properties", ordered_json::array()},
  };
  for (const auto& c : bad) {
    // Works on a copy, so that one row's damage does not reach the next row or the good batch sent
    // at the end.
    ordered_json body = good;
    body[ordered_json::json_pointer(c.pointer)] = c.value;
    EXPECT_EQ(post(access, body.dump())->status, 400) << c.name;
  }
  EXPECT_EQ(post(access, "not json")->status, 400);
  EXPECT_EQ(post(access, good.dump())->status, 200);
  auto kept = json_of(id_->Get("/_stand-in/events"));
  // Just the one accepted batch is kept: the two without a valid token, the five spoilt ones and
  // the one that was not JSON left nothing behind.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["events"][0]["client_event_id"], "e1");
  // The user comes from the access token, not from the batch, which names no user. signed_in()
  // chooses the google provider.
  EXPECT_EQ(kept[0]["user"], "google-user");
}

TEST_F(StandIns, CorsForThePageOriginOnly) {
  struct Case {
    const char* origin;
    int preflight;
    bool cors;
  } cases[] = {
      {"talvo-app://localhost", 204, true},
      {"https://evil.example", 403, false},
      {"null", 403, false},
      {"talvo-app://localhost.evil", 403, false},
  };
  for (const auto& c : cases) {
    // Builds the preflight by hand, the way a browser asks before a cross-origin POST with a JSON
    // content type.
    httplib::Request pre;
    pre.method = "OPTIONS";
    pre.path = "/api/v1/auth/refresh";
    pre.headers = {{"Origin", c.origin},
                   {"Access-Control-Request-Method", "POST"},
                   {"Access-Control-Request-Headers", "content-type"}};
    auto p = id_->send(pre);
    ASSERT_TRUE(p) << c.origin;
    EXPECT_EQ(p->status, c.preflight) << c.origin;
    auto get = id_->Get("/api/v1/applications/" + std::string(kClient) + "/login-options",
                        {{"Origin", c.origin}});
    // A foreign origin gets 403 on the request itself, not just an answer without CORS headers.
    // The headers read as "" when absent, which is what the refused rows compare with.
    EXPECT_EQ(get->status, c.cors ? 200 : 403) << c.origin;
    EXPECT_EQ(get->get_header_value("Access-Control-Allow-Origin"), c.cors ? c.origin : "")
        << c.origin;
    // Needed for the refresh cookie: a browser hands over a credentialed answer only with this
    // header, and then accepts the exact origin but not a wildcard.
    EXPECT_EQ(get->get_header_value("Access-Control-Allow-Credentials"), c.cors ? "true" : "")
        << c.origin;
  }
  // No origin (the browser's navigation) and the stand-in's own (its sign-in form) pass.
  EXPECT_EQ(authorize(authorize_params())->status, 200);
  httplib::Headers own{{"Origin", identity_origin_}};
  EXPECT_EQ(
      id_->Get("/api/v1/applications/" + std::string(kClient) + "/login-options", own)->status,
      200);
}

TEST_F(StandIns, EveryProductRequestButHealthNeedsALiveToken) {
  EXPECT_EQ(api_->Get("/healthz")->status, 200);
  EXPECT_TRUE(json_of(api_->Get("/healthz")).is_object());
  const std::string live = signed_in()["access_token"];
  struct Case {
    const char* method;
    const char* path;
  } cases[] = {{"POST", "/api/dictate"},
               {"POST", "/api/command"},
               {"POST", "/api/polish"},
               {"POST", "/api/dictionary/suggest"},
               {"POST", "/api/dictionary/predict"},
               {"GET", "/api/usage/words"},
               {"POST", "/api/usage/words/backfill"}};
  for (const auto& c : cases) {
    // Three ways to lack a live token: no header, an unknown token, and a real one with a letter
    // added, which a comparison by prefix would let through.
    for (const std::string& token : {std::string(), std::string("forged"), live + "x"}) {
      httplib::Request req;
      req.method = c.method;
      req.path = c.path;
      if (!token.empty()) req.headers = bearer(token);
      // "{}" is not a valid body for these endpoints, for instance not a dictation form. Getting
      // 401 and not 400 shows that the token is checked before the body.
      if (req.method == "POST") req.body = "{}";
      auto r = api_->send(req);
      EXPECT_EQ(r->status, 401) << c.path << " with '" << token.substr(0, 6) << "'";
    }
  }
}

TEST_F(StandIns, DictationFormChecks) {
  const std::string token = signed_in()["access_token"];
  // One second of silence: 16000 samples of two bytes, all zero. It is valid audio, so the rows
  // using it must fail on the other part they send.
  const std::string second(32000, '\0');
  struct Case {
    const char* name;
    httplib::MultipartFormDataItems items;
    const char* error;
  } cases[] = {
      {"empty audio", form(""), "audio is empty"},
      {"odd bytes", form(std::string(3, '\1')), "odd number of bytes (3)"},
      {"no audio", {{"polish", "false", "", ""}}, "missing the \"audio\" part"},
      {"polish yes", {{"audio", second, "audio.pcm", ""}, {"polish", "yes", "", ""}}, "polish"},
      {"dictionary not JSON",
       {{"audio", second, "audio.pcm", ""}, {"dictionary", "[", "", ""}},
       "dictionary"},
      {"dictionary without term",
       {{"audio", second, "audio.pcm", ""}, {"dictionary", R"([{"replaces":"x"}])", "", ""}},
       "dictionary"},
      {"language not a code",
       {{"audio", second, "audio.pcm", ""}, {"language", "<b>", "", ""}},
       "language"},
  };
  // The error text is matched as a part of the body, and it has to name the faulty part, so a row
  // cannot pass because of some different 400.
  for (const auto& c : cases) {
    auto r = dictate(token, c.items);
    EXPECT_EQ(r->status, 400) << c.name;
    EXPECT_NE(r->body.find(c.error), std::string::npos) << c.name << ": " << r->body;
  }
  auto plain = api_->Post("/api/dictate", bearer(token), "audio", "application/octet-stream");
  EXPECT_EQ(plain->status, 400);

  // One second of a full-scale square wave: 0 dBFS, described, not invented.
  std::string square;
  // Samples alternate between the little-endian values 0x8001 (-32767) and 0x7FFF (32767), for
  // 16000 samples or one second.
  for (int i = 0; i < 16000; ++i)
    square += i % 2 ? std::string("\xff\x7f", 2) : std::string("\x01\x80", 2);
  auto ok = dictate(token, form(square));
  ASSERT_EQ(ok->status, 200) << ok->body;
  auto j = json_of(ok);
  // The level reads -0.0 and not 0.0 because 32767 lies just under the full scale of 32768: 20 *
  // log10(32767 / 32768) is about -0.0003, which rounds to zero but keeps its sign.
  EXPECT_EQ(j["raw"], "[1.00 s of audio, level -0.0 dBFS]");
  EXPECT_EQ(j["text"], j["raw"]);
  EXPECT_EQ(j["polished"], false);
  EXPECT_EQ(j["language"], "");
  for (const char* key : {"stt_ms", "total_ms", "stt_chunk_count"})
    EXPECT_TRUE(j[key].is_number()) << key;
  // Silence has no finite level in decibels, as the logarithm of zero is undefined, so the
  // description says "silent" in place of a number.
  EXPECT_EQ(json_of(dictate(token, form(second)))["raw"], "[1.00 s of audio, silent]");
}

TEST_F(StandIns, ScriptedTextPolishingAndUsage) {
  const std::string token = signed_in()["access_token"];
  ASSERT_EQ(control(*api_, "script",
                    {{"path", "/api/dictate"},
                     {"answers",
                      {{{"text", "я   пишу в кубер нетис и толво"}},
                       {{"text", "два слова"}},
                       {{"text", "[2.40 s of audio, level -13.5 dBFS]"}}}}})
                ->status,
            200);
  // Takes the first scripted answer with polishing on. The scripted text stands for what was
  // heard, and the language and dictionary of the request still take part in the answer.
  auto items = form(std::string(3200, '\0'), true);
  items.push_back({"language", "ru", "", ""});
  items.push_back(
      {"dictionary",
       R"([{"term":"Kubernetes","replaces":"кубер нетис, кубернетис"},{"term":"Talvo","replaces":"Толво"}])",
       "", ""});
  auto r = json_of(dictate(token, items));
  EXPECT_EQ(r["raw"], "я   пишу в кубер нетис и толво");
  // The run of spaces shrinks to one, both dictionary entries are replaced, with "толво" matching
  // "Толво" in spite of its case, and a capital and a full stop are added. raw keeps the text as
  // scripted.
  EXPECT_EQ(r["text"], "Я пишу в Kubernetes и Talvo.");
  EXPECT_EQ(r["polished"], true);
  EXPECT_EQ(r["language"], "ru");
  EXPECT_TRUE(r["llm_ms"].is_number());
  // The second scripted answer, with polishing off: it stays without a capital and a full stop.
  EXPECT_EQ(json_of(dictate(token, form(std::string(3200, '\0'))))["text"], "два слова");
  // Counted as the page counts: seven white-space separated parts, not nine letter runs.
  EXPECT_EQ(json_of(dictate(token, form(std::string(3200, '\0'))))["text"],
            "[2.40 s of audio, level -13.5 dBFS]");

  auto usage = json_of(api_->Get("/api/usage/words", bearer(token)));
  // 15 = 6 + 2 + 7. The first dictation counts as polished, where "кубер нетис" has become one
  // word. Its raw text has 7 words and would make the total 16.
  EXPECT_EQ(usage["total_words"], 15);
  EXPECT_EQ(usage["total_dictations"], 3);
  EXPECT_EQ(api_->Post("/api/usage/words/backfill", bearer(token),
                       R"({"words":100,"dictations":7})", "application/json")
                ->status,
            204);
  EXPECT_EQ(api_->Post("/api/usage/words/backfill", bearer(token), R"({"words":-1,"dictations":1})",
                       "application/json")
                ->status,
            400);
  // Read after both backfills: 15 + 100 words and 3 + 7 dictations. The refused backfill with -1
  // words changed neither total.
  usage = json_of(api_->Get("/api/usage/words", bearer(token)));
  EXPECT_EQ(usage["total_words"], 115);
  EXPECT_EQ(usage["total_dictations"], 10);

  // Totals are the user's: another provider's user starts at zero.
  ASSERT_EQ(control(*id_, "session", {{"provider", "telegram"}})->status, 200);
  // The session control path hands out tokens for a provider's user directly, without the sign-in
  // page and the code exchange.
  const std::string other =
      json_of(control(*id_, "session", {{"provider", "telegram"}}))["access_token"];
  EXPECT_EQ(json_of(api_->Get("/api/usage/words", bearer(other)))["total_words"], 0);
}

TEST_F(StandIns, PolishCommandAndSuggestions) {
  const std::string token = signed_in()["access_token"];
  auto post = [&](const char* path, const ordered_json& body) {
    return api_->Post(path, bearer(token), body.dump(), "application/json");
  };
  auto polished = json_of(
      post("/api/polish", {{"raw", "hello  world"}, {"language", "en"}, {"dictionary", ""}}));
  EXPECT_EQ(polished["text"], "Hello world.");
  EXPECT_EQ(polished["polished"], true);
  for (const char* key : {"provider", "model"}) EXPECT_TRUE(polished[key].is_string()) << key;
  // The text to polish is required: a body without "raw" is refused, not treated as empty.
  EXPECT_EQ(post("/api/polish", {{"language", "en"}})->status, 400);

  auto items = form(std::string(3200, '\0'));
  items.push_back({"selection", "Some text", "", ""});
  // With nothing scripted the command hands the selection back unchanged and describes the audio
  // as the instruction.
  auto command = json_of(api_->Post("/api/command", bearer(token), items));
  EXPECT_EQ(command["text"], "Some text");
  EXPECT_EQ(command["raw_instruction"], "[0.10 s of audio, silent]");
  for (const char* key : {"language", "stt_ms", "llm_ms", "total_ms"})
    EXPECT_TRUE(command.contains(key)) << key;
  // For a command the script has two parts: "text" is the instruction as heard, which comes back
  // as raw_instruction, and "result" is the new text, which comes back as text.
  ASSERT_EQ(control(*api_, "script",
                    {{"path", "/api/command"},
                     {"answer", {{"text", "в верхний регистр"}, {"result", "SOME TEXT"}}}})
                ->status,
            200);
  command = json_of(api_->Post("/api/command", bearer(token), items));
  EXPECT_EQ(command["raw_instruction"], "в верхний регистр");
  EXPECT_EQ(command["text"], "SOME TEXT");
  // The same audio without a selection is refused, because a command needs a text to work on.
  EXPECT_EQ(api_->Post("/api/command", bearer(token), form(std::string(3200, '\0')))->status, 400);

  auto suggest =
      json_of(post("/api/dictionary/suggest",
                   {{"term", "Kubernetes"},
                    {"existing_replaces", {"kubernets"}},
                    {"history",
                     {{{"raw", "kubernetis и Kubernetes, kubernetis"}, {"language", "ru"}},
                      {{"raw", "kubernets kubrnetes cube"}, {"language", ""}}}}}));
  // Both history entries are used, but two words remain: "kubernetis", seen twice, comes before
  // "kubrnetes", seen once. "Kubernetes" is the term itself, "kubernets" is already known, and
  // "cube" is not close enough.
  EXPECT_EQ(suggest["history_used"], 2);
  ASSERT_EQ(suggest["suggestions"].size(), 2u) << suggest.dump();
  EXPECT_EQ(suggest["suggestions"][0]["candidate"], "kubernetis");
  EXPECT_EQ(suggest["suggestions"][0]["occurrences"], 2);
  EXPECT_EQ(suggest["suggestions"][1]["candidate"], "kubrnetes");
  for (const auto& s : suggest["suggestions"]) {
    EXPECT_GT(s["confidence"].get<double>(), 0);
    EXPECT_LE(s["confidence"].get<double>(), 1);
  }
  auto predict = json_of(
      post("/api/dictionary/predict", {{"term", "Talvo"}, {"existing_replaces", {"talvo"}}}));
  ASSERT_FALSE(predict["suggestions"].empty());
  for (const auto& s : predict["suggestions"]) {
    EXPECT_NE(s["candidate"], "Talvo");
    EXPECT_NE(s["candidate"], "talvo");  // already a known misspelling
  }
  // The same request twice must give equal answers, so the predictions may not depend on chance or
  // on earlier calls.
  EXPECT_EQ(json_of(post("/api/dictionary/predict",
                         {{"term", "Talvo"}, {"existing_replaces", ordered_json::array()}})),
            json_of(post("/api/dictionary/predict",
                         {{"term", "Talvo"}, {"existing_replaces", ordered_json::array()}})));
  EXPECT_EQ(
      post("/api/dictionary/suggest", {{"term", ""}, {"history", ordered_json::array()}})->status,
      400);
}

TEST_F(StandIns, ScriptedFaults) {
  const std::string token = signed_in()["access_token"];
  // The answers form a queue, one for each call, so the calls below must keep this order: an error
  // with plain text, an error with JSON, a 200 that is not JSON, a closed connection and a delayed
  // text.
  ASSERT_EQ(control(*api_, "script",
                    {{"path", "/api/dictate"},
                     {"method", "POST"},
                     {"answers",
                      {{{"status", 401}, {"body", "token expired"}},
                       {{"status", 502}, {"body", {{"error", "bad gateway"}}}},
                       {{"status", 200}, {"body", "<html>not json</html>"}},
                       {{"delay_ms", 50}, {"close", true}},
                       {{"delay_ms", 30}, {"text", "late"}}}}})
                ->status,
            200);
  const auto items = form(std::string(3200, '\0'));
  auto r1 = dictate(token, items);
  EXPECT_EQ(r1->status, 401);
  EXPECT_EQ(r1->body, "token expired");
  auto r2 = dictate(token, items);
  EXPECT_EQ(r2->status, 502);
  // A scripted body that is a JSON object is sent with the JSON content type, while the text body
  // of the first answer arrives as it was written.
  EXPECT_EQ(r2->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(json_of(r2)["error"], "bad gateway");
  auto r3 = dictate(token, items);
  EXPECT_EQ(r3->status, 200);
  EXPECT_TRUE(json_of(r3).is_discarded());
  auto r4 = dictate(token, items);
  EXPECT_FALSE(r4) << "the connection closes without an answer";
  EXPECT_EQ(json_of(dictate(token, items))["raw"], "late");
  // The queue is used up after five calls, so the sixth gets the normal answer again: 3200 bytes
  // at 32000 a second are 0.10 s.
  EXPECT_EQ(json_of(dictate(token, items))["raw"], "[0.10 s of audio, silent]");

  // A scripted text waits for a call the endpoint accepts: the 401 before the repeat keeps it.
  ASSERT_EQ(
      control(*api_, "script", {{"path", "/api/dictate"}, {"answer", {{"text", "kept"}}}})->status,
      200);
  EXPECT_EQ(dictate("forged", items)->status, 401);
  EXPECT_EQ(json_of(dictate(token, items))["raw"], "kept");

  // times: the same answer N times; 5xx batches on the identity side.
  ASSERT_EQ(control(*id_, "script",
                    {{"path", "/api/v1/events/batch"}, {"answer", {{"status", 503}}}, {"times", 2}})
                ->status,
            200);
  // The scripted 503 comes even though "{}" is not a valid batch, so a scripted status does not
  // wait for the body checks. The third call finds the script spent and gets the endpoint's own
  // 400.
  for (int status : {503, 503, 400})
    EXPECT_EQ(id_->Post("/api/v1/events/batch", bearer(token), "{}", "application/json")->status,
              status);

  // A script without a path, with a misspelt key or with an impossible status is refused at once.
  // Otherwise a typing mistake would leave the endpoint behaving normally, and a test would seem
  // to cover a fault that never happened.
  for (const auto& bad : {ordered_json{{"answers", ordered_json::array()}},
                          ordered_json{{"path", "/api/dictate"}, {"answers", {{{"stauts", 500}}}}},
                          ordered_json{{"path", "/api/dictate"}, {"answer", {{"status", 99}}}}})
    EXPECT_EQ(control(*api_, "script", bad)->status, 400) << bad.dump();
}

TEST_F(StandIns, RequestLogShowsWhatCameWithoutSecrets) {
  auto tokens = signed_in();
  const std::string access = tokens["access_token"];
  auto items = form(std::string(3200, '\0'));
  items.push_back({"language", "ru", "", ""});
  ASSERT_EQ(dictate(access, items)->status, 200);
  ASSERT_EQ(
      control(*api_, "script", {{"path", "/api/dictate"}, {"answer", {{"close", true}}}})->status,
      200);
  EXPECT_FALSE(dictate(access, items));

  // The path parameter filters the log, so the script call made in between does not count towards
  // the two entries.
  auto log = json_of(api_->Get("/_stand-in/requests?path=/api/dictate"));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["status"], 200);
  EXPECT_EQ(log[0]["audio_bytes"], 3200);
  EXPECT_EQ(log[0]["form"]["language"], "ru");
  EXPECT_EQ(log[0]["form"]["audio"]["filename"], "audio.pcm");
  // The closed connection is logged as well. As no status was sent, the field holds the text
  // "closed" in place of a number.
  EXPECT_EQ(log[1]["status"], "closed");
  // The log shows a label beginning with "access-" where the token was, so a reader can tell which
  // kind of token came without seeing it.
  EXPECT_EQ(log[0]["headers"]["authorization"].get<std::string>().rfind("Bearer access-", 0), 0u);

  auto identity_log = json_of(id_->Get("/_stand-in/requests"));
  // Both logs are searched as plain text, so a secret would be found in whatever field it sat:
  // header, form or body.
  const std::string all = log.dump() + identity_log.dump();
  for (const std::string& secret :
       {access, tokens["refresh_token"].get<std::string>(), std::string(kVerifier)})
    EXPECT_EQ(all.find(secret), std::string::npos);
  auto exchanges = json_of(id_->Get("/_stand-in/requests?path=/api/oauth/token"));
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_EQ(exchanges[0]["form"]["code"].get<std::string>().rfind("code-", 0), 0u);
  EXPECT_EQ(exchanges[0]["form"]["client_id"], kClient);

  ASSERT_EQ(control(*api_, "reset", ordered_json::object())->status, 200);
  // Neither the reset nor this reading call leaves an entry, otherwise the list would not be
  // empty.
  EXPECT_TRUE(json_of(api_->Get("/_stand-in/requests")).empty());
  ASSERT_EQ(control(*id_, "reset", ordered_json::object())->status, 200);
  EXPECT_EQ(api_->Get("/api/usage/words", bearer(access))->status, 401);  // tokens are gone
}

// What a state file carries: a restarted run of the stand-ins takes the stored sign-in and keeps
// the usage totals; a spent refresh token stays spent.
TEST_F(StandIns, StateSurvivesARestart) {
  auto first = signed_in();
  const std::string access = first["access_token"], spent = first["refresh_token"];
  ASSERT_EQ(dictate(access, form(std::string(3200, '\0')))->status, 200);
  stand_in::TokenRegistry::RefreshRefusal why{};
  // Rotates on the registry directly, without HTTP. This spends the first refresh token before the
  // state is saved, so the saved state has to carry that fact.
  auto rotated = tokens_.rotate(spent, why);
  ASSERT_TRUE(rotated);
  const auto state = nlohmann::json{{"tokens", tokens_.save()}, {"usage", product_->save_usage()}};

  httplib::Server server;
  stand_in::TokenRegistry tokens;
  stand_in::ProductApiStandIn product(server, tokens, false);
  // Loading comes before serve(), so that no request meets an empty registry.
  tokens.load(nlohmann::json::parse(state.dump())["tokens"]);
  product.load_usage(nlohmann::json::parse(state.dump())["usage"]);
  int port = 0;
  ASSERT_TRUE(stand_in::bind_loopback(server, port));
  std::thread t = stand_in::serve(server);
  httplib::Client c("127.0.0.1", port);
  auto usage = c.Get("/api/usage/words", bearer(access));
  // Stops and joins before the first ASSERT below. A failed ASSERT returns from the test, and
  // leaving with a joinable thread would terminate the process. The answer is already held in
  // usage.
  server.stop();
  t.join();
  ASSERT_EQ(usage->status, 200) << usage->body;
  EXPECT_EQ(json_of(usage)["total_dictations"], 1);
  // Must come before the next check: showing the spent refresh token again counts as reuse, which
  // revokes the session this access token belongs to.
  EXPECT_TRUE(tokens.check_access(rotated->access_token));
  EXPECT_FALSE(tokens.rotate(spent, why));
  EXPECT_EQ(why, stand_in::TokenRegistry::RefreshRefusal::reused);
  // A new sign-in after the restart starts a family of its own.
  EXPECT_NE(tokens.issue("u", "c").access_token, rotated->access_token);
}

// The state file holds issued tokens: only its owner reads it (also one an earlier version left
// readable), and of tokens issued at the same moment by many requests none is lost from it.
TEST(StateFile, IsTheOwnersAndKeepsEveryTokenOfABurst) {
  testing_support::TempDir dir("state");
  const auto path = dir.path / "stand-ins" / "state.json";
  // Gives the permission bits alone, without the file type, or -1 when the file does not exist,
  // which cannot equal a real mode.
  const auto mode = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
  };
  // A lost update depends on how the threads happen to interleave, so one burst could pass by
  // luck. Thirty bursts make such a loss likely to show.
  for (int burst = 0; burst < 30; ++burst) {
    stand_in::TokenRegistry tokens;
    stand_in::StateFile state(path);
    // Every issued token triggers a save from the thread that issued it. save() takes a function
    // and not finished JSON, so the snapshot can be taken as part of the save. Taken earlier, an
    // older list could be written last and drop newer tokens. An empty string means success.
    tokens.on_change([&] {
      EXPECT_EQ(state.save([&] { return nlohmann::json{{"tokens", tokens.save()}}; }), "");
    });
    constexpr size_t kRequests = 32;
    std::latch start(kRequests);
    std::vector<std::thread> requests;
    for (size_t i = 0; i < kRequests; ++i)
      requests.emplace_back([&] {
        // Holds the threads until all 32 have arrived and then releases them together, which makes
        // the calls to issue() overlap.
        start.arrive_and_wait();
        (void)tokens.issue("u", "c");
      });
    for (auto& t : requests) t.join();
    auto stored = state.load();
    ASSERT_TRUE(stored);
    ASSERT_EQ((*stored)["tokens"]["access"].size(), kRequests) << "burst " << burst;
  }
  EXPECT_EQ(mode(), 0600);

  ::chmod(path.c_str(), 0644);
  // Loading alone must bring the mode back from 0644 to 0600, since nothing is saved between the
  // chmod and the next check.
  EXPECT_TRUE(stand_in::StateFile(path).load());
  EXPECT_EQ(mode(), 0600);
  std::ofstream(path) << "{not json";
  // A damaged file yields no state and does not throw, so a start can go on without it.
  EXPECT_FALSE(stand_in::StateFile(path).load());
}

TEST(StandInsWithoutTestMode, HaveNoControlPaths) {
  httplib::Server server;
  stand_in::TokenRegistry tokens;
  stand_in::ProductApiStandIn product(server, tokens, false);
  int port = 0;
  ASSERT_TRUE(stand_in::bind_loopback(server, port));
  std::thread t = stand_in::serve(server);
  httplib::Client c("127.0.0.1", port);
  // Aims the script at /healthz, so that the last check can also show it had no effect: the path
  // still answers 200 and not 500.
  EXPECT_EQ(c.Post("/_stand-in/script", R"({"path":"/healthz","answer":{"status":500}})",
                   "application/json")
                ->status,
            404);
  EXPECT_EQ(c.Get("/_stand-in/requests")->status, 404);
  EXPECT_EQ(c.Get("/healthz")->status, 200);
  server.stop();
  t.join();
}

// Replacement works on whole words, so "толвоир" stays. In "see a b c" the longer phrase must win:
// replacing "a b" first would give "See ABC c.". A sentence that already ends in a mark gets no
// full stop, and a bracketed audio description is left alone.
TEST(Polish, Rules) {
  struct Case {
    const char* raw;
    const char* dictionary;  // JSON
    const char* expected;
  } cases[] = {
      {"", "[]", ""},
      {"  hello   world  ", "[]", "Hello world."},
      {"already done!", "[]", "Already done!"},
      {"ёлка", "[]", "Ёлка."},
      {"толво и толвоир", R"([{"term":"Talvo","replaces":"толво"}])", "Talvo и толвоир."},
      {"ТОЛВО", R"([{"term":"Talvo","replaces":"толво"}])", "Talvo."},
      {"see a b c", R"([{"term":"ABC","replaces":"a b c, a b"}])", "See ABC."},
      {"[0.10 s of audio, silent]", "[]", "[0.10 s of audio, silent]"},
  };
  for (const auto& c : cases) {
    auto dictionary = stand_in::parse_dictionary(c.dictionary);
    ASSERT_TRUE(dictionary) << c.dictionary;
    EXPECT_EQ(stand_in::polish_text(c.raw, *dictionary), c.expected) << c.raw;
  }
}

}  // namespace

namespace {

// The local backend test double, in-process.
class FakeBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback stands in for the end of the process: a scripted death is counted here and the
    // test goes on. "tok" is the bearer token the backend accepts, and client_ sends it by
    // default.
    backend_ = fake_backend::install(server_, "tok", [this] { ++deaths_; });
    ASSERT_TRUE(stand_in::bind_loopback(server_, port_));
    thread_ = stand_in::serve(server_);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_default_headers({{"Authorization", "Bearer tok"}});
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }
  // One operation: its status and the answer's phase (or body text when not JSON).
  std::pair<int, ordered_json> call(const std::string& op, const std::string& body = "") {
    // Maps an operation name to its request. Status, delete and control have their own method or
    // path, and the rest post to /api/model/<op>. An empty body is sent without a content type.
    auto send = [&]() {
      if (op == "status") return client_->Get("/api/model/status");
      if (op == "delete") return client_->Delete("/api/model");
      if (op == "control") return client_->Post("/_stand-in/model", body, "application/json");
      return client_->Post("/api/model/" + op, body, body.empty() ? "" : "application/json");
    };
    auto r = send();
    EXPECT_TRUE(r) << op;
    auto j = ordered_json::parse(r->body, nullptr, false);
    // A body that is not JSON is wrapped as a JSON string, so plain error messages can be compared
    // with the expected values in the same way as objects.
    return {r->status, j.is_discarded() ? ordered_json(r->body) : j};
  }

  httplib::Server server_;
  std::unique_ptr<fake_backend::Backend> backend_;
  std::thread thread_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
  int deaths_ = 0;
};

TEST_F(FakeBackend, WalksEveryPhaseTheScreensShow) {
  struct Step {
    const char* op;
    const char* body;
    int status;
    const char* expected;  // fields the answer must hold (JSON)
  };
  // Progress is driven by status calls, not by time. After an install or a resume the first poll
  // still shows 0, and later polls move on by one step: 0, 50, testing, installed. With step_pct
  // 100 the second poll is already testing. Adding or removing a status row therefore shifts the
  // rows after it.
  const std::vector<std::vector<Step>> walks = {
      // none → download, pause, resume → testing → installed → delete
      {{"status", "", 200,
        R"({"phase":"none","candidate":"large-v3-turbo-q8_0","size":874000000})"},
       {"install", R"({"model":""})", 200,
        R"({"phase":"downloading","model":"large-v3-turbo-q8_0","pct":0,"paused":false})"},
       {"pause", "", 200, R"({"phase":"downloading","paused":true})"},
       {"status", "", 200, R"({"pct":0,"paused":true})"},
       {"status", "", 200, R"({"pct":0,"paused":true})"},  // paused: no progress
       {"install", R"({"model":"large-v3-turbo-q8_0"})", 200, R"({"pct":0,"paused":false})"},
       {"status", "", 200, R"({"phase":"downloading","pct":0})"},
       {"status", "", 200, R"({"phase":"downloading","pct":50,"size":874000000})"},
       {"status", "", 200, R"({"phase":"testing"})"},
       {"status", "", 200, R"({"phase":"installed","model":"large-v3-turbo-q8_0"})"},
       {"pause", "", 409, R"("no download in progress")"},
       {"delete", "", 200, R"({"phase":"none"})"}},
      // a slow machine: downgrade to the small model, then cancel
      {{"control", R"({"test_outcome":"downgrade","step_pct":100})", 200, R"({"phase":"none"})"},
       {"install", R"({"model":""})", 200, R"({"phase":"downloading"})"},
       {"status", "", 200, R"({"phase":"downloading"})"},
       {"status", "", 200, R"({"phase":"testing"})"},
       {"status", "", 200,
        R"({"phase":"downgrade","model":"large-v3-turbo-q8_0","target":"small-q8_0","size":487601967})"},
       {"install", R"({"model":"small-q8_0"})", 200,
        R"({"phase":"downloading","model":"small-q8_0","size":487601967})"},
       {"cancel", "", 200, R"({"phase":"none"})"}},
      // a failed download, and bad input
      {{"control", R"({"fail_at_pct":50})", 200, R"({"phase":"none"})"},
       {"install", R"({"model":""})", 200, R"({"phase":"downloading"})"},
       {"status", "", 200, R"({"phase":"downloading","pct":0})"},
       {"status", "", 500, R"("model download failed: connection reset while downloading")"},
       {"status", "", 200, R"({"phase":"none"})"},
       {"install", "[1]", 400, R"("body must be {\"model\": string}")"},
       {"control", R"({"phase":7})", 400, R"("model: phase must be a text")"},
       {"control", R"({"phase":"installed","model":"x","size":5})", 200,
        R"({"phase":"installed","model":"x","size":5})"}},
  };
  for (size_t w = 0; w < walks.size(); ++w) {
    // Puts the phase and the scripted settings back, so that a walk does not inherit, for example,
    // the downgrade outcome or the failure at 50 % from the one before.
    ASSERT_EQ(client_->Post("/_stand-in/reset", "{}", "application/json")->status, 200);
    for (size_t i = 0; i < walks[w].size(); ++i) {
      const auto& s = walks[w][i];
      auto [status, answer] = call(s.op, s.body);
      EXPECT_EQ(status, s.status) << "walk " << w << " step " << i << ": " << answer.dump();
      const auto expected = ordered_json::parse(s.expected);
      // An expected text is compared with the whole answer. An expected object names just the
      // fields that matter, and other fields of the answer are not looked at.
      if (!expected.is_object()) {
        EXPECT_EQ(answer, expected) << "walk " << w << " step " << i;
        continue;
      }
      for (const auto& [k, v] : expected.items())
        EXPECT_EQ(answer[k], v) << "walk " << w << " step " << i << " " << k << " in "
                                << answer.dump();
    }
  }
}

// The first poll reports 0 % and leaves the backend alive. The second reaches 50 %, where the
// callback from SetUp runs exactly once.
TEST_F(FakeBackend, DiesMidDownloadWhenScripted) {
  call("control", R"({"die_at_pct":50})");
  call("install", R"({"model":""})");
  call("status");
  EXPECT_EQ(deaths_, 0);
  call("status");  // reaching 50 %
  EXPECT_EQ(deaths_, 1);
}

TEST_F(FakeBackend, BearerScriptsAndDictation) {
  // A client without the default Authorization header. Here the control paths ask for the token
  // too, not just the model paths.
  httplib::Client anonymous("127.0.0.1", port_);
  EXPECT_EQ(anonymous.Get("/api/model/status")->status, 401);
  EXPECT_EQ(anonymous.Get("/_stand-in/requests")->status, 401);

  const httplib::MultipartFormDataItems form{{"audio", std::string(320, '\0'), "audio.pcm", ""},
                                             {"stt", "local", "", ""},
                                             {"polish", "false", "", ""}};
  ASSERT_EQ(client_
                ->Post("/_stand-in/script",
                       R"({"path":"/api/dictate","answers":[{"text":"локально"},{"status":503}]})",
                       "application/json")
                ->status,
            200);
  auto r = client_->Post("/api/dictate", form);
  EXPECT_EQ(ordered_json::parse(r->body)["raw"], "локально");
  EXPECT_EQ(client_->Post("/api/dictate", form)->status, 503);
  // The two scripted answers are used up, so the third call describes its audio: 320 bytes at
  // 32000 a second are 0.01 s.
  EXPECT_EQ(ordered_json::parse(client_->Post("/api/dictate", form)->body)["raw"],
            "[0.01 s of audio, silent]");
  auto cloud = form;
  // Index 1 is the "stt" part, so the order of the parts in form matters here. This backend takes
  // "local" and refuses "cloud".
  cloud[1].content = "cloud";
  EXPECT_EQ(client_->Post("/api/dictate", cloud)->status, 400);

  auto log = ordered_json::parse(client_->Get("/_stand-in/requests?path=/api/dictate")->body);
  // Four calls: the scripted text, the scripted 503, the described audio and the refused "cloud"
  // one. Scripted and refused calls are logged like the others.
  ASSERT_EQ(log.size(), 4u);
  // The log shows a fixed label in place of the real token, which is "tok" here.
  EXPECT_EQ(log[0]["headers"]["authorization"], "Bearer backend-token");
  EXPECT_EQ(log[0]["form"]["stt"], "local");
}

}  // namespace
