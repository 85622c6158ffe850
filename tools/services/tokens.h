// The tokens the identity stand-in issues and the product API stand-in accepts. Both services
// run in one process and share one registry. Tokens are random (the system's secure source),
// kept only in memory and never logged; the request log shows them by label ("access-3").
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

namespace stand_in {

// Who a token was issued to.
struct Grant {
  std::string user;       // a stable subject per login provider, e.g. "google-user"
  std::string client_id;  // the application the tokens were issued to
  int family = 0;         // all tokens descending from one sign-in
};

// One issued pair.
struct Issued {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_in = 0;  // seconds
  std::string expires_at;  // ISO 8601, UTC, milliseconds
};

class TokenRegistry {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit TokenRegistry(Clock clock = std::chrono::system_clock::now);

  // A new family (one sign-in) and its first pair.
  Issued issue(const std::string& user, const std::string& client_id);
  // The grant of an access token that was issued, has not expired and was not revoked.
  std::optional<Grant> check_access(const std::string& token) const;

  enum class RefreshRefusal { unknown, reused, revoked };
  // Rotates a refresh token: a new pair, the old refresh token spent. A spent token presented
  // again revokes its whole family (reuse means it leaked).
  std::optional<Issued> rotate(const std::string& refresh_token, RefreshRefusal& why);
  // Revokes the family of a refresh token (sign-out); false when the token is unknown.
  bool revoke_by_refresh(const std::string& refresh_token);
  void revoke_family(int family);
  // Creates an empty family for tokens to come (a code's exchange issues into it).
  int new_family();
  Issued issue_in(int family, const std::string& user, const std::string& client_id);

  void set_access_ttl(std::chrono::seconds ttl);
  std::chrono::seconds access_ttl() const;
  // "access-N" / "refresh-N" for a token of this registry, "" otherwise.
  std::string label(const std::string& token) const;
  void reset();

  // The issued tokens, their families and the revoked families, for a state file; load()
  // replaces the registry's with them and ignores what it cannot read.
  [[nodiscard]] nlohmann::json save() const;
  void load(const nlohmann::json& state);
  // Called after every change of the tokens (not under the registry's lock).
  void on_change(std::function<void()> changed) { changed_ = std::move(changed); }

  std::chrono::system_clock::time_point now() const { return clock_(); }
  static std::string iso8601(std::chrono::system_clock::time_point t);

 private:
  struct Access {
    Grant grant;
    std::chrono::system_clock::time_point expires;
    int number;
  };
  struct Refresh {
    Grant grant;
    bool spent = false;
    int number;
  };
  Issued issue_locked(const Grant& grant);
  std::optional<Issued> rotate_locked(const std::string& refresh_token, RefreshRefusal& why);

  void changed() const {
    if (changed_) changed_();
  }

  Clock clock_;
  std::function<void()> changed_;
  mutable std::mutex mu_;
  std::chrono::seconds ttl_{3600};
  std::map<std::string, Access> access_;
  std::map<std::string, Refresh> refresh_;
  std::set<int> revoked_;
  int families_ = 0;
  int numbers_ = 0;
};

}  // namespace stand_in
