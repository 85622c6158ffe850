/*
 * Serves an OAuth authorization-code sign-in with PKCE, and the token refresh, sign-out,
 * login-options and event endpoints that follow it. A sign-in starts in authorize, which stores a
 * pending request; decide swaps that for a one-time code, and token swaps the code for tokens from
 * the shared TokenRegistry. Later calls depend only on those tokens: refresh and logout take the
 * refresh token from the body or a cookie, and events needs a bearer access token. The constructor
 * connects handlers and test-control routes to the server, with check_origin running ahead of
 * them. Pending requests, codes, providers and recorded events are shared between server threads
 * and guarded by mu_.
 */
#include "tools/services/identity.h"

#include <algorithm>
#include <regex>

#include "platform/base64.h"
#include "shell/html.h"

namespace stand_in {
namespace {

using shell::html_escape;

// Only the title is escaped here. The body goes in as markup, so a caller must pass request text
// and option values through html_escape before building it.
std::string page(const std::string& title, const std::string& body) {
  return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
         html_escape(title) +
         "</title><style>body{font-family:sans-serif;max-width:420px;margin:48px auto;padding:0 "
         "16px}button{display:block;width:100%;margin:8px 0;padding:10px;font-size:16px}"
         ".note{color:#666;font-size:13px}</style></head><body><h1>" +
         html_escape(title) + "</h1>" + body +
         "<p class=\"note\">Talvo identity stand-in for development and tests, not the identity "
         "platform.</p></body></html>";
}

// The reason may quote request parameters, such as an unknown client_id, so it is escaped before
// it goes into the body that page inserts as it stands.
void error_page(httplib::Response& res, const std::string& reason) {
  res.status = 400;
  res.set_content(page("Sign-in request refused", "<p>" + html_escape(reason) + "</p>"),
                  "text/html; charset=utf-8");
}

// Gives the two-field OAuth error body used by the token endpoint; the /v1 endpoints answer with a
// single "error" field instead. The no-store header keeps the answer out of caches, as on the
// successful exchange.
void oauth_error(httplib::Response& res, int status, const std::string& error,
                 const std::string& description) {
  res.set_header("Cache-Control", "no-store");
  json_answer(res, status, {{"error", error}, {"error_description", description}});
}

// True for an empty string, so the caller has to check the length itself. The unsigned char
// parameter matters because std::isalnum is undefined for negative values, which a plain char can
// hold for bytes above 127.
bool is_base64url(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

// RFC 7636: 43 to 128 characters of the unreserved set.
bool is_code_verifier(const std::string& s) {
  return s.size() >= 43 && s.size() <= 128 && std::all_of(s.begin(), s.end(), [](unsigned char c) {
           return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
         });
}

bool is_loopback_callback(const std::string& uri) {
  // The pattern must match the whole URI, so a query, a fragment or another host name such as
  // localhost is refused. At most five digits are captured, so std::stoi sees 99999 at the largest
  // and cannot overflow; the range check then drops 0 and 65536 to 99999.
  static const std::regex kCallback(R"(^http://127\.0\.0\.1:([0-9]{1,5})/oauth/callback$)");
  std::smatch m;
  if (!std::regex_match(uri, m, kCallback)) return false;
  const int port = std::stoi(m[1]);
  return port >= 1 && port <= 65535;
}

// Values are percent-encoded but keys are written as given, so keys must be plain literals. For a
// URI without a query, {{"code", "abc"}, {"state", "a&b"}} appends "?code=abc&state=a%26b"; if the
// URI already has a "?", the first separator is "&" as well.
std::string with_query(const std::string& uri,
                       const std::vector<std::pair<std::string, std::string>>& q) {
  std::string out = uri;
  char sep = uri.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [k, v] : q) {
    out += sep + k + "=" + httplib::detail::encode_query_param(v);
    sep = '&';
  }
  return out;
}

// The first cookie of that name wins. An absent cookie and an empty one both give "", which
// callers treat as no token.
std::string cookie_value(const httplib::Request& req, const std::string& name) {
  for (auto& [key, value] : cookie_pairs(req.get_header_value("Cookie")))
    if (key == name) return value;
  return "";
}

// The code exchange leaves expires_at out, while refresh and the seeded test session include it.
// ordered_json keeps the fields in the order they are added here.
ordered_json token_answer(const Issued& t, bool with_expires_at) {
  ordered_json j;
  j["access_token"] = t.access_token;
  j["token_type"] = "Bearer";
  j["refresh_token"] = t.refresh_token;
  j["expires_in"] = t.expires_in;
  if (with_expires_at) j["expires_at"] = t.expires_at;
  return j;
}

constexpr const char* kRefreshCookie = "norik_refresh";

}  // namespace

// control_ is declared before mu_ and codes_, so those are not yet constructed when the label
// callback is handed over; it must not be called until construction is done. The handlers capture
// this, and tokens_ is a reference, so this object and the registry must both outlive the server's
// use of them.
IdentityStandIn::IdentityStandIn(httplib::Server& server, TokenRegistry& tokens,
                                 IdentityOptions options)
    : tokens_(tokens),
      options_(std::move(options)),
      control_(server, options_.test_control,
               [this](const std::string& secret) { return label(secret); }) {
  const std::string p = options_.api_prefix;
  // Turns a member function into the three-argument handler that control_.route takes, ignoring
  // the Scripted argument.
  auto bind = [this](void (IdentityStandIn::*fn)(const httplib::Request&, httplib::Response&)) {
    return [this, fn](const httplib::Request& req, httplib::Response& res, const Scripted*) {
      (this->*fn)(req, res);
    };
  };
  // Runs before route matching, so the origin rule covers the test-control routes too, and a
  // preflight is answered without any OPTIONS route.
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return check_origin(req, res);
  });
  control_.route("GET", p + "/oauth/authorize", bind(&IdentityStandIn::authorize));
  control_.route("POST", p + "/oauth/authorize/decision", bind(&IdentityStandIn::decide));
  control_.route("POST", p + "/oauth/token", bind(&IdentityStandIn::token));
  control_.route("GET", p + "/v1/applications/([^/]+)/login-options",
                 bind(&IdentityStandIn::login_options));
  control_.route("POST", p + "/v1/auth/refresh", bind(&IdentityStandIn::refresh));
  control_.route("POST", p + "/v1/auth/logout", bind(&IdentityStandIn::logout));
  control_.route("POST", p + "/v1/events/batch", bind(&IdentityStandIn::events));

  control_.control_route("GET", "/events", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu_);
    json_answer(res, 200, events_);
  });
  // A signed-in session without the browser walk: tests seed the application's token storage.
  control_.control_route(
      "POST", "/session", [this](const httplib::Request& req, httplib::Response& res) {
        // An empty body counts as {}, which gives a session for "google-user". decide builds user
        // names the same way, so a seeded session and a browser sign-in with the same provider
        // belong to the same user.
        auto body = parse_json(req.body.empty() ? "{}" : req.body);
        if (!body || !body->is_object()) return text_answer(res, 400, "session: body must be JSON");
        const std::string provider = body->value("provider", "google");
        json_answer(res, 200,
                    token_answer(tokens_.issue(provider + "-user", options_.client_id), true));
      });
  control_.control_route(
      "POST", "/settings", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = parse_json(req.body);
        if (!body || !body->is_object())
          return text_answer(res, 400, "settings: body must be JSON");
        if (body->contains("access_ttl_s")) {
          const auto& v = (*body)["access_ttl_s"];
          if (!v.is_number_integer() || v.get<int64_t>() < 0)
            return text_answer(res, 400,
                               "settings: access_ttl_s must be a whole number of seconds");
          tokens_.set_access_ttl(std::chrono::seconds(v.get<int64_t>()));
        }
        if (body->contains("providers")) {
          const auto& v = (*body)["providers"];
          if (!v.is_array()) return text_answer(res, 400, "settings: providers must be a list");
          // The new list is built completely before it replaces providers_, so one entry that is
          // not a string leaves the old list in place. An empty list is accepted; the sign-in page
          // then offers only Deny.
          std::vector<std::string> list;
          for (const auto& p : v) {
            if (!p.is_string()) return text_answer(res, 400, "settings: providers must be texts");
            list.push_back(p.get<std::string>());
          }
          std::lock_guard lock(mu_);
          providers_ = std::move(list);
        }
        // Reports the lifetime now in force, so posting {} reads it without changing anything.
        json_answer(res, 200, {{"access_ttl_s", tokens_.access_ttl().count()}});
      });
  // Drops unfinished sign-ins as well: a page opened before the reset gets "unknown or expired
  // sign-in request" when submitted. The provider list repeats the initial value in the class, so
  // the two must be changed together.
  control_.on_reset([this] {
    tokens_.reset();
    std::lock_guard lock(mu_);
    pending_.clear();
    codes_.clear();
    events_ = ordered_json::array();
    providers_ = {"google", "telegram"};
  });
}

// Maps a secret to a readable name, such as "code-3" for the third code issued. The registry is
// asked first, before mu_ is taken; "" means that neither side knows the secret.
std::string IdentityStandIn::label(const std::string& secret) const {
  if (auto l = tokens_.label(secret); !l.empty()) return l;
  std::lock_guard lock(mu_);
  if (auto it = codes_.find(secret); it != codes_.end())
    return "code-" + std::to_string(it->second.number);
  return "";
}

httplib::Server::HandlerResponse IdentityStandIn::check_origin(const httplib::Request& req,
                                                               httplib::Response& res) {
  using R = httplib::Server::HandlerResponse;
  const std::string origin = req.get_header_value("Origin");
  // Requests without an Origin header, such as those from command-line clients, pass without CORS
  // headers. The sign-in page's own form post carries self_origin, so it has to pass here too.
  if (origin.empty() || origin == options_.self_origin) return R::Unhandled;
  if (origin != kPageOrigin) {
    text_answer(res, 403, "origin not allowed: " + origin);
    return R::Handled;
  }
  // Set before the handler runs, so that error answers also carry these headers and the page can
  // read them. Browsers reject a "*" origin when credentials are allowed, hence the exact origin,
  // and Vary stops a cache from reusing the answer for another origin.
  res.set_header("Access-Control-Allow-Origin", kPageOrigin);
  res.set_header("Access-Control-Allow-Credentials", "true");
  res.set_header("Vary", "Origin");
  if (req.method == "OPTIONS") {
    res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Accept, Authorization, Content-Type");
    res.set_header("Access-Control-Max-Age", "600");
    res.status = 204;
    return R::Handled;
  }
  return R::Unhandled;
}

// Every refusal is shown as a page and not as a redirect, so the browser is never sent to a
// redirect_uri from a refused request. Nothing is stored until all the checks have passed.
void IdentityStandIn::authorize(const httplib::Request& req, httplib::Response& res) {
  auto param = [&](const char* k) { return req.get_param_value(k); };
  if (param("client_id") != options_.client_id)
    return error_page(res, "unknown client_id \"" + param("client_id") + "\"");
  if (!is_loopback_callback(param("redirect_uri")))
    return error_page(res, "redirect_uri must be http://127.0.0.1:<port>/oauth/callback");
  if (param("response_type") != "code") return error_page(res, "response_type must be \"code\"");
  if (param("code_challenge_method") != "S256")
    return error_page(res, "code_challenge_method must be \"S256\"");
  const std::string challenge = param("code_challenge");
  // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits per character that takes 43 base64url
  // characters without padding.
  if (challenge.size() != 43 || !is_base64url(challenge))
    return error_page(res, "code_challenge must be a base64url SHA-256 digest (43 characters)");
  if (param("state").empty()) return error_page(res, "state is missing");

  // This id ties the form to the stored request. The page carries it in a hidden field, while the
  // redirect URI, challenge and state stay on the server and cannot be changed by the form post.
  const std::string id = random_token(16);
  std::vector<std::string> providers;
  {
    std::lock_guard lock(mu_);
    pending_[id] =
        PendingSignIn{param("client_id"), param("redirect_uri"), challenge, param("state"), now()};
    // Copied under the lock so that the form can be built without holding it.
    providers = providers_;
  }
  std::string form = "<form method=\"post\" action=\"" + html_escape(options_.api_prefix) +
                     "/oauth/authorize/decision\"><input type=\"hidden\" name=\"request\" "
                     "value=\"" +
                     html_escape(id) + "\">";
  // The hint only moves the focus: a name that matches no provider leaves all buttons as they are.
  // The capital letter is for display, so "google" reads "Google" but is still submitted as
  // "google", the spelling decide compares.
  const std::string hint = param("provider_hint");
  for (const auto& p : providers) {
    std::string name = p;
    if (!name.empty()) name[0] = char(std::toupper(static_cast<unsigned char>(name[0])));
    form += "<button type=\"submit\" name=\"choice\" value=\"" + html_escape(p) + "\"" +
            (p == hint ? " autofocus" : "") + ">Sign in with " + html_escape(name) + "</button>";
  }
  form += "<button type=\"submit\" name=\"choice\" value=\"deny\">Deny</button></form>";
  res.status = 200;
  res.set_content(page("Sign in to " + options_.client_name, form), "text/html; charset=utf-8");
}

void IdentityStandIn::decide(const httplib::Request& req, httplib::Response& res) {
  const auto fields = form_fields(req.body);
  auto field = [&](const char* k) {
    auto it = fields.find(k);
    return it == fields.end() ? std::string() : it->second;
  };
  // Held to the end, so finding and erasing the request form one step and two submissions of the
  // same form cannot both get a code.
  std::lock_guard lock(mu_);
  auto it = pending_.find(field("request"));
  if (it == pending_.end() || now() - it->second.created > std::chrono::minutes(10))
    return error_page(res, "unknown or expired sign-in request");
  // This must be a copy, because the erase on the next line destroys the map entry. Erasing before
  // the choice is examined uses the request up even when the choice is denied or unknown.
  const PendingSignIn sign_in = it->second;
  pending_.erase(it);
  const std::string choice = field("choice");
  if (choice == "deny") {
    res.set_redirect(
        with_query(sign_in.redirect_uri, {{"error", "access_denied"}, {"state", sign_in.state}}));
    return;
  }
  // Compared with the current list, not the one the page showed, so a provider removed through
  // /settings in the meantime is refused.
  if (std::find(providers_.begin(), providers_.end(), choice) == providers_.end())
    return error_page(res, "unknown choice \"" + choice + "\"");
  const std::string code = random_token();
  // The values follow the member order of Code, so reordering that struct means reordering them
  // here. Client, redirect URI and challenge are carried over for token to compare; family stays 0
  // until an exchange succeeds.
  codes_[code] = Code{sign_in.client_id,
                      sign_in.redirect_uri,
                      sign_in.code_challenge,
                      choice + "-user",
                      now(),
                      false,
                      0,
                      ++code_numbers_};
  res.set_redirect(with_query(sign_in.redirect_uri, {{"code", code}, {"state", sign_in.state}}));
}

// Swaps a code for tokens. The checks on the code and the marking of it happen under one lock, so
// of two simultaneous requests with the same code only one gets past the spent test.
void IdentityStandIn::token(const httplib::Request& req, httplib::Response& res) {
  if (!req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded"))
    return oauth_error(res, 400, "invalid_request", "the body must be a urlencoded form");
  const auto fields = form_fields(req.body);
  auto field = [&](const char* k) {
    auto it = fields.find(k);
    return it == fields.end() ? std::string() : it->second;
  };
  if (field("grant_type") != "authorization_code")
    return oauth_error(res, 400, "unsupported_grant_type", "grant_type must be authorization_code");
  if (field("client_id") != options_.client_id)
    return oauth_error(res, 401, "invalid_client", "unknown client_id");

  Code code;
  {
    std::lock_guard lock(mu_);
    auto it = codes_.find(field("code"));
    if (it == codes_.end())
      return oauth_error(res, 400, "invalid_grant", "unknown authorization code");
    // A family of 0 means that the earlier attempt failed and issued nothing. For example, a wrong
    // code_verifier spends the code, and a second try with the right one is still refused, with
    // nothing to revoke.
    if (it->second.spent) {
      // A code presented twice has leaked: what its first exchange issued is revoked.
      if (it->second.family) tokens_.revoke_family(it->second.family);
      return oauth_error(res, 400, "invalid_grant", "authorization code was already used");
    }
    it->second.spent = true;  // one attempt per code, whatever its outcome
    // The copy lets the code's user, client and family be used after the lock is released. The
    // spent mark has to go on the map entry, since the copy is gone when the call ends.
    code = it->second;
    // The limit itself is excluded: at exactly 60 seconds the code has expired. The time comes
    // from the registry's clock, as it did when the code was issued.
    if (now() - code.issued >= kCodeLifetime)
      return oauth_error(res, 400, "invalid_grant", "authorization code expired");
    if (field("client_id") != code.client_id)
      return oauth_error(res, 400, "invalid_grant", "client_id differs from the authorization");
    if (field("redirect_uri") != code.redirect_uri)
      return oauth_error(res, 400, "invalid_grant", "redirect_uri differs from the authorization");
    const std::string verifier = field("code_verifier");
    // Repeats the client's PKCE step: the base64url form of the verifier's SHA-256 must equal the
    // challenge stored by authorize. This proves that the caller began the sign-in, since only the
    // digest travelled through the browser.
    if (!is_code_verifier(verifier) || base64::encode_url(sha256(verifier)) != code.code_challenge)
      return oauth_error(res, 400, "invalid_grant", "code_verifier does not match code_challenge");
    // Written to the map entry before the lock is released, so that a later replay of this code
    // finds the family to revoke.
    it->second.family = tokens_.new_family();
    code.family = it->second.family;
  }
  const Issued issued = tokens_.issue_in(code.family, code.user, code.client_id);
  set_refresh_cookie(res, issued.refresh_token);
  res.set_header("Cache-Control", "no-store");
  json_answer(res, 200, token_answer(issued, false));
}

// The path limits the cookie to the refresh and logout endpoints; with the prefix "/api" it is
// "/api/v1/auth". HttpOnly hides it from page scripts, and without Max-Age or Expires it lasts for
// the browser session.
void IdentityStandIn::set_refresh_cookie(httplib::Response& res, const std::string& token) const {
  res.set_header("Set-Cookie", std::string(kRefreshCookie) + "=" + token +
                                   "; Path=" + options_.api_prefix + "/v1/auth; HttpOnly");
}

// A non-empty string in the body wins over the cookie. A missing, empty or non-string
// refresh_token falls back to the cookie, and "" means that neither held one.
std::string IdentityStandIn::refresh_from(const httplib::Request& req,
                                          const ordered_json& body) const {
  if (body.contains("refresh_token") && body["refresh_token"].is_string() &&
      !body["refresh_token"].get<std::string>().empty())
    return body["refresh_token"].get<std::string>();
  return cookie_value(req, kRefreshCookie);
}

void IdentityStandIn::refresh(const httplib::Request& req, httplib::Response& res) {
  // A client that relies on the cookie may send no body at all, so an empty one is read as {}.
  auto body = parse_json(req.body.empty() ? "{}" : req.body);
  if (!body || !body->is_object())
    return json_answer(res, 400, {{"error", "the body must be a JSON object"}});
  const std::string presented = refresh_from(req, *body);
  if (presented.empty()) return json_answer(res, 401, {{"error", "no refresh token"}});
  TokenRegistry::RefreshRefusal why{};
  auto issued = tokens_.rotate(presented, why);
  if (!issued) {
    // The reason is read only when rotate returned nothing. All three cases answer 401 and differ
    // only in the text.
    const char* text = why == TokenRegistry::RefreshRefusal::reused
                           ? "refresh token was already used; the session is revoked"
                       : why == TokenRegistry::RefreshRefusal::revoked ? "session revoked"
                                                                       : "unknown refresh token";
    return json_answer(res, 401, {{"error", text}});
  }
  // Rotation gives a new refresh token, so the cookie has to be replaced as well, or the browser
  // would present the old one next time.
  set_refresh_cookie(res, issued->refresh_token);
  res.set_header("Cache-Control", "no-store");
  json_answer(res, 200, token_answer(*issued, true));
}

void IdentityStandIn::logout(const httplib::Request& req, httplib::Response& res) {
  auto body = parse_json(req.body.empty() ? "{}" : req.body);
  if (body && body->is_object()) {
    const std::string presented = refresh_from(req, *body);
    if (!presented.empty()) tokens_.revoke_by_refresh(presented);
  }
  // A browser replaces a cookie only when name and path match, so both must stay the same as in
  // set_refresh_cookie. Max-Age=0 makes it drop the cookie at once; this is sent even when no
  // token was presented.
  res.set_header("Set-Cookie", std::string(kRefreshCookie) + "=; Path=" + options_.api_prefix +
                                   "/v1/auth; HttpOnly; Max-Age=0");
  res.status = 204;
}

void IdentityStandIn::login_options(const httplib::Request& req, httplib::Response& res) {
  // matches[1] is the application id captured by the route pattern; the size test keeps the access
  // within the captured groups.
  if (req.matches.size() < 2 || req.matches[1] != options_.client_id)
    return json_answer(res, 404, {{"error", "unknown application"}});
  ordered_json providers = ordered_json::array();
  {
    std::lock_guard lock(mu_);
    for (const auto& p : providers_) providers.push_back({{"provider", p}});
  }
  json_answer(res, 200,
              {{"client_id", options_.client_id},
               {"client_name", options_.client_name},
               {"providers", providers},
               {"default_roles", ordered_json::array({"user"})}});
}

// Accepts a batch as a whole or not at all: each event is checked before anything is recorded. The
// access token is checked first, so a caller without a valid one gets 401 whatever the body holds.
void IdentityStandIn::events(const httplib::Request& req, httplib::Response& res) {
  auto grant = tokens_.check_access(bearer_token(req));
  if (!grant) return json_answer(res, 401, {{"error", "invalid or expired access token"}});
  auto body = parse_json(req.body);
  auto bad = [&](const std::string& why) { json_answer(res, 400, {{"error", why}}); };
  if (!body || !body->is_object()) return bad("the body must be a JSON object");
  const auto& b = *body;
  // Each lookup follows a contains test, because operator[] on a const JSON object is undefined
  // for a missing key.
  if (!b.contains("application_id") || b["application_id"] != options_.client_id)
    return bad("unknown application_id");
  if (!b.contains("install_id") || !b["install_id"].is_string() ||
      b["install_id"].get<std::string>().empty())
    return bad("install_id must be a non-empty text");
  if (!b.contains("events") || !b["events"].is_array()) return bad("events must be a list");
  for (const auto& e : b["events"]) {
    if (!e.is_object()) return bad("every event must be an object");
    // Only the type is checked, so any string passes as occurred_at. Extra fields inside an event
    // are kept, since the list is stored as received.
    for (const char* key : {"client_event_id", "name", "occurred_at"})
      if (!e.contains(key) || !e[key].is_string()) return bad(std::string(key) + " must be a text");
    if (!e.contains("properties") || !e["properties"].is_object())
      return bad("properties must be an object");
  }
  std::lock_guard lock(mu_);
  // The user comes from the access token, not from the body. An empty events list is recorded too
  // and answers with accepted 0.
  events_.push_back({{"user", grant->user},
                     {"application_id", b["application_id"]},
                     {"install_id", b["install_id"]},
                     {"events", b["events"]}});
  json_answer(res, 200, {{"accepted", b["events"].size()}});
}

}  // namespace stand_in
