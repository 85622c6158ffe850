// The keychain facility: generic-password items found by service and account in a keychain
// opened by its path, with the keychain services' status codes. Backends: the simulated
// desktop's keychain (in memory, optionally kept in an owner-only file) and, on Linux, the
// freedesktop Secret Service through libsecret. Nothing here ever writes a secret in the clear
// to a place other than the secret store itself.
//
// Every call may run on any thread; a Keychain object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using OSStatus = int32_t;

// The status codes the facility reports (the keychain services' numbers).
namespace keychain_status {
inline constexpr OSStatus kSuccess = 0;
inline constexpr OSStatus kIO = -36;
inline constexpr OSStatus kParam = -50;
inline constexpr OSStatus kAllocate = -108;
inline constexpr OSStatus kNotAvailable = -25291;
inline constexpr OSStatus kReadOnly = -25292;
inline constexpr OSStatus kAuthFailed = -25293;
inline constexpr OSStatus kNoSuchKeychain = -25294;
inline constexpr OSStatus kDuplicateItem = -25299;
inline constexpr OSStatus kItemNotFound = -25300;
inline constexpr OSStatus kInteractionNotAllowed = -25308;
inline constexpr OSStatus kUserCanceled = -128;
}  // namespace keychain_status

// The system's message for a status code; empty when the code has none.
std::string keychain_status_message(OSStatus status);

// A failure: the status and its description ({e} of the callers' messages). The description is
// the backend's own text where it has one, else the status's message, else "error code N".
struct KeychainError {
  OSStatus status;
  std::string message;
};
KeychainError keychain_error(OSStatus status, std::string detail = {});

template <class T>
using KeychainResult = std::expected<T, KeychainError>;

// One item found by a lookup; valid until the keychain that found it is released.
class KeychainItem {
 public:
  virtual ~KeychainItem() = default;
  // The item's password data, exactly as stored.
  virtual const std::vector<uint8_t>& data() const = 0;
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // Looks up the generic password of service and account in this keychain only;
  // kItemNotFound when there is none.
  [[nodiscard]] virtual KeychainResult<std::unique_ptr<KeychainItem>> find_generic_password(
      std::string_view service, std::string_view account) = 0;
  // Adds a generic password; kDuplicateItem when one with service and account exists.
  [[nodiscard]] virtual KeychainResult<void> add_generic_password(
      std::string_view service, std::string_view account, std::span<const uint8_t> data) = 0;
  // Replaces the password data of a found item.
  [[nodiscard]] virtual KeychainResult<void> modify_item_data(KeychainItem& item,
                                                              std::span<const uint8_t> data) = 0;
  [[nodiscard]] virtual KeychainResult<void> delete_item(KeychainItem& item) = 0;
};

// A desktop's keychain service: opens the keychain at a path.
class KeychainStore {
 public:
  virtual ~KeychainStore() = default;
  [[nodiscard]] virtual KeychainResult<std::unique_ptr<Keychain>> open(const std::string& path) = 0;
};

// Opens the keychain at a path with the selected platform's backend: the simulated keychain
// when the simulated desktop is selected, otherwise the Secret Service's default collection
// (the user's login keyring; the path then only names it). No secret store reachable is a
// failure, never a fall-back to plain files.
[[nodiscard]] KeychainResult<std::unique_ptr<Keychain>> open_keychain(const std::string& path);

}  // namespace platform
