// Development and test stand-in of the identity platform (Norik): the OAuth authorisation with
// PKCE, the token exchange, refresh with rotation, sign-out, login options and telemetry
// batches, under the identity API base ("/api" after the base URL). It answers the page's own
// cross-origin requests from the application's origin and refuses every other origin.
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/services/stand_in.h"
#include "tools/services/tokens.h"

namespace stand_in {

struct IdentityOptions {
  std::string api_prefix = "/api";  // path of the identity API base
  std::string client_id;            // the one application this stand-in knows
  std::string client_name = "Talvo (local stand-in)";
  std::string self_origin;  // "http://127.0.0.1:<port>": the sign-in page's own origin
  bool test_control = false;
};

class IdentityStandIn {
 public:
  IdentityStandIn(httplib::Server& server, TokenRegistry& tokens, IdentityOptions options);

  TestControl& control() { return control_; }

  // How long a code stays valid.
  static constexpr std::chrono::seconds kCodeLifetime{60};

 private:
  struct PendingSignIn {  // an authorisation request waiting for the user's choice
    std::string client_id, redirect_uri, code_challenge, state;
    std::chrono::system_clock::time_point created;
  };
  struct Code {
    std::string client_id, redirect_uri, code_challenge, user;
    std::chrono::system_clock::time_point issued;
    bool spent = false;
    int family = 0;  // the family its exchange issued into (revoked on reuse)
    int number = 0;
  };

  void authorize(const httplib::Request& req, httplib::Response& res);
  void decide(const httplib::Request& req, httplib::Response& res);
  void token(const httplib::Request& req, httplib::Response& res);
  void refresh(const httplib::Request& req, httplib::Response& res);
  void logout(const httplib::Request& req, httplib::Response& res);
  void login_options(const httplib::Request& req, httplib::Response& res);
  void events(const httplib::Request& req, httplib::Response& res);
  httplib::Server::HandlerResponse check_origin(const httplib::Request& req,
                                                httplib::Response& res);
  void set_refresh_cookie(httplib::Response& res, const std::string& token) const;
  std::string refresh_from(const httplib::Request& req, const ordered_json& body) const;
  std::string label(const std::string& secret) const;
  std::chrono::system_clock::time_point now() const { return tokens_.now(); }

  TokenRegistry& tokens_;
  IdentityOptions options_;
  TestControl control_;
  mutable std::mutex mu_;
  std::map<std::string, PendingSignIn> pending_;
  std::map<std::string, Code> codes_;
  std::vector<std::string> providers_{"google", "telegram"};
  ordered_json events_ = ordered_json::array();  // every accepted batch
  int code_numbers_ = 0;
};

}  // namespace stand_in
