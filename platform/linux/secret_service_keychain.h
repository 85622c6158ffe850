// The keychain over the freedesktop Secret Service (libsecret): generic passwords are items of
// the user's default collection (the login keyring) with the attributes "service" and
// "account" and the password data as the secret's bytes. Declared in platform/keychain.h as
// platform::open_secret_service_keychain; this header only names the schema for tests.
#pragma once

namespace platform::linux_keychain {

// The schema name the items carry (the lookups do not depend on it).
inline constexpr const char* kSchemaName = "app.talvo.desktop.GenericPassword";

}  // namespace platform::linux_keychain
