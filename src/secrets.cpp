/*
 * Stores, reads and removes named text values in a keychain file under the user's home directory.
 * The three operations share one path: login_keychain turns the name into an open keychain or a
 * finished error message, then the item is looked up by kService and the name. A lookup that finds
 * nothing is an ordinary outcome, which get and delete_ tell apart from real failures by the
 * error's status.
 */
#include "src/secrets.h"

#include <fmt/format.h>

#include <cstdlib>
#include <span>

#include "platform/utf8.h"

namespace secrets {
namespace {

// The span borrows the characters of s without copying, so s must outlive it.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

namespace imp {

shell::Result<std::unique_ptr<platform::Keychain>> login_keychain(std::string_view name) {
  const char* home = std::getenv("HOME");
  if (!home)
    return shell::fail(
        fmt::format("keychain entry '{}': HOME: environment variable not found", name));
  // error_text yields a value only for malformed text, so a result here means failure.
  if (utf8::error_text(home))
    return shell::fail(
        fmt::format("keychain entry '{}': HOME: environment variable was not valid unicode", name));
  // The suffix brings its own leading slash: HOME "/Users/a" gives
  // "/Users/a/Library/Keychains/login.keychain-db".
  auto keychain = platform::open_keychain(std::string(home) + std::string(kKeychainSuffix));
  if (!keychain)
    return shell::fail(fmt::format("keychain entry '{}': {}", name, keychain.error().message));
  return std::move(*keychain);
}

shell::Status set(std::string_view name, std::string_view value) {
  auto keychain = login_keychain(name);
  if (!keychain) return shell::fail(keychain.error());
  auto data = bytes_of(value);
  platform::KeychainResult<void> done;
  // The found item lives only within this if/else, so the outcome goes into done and one check
  // below covers both branches.
  if (auto item = (*keychain)->find_generic_password(kService, name); item) {
    done = (*keychain)->modify_item_data(**item, data);
  } else {
    done = (*keychain)->add_generic_password(kService, name, data);
  }
  if (!done) return shell::fail(fmt::format("keychain set '{}': {}", name, done.error().message));
  return {};
}

shell::Result<std::optional<std::string>> get(std::string_view name) {
  auto keychain = login_keychain(name);
  if (!keychain) return shell::fail(keychain.error());
  auto item = (*keychain)->find_generic_password(kService, name);
  if (!item) {
    // Only this status means absence; another failure must stay an error, or callers would take an
    // unreadable secret for an unset one.
    if (item.error().status == platform::keychain_status::kItemNotFound) return std::nullopt;
    return shell::fail(fmt::format("keychain get '{}': {}", name, item.error().message));
  }
  const auto& data = (*item)->data();
  std::string value(data.begin(), data.end());
  if (auto bad = utf8::error_text(value))
    return shell::fail(fmt::format("keychain get '{}': {}", name, *bad));
  return value;
}

shell::Status delete_(std::string_view name) {
  auto keychain = login_keychain(name);
  if (!keychain) return shell::fail(keychain.error());
  auto item = (*keychain)->find_generic_password(kService, name);
  if (!item) {
    if (item.error().status == platform::keychain_status::kItemNotFound) return {};
    return shell::fail(fmt::format("keychain delete '{}': {}", name, item.error().message));
  }
  // A failed deletion of a found item is reported too: the item is still there.
  if (auto done = (*keychain)->delete_item(**item); !done)
    return shell::fail(fmt::format("keychain delete '{}': {}", name, done.error().message));
  return {};
}

}  // namespace imp
}  // namespace secrets
