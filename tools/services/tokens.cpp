/*
 * Issues, checks, rotates and revokes access and refresh token pairs held in maps guarded by one
 * mutex. Tokens descending from one sign-in share a family number, and revoking adds that number
 * to a set which the checks consult, so the token entries themselves stay. Issuing, rotating and
 * revoking call the change callback only once the mutex is released, because a callback that calls
 * save() takes the same non-recursive mutex.
 */
#include "tools/services/tokens.h"

#include <ctime>

#include "tools/services/stand_in.h"

namespace stand_in {

TokenRegistry::TokenRegistry(Clock clock) : clock_(std::move(clock)) {}

std::string TokenRegistry::iso8601(std::chrono::system_clock::time_point t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Whole seconds go through gmtime_r and the remainder is printed apart: 1500 ms after the epoch
  // gives 1970-01-01T00:00:01.500Z.
  std::time_t secs = std::time_t(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000));
  return buf;
}

int TokenRegistry::new_family() {
  // Numbers start at 1, as the counter is raised before it is returned.
  std::lock_guard lock(mu_);
  return ++families_;
}

namespace {
int64_t ms_of(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
nlohmann::json grant_json(const Grant& g) {
  return {{"user", g.user}, {"client_id", g.client_id}, {"family", g.family}};
}
Grant grant_of(const nlohmann::json& j) {
  return Grant{j.at("user").get<std::string>(), j.at("client_id").get<std::string>(),
               j.at("family").get<int>()};
}
}  // namespace

// The expiry is stored as an absolute time in milliseconds, so a reload does not lengthen a
// token's life. The lifetime setting is not part of the state.
nlohmann::json TokenRegistry::save() const {
  std::lock_guard lock(mu_);
  nlohmann::json access = nlohmann::json::object(), refresh = nlohmann::json::object();
  for (const auto& [token, a] : access_)
    access[token] = {
        {"grant", grant_json(a.grant)}, {"expires_ms", ms_of(a.expires)}, {"number", a.number}};
  for (const auto& [token, r] : refresh_)
    refresh[token] = {{"grant", grant_json(r.grant)}, {"spent", r.spent}, {"number", r.number}};
  return {{"access", access},
          {"refresh", refresh},
          {"revoked", revoked_},
          {"families", families_},
          {"numbers", numbers_}};
}

void TokenRegistry::load(const nlohmann::json& state) {
  std::lock_guard lock(mu_);
  try {
    // Both maps are built aside first: a missing key or wrong type in a token entry throws before
    // any member has been assigned.
    decltype(access_) access;
    decltype(refresh_) refresh;
    for (const auto& [token, a] : state.at("access").items())
      access[token] = Access{grant_of(a.at("grant")),
                             std::chrono::system_clock::time_point(
                                 std::chrono::milliseconds(a.at("expires_ms").get<int64_t>())),
                             a.at("number").get<int>()};
    for (const auto& [token, r] : state.at("refresh").items())
      refresh[token] =
          Refresh{grant_of(r.at("grant")), r.at("spent").get<bool>(), r.at("number").get<int>()};
    revoked_ = state.at("revoked").get<std::set<int>>();
    families_ = state.at("families").get<int>();
    numbers_ = state.at("numbers").get<int>();
    access_ = std::move(access);
    refresh_ = std::move(refresh);
  } catch (const nlohmann::json::exception&) {
    // an unreadable state starts empty
  }
}

// The caller must hold mu_. The counter is raised once per pair, so both tokens carry the same
// number: the first pair is labelled access-1 and refresh-1.
Issued TokenRegistry::issue_locked(const Grant& grant) {
  Issued out;
  out.access_token = random_token();
  out.refresh_token = random_token();
  out.expires_in = ttl_.count();
  const auto expires = clock_() + ttl_;
  out.expires_at = iso8601(expires);
  access_[out.access_token] = Access{grant, expires, ++numbers_};
  refresh_[out.refresh_token] = Refresh{grant, false, numbers_};
  return out;
}

Issued TokenRegistry::issue(const std::string& user, const std::string& client_id) {
  // new_family() releases the mutex before issue_in() takes it again.
  return issue_in(new_family(), user, client_id);
}

Issued TokenRegistry::issue_in(int family, const std::string& user, const std::string& client_id) {
  Issued out;
  {
    std::lock_guard lock(mu_);
    out = issue_locked(Grant{user, client_id, family});
  }
  changed();
  return out;
}

std::optional<Grant> TokenRegistry::check_access(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = access_.find(token);
  // The expiry instant itself is already too late: with a lifetime of 3600 s, a token is refused
  // from exactly 3600 s after issue.
  if (it == access_.end() || revoked_.count(it->second.grant.family) ||
      clock_() >= it->second.expires)
    return std::nullopt;
  return it->second.grant;
}

std::optional<Issued> TokenRegistry::rotate(const std::string& refresh_token, RefreshRefusal& why) {
  auto out = rotate_locked(refresh_token, why);
  // Runs after a refusal too, since a reused token has just revoked its family.
  changed();
  return out;
}

// Takes mu_ itself, unlike issue_locked(), so it must be called without the lock.
std::optional<Issued> TokenRegistry::rotate_locked(const std::string& refresh_token,
                                                   RefreshRefusal& why) {
  std::lock_guard lock(mu_);
  auto it = refresh_.find(refresh_token);
  if (it == refresh_.end()) {
    why = RefreshRefusal::unknown;
    return std::nullopt;
  }
  // Tested before the spent flag, so the first replay of a spent token answers reused and later
  // ones answer revoked.
  if (revoked_.count(it->second.grant.family)) {
    why = RefreshRefusal::revoked;
    return std::nullopt;
  }
  if (it->second.spent) {
    revoked_.insert(it->second.grant.family);
    why = RefreshRefusal::reused;
    return std::nullopt;
  }
  // The spent entry stays in the map; erasing it would make a replay look unknown and leave the
  // family valid.
  it->second.spent = true;
  // The grant is passed by reference into the map that issue_locked() adds to, which is sound
  // because std::map insertions do not move existing elements.
  return issue_locked(it->second.grant);
}

bool TokenRegistry::revoke_by_refresh(const std::string& refresh_token) {
  {
    std::lock_guard lock(mu_);
    auto it = refresh_.find(refresh_token);
    if (it == refresh_.end()) return false;
    revoked_.insert(it->second.grant.family);
  }
  changed();
  return true;
}

void TokenRegistry::revoke_family(int family) {
  {
    std::lock_guard lock(mu_);
    revoked_.insert(family);
  }
  changed();
}

void TokenRegistry::set_access_ttl(std::chrono::seconds ttl) {
  std::lock_guard lock(mu_);
  // Affects only pairs issued from now on; earlier tokens keep their stored expiry.
  ttl_ = ttl;
}

std::chrono::seconds TokenRegistry::access_ttl() const {
  std::lock_guard lock(mu_);
  return ttl_;
}

// Expired, spent and revoked tokens still get their label, because their entries remain.
std::string TokenRegistry::label(const std::string& token) const {
  std::lock_guard lock(mu_);
  if (auto a = access_.find(token); a != access_.end())
    return "access-" + std::to_string(a->second.number);
  if (auto r = refresh_.find(token); r != refresh_.end())
    return "refresh-" + std::to_string(r->second.number);
  return "";
}

// The family and pair counters keep running, so numbers handed out before are not reused: after
// family 3 the next is 4.
void TokenRegistry::reset() {
  std::lock_guard lock(mu_);
  ttl_ = std::chrono::seconds(3600);
  access_.clear();
  refresh_.clear();
  revoked_.clear();
}

}  // namespace stand_in
