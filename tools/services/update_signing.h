// A throwaway minisign signing key, made in memory for local update tests: the update stand-in
// signs its archives with it and the updater's tests sign their cases. The secret half never
// leaves the process; only the public key is printed or handed to the application.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace stand_in {

class UpdateKey {
 public:
  // A fresh Ed25519 key with a random key id.
  UpdateKey();

  // The key id as it appears in the key and in signatures (tests may change it).
  std::array<uint8_t, 8> id{};

  // minisign's key id text ("35D516175886C042").
  [[nodiscard]] std::string id_text() const;
  // The two-line public-key text, and its Base64 (the deployment's "updater_pubkey" form).
  [[nodiscard]] std::string public_text() const;
  [[nodiscard]] std::string public_base64() const;

  struct SignOptions {
    bool prehashed = true;  // "ED": the signature covers the BLAKE2b-512 digest; else "Ed"
    std::string trusted = "timestamp:1700000000\tfile:talvo.tar.gz";
    // The comment the global signature covers; empty: `trusted`.
    std::string signed_trusted;
  };
  // The four-line signature text of `data`.
  [[nodiscard]] std::string sign(std::string_view data, const SignOptions& options) const;
  [[nodiscard]] std::string sign(std::string_view data) const { return sign(data, SignOptions{}); }

 private:
  [[nodiscard]] std::string ed25519(std::string_view message) const;
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace stand_in
