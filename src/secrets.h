// The web interface's small secrets as generic-password items (service "talvo", account = the
// name) in the user's login keychain. Each operation opens the keychain anew and releases it
// and the item before returning. Values never appear in a log line or a message.
//
// Any thread (the commands run them on the blocking pool); no lock of ours is held.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/keychain.h"
#include "shell/result.h"

namespace secrets {

inline constexpr std::string_view kService = "talvo";
inline constexpr std::string_view kKeychainSuffix = "/Library/Keychains/login.keychain-db";

namespace imp {

// Reads HOME and opens HOME + "/Library/Keychains/login.keychain-db"; the name serves only in
// the messages.
[[nodiscard]] shell::Result<std::unique_ptr<platform::Keychain>> login_keychain(
    std::string_view name);
// Replaces the item's data when found, else adds the item.
[[nodiscard]] shell::Status set(std::string_view name, std::string_view value);
// The stored value; nullopt when no item exists. Non-UTF-8 data is an error.
[[nodiscard]] shell::Result<std::optional<std::string>> get(std::string_view name);
// Removes the item; success when there is none. (`delete` is a C++ keyword.)
[[nodiscard]] shell::Status delete_(std::string_view name);

}  // namespace imp

}  // namespace secrets
