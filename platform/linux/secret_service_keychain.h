// The keychain over the freedesktop Secret Service (libsecret): generic passwords are items of
// the user's default collection (the login keyring) with the attributes "service" and
// "account" and the password data as the secret's bytes.
#pragma once

#include <memory>
#include <string>

#include "platform/keychain.h"

namespace platform {

namespace linux_keychain {
// The schema name the items carry (the lookups do not depend on it).
inline constexpr const char* kSchemaName = "app.talvo.desktop.GenericPassword";
}  // namespace linux_keychain

// Opens the default collection; the path only names it. No service reachable is a failure.
[[nodiscard]] KeychainResult<std::unique_ptr<Keychain>> open_secret_service_keychain(
    const std::string& path);

}  // namespace platform
