// Verification of minisign signatures (Ed25519): the update archives are signed with the
// publisher's key, whose public half is compiled in through the deployment settings.
//
// Public key text (two lines): "untrusted comment: ..." and the Base64 of "Ed", the 8-byte key
// id and the 32-byte public key. Signature text (four lines): "untrusted comment: ...", the
// Base64 of the algorithm ("Ed": the signature covers the data itself; "ED": it covers the
// BLAKE2b-512 digest of the data), the key id and the 64-byte signature; "trusted comment: "
// and its text; the Base64 of the global signature, which covers the signature and the trusted
// comment's text.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/result.h"

namespace shell::minisign {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
  // The key id as minisign prints it ("35D516175886C042").
  std::string id_text() const;
};

[[nodiscard]] Result<PublicKey> parse_public_key(std::string_view text);
// The deployment's form: the Base64 of the public-key text.
[[nodiscard]] Result<PublicKey> parse_public_key_base64(std::string_view encoded);

// Checks `signature` (the signature text) over exactly `data`. Returns the trusted comment.
[[nodiscard]] Result<std::string> verify(const PublicKey& key, std::string_view signature,
                                         std::string_view data);

}  // namespace shell::minisign
