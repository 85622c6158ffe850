/*
 * Makes an Ed25519 key pair with a random id and writes minisign-format text from it. Signing
 * hashes the data if asked, signs the result, then signs that signature joined with the trusted
 * comment, which ties the comment to the data. The id is read at each call, so changing it alters
 * later key texts and signatures while the key itself stays the same.
 */
#include "tools/services/update_signing.h"

#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

#include "platform/base64.h"
#include "platform/handle.h"

namespace stand_in {

UpdateKey::UpdateKey() {
  EVP_PKEY* k = nullptr;
  platform::Handle<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &k) != 1)
    throw std::runtime_error("cannot make an Ed25519 key");
  // The deleter travels with the pointer, so copies of an UpdateKey share one key and the last of
  // them frees it.
  key_.reset(k, EVP_PKEY_free);
  if (RAND_bytes(id.data(), int(id.size())) != 1)
    throw std::runtime_error("the system's random source failed");
}

std::string UpdateKey::id_text() const {
  // minisign stores the id little-endian and prints it as one hexadecimal number.
  std::string s;
  char hex[3];
  // Tests before it decrements, so the unsigned index stops after byte 0. The bytes 42 C0 86 58 17
  // 16 D5 35 print as "35D516175886C042".
  for (size_t i = id.size(); i-- > 0;) {
    std::snprintf(hex, sizeof hex, "%02X", id[i]);
    s += hex;
  }
  return s;
}

std::string UpdateKey::public_text() const {
  std::string pk(32, '\0');
  size_t n = pk.size();
  EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<uint8_t*>(pk.data()), &n);
  const std::string ids(reinterpret_cast<const char*>(id.data()), id.size());
  return "untrusted comment: minisign public key " + id_text() + "\n" +
         base64::encode("Ed" + ids + pk) + "\n";
}

std::string UpdateKey::public_base64() const { return base64::encode(public_text()); }

std::string UpdateKey::ed25519(std::string_view message) const {
  std::string sig(64, '\0');
  size_t n = sig.size();
  platform::Handle<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing and takes the whole message in one
  // call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<uint8_t*>(sig.data()), &n,
                     reinterpret_cast<const uint8_t*>(message.data()), message.size()) != 1)
    throw std::runtime_error("Ed25519 signing failed");
  return sig;
}

std::string UpdateKey::sign(std::string_view data, const SignOptions& o) const {
  std::string message(data);
  if (o.prehashed) {
    unsigned char digest[64];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_blake2b512(), nullptr) != 1 ||
        len != 64)
      throw std::runtime_error("BLAKE2b-512 is not available");
    message.assign(reinterpret_cast<const char*>(digest), len);
  }
  const std::string sig = ed25519(message);
  // Covers the 64 raw signature bytes, not their Base64, followed directly by the comment text.
  const std::string global =
      ed25519(sig + (o.signed_trusted.empty() ? o.trusted : o.signed_trusted));
  const std::string ids(reinterpret_cast<const char*>(id.data()), id.size());
  return "untrusted comment: signature from a throwaway test key\n" +
         base64::encode(std::string(o.prehashed ? "ED" : "Ed") + ids + sig) +
         "\ntrusted comment: " + o.trusted + "\n" + base64::encode(global) + "\n";
}

}  // namespace stand_in
