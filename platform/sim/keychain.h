// The simulated desktop's keychains: one store of generic passwords per keychain path, in
// memory. When the environment variable TALVO_SIM_KEYCHAIN_FILE names a file, the stores are
// loaded from it when first opened and written back (owner-only, replaced atomically) after every
// change, so that a test can restart the application and find its items again.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/keychain.h"

namespace platform::sim {

class SimKeychains final : public KeychainStore {
 public:
  KeychainResult<std::unique_ptr<Keychain>> open(const std::string& path) override;

  // Test access.
  // The next operation of a kind ("open", "find", "add", "modify", "delete") fails with status.
  void fail_next(std::string op, OSStatus status);
  // The items of one keychain: (service, account) → data.
  std::map<std::pair<std::string, std::string>, std::vector<uint8_t>> items(
      const std::string& path);
  // Forgets everything in memory (the file, if any, is read again at the next open).
  void reset();

  // Used by the keychain objects.
  std::optional<KeychainError> take_failure(const std::string& op);
  std::optional<std::vector<uint8_t>> find(const std::string& path, std::string_view service,
                                           std::string_view account);
  KeychainResult<void> add(const std::string& path, std::string_view service,
                           std::string_view account, std::span<const uint8_t> data);
  KeychainResult<void> modify(const std::string& path, const std::string& service,
                              const std::string& account, std::span<const uint8_t> data);
  KeychainResult<void> erase(const std::string& path, const std::string& service,
                             const std::string& account);

 private:
  using Key = std::tuple<std::string, std::string, std::string>;  // path, service, account
  void load_locked();
  KeychainResult<void> save_locked();

  std::mutex mutex_;
  bool loaded_ = false;
  std::map<Key, std::vector<uint8_t>> items_;
  std::vector<std::pair<std::string, OSStatus>> failures_;
};

SimKeychains& keychain();

}  // namespace platform::sim
